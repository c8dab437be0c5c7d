/*
 * Checks glob matching through its two entry points, without a fixture or shared state, so the
 * tests can run in any order. A table drives GlobMatch one row at a time, and short lists drive
 * AnyGlob, which calls GlobMatch for each pattern until one matches.
 */
#include <gtest/gtest.h>

#include "trifecta/internal.h"

namespace korvane::trifecta::internal {
namespace {

struct GlobCase {
  const char* pattern;
  const char* name;
  // False covers both a plain mismatch and a malformed pattern, since GlobMatch reports the two
  // alike.
  bool match;
};

// Path-style matching as operators know it from policy globs; malformed patterns never match.
TEST(GlobMatchTest, MatchesLikePathGlobs) {
  const GlobCase cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a\u263Ab", true},
      {"a[^a]b", "a\u263Ab", true},
      {"a???b", "a\u263Ab", false},
      {"a[^a][^a][^a]b", "a\u263Ab", false},
      {"[a-\u03B6]*", "\u03B1", true},
      {"*[a-\u03B6]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "-", true},
      {"[\\-x]", "a", false},
      {"*x", "xxx", true},
      {"mcp.*", "mcp.send_email", true},
      {"mcp.*", "MCP.send_email", false},
      {"*.example.com", "docs.example.com", true},
      {"*.example.com", "example.com", false},
      // Malformed patterns.
      {"[]a]", "]", false},
      {"[-]", "-", false},
      {"[x-]", "x", false},
      {"[-x]", "x", false},
      {"\\", "a", false},
      {"[a-b-c]", "a", false},
      {"[", "a", false},
      {"[^", "a", false},
      {"[^bc", "a", false},
      {"a[", "a", false},
      {"a[", "ab", false},
      {"a/b[", "x", false},
      {"a*[", "abc", false},
  };
  for (const GlobCase& c : cases) {
    // A failed EXPECT_EQ doesn't end the test, so later rows still run; the streamed pair tells
    // which row failed.
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(GlobMatchTest, AnyGlobOverAList) {
  // With no patterns the loop has nothing to try, so an empty list matches nothing.
  EXPECT_FALSE(AnyGlob({}, "x"));
  // The malformed "[" counts as no match and doesn't stop the search; "send_*" then leaves "email"
  // for its star.
  EXPECT_TRUE(AnyGlob({"[", "send_*"}, "send_email"));
  EXPECT_FALSE(AnyGlob({"[", "send_*"}, "read_email"));
}

}  // namespace
}  // namespace korvane::trifecta::internal
