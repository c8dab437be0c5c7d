/*
 * Seals and opens values with AES-256-GCM through OpenSSL's EVP calls. The object holds just the
 * raw key; each Seal or Open builds its own cipher context, so concurrent const calls share no
 * changing state. Both check sizes before OpenSSL sees a pointer, then feed in nonce and key,
 * additional data and text, in that order. Seal ends by appending the tag to the ciphertext; Open
 * splits the tag off first and returns the text once the final step has accepted it.
 */
#include "crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "crypto/internal.h"

namespace korvane::crypto {
namespace {

const EVP_CIPHER* Aes256Gcm() {
  // A function-local static is initialised once even when threads race, so the provider lookup is
  // paid for once per process. The cipher stays allocated until exit.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) {
      std::fprintf(stderr, "korvane crypto: OpenSSL has no AES-256-GCM\n");
      std::abort();
    }
    return c;
  }();
  return cipher;
}

const base::Error& ErrNonceLength() {
  static const base::Error err("crypto/cipher: incorrect nonce length given to GCM");
  return err;
}

}  // namespace

// OPENSSL_cleanse is not optimised away, as a plain memset of a dying object may be. Each copy of
// an AesGcm has its own key array and wipes it here.
AesGcm::~AesGcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kKeySize) {
    return base::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  AesGcm gcm;
  std::copy(key.begin(), key.end(), gcm.key_.begin());
  return gcm;
}

base::Result<Bytes> AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView aad) const {
  if (nonce.size() != kNonceSize) return std::unexpected(ErrNonceLength());
  // The EVP calls take int lengths. Leaving room for the tag keeps Seal's output within INT_MAX
  // too, the limit Open puts on its input.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagSize ||
      aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Fail("crypto: aes-gcm: input too large");
  }
  internal::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(internal::OpenSslError("crypto: aes-gcm seal"));
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  // A null output pointer marks input as additional data, which must precede the text. GCM's final
  // step writes no bytes, so the tag goes straight after the ciphertext: 18 bytes of plaintext
  // give 34 of output, with the tag in bytes 18 to 33.
  if (EVP_EncryptInit_ex2(ctx.get(), Aes256Gcm(), key_.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(internal::OpenSslError("crypto: aes-gcm seal"));
  }
  return out;
}

base::Result<Bytes> AesGcm::Open(ByteView nonce, ByteView sealed, ByteView aad) const {
  if (nonce.size() != kNonceSize) return std::unexpected(ErrNonceLength());
  if (sealed.size() < kTagSize) return std::unexpected(ErrMessageAuthentication);
  if (sealed.size() > static_cast<std::size_t>(INT_MAX) ||
      aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Fail("crypto: aes-gcm: input too large");
  }
  // Cannot wrap, as shorter input was refused above. Exactly 16 bytes gives 0: a sealed empty
  // plaintext, whose tag is still checked.
  std::size_t text_size = sealed.size() - kTagSize;
  internal::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(internal::OpenSslError("crypto: aes-gcm open"));
  Bytes out(text_size);
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(sealed.begin() + text_size, sealed.end(), tag.begin());
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), Aes256Gcm(), key_.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (text_size > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                                          static_cast<int>(text_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return std::unexpected(internal::OpenSslError("crypto: aes-gcm open"));
  }
  // GCM leaves nothing to flush, so this block just gives the final call, which compares the tags,
  // a valid place to point at.
  std::uint8_t final_block[16];
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) {
    // Never hand back plaintext that did not authenticate.
    OPENSSL_cleanse(out.data(), out.size());
    // Errors left queued on this thread would otherwise be reported by the next OpenSslError as
    // the reason for some later failure.
    internal::ClearOpenSslErrors();
    return std::unexpected(ErrMessageAuthentication);
  }
  return out;
}

}  // namespace korvane::crypto
