/*
 * Checks the reputation code through its public functions, in three groups: heuristics, the store,
 * and snapshot ids with loading. The first two work on values built in memory, with Snap making
 * snapshots whose id nobody verifies. The loading tests write JSON into a temporary directory made
 * afresh for each test and read it back with LoadSnapshot. Expected ids are mostly computed with
 * ComputeID, whose own definition is checked separately against a direct SHA-256.
 */
#include "urlrep/urlrep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "crypto/hash.h"

namespace korvane::urlrep {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Tags = std::vector<std::string>;

// ---- heuristics ----

struct HeuristicCase {
  const char* url;
  double score;
  // Compared as a vector, so the order in which HostHeuristics adds its tags is part of the
  // expectation.
  Tags tags;
  const char* tier;
};

// Runs against the default brands, with cases chosen to sit on either side of a limit. "amazzonn"
// is two bytes longer than "amazon", which allows one edit. "secure-paypal-login" has two hyphens,
// one short of the hyphen tag. "xn--80ak6aa92e" has 5 digits in 14 bytes, about 0.36, just under
// the 0.4 that would add the digit tag. "xn--pple-43d" has its third hyphen after the prefix and
// so gets both tags.
TEST(UrlrepHeuristics, ScoresTagsAndTiers) {
  const HeuristicCase cases[] = {
      // Brand look-alikes: substitution, containment, the brand's own domain.
      {"https://paypa1.com/login", 0.45, {"brand-lookalike:paypal"}, "medium"},
      {"paypal.com", 0, {}, "none"},
      {"https://www.paypal.com/", 0, {}, "none"},
      {"secure-paypal-login.com", 0.45, {"brand-lookalike:paypal"}, "medium"},
      {"appie.com", 0.45, {"brand-lookalike:apple"}, "medium"},   // 5 bytes, one edit
      {"amazzonn.com", 0, {}, "none"},                            // 6 bytes, two edits
      {"micrsooft.com", 0.45, {"brand-lookalike:microsoft"}, "medium"},  // 9 bytes, two edits
      {"mlcros0ft.com", 0.45, {"brand-lookalike:microsoft"}, "medium"},
      {"chase.com", 0, {}, "none"},
      {"mychase.com", 0.45, {"brand-lookalike:chase"}, "medium"},
      {"PayPa1.COM", 0.45, {"brand-lookalike:paypal"}, "medium"},  // host is lower-cased
      // IP literals.
      {"http://10.0.0.1/admin", 0.35, {"ip-literal-host"}, "medium"},
      {"http://[fe80::abcd]:8080/", 0.35, {"ip-literal-host"}, "medium"},
      {"http://[2001:db8::1]/", 0.5, {"ip-literal-host", "high-digit-ratio"}, "medium"},
      {"93.184.216.34", 0.35, {"ip-literal-host"}, "medium"},
      // Shape signs.
      {"a.b.c.d.e.top", 0.3, {"suspicious-tld", "deep-subdomain"}, "medium"},
      {"example.top", 0.15, {"suspicious-tld"}, "low"},
      {"top", 0, {}, "none"},  // one label: no top-level domain to judge
      {"xn--80ak6aa92e.com", 0.2, {"idn-punycode"}, "low"},
      {"xn--pple-43d.com", 0.35, {"idn-punycode", "excessive-hyphens"}, "medium"},
      {"www.xn--80ak6aa92e.com", 0.2, {"idn-punycode"}, "low"},
      {"my-very-long-name.com", 0.15, {"excessive-hyphens"}, "low"},
      {"a-b-c.com", 0, {}, "none"},
      {"a.b.c.d.com", 0.15, {"deep-subdomain"}, "low"},
      {"a.b.c.com", 0, {}, "none"},
      {"ab1234.example.com", 0.15, {"high-digit-ratio"}, "low"},  // 4 of 6
      {"abc123.example.com", 0.15, {"high-digit-ratio"}, "low"},  // 3 of 6
      {"abcd12.example.com", 0, {}, "none"},                      // 2 of 6
      {"12345.example.com", 0, {}, "none"},                       // too short
      {"paypa1.xyz", 0.6, {"suspicious-tld", "brand-lookalike:paypal"}, "high"},
      // Three 0.15 tags sum to just under 0.45 in floating point, still below 0.6.
      {"a1b2c3d4.x.y.z---w.top", 0.15 + 0.15 + 0.15 + 0.15,
       {"suspicious-tld", "excessive-hyphens", "deep-subdomain", "high-digit-ratio"}, "high"},
      {"a.b.c.d---e.com", 0.3, {"excessive-hyphens", "deep-subdomain"}, "medium"},
      // Every sign except the IP literal: 1.25, capped at 1.
      {"123456a.xn--x.b.c.d---e.paypa1.tk", 1,
       {"idn-punycode", "suspicious-tld", "brand-lookalike:paypal", "excessive-hyphens",
        "deep-subdomain", "high-digit-ratio"},
       "high"},
      // Nothing to judge.
      {"", 0, {}, "none"},
      {"   ", 0, {}, "none"},
      {"http://[::1", 0, {}, "none"},  // unparseable
      {"https://example.com/paypa1/../deep/path-with-many-hyphens---", 0, {}, "none"},
  };
  for (const HeuristicCase& c : cases) {
    // Adds the URL to a failure message, since all cases share the same assertion lines.
    SCOPED_TRACE(c.url);
    HeuristicHit hit = Heuristics(c.url);
    // The score is a running sum of doubles, so it is compared with a tolerance of a few units in
    // the last place.
    EXPECT_DOUBLE_EQ(hit.Score, c.score);
    EXPECT_EQ(hit.Tags, c.tags);
    EXPECT_EQ(RiskTier(hit.Score), c.tier);
  }
}

// The host has five labels, three hyphens in the fourth and a listed top-level domain, while its
// one-letter first label is too short for the digit check. That leaves exactly three weights of
// 0.15.
TEST(UrlrepHeuristics, ThreeSmallTagsStayMedium) {
  HeuristicHit hit = Heuristics("a.b.c.d-e-f-g.top");
  EXPECT_THAT(hit.Tags, ElementsAre("suspicious-tld", "excessive-hyphens", "deep-subdomain"));
  EXPECT_LT(hit.Score, 0.45);
  EXPECT_EQ(RiskTier(hit.Score), "medium");
}

TEST(UrlrepHeuristics, BrandListIsUsedAsGiven) {
  // The padding and the capital letter show that a caller's list is trimmed and lower-cased before
  // matching; the tag then carries the normalised name.
  const std::vector<std::string> mine = {"  Korvane ", "paypal"};
  // "korvame" is one substitution away, which is the limit for a brand of seven bytes.
  EXPECT_THAT(Heuristics("korvame.com", &mine).Tags, ElementsAre("brand-lookalike:korvane"));
  EXPECT_THAT(Heuristics("korvane.com", &mine).Tags, ElementsAre());
  // The pointer is not null, so the empty list is used as it stands and the defaults do not step
  // in.
  const std::vector<std::string> none;
  EXPECT_THAT(Heuristics("paypa1.com", &none).Tags, ElementsAre());
  // The first matching brand in list order wins.
  // A brand of four bytes or fewer is matched by containment only.
  const std::vector<std::string> short_brand = {"visa"};
  // One edit away, but a four-byte brand allows none.
  EXPECT_THAT(Heuristics("vlsa.com", &short_brand).Tags, ElementsAre());
  EXPECT_THAT(Heuristics("myvisa.com", &short_brand).Tags, ElementsAre("brand-lookalike:visa"));
  // "paypal-pal" contains both names, so the position in the list decides and not the longer
  // match.
  const std::vector<std::string> order = {"pal", "paypal"};
  EXPECT_THAT(Heuristics("paypal-pal.com", &order).Tags, ElementsAre("brand-lookalike:pal"));
}

// A score equal to a threshold belongs to the higher tier, and one just below it to the lower. The
// tiny positive value shows that "none" is kept for a score of zero.
TEST(UrlrepRiskTier, Boundaries) {
  EXPECT_EQ(RiskTier(1), "high");
  EXPECT_EQ(RiskTier(0.6), "high");
  EXPECT_EQ(RiskTier(0.5999), "medium");
  EXPECT_EQ(RiskTier(0.3), "medium");
  EXPECT_EQ(RiskTier(0.2999), "low");
  EXPECT_EQ(RiskTier(1e-9), "low");
  EXPECT_EQ(RiskTier(0), "none");
}

// ---- store ----

Snapshot Snap(std::vector<Entry> entries, std::string id = "") {
  // NewStore copies the id without comparing it with the entries, so tests may pass any text here;
  // the comparison belongs to LoadSnapshot.
  Snapshot s;
  s.ID = std::move(id);
  s.Entries = std::move(entries);
  return s;
}

// The entries cover a host that needs trimming and lower-casing, a path without its leading slash,
// a bare top-level domain, an empty category and a blank host.
TEST(UrlrepStore, LookupListings) {
  auto store = NewStore(Snap({
      {" Evil.Example ", "", "phishing", "feedA"},
      {"cdn.example.org", "pages/bad/", "malware", "feedB"},
      {"com", "", "tld", "feedC"},
      {"empty.example", "", "", "feedD"},
      {"   ", "", "skipped", "feedE"},
  }, "0123456789abcdef"));
  // Five entries go in and the blank host is dropped, which leaves three host entries and one path
  // entry.
  EXPECT_EQ(store->Len(), 4u);
  EXPECT_EQ(store->SnapshotID(), "0123456789abcdef");

  struct Case {
    const char* url;
    bool listed;
    const char* category;
    const char* source;
  };
  // "notevil.example" stays unlisted because parents are formed by cutting at dots, never inside a
  // label. The path entry is stored as "/pages/bad", so the spelling with a trailing slash
  // matches, while "/pages/bad/more" and the root of the same host do not: a path is matched
  // whole, not as a prefix.
  const Case cases[] = {
      {"https://evil.example/login", true, "phishing", "feedA"},
      {"EVIL.EXAMPLE", true, "phishing", "feedA"},
      {"http://a.b.evil.example:8443/x?y=1", true, "phishing", "feedA"},  // parent domain
      {"https://notevil.example/", false, "unknown", ""},
      {"cdn.example.org/pages/bad", true, "malware", "feedB"},  // no scheme, host and path
      {"https://cdn.example.org/pages/bad/", true, "malware", "feedB"},
      {"https://cdn.example.org/pages/bad/more", false, "unknown", ""},
      {"https://cdn.example.org/", false, "unknown", ""},
      {"https://example.com/", false, "unknown", ""},  // "com" is never a parent
      {"com", true, "tld", "feedC"},                    // but the host itself is looked up
      {"empty.example", true, "unknown", "feedD"},
      {"", false, "unknown", ""},
      {"http://[::1", false, "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Verdict v = store->Lookup(c.url);
    EXPECT_EQ(v.Listed, c.listed);
    EXPECT_EQ(v.Category, c.category);
    EXPECT_EQ(v.Source, c.source);
    // Holds for the empty and the unparseable URL too, because Lookup fills in the id before it
    // gives up on a missing host.
    EXPECT_EQ(v.SnapshotID, "0123456789abcdef");
  }
}

// Both spellings become the key "dup.example", so the second entry replaces the first and the
// length stays 1. Such a snapshot can be indexed because NewStore does not look for conflicts.
TEST(UrlrepStore, LaterEntryWithSameKeyAnswers) {
  auto store = NewStore(Snap({{"dup.example", "", "first", "a"}, {"DUP.example", "", "second", "b"}}));
  EXPECT_EQ(store->Len(), 1u);
  Verdict v = store->Lookup("dup.example");
  EXPECT_EQ(v.Category, "second");
  EXPECT_EQ(v.Source, "b");
}

// The listing and the heuristics do not influence each other: the score stays 0.45 for a listed
// host instead of being raised or dropped.
TEST(UrlrepStore, VerdictCarriesHeuristicsListedOrNot) {
  auto store = NewStore(Snap({{"paypa1.com", "", "phishing", "feed"}}));
  Verdict v = store->Lookup("https://paypa1.com/");
  EXPECT_TRUE(v.Listed);
  EXPECT_DOUBLE_EQ(v.HeuristicScore, 0.45);
  EXPECT_THAT(v.HeuristicTags, ElementsAre("brand-lookalike:paypal"));
  // The snapshot was built without an id, and the store passes that on unchanged.
  EXPECT_EQ(v.SnapshotID, "");
}

// The free functions take a null store in place of an error: the look-alike is still scored with
// the default brands, and the fields that come from a snapshot stay at their unlisted values.
TEST(UrlrepStore, AbsentStore) {
  Verdict v = Lookup(nullptr, "https://paypa1.com/");
  EXPECT_FALSE(v.Listed);
  EXPECT_EQ(v.Category, "unknown");
  EXPECT_EQ(v.Source, "");
  EXPECT_EQ(v.SnapshotID, "");
  EXPECT_DOUBLE_EQ(v.HeuristicScore, 0.45);
  EXPECT_THAT(v.HeuristicTags, ElementsAre("brand-lookalike:paypal"));
  EXPECT_EQ(Len(nullptr), 0u);
  EXPECT_EQ(SnapshotID(nullptr), "");
}

// Covers the three states of the store's brand setting: an empty list, a list of its own, and none
// set.
TEST(UrlrepStore, ProtectedBrandsOption) {
  auto none = NewStore(Snapshot{}, {WithProtectedBrands({})});
  EXPECT_THAT(none->Lookup("paypa1.com").HeuristicTags, ElementsAre());
  // The given list replaces the defaults and does not extend them, so "paypa1.com" is no longer
  // tagged by this store.
  auto mine = NewStore(Snapshot{}, {WithProtectedBrands({"korvane"})});
  EXPECT_THAT(mine->Lookup("korvame.com").HeuristicTags, ElementsAre("brand-lookalike:korvane"));
  EXPECT_THAT(mine->Lookup("paypa1.com").HeuristicTags, ElementsAre());
  // Without the option the optional stays empty and Lookup falls back to the default list.
  auto dflt = NewStore(Snapshot{});
  EXPECT_THAT(dflt->Lookup("paypa1.com").HeuristicTags, ElementsAre("brand-lookalike:paypal"));
  EXPECT_EQ(dflt->Len(), 0u);
}

// ---- snapshot id and loading ----

// The id recomputed independently: sorted, deduplicated lines into SHA-256.
TEST(UrlrepComputeID, MatchesTheDefinition) {
  // Deliberately out of order, with two paths on one host so that the second sort key matters. The
  // last entry shares host and path with the first but differs in category and source, so hashing
  // it by mistake would change the id.
  std::vector<Entry> entries = {
      {"b.example", "", "malware", "s2"},
      {"a.example", "/x", "", "s1"},
      {"a.example", "", "phishing", "s1"},
      {"b.example", "", "other", "s3"},  // exact duplicate pair: only the first counts
  };
  std::string lines;
  // The order the sort must produce: "a.example" with no path, "a.example" with "/x", then the
  // first "b.example" entry.
  for (const Entry& e : {entries[2], entries[1], entries[0]}) {
    // The separators are added as characters; a "\0" string literal would append nothing, because
    // it ends at its first byte.
    lines += e.Host + '\0' + e.Path + '\0' + e.Category + '\0' + e.Source + '\n';
  }
  EXPECT_EQ(ComputeID(entries), crypto::Sha256Hex(lines).substr(0, 16));

  // The same three distinct pairs in another order and without the repeat must give the same id.
  std::vector<Entry> reordered = {entries[2], entries[0], entries[1]};
  EXPECT_EQ(ComputeID(reordered), ComputeID(entries));
  EXPECT_EQ(ComputeID({}), crypto::Sha256Hex("").substr(0, 16));
  // Host and path are hashed as written, so case matters to the id.
  EXPECT_NE(ComputeID({{"A.example", "", "x", "s"}}), ComputeID({{"a.example", "", "x", "s"}}));
}

class UrlrepLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // string holds the real directory name afterwards.
    std::string tmpl = ::testing::TempDir() + "urlrep-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running without a directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call writes a new file, numbered by n_, so one test can load several snapshots without
  // overwriting an earlier one.
  std::string Write(const std::string& content) {
    std::string path = dir_ + "/snap" + std::to_string(n_++) + ".json";
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns a string,
    // hence EXPECT_TRUE.
    EXPECT_TRUE(base::WriteFileMode(path, content, 0600).has_value());
    return path;
  }
  std::string dir_;
  int n_ = 0;
};

TEST_F(UrlrepLoad, PinnedSnapshotLoadsAndIgnoresOtherKeysAndTrailingData) {
  // Must say the same as the JSON below: the id is computed from this list and later compared with
  // the id of the decoded entries.
  std::vector<Entry> entries = {{"evil.example", "", "phishing", "feedA"},
                                {"cdn.example", "/bad", "malware", "feedB"}};
  std::string id = ComputeID(entries);
  // The text is built to try the cut after the first value: it starts with a space, holds a
  // closing brace inside a string under an unknown key, and is followed by a second object and
  // loose text. Counting the quoted brace would end the value too early, and passing on the rest
  // would give the parser more than one value.
  std::string path = Write(R"( {"id":")" + id +
                           R"(","fetched_at":"2024-05-01T12:00:00Z","sources":["feedA","feedB"],)"
                           R"("extra":{"nested":[1,2,"}"]},"entries":[)"
                           R"({"host":"evil.example","category":"phishing","source":"feedA"},)"
                           R"({"host":"cdn.example","path":"/bad","category":"malware","source":"feedB"}]})"
                           "\n{\"id\":\"second value is never read\"} trailing garbage");
  auto snap = LoadSnapshot(path);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->ID, id);
  EXPECT_EQ(base::FormatRFC3339(snap->FetchedAt), "2024-05-01T12:00:00Z");
  EXPECT_THAT(snap->Sources, ElementsAre("feedA", "feedB"));
  EXPECT_EQ(snap->Entries, entries);
  auto store = NewStore(*snap);
  EXPECT_EQ(store->Len(), 2u);
  EXPECT_EQ(store->SnapshotID(), id);
  // The URL has a trailing slash that the entry lacks, so the loaded entry is seen to go through
  // path normalisation.
  EXPECT_TRUE(store->Lookup("https://cdn.example/bad/").Listed);

  // Reordering the entries keeps the pinned id valid.
  std::string swapped = Write(R"({"id":")" + id + R"(","entries":[)"
                              R"({"host":"cdn.example","path":"/bad","category":"malware","source":"feedB"},)"
                              R"({"host":"evil.example","category":"phishing","source":"feedA"}]})");
  // This file also leaves out "fetched_at" and "sources", which are not needed for loading and are
  // not part of the id.
  EXPECT_TRUE(LoadSnapshot(swapped).has_value());
}

