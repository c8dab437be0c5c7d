/*
 * Checks replay by building small events in memory, running them through policies parsed from
 * inline text, and comparing the diffs and tallies with hand-worked values. MustParse supplies the
 * engine and Recorded the baseline event, which a test then alters in the field it is about. The
 * policies are shaped so that the rule id or decision reveals which input reached the engine. The
 * last test marshals a Diff directly and needs no engine.
 */
#include "replay/replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"

namespace korvane::replay {
namespace {

// A parse failure is reported with the parser's message but does not stop the test; the null
// return does, through the ASSERT_TRUE(engine) that follows each call. Without that assertion
// Replay would go on with a null engine and deny every event, hiding the real cause.
policy::EnginePtr MustParse(const std::string& text) {
  base::Result<policy::EnginePtr> e = policy::Parse(text);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// The action type is fixed to "tool_call"; trace id, scores, classes and taint state keep their
// defaults, so a test that needs one sets it afterwards.
events::Event Recorded(std::string id, std::string target, std::string decision) {
  events::Event e;
  e.event_id = std::move(id);
  e.principal = "agent";
  e.action_type = "tool_call";
  e.target = std::move(target);
  e.decision = std::move(decision);
  return e;
}

// The replayed decision is chosen by the target: a tool named after a decision gets it.
constexpr const char* kByTarget = R"(id: by-target
default_decision: allow
rules:
  - id: d
    when: {targets: [deny]}
    decision: deny
  - id: e
    when: {targets: [escalate]}
    decision: escalate
  - id: r
    when: {targets: [redact]}
    decision: redact
)";

// Covers all sixteen pairs of the four decisions, plus two recorded texts outside that set. Each
// pair runs alone first, then all run together, so a wrong tally can be traced to its pair before
// the sums are compared.
TEST(ReplayTest, ClassifiesEveryRecordedAndReplayedPair) {
  struct Case {
    const char* recorded;
    const char* replayed;
    bool changed;
    int newly_denied;
    int newly_allowed;
  } cases[] = {
      {"allow", "allow", false, 0, 0},    {"allow", "redact", true, 0, 0},
      {"allow", "deny", true, 1, 0},      {"allow", "escalate", true, 1, 0},
      {"redact", "allow", true, 0, 0},    {"redact", "redact", false, 0, 0},
      {"redact", "deny", true, 1, 0},     {"redact", "escalate", true, 1, 0},
      {"deny", "allow", true, 0, 1},      {"deny", "redact", true, 0, 1},
      {"deny", "deny", false, 0, 0},      {"deny", "escalate", true, 0, 0},
      {"escalate", "allow", true, 0, 1},  {"escalate", "redact", true, 0, 1},
      {"escalate", "deny", true, 0, 0},   {"escalate", "escalate", false, 0, 0},
      // A recorded decision is compared as text, whatever wrote it.
      {"", "allow", true, 0, 0},          {"Deny", "deny", true, 1, 0},
  };
  policy::EnginePtr engine = MustParse(kByTarget);
  ASSERT_TRUE(engine);
  std::vector<events::Event> all;
  int changed = 0, denied = 0, allowed = 0;
  for (const Case& c : cases) {
    const std::string label = std::string(c.recorded) + " -> " + c.replayed;
    // The replayed column goes in as the target and the recorded column as the decision. For "deny
    // -> redact" the target redact matches rule r, so the diff is changed and newly_allowed is 1;
    // the target allow matches no rule and takes the default.
    std::vector<events::Event> one = {Recorded("ev", c.replayed, c.recorded)};
    Result r = Replay(one, engine, "candidate");
    EXPECT_EQ(r.total, 1) << label;
    EXPECT_EQ(r.changed_count, c.changed ? 1 : 0) << label;
    EXPECT_EQ(r.newly_denied, c.newly_denied) << label;
    EXPECT_EQ(r.newly_allowed, c.newly_allowed) << label;
    ASSERT_EQ(r.diffs.size(), 1u) << label;
    EXPECT_EQ(r.diffs[0].original_decision, c.recorded) << label;
    EXPECT_EQ(r.diffs[0].replayed_decision, c.replayed) << label;
    EXPECT_EQ(r.diffs[0].changed, c.changed) << label;
    all.push_back(one[0]);
    // Over the 18 rows these sums reach 14 changed, 5 newly denied and 4 newly allowed.
    changed += c.changed ? 1 : 0;
    denied += c.newly_denied;
    allowed += c.newly_allowed;
  }
  // The counts add up over one replay of all of them, and every event keeps its own diff in order.
  Result r = Replay(all, engine, "candidate");
  EXPECT_EQ(r.total, static_cast<std::int64_t>(all.size()));
  EXPECT_EQ(r.changed_count, changed);
  EXPECT_EQ(r.newly_denied, denied);
  EXPECT_EQ(r.newly_allowed, allowed);
  ASSERT_EQ(r.diffs.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(r.diffs[i].original_decision, all[i].decision) << i;
  }
  EXPECT_EQ(r.ChangedOnly().size(), static_cast<std::size_t>(changed));
  EXPECT_EQ(r.candidate_policy, "candidate");
}

// Each recorded input reaches the engine: one rule per input, each the only one that can match.
TEST(ReplayTest, RebuildsTheRecordedAction) {
  policy::EnginePtr engine = MustParse(R"(id: inputs
default_decision: allow
rules:
  - id: type
    when: {action_types: [mcp_call]}
    decision: deny
  - id: principal
    when: {principals: [intruder]}
    decision: deny
  - id: classes
    when: {data_classes_any: [pii.ssn]}
    decision: deny
  - id: ood
    when: {ood_min: 0.5}
    decision: deny
  - id: injection
    when: {injection_min: 0.5}
    decision: deny
  - id: tags
    when: {injection_tags_any: [injection.role_impersonation]}
    decision: deny
  - id: armed
    when: {trifecta_armed: true}
    decision: deny
)");
  ASSERT_TRUE(engine);
  struct Case {
    const char* rule;
    // Captureless lambdas convert to the plain function pointer. Each setter touches one field,
    // except the last, which leaves the baseline alone to show that it matches no rule by itself.
    void (*set)(events::Event&);
  } cases[] = {
      {"type", [](events::Event& e) { e.action_type = "mcp_call"; }},
      {"principal", [](events::Event& e) { e.principal = "intruder"; }},
      {"classes", [](events::Event& e) { e.data_classes = {"pii.ssn", "pii.email"}; }},
      {"ood", [](events::Event& e) { e.ood_score = 0.5; }},
      {"injection", [](events::Event& e) { e.injection_score = 0.9; }},
      {"tags", [](events::Event& e) { e.injection_tags = {"injection.role_impersonation"}; }},
      {"armed", [](events::Event& e) { e.trifecta_armed = true; }},
      {"<default>", [](events::Event&) {}},
  };
  for (const Case& c : cases) {
    events::Event e = Recorded("ev-1", "tool", "allow");
    e.trace_id = "tr-1";
    // Set in every row, though no rule tests the legs, so the "<default>" row also shows that they
    // trigger nothing here.
    e.trifecta_legs = {"private_data"};
    c.set(e);
    Result r = Replay({e}, engine, "candidate");
    ASSERT_EQ(r.diffs.size(), 1u);
    const Diff& d = r.diffs[0];
    EXPECT_EQ(d.replayed_rule_id, c.rule);
    // The std::string on one side makes this a text comparison; two const char* operands would
    // compare addresses.
    EXPECT_EQ(d.replayed_decision, c.rule == std::string("<default>") ? "allow" : "deny") << c.rule;
    EXPECT_EQ(d.event_id, "ev-1");
    EXPECT_EQ(d.trace_id, "tr-1");
    // Principal, action type and data classes are compared with the event because a setter may
    // have changed them; the id, trace and target stay fixed, so literals do.
    EXPECT_EQ(d.principal, e.principal);
    EXPECT_EQ(d.action_type, e.action_type);
    EXPECT_EQ(d.target, "tool");
    EXPECT_EQ(d.data_classes, e.data_classes) << c.rule;
  }
}

// Events carry no attributes, so attribute tests read every attribute as the empty text.
TEST(ReplayTest, AttributesAreEmpty) {
  policy::EnginePtr engine = MustParse(R"(id: attrs
default_decision: allow
rules:
  - id: needs-http
    when: {attributes: {url.scheme: ["http*"]}}
    decision: deny
  - id: no-host
    when: {attributes_none: {egress.url_host: ["?*"]}}
    decision: escalate
)");
  ASSERT_TRUE(engine);
  Result r = Replay({Recorded("ev", "navigate", "allow")}, engine, "candidate");
  ASSERT_EQ(r.diffs.size(), 1u);
  // An empty scheme fails "http*", so the first rule is passed over. "?*" needs at least one
  // character, so the empty host matches none of the patterns and the second rule applies; allow
  // to escalate then counts as newly denied.
  EXPECT_EQ(r.diffs[0].replayed_rule_id, "no-host");
  EXPECT_EQ(r.newly_denied, 1);
}

// Operator evidence events sit in the ring beside agent actions and are replayed like them.
TEST(ReplayTest, EvidenceEventsAreReplayed) {
  events::Event evidence = Recorded("pc-1", "policy", "allow");
  evidence.action_type = "policy_change";
  evidence.principal = "local-operator";
  evidence.request_summary = "policy commit requested (pre-activation): tighten";
  evidence.policy_version = 2;
  // The same evidence event stands on both sides of an agent action. Repeated ids are not merged:
  // three events give three diffs, and the two evidence copies fall to the default deny while the
  // tool call stays allowed.
  const std::vector<events::Event> ring = {evidence, Recorded("ev-2", "search", "allow"), evidence};

  policy::EnginePtr deny_default = MustParse(R"(id: strict
default_decision: deny
rules:
  - id: tools
    when: {action_types: [tool_call]}
    decision: allow
)");
  ASSERT_TRUE(deny_default);
  Result r = Replay(ring, deny_default, "candidate");
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.changed_count, 2);
  EXPECT_EQ(r.newly_denied, 2);
  json::List<Diff> changed = r.ChangedOnly();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].action_type, "policy_change");
  EXPECT_EQ(changed[0].target, "policy");
  EXPECT_EQ(changed[0].replayed_rule_id, "<default>");

  // Without an engine every action is denied fail-closed, evidence included.
  Result none = Replay(ring, policy::EnginePtr(), "none");
  // All three were recorded as allow, so each counts. The rule id is empty rather than
  // "<default>", which tells a missing engine apart from a policy whose default applied.
  EXPECT_EQ(none.newly_denied, 3);
  EXPECT_EQ(none.diffs[0].replayed_rule_id, "");
}

