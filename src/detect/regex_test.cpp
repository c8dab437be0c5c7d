#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "detect/regex.h"

namespace korvane::detect {
namespace {

using Span = std::pair<long, long>;

std::vector<Span> All(const char* pattern, std::string_view text, int limit = -1) {
  RE2 re(pattern);
  EXPECT_TRUE(re.ok());
  std::vector<Span> out;
  ForEachMatch(re, text, limit, 1, [&](const re2::StringPiece* g) {
    long start = g[0].data() - text.data();
    out.emplace_back(start, start + static_cast<long>(g[0].size()));
    return true;
  });
  return out;
}

TEST(ForEachMatch, SuccessiveNonOverlappingMatchesLikeGo) {
  struct Case {
    const char* pattern;
    std::string text;
    int limit;
    std::vector<Span> want;
  } cases[] = {
      {"a+", "baaacaa", -1, {{1, 4}, {5, 7}}},
      // An empty match right after a match is dropped; others are kept.
      {"a*", "baaac", -1, {{0, 0}, {1, 4}, {5, 5}}},
      {"", "abc", -1, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      // After an empty match the search moves one character on, not one byte.
      {"x*", "\xC3\xA9", -1, {{0, 0}, {2, 2}}},
      {"x*", "\xFF\xFE", -1, {{0, 0}, {1, 1}, {2, 2}}},
      {"ab", "abababab", 3, {{0, 2}, {2, 4}, {4, 6}}},
      // Each search sees the text before the resume point.
      {R"(\bab)", "abab ab", -1, {{0, 2}, {5, 7}}},
      {"(?m)^x", "xx\nx", -1, {{0, 1}, {3, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(All(c.pattern, c.text, c.limit), c.want) << c.pattern << " on " << c.text;
}

TEST(ForEachMatch, GroupsThatTookNoPartAreNull) {
  RE2 re("(a)|(b)");
  std::vector<bool> first_null;
  ForEachMatch(re, "ab", -1, 3, [&](const re2::StringPiece* g) {
    first_null.push_back(g[1].data() == nullptr);
    return true;
  });
  EXPECT_EQ(first_null, (std::vector<bool>{false, true}));
}

TEST(SetCandidates, MarksMatchingPatternsOnly) {
  RE2::Set set(RE2::Options(), RE2::UNANCHORED);
  ASSERT_EQ(set.Add("foo", nullptr), 0);
  ASSERT_EQ(set.Add("ba+r", nullptr), 1);
  ASSERT_EQ(set.Add("zed", nullptr), 2);
  ASSERT_TRUE(set.Compile());
  std::vector<bool> out;
  SetCandidates(set, "xx baaar foo", 3, out);
  EXPECT_EQ(out, (std::vector<bool>{true, true, false}));
  SetCandidates(set, "nothing", 3, out);
  EXPECT_EQ(out, (std::vector<bool>{false, false, false}));
}

TEST(SetCandidates, ASetThatCannotAnswerMeansSearchEverything) {
  // RE2 reports an automaton out of memory the same way as this uncompiled set: no match plus an
  // error kind. Either must send the caller to the full search, never read as "no match".
  RE2::Options quiet;
  quiet.set_log_errors(false);
  RE2::Set set(quiet, RE2::UNANCHORED);
  ASSERT_EQ(set.Add("foo", nullptr), 0);
  ASSERT_EQ(set.Add("bar", nullptr), 1);
  std::vector<bool> out;
  SetCandidates(set, "nothing here", 2, out);
  EXPECT_EQ(out, (std::vector<bool>{true, true}));
}

TEST(ForEachMatchAt, MatchesOfTheWalkAtTheGivenStarts) {
  RE2 re("(?i)\\bkey\\b=\\w+");
  ASSERT_TRUE(re.ok());
  const std::string text = "key=a KEY=bb key=key=c xkey=d";
  std::vector<Span> got;
  auto spans = [&](const re2::StringPiece* g) {
    const long start = g[0].data() - text.data();
    got.emplace_back(start, start + static_cast<long>(g[0].size()));
    return true;
  };
  // Every place a match can begin, and some where none does; one inside a match is passed over.
  ForEachMatchAt(re, text, {0, 2, 6, 13, 17, 24}, 1, spans);
  EXPECT_EQ(got, All("(?i)\\bkey\\b=\\w+", text));
  EXPECT_EQ(got, (std::vector<Span>{{0, 5}, {6, 12}, {13, 20}}));
}

TEST(FoldsToAscii, OnlyTheTwoCharactersThatFoldToAsciiLetters) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"plain ascii", false},
      {"\xC5\xBF", true},              // U+017F, long s
      {"ok \xE2\x84\xAA", true},       // U+212A, Kelvin sign
      {"\xC5\xBE \xE2\x84\xAB", false},  // their neighbours
      {"\xC5", false},                  // cut short at the end
      {"\xE2\x84", false},
      {"\xE2\xE2\x84\xAA", true},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldsToAscii(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace korvane::detect
