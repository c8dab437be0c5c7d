/*
 * Compares the formatting routines with literal expected strings, mostly as tables of input and
 * wanted text. The quoting and float tables concentrate on the borders where one output form
 * changes to another. The Sprintf table covers the verbs, flags and error markers together, and
 * the last test follows an error's identity through Errorf. The checks use EXPECT, so one bad row
 * does not hide the rows after it.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvane::base {
namespace {

TEST(FormatTest, QuoteMatchesStrconv) {
  struct Case {
    // A std::string can hold a zero byte; the row that starts with one passes its length, 7, so
    // that the bytes after the zero are part of the case.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {std::string("\x00\xC3\xA9\xE2\x80\xA8\xFF", 7), R"("\x00é\u2028\xff")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1B\x7F", R"("\x1b\x7f")"},
      {"\xC2\x80\xC2\xA0\xC2\xAD", R"("\u0080\u00a0\u00ad")"},  // C1 control, NBSP, soft hyphen
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u200b\ufeff")"},      // format characters
      {"\xE3\x80\x80", R"("\u3000")"},                         // ideographic space
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},            // emoji is a symbol: kept
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                 // language tag (Cf)
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},                 // noncharacter / unassigned
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                   // surrogate bytes, one by one
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                    // a real U+FFFD is printable
      {"e\xCC\x81", "\"e\xCC\x81\""},                          // combining mark kept
      {"\xD7\x90", "\"\xD7\x90\""},                            // Hebrew letter
      {"\xE2\x80\x8E", R"("\u200e")"},                         // LEFT-TO-RIGHT MARK (Cf)
  };
  // The input is printed through PrintToString because many rows hold invisible or malformed
  // bytes.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(FormatTest, FormatFloatGMatchesGo) {
  struct Case {
    double in;
    std::string out;
  };
  // Both ends of the plain range are covered: 100000 against 1e6, and 1e-4 against 1e-5. The
  // smallest subnormal and the largest finite double test the extremes of the exponent. Comparing
  // text, not numbers, is what tells -0.0 from 0.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {123456789.0, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {0.1, "0.1"},
      {0.05, "0.05"},
      {2.5, "2.5"},
      {1.5e-7, "1.5e-07"},
      {123456.7, "123456.7"},
      {-1234.5678, "-1234.5678"},
      {0.000123, "0.000123"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatG(c.in), c.out) << c.out;
}

// Error::Fixed gives this value an identity that Is can look for, apart from its message.
const Error kErrBase = Error::Fixed("base: failed");

TEST(FormatTest, SprintfVerbs) {
  std::string owned = "owned";
  struct Case {
    // The Sprintf calls run while the table is being built, so a crash in one of them shows up
    // before any comparison is made.
    std::string got;
    std::string want;
  };
  // Some rows depend on a rule that is easy to miss. "%.0f" of 2.5 gives 2, since an exact tie
  // rounds to the even digit. "%06.2f" of -3.14159 rounds to -3.14, five characters, and gets one
  // zero after the sign. "[%6s]" with a three-rune, five-byte word gets three spaces, not one. An
  // unsuitable verb still consumes its argument, so no EXTRA marker follows it.
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%s and %s", "lit", owned), "lit and owned"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%d %d %d", 42, -7, std::uint64_t{18446744073709551615u}), "42 -7 18446744073709551615"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("v%05d.yaml", 1), "v00001.yaml"},
      {Sprintf("v%05d.yaml", 123456), "v123456.yaml"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("[%5d|%-5d]", 42, 42), "[   42|42   ]"},
      {Sprintf("[%-28s]", "name"), "[name                        ]"},
      {Sprintf("[%6s]", "\xC3\xA9t\xC3\xA9"), "[   \xC3\xA9t\xC3\xA9]"},  // width counts runes
      {Sprintf("[%-4s]", "toolong"), "[toolong]"},
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("[%8q]", "x"), R"([     "x"])"},
      {Sprintf("%g %v", 1e6, 0.25), "1e+06 0.25"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%g", 2.5f), "2.5"},
      {Sprintf("%.2f|%f|%.0f", 3.14159, 1.5, 2.5), "3.14|1.500000|2"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%06.2f|%08g", -3.14159, std::numeric_limits<double>::infinity()), "-03.14|    +Inf"},
      {Sprintf("%x %X %x", 255, 255, -255), "ff FF -ff"},
      {Sprintf("%x", std::string("\x01\xAB")), "01ab"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%v %s %q", Error("bad thing"), Error("e"), Error("q")), "bad thing e \"q\""},
      {Sprintf("%v|%s|%d", kSecond * 90, kMillisecond * 3, kMicrosecond), "1m30s|3ms|1000"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "str"), "%!d(string=str)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%g", 5), "%!g(int=5)"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), ""},
      {Sprintf("%w", "not an error"), "%!w(string=not an error)"},
  };
  // The loop carries no row label; got and want in the failure output identify the case.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfKeepsWrappedIdentity) {
  Error wrapped = Errorf("policystore: rejected invalid policy: %w", kErrBase);
  EXPECT_EQ(wrapped.message(), "policystore: rejected invalid policy: base: failed");
  // The message gains a prefix, yet the wrapped error is still found, because Append hands Errorf
  // a pointer to the %w argument.
  EXPECT_TRUE(Is(wrapped, kErrBase));
  // Through two levels, with the cause in the middle of the message.
  Error twice = Errorf("%w: line %d: %v", Errorf("outer: %w", kErrBase), 3, Error("eof"));
  EXPECT_EQ(twice.message(), "outer: base: failed: line 3: eof");
  // The inner Errorf result is a temporary, but it lives until the end of the full expression,
  // long enough for the outer call to take over its identity.
  EXPECT_TRUE(Is(twice, kErrBase));
  // %v prints the message but does not wrap.
  Error by_value = Errorf("x: %v", kErrBase);
  EXPECT_EQ(by_value.message(), "x: base: failed");
  // For %v Append returns nullptr, so Errorf builds a plain error: equal text alone does not make
  // Is succeed.
  EXPECT_FALSE(Is(by_value, kErrBase));
  // The same path is taken when no argument is an error at all.
  EXPECT_FALSE(Is(Errorf("no cause %d", 1), kErrBase));
}

}  // namespace
}  // namespace korvane::base
