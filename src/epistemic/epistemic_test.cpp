#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "epistemic/epistemic.h"

namespace korvane::epistemic {
namespace {

TEST(Score, Cases) {
  std::string words4001;
  while (words4001.size() < 4001) words4001 += "word ";
  words4001.resize(4001);
  struct Case {
    std::string name, text;
    double want;
  } cases[] = {
      {"empty", "", 0},
      {"blanks", "   \t\n ", 0},
      {"two words", "hello world", 0},
      {"four bangs", "!!!!", 1},
      {"long plain text", words4001, 0.2},
      {"half symbols", "ab!!", 0.7},
      {"unicode letters and digits", "\xC3\xA9t\xC3\xA9 \xD9\xA3", 0},
      {"no-break space is white space", "a\xC2\xA0" "b", 0},
      {"invalid byte is a symbol", "ab\xFF" "c", 1.4 / 4},
      {"high-entropy token", "abcdefghijklmnopqrstuvwxyz0123456789ABCD", 0.5},
      {"repeated token", std::string(40, 'a'), 0},
      {"39-byte token", "abcdefghijklmnopqrstuvwxyz0123456789ABC", 0},
      {"high-entropy token last, no trailing space", "hi abcdefghijklmnopqrstuvwxyz0123456789ABCD", 0.5},
      {"high-entropy token between spaces", " \t abcdefghijklmnopqrstuvwxyz0123456789ABCD\n", 0.5},
      {"token split by a no-break space", "abcdefghijklmnopqrst\xC2\xA0uvwxyz0123456789ABCD", 0},
      {"only an invalid byte", "\xFF", 1},
  };
  for (const Case& c : cases) EXPECT_NEAR(Score(c.text), c.want, 1e-12) << c.name;
}

TEST(Score, BonusGivenOnce) {
  std::string tok = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  EXPECT_NEAR(Score(tok + " " + tok), 0.5, 1e-12);
}

TEST(ShannonEntropyBits, Values) {
  using internal::ShannonEntropyBits;
  EXPECT_EQ(ShannonEntropyBits(""), 0);
  EXPECT_EQ(ShannonEntropyBits("aaaa"), 0);
  EXPECT_NEAR(ShannonEntropyBits("ab"), 1, 1e-12);
  EXPECT_NEAR(ShannonEntropyBits("abcdefghijklmnopqrstuvwxyz0123456789ABCD"), std::log2(40.0), 1e-12);
  EXPECT_NEAR(ShannonEntropyBits("\xC3\xA9\xC3\xA9xx"), 1, 1e-12);  // counted per character
}

}  // namespace
}  // namespace korvane::epistemic
