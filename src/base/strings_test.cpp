#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::base {
namespace {

using Parts = std::vector<std::string_view>;

TEST(StringsTest, TrimSpaceUsesGoWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85" "x\xC2\xA0", "x"},                   // NEL, NBSP
      {"\xE2\x80\x80x\xE3\x80\x80", "x"},              // EN QUAD, IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},              // LINE / PARAGRAPH SEPARATOR
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // ZERO WIDTH SPACE is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},              // MONGOLIAN VOWEL SEPARATOR is not either
      {" \xFF ", "\xFF"},                              // malformed bytes are not space
      {" \xC2", "\xC2"},
      {"x\x1C", "x\x1C"},                              // file separator: not space in Go
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(StringsTest, TrimCutSets) {
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  EXPECT_EQ(Trim("  ", " "), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(Trim("[a]", "[]"), "a");
  EXPECT_EQ(TrimLeft("xxhixx", "x"), "hixx");
  EXPECT_EQ(TrimRight("xxhixx", "x"), "xxhi");
  // The cut set holds runes, not bytes: é is removed whole, a lone byte of it is not.
  EXPECT_EQ(Trim("\xC3\xA9" "a\xC3\xA9", "\xC3\xA9"), "a");
  EXPECT_EQ(Trim("\xC3\xA9" "a", "\xC3"), "\xC3\xA9" "a");
  // A malformed byte in the cut set stands for U+FFFD and matches malformed bytes.
  EXPECT_EQ(Trim("\xFF" "a\xFE", "\x80"), "a");
  EXPECT_EQ(TrimRight("a\xE2\x80\xA8", "\xE2\x80\xA8"), "a");
  EXPECT_EQ(TrimPrefix("prefix-rest", "prefix-"), "rest");
  EXPECT_EQ(TrimPrefix("rest", "prefix-"), "rest");
  EXPECT_EQ(TrimSuffix("a.yaml.yaml", ".yaml"), "a.yaml");
}

TEST(StringsTest, FieldsAndSplit) {
  EXPECT_EQ(Fields("  a  b\tc\n"), (Parts{"a", "b", "c"}));
  EXPECT_EQ(Fields(""), Parts{});
  EXPECT_EQ(Fields(" \xC2\xA0 "), Parts{});
  EXPECT_EQ(Fields("a\xE3\x80\x80" "b"), (Parts{"a", "b"}));
  EXPECT_EQ(Fields("\xFF x"), (Parts{"\xFF", "x"}));

  struct Case {
    std::string s;
    std::string sep;
    Parts out;
  };
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a::b::", "::", {"a", "b", ""}},
      {"", "", {}},
      {"a\xC3\xA9\xFF", "", {"a", "\xC3\xA9", "\xFF"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.s, c.sep), c.out) << testing::PrintToString(c.s) << " sep " << c.sep;
  }
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(Parts{}, ","), "");
  EXPECT_EQ(Join(Split("x,y,z", ","), "|"), "x|y|z");
}

TEST(StringsTest, AsciiCaseAndSearch) {
  EXPECT_EQ(ToLowerASCII("Hello \xC3\x89 WORLD"), "hello \xC3\x89 world");
  EXPECT_EQ(ToUpperASCII("Hello \xC3\xA9 world"), "HELLO \xC3\xA9 WORLD");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("Content-Type", "content-typ"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B vs 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(EqualFoldASCII("\xC3\xA9", "\xC3\x89"));
  EXPECT_TRUE(Contains("abcdef", "cde"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("abc", "x"));
  EXPECT_TRUE(ContainsAny("a/b", "\\/"));
  EXPECT_FALSE(ContainsAny("abc", ""));
  EXPECT_FALSE(ContainsAny("", "abc"));
  EXPECT_TRUE(ContainsAny("x\xE2\x80\xA8", "\xE2\x80\xA8\xE2\x80\xA9"));
  EXPECT_FALSE(ContainsAny("\xE2\x80", "\xE2\x80\xA8"));  // bytes of a rune are not the rune
  EXPECT_TRUE(ContainsAny("a\xFF", "\xEF\xBF\xBD"));      // malformed byte matches U+FFFD (Go)
}

// EqualShort answers as == does at every length its loads take apart (the byte loop, the 4- and
// 8-byte overlapping loads, memcmp beyond 16), with one byte changed at each place, a NUL among
// them, and views inside a larger buffer so that a load past either end would read its neighbours.
TEST(StringsTest, EqualShortIsEquality) {
  const std::string buffer = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string_view a(buffer.data() + 5, n);
    std::string copy(a);
    EXPECT_TRUE(EqualShort(a, copy)) << n;
    EXPECT_FALSE(EqualShort(a, std::string_view(buffer.data() + 5, n + 1))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (char changed : {'\0', '~'}) {
        std::string other = copy;
        other[i] = changed;
        EXPECT_EQ(EqualShort(a, other), a == other) << n << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace korvane::base
