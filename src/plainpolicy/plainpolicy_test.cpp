#include "plainpolicy/plainpolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"
#include "plainpolicy/internal.h"
#include "policy/engine.h"

namespace korvane::plainpolicy {
namespace {

using policy::Rule;

// Reduces rules to their ids, so one comparison covers both membership and order and a failure
// prints a readable list.
std::vector<std::string> Ids(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(r.id);
  return out;
}

Rule Named(std::string id) {
  Rule r;
  r.id = std::move(id);
  r.decision = "allow";
  return r;
}

// Merges the recommended controls into a policy without rules, so its rules are exactly the 11
// compiled ones. The "allow" default is what the "<default>" cases of the last test expect to see.
policy::Policy Baseline() {
  policy::Policy p;
  p.version = "1.0";
  p.id = "korvane-recommended";
  p.name = "Korvane Recommended baseline";
  p.default_decision = "allow";
  p.on_error = "deny";
  return MergeControls(p, Recommended());
}

// Ids, decisions, reasons, tags and descriptions are written out here instead of being taken from
// the implementation, so any change of wording or order shows up as a failure.
TEST(CompileTest, RecommendedGivesTheFixedRulesInOrder) {
  const std::vector<Rule> rules = Compile(Recommended());
  struct Want {
    const char* id;
    const char* decision;
    const char* reason;
    std::vector<std::string> owasp;
    const char* description;
  };
  const std::vector<std::string> excessive = {"AAI-excessive-agency"};
  const std::vector<std::string> trifecta = {"AAI-prompt-injection",
                                             "AAI-sensitive-information-disclosure"};
  // Seven protection rules come first, then four action rules. "read_database" and "browse_web"
  // are missing because Recommended sets them to "allow", which compiles to no rule.
  const Want want[] = {
      {"plain:protect:block_personal_info", "deny",
       "Personal info detected in an outbound action; blocked from leaving.",
       {"AAI-sensitive-information-disclosure", "AAI-excessive-agency"},
       "Block personal info and credentials (SSNs, cards, emails, phone numbers, api "
       "keys/passwords) from leaving via any tool."},
      {"plain:protect:ask_before_external", "escalate",
       "Data leaving for an outside service is held for your approval.", excessive,
       "Ask for approval before sending data to an outside service."},
      {"plain:protect:require_approval_irreversible", "escalate",
       "Irreversible action held for human approval.", excessive,
       "Require human approval for irreversible actions (deleting data, payments, force-push)."},
      {"plain:protect:require_approval_irreversible.mcp", "escalate",
       "irreversible MCP operation; approve it explicitly", excessive,
       "Require human approval for irreversible MCP tool calls (mcp__*__delete*, remove*, drop*, "
       "force_push*, transfer*, pay*)."},
      {"plain:protect:block_prompt_injection", "escalate",
       "Content carries a prompt injection; held for review.", {"AAI-prompt-injection"},
       "Hold retrieved content that carries a prompt injection."},
      {"plain:protect:block_lethal_trifecta", "escalate",
       "Session has private data and untrusted content; destination is not approved.", trifecta,
       "Hold outbound tool/MCP calls from a session holding private data that has seen untrusted "
       "content."},
      {"plain:protect:block_lethal_trifecta.navigate", "escalate",
       "Session has private data and untrusted content; destination is not approved.", trifecta,
       "Hold navigation that could itself carry data out, from a session holding private data "
       "that has seen untrusted content."},
      {"plain:action:send_email", "escalate", "Send email set to ask.", excessive,
       "Per-action control for Send email: ask"},
      {"plain:action:call_payment", "deny", "Call payment API set to block.", excessive,
       "Per-action control for Call payment API: block"},
      {"plain:action:push_code", "escalate", "Push code set to ask.", excessive,
       "Per-action control for Push code: ask"},
      {"plain:action:delete_files", "deny", "Delete files set to block.", excessive,
       "Per-action control for Delete files: block"},
  };
  // Must stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(rules.size(), std::size(want));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].id, want[i].id);
    EXPECT_EQ(rules[i].decision, want[i].decision) << want[i].id;
    EXPECT_EQ(rules[i].reason, want[i].reason) << want[i].id;
    EXPECT_EQ(rules[i].owasp, want[i].owasp) << want[i].id;
    EXPECT_EQ(rules[i].description, want[i].description) << want[i].id;
    EXPECT_TRUE(rules[i].redact_classes.empty());
  }

