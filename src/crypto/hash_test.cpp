/*
 * Checks the digests, HMACs, hex coding, random source and constant-time comparison of the crypto
 * package. Expected values come from fixed vectors, from the one-shot Sha256 used as the reference
 * for the incremental hasher, and from Python's hmac module through RunPython. The hasher tests
 * are about state: what a copy, a move, a reset or a finished digest leaves behind for the next
 * input.
 */
#include "crypto/hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/testing/python_oracle.h"

namespace korvane::crypto {
namespace {

using testing::RunPython;

TEST(Sha256Test, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Digest(Hash::kSha384, "abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca"
            "134c825a7");
  EXPECT_EQ(HexEncode(Digest(Hash::kSha512, "abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
            "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Sha256Test, HasherMatchesOneShotAndCopiesExtendIndependently) {
  Sha256Hasher h;
  h.Update("ab");
  Sha256Hasher fork = h;  // shares the "ab" prefix
  h.Update("c");
  EXPECT_EQ(h.Final(), Sha256("abc"));
  // Final leaves the state: more data continues the same input.
  h.Update("def");
  EXPECT_EQ(h.Final(), Sha256("abcdef"));
  fork.Update("x");
  EXPECT_EQ(fork.Final(), Sha256("abx"));

  // The move carries the pending input along, so the new owner still finishes "abx".
  Sha256Hasher moved = std::move(fork);
  EXPECT_EQ(moved.Final(), Sha256("abx"));
  fork.Update("q");  // a moved-from hasher starts over
  EXPECT_EQ(fork.Final(), Sha256("q"));

  h.Reset();
  EXPECT_EQ(h.Final(), Sha256(""));

  // FinalReset gives the same digest as Final and leaves the hasher empty, also after a long input.
  const std::string long_input(1000, 'z');
  // 1000 bytes are 15 full 64-byte SHA-256 blocks plus 40 bytes, so FinalReset has to clear both
  // the chained state and a partly filled block.
  h.Update(long_input);
  EXPECT_EQ(h.FinalReset(), Sha256(long_input));
  EXPECT_EQ(h.Final(), Sha256(""));
  h.Update("abc");
  EXPECT_EQ(h.FinalReset(), Sha256("abc"));
  EXPECT_EQ(h.FinalReset(), Sha256(""));
}

// A reset or finalised hasher starts its next digest only when it is next used: whatever way the
// last digest ended, what follows is hashed from an empty input, in the hasher and in its copies.
TEST(Sha256Test, HasherStartsOverHoweverTheLastDigestEnded) {
  // 200 bytes fill three 64-byte blocks and leave 8 bytes over, so stale state of either kind
  // would change the next digest.
  const std::string first(200, 'a');
  const std::string next = "next input";
  struct Case {
    const char* name;
    // Returns by value; the lambdas that give back `h` use std::move because it is a reference and
    // a plain return would copy it, testing the copy constructor instead of the hasher itself.
    std::function<Sha256Hasher(Sha256Hasher&)> end;  // ends the digest of `first`, gives the hasher to use
  };
  const std::vector<Case> cases = {
      {"Reset", [](Sha256Hasher& h) { h.Reset(); return std::move(h); }},
      {"Reset twice", [](Sha256Hasher& h) { h.Reset(); h.Reset(); return std::move(h); }},
      {"FinalReset", [](Sha256Hasher& h) { (void)h.FinalReset(); return std::move(h); }},
      {"FinalReset then Reset",
       [](Sha256Hasher& h) { (void)h.FinalReset(); h.Reset(); return std::move(h); }},
      {"copy of a reset hasher", [](Sha256Hasher& h) { h.Reset(); return Sha256Hasher(h); }},
      {"copy assigned from a finalised hasher",
       [](Sha256Hasher& h) {
         (void)h.FinalReset();
         Sha256Hasher other;
         // Pending input in the target shows that assignment replaces the old state and does not
         // add to it.
         other.Update("stale");
         other = h;
         return other;
       }},
      {"moved-from", [](Sha256Hasher& h) { Sha256Hasher gone = std::move(h); return std::move(h); }},
  };
  for (const Case& c : cases) {
    Sha256Hasher h;
    h.Update(first);
    Sha256Hasher use = c.end(h);
    EXPECT_EQ(use.Final(), Sha256("")) << c.name;
    // Works on a temporary copy, so `use` itself is still waiting to start when the next Update
    // comes.
    EXPECT_EQ(Sha256Hasher(use).FinalReset(), Sha256("")) << c.name;
    use.Update(next);
    EXPECT_EQ(use.Final(), Sha256(next)) << c.name;
    EXPECT_EQ(use.FinalReset(), Sha256(next)) << c.name;
    use.Update("");  // no input still leaves an empty digest
    EXPECT_EQ(use.FinalReset(), Sha256("")) << c.name;
  }
}

// Each thread starts its digests from a context of its own: a hasher made on one thread and used
// on others, and one-shot digests on many threads at once, give the same digests.
TEST(Sha256Test, DigestsAgreeAcrossThreads) {
  // 3000 bytes leave 56 in the last 64-byte block. Padding needs at least 9 more, and 56 + 9 = 65,
  // so it spills into an extra block.
  const std::string text(3000, 'q');
  const Sha256Digest want = Sha256(text);
  Sha256Hasher shared;
  // Gives the hasher a past on the main thread before it is reset and handed to thread 0.
  shared.Update("left over");
  shared.Reset();
  std::vector<std::thread> threads;
  // One int per thread: separate elements can be written at the same time without a lock, and they
  // are read only after the joins.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      int ok = 0;
      for (int i = 0; i < 50; ++i) ok += Sha256(text) == want;
      // Only thread 0 evaluates the move, so no two threads touch `shared`.
      Sha256Hasher mine = t == 0 ? std::move(shared) : Sha256Hasher();
      for (int i = 0; i < 50; ++i) {
        mine.Update(std::string_view(text).substr(0, 1000));
        mine.Update(std::string_view(text).substr(1000));
        ok += mine.FinalReset() == want;
      }
      good[t] = ok;
    });
  }
  for (std::thread& th : threads) th.join();
  // Each thread counts 50 one-shot matches and 50 incremental ones, hence 100.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 100) << "thread " << t;
}

// One HMAC vector; key and expected MAC are hex, while the data is taken as it stands.
struct HmacCase {
  std::string name;
  Hash hash;
  std::string key_hex;
  std::string data;
  std::string want_hex;
};

TEST(HmacTest, Rfc4231Vectors) {
  std::string k1;  // twenty 0x0b bytes
  for (int i = 0; i < 20; ++i) k1 += "0b";
  const std::vector<HmacCase> cases = {
      {"case1-sha256", Hash::kSha256, k1, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case1-sha384", Hash::kSha384, k1, "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9"
       "cb6"},
      {"case1-sha512", Hash::kSha512, k1, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f"
       "4e4be9d914eeb61f1702e696c203a126854"},
      {"case2-sha256", Hash::kSha256, HexEncode("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    auto key = HexDecode(c.key_hex);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(HexEncode(Hmac(c.hash, *key, c.data)), c.want_hex) << c.name;
    // HmacSha256 is a separate entry point with a fixed-size result, so it is held to the same
    // vectors.
    if (c.hash == Hash::kSha256) {
      EXPECT_EQ(HexEncode(HmacSha256(*key, c.data)), c.want_hex) << c.name;
    }
  }
}

TEST(HmacTest, AgreesWithPythonIncludingEmptyAndLongKeys) {
  const std::string script = R"(
import hmac, hashlib, sys
key = bytes.fromhex(sys.argv[1]); data = bytes.fromhex(sys.argv[2])
print(" ".join(hmac.new(key, data, h).hexdigest() for h in (hashlib.sha256, hashlib.sha384, hashlib.sha512)))
)";
  // The 200-byte key is longer than the block of each hash (64 bytes for SHA-256, 128 for the
  // other two), which makes HMAC hash the key first; the empty key covers the other end.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"", "payload"}, {"k", ""}, {std::string(200, 'K'), "a longer message body"}};
  for (const auto& [key, data] : inputs) {
    // Hex carries the bytes through the command line unchanged. The script prints the three MACs
    // on one line in the order in which `got` joins them.
    auto want = RunPython(script, {HexEncode(key), HexEncode(data)});
    ASSERT_TRUE(want) << want.error().message();
    std::string got = HexEncode(Hmac(Hash::kSha256, key, data)) + " " +
                      HexEncode(Hmac(Hash::kSha384, key, data)) + " " +
                      HexEncode(Hmac(Hash::kSha512, key, data));
    EXPECT_EQ(got, *want) << "key size " << key.size();
  }
}

TEST(ConstantTimeEqualTest, Cases) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The last pair differs only after a NUL byte, so a comparison that stopped at the NUL would
  // wrongly find it equal. The explicit length 3 keeps that byte in the string.
  const std::vector<Case> cases = {
      {"", "", true},       {"abc", "abc", true},  {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

TEST(RandomBytesTest, SizesAndFreshness) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte values coincide with probability 2^-256, so equality means a source
  // that repeats itself.
  EXPECT_NE(*a, *b);
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(HexTest, EncodeLowerDecodeEitherCase) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  auto d = HexDecode("00AbFf");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Bytes{0x00, 0xab, 0xff}));
}

TEST(HexTest, ErrorsReadAsGosEncodingHex) {
  struct Case {
    std::string in, want;
  };
  // A bad byte is named as a code point: 0xE9 becomes U+00E9 and is printed in UTF-8 as c3 a9,
  // while the newline gets no quoted form. The literal "\xe9" "0" is split because a hex escape
  // would otherwise take the 0 as another digit.
  const std::vector<Case> cases = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // a bad digit is reported before the length
      {"a\n", "encoding/hex: invalid byte: U+000A"},
      {"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace korvane::crypto