TEST(ReplayTest, NothingChangedAndEmptyInput) {
  policy::EnginePtr engine = MustParse(kByTarget);
  ASSERT_TRUE(engine);
  // Two ways to have no changes: no events at all, and two events whose decisions hold, "a"
  // through rule d and "b" through the default.
  for (const std::vector<events::Event>& input :
       {std::vector<events::Event>{}, {Recorded("a", "deny", "deny"), Recorded("b", "x", "allow")}}) {
    Result r = Replay(input, engine, "candidate");
    EXPECT_EQ(r.total, static_cast<std::int64_t>(input.size()));
    EXPECT_EQ(r.changed_count, 0);
    EXPECT_EQ(r.diffs.size(), input.size());
    json::List<Diff> changed = r.ChangedOnly();
    // An unset list marshals as null, so a ChangedOnly that returned a set but empty list would
    // fail here.
    EXPECT_FALSE(changed.is_set());
    EXPECT_EQ(json::Marshal(changed).value(), "null");
  }
}

// Pins field order, the omission of empty optional fields and the escaping of angle brackets in
// the rule id.
TEST(ReplayTest, DiffJSON) {
  Diff d;
  d.event_id = "ev";
  d.principal = "agent";
  d.action_type = "tool_call";
  d.target = "t";
  d.original_decision = "allow";
  d.replayed_decision = "deny";
  d.replayed_rule_id = "<default>";
  d.changed = true;
  EXPECT_EQ(json::Marshal(d).value(),
            R"({"event_id":"ev","principal":"agent","action_type":"tool_call","target":"t",)"
            R"("original_decision":"allow","replayed_decision":"deny",)"
            R"("replayed_rule_id":"\u003cdefault\u003e","changed":true})");
  // The same Diff is reused with the optional fields flipped: trace id and classes now appear and
  // the cleared rule id vanishes, while "changed" is written even when false. The decisions still
  // differ, as marshalling writes the stored flag and does not recompute it.
  d.trace_id = "tr";
  d.data_classes = {"pii.email"};
  d.replayed_rule_id.clear();
  d.changed = false;
  EXPECT_EQ(json::Marshal(d).value(),
            R"({"event_id":"ev","trace_id":"tr","principal":"agent","action_type":"tool_call",)"
            R"("target":"t","data_classes":["pii.email"],"original_decision":"allow",)"
            R"("replayed_decision":"deny","changed":false})");
}

}  // namespace
}  // namespace korvane::replay
