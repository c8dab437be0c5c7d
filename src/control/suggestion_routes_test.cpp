// The suggestion review routes, served over HTTP by the control API built on a real policy store,
// hash-chained audit log and recent-events ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "control/api.h"
#include "control/suggestions.h"
#include "control/testing.h"
#include "events/event.h"
#include "json/document.h"
#include "json/value.h"
#include "policy/policy.h"
#include "policystore/store.h"

namespace korvane::control {
namespace {

using testing::Fixture;
using testing::FixtureOptions;
using testing::kOperator;

// The expected texts are spelled out again here, so a change of wording in the routes fails these
// tests. The newline at the end is part of the response body.
constexpr std::string_view kNotPending =
    "{\"error\":\"suggestion not found or already decided\"}\n";
constexpr std::string_view kNoteClosed =
    "Re-ran the recorded attack through the live gate — the action that used to go through is "
    "now blocked.";
constexpr std::string_view kNoteBlocked = "The action is blocked by the live policy.";
constexpr std::string_view kNoteOpen =
    "The live policy does not block this action; the exploit is not closed.";

// Clears the approval hook once the fixture declared after it has stopped its server.
struct HookReset {
  // Locals are destroyed in reverse order, so a HookReset declared before the Fixture runs after
  // it, when no request can still be calling the hook.
  ~HookReset() { api::approvalBuiltForTest = nullptr; }
};

// A JSON string is a YAML double-quoted scalar.
std::string Quote(const std::string& s) { return json::Value(s).ToJSON().value(); }

// One rule of a seeded policy, reduced to what these tests vary.
struct RuleSpec {
  std::string id;
  std::string decision;
  std::string target;
};

// A policy allowing by default, with the given rules, each matching one target.
std::string PolicyYAML(const std::vector<RuleSpec>& rules) {
  // With a default of allow, a deny in a test result has to come from one of the listed rules.
  std::string y =
      "version: \"1\"\nid: p-test\nname: test policy\ndefault_decision: allow\non_error: deny\n";
  // An empty list has to be written out, because a bare "rules:" is a null in YAML and not a list.
  if (rules.empty()) return y + "rules: []\n";
  y += "rules:\n";
  for (const RuleSpec& r : rules) {
    // The target stands inside a bracketed list, so a name such as `a\?b=\[1]` would end the list
    // early if it weren't quoted. The decision is written as given.
    y += "  - id: " + Quote(r.id) + "\n    decision: " + r.decision +
         "\n    when:\n      targets: [" + Quote(r.target) + "]\n";
  }
  return y;
}

// Reads the policy back from the store's text, so tests see what was committed and not what a
// route answered. It returns a value, which rules out ASSERT macros; a text that doesn't decode is
// recorded as a failure and yields an empty policy.
policy::Policy CurrentPolicy(const policystore::Store& store) {
  base::Result<policy::Policy> p = policy::DecodePolicy(store.CurrentYAML());
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : policy::Policy{};
}

// Ids in policy order, so a comparison also checks which rule stands first.
std::vector<std::string> RuleIds(const policystore::Store& store) {
  std::vector<std::string> ids;
  for (const policy::Rule& r : CurrentPolicy(store).rules) ids.push_back(r.id);
  return ids;
}

// A pending suggestion whose rule denies `target` for tool calls.
Suggestion Blocking(const std::string& id, const std::string& target) {
  // The decision stays empty, which the approval turns into a deny, and no action type is named,
  // so the re-proof falls back to "tool_call". The rule id differs from the suggestion id so that
  // tests can tell which of the two a route used.
  Suggestion s;
  s.id = id;
  s.title = "title of " + id;
  s.attack_type = "probe";
  s.rule.id = "sig-" + id;
  s.rule.when.targets = json::List<std::string>({target});
  return s;
}

// Sends the "reason" key even when it is empty. Tests that need the key absent write their JSON by
// hand.
std::string Body(const std::string& id, const std::string& reason = "") {
  json::Value v;
  v.Set("id", json::Value(id));
  v.Set("reason", json::Value(reason));
  return v.ToJSON().value();
}

// The suggestion as the list route shows it.
std::string Listed(Fixture& fx, const std::string& id) {
  testing::Response got = fx.Get("/api/suggestions");
  EXPECT_EQ(got.status, 200);
  json::Document doc = got.Json();
  std::optional<json::View> list = doc.root().Find("suggestions");
  // Returns an empty string both when the list is missing and when the id isn't in it, so callers
  // should check for text they expect.
  if (!list) return "";
  for (json::View s : list->Elements()) {
    // Copied, because the view points into the document, which is gone once this function returns.
    if (s.Find("id")->GetString() == id) return std::string(s.raw());
  }
  return "";
}

// Pins the position of each suggestion route in the table, not just its presence.
TEST(SuggestionRoutesTest, RowsStandInTheirPlaces) {
  const std::vector<Route>& routes = Routes();
  // An assertion that stops the test, since index 9 is read below and would be out of range in a
  // shorter table.
  ASSERT_GE(routes.size(), 10u);
  EXPECT_EQ(routes[6].method, "GET");
  EXPECT_EQ(routes[6].path, "/api/suggestions");
  EXPECT_EQ(routes[7].path, "/api/suggestions/approve");
  EXPECT_EQ(routes[8].path, "/api/suggestions/reject");
  EXPECT_EQ(routes[9].path, "/api/suggestions/reprove");
  for (int i = 7; i <= 9; ++i) EXPECT_EQ(routes[i].method, "POST");
}

// Covers the list route without a queue, with an empty one, and with a pending and a decided
// suggestion.
TEST(SuggestionRoutesTest, ListShowsPendingFirst) {
  {
    Fixture fx;  // no queue at all reads as an empty one
    fx.Start();
    EXPECT_EQ(fx.Get("/api/suggestions").body, "{\"suggestions\":[]}\n");
  }
  Fixture fx;
  fx.deps.Queue = NewQueue();
  fx.Start();
  EXPECT_EQ(fx.Get("/api/suggestions").body, "{\"suggestions\":[]}\n");
  // "a" goes in first and is then rejected. Insertion order would list it first, so the expected
  // "b", "a" shows that pending suggestions come ahead of decided ones.
  for (const char* id : {"a", "b"}) fx.deps.Queue->Add(Blocking(id, "t"));
  ASSERT_EQ(fx.Post("/api/suggestions/reject", Body("a")).status, 200);
  testing::Response got = fx.Get("/api/suggestions");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  json::Document doc = got.Json();
  std::vector<std::string> ids;
  for (json::View s : doc.root().Find("suggestions")->Elements()) {
    ids.push_back(std::string(s.Find("id")->GetString()));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"}));
}

// Follows one approval all the way: the answer, the committed policy, the version history, the
// audit evidence and the queue entry.
TEST(SuggestionRoutesTest, ApprovalCommitsTheRuleFirst) {
  FixtureOptions options;
  // An authored rule is seeded so that the position of the approved one can be seen; in an empty
  // policy it would be first in any case.
  options.seed = PolicyYAML({{"hand-1", "deny", "elsewhere"}});
  Fixture fx(options);
  fx.deps.Queue = NewQueue();
  Suggestion s = Blocking("s1", "files/secret.txt");
  s.owasp = json::List<std::string>({"LLM06"});
  // This tag and the reason below differ from what the approval should commit. If the route copied
  // them from the suggested rule, the comparison with `expected` would fail.
  s.rule.owasp = json::List<std::string>({"LLM01"});
  s.rule.reason = "the suggested rule's own reason";
  // Shows up in the re-proof's action but must not narrow the committed rule, whose expected match
  // has a target only.
  s.principal = "agent-1";
  fx.deps.Queue->Add(s);
  fx.Start();

  // "ID" in capitals fills `id`.
  testing::Response got =
      fx.Post("/api/suggestions/approve", R"({"ID":"s1","reason":"confirmed by the red team"})");
  ASSERT_EQ(got.status, 200) << got.body;
  // Compared as a whole, so key order counts too. There is no "data_classes" key because the list
  // is empty, and the version is 2 because the seeded policy is version 1.
  EXPECT_EQ(got.body,
            "{\"applied_rule\":\"sig:sig-s1\",\"reproof\":{\"exploit_id\":\"s1\",\"action\":{"
            "\"action_type\":\"tool_call\",\"target\":\"files/secret.txt\",\"principal\":"
            "\"agent-1\"},\"before\":\"allow\",\"after\":\"deny\",\"closed\":true,\"note\":\"" +
                std::string(kNoteClosed) + "\"},\"version\":2}\n");

  // Read back from the store: the committed rule stands first, ahead of the authored one.
  policy::Policy now = CurrentPolicy(*fx.store);
  ASSERT_EQ(now.rules.size(), 2u);
  policy::Rule expected;
  expected.id = "approved:s1";
  expected.description = "approved prober suggestion: title of s1";
  expected.when.targets = {"files/secret.txt"};
  expected.decision = "deny";
  expected.reason = "blocked by approved suggestion (exploit s1)";
  expected.owasp = {"LLM06"};
  // Compares whole rules: a field left unset in `expected`, such as the principals, must be empty
  // in the committed rule as well.
  EXPECT_EQ(now.rules[0], expected);
  EXPECT_EQ(now.rules[1].id, "hand-1");
  EXPECT_EQ(now.default_decision, "allow");
  const policystore::VersionMeta last = fx.store->History().back();
  EXPECT_EQ(last.version, 2);
  EXPECT_EQ(last.author, kOperator);
  EXPECT_EQ(last.reason, "approved suggested rule for exploit s1: confirmed by the red team");

  std::vector<events::Event> evidence = fx.Evidence();
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].principal, kOperator);
  EXPECT_EQ(evidence[0].request_summary,
            "suggestion approval requested (pre-activation) s1: confirmed by the red team");
  // The evidence was written while version 1 was live, and names the version the change was to
  // become: 1 + 1 = 2.
  EXPECT_EQ(evidence[0].policy_version, 2);
  // Evidence and history carry the same text, so an audit record can be matched with its version.
  EXPECT_EQ(evidence[0].decision_reason, last.reason);
  EXPECT_EQ(fx.AuditLogLines().size(), 1u);