  using V = std::vector<std::string>;
  const V outbound = {"tool_call", "mcp_call"};
  const V internal_hosts = {"localhost", "127.0.0.1"};
  // The conditions are checked by position: 0 to 6 are the protection rules, and 7 is the first
  // action rule. `m` is reset between checks so that conditions from one rule do not carry over
  // into the next.
  policy::Match m;
  m.action_types = outbound;
  m.data_classes_any = {"pii.ssn", "pii.email", "pii.credit_card", "pii.phone", "pii.credential"};
  EXPECT_EQ(rules[0].when, m);
  m = {};
  m.action_types = outbound;
  m.targets = {"external-data", "external-*"};
  EXPECT_EQ(rules[1].when, m);
  m = {};
  // No action types are expected here, in contrast to the MCP companion rule at index 3.
  m.targets = {"delete-files", "payment-api", "git-push"};
  EXPECT_EQ(rules[2].when, m);
  m = {};
  m.action_types = outbound;
  m.targets = {"mcp__*__delete*", "mcp__*__remove*", "mcp__*__drop*", "mcp__*__force_push*",
               "mcp__*__transfer*", "mcp__*__pay*"};
  EXPECT_EQ(rules[3].when, m);
  m = {};
  m.injection_min = 0.7;
  EXPECT_EQ(rules[4].when, m);
  m = {};
  m.action_types = outbound;
  m.trifecta_armed = true;
  m.attributes_none["egress.url_host"] = internal_hosts;
  EXPECT_EQ(rules[5].when, m);
  m = {};
  m.action_types = {"navigate"};
  m.trifecta_armed = true;
  m.attributes["egress.has_query"] = {"true"};
  m.attributes_none["egress.url_host"] = internal_hosts;
  EXPECT_EQ(rules[6].when, m);
  // One action rule stands for the rest, since they share one builder and differ in target, label
  // and mode.
  m = {};
  m.targets = {"send-email"};
  EXPECT_EQ(rules[7].when, m);
}

TEST(CompileTest, StrictAndEmptyControls) {
  const std::vector<Rule> strict = Compile(Strict());
  // Seven rules from the five protections plus one for each of the six actions, none of which
  // Strict leaves at "allow".
  ASSERT_EQ(strict.size(), 13u);
  const std::vector<std::string> ids = Ids(strict);
  // Skips the seven protection rules to compare the action rules alone.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 7, ids.end()),
            (std::vector<std::string>{"plain:action:send_email", "plain:action:read_database",
                                      "plain:action:call_payment", "plain:action:browse_web",
                                      "plain:action:push_code", "plain:action:delete_files"}));
  EXPECT_EQ(strict[8].decision, "escalate");  // read_database: ask
  EXPECT_EQ(strict[8].when.targets, std::vector<std::string>{"database"});

  // Each entry is a different reason to produce nothing: a protection that is off, an unknown
  // protection that is on, "allow", an empty mode, a mode in the wrong case, and an unknown action
  // with a valid mode.
  Controls off;
  off.preset = "strict";  // ignored
  off.protections = {{"block_personal_info", false}, {"unknown", true}};
  off.actions = {{"send_email", "allow"}, {"browse_web", ""}, {"push_code", "Block"}, {"x", "block"}};
  EXPECT_TRUE(Compile(off).empty());
}

