/*
 * Checks the flag parser from the outside, comparing stored values, leftover arguments, error
 * texts and usage output with exact expectations. Most tests walk a table and build a new Fixture
 * for each row, because a FlagSet keeps its values and its record of given flags from one Parse to
 * the next. The Fixture collects the set's output in a string, so a test can also prove that
 * nothing was written. Ending the process is tested in a child process, and ParseInt has a table
 * of its own.
 */
#include "cmd/quellor/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace korvane::cmd {
namespace {

using Args = std::vector<std::string>;

// A flag set of each kind, writing into a string.
struct Fixture {
  std::string s;
  bool b = false;
  base::Duration d;
  std::int64_t n = 0;
  // Everything the set writes, in order. It is declared before `fs`, so it outlives the set whose
  // output function appends to it.
  std::string out;
  // Returning errors instead of exiting keeps a failed parse inside the test process.
  FlagSet fs{"prog", ErrorHandling::kContinueOnError};

  Fixture() {
    // Captures the Fixture's address, which cannot go stale through a copy or move because
    // FlagSet's deleted copy constructor rules both out.
    fs.SetOutput([this](std::string_view text) { out += text; });
    // The definitions store their defaults at once, so the variables hold "def", false, one second
    // and 7 before any Parse.
    fs.String(&s, "s", "def", "a text");
    fs.Bool(&b, "b", false, "a switch");
    fs.Duration(&d, "d", base::kSecond, "a period");
    fs.Int(&n, "n", 7, "a count");
  }
};

TEST(FlagsTest, CommandLineGrammar) {
  // The field defaults repeat those of the Fixture, so a row names only what its arguments change,
  // up to the last field it needs.
  struct Case {
    Args args;
    std::string s = "def";
    bool b = false;
    std::int64_t d_ns = base::kSecond.Nanoseconds();
    std::int64_t n = 7;
    Args rest = {};
  };
  // Some rows traced: "--s=a=b" is cut at the first "=" and stores "a=b". For "-n=-0x_1_F" the
  // sign comes off, the prefix selects base 16, the digits 1 and F give 31, and the sign makes it
  // -31. "-n=017" is octal, 8 + 7 = 15.
  const Case cases[] = {
      {{"-s", "x"}, "x"},
      {{"--s", "x"}, "x"},
      {{"-s=x"}, "x"},
      {{"--s=a=b"}, "a=b"},
      {{"-s="}, ""},
      {{"-s", ""}, ""},
      {{"-s", "--"}, "--"},  // a value is taken whatever it looks like
      {{"-s", "-b"}, "-b"},
      {{"-s", "a", "-s", "b"}, "b"},  // the last of two wins
      {{"-b"}, "def", true},
      {{"--b"}, "def", true},
      {{"-b=false", "-b"}, "def", true},
      {{"-b", "-b=0"}, "def", false},
      {{"-b=T"}, "def", true},
      {{"-b=True"}, "def", true},
      {{"-b=TRUE"}, "def", true},
      {{"-b=1"}, "def", true},
      {{"-b=f"}, "def", false},
      {{"-b", "false"}, "def", true, base::kSecond.Nanoseconds(), 7, {"false"}},  // never the next argument
      {{"-d", "1h30m"}, "def", false, (base::kHour + base::kMinute * 30).Nanoseconds()},
      {{"-d=-1.5s"}, "def", false, -1500000000},
      {{"-d=0"}, "def", false, 0},
      {{"-n", "0x10"}, "def", false, base::kSecond.Nanoseconds(), 16},
      {{"-n=0X1f"}, "def", false, base::kSecond.Nanoseconds(), 31},
      {{"-n=017"}, "def", false, base::kSecond.Nanoseconds(), 15},
      {{"-n=0o17"}, "def", false, base::kSecond.Nanoseconds(), 15},
      {{"-n=0b101"}, "def", false, base::kSecond.Nanoseconds(), 5},
      {{"-n=-0x_1_F"}, "def", false, base::kSecond.Nanoseconds(), -31},
      {{"-n=+12"}, "def", false, base::kSecond.Nanoseconds(), 12},
      {{"-n=1_000"}, "def", false, base::kSecond.Nanoseconds(), 1000},
      {{"-n=0"}, "def", false, base::kSecond.Nanoseconds(), 0},
      // Parsing stops at the first non-flag, at a lone "-", and after "--".
      {{"-s", "x", "word", "-n", "5"}, "x", false, base::kSecond.Nanoseconds(), 7, {"word", "-n", "5"}},
      {{"-b", "-", "-s", "y"}, "def", true, base::kSecond.Nanoseconds(), 7, {"-", "-s", "y"}},
      {{"-b", "--", "-s", "y"}, "def", true, base::kSecond.Nanoseconds(), 7, {"-s", "y"}},
      {{"--", "--"}, "def", false, base::kSecond.Nanoseconds(), 7, {"--"}},
      {{}, "def"},
  };
  for (const Case& c : cases) {
    Fixture f;
    base::Status st = f.fs.Parse(c.args);
    const std::string what = base::Join(c.args, " ");
    // Leaves the test at the first refused row, since the checks below would have no parsed values
    // to compare.
    ASSERT_TRUE(st.has_value()) << what << ": " << st.error().message();
    EXPECT_EQ(f.s, c.s) << what;
    EXPECT_EQ(f.b, c.b) << what;
    EXPECT_EQ(f.d.Nanoseconds(), c.d_ns) << what;
    EXPECT_EQ(f.n, c.n) << what;
    // Shows that flags after the stopping word are neither parsed nor lost: "-n 5" after "word"
    // stays in Args, and n remains 7.
    EXPECT_EQ(f.fs.Args(), c.rest) << what;
    // A successful parse must write nothing.
    EXPECT_EQ(f.out, "") << what;
  }
}

TEST(FlagsTest, ErrorsPrintGoTextThenUsage) {
  struct Case {
    Args args;
    std::string message;
  };
  // Rows worth tracing: in "-b -n" the switch takes no argument, so -n is last and lacks one.
  // "-n=09" selects octal through its leading zero, and 9 is no octal digit. 9223372036854775808
  // is 2^63, one above the largest std::int64_t, so it is a range fault and not a parse error.
  // "-S" shows that names are case-sensitive.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-S"}, "flag provided but not defined: -S"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "-n"}, "flag needs an argument: -n"},
      {{"-d=5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-d", "1d"}, "invalid value \"1d\" for flag -d: parse error"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=09"}, "invalid value \"09\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-b=\t"}, "invalid boolean value \"\\t\" for -b: parse error"},
  };
  for (const Case& c : cases) {
    Fixture f;
    base::Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    // Keeps ordinary mistakes apart from a help request, which kExitOnError would end with status
    // 0 instead of 2.
    EXPECT_FALSE(base::Is(st.error(), ErrHelp));
    // UsageText only builds the text and writes nothing, so it can serve as the expectation.
    // Equality also proves that the error line comes first and appears once.
    EXPECT_EQ(f.out, c.message + "\n" + f.fs.UsageText());
  }
}