// The contents fail at different points: a wrong id on entries that decode well, no value at all,
// an object that never closes, fields of the wrong type, a time that cannot be read, and a
// complete JSON value that is not an object.
TEST_F(UrlrepLoad, Failures) {
  struct Case {
    std::string content;
    const char* message;  // substring of the error
  };
  const std::string good_entry = R"({"host":"evil.example","category":"phishing","source":"a"})";
  const Case cases[] = {
      {R"({"id":"ffffffffffffffff","entries":[)" + good_entry + "]}",
       "urlrep: snapshot id mismatch (file says ffffffffffffffff, contents hash to "},
      {"", "urlrep: decode snapshot: "},
      {"   \n", "urlrep: decode snapshot: "},
      {R"({"entries":[)", "urlrep: decode snapshot: "},
      {R"({"entries":"nope"})", "urlrep: decode snapshot: "},
      {R"({"fetched_at":"yesterday"})", "urlrep: decode snapshot: "},
      {R"([1,2])", "urlrep: decode snapshot: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto snap = LoadSnapshot(Write(c.content));
    ASSERT_FALSE(snap.has_value());
    EXPECT_THAT(snap.error().message(), HasSubstr(c.message));
  }
  auto missing = LoadSnapshot(dir_ + "/missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("urlrep: open snapshot: "));
  // The cause must still be found through the added prefix, so callers can tell a missing file
  // from a damaged one.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// Compares the whole message, where the table above checks a substring, so the order of the two
// ids is fixed: the file's first, then the computed one.
TEST_F(UrlrepLoad, MismatchNamesBothIds) {
  std::vector<Entry> entries = {{"evil.example", "", "phishing", "a"}};
  auto snap = LoadSnapshot(Write(
      R"({"id":"0000000000000000","entries":[{"host":"evil.example","category":"phishing","source":"a"}]})"));
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().message(),
            "urlrep: snapshot id mismatch (file says 0000000000000000, contents hash to " +
                ComputeID(entries) + ")");
}

// Without an id there is nothing to compare, so an entry with an empty host loads too; it is
// dropped later by NewStore, which gives the length of 1.
TEST_F(UrlrepLoad, UnpinnedSnapshotLoadsWhateverItsContents) {
  auto snap = LoadSnapshot(Write(
      R"({"entries":[{"host":"a.example","category":"x","source":"s"},{"host":"","category":"y","source":"s"}]})"));
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(NewStore(*snap)->Len(), 1u);
  // A bare null and an empty object are both accepted, so a snapshot need not have any entries.
  EXPECT_TRUE(LoadSnapshot(Write("null")).has_value());
  EXPECT_TRUE(LoadSnapshot(Write("{}")).has_value());
}

// The id covers the first of two entries with one (host, path) while the store answers with the
// last, so such a snapshot is refused, pinned or not; exact repeats are harmless.
TEST_F(UrlrepLoad, ConflictingDuplicatesAreRefused) {
  // The unrelated entry in the middle shows that the repeats need not be adjacent to be noticed.
  std::vector<Entry> conflicting = {{"dup.example", "/p", "phishing", "a"},
                                    {"other.example", "", "x", "a"},
                                    {"dup.example", "/p", "benign", "a"}};
  // The second round uses the id that ComputeID gives for these very entries, so the id comparison
  // passes and the refusal must come from the duplicate check.
  for (const std::string& id : {std::string(), ComputeID(conflicting)}) {
    SCOPED_TRACE(id);
    std::string body = R"({"id":")" + id + R"(","entries":[)"
                       R"({"host":"dup.example","path":"/p","category":"phishing","source":"a"},)"
                       R"({"host":"other.example","category":"x","source":"a"},)"
                       R"({"host":"dup.example","path":"/p","category":"benign","source":"a"}]})";
    auto snap = LoadSnapshot(Write(body));
    ASSERT_FALSE(snap.has_value());
    EXPECT_TRUE(base::Is(snap.error(), ErrConflictingEntries));
    // The host appears in quotes because the message formats it with %q.
    EXPECT_THAT(snap.error().message(), HasSubstr("\"dup.example\""));
  }
  // Differing only in source is a conflict too.
  auto by_source = LoadSnapshot(Write(
      R"({"entries":[{"host":"d.example","category":"x","source":"a"},{"host":"d.example","category":"x","source":"b"}]})"));
  ASSERT_FALSE(by_source.has_value());
  EXPECT_TRUE(base::Is(by_source.error(), ErrConflictingEntries));

  // The repeats agree in category and source, so there is no conflict to refuse.
  std::vector<Entry> repeated = {{"dup.example", "", "phishing", "a"},
                                 {"dup.example", "", "phishing", "a"}};
  auto snap = LoadSnapshot(Write(R"({"id":")" + ComputeID(repeated) + R"(","entries":[)"
                                 R"({"host":"dup.example","category":"phishing","source":"a"},)"
                                 R"({"host":"dup.example","category":"phishing","source":"a"}]})"));
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  // Loading keeps both copies in the list; the repeat is dropped by ComputeID, and by NewStore
  // when it overwrites the key.
  EXPECT_EQ(snap->Entries.size(), 2u);
  EXPECT_EQ(ComputeID(repeated), ComputeID({repeated[0]}));
}

}  // namespace
}  // namespace korvane::urlrep
