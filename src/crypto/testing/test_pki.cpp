/*
 * Creates keys, certificates and signatures for tests. TestCa makes a self-signed certificate once
 * and then signs leaves with its key; the server and client variants only fill a template and pass
 * it to Issue. The signing functions check the key kind and share one EVP routine, with ECDSA
 * results converted from DER to fixed-width halves afterwards. The PEM functions share one encoder
 * and differ in selection and label.
 */
#include "crypto/testing/test_pki.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>

#include <ctime>

#include "crypto/internal.h"
#include "crypto/pem.h"
#include "crypto/signature.h"

namespace korvane::crypto::testing {
namespace {

using internal::EvpPkeyPtr;
using internal::KeyAccess;
using internal::OpenSslError;

// Takes the creation result unopened, so callers can pass it straight in and a failure is returned
// from here.
base::Result<IssuedCertificate> Finish(base::Result<Certificate> cert, PrivateKey key) {
  if (!cert) return std::unexpected(cert.error());
  auto key_pem = key.PemPkcs8();
  if (!key_pem) return std::unexpected(key_pem.error());
  // The PEM text must be made before the certificate is moved into the result.
  std::string cert_pem = cert->Pem();
  return IssuedCertificate{std::move(*cert), std::move(key), std::move(cert_pem),
                           std::move(*key_pem)};
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Sets the first of 16 random bytes to an odd value from 0x01 to 0x7f. A clear top bit keeps the
// number positive as a DER integer, and the set low bit keeps the leading byte from being zero.
// For example, 0x80 becomes 0x00 and then 0x01.
base::Result<Bytes> RandomSerial() {
  auto s = RandomBytes(16);
  if (!s) return s;
  (*s)[0] &= 0x7f;
  (*s)[0] |= 0x01;
  return s;
}

// Signs the data in one call for all key kinds. A null md means the algorithm does its own
// hashing, as Ed25519 does. Padding 0 leaves the RSA settings alone, and saltlen is read only for
// PSS, which also needs a non-null md.
base::Result<Bytes> DigestSign(const PrivateKey& key, const EVP_MD* md, ByteView data,
                               int padding, int saltlen) {
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, md ? EVP_MD_get0_name(md) : nullptr, nullptr,
                                    nullptr, KeyAccess::Get(key), nullptr) != 1) {
    return std::unexpected(OpenSslError("crypto testing: sign"));
  }
  if (padding != 0 && EVP_PKEY_CTX_set_rsa_padding(pctx, padding) != 1) {
    return std::unexpected(OpenSslError("crypto testing: sign"));
  }
  if (padding == RSA_PKCS1_PSS_PADDING &&
      (EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen) != 1)) {
    return std::unexpected(OpenSslError("crypto testing: sign"));
  }
  std::size_t len = 0;
  // The first call, with a null buffer, only asks for the largest possible size.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return std::unexpected(OpenSslError("crypto testing: sign"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    return std::unexpected(OpenSslError("crypto testing: sign"));
  }
  // The second call sets len to the bytes written. A DER ECDSA signature can be shorter than the
  // maximum, for example 70 bytes where P-256 allows 72, so the unused tail is cut off.
  sig.resize(len);
  return sig;
}

// Encodes the parts of the key chosen by selection as DER and wraps them in PEM. The type argument
// is only the label and does not affect the encoding, so callers must pass one that matches the
// key and selection.
base::Result<std::string> EncodeTypeSpecific(EVP_PKEY* pkey, int selection, const char* type) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr);
  unsigned char* der = nullptr;
  std::size_t len = 0;
  bool ok = ectx != nullptr && OSSL_ENCODER_to_data(ectx, &der, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return std::unexpected(OpenSslError("crypto testing: encode key"));
  std::string pem = EncodePem(type, ByteView(der, len));
  // The encoder allocated this buffer, and EncodePem has to read it before it is freed.
  OPENSSL_free(der);
  return pem;
}

}  // namespace

base::Result<TestCa> TestCa::Create(const std::string& common_name) {
  auto key = GenerateEcKey(EcCurve::kP256);
  if (!key) return std::unexpected(key.error());
  auto serial = RandomSerial();
  if (!serial) return std::unexpected(serial.error());
  CertificateTemplate t;
  t.serial = *serial;
  t.common_name = common_name;
  t.organization = {"Korvane test CA"};
  // Starting an hour back lets a clock that runs slightly behind accept the certificate at once.
  // The whole window is 3600 + 86400 seconds, or 25 hours.
  t.not_before = Now() - 3600;
  t.not_after = Now() + 86400;
  t.key_usage = kKeyUsageCertSign | kKeyUsageCrlSign | kKeyUsageDigitalSignature;
  t.is_ca = true;
  // A null issuer together with the CA's own public and private key makes the certificate
  // self-signed.
  auto issued = Finish(CreateCertificate(t, key->Public(), nullptr, *key), *key);
  if (!issued) return std::unexpected(issued.error());
  return TestCa(std::move(*issued));
}

// The template is taken by value, so filling in a serial does not touch the caller's copy. The
// leaf gets its own new key, while the signature is made with the CA's key.
base::Result<IssuedCertificate> TestCa::Issue(CertificateTemplate t) const {
  auto key = GenerateEcKey(EcCurve::kP256);
  if (!key) return std::unexpected(key.error());
  if (t.serial.empty()) {
    auto serial = RandomSerial();
    if (!serial) return std::unexpected(serial.error());
    t.serial = *serial;
  }
  return Finish(CreateCertificate(t, key->Public(), &ca_.certificate, ca_.key), *key);
}

