#include "transport/transport.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/time.h"
#include "crypto/x509.h"

namespace korvane::transport {
namespace {

constexpr std::int64_t kHour = 60 * 60;
constexpr std::int64_t kValidity = 365 * 24 * kHour;

}  // namespace

base::Result<std::shared_ptr<net::TlsServerConfig>> LoadServerTLS(const TLSOptions& o) {
  if (o.CertFile.empty() || o.KeyFile.empty()) {
    return base::Fail("transport: both -tls-cert and -tls-key are required for TLS");
  }
  auto config = net::TlsServerConfig::FromFiles(o.CertFile, o.KeyFile);
  if (!config) return base::Fail(base::Wrap("transport: load server keypair: ", config.error()));
  if (!o.RequireClientCert()) return config;

  auto bundle = base::ReadFile(o.ClientCAFile);
  if (!bundle) return base::Fail(base::Wrap("transport: read client CA: ", bundle.error()));
  // The bundle is read with the PEM rules operators' other tools use (a broken block, or one
  // with headers, is passed over and the rest still count); the pool gets the certificates found.
  std::string pool_pem;
  for (const crypto::Certificate& ca : crypto::ParseCertificateBundlePem(*bundle)) {
    pool_pem += ca.Pem();
  }
  if (pool_pem.empty() || !(*config)->RequireClientCertificates(pool_pem)) {
    return base::Fail("transport: client CA file " + o.ClientCAFile +
                      " contained no valid certificates");
  }
  return config;
}

base::Result<std::shared_ptr<net::TlsServerConfig>> SelfSignedConfig(
    const std::vector<std::string>& hosts) {
  crypto::SelfSignedOptions options;
  options.organization = {"Korvane (self-signed)"};
  options.not_before = base::Now().Unix() - kHour;
  options.not_after = base::Now().Unix() + kValidity;
  options.hosts = hosts.empty() ? std::vector<std::string>{"localhost", "127.0.0.1"} : hosts;
  // Its errors already name the step: "generate key: ...", "serial: ...", "create cert: ...".
  auto made = crypto::GenerateSelfSignedP256(options);
  if (!made) return base::Fail(base::Wrap("transport: ", made.error()));
  auto config = net::TlsServerConfig::FromPem(made->cert_pem, made->key_pem);
  if (!config) return base::Fail(base::Wrap("transport: create cert: ", config.error()));
  return config;
}

}  // namespace korvane::transport
