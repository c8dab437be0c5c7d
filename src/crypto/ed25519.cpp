/*
 * Makes Ed25519 keys from raw bytes, signs with them and verifies signatures, through OpenSSL.
 * Generate and FromPrivateKey both go through FromSeed, which builds one State holding the seed,
 * the derived public key and OpenSSL's key object; copies of a key share that State and do not
 * change it. Signing reports failures as errors, while verification turns every failure into false
 * and clears OpenSSL's error queue.
 */
#include "crypto/ed25519.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/internal.h"

namespace korvane::crypto {

// Held through a shared_ptr to const, so the destructor runs once, when the last copy of the key
// goes. It also runs when FromSeed fails halfway, which wipes the seed there too.
struct Ed25519PrivateKey::State {
  std::array<std::uint8_t, kEd25519SeedSize> seed{};
  Ed25519PublicKeyBytes public_key{};
  internal::EvpPkeyPtr pkey;
  ~State() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return base::Fail("crypto: ed25519 seed must be 32 bytes, got " + std::to_string(seed.size()));
  }
  auto state = std::make_shared<State>();
  state->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!state->pkey) return std::unexpected(internal::OpenSslError("crypto: ed25519 key"));
  std::copy(seed.begin(), seed.end(), state->seed.begin());
  // In and out: the call reads it as the buffer's capacity and sets it to the bytes written, hence
  // the check against 32 after it.
  std::size_t len = state->public_key.size();
  if (EVP_PKEY_get_raw_public_key(state->pkey.get(), state->public_key.data(), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return std::unexpected(internal::OpenSslError("crypto: ed25519 public key"));
  }
  return Ed25519PrivateKey(std::move(state));
}

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromPrivateKey(ByteView key) {
  if (key.size() != kEd25519PrivateKeySize) {
    return base::Fail("crypto: ed25519 private key must be 64 bytes, got " +
                      std::to_string(key.size()));
  }
  // Bytes 0 to 31 are the seed and 32 to 63 the public half. The public key is derived afresh from
  // the seed, and the stored half serves just to be compared with it.
  auto k = FromSeed(key.subview(0, kEd25519SeedSize));
  if (!k) return k;
  if (!ConstantTimeEqual(k->PublicKey(), key.subview(kEd25519SeedSize))) {
    return std::unexpected(ErrEd25519KeyMismatch);
  }
  return k;
}

base::Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::array<std::uint8_t, kEd25519SeedSize> seed;
  if (auto st = RandomFill(seed); !st) return std::unexpected(st.error());
  auto k = FromSeed(seed);
  // FromSeed has put its own copy in the State, so this one is wiped whether or not that call
  // succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return k;
}

base::Result<Ed25519PrivateKey> GenerateEd25519() { return Ed25519PrivateKey::Generate(); }

base::Result<Ed25519Signature> Ed25519PrivateKey::Sign(ByteView message) const {
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(internal::OpenSslError("crypto: ed25519 sign"));
  // Ed25519 is one-shot: no digest is named and EVP_DigestSign takes the whole message.
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, state_->pkey.get(),
                            nullptr) != 1) {
    return std::unexpected(internal::OpenSslError("crypto: ed25519 sign"));
  }
  Ed25519Signature sig;
  std::size_t len = sig.size();
  // Unlike in verification, the length is an output here; a signature of other than 64 bytes is
  // treated as a failure.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return std::unexpected(internal::OpenSslError("crypto: ed25519 sign"));
  }
  return sig;
}

// The reference points into the shared State, so it stays valid while any copy of this key lives.
const Ed25519PublicKeyBytes& Ed25519PrivateKey::PublicKey() const { return state_->public_key; }

std::array<std::uint8_t, kEd25519SeedSize> Ed25519PrivateKey::Seed() const { return state_->seed; }

std::array<std::uint8_t, kEd25519PrivateKeySize> Ed25519PrivateKey::PrivateKeyBytes() const {
  std::array<std::uint8_t, kEd25519PrivateKeySize> out;
  std::copy(state_->seed.begin(), state_->seed.end(), out.begin());
  // FromPrivateKey accepts exactly this layout, so a key written out this way can be read back.
  std::copy(state_->public_key.begin(), state_->public_key.end(), out.begin() + kEd25519SeedSize);
  return out;
}

namespace internal {
// Shared with the EdDSA verification of signature.cpp.
bool Ed25519VerifyPkey(EVP_PKEY* pkey, ByteView message, ByteView signature) {
  // Checked here as well as in Ed25519Verify, since other callers reach this function directly
  // with a key object they already have.
  if (signature.size() != kEd25519SignatureSize) return false;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    ClearOpenSslErrors();
    return false;
  }
  bool ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey, nullptr) ==
                1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // Cleared on either outcome: a rejected signature can leave errors queued, and a later
  // OpenSslError on this thread would report them as its own.
  ClearOpenSslErrors();
  return ok;
}
}  // namespace internal

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  // The raw-key call gets a pointer and a length, so wrong sizes are turned away before any key
  // object is built.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  internal::EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                                        public_key.size()));
  if (!pkey) {
    internal::ClearOpenSslErrors();
    return false;
  }
  return internal::Ed25519VerifyPkey(pkey.get(), message, signature);
}

}  // namespace korvane::crypto
