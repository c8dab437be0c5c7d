// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// tls.h: TLS server settings for the HTTP server: one certificate chain with its key, TLS 1.2 at
// least (1.3 when the client offers it), and optionally a CA pool that every client certificate
// must verify against.
#ifndef KORVANE_NET_TLS_H_
#define KORVANE_NET_TLS_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::net {

class TlsServerConfig {
 public:
  // FromPem builds a configuration from a PEM certificate chain (leaf first) and a PEM private
  // key. Fails when either does not parse or the key does not match the leaf certificate; an
  // encrypted key fails at once (no pass phrase is ever asked for).
  static base::Result<std::shared_ptr<TlsServerConfig>> FromPem(std::string_view cert_chain_pem,
                                                               std::string_view key_pem);
  // FromFiles reads the two PEM files and calls FromPem. Fails when a file cannot be read.
  static base::Result<std::shared_ptr<TlsServerConfig>> FromFiles(const std::string& cert_file,
                                                                 const std::string& key_file);

  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  // RequireClientCertificates makes every client present a certificate that verifies against
  // the CA certificates in `ca_bundle_pem` (no other roots are trusted for clients; each one is
  // an anchor of its own, so a chain may end at an intermediate CA of the bundle). PEM blocks
  // that are not certificates, or that do not parse, are skipped. Returns the number of CA
  // certificates added; fails (changing nothing) when there is none.
  base::Result<int> RequireClientCertificates(std::string_view ca_bundle_pem);
  bool RequiresClientCertificates() const { return require_client_; }

  // The underlying boost::asio::ssl::context (kept opaque so this header stays free of Asio).
  void* NativeContext() const;

 private:
  struct Impl;
  explicit TlsServerConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool require_client_ = false;
};

}  // namespace korvane::net

#endif  // KORVANE_NET_TLS_H_
