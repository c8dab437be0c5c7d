// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// keys.h: public and private keys as opaque handles (RSA, ECDSA on the NIST curves, Ed25519), read
// from DER and PEM in the forms Go's crypto/x509 reads, or built from JWK components.
#ifndef KORVANE_CRYPTO_KEYS_H_
#define KORVANE_CRYPTO_KEYS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"

namespace korvane::crypto {

// kOther: a key OpenSSL reads but none of our operations uses (DSA, X25519, RSA-PSS-only keys...).
enum class KeyKind { kRsa, kEc, kEd25519, kOther };

// kNone for keys that are not EC.
enum class EcCurve { kNone, kP224, kP256, kP384, kP521 };

// "RSA", "EC", "Ed25519", "other"; "P-224", "P-256", "P-384", "P-521", "" for kNone.
std::string_view KeyKindName(KeyKind kind);
std::string_view EcCurveName(EcCurve curve);

class PrivateKey;
namespace internal {
struct KeyAccess;
}  // namespace internal

// A public key. Copies share one immutable key; safe for concurrent use.
class PublicKey {
 public:
  // An empty handle: it holds no key, is of kind kOther and every operation on it fails.
  PublicKey() = default;

  KeyKind kind() const { return kind_; }
  // Modulus size in bits for RSA, the curve's field size for EC, 256 for Ed25519, 0 otherwise.
  int bits() const { return bits_; }
  EcCurve curve() const { return curve_; }

  // MarshalPkix returns the SubjectPublicKeyInfo DER.
  base::Result<Bytes> MarshalPkix() const;
  // PemPkix returns the "PUBLIC KEY" PEM block.
  base::Result<std::string> PemPkix() const;
  // Ed25519Bytes returns the 32 raw bytes of an Ed25519 key; fails for other kinds.
  base::Result<Bytes> Ed25519Bytes() const;
  // Equal reports whether both hold the same key.
  bool Equal(const PublicKey& other) const;

 private:
  friend struct internal::KeyAccess;
  std::shared_ptr<void> pkey_;  // EVP_PKEY
  KeyKind kind_ = KeyKind::kOther;
  EcCurve curve_ = EcCurve::kNone;
  int bits_ = 0;
};

// A private key (RSA, EC or Ed25519). Copies share one immutable key; safe for concurrent use.
class PrivateKey {
 public:
  // An empty handle: it holds no key and every operation on it fails.
  PrivateKey() = default;

  KeyKind kind() const { return kind_; }
  int bits() const { return bits_; }
  EcCurve curve() const { return curve_; }

  // Public returns the public half.
  PublicKey Public() const;
  // MarshalPkcs8 returns the unencrypted PKCS #8 DER.
  base::Result<Bytes> MarshalPkcs8() const;
  // PemPkcs8 returns the "PRIVATE KEY" PEM block.
  base::Result<std::string> PemPkcs8() const;
  // Matches reports whether `pub` is this key's public half (a certificate/key pair check).
  bool Matches(const PublicKey& pub) const;

 private:
  friend struct internal::KeyAccess;
  std::shared_ptr<void> pkey_;  // EVP_PKEY
  KeyKind kind_ = KeyKind::kOther;
  EcCurve curve_ = EcCurve::kNone;
  int bits_ = 0;
};

// ParsePkixPublicKey reads a DER SubjectPublicKeyInfo (Go's x509.ParsePKIXPublicKey). Fails on
// malformed DER, trailing bytes, an EC curve other than P-224/256/384/521, and an RSA key whose
// modulus or exponent is not positive or whose exponent exceeds 2^31-1.
base::Result<PublicKey> ParsePkixPublicKey(ByteView der);

// ParsePkcs1PublicKey reads a DER PKCS #1 RSAPublicKey ("RSA PUBLIC KEY"), with the same RSA
// checks as ParsePkixPublicKey.
base::Result<PublicKey> ParsePkcs1PublicKey(ByteView der);

// ParsePublicKeyPem takes the first PEM block of `text`, whatever its label, and reads it as PKIX,
// else as PKCS #1. Fails when there is no block or neither form parses.
base::Result<PublicKey> ParsePublicKeyPem(std::string_view text);

// RsaPublicKeyFromComponents builds an RSA key from the big-endian modulus bytes and the exponent
// (a JWK's n and e). Fails on a zero modulus or exponent.
base::Result<PublicKey> RsaPublicKeyFromComponents(ByteView modulus, std::uint64_t exponent);

// EcPublicKeyFromCoordinates builds an EC key from big-endian affine coordinates (a JWK's x and y,
// each at most the field size). Fails for kNone, oversize coordinates, or a point not on the curve.
base::Result<PublicKey> EcPublicKeyFromCoordinates(EcCurve curve, ByteView x, ByteView y);

// Ed25519PublicKeyFromBytes wraps 32 raw bytes; fails on another length.
base::Result<PublicKey> Ed25519PublicKeyFromBytes(ByteView raw);

// ParsePkcs8PrivateKey reads unencrypted PKCS #8 DER ("PRIVATE KEY").
base::Result<PrivateKey> ParsePkcs8PrivateKey(ByteView der);
// ParsePkcs1PrivateKey reads PKCS #1 RSAPrivateKey DER ("RSA PRIVATE KEY").
base::Result<PrivateKey> ParsePkcs1PrivateKey(ByteView der);
// ParseEcPrivateKey reads SEC 1 ECPrivateKey DER ("EC PRIVATE KEY").
base::Result<PrivateKey> ParseEcPrivateKey(ByteView der);

// ParsePrivateKeyDer tries PKCS #1, PKCS #8, then SEC 1, the order Go's crypto/tls uses.
base::Result<PrivateKey> ParsePrivateKeyDer(ByteView der);

// ParsePrivateKeyPem takes the first PEM block whose type is "PRIVATE KEY" or ends in
// " PRIVATE KEY" (other blocks are skipped) and reads it with ParsePrivateKeyDer. Fails when there
// is no such block or it does not parse. Encrypted keys are not supported.
base::Result<PrivateKey> ParsePrivateKeyPem(std::string_view text);

// GenerateEcKey makes a new key on `curve` from the cryptographic random source.
base::Result<PrivateKey> GenerateEcKey(EcCurve curve);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_KEYS_H_