TEST(FlagsTest, HelpPrintsUsageAndReturnsErrHelp) {
  // The last row asks for help after a valid flag and with a value attached. The value is ignored
  // and the later "-b" is not reached.
  for (const Args& args : {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"},
                           Args{"-s", "x", "-help=1", "-b"}}) {
    Fixture f;
    base::Status st = f.fs.Parse(args);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrHelp));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    // Help writes the usage alone, without an error line before it.
    EXPECT_EQ(f.out, f.fs.UsageText());
  }
  // A set that defines its own -h gets the flag, not the help request.
  Fixture f;
  bool h = false;
  // The lookup among defined flags comes before the test for the help words, so this definition
  // wins.
  f.fs.Bool(&h, "h", false, "own");
  ASSERT_TRUE(f.fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);
}

TEST(FlagsTest, UsageTextMatchesGoLayout) {
  // The flags are defined out of name order on purpose: "zeta" comes first here and last in the
  // expected text.
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  std::string s1, s2, s3, s4, secret;
  bool v = false, on = false;
  base::Duration d1, d2;
  std::int64_t n1 = 0, n2 = 0;
  fs.String(&s1, "zeta", "a \"quoted\"\tvalue", "last by name");
  fs.String(&s2, "empty", "", "no default shown");
  fs.String(&s3, "file", "/x", "read `path` for input");
  fs.String(&s4, "multi", "", "first line\nsecond line");
  fs.String(&secret, "token", "s3cret", "a secret");
  // This default is not empty, so only hide_default can keep it out of the usage.
  fs.HideDefault("token");
  fs.Bool(&v, "v", false, "one-letter switch");
  fs.Bool(&on, "on", true, "defaults to on");
  // The default is printed in the Duration's own text form, so one hour reads "1h0m0s".
  fs.Duration(&d1, "period", base::kHour, "how often");
  fs.Duration(&d2, "zero-period", base::Duration(0), "no default shown");
  fs.Int(&n1, "count", -3, "how many");
  fs.Int(&n2, "zero-count", 0, "no default shown");
  // The layout depends on width: "-v" has no type word and keeps its usage on the same line, while
  // "-on" is one character too long and breaks. Only string defaults are quoted, which turns the
  // quotes and the tab in the default of "zeta" into escapes.
  EXPECT_EQ(fs.UsageText(),
            "Usage of tool:\n"
            "  -count int\n    \thow many (default -3)\n"
            "  -empty string\n    \tno default shown\n"
            "  -file path\n    \tread path for input (default \"/x\")\n"
            "  -multi string\n    \tfirst line\n    \tsecond line\n"
            "  -on\n    \tdefaults to on (default true)\n"
            "  -period duration\n    \thow often (default 1h0m0s)\n"
            "  -token string\n    \ta secret\n"
            "  -v\tone-letter switch\n"
            "  -zero-count int\n    \tno default shown\n"
            "  -zero-period duration\n    \tno default shown\n"
            "  -zeta string\n    \tlast by name (default \"a \\\"quoted\\\"\\tvalue\")\n");
  // With neither name nor flags, just the bare heading remains.
  FlagSet unnamed("", ErrorHandling::kContinueOnError);
  EXPECT_EQ(unnamed.UsageText(), "Usage:\n");
}

