#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "crypto/internal.h"

namespace korvane::crypto {
namespace internal {
namespace {

// Fetching cannot fail with the default provider loaded; when it does the library is unusable and
// every hash would be wrong, so stop rather than return a bogus digest.
const EVP_MD* FetchOrDie(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "korvane crypto: OpenSSL has no %s\n", name);
    std::abort();
  }
  return md;
}

[[noreturn]] void DieOnDigestFailure() {
  std::fprintf(stderr, "korvane crypto: OpenSSL digest failed (out of memory?)\n");
  std::abort();
}

}  // namespace

const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchOrDie("SHA256");
  return md;
}
const EVP_MD* Sha384Md() {
  static const EVP_MD* md = FetchOrDie("SHA384");
  return md;
}
const EVP_MD* Sha512Md() {
  static const EVP_MD* md = FetchOrDie("SHA512");
  return md;
}

std::shared_ptr<EVP_PKEY> SharePkey(EvpPkeyPtr key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

base::Error OpenSslError(std::string_view what) {
  std::string message(what);
  unsigned long code = ERR_get_error();
  if (code == 0) {
    message += ": OpenSSL reported no reason";
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    const char* reason = ERR_reason_error_string(code);
    message += reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return base::Error(std::move(message));
}

namespace {
const EVP_MD* MdFor(Hash hash) {
  switch (hash) {
    case Hash::kSha384:
      return Sha384Md();
    case Hash::kSha512:
      return Sha512Md();
    case Hash::kSha256:
      break;
  }
  return Sha256Md();
}
}  // namespace

const EVP_MD* MdForHash(Hash hash) { return MdFor(hash); }
[[noreturn]] void DieDigest() { DieOnDigestFailure(); }

}  // namespace internal

using internal::MdForHash;

std::size_t HashSize(Hash hash) {
  switch (hash) {
    case Hash::kSha384:
      return 48;
    case Hash::kSha512:
      return 64;
    case Hash::kSha256:
      break;
  }
  return 32;
}

namespace {

// A SHA-256 context started once on each thread, which every digest on the thread starts from.
// OpenSSL 3.0's EVP_DigestInit_ex frees and allocates the provider's state and asks the engine
// table for an override on every call; a copy of a started context frees and allocates too but
// skips the rest, a fifth fewer instructions on each of the few digests every request makes.
const EVP_MD_CTX* StartedSha256() {
  thread_local const internal::EvpMdCtxPtr started = [] {
    internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), internal::Sha256Md(), nullptr) != 1) {
      internal::DieDigest();
    }
    return ctx;
  }();
  return started.get();
}

// Puts `ctx` back at the start of a SHA-256 digest with no input.
void StartSha256(EVP_MD_CTX* ctx) {
  if (EVP_MD_CTX_copy_ex(ctx, StartedSha256()) != 1) internal::DieDigest();
}

}  // namespace

Sha256Digest Sha256(ByteView data) {
  // One digest context per thread, started afresh for each call: EVP_Digest would allocate and
  // free a context (and the provider's state) on every call, which costs as much as hashing a
  // short line.
  thread_local const internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  Sha256Digest out;
  unsigned int len = 0;
  if (!ctx) internal::DieDigest();
  StartSha256(ctx.get());
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    internal::DieDigest();
  }
  return out;
}

std::string Sha256Hex(ByteView data) { return HexEncode(Sha256(data)); }

Bytes Digest(Hash hash, ByteView data) {
  Bytes out(HashSize(hash));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, MdForHash(hash), nullptr) != 1) {
    internal::DieDigest();
  }
  return out;
}

struct Sha256Hasher::Ctx {
  internal::EvpMdCtxPtr md;
  // The context holds no live state (it was finalised or reset): the next use starts it. Starting
  // over is left to that use so that a hasher reset after each digest and again before the next
  // input, as the audit log's per-thread hasher is, is started once for each digest, not twice.
  bool stale = false;
};

namespace {
internal::EvpMdCtxPtr NewSha256Ctx() {
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) internal::DieDigest();
  StartSha256(ctx.get());
  return ctx;
}
internal::EvpMdCtxPtr CopyCtx(const EVP_MD_CTX* from) {
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), from) != 1) internal::DieDigest();
  return ctx;
}
}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(std::make_unique<Ctx>(Ctx{NewSha256Ctx()})) {}
Sha256Hasher::Sha256Hasher(const Sha256Hasher& other)
    : ctx_(std::make_unique<Ctx>(Ctx{CopyCtx(other.ctx_->md.get()), other.ctx_->stale})) {}
Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  if (this != &other) {
    ctx_ = std::make_unique<Ctx>(Ctx{CopyCtx(other.ctx_->md.get()), other.ctx_->stale});
  }
  return *this;
}
// A moved-from hasher gets a fresh state so that it stays usable.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::move(other.ctx_)) {
  other.ctx_ = std::make_unique<Ctx>(Ctx{NewSha256Ctx()});
}
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    ctx_ = std::move(other.ctx_);
    other.ctx_ = std::make_unique<Ctx>(Ctx{NewSha256Ctx()});
  }
  return *this;
}
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(ByteView data) {
  if (data.empty()) return;
  if (ctx_->stale) {
    StartSha256(ctx_->md.get());
    ctx_->stale = false;
  }
  if (EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) != 1) internal::DieDigest();
}

Sha256Digest Sha256Hasher::Final() const {
  if (ctx_->stale) return Sha256(ByteView());
  internal::EvpMdCtxPtr copy = CopyCtx(ctx_->md.get());
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1) internal::DieDigest();
  return out;
}

Sha256Digest Sha256Hasher::FinalReset() {
  if (ctx_->stale) return Sha256(ByteView());
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1) internal::DieDigest();
  ctx_->stale = true;
  return out;
}

void Sha256Hasher::Reset() { ctx_->stale = true; }

namespace {
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) {
      std::fprintf(stderr, "korvane crypto: OpenSSL has no HMAC\n");
      std::abort();
    }
    return m;
  }();
  return mac;
}

const char* HashName(Hash hash) {
  switch (hash) {
    case Hash::kSha384:
      return "SHA384";
    case Hash::kSha512:
      return "SHA512";
    case Hash::kSha256:
      break;
  }
  return "SHA256";
}

void HmacInto(Hash hash, ByteView key, ByteView data, std::uint8_t* out) {
  internal::EvpMacCtxPtr ctx(EVP_MAC_CTX_new(HmacAlgorithm()));
  if (!ctx) internal::DieDigest();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(HashName(hash)), 0),
      OSSL_PARAM_construct_end()};
  // A null key pointer means "keep the previous key" to EVP_MAC_init, so the empty key is passed
  // as a valid pointer with length 0.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  std::size_t len = 0;
  if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, HashSize(hash)) != 1) {
    internal::DieDigest();
  }
}
}  // namespace

Bytes Hmac(Hash hash, ByteView key, ByteView data) {
  Bytes out(HashSize(hash));
  HmacInto(hash, key, data, out.data());
  return out;
}

std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out;
  HmacInto(Hash::kSha256, key, data, out.data());
  return out;
}

base::Status RandomFill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return std::unexpected(internal::OpenSslError("crypto: random source"));
    }
    done += chunk;
  }
  return {};
}

base::Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  if (auto st = RandomFill(out); !st) return std::unexpected(st.error());
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvane::crypto