base::Result<IssuedCertificate> TestCa::IssueServer(const std::string& common_name,
                                                    const std::vector<std::string>& hosts) const {
  CertificateTemplate t;
  t.common_name = common_name;
  t.not_before = Now() - 3600;
  t.not_after = Now() + 86400;
  for (const auto& h : hosts) {
    if (ParseIpAddress(h)) {
      t.ip_addresses.push_back(h);
    } else {
      t.dns_names.push_back(h);
    }
  }
  t.key_usage = kKeyUsageDigitalSignature;
  t.server_auth = true;
  // The serial is still empty here, so Issue draws a random one.
  return Issue(std::move(t));
}

base::Result<IssuedCertificate> TestCa::IssueClient(const std::string& common_name,
                                                    const std::vector<std::string>& dns_names) const {
  CertificateTemplate t;
  t.common_name = common_name;
  t.not_before = Now() - 3600;
  t.not_after = Now() + 86400;
  // Names are taken as given. Unlike in IssueServer, an IP address in this list is not moved to
  // the IP entries.
  t.dns_names = dns_names;
  t.key_usage = kKeyUsageDigitalSignature;
  t.client_auth = true;
  return Issue(std::move(t));
}

base::Result<PrivateKey> GenerateRsaKey(int bits) {
  // The size is a variadic argument that OpenSSL reads as size_t, so the cast is required; a plain
  // int would be undefined behaviour.
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!key) return std::unexpected(OpenSslError("crypto testing: generate rsa key"));
  return KeyAccess::MakePrivate(std::move(key));
}

base::Result<PrivateKey> GenerateEd25519Key() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(OpenSslError("crypto testing: generate ed25519 key"));
  return KeyAccess::MakePrivate(std::move(key));
}

base::Result<Bytes> SignRsaPkcs1v15(const PrivateKey& key, Hash hash, ByteView data) {
  if (key.kind() != KeyKind::kRsa) return std::unexpected(ErrWrongKeyKind);
  return DigestSign(key, internal::MdForHash(hash), data, RSA_PKCS1_PADDING, 0);
}

// The salt is as long as the digest, 32 bytes for SHA-256.
base::Result<Bytes> SignRsaPss(const PrivateKey& key, Hash hash, ByteView data) {
  if (key.kind() != KeyKind::kRsa) return std::unexpected(ErrWrongKeyKind);
  return DigestSign(key, internal::MdForHash(hash), data, RSA_PKCS1_PSS_PADDING,
                    RSA_PSS_SALTLEN_DIGEST);
}

// OpenSSL produces a DER pair of variable length, which is parsed and written out as two halves of
// fixed width. With SHA-256, an r that fits in 31 bytes gets one zero byte in front to fill its
// 32.
base::Result<Bytes> SignEcdsaJose(const PrivateKey& key, Hash hash, ByteView data) {
  if (key.kind() != KeyKind::kEc) return std::unexpected(ErrWrongKeyKind);
  auto der = DigestSign(key, internal::MdForHash(hash), data, 0, 0);
  if (!der) return der;
  const unsigned char* p = der->data();
  // Parsing advances the pointer it is given, so it works on p and not on the buffer's own
  // pointer.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (sig == nullptr) return std::unexpected(OpenSslError("crypto testing: ecdsa signature"));
  std::size_t half = EcdsaJoseHalfSize(hash);
  Bytes out(2 * half);
  // BN_bn2binpad returns -1 when the number is wider than the half. A P-521 key with SHA-256 can
  // reach this, as its numbers take up to 66 bytes and the half is 32.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(half)) > 0 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, static_cast<int>(half)) > 0;
  // The r and s read above are borrowed from sig, so it is freed only after both are copied.
  ECDSA_SIG_free(sig);
  if (!ok) return base::Fail("crypto testing: ecdsa signature does not fit the JOSE width");
  return out;
}

// The null digest is required, because OpenSSL refuses a separate hash for Ed25519.
base::Result<Bytes> SignEd25519(const PrivateKey& key, ByteView data) {
  if (key.kind() != KeyKind::kEd25519) return std::unexpected(ErrWrongKeyKind);
  return DigestSign(key, nullptr, data, 0, 0);
}

// The key kind picks the label, and the keypair selection includes the private part.
base::Result<std::string> TraditionalPrivateKeyPem(const PrivateKey& key) {
  if (key.kind() == KeyKind::kRsa) {
    return EncodeTypeSpecific(KeyAccess::Get(key), EVP_PKEY_KEYPAIR, "RSA PRIVATE KEY");
  }
  if (key.kind() == KeyKind::kEc) {
    return EncodeTypeSpecific(KeyAccess::Get(key), EVP_PKEY_KEYPAIR, "EC PRIVATE KEY");
  }
  return std::unexpected(ErrWrongKeyKind);
}

// Selects only the public part, so no private values can enter the output.
base::Result<std::string> Pkcs1PublicKeyPem(const PublicKey& key) {
  if (key.kind() != KeyKind::kRsa) return std::unexpected(ErrWrongKeyKind);
  return EncodeTypeSpecific(KeyAccess::Get(key), EVP_PKEY_PUBLIC_KEY, "RSA PUBLIC KEY");
}

}  // namespace korvane::crypto::testing
