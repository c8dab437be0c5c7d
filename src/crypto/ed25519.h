// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// ed25519.h: Ed25519 (RFC 8032, plain: no pre-hashing, no context) with keys as raw bytes. The
// 64-byte private key form is seed || public key, as in Go's crypto/ed25519 and the key files.
#ifndef KORVANE_CRYPTO_ED25519_H_
#define KORVANE_CRYPTO_ED25519_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "crypto/bytes.h"

namespace korvane::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKeyBytes = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Returned by Ed25519PrivateKey::FromPrivateKey when the last 32 bytes are not the public key of
// the first 32: signatures made with such a key would not verify anywhere.
inline const base::Error ErrEd25519KeyMismatch = base::Error::Fixed(
    "crypto: ed25519 private key: public half does not match the seed");

// An Ed25519 signing key. Copies share the underlying key; the seed is wiped when the last copy
// goes. Safe for concurrent use.
class Ed25519PrivateKey {
 public:
  // FromSeed derives the key from a 32-byte seed. Fails on another length.
  static base::Result<Ed25519PrivateKey> FromSeed(ByteView seed);
  // FromPrivateKey takes the 64-byte seed || public key form. Fails on another length and with
  // ErrEd25519KeyMismatch when the public half is not the seed's.
  static base::Result<Ed25519PrivateKey> FromPrivateKey(ByteView key);
  // Generate makes a new key from the cryptographic random source.
  static base::Result<Ed25519PrivateKey> Generate();

  // Sign returns the signature of `message`. Fails only when OpenSSL does.
  base::Result<Ed25519Signature> Sign(ByteView message) const;

  const Ed25519PublicKeyBytes& PublicKey() const;
  // Seed returns the 32-byte seed.
  std::array<std::uint8_t, kEd25519SeedSize> Seed() const;
  // PrivateKeyBytes returns seed || public key (64 bytes), the key file's content.
  std::array<std::uint8_t, kEd25519PrivateKeySize> PrivateKeyBytes() const;

 private:
  struct State;
  explicit Ed25519PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// GenerateEd25519 is Ed25519PrivateKey::Generate.
base::Result<Ed25519PrivateKey> GenerateEd25519();

// Ed25519Verify reports whether `signature` is a valid signature of `message` by `public_key`.
// False, never an error, for a public key that is not 32 bytes or a point that does not decode, and
// for a signature that is not 64 bytes.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_ED25519_H_
