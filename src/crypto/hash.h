// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// hash.h: SHA-2 digests, HMAC, the random source and constant-time comparison.
#ifndef KORVANE_CRYPTO_HASH_H_
#define KORVANE_CRYPTO_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "crypto/bytes.h"

namespace korvane::crypto {

// The hash functions of the signature and MAC operations (JWT's *256, *384 and *512).
enum class Hash { kSha256, kSha384, kSha512 };

// Digest length in bytes: 32, 48 or 64.
std::size_t HashSize(Hash hash);

using Sha256Digest = std::array<std::uint8_t, 32>;

// Sha256 returns the SHA-256 digest of `data`.
Sha256Digest Sha256(ByteView data);

// Sha256Hex returns the 64 lower-case hexadecimal characters of SHA-256(data).
std::string Sha256Hex(ByteView data);

// Digest returns the digest of `data` under `hash`.
Bytes Digest(Hash hash, ByteView data);

// Sha256Hasher hashes data given in pieces. Copying a hasher copies its state, so a common prefix
// can be hashed once and extended in several ways.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  // Update appends `data` to the hashed input.
  void Update(ByteView data);
  // Final returns the digest of everything given so far and leaves the state as it is, so that
  // more data may follow (Go's hash.Hash Sum).
  Sha256Digest Final() const;
  // FinalReset returns the digest of everything given so far and starts over with no input: a
  // Final and a Reset without the copy of the state that Final makes.
  Sha256Digest FinalReset();
  // Reset starts over with no input.
  void Reset();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Hmac returns HMAC-`hash`(key, data). Any key length, the empty key included, is accepted.
Bytes Hmac(Hash hash, ByteView key, ByteView data);

// HmacSha256 returns HMAC-SHA-256(key, data).
std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView data);

// RandomBytes returns `n` bytes from OpenSSL's cryptographic random source; fails only when the
// source fails ("crypto: random source: ...").
base::Result<Bytes> RandomBytes(std::size_t n);

// RandomFill fills `out` from the random source; same failure as RandomBytes.
base::Status RandomFill(std::span<std::uint8_t> out);

// ConstantTimeEqual reports whether `a` and `b` hold the same bytes, in time that depends only on
// the length; false at once when the lengths differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_HASH_H_
