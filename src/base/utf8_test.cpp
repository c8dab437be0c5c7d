#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::base {
namespace {

TEST(Utf8Test, DecodeRuneMatchesGo) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Malformed: each gives U+FFFD with width 1.
      {"\x80", kRuneError, 1},             // lone continuation
      {"\xC0\x80", kRuneError, 1},         // overlong NUL
      {"\xC1\xBF", kRuneError, 1},         // overlong
      {"\xE0\x9F\xBF", kRuneError, 1},     // overlong three-byte
      {"\xED\xA0\x80", kRuneError, 1},     // surrogate U+D800
      {"\xED\xBF\xBF", kRuneError, 1},     // surrogate U+DFFF
      {"\xF0\x8F\xBF\xBF", kRuneError, 1}, // overlong four-byte
      {"\xF4\x90\x80\x80", kRuneError, 1}, // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1}, // bad lead
      {"\xFF", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},         // truncated
      {"\xF0\x9F\x98", kRuneError, 1},     // truncated
      {"\xE2\x28\xA1", kRuneError, 1},     // bad second byte
      {"\xE2\x82\x28", kRuneError, 1},     // bad third byte
      {"\xF0\x9F\x98\x28", kRuneError, 1}, // bad fourth byte
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(DecodeRune("ab", 2).width, 0u);
  // Decoding stops at the end of the view, not at the end of some longer buffer.
  std::string_view cut = std::string_view("\xE2\x80\xA8", 2);
  EXPECT_EQ(DecodeRune(cut, 0).width, 1u);
}

TEST(Utf8Test, DecodeLastRuneMatchesGo) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"a\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},
      {"\xC3\xA9\x80", kRuneError, 1},
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
      {"\xED\xA0\x80", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeLastRune(c.in, c.in.size());
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EncodeRuneRoundTripsAndReplacesInvalid) {
  for (char32_t r : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    EncodeRune(s, r);
    EXPECT_EQ(s.size(), RuneLen(r));
    DecodedRune d = DecodeRune(s, 0);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, s.size());
  }
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    EncodeRune(s, bad);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(Utf8Test, ValidCountAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t runes;
    std::string runs;      // ToValidUTF8: one replacement per run
    std::string per_byte;  // one replacement per byte
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, 0, "", ""},
      {"plain ascii text that is longer than eight", true, 42,
       "plain ascii text that is longer than eight", "plain ascii text that is longer than eight"},
      {"h\xC3\xA9llo \xE2\x80\xA8", true, 7, "h\xC3\xA9llo \xE2\x80\xA8", "h\xC3\xA9llo \xE2\x80\xA8"},
      {"a\xFF\xFE" "b", false, 4, "a" + R + "b", "a" + R + R + "b"},
      {"\xED\xA0\x80x", false, 4, R + "x", R + R + R + "x"},
      {"12345678\x80", false, 9, "12345678" + R, "12345678" + R},
      {"\xE2\x82\xC3\xA9", false, 3, R + "\xC3\xA9", R + R + "\xC3\xA9"},
      {"\xEF\xBF\xBD\xFF", false, 2, R + R, R + R},  // a real U+FFFD stays, then the run
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.runs) << testing::PrintToString(c.in);
    EXPECT_EQ(ToValidUTF8PerByte(c.in), c.per_byte) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(ToValidUTF8("a\xFF\xFF" "b\xFF", "?"), "a?b?");
  EXPECT_EQ(ToValidUTF8("a\xFF", ""), "a");
}

// The run's end is found a block at a time: for every start, every place of the first byte that
// is not ASCII (or none) and texts of every length around the block sizes, it is where a byte
// loop finds it.
TEST(Utf8Test, SkipASCIIEndsAtTheFirstByteThatIsNot) {
  for (std::size_t n = 0; n <= 150; ++n) {
    for (std::size_t high = 0; high <= n; ++high) {  // high == n: all ASCII
      std::string s(n, 'a');
      for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>('!' + (k * 7) % 90);
      if (high < n) s[high] = static_cast<char>(0x80 + high % 64);
      if (high + 1 < n) s[high + 1] = '\xFF';  // bytes past the first do not matter
      for (std::size_t i = 0; i <= n; i += (n > 40 && i > 3 && i + 3 < n) ? 11 : 1) {
        std::size_t want = i;
        while (want < n && static_cast<unsigned char>(s[want]) < 0x80) ++want;
        ASSERT_EQ(SkipASCII(s, i), want) << n << " " << high << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace korvane::base
