// Package canary: honeytokens ("KORVANE-CANARY-" and 16 base32 characters) that an operator seeds
// into records an agent must never send out, and the search for minted tokens of a tenant in a
// text. One Store lives for the whole process and is shared by all requests.
#ifndef KORVANE_CANARY_CANARY_H_
#define KORVANE_CANARY_CANARY_H_

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ids.h"
#include "base/time.h"

namespace korvane::canary {

inline constexpr std::string_view kPrefix = "KORVANE-CANARY-";
inline constexpr int DefaultMaxTokens = 10000;

// Token is one minted honeytoken. Principal and Session are empty for tokens minted at start-up.
struct Token {
  std::string Value;  // kPrefix followed by 16 base32 characters
  std::string Label;  // names the record the token was seeded into
  std::string Principal;
  std::string Session;
  std::string TenantID;
  base::Time MintedAt;
};

// Hit is one sighting of a minted token: the stored token and the byte offset where its prefix
// begins in the scanned text.
struct Hit {
  Token token;
  int Offset = 0;
};

struct Options {
  int MaxTokens = 0;                 // cap on all tokens of all tenants; below 1: DefaultMaxTokens
  std::function<base::Time()> Now;   // clock for MintedAt; empty: the wall clock
  base::RandomSource Random = nullptr;  // token entropy; nullptr: the kernel's random source
};

// Store holds minted tokens keyed by tenant and value, in memory only. Thread-safe: Mint and
// Revoke take the write lock, Scan and Len the read lock.
class Store {
 public:
  explicit Store(Options options = {});

  // Mint draws 10 random bytes, builds a token for the given tenant and stores it. Fails with
  // "canary: entropy: ..." when the random source fails and with "canary: store is full (N
  // tokens); ..." at the cap; the store is unchanged on failure.
  base::Result<Token> Mint(std::string_view tenant_id, std::string_view label,
                           std::string_view principal, std::string_view session);

  // Scan returns, in text order, every occurrence in `text` of a token minted for `tenant_id`
  // (a token seen twice gives two hits). A candidate runs from the prefix over every following
  // A-Z and 2-7 byte, so a token followed directly by such a byte is not a hit. Every prefix
  // starts a candidate, also one inside an earlier candidate (a doubled prefix hides nothing).
  std::vector<Hit> Scan(std::string_view tenant_id, std::string_view text) const;

  // Len is the number of stored tokens of all tenants.
  std::size_t Len() const;

  // Revoke forgets the token `value` of `tenant_id`; unknown tokens are ignored.
  void Revoke(std::string_view tenant_id, std::string_view value);

 private:
  static std::string Key(std::string_view tenant_id, std::string_view value);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Token> tokens_;
  int max_tokens_;
  std::function<base::Time()> now_;
  base::RandomSource random_;
};

// Scan and Len of an absent store: the data plane holds no store when no canary is configured.
std::vector<Hit> Scan(const Store* store, std::string_view tenant_id, std::string_view text);
std::size_t Len(const Store* store);

}  // namespace korvane::canary

#endif  // KORVANE_CANARY_CANARY_H_
