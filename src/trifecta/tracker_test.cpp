/*
 * Checks how signals become legs and how a tracker records them, with an in-memory store and no
 * Redis. Two table-driven tests call the host parser and the leg derivation directly. The fixture
 * tests run a Tracker whose clock and whose store's clock both read now_, so moving that one
 * variable sets mark times and drives expiry. The last two tests cover an absent tracker or store
 * and the default clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "trifecta/internal.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace korvane::trifecta {
namespace {

using internal::Derivation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty host in the table means none was found: there is no "://", or nothing follows it. In
// the last row the accented capital stays as it is while "COLE" is lowered, so only ASCII letters
// change case.
TEST(HostOfTest, ExtractsTheLowerCasedHost) {
  struct Case {
    const char* target;
    const char* host;
  } cases[] = {
      {"https://user:pw@Docs.Example.COM:8443/path?q=1#f", "docs.example.com"},
      {"http://example.com", "example.com"},
      {"http://example.com?x=1", "example.com"},
      {"http://example.com#frag", "example.com"},
      {"https://[2001:DB8::1]:443/x", "[2001:db8::1]"},
      {"https://[2001:db8::1]/x", "[2001:db8::1]"},
      {"https://a@b@Host.example/", "host.example"},
      {"mcp.read_file", ""},
      {"example.com/path", ""},
      {"ftp://", ""},
      // A backslash ends the authority, as browsers read it.
      {"https://evil.example\\@trusted.example/", "evil.example"},
      {"https://evil.example\\trusted.example", "evil.example"},
      {"https://\u00C9COLE.example/", "\u00E9cole.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::HostOf(c.target), c.host) << c.target;
}

// The result is compared as an ordered list, so a case fails on a wrong order of legs as well as
// on a wrong source.
struct DerivationCase {
  const char* name;
  Config config;
  Signals signals;
  std::vector<std::pair<std::string, std::string>> want;  // leg, source
};

// Principal and session id stay empty; tests that go through a tracker fill them in.
Signals Retrieval(std::string target) {
  Signals s;
  s.ActionType = events::ActionType(events::kActionRetrieval);
  s.Target = std::move(target);
  return s;
}

TEST(LegsForTest, DerivesEachLegFromItsSources) {
  Config trusted;
  trusted.TrustedRetrievalOrigins = {"*.corp.example"};
  // Lets the same config serve the cases where a retrieval from a listed origin still carries
  // injection signals.
  trusted.InjectionArmMin = 0.5;
  Config content;
  content.ContentTools = {"web.*"};
  content.TrustedRetrievalOrigins = {"docs.corp.example"};
  Config egress;
  // The second pattern is an unclosed character class. It must neither match nor disturb the
  // first: "Send_email" runs through both and yields no leg.
  egress.EgressTools = {"send_*", "["};

  std::vector<DerivationCase> cases;
  {
    Signals s;
    s.DataClasses = {"pii.email", "pii.phone"};
    cases.push_back({"first data class", {}, s, {{"private_data", "detect:pii.email"}}});
  }
  cases.push_back({"no trusted origins: every retrieval untrusted", {},
                   Retrieval("https://docs.corp.example/a"),
                   {{"untrusted", "provenance:untrusted_origin"}}});
  // The host taken from the target is lower-cased before matching, so the capitals in it do not
  // matter here.
  cases.push_back({"trusted retrieval", trusted, Retrieval("https://Wiki.Corp.Example/a"), {}});
  cases.push_back({"untrusted host", trusted, Retrieval("https://evil.example/a"),
                   {{"untrusted", "provenance:untrusted_origin"}}});
  cases.push_back({"backslash trick is not trusted", trusted,
                   Retrieval("https://evil.example\\@wiki.corp.example/"),
                   {{"untrusted", "provenance:untrusted_origin"}}});
  cases.push_back({"target without scheme is never trusted", trusted, Retrieval("wiki.corp.example"),
                   {{"untrusted", "provenance:untrusted_origin"}}});
  {
    // This target has no host of its own, so the attribute alone decides. The same attribute also
    // counts as egress, hence the external_comm leg.
    Signals s = Retrieval("mcp.fetch");
    s.Attributes["egress.url_host"] = "wiki.corp.example";
    cases.push_back({"url_host attribute decides trust", trusted, s,
                     {{"external_comm", "egress.url_host:wiki.corp.example"}}});
  }
  {
    Signals s = Retrieval("https://wiki.corp.example/");
    s.Attributes["egress.url_host"] = "wiki.CORP.example";  // used unchanged: case matters
    cases.push_back({"url_host attribute is not lower-cased", trusted, s,
                     {{"untrusted", "provenance:untrusted_origin"},
                      {"external_comm", "egress.url_host:wiki.CORP.example"}}});
  }
  {
    Signals s = Retrieval("https://wiki.corp.example/");
    // A listed origin does not silence injection findings; the first tag names the source.
    s.InjectionTags = {"override", "exfil"};
    cases.push_back({"trusted retrieval with tags", trusted, s,
                     {{"untrusted", "injection:override"}}});
  }
  {
    Signals s = Retrieval("https://wiki.corp.example/");
    // The comparison is inclusive: 0.5 reaches the minimum of 0.5, while 0.49 below does not.
    s.InjectionScore = 0.5;
    cases.push_back({"score at the threshold", trusted, s, {{"untrusted", "injection:score"}}});
    s.InjectionScore = 0.49;
    cases.push_back({"score below the threshold", trusted, s, {}});
    Signals high;
    // The default config leaves the minimum at zero, so even this score adds no leg.
    high.InjectionScore = 1;
    cases.push_back({"threshold zero is off", {}, high, {}});
  }
  {
    Signals s;
    s.ActionType = "tool_call";
    s.Target = "web.fetch";
    cases.push_back({"content tool", content, s, {{"untrusted", "provenance:content_tool"}}});
    // A listed host lifts the content-tool leg, but naming a host is still egress, so one leg
    // replaces the other.
    s.Attributes["egress.url_host"] = "docs.corp.example";
    cases.push_back({"content tool on a trusted host", content, s,
                     {{"external_comm", "egress.url_host:docs.corp.example"}}});
  }
  {
    Signals s;
    // Listed with the recipient first to show that the order in LegsFor decides, not the order
    // given here.
    s.Attributes = {{"egress.recipient", "bob@x.example"}, {"egress.url_host", "x.example"}};
    cases.push_back({"url host wins over recipient", {}, s,
                     {{"external_comm", "egress.url_host:x.example"}}});
    // An attribute that is present but empty counts as absent, so the search moves on to the
    // recipient domain.
    s.Attributes = {{"egress.recipient_domain", "x.example"}, {"egress.url_host", ""}};
    cases.push_back({"empty attributes are skipped", {}, s,
                     {{"external_comm", "egress.recipient_domain:x.example"}}});
  }
  {
    Signals s;
    s.Target = "send_email";
    cases.push_back({"egress tool", egress, s, {{"external_comm", "tool:send_email"}}});
    s.Target = "Send_email";
    cases.push_back({"egress tools are case-sensitive", egress, s, {}});
  }
  {
    Signals s = Retrieval("https://x.example/");
    s.DataClasses = {"pii.ssn"};
    s.Attributes["egress.url_host"] = "x.example";
    cases.push_back({"all three in order", {}, s,
                     {{"private_data", "detect:pii.ssn"},
                      {"untrusted", "provenance:untrusted_origin"},
                      {"external_comm", "egress.url_host:x.example"}}});
  }

  for (const DerivationCase& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Derivation& d : internal::LegsFor(c.config, c.signals)) {
      got.emplace_back(d.leg, d.source);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A tracker over a MemStore with a clock the test moves.
class TrackerTest : public ::testing::Test {
 protected:
  // The clock lambdas capture this and read now_ at each call, so a change to now_ takes effect in
  // the store and the tracker at once. googletest builds a new fixture for each test, so every one
  // starts with an empty store at the same instant.
  TrackerTest() {
    MemOptions options;
    options.TTL = base::kMinute * 30;
    options.MaxSessions = 100;
    options.Now = [this] { return now_; };
    store_ = NewMemStore(options);
    Config config;
    config.InjectionArmMin = 0.5;
    tracker_ = NewTracker(store_, config);
    tracker_->SetClock([this] { return now_; });
  }

  // Declared ahead of the store and the tracker, so it outlives the clocks that read it.
  base::Time now_ = base::Time::FromUnix(1700000000, 0, 3600);
  std::shared_ptr<MemStore> store_;
  std::unique_ptr<Tracker> tracker_;
};

TEST_F(TrackerTest, ArmsWhenPrivateDataMeetsUntrustedContent) {
  Signals read;
  read.Principal = "agent";
  read.SessionID = "s1";
  read.Target = "db.query";
  read.DataClasses = {"pii.ssn"};
  EXPECT_THAT(tracker_->Mark(read), ElementsAre("private_data"));
  State st = tracker_->Evaluate("agent", "s1");
  EXPECT_FALSE(st.Armed());
  // The length is given because a plain literal would end at the NUL: 5 + 1 + 2 = 8 bytes.
  EXPECT_EQ(st.Key, std::string("agent\0s1", 8));

  // Moves the clock so that the second leg's time differs from the first's; the check on the
  // untrusted mark would otherwise not tell them apart.
  now_ = now_.Add(base::kSecond);
  Signals fetch = Retrieval("https://evil.example/");
  fetch.Principal = "agent";
  fetch.SessionID = "s1";
  EXPECT_THAT(tracker_->Mark(fetch), ElementsAre("untrusted"));
  st = tracker_->Evaluate("agent", "s1");
  EXPECT_TRUE(st.Armed());
  EXPECT_THAT(st.LegNames(), ElementsAre("private_data", "untrusted"));
  EXPECT_EQ(st.Legs.at("untrusted"),
            (LegMark{now_, "provenance:untrusted_origin", "https://evil.example/"}));

  Signals send;
  send.Principal = "agent";
  send.SessionID = "s1";
  send.Attributes["egress.recipient"] = "x@evil.example";
  EXPECT_THAT(tracker_->Mark(send), ElementsAre("external_comm"));
  // Names come back in byte order, not in the order marked: external_comm was added last and is
  // listed first.
  EXPECT_THAT(tracker_->Evaluate("agent", "s1").LegNames(),
              ElementsAre("external_comm", "private_data", "untrusted"));

  // Other sessions of the principal, and the same session id of another principal, are apart.
  EXPECT_THAT(tracker_->Evaluate("agent", "s2").LegNames(), IsEmpty());
  EXPECT_THAT(tracker_->Evaluate("other", "s1").LegNames(), IsEmpty());
}

TEST_F(TrackerTest, PresentLegsKeepTheirFirstMark) {
  Signals s = Retrieval("https://a.example/");
  s.Principal = "p";
  s.SessionID = "s";
  s.DataClasses = {"pii.email"};
  const base::Time first = now_;
  EXPECT_THAT(tracker_->Mark(s), ElementsAre("private_data", "untrusted"));
  now_ = now_.Add(base::kMinute);
  // The second action derives the same two legs from another target. Both are present already, so
  // Mark returns nothing and the first time and target remain.
  s.Target = "https://b.example/";
  EXPECT_THAT(tracker_->Mark(s), IsEmpty());
  State st = tracker_->Evaluate("p", "s");
  EXPECT_EQ(st.Legs.at("private_data").At, first);
  EXPECT_EQ(st.Legs.at("untrusted").Target, "https://a.example/");
}

TEST_F(TrackerTest, MarkExposureRecordsOnlyUntrusted) {
  Signals s = Retrieval("https://evil.example/");
  s.Principal = "p";
  s.SessionID = "s";
  s.DataClasses = {"pii.email"};
  // With this attribute the signals would yield all three legs through Mark, so the checks below
  // show that the other two are left out.
  s.Attributes["egress.url_host"] = "evil.example";
  EXPECT_THAT(tracker_->MarkExposure(s), ElementsAre("untrusted"));
  State st = tracker_->Evaluate("p", "s");
  EXPECT_THAT(st.LegNames(), ElementsAre("untrusted"));
  EXPECT_EQ(st.Legs.at("untrusted").Source, "provenance:untrusted_origin;denied");
  // The leg is already there, so a repeated exposure returns nothing.
  EXPECT_THAT(tracker_->MarkExposure(s), IsEmpty());

  // Private data alone gives MarkExposure nothing to record, and the session stays without legs.
  Signals clean;
  clean.Principal = "p";
  clean.SessionID = "t";
  clean.DataClasses = {"pii.email"};
  EXPECT_THAT(tracker_->MarkExposure(clean), IsEmpty());
  EXPECT_THAT(tracker_->Evaluate("p", "t").LegNames(), IsEmpty());
}

TEST_F(TrackerTest, ArmedSessionExpiresTtlAfterItsLastNewLeg) {
  Signals s = Retrieval("https://evil.example/");
  s.Principal = "p";
  s.SessionID = "s";
  s.DataClasses = {"pii.email"};
  // Both legs are marked at minute 0, which starts the 30-minute time-to-live.
  tracker_->Mark(s);
  // The session keeps acting with the same legs: nothing new is marked, so the TTL is not renewed.
  for (int i = 0; i < 30; ++i) {
    // The last round lands exactly 30 minutes after the marks, and the session must still be armed
    // then. One nanosecond more, after the loop, ends it.
    now_ = now_.Add(base::kMinute);
    EXPECT_TRUE(tracker_->Evaluate("p", "s").Armed()) << i;
    EXPECT_THAT(tracker_->Mark(s), IsEmpty());
  }
  now_ = now_.Add(base::kNanosecond);
  EXPECT_FALSE(tracker_->Evaluate("p", "s").Armed());
  // The next such action arms it afresh.
  EXPECT_THAT(tracker_->Mark(s), ElementsAre("private_data", "untrusted"));
  EXPECT_TRUE(tracker_->Evaluate("p", "s").Armed());
}

TEST(TrackerAbsentTest, NoTrackerOrStoreMeansNoTaint) {
  Signals s = Retrieval("https://evil.example/");
  s.DataClasses = {"pii.email"};
  // The free functions take the tracker as a pointer and answer a null one with an empty state, so
  // callers need no check of their own.
  State zero = Evaluate(nullptr, "p", "s");
  EXPECT_EQ(zero.Key, "");
  EXPECT_TRUE(zero.Legs.empty());
  EXPECT_TRUE(zero.FirstSeen.IsZero());
  EXPECT_THAT(Mark(nullptr, s), IsEmpty());
  EXPECT_THAT(MarkExposure(nullptr, s), IsEmpty());
  // A tracker that exists but has no store behaves the same way. It does not even build a key, so
  // Key stays empty.
  Tracker storeless(nullptr, Config{});
  EXPECT_EQ(storeless.Evaluate("p", "s").Key, "");
  EXPECT_THAT(storeless.Mark(s), IsEmpty());
}

TEST(TrackerClockTest, DefaultClockIsLocalTime) {
  auto store = NewMemStore({});
  Tracker t(store, Config{});
  Signals s;
  s.DataClasses = {"pii.email"};
  t.Mark(s);
  // The signals name no principal or session, so the mark sits under the key made of two empty
  // parts, a single NUL byte.
  base::Time at = store->Get(Key("", "")).Legs.at("private_data").At;
  // Converting to local time must leave the offset unchanged, which shows that the mark already
  // carried the local offset.
  EXPECT_EQ(at.Offset(), at.Local().Offset());
}

}  // namespace
}  // namespace korvane::trifecta
