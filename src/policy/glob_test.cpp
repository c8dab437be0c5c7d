/*
 * Table-driven tests for the glob functions, in two groups. The first runs pattern and name pairs
 * through MatchGlob and checks ValidGlob on the same pattern; for well-formed patterns it also
 * requires MatchCheckedGlob to give the same answer, so the two matchers cannot drift apart. The
 * second escapes literal names and uses MatchGlob to show that the result matches the name itself
 * and not what the raw text would match as a pattern. The tests share no state and can run in any
 * order.
 */
#include "policy/glob.h"
#include "policy/internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::policy {
namespace {

struct GlobCase {
  std::string pattern;
  std::string name;
  // Not read when `bad` is set, because a malformed pattern yields an error and no answer; those
  // rows hold false as a filler.
  bool match;
  bool bad;  // the matcher reports a malformed pattern
};

// The cases of Go's path.Match, plus the forms policies use.
TEST(MatchGlobTest, MatchesLikePathMatch) {
  // Several rows force the matcher to backtrack. With a*b?c*x against abxbbxdbxebxczzx, the
  // earlier b's are not followed by one character and a c, so the first star has to grow to
  // bxbbxdbxe before b?c can take bxc; the second star then covers zz and the last x matches.
  const GlobCase cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"a[^a][^a][^a]b", "a☺b", false, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      // Policy forms: dots are ordinary, a star covers several labels, case counts.
      {"files/*", "files/a", true, false},
      {"files/*", "files/a/b", false, false},
      {"*.example.com", "a.b.example.com", true, false},
      {"repo-*", "Repo-a", false, false},
      {"mcp__*__delete*", "mcp__fs__delete_file", true, false},
      {"mcp__*__delete*", "mcp__fs__list", false, false},
      {"", "", true, false},
      {"", "a", false, false},
  };
  for (const GlobCase& c : cases) {
    base::Result<bool> r = MatchGlob(c.pattern, c.name);
    if (c.bad) {
      // An ASSERT, since the next lines read r.error(), which is only there when the call failed.
      ASSERT_FALSE(r.has_value()) << c.pattern << " vs " << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrBadPattern)) << c.pattern;
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
      // ValidGlob gets no name, so it has to reject the pattern by its syntax alone.
      // MatchCheckedGlob is left out of this branch because its answer for a malformed pattern is
      // unspecified.
      EXPECT_FALSE(ValidGlob(c.pattern).has_value()) << c.pattern;
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern << " vs " << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.match) << c.pattern << " vs " << c.name;
      // The engine's matcher for validated patterns agrees.
      EXPECT_EQ(internal::MatchCheckedGlob(c.pattern, c.name), c.match) << c.pattern;
      EXPECT_TRUE(ValidGlob(c.pattern).has_value()) << c.pattern;
    }
  }
}

TEST(AnyGlobTest, MalformedPatternCountsAsNoMatch) {
  // The bad pattern neither matches nor ends the scan: here "b" is still tried and fails, while in
  // the next line "a" is reached after "[" and matches.
  EXPECT_FALSE(AnyGlob({"[", "b"}, "a"));
  EXPECT_TRUE(AnyGlob({"[", "a"}, "a"));
  EXPECT_FALSE(AnyGlob({}, "a"));
}

}  // namespace
}  // namespace korvane::policy

namespace korvane::policy {
namespace {

// An escaped name is a pattern matching that name alone, never what the raw text would have
// matched as a pattern; unescaping gives the name back.
TEST(EscapeGlobTest, EscapedNameMatchesOnlyItself) {
  struct Case {
    std::string name;
    std::string escaped;
    std::string other;  // matched by the raw text as a pattern, never by the escaped one
  };
  // A closing bracket needs no escape: once the [ of x[ab] is escaped no class is open, so the ]
  // stands for itself.
  const std::vector<Case> cases = {
      {"files/*", "files/\\*", "files/secret"},
      {"a?c", "a\\?c", "abc"},
      {"x[ab]", "x\\[ab]", "xa"},
      {"c:\\tmp", "c:\\\\tmp", "c:tmp"},
      {"https://h/p?q=1&r=*", "https://h/p\\?q=1&r=\\*", "https://h/p?q=1&r=2"},
      {"plain", "plain", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeGlob(c.name), c.escaped);
    EXPECT_EQ(UnescapeGlob(c.escaped), c.name);
    base::Result<bool> self = MatchGlob(c.escaped, c.name);
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(*self);
    // An empty `other` marks a name without special characters, where raw and escaped text are the
    // same pattern and there is nothing to contrast.
    if (!c.other.empty()) {
      base::Result<bool> raw = MatchGlob(c.name, c.other);
      if (raw.has_value()) EXPECT_TRUE(*raw);
      base::Result<bool> escaped = MatchGlob(c.escaped, c.other);
      ASSERT_TRUE(escaped.has_value());
      EXPECT_FALSE(*escaped);
    }
  }
  EXPECT_EQ(UnescapeGlob("trailing\\"), "trailing\\");
}

}  // namespace
}  // namespace korvane::policy
