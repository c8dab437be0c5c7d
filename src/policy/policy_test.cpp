/*
 * Exercises the policy code from the outside: validation through a table of spoiled policies,
 * decoding and encoding through YAML texts, and grants through temporary files and hand-built
 * values. Most checks compare whole error messages, so changing a message's wording or the order
 * of checks in the code under test means changing the expectations here as well. Where a cause
 * must survive wrapping, base::Is is used in addition to the text.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "policy/glob.h"
#include "yaml/node.h"

namespace korvane::policy {
namespace {

// A rule that passes every check, to be spoiled one field at a time.
Rule GoodRule(std::string id) {
  // The action type is there for a reason: it scopes the rule, so that adding trifecta_armed false
  // to it stays valid.
  Rule r;
  r.id = std::move(id);
  r.decision = "deny";
  r.when.action_types = {"tool_call"};
  return r;
}

// The ids p1 and r0 reappear in the expected messages, so they cannot be renamed here alone. Other
// policy fields stay empty, which Validate accepts.
Policy GoodPolicy() {
  Policy p;
  p.id = "p1";
  p.rules = {GoodRule("r0")};
  return p;
}

// One row: spoil changes a fresh valid policy in place, and message is the complete text expected
// from Validate.
struct ValidationCase {
  std::string name;
  std::function<void(Policy&)> spoil;
  std::string message;  // empty: valid
};

// Rows that break two things at once pin down the order of the checks, since only the first
// failure is returned.
TEST(ValidateTest, ChecksInOrderWithFixedMessages) {
  // Written out in sorted order instead of being joined from KnownInjectionTags, so that a change
  // to the list or its order shows up as a failure.
  const std::string tags =
      "injection.boundary_escape, injection.encoded_instruction, injection.encoded_payload, "
      "injection.exfil_directive, injection.hidden_text, injection.instruction_override, "
      "injection.markdown_exfil, injection.obfuscation, injection.role_impersonation, "
      "injection.tool_coercion";
  const ValidationCase cases[] = {
      {"valid", [](Policy&) {}, ""},
      {"missing id", [](Policy& p) { p.id.clear(); }, "policy: missing id"},
      {"missing id comes first", [](Policy& p) { p.id.clear(); p.default_decision = "nope"; },
       "policy: missing id"},
      {"bad default", [](Policy& p) { p.default_decision = "Allow"; },
       "policy p1: invalid default_decision \"Allow\""},
      {"redact default", [](Policy& p) { p.default_decision = "redact"; },
       "policy p1: default_decision cannot be redact"},
      {"escalate default", [](Policy& p) { p.default_decision = "escalate"; }, ""},
      {"bad on_error", [](Policy& p) { p.on_error = "escalate"; },
       "policy p1: on_error must be \"deny\" or \"allow\", got \"escalate\""},
      {"on_error allow", [](Policy& p) { p.on_error = "allow"; }, ""},
      {"rule missing id", [](Policy& p) { p.rules.push_back(GoodRule("")); },
       "policy p1: rule[1] missing id"},
      {"duplicate rule id", [](Policy& p) { p.rules.push_back(GoodRule("r0")); },
       "policy p1: duplicate rule id \"r0\""},
      {"missing decision", [](Policy& p) { p.rules[0].decision.clear(); },
       "policy p1: rule r0 invalid decision \"\""},
      {"unknown decision", [](Policy& p) { p.rules[0].decision = "block"; },
       "policy p1: rule r0 invalid decision \"block\""},
      {"bad target glob", [](Policy& p) { p.rules[0].when.targets = {"ok", "[x"}; },
       "policy p1: rule r0 bad glob \"[x\": syntax error in pattern"},
      {"targets before principals",
       [](Policy& p) {
         // Both globs are bad, and principals is assigned first, so the expected "[t" shows that
         // the result depends on the order of the checks and not on the order of assignment.
         p.rules[0].when.principals = {"[p"};
         p.rules[0].when.targets = {"[t"};
       },
       "policy p1: rule r0 bad glob \"[t\": syntax error in pattern"},
      {"principals before targets_none",
       [](Policy& p) {
         // The match declares targets_none before principals, yet principals is expected to be
         // reported first.
         p.rules[0].when.targets_none = {"[n"};
         p.rules[0].when.principals = {"[p"};
       },
       "policy p1: rule r0 bad glob \"[p\": syntax error in pattern"},
      {"bad attribute glob", [](Policy& p) { p.rules[0].when.attributes["k"] = {"\\"}; },
       "policy p1: rule r0 bad glob \"\\\\\": syntax error in pattern"},
      {"bad attributes_none glob", [](Policy& p) { p.rules[0].when.attributes_none["k"] = {"[]"}; },
       "policy p1: rule r0 bad glob \"[]\": syntax error in pattern"},
      {"injection_min above 1", [](Policy& p) { p.rules[0].when.injection_min = 1.5; },
       "policy p1: rule r0 injection_min 1.5 out of range [0,1] (a threshold above 1 can never "
       "match, silently disabling the rule)"},
      {"injection_min negative", [](Policy& p) { p.rules[0].when.injection_min = -0.1; },
       "policy p1: rule r0 injection_min -0.1 out of range [0,1] (a threshold above 1 can never "
       "match, silently disabling the rule)"},
      {"injection_min NaN",
       [](Policy& p) { p.rules[0].when.injection_min = std::numeric_limits<double>::quiet_NaN(); },
       "policy p1: rule r0 injection_min NaN out of range [0,1] (a threshold above 1 can never "
       "match, silently disabling the rule)"},
      {"injection_min 1", [](Policy& p) { p.rules[0].when.injection_min = 1; }, ""},
      {"injection before ood",
       [](Policy& p) {
         // Both thresholds are out of range; ood_min must stay unreported until injection_min has
         // passed.
         p.rules[0].when.ood_min = 2;
         p.rules[0].when.injection_min = 2;
       },
       "policy p1: rule r0 injection_min 2 out of range [0,1] (a threshold above 1 can never "
       "match, silently disabling the rule)"},
      {"ood_min above 1", [](Policy& p) { p.rules[0].when.ood_min = 1e+06; },
       "policy p1: rule r0 ood_min 1e+06 out of range [0,1]"},
      {"unknown tag", [](Policy& p) { p.rules[0].when.injection_tags_any = {"injection.hidden_text", "jailbreak"}; },
       "policy p1: rule r0 unknown injection tag \"jailbreak\" (valid: " + tags + ")"},
      {"unarmed alone",
       [](Policy& p) {
         // Resetting the clause drops the action type from GoodRule, which would otherwise scope
         // the rule and make it valid.
         p.rules[0].when = Match{};
         p.rules[0].when.trifecta_armed = false;
       },
       "policy p1: rule r0 has trifecta_armed: false as its only predicate, which matches every "
       "un-armed action; scope it with action_types/targets/principals"},
      {"unarmed with action types", [](Policy& p) { p.rules[0].when.trifecta_armed = false; }, ""},
      {"unarmed with an empty attribute key",
       [](Policy& p) {
         // The key has no globs and so restricts nothing when matching, but its presence is enough
         // for the rule to count as scoped.
         p.rules[0].when = Match{};
         p.rules[0].when.trifecta_armed = false;
         p.rules[0].when.attributes["k"] = {};
       },
       ""},
      {"armed alone",
       [](Policy& p) {
         // The same bare clause with true instead of false is accepted, so the refusal hangs on
         // the value and not on the predicate standing alone.
         p.rules[0].when = Match{};
         p.rules[0].when.trifecta_armed = true;
       },
       ""},
      {"empty when", [](Policy& p) { p.rules[0].when = Match{}; }, ""},
  };
  for (const ValidationCase& c : cases) {
    // Each row starts from a new policy, so no row sees what an earlier one changed.
    Policy p = GoodPolicy();
    c.spoil(p);
    base::Status s = p.Validate();
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      // ASSERT leaves the test at once, which is needed because the next line reads error(), and
      // that is valid only on a failure.
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.message) << c.name;
    }
  }
}

// The table compares text only; this test checks that the glob error is still reachable as a cause
// through the added policy and rule context.
TEST(ValidateTest, BadGlobWrapsErrBadPattern) {
  Policy p = GoodPolicy();
  // The bracket opens a character class that is never closed.
  p.rules[0].when.targets = {"a["};
  base::Status s = p.Validate();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrBadPattern));
}

TEST(KnownInjectionTagsTest, TenSortedTags) {
  const auto& tags = KnownInjectionTags();
  ASSERT_EQ(tags.size(), 10u);
  // The lookup in rule validation is a binary search, so an unsorted list could make it reject a
  // known tag.
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
  // The literal list begins with a different tag, so finding this one in front shows that the sort
  // has run.
  EXPECT_EQ(tags.front(), "injection.boundary_escape");
  EXPECT_EQ(tags.back(), "injection.tool_coercion");
}

TEST(DecodePolicyTest, ReadsEveryField) {
  // Each key gets a value that differs from its default, so a field that is lost in decoding or
  // encoding cannot go unnoticed in the final comparison.
  const char* text = R"(version: "2"
id: p
name: Demo
default_decision: allow
on_error: deny
rules:
  - id: r1
    description: d
    when:
      action_types: [tool_call]
      targets: ["a*"]
      targets_none: [b]
      principals: [bot]
      data_classes_any: [pii.email]
      data_classes_all: [x]
      data_classes_none: [y]
      ood_min: 0.5
      injection_min: 1
      injection_tags_any: [injection.hidden_text]
      trifecta_armed: false
      attributes: {egress.url_host: ["*.example.com"]}
      attributes_none: {k: []}
    decision: redact
    reason: why
    owasp: [AAI-x]
    redact_classes: [pii.email]
)";
  // Only decoding is tested here; Validate is not called on the result.
  base::Result<Policy> p = DecodePolicy(text);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->version, "2");
  EXPECT_EQ(p->default_decision, "allow");
  // Must stop the test on a mismatch, because the next line takes a reference to the first rule.
  ASSERT_EQ(p->rules.size(), 1u);
  const Rule& r = p->rules[0];
  EXPECT_EQ(r.when.ood_min, 0.5);
  // The document writes a plain integer 1, which the decoder has to accept for a double.
  EXPECT_EQ(r.when.injection_min, 1.0);
  // Presence and value are checked separately, because an explicit false differs from an absent
  // key.
  ASSERT_TRUE(r.when.trifecta_armed.has_value());
  EXPECT_FALSE(*r.when.trifecta_armed);
  EXPECT_EQ(r.when.attributes.at("egress.url_host"), std::vector<std::string>{"*.example.com"});
  // A key with an empty list must be kept, since validation treats its presence as scoping.
  EXPECT_EQ(r.when.attributes_none.count("k"), 1u);
  EXPECT_EQ(r.redact_classes, std::vector<std::string>{"pii.email"});

  // Encode writes every key and reads back to the same policy.
  base::Result<std::string> out = Encode(*p);
  ASSERT_TRUE(out.has_value());
  base::Result<Policy> back = DecodePolicy(*out);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *out;
  // The defaulted operator== compares member by member, down to the match clause, so one lost
  // value in the round trip fails here.
  EXPECT_EQ(*back, *p);
}

// Covers the opposite end from the test above: nearly everything is unset, and the keys must be
// written all the same.
TEST(DecodePolicyTest, EncodeWritesEmptyKeysAndRoundTrips) {
  Policy p;
  p.id = "p";
  Rule r;
  r.id = "r";
  r.decision = "allow";
  p.rules = {r};
  base::Result<std::string> out = Encode(p);
  ASSERT_TRUE(out.has_value());
  // These are plain substring searches over the whole output, so they prove that a key is written
  // but not where or with what value. They need the output to hold the keys even though the fields
  // are empty.
  for (const char* key : {"version:", "name:", "default_decision:", "on_error:", "description:",
                          "when:", "action_types:", "targets_none:", "ood_min:", "trifecta_armed:",
                          "attributes_none:", "owasp:", "redact_classes:"}) {
    EXPECT_NE(out->find(key), std::string::npos) << key << " missing in\n" << *out;
  }
  base::Result<Policy> back = DecodePolicy(*out);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
  // An unset optional is written as a key too, and it must come back unset and not as false, which
  // would add a predicate to the rule.
  EXPECT_FALSE(back->rules[0].when.trifecta_armed.has_value());
}

// Strictness protects the meaning of a rule: if the misspelt key target were ignored instead of
// refused, the rule would lose its target condition and match more actions than written.
TEST(DecodePolicyTest, IsStrict) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"id: p\nunknown: 1\n",
       "policy: decode yaml: yaml: unmarshal errors:\n  line 2: field unknown not found in type "
       "policy.Policy"},
      {"id: p\nrules:\n  - id: r\n    decision: deny\n    when:\n      target: [a]\n",
       "policy: decode yaml: yaml: unmarshal errors:\n  line 6: field target not found in type "
       "policy.Match"},
      {"id: p\nid: q\n",
       "policy: decode yaml: yaml: unmarshal errors:\n  line 2: mapping key \"id\" already defined "
       "at line 1"},
      {"id: p\nrules:\n  - id: r\n    when:\n      ood_min: high\n",
       "policy: decode yaml: yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `high` into "
       "float64"},
      {"id: p\nrules: {}\n",
       "policy: decode yaml: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into "
       "[]policy.Rule"},
      {"", "policy: decode yaml: EOF"},
      {"# only a comment\n", "policy: decode yaml: EOF"},
  };
  for (const Case& c : cases) {
    base::Result<Policy> p = DecodePolicy(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
  // An empty text needs a recognisable cause as well as the EOF wording, so that callers can tell
  // a missing document from a malformed one.
  base::Result<Policy> eof = DecodePolicy("");
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(base::Is(eof.error(), yaml::ErrNoDocument));
}

TEST(DecodePolicyTest, KeepsValuesAsWrittenAndReadsOnlyTheFirstDocument) {
  base::Result<Policy> p = DecodePolicy("id: ' P '\ndefault_decision: DENY\n---\nid: second\n");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The quoted spaces survive, so no trimming takes place.
  EXPECT_EQ(p->id, " P ");
  // Decoding succeeds although Validate would refuse this upper-case value; the two steps are
  // separate, and neither corrects it.
  EXPECT_EQ(p->default_decision, "DENY");
}

TEST(DecodePolicyTest, RefusesExcessiveAliasing) {
  // Each level doubles the previous one; expanded, the last alias would be billions of nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds 10 scalars and each later level lists the one before it ten times: a1 expands to 100,
  // a2 to 1000, and a11 to 10^12, from only a few hundred bytes of text.
  for (int i = 1; i < 12; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The separator is left out before the first alias, giving for instance "a1: &a1 [*a0, *a0,
    // ...]".
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  base::Result<Policy> p = DecodePolicy(text);
  ASSERT_FALSE(p.has_value());
  // The keys a0 to a11 are also unknown to the policy, yet the aliasing error is the one expected.
  EXPECT_EQ(p.error().message(), "policy: decode yaml: yaml: document contains excessive aliasing");
}

// Gives each test its own directory, created before the body runs and removed after it, also when
// an assertion ends the body early.
class GrantsFileTest : public ::testing::Test {
 protected:
  // The file name is fixed, so each call replaces the previous text; load one file before writing
  // the next.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/grants.yaml";
    // EXPECT is used because the function returns a value, and ASSERT works only in functions
    // returning void.
    EXPECT_TRUE(base::WriteFileMode(path, text, 0600).has_value());
    return path;
  }
  void SetUp() override {
    // Unique per run: two copies of the suite may run at once (two checkouts, repeated runs).
    dir_ = ::testing::TempDir() + "/grants_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + base::NewID();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(GrantsFileTest, LoadsAndChecksEntries) {
  // The second entry has no allow_targets, which is legal: only the principal is required.
  base::Result<Grants> g = LoadGrants(Write(
      "grants:\n  - principal: bot\n    allow_targets: [\"repo-*\"]\n  - principal: other\n"));
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->Principals(), (std::vector<std::string>{"bot", "other"}));
  EXPECT_EQ(g->AllowedFor("bot"), std::vector<std::string>{"repo-*"});
  // The argument is compared as text and not as a pattern, so "bo*" does not find bot.
  EXPECT_TRUE(g->AllowedFor("bo*").empty());
  EXPECT_TRUE(g->AllowedFor("nobody").empty());

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"grants:\n  - allow_targets: [a]\n", "grants: entry 0 missing principal"},
      {"grants:\n  - principal: a\n  - principal: \"\"\n", "grants: entry 1 missing principal"},
      {"grants:\n  - principal: a\n  - principal: a\n", "grants: duplicate principal \"a\""},
      {"", "grants: decode: EOF"},
      {"grant: []\n",
       "grants: decode: yaml: unmarshal errors:\n  line 1: field grant not found in type "
       "policy.Grants"},
  };
  // Entry numbers in the messages start at 0, so the empty principal in second place is reported
  // as entry 1.
  for (const Case& c : cases) {
    base::Result<Grants> bad = LoadGrants(Write(c.text));
    ASSERT_FALSE(bad.has_value()) << c.text;
    EXPECT_EQ(bad.error().message(), c.message) << c.text;
  }
  // A key without a value and an explicit empty list both mean no grants, unlike an empty file,
  // which is an error.
  for (const char* empty : {"grants:\n", "grants: []\n"}) {
    base::Result<Grants> none = LoadGrants(Write(empty));
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->grants.empty());
  }
  // This name is never written, and the directory is new for each test, so the file cannot exist.
  base::Result<Grants> missing = LoadGrants(dir_ + "/absent.yaml");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the remainder of
  // the message is left open.
  EXPECT_EQ(missing.error().message().rfind("grants: read " + dir_ + "/absent.yaml: ", 0), 0u);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(GrantsTest, CompileRulesAndWithGrants) {
  Grants g;
  // Two shapes matter: a grant with one pattern, and one with no targets at all.
  g.grants = {{"bot", {"repo-*"}}, {"locked", {}}};
  std::vector<Rule> rules = g.CompileRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "grant:bot");
  EXPECT_EQ(rules[0].description, "least-privilege scope for bot");
  EXPECT_EQ(rules[0].when.principals, std::vector<std::string>{"bot"});
  EXPECT_EQ(rules[0].when.targets_none, std::vector<std::string>{"repo-*"});
  EXPECT_EQ(rules[0].decision, "deny");
  EXPECT_EQ(rules[0].reason, "least-privilege: principal bot is not granted this target");
  EXPECT_EQ(rules[0].owasp, std::vector<std::string>{"AAI-excessive-agency"});
  // With targets_none empty, the principal is the rule's only condition, so locked is denied
  // whatever the target.
  EXPECT_TRUE(rules[1].when.targets_none.empty());

  // GoodPolicy leaves these fields empty, so they are filled here to make a field that WithGrants
  // forgets to copy visible.
  Policy p = GoodPolicy();
  p.version = "v";
  p.name = "n";
  p.default_decision = "allow";
  p.on_error = "allow";
  Policy with = p.WithGrants(g);
  EXPECT_EQ(with.version, "v");
  EXPECT_EQ(with.name, "n");
  EXPECT_EQ(with.default_decision, "allow");
  EXPECT_EQ(with.on_error, "allow");
  // Two grant rules plus the policy's own r0.
  ASSERT_EQ(with.rules.size(), 3u);
  EXPECT_EQ(with.rules[0].id, "grant:bot");
  EXPECT_EQ(with.rules[2].id, "r0");

  // The combination is validated as a whole: a clashing id or a bad grant glob fails it.
  p.rules.push_back(GoodRule("grant:bot"));
  // The merged order is grant:bot, grant:locked, r0, grant:bot, so the clash is found at the last
  // rule. The policy alone has no repeated id; only merging creates one.
  base::Status clash = p.WithGrants(g).Validate();
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "policy p1: duplicate rule id \"grant:bot\"");
  Grants bad;
  bad.grants = {{"bot", {"[x"}}};
  // CompileRules copies the glob unchecked into targets_none, so the error surfaces in Validate
  // and names the generated rule id.
  base::Status glob = GoodPolicy().WithGrants(bad).Validate();
  ASSERT_FALSE(glob.has_value());
  EXPECT_EQ(glob.error().message(), "policy p1: rule grant:bot bad glob \"[x\": syntax error in pattern");
}

}  // namespace
}  // namespace korvane::policy
