// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// x509.h: X.509 certificates: parsing (one, a chain, a CA bundle), the fields the node reads
// (names, validity, key), and making certificates, the node's own self-signed one among them.
#ifndef KORVANE_CRYPTO_X509_H_
#define KORVANE_CRYPTO_X509_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace korvane::crypto {

namespace internal {
struct CertAccess;
}  // namespace internal

// A parsed certificate. Copies share one immutable certificate; safe for concurrent use.
class Certificate {
 public:
  // The subject's common name ("" when it has none; the last one when there are several, as Go
  // reads it) and organisations in order.
  const std::string& subject_common_name() const { return subject_cn_; }
  const std::vector<std::string>& subject_organization() const { return subject_o_; }
  // The names as one line in RFC 2253 order and escaping ("CN=a,O=b").
  const std::string& subject() const { return subject_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& issuer_common_name() const { return issuer_cn_; }

  // Subject alternative names, each kind in certificate order. IP addresses as text (dotted IPv4,
  // RFC 5952 IPv6; an IPv4-mapped address as IPv4, as Go prints it).
  const std::vector<std::string>& dns_names() const { return dns_names_; }
  const std::vector<std::string>& ip_addresses() const { return ip_addresses_; }
  const std::vector<std::string>& uris() const { return uris_; }
  const std::vector<std::string>& email_addresses() const { return emails_; }

  // Serial number: big-endian magnitude bytes (no leading zeros; empty for 0) and decimal text.
  const Bytes& serial() const { return serial_; }
  const std::string& serial_decimal() const { return serial_decimal_; }

  // Validity window as Unix seconds.
  std::int64_t not_before() const { return not_before_; }
  std::int64_t not_after() const { return not_after_; }

  // Basic constraints: present and CA.
  bool is_ca() const { return is_ca_; }

  const PublicKey& public_key() const { return public_key_; }
  const Bytes& der() const { return der_; }
  // Pem returns the "CERTIFICATE" block.
  std::string Pem() const;
  // Sha256Fingerprint is SHA-256 of the DER.
  Sha256Digest Sha256Fingerprint() const;

  // CheckSignatureFrom reports whether `issuer`'s key signed this certificate (no other check).
  bool CheckSignatureFrom(const Certificate& issuer) const;

 private:
  friend struct internal::CertAccess;
  Certificate() = default;
  std::shared_ptr<void> x509_;  // X509
  std::string subject_cn_, subject_, issuer_, issuer_cn_;
  std::vector<std::string> subject_o_, dns_names_, ip_addresses_, uris_, emails_;
  Bytes serial_;
  std::string serial_decimal_;
  std::int64_t not_before_ = 0, not_after_ = 0;
  bool is_ca_ = false;
  PublicKey public_key_;
  Bytes der_;
};

// ParseCertificate reads one DER certificate. Fails on malformed DER, trailing bytes, or a public
// key of an unsupported curve.
base::Result<Certificate> ParseCertificate(ByteView der);

// ParseCertificatePem reads the first "CERTIFICATE" block of `text` (other blocks are skipped).
base::Result<Certificate> ParseCertificatePem(std::string_view text);

// ParseCertificateChainPem reads every "CERTIFICATE" block, leaf first, for a server's chain file.
// Fails when there is none or any of them does not parse.
base::Result<std::vector<Certificate>> ParseCertificateChainPem(std::string_view text);

// ParseCertificateBundlePem reads a CA bundle as Go's CertPool.AppendCertsFromPEM does: blocks that
// are not "CERTIFICATE", carry headers, or do not parse are skipped. May return an empty list.
std::vector<Certificate> ParseCertificateBundlePem(std::string_view text);

// Key usage bits of a certificate template.
enum KeyUsage : unsigned {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageCertSign = 1u << 5,
  kKeyUsageCrlSign = 1u << 6,
};

// What a certificate made by CreateCertificate says (a subset of Go's x509.Certificate template).
struct CertificateTemplate {
  Bytes serial;  // big-endian, non-negative; empty means 0
  std::string common_name;                // subject CN; left out when empty
  std::vector<std::string> organization;  // subject O, in order
  std::int64_t not_before = 0;            // Unix seconds
  std::int64_t not_after = 0;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // IPv4 dotted or IPv6 text; another text fails
  std::vector<std::string> uris;
  std::vector<std::string> email_addresses;
  unsigned key_usage = 0;      // KeyUsage bits; the extension is left out when 0 (critical else)
  bool server_auth = false;    // extended key usage
  bool client_auth = false;
  bool basic_constraints = true;  // the extension (critical) is written
  bool is_ca = false;
};

// CreateCertificate makes a version 3 certificate for `subject_key` from `tmpl`, signed by
// `issuer_key` with `issuer` as the issuer name, or self-signed when `issuer` is null (then
// `issuer_key` signs and names itself). ECDSA keys sign with SHA-256 (P-384: SHA-384, P-521:
// SHA-512), RSA with PKCS #1 v1.5 SHA-256, Ed25519 plainly. Fails on a bad IP address text, a
// non-UTF-8 name, or an OpenSSL failure.
base::Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl,
                                            const PublicKey& subject_key,
                                            const Certificate* issuer,
                                            const PrivateKey& issuer_key);

// A self-signed certificate with its key, in memory and as PEM.
struct SelfSignedCertificate {
  Certificate certificate;
  PrivateKey key;
  std::string cert_pem;  // "CERTIFICATE"
  std::string key_pem;   // "PRIVATE KEY" (PKCS #8)
};

struct SelfSignedOptions {
  std::vector<std::string> organization;
  std::string common_name;  // left out when empty
  // Each host that parses as an IP address becomes an IP entry, every other a DNS entry, each kind
  // in the order given. No defaults are added.
  std::vector<std::string> hosts;
  std::int64_t not_before = 0;  // Unix seconds
  std::int64_t not_after = 0;
};

// GenerateSelfSignedP256 makes a new P-256 key, a random serial in [0, 2^128) and a self-signed
// server certificate (key usage digital signature, extended key usage server authentication, not a
// CA, ECDSA with SHA-256). Errors name the step: "generate key: ...", "serial: ...",
// "create cert: ...".
base::Result<SelfSignedCertificate> GenerateSelfSignedP256(const SelfSignedOptions& options);

// ParseIpAddress reads an IPv4 dotted or IPv6 text address into 4 or 16 bytes (an IPv4-mapped IPv6
// address gives 4, as Go's x509 encodes it). Empty on anything else (zones, leading zeros, ...).
std::optional<Bytes> ParseIpAddress(std::string_view text);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_X509_H_
