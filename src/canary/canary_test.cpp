/*
 * Tests the token store through its public calls: the form of minted tokens, the candidates Scan
 * accepts, the cap, a failing random source, revocation and use from several threads. Stores are
 * built from Fixed, which pins the clock but leaves the random source at its default, so the tests
 * compare with the value Mint returned and not with a literal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "canary/canary.h"

namespace korvane::canary {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// With max left at 0 the store falls back to DefaultMaxTokens, which the cap test relies on.
Options Fixed(int max = 0) {
  Options o;
  o.MaxTokens = max;
  o.Now = [] { return base::Time::FromUnix(1700000000, 0); };
  return o;
}

TEST(Mint, TokenShapeAndRecord) {
  Store s(Fixed());
  base::Result<Token> t = s.Mint("acme", "customers.csv", "agent-1", "sess-9");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_THAT(t->Value, MatchesRegex("KORVANE-CANARY-[A-Z2-7]{16}"));
  // 15 prefix characters and 16 base32 characters.
  EXPECT_EQ(t->Value.size(), 31u);
  EXPECT_EQ(t->Label, "customers.csv");
  EXPECT_EQ(t->Principal, "agent-1");
  EXPECT_EQ(t->Session, "sess-9");
  EXPECT_EQ(t->TenantID, "acme");
  EXPECT_EQ(t->MintedAt, base::Time::FromUnix(1700000000, 0));
  EXPECT_EQ(s.Len(), 1u);
  base::Result<Token> u = s.Mint("acme", "other", "", "");
  ASSERT_TRUE(u);
  EXPECT_NE(u->Value, t->Value);
}

// Offsets follow from the token's 31 characters: in v + " and " + v the second copy starts at 31 +
// 5 = 36. Appending 7 or A lengthens the candidate and loses the hit, while 8 or a lowercase
// letter ends it and keeps the hit.
TEST(Scan, BoundariesTenantsAndRepeats) {
  Store s(Fixed());
  std::string v = s.Mint("acme", "db", "", "")->Value;
  struct Case {
    std::string text;
    std::vector<int> offsets;
  } cases[] = {
      {"leak: " + v, {6}},
      {v + "A", {}},
      {v + "7", {}},
      {v + "8", {0}},
      {v + "a", {0}},
      {v + ".", {0}},
      {v + " and " + v, {0, 36}},
      {v.substr(0, 30), {}},
      // A prefix inside an earlier candidate still starts a candidate of its own: doubling
      // (or tripling) the prefix hides nothing.
      {"KORVANE-CANARY-" + v, {15}},
      {"KORVANE-CANARY-KORVANE-CANARY-" + v, {30}},
      {"KORVANE-CANARY-AB" + v + " " + v, {17, 49}},
      {"KORVANE-CANARY-" + v + v.substr(15), {}},
      {"KORVANE-CANARY- " + v, {16}},
      {"no token here", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const Hit& h : s.Scan("acme", c.text)) {
      EXPECT_EQ(h.token.Value, v);
      EXPECT_EQ(h.token.Label, "db");
      got.push_back(h.Offset);
    }
    EXPECT_EQ(got, c.offsets) << c.text;
  }
  // The same text yields nothing for a tenant that did not mint the token.
  EXPECT_THAT(s.Scan("other-tenant", "leak: " + v), IsEmpty());
}

TEST(Mint, StoreFullAtTheCap) {
  Store s(Fixed());
  for (int i = 0; i < DefaultMaxTokens; ++i) ASSERT_TRUE(s.Mint("t", "l", "", ""));
  base::Result<Token> extra = s.Mint("t", "l", "", "");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "canary: store is full (10000 tokens); revoke unused canaries rather than seeding data that is not watched");
  EXPECT_EQ(s.Len(), 10000u);
}

TEST(Mint, EntropyFailureLeavesTheStoreUnchanged) {
  Options o = Fixed();
  // A source that reports failure makes Mint return before it reaches the map.
  o.Random = [](void*, std::size_t) { return false; };
  Store s(o);
  base::Result<Token> t = s.Mint("t", "l", "", "");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), ::testing::StartsWith("canary: entropy: "));
  EXPECT_EQ(s.Len(), 0u);
}

TEST(Store, RevokeAndAbsentStore) {
  Store s(Fixed(3));
  std::string v = s.Mint("t", "l", "", "")->Value;
  // Revoking under another tenant must leave the token in place, as the key includes the tenant.
  s.Revoke("other", v);
  EXPECT_EQ(s.Len(), 1u);
  s.Revoke("t", v);
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_THAT(s.Scan("t", v), IsEmpty());
  EXPECT_THAT(Scan(nullptr, "t", v), IsEmpty());
  EXPECT_EQ(Len(nullptr), 0u);
}

TEST(Store, ConcurrentMintAndScan) {
  Store s(Fixed(100000));
  std::string v = s.Mint("t", "l", "", "")->Value;
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        if (i % 2 == 0) {
          ASSERT_TRUE(s.Mint("t", "l", "", ""));
        } else {
          hits += static_cast<int>(s.Scan("t", "x " + v).size());
        }
      }
    });
  }
  // Both totals are read after the joins: two scanning threads with 500 hits each give 1000, and
  // two minting threads with 500 tokens each plus the first token give 1001.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 1000);
  EXPECT_EQ(s.Len(), 1001u);
}

}  // namespace
}  // namespace korvane::canary