TEST(MergeTest, MergeRulesOrdersByPrecedence) {
  // The merge drops "plain:protect:old" and appends P and Q, giving X, A, Y, C, P, Q with ranks 4,
  // 0, 4, 2, 1, 3. Sorting yields A, P, C, Q, X, Y, and X stays ahead of Y because the sort is
  // stable.
  const std::vector<Rule> current = {Named("X"), Named("approved:A"), Named("plain:protect:old"),
                                     Named("Y"), Named("connector:C")};
  const std::vector<Rule> merged =
      MergeRules(current, "plain:", {Named("plain:protect:P"), Named("plain:action:Q")});
  EXPECT_EQ(Ids(merged), (std::vector<std::string>{"approved:A", "plain:protect:P", "connector:C",
                                                   "plain:action:Q", "X", "Y"}));
  // Merging under another namespace replaces only that family.
  const std::vector<Rule> connectors = MergeRules(merged, "connector:", {Named("connector:D")});
  // D was appended last but takes the place C had, since its rank puts it between the two plain
  // families.
  EXPECT_EQ(Ids(connectors), (std::vector<std::string>{"approved:A", "plain:protect:P",
                                                       "connector:D", "plain:action:Q", "X", "Y"}));
}

TEST(MergeTest, PrecedenceByPrefix) {
  // Covers the bare prefixes, a missing colon, the wrong case, an empty id, and "plain:" ids
  // outside the two ranked families, which fall to rank 4.
  struct Case {
    const char* id;
    int want;
  } cases[] = {
      {"approved:", 0},       {"approved:x", 0},     {"plain:protect:", 1}, {"plain:protect:x", 1},
      {"connector:x", 2},     {"connectorx", 4},     {"plain:action:x", 3}, {"plain:", 4},
      {"plain:other", 4},     {"grant:bot", 4},      {"", 4},               {"Approved:x", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::Precedence(c.id), c.want) << c.id;
}

TEST(MergeTest, MergeControlsKeepsThePolicyAndItsOtherRules) {
  policy::Policy p;
  p.version = "3";
  p.id = "p";
  p.name = "n";
  p.default_decision = "escalate";
  p.on_error = "allow";
  // Two of these four ids start with "plain:" and are replaced. "plain:x" goes as well, although
  // it belongs to no control.
  p.rules = {Named("mine"), Named("plain:action:send_email"), Named("approved:s"), Named("plain:x")};
  policy::Policy merged = MergeControls(p, Recommended());
  EXPECT_EQ(merged.version, "3");
  EXPECT_EQ(merged.name, "n");
  EXPECT_EQ(merged.default_decision, "escalate");
  EXPECT_EQ(merged.on_error, "allow");
  // 11 compiled rules plus the two that were kept, "approved:s" and "mine".
  ASSERT_EQ(merged.rules.size(), 13u);
  EXPECT_EQ(merged.rules.front().id, "approved:s");
  // Moved from first to last, because an id without a known prefix has the highest rank number.
  EXPECT_EQ(merged.rules.back().id, "mine");
  EXPECT_EQ(AdvancedOnlyRules(merged).size(), 2u);

  // Empty controls compile to no rules, so merging them removes the plain rules and leaves the
  // others in place.
  policy::Policy cleared = MergeControls(merged, Controls{});
  EXPECT_EQ(Ids(cleared.rules), (std::vector<std::string>{"approved:s", "mine"}));
}

TEST(DecompileTest, ReadsBackTheControls) {
  policy::Policy base;
  base.id = "p";
  Controls strict = Decompile(MergeControls(base, Strict()));
  EXPECT_EQ(strict, Strict());
  EXPECT_EQ(Decompile(Baseline()), Recommended());

  // Starts from Strict and turns one protection off, which leaves the label "strict" on controls
  // that no longer match that preset.
  Controls one_off = Strict();
  one_off.protections["block_prompt_injection"] = false;
  Controls back = Decompile(MergeControls(base, one_off));
  EXPECT_EQ(back.preset, "custom");
  EXPECT_FALSE(back.protections.at("block_prompt_injection"));
  // The label is the one expected difference. Aligning it lets the comparison cover both maps in
  // full.
  back.preset = one_off.preset;
  EXPECT_EQ(back, one_off);

  // Every protection key and action key is present in what Decompile returns.
  Controls none = Decompile(base);
  // With every protection off, the controls match neither preset.
  EXPECT_EQ(none.preset, "custom");
  EXPECT_EQ(none.protections.size(), 5u);
  EXPECT_EQ(none.actions.size(), 6u);
}

TEST(DecompileTest, EdgeCases) {
  policy::Policy p;
  p.id = "p";
  // The suffixed rule stands alone here, without its main rule, and must not switch the protection
  // on.
  Rule nav = Named("plain:protect:block_lethal_trifecta.navigate");
  Rule redact = Named("plain:action:send_email");
  // A decision that no action mode stands for; it is expected to read as "allow".
  redact.decision = "redact";
  Rule later = Named("plain:action:push_code");
  later.decision = "deny";
  Rule latest = Named("plain:action:push_code");
  latest.decision = "escalate";
  // "push_code" appears twice, deny before escalate, to show that the later rule decides. The last
  // id has the action prefix but an unknown key, so it must not add an entry to the map.
  p.rules = {nav, redact, later, latest, Named("plain:action:unknown")};
  Controls c = Decompile(p);
  EXPECT_FALSE(c.protections.at("block_lethal_trifecta"));
  EXPECT_EQ(c.actions.at("send_email"), "allow");
  EXPECT_EQ(c.actions.at("push_code"), "ask");
  EXPECT_EQ(c.actions.count("unknown"), 0u);

  // Missing allow entries still read as the recommended preset.
  Controls partial = Recommended();
  partial.actions.erase("read_database");
  partial.actions.erase("browse_web");
  // An arbitrary name, to show that detection goes by the values and not by the label.
  partial.preset = "whatever";
  EXPECT_EQ(internal::DetectPreset(partial), "recommended");
}

TEST(PresetTest, NamesAndKeys) {
  ASSERT_TRUE(Preset("strict").has_value());
  EXPECT_EQ(Preset("strict")->preset, "strict");
  EXPECT_EQ(Preset("recommended"), Recommended());
  EXPECT_FALSE(Preset("Strict").has_value());
  EXPECT_FALSE(Preset("RECOMMENDED").has_value());
  // "custom" is a label that detection returns, not a preset with controls of its own, so asking
  // for it gives nothing.
  EXPECT_FALSE(Preset("custom").has_value());
  EXPECT_EQ(ProtectionKeys(),
            (std::vector<std::string>{"block_personal_info", "ask_before_external",
                                      "require_approval_irreversible", "block_prompt_injection",
                                      "block_lethal_trifecta"}));
  EXPECT_EQ(ActionKeys(), (std::vector<std::string>{"send_email", "read_database", "call_payment",
                                                    "browse_web", "push_code", "delete_files"}));
  EXPECT_EQ(ActionLabel("call_payment"), "Call payment API");
  EXPECT_EQ(ActionLabel("browse_web"), "Browse the web");
  // An unknown key comes back unchanged, so a caller always has some text to show.
  EXPECT_EQ(ActionLabel("other"), "other");
}

TEST(ControlsJsonTest, WritesAllThreeKeys) {
  // Default controls still write all three keys, with an empty string and empty objects in place
  // of values.
  base::Result<std::string> empty = json::Marshal(Controls{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{\"preset\":\"\",\"protections\":{},\"actions\":{}}");
  Controls c;
  c.preset = "custom";
  // Inserted as b, then a, but the text below has "a" first, because std::map iterates in key
  // order. That makes the output independent of insertion order.
  c.protections = {{"b", true}, {"a", false}};
  c.actions = {{"send_email", "ask"}};
  base::Result<std::string> text = json::Marshal(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"preset\":\"custom\",\"protections\":{\"a\":false,\"b\":true},\"actions\":{"
            "\"send_email\":\"ask\"}}");
  base::Result<Controls> back = json::Unmarshal<Controls>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

// The built-in baseline encodes, validates and decides as the controls say; protections come
// before per-action controls, so "require approval" holds a delete that the action control blocks.
TEST(BaselineTest, EncodesValidatesAndDecides) {
  // The same text feeds both the engine and the decoder, so the checks below apply to what
  // survives encoding and not to the policy in memory.
  base::Result<std::string> yaml = policy::Encode(Baseline());
  ASSERT_TRUE(yaml.has_value());
  base::Result<policy::EnginePtr> engine = policy::Parse(*yaml);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  base::Result<policy::Policy> decoded = policy::DecodePolicy(*yaml);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(Decompile(*decoded), Recommended());

  struct Case {
    const char* name;
    policy::Action action;
    const char* rule;
    const char* decision;
  };
  // Builds an action with just a type, a target and a fixed principal; the cases below add the
  // data classes, scores or attributes they are about.
  auto act = [](std::string type, std::string target) {
    policy::Action a;
    a.type = std::move(type);
    a.target = std::move(target);
    a.principal = "agent";
    return a;
  };
  // This target also fits the "send_email" action rule, which would ask. The personal-info rule
  // ranks earlier, so the expected result is a deny.
  policy::Action pii = act("tool_call", "send-email");
  pii.data_classes = {"pii.email"};
  // "fetch" fits none of the target lists, which leaves the armed session and the outside host to
  // decide.
  policy::Action armed = act("mcp_call", "fetch");
  armed.trifecta_armed = true;
  armed.attributes["egress.url_host"] = "evil.test";
  // Differs from `armed` in the host alone, so the change from "escalate" to the default comes
  // from the internal-host exemption.
  policy::Action armed_local = armed;
  armed_local.attributes["egress.url_host"] = "localhost";
  policy::Action injected = act("retrieval", "doc");
  // Exactly the rule's minimum, to show that the bound is inclusive.
  injected.injection_score = 0.7;
  // Each case names the rule that must decide, not just the decision, since several rules share
  // "escalate". "external-crm" is caught by the glob "external-*". In "mcp__fs__delete_tree" the
  // first star of "mcp__*__delete*" covers "fs" and the second "_tree". "web" reaches the default
  // because "browse_web" is "allow" and so has no rule.
  const Case cases[] = {
      {"pii leaves", pii, "plain:protect:block_personal_info", "deny"},
      {"external", act("tool_call", "external-crm"), "plain:protect:ask_before_external",
       "escalate"},
      {"delete is held, not blocked", act("tool_call", "delete-files"),
       "plain:protect:require_approval_irreversible", "escalate"},
      {"mcp delete", act("mcp_call", "mcp__fs__delete_tree"),
       "plain:protect:require_approval_irreversible.mcp", "escalate"},
      {"injection", injected, "plain:protect:block_prompt_injection", "escalate"},
      {"trifecta", armed, "plain:protect:block_lethal_trifecta", "escalate"},
      {"trifecta to localhost", armed_local, "<default>", "allow"},
      {"email", act("tool_call", "send-email"), "plain:action:send_email", "escalate"},
      {"web", act("navigate", "web"), "<default>", "allow"},
  };
  for (const Case& c : cases) {
    policy::Result r = (*engine)->Evaluate(c.action);
    EXPECT_EQ(r.rule_id, c.rule) << c.name;
    EXPECT_EQ(r.decision, c.decision) << c.name;
    // The policy id is reported for default results as well as for matched rules.
    EXPECT_EQ(r.policy_id, "korvane-recommended");
  }
}

}  // namespace
}  // namespace korvane::plainpolicy
