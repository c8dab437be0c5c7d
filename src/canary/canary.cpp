/*
 * Mints random marker tokens for tenants, keeps them in a map in memory and finds them again in
 * text. Mint and Revoke change the map under the exclusive lock, while Scan and Len read it under
 * the shared one. They agree on entries through Key, which joins tenant and value, so a token is
 * found only for the tenant it was minted for. The free functions at the end accept a null store
 * and treat it as empty.
 */
#include "canary/canary.h"

#include <fmt/format.h>

#include <mutex>

#include "base/encoding.h"

namespace korvane::canary {

namespace {
// 10 bytes are 80 bits, which unpadded base32 writes as exactly 16 characters of 5 bits.
constexpr std::size_t kTokenBytes = 10;

bool IsTokenChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }
}  // namespace

// A cap of zero or less is replaced here, so the cast to size_t in Mint does not turn a negative
// number into a huge one.
Store::Store(Options options)
    : max_tokens_(options.MaxTokens > 0 ? options.MaxTokens : DefaultMaxTokens),
      now_(options.Now ? std::move(options.Now) : std::function<base::Time()>(base::Now)),
      random_(options.Random ? options.Random : base::SystemRandom) {}

// The NUL keeps the two parts apart: without it, tenant "ab" with value "c" and tenant "a" with
// value "bc" would share a key.
std::string Store::Key(std::string_view tenant_id, std::string_view value) {
  std::string key;
  key.reserve(tenant_id.size() + 1 + value.size());
  key.append(tenant_id);
  key.push_back('\0');
  key.append(value);
  return key;
}

base::Result<Token> Store::Mint(std::string_view tenant_id, std::string_view label,
                                std::string_view principal, std::string_view session) {
  unsigned char raw[kTokenBytes];
  if (!random_(raw, sizeof(raw))) {
    return base::Fail(base::Wrap("canary: entropy: ", base::Error("random source unavailable")));
  }
  Token token;
  token.Value = std::string(kPrefix) +
                base::kBase32RawStd.EncodeToString(std::string_view(reinterpret_cast<const char*>(raw), sizeof(raw)));
  token.Label = std::string(label);
  token.Principal = std::string(principal);
  token.Session = std::string(session);
  token.TenantID = std::string(tenant_id);
  token.MintedAt = now_();  // read before the lock is taken

  // The size check and the insert stay under one lock, so concurrent mints cannot pass the cap
  // together.
  std::unique_lock lock(mu_);
  if (tokens_.size() >= static_cast<std::size_t>(max_tokens_)) {
    return base::Fail(fmt::format(
        "canary: store is full ({} tokens); revoke unused canaries rather than seeding data that is not watched",
        max_tokens_));
  }
  tokens_.emplace(Key(tenant_id, token.Value), token);
  return token;
}

std::vector<Hit> Store::Scan(std::string_view tenant_id, std::string_view text) const {
  std::vector<Hit> hits;
  // Texts without the prefix cost one substring search and never touch the lock.
  if (text.empty() || text.find(kPrefix) == std::string_view::npos) return hits;
  std::shared_lock lock(mu_);
  if (tokens_.empty()) return hits;
  // The tenant part is built once; each candidate is appended after it and cut off again by the
  // resize in the loop.
  std::string key = Key(tenant_id, "");
  const std::size_t base_len = key.size();
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(kPrefix, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kPrefix.size();
    while (end < text.size() && IsTokenChar(text[end])) ++end;
    key.resize(base_len);
    key.append(text.substr(at, end - at));
    // The lookup takes the whole candidate, so a minted value with one more token character behind
    // it is not found. A hit copies the token and thus outlives a later Revoke.
    if (auto it = tokens_.find(key); it != tokens_.end()) {
      hits.push_back(Hit{it->second, static_cast<int>(at)});
    }
    // The next prefix may start inside this candidate ("KORVANE-CANARY-KORVANE-CANARY-..."), so the
    // search goes on from the byte after this prefix's start, not from the candidate's end.
    pos = at + 1;
  }
  return hits;
}

std::size_t Store::Len() const {
  std::shared_lock lock(mu_);
  return tokens_.size();
}

void Store::Revoke(std::string_view tenant_id, std::string_view value) {
  std::unique_lock lock(mu_);
  tokens_.erase(Key(tenant_id, value));
}

std::vector<Hit> Scan(const Store* store, std::string_view tenant_id, std::string_view text) {
  if (store == nullptr) return {};
  return store->Scan(tenant_id, text);
}

std::size_t Len(const Store* store) { return store == nullptr ? 0 : store->Len(); }

}  // namespace korvane::canary