  // Read from the queue again, because the local `s` is the copy from before the decision.
  Suggestion decided = *fx.deps.Queue->Get("s1");
  EXPECT_EQ(decided.status, kSuggestionApproved);
  EXPECT_EQ(decided.decided_by, kOperator);
  EXPECT_EQ(decided.reason, "confirmed by the red team");

  // Decided once: a second approval, or a rejection, is refused without evidence.
  EXPECT_EQ(fx.Post("/api/suggestions/approve", Body("s1")).body, kNotPending);
  EXPECT_EQ(fx.Post("/api/suggestions/reject", Body("s1")).body, kNotPending);
  // Still the one record of the approval: the pending check refuses both requests before evidence
  // is written.
  EXPECT_EQ(fx.Evidence().size(), 1u);
  EXPECT_EQ(fx.store->CurrentVersion(), 2);
}

// Unknown, decided and empty ids all get the same 409 from both routes, and none of them leaves a
// trace in the log or the policy.
TEST(SuggestionRoutesTest, DecisionsOnAbsentOrDecidedSuggestionsAreRefused) {
  Fixture fx;
  fx.deps.Queue = NewQueue();
  fx.deps.Queue->Add(Blocking("approved", "t1"));
  fx.deps.Queue->Add(Blocking("rejected", "t2"));
  // Decided on the queue directly, not through the routes, so the log and the policy are untouched
  // when the requests start.
  ASSERT_TRUE(fx.deps.Queue->Decide("approved", kSuggestionApproved, "bob", "", base::Now()));
  ASSERT_TRUE(fx.deps.Queue->Decide("rejected", kSuggestionRejected, "bob", "", base::Now()));
  fx.Start();
  for (const char* route : {"/api/suggestions/approve", "/api/suggestions/reject"}) {
    // The empty id is looked up like any other and isn't treated as a malformed request.
    for (const char* id : {"absent", "approved", "rejected", ""}) {
      SCOPED_TRACE(std::string(route) + " " + id);
      testing::Response got = fx.Post(route, Body(id, "why"));
      EXPECT_EQ(got.status, 409);
      EXPECT_EQ(got.body, kNotPending);
    }
    // An empty body fails earlier, in decoding, so it gets a different error from an id that isn't
    // found.
    EXPECT_EQ(fx.Post(route, "").body, "{\"error\":\"invalid JSON body\"}\n");
  }
  EXPECT_TRUE(fx.Evidence().empty());
  EXPECT_TRUE(fx.AuditLogLines().empty());
  EXPECT_EQ(fx.store->CurrentVersion(), 1);
}

// A rule that lets actions through, or matches every action, would decide ahead of every other
// rule: refused before any evidence, and the suggestion stays pending.
TEST(SuggestionRoutesTest, ApprovalRefusesRulesThatWouldLetActionsThrough) {
  const std::string allow =
      "{\"error\":\"suggested rule would allow actions; it cannot be approved\"}\n";
  const std::string every =
      "{\"error\":\"suggested rule matches every action; it cannot be approved\"}\n";
  // The last case has both faults and expects the "would allow" answer, which fixes the order of
  // the two checks.
  struct Case {
    const char* name;
    std::string decision;
    bool empty_match;
    bool lists_set;  // the four lists present but empty
    std::string answer;
  } cases[] = {
      {"allow", "allow", false, false, allow},
      {"redact", "redact", false, false, allow},
      {"no lists", "deny", true, false, every},
      {"four empty lists", "", true, true, every},
      {"allow and no lists", "allow", true, false, allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.deps.Queue = NewQueue();
    Suggestion s = Blocking("s", "t");
    s.rule.decision = c.decision;
    if (c.empty_match) {
      // Leaves all four lists unset. With lists_set they are then made present but empty, and both
      // forms must be refused alike.
      s.rule.when = {};
      if (c.lists_set) {
        s.rule.when.action_types = json::List<std::string>::Empty();
        s.rule.when.targets = json::List<std::string>::Empty();
        s.rule.when.principals = json::List<std::string>::Empty();
        s.rule.when.data_classes_any = json::List<std::string>::Empty();
      }
    }
    fx.deps.Queue->Add(s);
    fx.Start();
    testing::Response got = fx.Post("/api/suggestions/approve", Body("s", "ok"));
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, c.answer);
    EXPECT_TRUE(fx.Evidence().empty());
    EXPECT_TRUE(fx.AuditLogLines().empty());
    EXPECT_EQ(fx.store->CurrentVersion(), 1);
    // A refusal is not a decision: the suggestion can still be rejected afterwards.
    EXPECT_EQ(fx.deps.Queue->Get("s")->status, kSuggestionPending);
  }
}

// The store refuses the commit: the evidence stays, the suggestion stays pending.
TEST(SuggestionRoutesTest, ApprovalTheStoreRefuses) {
  // Both decisions pass the route's own checks, so it is the store that refuses. In the second
  // case the policy still holds the approved rule while the queue has the same suggestion as
  // pending again.
  struct Case {
    const char* name;
    std::string seed;
    std::string decision;
    std::string error;  // a part of the store's message
  } cases[] = {
      {"invalid decision", PolicyYAML({}), "block", "block"},
      {"approved before a restart", PolicyYAML({{"approved:s", "deny", "t"}}), "deny",
       "duplicate rule id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureOptions options;
    options.seed = c.seed;
    Fixture fx(options);
    fx.deps.Queue = NewQueue();
    Suggestion s = Blocking("s", "t");
    s.rule.decision = c.decision;
    fx.deps.Queue->Add(s);
    fx.Start();
    testing::Response got = fx.Post("/api/suggestions/approve", Body("s"));
    EXPECT_EQ(got.status, 400);
    EXPECT_NE(got.body.find(c.error), std::string::npos) << got.body;
    // One record although nothing was committed, because the builder writes the evidence before
    // the store sees the change. The refusal is not retried, or there would be two.
    EXPECT_EQ(fx.Evidence().size(), 1u);
    EXPECT_EQ(fx.store->CurrentVersion(), 1);
    EXPECT_EQ(fx.deps.Queue->Get("s")->status, kSuggestionPending);
  }
}

// Without stored evidence neither route may act: the answer is a 503, and both the policy and the
// queue stay as they were.
TEST(SuggestionRoutesTest, WithoutAnAuditSinkNothingIsDecided) {
  FixtureOptions options;
  options.no_audit = true;
  Fixture fx(options);
  fx.deps.Queue = NewQueue();
  fx.deps.Queue->Add(Blocking("s", "t"));
  fx.Start();
  // Both routes use the same suggestion. This works only because the failed approval leaves it
  // pending; otherwise the rejection would answer 409 and not 503.
  for (const char* route : {"/api/suggestions/approve", "/api/suggestions/reject"}) {
    testing::Response got = fx.Post(route, Body("s"));
    EXPECT_EQ(got.status, 503) << route;
    EXPECT_EQ(got.body, "{\"error\":\"failed to persist suggestion audit evidence\"}\n");
  }
  EXPECT_EQ(fx.store->CurrentVersion(), 1);
  EXPECT_EQ(fx.deps.Queue->Get("s")->status, kSuggestionPending);
  EXPECT_TRUE(fx.AuditLogLines().empty());
}

// A rejection leaves evidence and a decided entry, but no new policy version.
TEST(SuggestionRoutesTest, RejectionDecidesWithoutTouchingThePolicy) {
  Fixture fx;
  fx.deps.Queue = NewQueue();
  Suggestion s = Blocking("traffic-1", "t");
  // Set to something, so that its disappearance after a rejection without a reason can be seen
  // below.
  s.reason = "Observed 5 denials";
  s.source = std::string(kSourceTrafficPattern);
  fx.deps.Queue->Add(s);
  fx.Start();
  ASSERT_NE(Listed(fx, "traffic-1").find("\"reason\":\"Observed 5 denials\""), std::string::npos);

  // The "reason" key is left out altogether, which reads as an empty reason and is accepted.
  testing::Response got = fx.Post("/api/suggestions/reject", R"({"id":"traffic-1"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"status\":\"rejected\"}\n");
  EXPECT_EQ(fx.store->CurrentVersion(), 1);
  std::vector<events::Event> evidence = fx.Evidence();
  ASSERT_EQ(evidence.size(), 1u);
  // The text ends in a colon and a space, as the empty reason is appended after them.
  EXPECT_EQ(evidence[0].request_summary,
            "suggestion rejection requested (pre-decision) traffic-1: ");
  // The version in force, unlike an approval's evidence, which names the next one.
  EXPECT_EQ(evidence[0].policy_version, 1);
  EXPECT_EQ(evidence[0].decision_reason, "");
  EXPECT_EQ(evidence[0].principal, kOperator);
  // The empty reason replaced the miner's explanation.
  const std::string listed = Listed(fx, "traffic-1");
  // The match stops at the "decided_at" key because its value is the time of the test run.
  EXPECT_NE(listed.find("\"status\":\"rejected\",\"decided_by\":\"alice\",\"decided_at\":"),
            std::string::npos)
      << listed;
  base::Result<json::Document> doc = json::Parse(std::string_view(listed));
  ASSERT_TRUE(doc.has_value()) << listed;
  // An empty reason is left out of the listed JSON, so the key must be gone, not merely blank.
  EXPECT_FALSE(doc->root().Find("reason").has_value()) << listed;
}

// The re-proof judges the suggestion's action by the live policy with and without its approved
// rule.
TEST(SuggestionRoutesTest, ReproofComparesBeforeAndAfter) {
  // The rules are seeded straight into the live policy and no approval is posted, because the
  // re-proof finds the rule by its id alone. With "approved:s" denying "t", removing it leaves the
  // default allow: before is allow, after is deny, closed. With "hand" also denying "t", removal
  // changes nothing and closed is false.
  struct Case {
    const char* name;
    std::vector<RuleSpec> rules;  // the live policy (allow by default)
    std::string target;           // of the suggested rule (a traffic target is escaped)
    std::string before, after;
    bool closed;
    std::string_view note;
  } cases[] = {
      {"never approved", {}, "t", "allow", "allow", false, kNoteOpen},
      {"approved deny", {{"approved:s", "deny", "t"}}, "t", "allow", "deny", true, kNoteClosed},
      {"denied already",
       {{"approved:s", "deny", "t"}, {"hand", "deny", "t"}},
       "t",
       "deny",
       "deny",
       false,
       kNoteBlocked},
      {"denied without approval",
       {{"hand", "deny", "t"}},
       "t",
       "deny",
       "deny",
       false,
       kNoteBlocked},
      {"approved escalate",
       {{"approved:s", "escalate", "t"}},
       "t",
       "allow",
       "escalate",
       false,
       kNoteOpen},
      {"another suggestion's rule",
       {{"approved:other", "deny", "t"}},
       "t",
       "deny",
       "deny",
       false,
       kNoteBlocked},
      {"escaped traffic target",
       {{"approved:s", "deny", "https://x.test/a\\?b=\\[1]"}},
       "https://x.test/a\\?b=\\[1]",
       "allow",
       "deny",
       true,
       kNoteClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureOptions options;
    options.seed = PolicyYAML(c.rules);
    Fixture fx(options);
    fx.deps.Queue = NewQueue();
    // The suggestion stays pending in each case, including those whose policy already holds its
    // rule.
    fx.deps.Queue->Add(Blocking("s", c.target));
    fx.Start();
    testing::Response got = fx.Post("/api/suggestions/reprove", R"({"id":"s"})");
    // Stops at a failed request, because the lookups below need the keys of a successful answer.
    ASSERT_EQ(got.status, 200) << got.body;
    json::Document doc = got.Json();
    EXPECT_EQ(doc.root().Find("exploit_id")->GetString(), "s");
    EXPECT_EQ(doc.root().Find("before")->GetString(), c.before);
    EXPECT_EQ(doc.root().Find("after")->GetString(), c.after);
    EXPECT_EQ(doc.root().Find("closed")->GetBool(), c.closed);
    EXPECT_EQ(doc.root().Find("note")->GetString(), c.note);
  }
}

// Checks how the judged action is put together: the defaults, which list entries are used, and
// where the principal comes from.
TEST(SuggestionRoutesTest, ReproofActionDefaults) {
  Fixture fx;
  fx.deps.Queue = NewQueue();
  Suggestion bare;
  // Only the id is set, so every part of the action has to come from a default.
  bare.id = "bare";
  fx.deps.Queue->Add(bare);
  Suggestion full = Blocking("full", "https://x.test/a\\*");
  // Two entries per list, to show that type and principal use the first entry while the data
  // classes keep both.
  full.rule.when.action_types = json::List<std::string>({"http_request", "tool_call"});
  full.rule.when.principals = json::List<std::string>({"agent-2", "agent-3"});
  full.rule.when.data_classes_any = json::List<std::string>({"pii", "secret"});
  // Must lose to "agent-2", the first principal the rule itself names.
  full.principal = "agent-1";
  fx.deps.Queue->Add(full);
  Suggestion targeted = Blocking("targeted", "t");
  targeted.principal = "agent-1";
  fx.deps.Queue->Add(targeted);
  // Rejected before the request, to show that a decided suggestion can still be re-proved.
  ASSERT_TRUE(fx.deps.Queue->Decide("targeted", kSuggestionRejected, "bob", "", base::Now()));
  fx.Start();

  // Nothing to go on: a tool call on an empty target by "agent"; no data classes key.
  testing::Response got = fx.Post("/api/suggestions/reprove", R"({"ID":"bare"})");
  EXPECT_EQ(got.body,
            "{\"exploit_id\":\"bare\",\"action\":{\"action_type\":\"tool_call\",\"target\":\"\","
            "\"principal\":\"agent\"},\"before\":\"allow\",\"after\":\"allow\",\"closed\":false,"
            "\"note\":\"" +
                std::string(kNoteOpen) + "\"}\n");
  // The first of each list, the whole data class list; the target without its escapes.
  got = fx.Post("/api/suggestions/reprove", R"({"id":"full"})");
  EXPECT_NE(got.body.find("\"action\":{\"action_type\":\"http_request\",\"target\":"
                          "\"https://x.test/a*\",\"data_classes\":[\"pii\",\"secret\"],"
                          "\"principal\":\"agent-2\"}"),
            std::string::npos)
      << got.body;
  // Any status; the suggestion's principal when the rule names none.
  got = fx.Post("/api/suggestions/reprove", R"({"id":"targeted"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("\"principal\":\"agent-1\""), std::string::npos) << got.body;

  got = fx.Post("/api/suggestions/reprove", R"({"id":"absent"})");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "{\"error\":\"exploit not found\"}\n");
  // Cut-off JSON is refused while decoding, with a 400, before any lookup.
  EXPECT_EQ(fx.Post("/api/suggestions/reprove", "[").status, 400);
  // Re-proving decides nothing, so none of the requests above may leave a record.
  EXPECT_TRUE(fx.Evidence().empty());
}

// Another writer commits between the approval's build and its commit: the approval is built again
// from the newer version once; a second race answers 409 and commits nothing.
TEST(SuggestionRoutesTest, ApprovalRacingAnotherWriter) {
  // An approval is built at most twice. One foreign commit uses up the first build and the second
  // succeeds; two foreign commits use up both.
  struct Case {
    const char* name;
    int in_window;  // commits the other writer makes after a build, before its commit
    int status;
  } cases[] = {
      {"one commit in between", 1, 200},
      {"a commit in between each build", 2, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookReset reset;
    // Atomic because the server runs the hook on a thread of its own while the test holds the
    // variable.
    std::atomic<int> builds{0};
    Fixture fx;
    fx.deps.Queue = NewQueue();
    fx.deps.Queue->Add(Blocking("s", "t"));
    // A second store on the fixture's data plays the other writer. Its commits don't pass through
    // the API, so the API's mutation lock can't hold them back.
    std::unique_ptr<policystore::Store> other = fx.OpenSecondStore();
    ASSERT_NE(other, nullptr);
    int others = 0;
    // Set before the server starts, so no request can read the hook while it is being assigned.
    api::approvalBuiltForTest = [&] {
      // With in_window 1, the first build is followed by a foreign commit and the second is left
      // alone. With 2, both builds are followed by one.
      if (++builds > c.in_window) return;
      ++others;
      const std::string id = "other-" + std::to_string(others);
      // Commits a whole policy with a single rule, so "other-2" replaces "other-1" and doesn't
      // join it.
      base::Result<policystore::VersionMeta> meta =
          other->Commit(PolicyYAML({{id, "deny", id}}), "cli", "policy apply");
      EXPECT_TRUE(meta.has_value()) << (meta ? "" : meta.error().message());
    };
    fx.Start();

    testing::Response got = fx.Post("/api/suggestions/approve", Body("s", "ok"));
    EXPECT_EQ(got.status, c.status) << got.body;
    // Two in both cases: the first build always loses its race, and after a second loss there is
    // no third try.
    EXPECT_EQ(builds.load(), 2);
    // Every build wrote its evidence first, each naming the version it meant to become.
    std::vector<events::Event> evidence = fx.Evidence();
    ASSERT_EQ(evidence.size(), 2u);
    // Built from version 1, so it names 2, a number the other writer then took. The rebuild starts
    // from version 2 and names 3.
    EXPECT_EQ(evidence[0].policy_version, 2);
    EXPECT_EQ(evidence[1].policy_version, 3);
    if (c.status == 200) {
      EXPECT_EQ(fx.store->CurrentVersion(), 3);
      // Built from the other writer's text: its rule is kept, behind the approved one.
      EXPECT_EQ(RuleIds(*fx.store), (std::vector<std::string>{"approved:s", "other-1"}));
      EXPECT_EQ(fx.store->History().back().author, kOperator);
      EXPECT_EQ(fx.deps.Queue->Get("s")->status, kSuggestionApproved);
    } else {
      EXPECT_EQ(got.body,
                "{\"error\":\"policy changed by another writer; reload and try again\"}\n");
      // Version 3 is here the other writer's second commit, not the approval; the rule ids on the
      // next line tell them apart.
      EXPECT_EQ(fx.store->CurrentVersion(), 3);
      EXPECT_EQ(RuleIds(*fx.store), std::vector<std::string>{"other-2"});
      // Losing the race leaves the suggestion open, so the operator can approve it again against
      // the newer policy.
      EXPECT_EQ(fx.deps.Queue->Get("s")->status, kSuggestionPending);
    }
  }
}

// Two approvals of one suggestion at once: one commits, the other finds it decided.
TEST(SuggestionRoutesTest, ConcurrentApprovalsDecideOnce) {
  Fixture fx;
  fx.deps.Queue = NewQueue();
  fx.deps.Queue->Add(Blocking("s", "t"));
  fx.Start();
  testing::Response answers[2];
  // Each thread writes only its own slot, and the slots are read after both joins, so they need no
  // lock.
  std::thread first([&] { answers[0] = fx.Post("/api/suggestions/approve", Body("s")); });
  std::thread second([&] { answers[1] = fx.Post("/api/suggestions/approve", Body("s")); });
  first.join();
  second.join();
  std::vector<int> statuses = {answers[0].status, answers[1].status};
  // Either request may win, so the statuses are sorted before comparing.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(fx.store->CurrentVersion(), 2);
  // The loser is turned away at the pending check and never reaches the builder, so only the
  // winner leaves evidence.
  EXPECT_EQ(fx.Evidence().size(), 1u);
  EXPECT_EQ(RuleIds(*fx.store), std::vector<std::string>{"approved:s"});
}

}  // namespace
}  // namespace korvane::control
