// Package transport: the TLS server settings of the node's two HTTP servers. The data plane loads
// an operator's certificate and key (and, for mutual TLS, the CA bundle client certificates must
// chain to); the admin server loads the same kind of files or makes a throw-away certificate.
//
// Both constructors give a configuration with exactly one certificate and its key, TLS 1.2 at
// least (1.3 when the client offers it) and the library's cipher suites and curves.
#ifndef KORVANE_TRANSPORT_TRANSPORT_H_
#define KORVANE_TRANSPORT_TRANSPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/tls.h"

namespace korvane::transport {

// TLSOptions names the PEM files of a TLS server.
struct TLSOptions {
  std::string CertFile;      // the server's certificate chain, leaf first
  std::string KeyFile;       // the server's private key
  std::string ClientCAFile;  // CA bundle for client certificates; empty: none are asked for

  // Enabled: either file is named (LoadServerTLS then insists on both).
  bool Enabled() const { return !CertFile.empty() || !KeyFile.empty(); }
  // RequireClientCert: a client CA bundle is named.
  bool RequireClientCert() const { return !ClientCAFile.empty(); }
};

// LoadServerTLS reads the key pair (the key must match the leaf certificate) and, when
// `ClientCAFile` is set, requires every client to present a certificate that verifies against the
// bundle's certificates alone (each one an anchor; blocks that are not certificates, or do not
// parse, are skipped). Errors:
//   "transport: both -tls-cert and -tls-key are required for TLS"
//   "transport: load server keypair: <cause>" (an encrypted key fails here; nothing prompts)
//   "transport: read client CA: <cause>"
//   "transport: client CA file <path> contained no valid certificates"
base::Result<std::shared_ptr<net::TlsServerConfig>> LoadServerTLS(const TLSOptions& o);

// SelfSignedConfig makes a new P-256 key and a self-signed server certificate for it, held only in
// memory: organisation "Korvane (self-signed)", valid from an hour ago for 365 days, each host
// that is an IP address an IP entry and every other a DNS entry ("localhost" and "127.0.0.1" when
// `hosts` is empty). Errors: "transport: generate key: <cause>", "transport: serial: <cause>",
// "transport: create cert: <cause>".
base::Result<std::shared_ptr<net::TlsServerConfig>> SelfSignedConfig(
    const std::vector<std::string>& hosts);

}  // namespace korvane::transport

#endif  // KORVANE_TRANSPORT_TRANSPORT_H_
