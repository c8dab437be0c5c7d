#include "net/tls.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvane::net {
namespace {

// OpenSslError drains the thread's OpenSSL error queue into one message.
std::string OpenSslError(std::string_view what) {
  std::string msg(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": no such file or not readable");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail("read " + path + ": I/O error");
  return ss.str();
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// NoPassphrase is the pass-phrase callback of every PEM read. Without one OpenSSL asks on the
// terminal (or reads standard input) for the pass phrase of an encrypted block, holding start-up
// until someone types; refusing makes an encrypted key fail at once.
int NoPassphrase(char*, int, int, void*) { return -1; }

std::unique_ptr<BIO, BioDeleter> MemBio(std::string_view data) {
  return std::unique_ptr<BIO, BioDeleter>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

struct TlsServerConfig::Impl {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

TlsServerConfig::TlsServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerConfig::~TlsServerConfig() = default;

void* TlsServerConfig::NativeContext() const { return &impl_->ctx; }

base::Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::FromPem(
    std::string_view cert_chain_pem, std::string_view key_pem) {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  SSL_CTX* ctx = impl->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Fail(OpenSslError("tls: set minimum version"));
  }
  // Session tickets and renegotiation stay at OpenSSL's defaults; compression is off there.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);

  auto bio = MemBio(cert_chain_pem);
  std::unique_ptr<X509, X509Deleter> leaf(
      PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf) return base::Fail(OpenSslError("tls: no certificate in the certificate chain"));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return base::Fail(OpenSslError("tls: use certificate"));
  }
  while (true) {
    X509* extra = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {  // takes ownership on success
      X509_free(extra);
      return base::Fail(OpenSslError("tls: add chain certificate"));
    }
  }
  ERR_clear_error();  // the loop ends on a "no start line" error

  auto key_bio = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return base::Fail(OpenSslError("tls: no private key found"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return base::Fail(OpenSslError("tls: private key does not match public key"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::Fail(OpenSslError("tls: private key does not match public key"));
  }
  return std::shared_ptr<TlsServerConfig>(new TlsServerConfig(std::move(impl)));
}

base::Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::FromFiles(
    const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(key_file);
  if (!key) return std::unexpected(key.error());
  return FromPem(*cert, *key);
}

base::Result<int> TlsServerConfig::RequireClientCertificates(std::string_view ca_bundle_pem) {
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int added = 0;
  auto bio = MemBio(ca_bundle_pem);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        if (X509_STORE_add_cert(store, cert) == 1) {
          ++added;
          X509_NAME* subject = X509_NAME_dup(X509_get_subject_name(cert));
          if (subject != nullptr) sk_X509_NAME_push(names, subject);
        }
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return base::Fail("tls: client CA bundle contained no valid certificates");
  }
  // Every certificate of the bundle is an anchor of its own, an intermediate CA included: a
  // client chain may end at it without its issuer being in the bundle.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX* ctx = impl_->ctx.native_handle();
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership; replaces the default (empty) store
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  require_client_ = true;
  return added;
}

}  // namespace korvane::net