TEST(FlagsTest, OutputDiscardCustomUsageAndIsSet) {
  Fixture f;
  // nullptr becomes an empty Output, which SetOutput replaces with one that discards. The parse
  // must still return its error.
  f.fs.SetOutput(nullptr);
  EXPECT_FALSE(f.fs.Parse({"-x"}).has_value());
  EXPECT_EQ(f.out, "");

  Fixture g;
  // The printer runs inside Parse while `g` is alive, so capturing by reference holds. It writes
  // through output() to land in g.out like the default usage.
  g.fs.SetUsage([&g] {
    g.fs.output()("usage: prog [flags]\n");
    g.fs.PrintDefaults();
  });
  EXPECT_FALSE(g.fs.Parse({"-help"}).has_value());
  // The custom printer replaces the default heading and does not add to it.
  EXPECT_EQ(g.out, "usage: prog [flags]\n" + g.fs.DefaultsText());

  Fixture h;
  // Both values are given explicitly, one of them empty, to show that IsSet depends on the flag
  // being given and not on a change.
  ASSERT_TRUE(h.fs.Parse({"-s=", "-b=false"}).has_value());
  EXPECT_TRUE(h.fs.IsSet("s"));
  EXPECT_TRUE(h.fs.IsSet("b"));  // given, even though to its default
  EXPECT_FALSE(h.fs.IsSet("n"));
  ASSERT_NE(h.fs.Lookup("d"), nullptr);
  // The definition keeps the default as text, here one second.
  EXPECT_EQ(h.fs.Lookup("d")->def_value, "1s");
  EXPECT_EQ(h.fs.Lookup("missing"), nullptr);
}

