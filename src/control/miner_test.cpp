// The traffic miner: what counts as a repeated denial, what the suggestion says, and that its rule
// denies exactly the target seen in traffic.
#include "control/miner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "control/suggestions.h"
#include "events/event.h"
#include "json/record.h"
#include "policy/engine.h"
#include "policy/glob.h"
#include "policy/policy.h"

namespace korvane::control {
namespace {

// A fixed instant instead of the clock, so that the cut-off cases can be placed to the nanosecond.
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 0);
constexpr base::Duration kDay = base::kHour * 24;

// Builds an event with just the fields the miner reads. The decision can be overridden, so the
// same helper also makes the allow and escalate events that must not count.
events::Event Denial(std::string rule, std::string target, base::Time at,
                     std::string principal = "agent-1", std::string decision = "deny") {
  events::Event e;
  e.rule_id = std::move(rule);
  e.target = std::move(target);
  e.timestamp = at;
  e.principal = std::move(principal);
  e.decision = std::move(decision);
  return e;
}

// The copies share one timestamp, so among them the first in the list supplies the principal.
std::vector<events::Event> Times(int n, const events::Event& e) {
  return std::vector<events::Event>(static_cast<std::size_t>(n), e);
}

std::vector<events::Event> Concat(std::vector<events::Event> a, const std::vector<events::Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MinerTest, WhatCountsAsARepeatedDenial) {
  const base::Time inside = kNow.Add(-base::kHour);
  const base::Time cutoff = kNow.Add(-kDay);
  // One nanosecond is the smallest step past the cut-off, which pins the boundary: with four
  // denials inside the window, a fifth at the cut-off makes five and is queued, while a fifth at
  // this time leaves four and is not.
  const base::Time before = cutoff.Add(-base::kNanosecond);
  struct Case {
    const char* name;
    std::vector<events::Event> events;
    int min;
    int queued;
  };
  // Most rows sit right at the minimum of 5, so a single event wrongly counted or missed changes
  // the result. In the row on rule ids, 3 denials under "R" and 2 under "r" add up to 5, but
  // neither pair gets there alone. The rows with a minimum of zero or below would queue a pair if
  // the scan did not return early.
  const Case cases[] = {
      {"four denials", Times(4, Denial("R", "T", inside)), 5, 0},
      {"five denials", Times(5, Denial("R", "T", inside)), 5, 1},
      {"one exactly at the cut-off",
       Concat(Times(4, Denial("R", "T", inside)), {Denial("R", "T", cutoff)}), 5, 1},
      {"one just before the cut-off",
       Concat(Times(4, Denial("R", "T", inside)), {Denial("R", "T", before)}), 5, 0},
      {"escalations", Times(5, Denial("R", "T", inside, "a", "escalate")), 5, 0},
      {"an allow among them",
       Concat(Times(4, Denial("R", "T", inside)), {Denial("R", "T", inside, "a", "allow")}), 5, 0},
      {"decision compared exactly", Times(5, Denial("R", "T", inside, "a", "DENY")), 5, 0},
      {"no rule id", Times(5, Denial("", "T", inside)), 5, 0},
      {"no target", Times(5, Denial("R", "", inside)), 5, 0},
      {"rule ids differ by case",
       Concat(Times(3, Denial("R", "T", inside)), Times(2, Denial("r", "T", inside))), 5, 0},
      {"minimum of one", {Denial("R", "T", inside)}, 1, 1},
      {"minimum of zero", Times(9, Denial("R", "T", inside)), 0, 0},
      {"negative minimum", Times(9, Denial("R", "T", inside)), -3, 0},
      {"two targets of one rule",
       Concat(Times(5, Denial("R", "T1", inside)), Times(5, Denial("R", "T2", inside))), 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    TrafficAdded got = ScanTrafficForSuggestions(c.events, &q, kNow, c.min, kDay);
    EXPECT_EQ(got.added, c.queued);
    EXPECT_EQ(got.dropped, 0);
    EXPECT_EQ(static_cast<int>(q.List().size()), c.queued);
  }
  // Nine denials are well past the minimum of 5, so the zero here comes from the absent queue and
  // not from the count.
  EXPECT_EQ(ScanTrafficForSuggestions(Times(9, Denial("R", "T", inside)), nullptr, kNow, 5, kDay)
                .added,
            0);
}

// Ids against Python's hashlib: sha256(rule + b"\0" + target).hexdigest()[:16].
TEST(MinerTest, IdsMatchAnIndependentSha256) {
  EXPECT_EQ(trafficSuggestionID("R", "T"), "traffic-a03bad34195918c9");
  EXPECT_EQ(trafficSuggestionID("deny-exfil", "https://evil.example/upload?x=1&y=*"),
            "traffic-f04b9f2b97f65fad");
  EXPECT_EQ(trafficSuggestionID("", "x"), "traffic-3c7e9bc930dc93f0");
  // Bytes outside ASCII, the backslash and the brackets enter the hash as they stand. The id is
  // made from the target as seen, not from the escaped pattern that goes into the rule.
  EXPECT_EQ(trafficSuggestionID("rule:\xC3\xA9", "a\\b[1]"), "traffic-1d8a98325e2d0772");
  // The zero byte keeps the two parts apart.
  EXPECT_NE(trafficSuggestionID("ab", "c"), trafficSuggestionID("a", "bc"));
}

// A later scan neither refreshes a queued suggestion nor brings back a decided one.
TEST(MinerTest, AQueuedPairIsNeverQueuedAgain) {
  Queue q;
  const base::Time at = kNow.Add(-base::kMinute);
  ASSERT_EQ(ScanTrafficForSuggestions(Times(5, Denial("R", "T", at)), &q, kNow, 5, kDay).added, 1);
  const std::string title = q.List().at(0).title;
  // The title is spelled out here because the next scan, with 6 denials, would write a different
  // number; an unchanged title then proves that the first suggestion was left alone.
  EXPECT_EQ(title, "Rule \"R\" denied 5 requests to \"T\" in the last 24h0m0s");
  EXPECT_EQ(ScanTrafficForSuggestions(Times(6, Denial("R", "T", at)), &q, kNow, 5, kDay).added, 0);
  EXPECT_EQ(q.List().at(0).title, title);
  // Seven denials in the next scan are enough to propose the pair again, so the rejected entry
  // staying in the queue under its id is what holds it back.
  ASSERT_TRUE(q.Decide(trafficSuggestionID("R", "T"), kSuggestionRejected, "op", "", kNow));
  EXPECT_EQ(ScanTrafficForSuggestions(Times(7, Denial("R", "T", at)), &q, kNow, 5, kDay).added, 0);
  ASSERT_EQ(q.List().size(), 1u);
  EXPECT_EQ(q.List().at(0).status, kSuggestionRejected);
}

// The principal is that of the newest counted denial, wherever it stands in the list; of two at
// the same instant, the earlier one in the list.
TEST(MinerTest, TheNewestDenialNamesThePrincipal) {
  const base::Time t1 = kNow.Add(-base::kHour * 3), t2 = kNow.Add(-base::kHour);
  struct Case {
    std::vector<events::Event> events;
    std::string principal;
  };
  // The first two rows hold the same denials in opposite order, so neither "first in the list" nor
  // "last in the list" would pass both. In the third, "b" and "c" tie at t2 and "b" stays, since a
  // later event must be strictly newer to replace it.
  const Case cases[] = {
      {{Denial("R", "T", t1, "a"), Denial("R", "T", t2, "b")}, "b"},
      {{Denial("R", "T", t2, "b"), Denial("R", "T", t1, "a")}, "b"},
      {{Denial("R", "T", t1, "a"), Denial("R", "T", t2, "b"), Denial("R", "T", t2, "c")}, "b"},
      // An uncounted (allowed) later event names no one.
      {{Denial("R", "T", t1, "a"), Denial("R", "T", t1, "b"), Denial("R", "T", kNow, "z", "allow")},
       "a"},
  };
  for (const Case& c : cases) {
    Queue q;
    // The minimum is 2 because the last row has just two counted denials; its third event is an
    // allow.
    ASSERT_EQ(ScanTrafficForSuggestions(c.events, &q, kNow, 2, kDay).added, 1);
    EXPECT_EQ(q.List().at(0).principal, c.principal);
  }
}

// The whole suggestion as the review routes write it, for a target that needs quoting, and the
// window's duration forms in the texts.
TEST(MinerTest, SuggestionGoldenAndWindowForms) {
  Queue q;
  // The quote, the newline and the star are treated differently by each layer. In the texts, %q
  // turns the quote into \" and JSON then escapes that again, while the star stays bare. In the
  // rule's target there is no %q, but the star gains a glob backslash, which JSON doubles.
  const std::string target = "say \"hi\"\n*";
  ASSERT_EQ(ScanTrafficForSuggestions(Times(5, Denial("block:x", target, kNow, "agent-7")), &q,
                                      kNow, 5, kDay)
                .added,
            1);
  const std::string id = trafficSuggestionID("block:x", target);
  base::Result<std::string> json = json::Marshal(q.List().at(0));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      "{\"id\":\"" + id +
          "\",\"title\":\"Rule \\\"block:x\\\" denied 5 requests to \\\"say \\\\\\\"hi\\\\\\\"\\\\n*\\\" "
          "in the last 24h0m0s\",\"attack_type\":\"repeated-policy-denial\",\"owasp\":null,"
          "\"rule\":{\"id\":\"" + id +
          "\",\"when\":{\"action_types\":null,\"targets\":[\"say \\\"hi\\\"\\n\\\\*\"],"
          "\"principals\":null,\"data_classes_any\":null},\"decision\":\"deny\",\"reason\":"
          "\"generalizes rule \\\"block:x\\\" after 5 observed denials against \\\"say "
          "\\\\\\\"hi\\\\\\\"\\\\n*\\\"\",\"owasp\":null},\"status\":\"pending\",\"reason\":"
          "\"Observed 5 denials from rule \\\"block:x\\\" against target \\\"say "
          "\\\\\\\"hi\\\\\\\"\\\\n*\\\" within 24h0m0s. This is a FREQUENCY observation from your "
          "own traffic, not a verified exploit \xE2\x80\x94 review before approving. Suggested "
          "action: block \\\"say \\\\\\\"hi\\\\\\\"\\\\n*\\\" outright rather than relying on the "
          "narrower rule to catch every attempt.\",\"principal\":\"agent-7\",\"source\":"
          "\"traffic-pattern\"}");

  struct Window {
    base::Duration window;
    const char* text;
  };
  // The forms cover a whole number of seconds with hours and minutes, a fraction of a second, and
  // units below a second, down to a micro sign written as two UTF-8 bytes.
  for (const Window& w : {Window{base::kMinute * 90, "1h30m0s"},
                          Window{base::kMillisecond * 1500, "1.5s"},
                          Window{base::kMillisecond * 250, "250ms"},
                          Window{base::kMicrosecond * 3, "3\xC2\xB5s"}}) {
    Queue wq;
    // The denials are stamped at kNow itself, so they fall inside even the window of 3
    // microseconds.
    ASSERT_EQ(ScanTrafficForSuggestions(Times(5, Denial("R", "T", kNow)), &wq, kNow, 5, w.window)
                  .added,
              1);
    const Suggestion s = wq.List().at(0);
    EXPECT_EQ(s.title, std::string("Rule \"R\" denied 5 requests to \"T\" in the last ") + w.text);
    // The full stop and blank after the duration make the match cover its end as well, so a longer
    // form such as extra trailing units would fail.
    EXPECT_NE(s.reason.find(std::string("within ") + w.text + ". "), std::string::npos) << s.reason;
  }
}

// The suggested rule, committed first in a policy, denies the very target it was mined from and
// nothing else that its text, read as a pattern, would have matched.
TEST(MinerTest, TheSuggestedRuleDeniesExactlyTheTarget) {
  // The second field lists targets that the raw text would match as a pattern. They stand for what
  // an unescaped rule would have blocked by mistake.
  struct Case {
    std::string target;
    std::vector<std::string> unescaped_would_match;
  };
  // Each special character changes the meaning in its own way: "db[1]" read as a pattern matches
  // "db1", and in "C:\tmp\a" the backslashes are taken as escapes, which leaves "C:tmpa". The
  // plain target has no such neighbours and checks that escaping does no harm where there is
  // nothing to escape.
  const Case cases[] = {
      {"files/*", {"files/a", "files/"}},
      {"tool?", {"tool1", "toolX"}},
      {"db[1]", {"db1"}},
      {"[!]x", {"!x"}},
      {"C:\\tmp\\a", {"C:tmpa"}},
      {"https://evil.example/up?x=1&y=*", {"https://evil.example/upAx=1&y=z"}},
      {"plain-target", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Queue q;
    ASSERT_EQ(ScanTrafficForSuggestions(Times(5, Denial("R", c.target, kNow)), &q, kNow, 5, kDay)
                  .added,
              1);
    const SuggestedRule suggested = q.List().at(0).rule;
    ASSERT_EQ(suggested.when.targets.size(), 1u);
    // Unescaping must give back the target unchanged, so nothing is lost between the traffic and
    // the rule.
    EXPECT_EQ(policy::UnescapeGlob(suggested.when.targets[0]), c.target);

    policy::Policy p;
    p.id = "p";
    // With allow as the default and a single rule in the policy, a deny can come from nothing but
    // the mined rule.
    p.default_decision = "allow";
    policy::Rule rule;
    rule.id = "approved:" + suggested.id;
    rule.when.targets = suggested.when.targets.items();
    rule.decision = suggested.decision;
    p.rules.push_back(rule);
    base::Result<policy::EnginePtr> engine = policy::NewEngine(p);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    auto decide = [&](const std::string& target) {
      policy::Action a;
      a.type = "tool_call";
      a.target = target;
      return policy::Evaluate(*engine, a).decision;
    };
    EXPECT_EQ(decide(c.target), "deny");
    for (const std::string& other : c.unescaped_would_match) {
      // Confirms that the raw text really matches this neighbour. Without it, a badly chosen
      // example would be allowed anyway and the next check would prove nothing about escaping.
      EXPECT_EQ(policy::MatchGlob(c.target, other).value_or(false), true) << other;
      EXPECT_EQ(decide(other), "allow") << other;
    }
  }
}

// Past the cap the queue drops the oldest decided traffic suggestion, and the scan says so.
TEST(MinerTest, TheCapIsReported) {
  Queue q;
  Suggestion prober;
  prober.id = "exploit-1";
  // An entry that does not come from traffic. It is there to show that the cap neither counts it
  // nor drops it.
  q.Add(prober);
  std::vector<events::Event> events;
  for (std::size_t i = 0; i < kMaxTrafficSuggestions; ++i) {
    // Every event has its own target, so with a minimum of 1 each becomes a separate suggestion
    // and the queue is filled exactly to the cap, with nothing dropped yet.
    events.push_back(Denial("R", "t" + std::to_string(i), kNow));
  }
  TrafficAdded first = ScanTrafficForSuggestions(events, &q, kNow, 1, kDay);
  EXPECT_EQ(first.added, static_cast<int>(kMaxTrafficSuggestions));
  EXPECT_EQ(first.dropped, 0);
  // t7 is not the oldest entry, t0 is; but t7 is the one that has been decided. Its removal below
  // shows that a decided suggestion gives way before older pending ones.
  ASSERT_TRUE(q.Decide(trafficSuggestionID("R", "t7"), kSuggestionApproved, "op", "", kNow));

  TrafficAdded next = ScanTrafficForSuggestions({Denial("R", "new", kNow)}, &q, kNow, 1, kDay);
  EXPECT_EQ(next.added, 1);
  EXPECT_EQ(next.dropped, 1);
  EXPECT_FALSE(q.Get(trafficSuggestionID("R", "t7")).has_value());
  EXPECT_TRUE(q.Get("exploit-1").has_value());
  // One traffic suggestion came and one went, so their number is back at the cap; the extra one is
  // "exploit-1".
  EXPECT_EQ(q.List().size(), kMaxTrafficSuggestions + 1);
}

}  // namespace
}  // namespace korvane::control
