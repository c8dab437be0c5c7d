// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// aead.h: AES-256-GCM with a 12-byte nonce and the 16-byte tag appended to the ciphertext, the
// layout of Go's cipher.AEAD, so sealed values move between the two unchanged.
#ifndef KORVANE_CRYPTO_AEAD_H_
#define KORVANE_CRYPTO_AEAD_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "crypto/bytes.h"

namespace korvane::crypto {

// Returned by AesGcm::Open when the tag does not authenticate the ciphertext and additional data
// (a wrong key, nonce or additional data, or any change to the sealed bytes).
inline const base::Error ErrMessageAuthentication =
    base::Error::Fixed("cipher: message authentication failed");

// AES-256-GCM under one key. Immutable after construction and safe for concurrent use.
class AesGcm {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // New makes the cipher. Fails with "crypto/aes: invalid key size N" unless the key is 32 bytes.
  static base::Result<AesGcm> New(ByteView key);

  AesGcm(const AesGcm&) = default;
  AesGcm& operator=(const AesGcm&) = default;
  ~AesGcm();

  // Seal encrypts `plaintext` and authenticates it with `aad`; returns ciphertext || tag
  // (plaintext size + 16 bytes). Fails on a nonce that is not 12 bytes.
  base::Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad) const;

  // Open checks and decrypts what Seal made. Fails with ErrMessageAuthentication when the input is
  // shorter than the tag or does not authenticate, and on a nonce that is not 12 bytes.
  base::Result<Bytes> Open(ByteView nonce, ByteView sealed, ByteView aad) const;

 private:
  AesGcm() = default;
  std::array<std::uint8_t, kKeySize> key_{};
};

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_AEAD_H_