TEST(FlagsDeathTest, ExitOnErrorEndsWithTwoOrZero) {
  // Sets no output function, so the text goes to standard error, which is the stream EXPECT_EXIT
  // compares with its pattern. Each call runs in a child process, so the exit does not end the
  // test program.
  auto run = [](Args args) {
    FlagSet fs("prog", ErrorHandling::kExitOnError);
    std::string s;
    fs.String(&s, "s", "", "a text");
    (void)fs.Parse(args);
    // 7 differs from both codes Parse can exit with, so it shows that Parse returned.
    std::exit(7);  // not reached when Parse ends the process
  };
  // Anchored at both ends, so the error line and the usage must be the whole output.
  EXPECT_EXIT(run({"-nope"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of prog:\n  -s string\n    \ta text\n$");
  EXPECT_EXIT(run({"-s"}), testing::ExitedWithCode(2), "^flag needs an argument: -s\n");
  EXPECT_EXIT(run({"--help"}), testing::ExitedWithCode(0), "^Usage of prog:\n  -s string\n");
  // Parsing stops at "rest" without an error, so Parse returns and nothing is written.
  EXPECT_EXIT(run({"-s", "x", "rest"}), testing::ExitedWithCode(7), "^$");
}

TEST(FlagsTest, ParseIntMatchesGoStrconv) {
  struct Case {
    std::string_view in;
    int base;
    int bits;
    // Compared only when `error` is empty; the failing rows leave it at 0.
    std::int64_t want;
    std::string_view error;  // empty when it parses
  };
  // Rows traced: "zz" in base 36 is 35 * 36 + 35 = 1295. With 8 bits "-128" fits and "128" does
  // not. "1_000" fails in base 10 because underscores belong to base 0 alone. "0x10" fails there
  // too, as "x" counts as digit 33. 18446744073709551616 is 2^64, which already overflows the
  // unsigned step and must still be reported as a range error.
  const Case cases[] = {
      {"0", 0, 64, 0, ""},
      {"-0", 0, 64, 0, ""},
      {"12345", 10, 64, 12345, ""},
      {"-12345", 10, 64, -12345, ""},
      {"+12345", 10, 64, 12345, ""},
      {"9223372036854775807", 10, 64, INT64_MAX, ""},
      {"-9223372036854775808", 10, 64, INT64_MIN, ""},
      {"0x7fffffffffffffff", 0, 64, INT64_MAX, ""},
      {"-0x8000000000000000", 0, 64, INT64_MIN, ""},
      {"0b1010", 0, 64, 10, ""},
      {"0B_1_0", 0, 64, 2, ""},
      {"0o777", 0, 64, 511, ""},
      {"0777", 0, 64, 511, ""},
      {"0_777", 0, 64, 511, ""},
      {"1_2_3_4_5", 0, 64, 12345, ""},
      {"0x_1_2_3_4_5", 0, 64, 0x12345, ""},
      {"ff", 16, 64, 255, ""},
      {"zz", 36, 64, 1295, ""},
      {"127", 0, 8, 127, ""},
      {"-128", 0, 8, -128, ""},
      {"", 0, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"+-1", 0, 64, 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x10", 10, 64, 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"_12345", 0, 64, 0, "strconv.ParseInt: parsing \"_12345\": invalid syntax"},
      {"1__2345", 0, 64, 0, "strconv.ParseInt: parsing \"1__2345\": invalid syntax"},
      {"12345_", 0, 64, 0, "strconv.ParseInt: parsing \"12345_\": invalid syntax"},
      {"0x", 0, 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", 0, 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0b2", 0, 64, 0, "strconv.ParseInt: parsing \"0b2\": invalid syntax"},
      {"0xg", 0, 64, 0, "strconv.ParseInt: parsing \"0xg\": invalid syntax"},
      {"9223372036854775808", 10, 64, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 10, 64, 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"18446744073709551616", 0, 64, 0,
       "strconv.ParseInt: parsing \"18446744073709551616\": value out of range"},
      {"128", 0, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 0, 8, 0, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 37, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 37"},
      {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
  };
  for (const Case& c : cases) {
    base::Result<std::int64_t> got = ParseInt(c.in, c.base, c.bits);
    if (c.error.empty()) {
      // Stops the test on a failure, because the next line reads the value and there would be
      // none.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The table compares only messages; these two check that the cause itself can be found inside
  // the wrapped error, which the flag parser relies on to choose its wording.
  EXPECT_TRUE(base::Is(ParseInt("x", 0, 64).error(), ErrSyntax));
  EXPECT_TRUE(base::Is(ParseInt("99999999999999999999", 0, 64).error(), ErrRange));
}

}  // namespace
}  // namespace korvane::cmd
