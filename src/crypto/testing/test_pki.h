// Package crypto, test support (library korvane_crypto_testing, linked only into tests): a small
// certificate authority that issues server and client certificates, key generation, and the
// signing halves of the JWT algorithms, so tests can mint what the code under test verifies.
#ifndef KORVANE_CRYPTO_TESTING_TEST_PKI_H_
#define KORVANE_CRYPTO_TESTING_TEST_PKI_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/x509.h"

namespace korvane::crypto::testing {

// A certificate with its key, in memory and as PEM ("CERTIFICATE", "PRIVATE KEY").
struct IssuedCertificate {
  Certificate certificate;
  PrivateKey key;
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA (P-256) valid from an hour ago for a day, issuing P-256 leaves.
class TestCa {
 public:
  // Create makes the CA with subject CN `common_name`.
  static base::Result<TestCa> Create(const std::string& common_name);

  const IssuedCertificate& ca() const { return ca_; }

  // IssueServer: server authentication; each host that is an IP address becomes an IP SAN, the
  // rest DNS SANs.
  base::Result<IssuedCertificate> IssueServer(const std::string& common_name,
                                              const std::vector<std::string>& hosts) const;
  // IssueClient: client authentication with the given CN and DNS SANs (either may be empty).
  base::Result<IssuedCertificate> IssueClient(const std::string& common_name,
                                              const std::vector<std::string>& dns_names) const;
  // Issue signs any template for a new P-256 key (the serial is set when the template's is empty).
  base::Result<IssuedCertificate> Issue(CertificateTemplate tmpl) const;

 private:
  explicit TestCa(IssuedCertificate ca) : ca_(std::move(ca)) {}
  IssuedCertificate ca_;
};

// GenerateRsaKey makes an RSA key with exponent 65537.
base::Result<PrivateKey> GenerateRsaKey(int bits);
// GenerateEd25519Key makes an Ed25519 key as a PrivateKey handle.
base::Result<PrivateKey> GenerateEd25519Key();

// The signing halves of signature.h (RS*, PS* with salt length = hash length, ES* as r || s,
// EdDSA). Fail on a key of the wrong kind.
base::Result<Bytes> SignRsaPkcs1v15(const PrivateKey& key, Hash hash, ByteView data);
base::Result<Bytes> SignRsaPss(const PrivateKey& key, Hash hash, ByteView data);
base::Result<Bytes> SignEcdsaJose(const PrivateKey& key, Hash hash, ByteView data);
base::Result<Bytes> SignEd25519(const PrivateKey& key, ByteView data);

// Encodes the key in its traditional form: "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY"
// (SEC 1). Fails for other kinds.
base::Result<std::string> TraditionalPrivateKeyPem(const PrivateKey& key);
// Encodes an RSA public key as "RSA PUBLIC KEY" (PKCS #1).
base::Result<std::string> Pkcs1PublicKeyPem(const PublicKey& key);

}  // namespace korvane::crypto::testing

#endif  // KORVANE_CRYPTO_TESTING_TEST_PKI_H_
