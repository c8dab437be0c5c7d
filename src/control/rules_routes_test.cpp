// The plain-language rules routes, served over HTTP by the control API built on a real policy
// store, hash-chained audit log and recent-events ring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "control/api.h"
#include "control/testing.h"
#include "events/event.h"
#include "json/document.h"
#include "json/record.h"
#include "json/value.h"
#include "plainpolicy/plainpolicy.h"
#include "policy/policy.h"
#include "policystore/store.h"

namespace korvane::control {
namespace {

using testing::Fixture;
using testing::FixtureOptions;
using testing::kOperator;

// Both answers of /api/rules (POST carries only controls and version).
struct RulesAnswer {
  std::vector<std::string> action_keys;
  // The served count is a container's size and so is never negative; -1 stands apart from a real
  // answer of zero.
  std::int64_t advanced_only = -1;
  plainpolicy::Controls controls;
  std::vector<std::string> protection_keys;
  std::int64_t version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("action_keys", &RulesAnswer::action_keys),
                      json::Field("advanced_only", &RulesAnswer::advanced_only),
                      json::Field("controls", &RulesAnswer::controls),
                      json::Field("protection_keys", &RulesAnswer::protection_keys),
                      json::Field("version", &RulesAnswer::version)};
  }
};

struct PolicyAnswer {
  std::int64_t version = 0;
  std::string yaml;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &PolicyAnswer::version),
                      json::Field("yaml", &PolicyAnswer::yaml)};
  }
};

// Reads an answer body as T. Fatal assertions need a function returning void, so a body that does
// not decode is recorded as a failure and the test goes on with T{}, whose version 0 matches no
// committed version, since those start at 1.
template <typename T>
T Decode(const testing::Response& r) {
  base::Result<T> v = json::Unmarshal<T>(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : T{};
}

// A YAML double-quoted scalar: a JSON string is one, so the text does not depend on our emitter.
std::string Quote(const std::string& s) { return json::Value(s).ToJSON().value(); }

// The parts of a rule that the tests vary. PolicyYAML uses the id as the reason too, and writes
// the decision unquoted, so it has to be a plain word.
struct RuleSpec {
  std::string id;
  std::string decision = "deny";
  std::vector<std::string> targets;
};

// Writes a policy by hand instead of through policy::Encode, so that seeding a test does not lean
// on the encoder the routes use.
std::string PolicyYAML(const std::vector<RuleSpec>& rules) {
  std::string y =
      "version: \"1\"\nid: p-test\nname: test policy\ndefault_decision: allow\non_error: deny\n";
  // An explicit empty list is needed here: "rules:" with nothing under it would be a YAML null,
  // not a sequence.
  if (rules.empty()) return y + "rules: []\n";
  y += "rules:\n";
  for (const RuleSpec& r : rules) {
    y += "  - id: " + Quote(r.id) + "\n    decision: " + r.decision + "\n    reason: " +
         Quote(r.id) + "\n    when:\n      targets: [";
    for (std::size_t i = 0; i < r.targets.size(); ++i) {
      // The separator goes before every target but the first: {"a", "b"} gives ["a", "b"], and no
      // targets give [].
      y += (i ? ", " : "") + Quote(r.targets[i]);
    }
    y += "]\n";
  }
  return y;
}

// Decodes the text the given store holds now, so the checks look at what was committed and not at
// what the answer claims. A text that does not decode fails the test and yields an empty policy.
policy::Policy CurrentPolicy(const policystore::Store& store) {
  base::Result<policy::Policy> p = policy::DecodePolicy(store.CurrentYAML());
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : policy::Policy{};
}

std::vector<std::string> Ids(const std::vector<policy::Rule>& rules) {
  std::vector<std::string> ids;
  for (const policy::Rule& r : rules) ids.push_back(r.id);
  return ids;
}

// The colon is part of the prefix: "plain:" alone counts as a plain rule, while "plainly" does
// not. Stored order is kept, so callers can compare precedence as well as membership.
std::vector<std::string> PlainIds(const policy::Policy& p) {
  std::vector<std::string> ids;
  for (const policy::Rule& r : p.rules) {
    if (r.id.starts_with("plain:")) ids.push_back(r.id);
  }
  return ids;
}

// The protections that are on, and the actions that are not "allow".
std::set<std::string> On(const plainpolicy::Controls& c) {
  std::set<std::string> on;
  for (const auto& [key, v] : c.protections) {
    if (v) on.insert(key);
  }
  return on;
}
// Leaves out "allow" because an answer lists every action, also those the request never named.
// What remains is the set of actions a case has to spell out.
std::map<std::string, std::string> Held(const plainpolicy::Controls& c) {
  std::map<std::string, std::string> held;
  for (const auto& [key, mode] : c.actions) {
    if (mode != "allow") held.emplace(key, mode);
  }
  return held;
}

// Expected ids come from the compiler itself, so these tests check that the route commits what the
// compiler yields and need no edit when a preset gains a rule.
std::vector<std::string> CompiledIds(const plainpolicy::Controls& c) {
  return Ids(plainpolicy::Compile(c));
}

// Clears the rules hook once the fixture declared after it has stopped its server.
struct HookReset {
  // The hook captures locals of one test case by reference. Left set, it would be called by the
  // next update after those locals are gone.
  ~HookReset() { rulesBuiltForTest = nullptr; }
};

TEST(RulesRoutesTest, GetRulesShowsTheControlsOfTheCurrentPolicy) {
  Fixture fx;
  // Three authored rules, one approved suggestion and four plain rules, one of them the ".mcp"
  // companion rule, which names no protection key on its own.
  ASSERT_TRUE(fx.store->Commit(PolicyYAML({{"hand-1", "deny", {"a"}},
                                           {"approved:s1", "deny", {"b"}},
                                           {"plain:protect:block_personal_info", "deny", {"c"}},
                                           {"plain:protect:require_approval_irreversible.mcp",
                                            "escalate", {"d"}},
                                           {"hand-2", "allow", {"e"}},
                                           {"plain:action:send_email", "escalate", {"f"}},
                                           {"plain:action:delete_files", "deny", {"g"}},
                                           {"hand-3", "deny", {"h"}}}),
                               "t", "r"));
  fx.Start();

  // The commit above made version 2, on top of the version 1 the fixture starts with.
  testing::Response got = fx.Get("/api/rules");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  // The whole body is compared, which also pins key order and the closing newline. The four
  // advanced rules are hand-1, approved:s1, hand-2 and hand-3. A stored "escalate" shows as "ask"
  // and "deny" as "block", and the ".mcp" rule alone leaves require_approval_irreversible false.
  EXPECT_EQ(got.body,
            "{\"action_keys\":[\"send_email\",\"read_database\",\"call_payment\",\"browse_web\","
            "\"push_code\",\"delete_files\"],\"advanced_only\":4,\"controls\":{\"preset\":"
            "\"custom\",\"protections\":{\"ask_before_external\":false,\"block_lethal_trifecta\":"
            "false,\"block_personal_info\":true,\"block_prompt_injection\":false,"
            "\"require_approval_irreversible\":false},\"actions\":{\"browse_web\":\"allow\","
            "\"call_payment\":\"allow\",\"delete_files\":\"block\",\"push_code\":\"allow\","
            "\"read_database\":\"allow\",\"send_email\":\"ask\"}},\"protection_keys\":["
            "\"block_personal_info\",\"ask_before_external\",\"require_approval_irreversible\","
            "\"block_prompt_injection\",\"block_lethal_trifecta\"],\"version\":2}\n");
}

TEST(RulesRoutesTest, PresetsAndPartialControls) {
  const plainpolicy::Controls off;
  struct Case {
    const char* name;
    std::string body;
    std::string preset;                         // of the answer
    std::set<std::string> on;                   // protections on
    std::map<std::string, std::string> held;    // actions not "allow"
    // Protections come before actions, and actions follow the order of action_keys: send_email
    // precedes push_code, which alphabetical order would reverse.
    std::vector<std::string> plain_ids;         // the plain rules committed, in order
  } cases[] = {
      {"strict preset wins over controls",
       R"({"preset":"strict","controls":{"protections":{},"actions":{"send_email":"allow"}}})",
       "strict", On(plainpolicy::Strict()), Held(plainpolicy::Strict()),
       CompiledIds(plainpolicy::Strict())},
      {"recommended preset", R"({"preset":"recommended"})", "recommended",
       On(plainpolicy::Recommended()), Held(plainpolicy::Recommended()),
       CompiledIds(plainpolicy::Recommended())},
      {"unknown preset and no controls", R"({"preset":"Strict"})", "custom", {}, {}, {}},
      {"null body", "null", "custom", {}, {}, {}},
      {"unknown preset keeps the controls",
       R"({"preset":"lenient","controls":{"protections":{"block_prompt_injection":true}}})",
       "custom", {"block_prompt_injection"}, {}, {"plain:protect:block_prompt_injection"}},
      {"partial controls; unknown keys and a sent preset ignored",
       R"({"controls":{"preset":"strict",)"
       R"("protections":{"block_personal_info":true,"ask_before_external":false,"nope":true},)"
       R"("actions":{"send_email":"block","push_code":"ask","read_database":"allow",)"
       R"("browse_web":"deny","fly_drone":"block"}}})",
       "custom", {"block_personal_info"}, {{"send_email", "block"}, {"push_code", "ask"}},
       {"plain:protect:block_personal_info", "plain:action:send_email",
        "plain:action:push_code"}},
      {"keys in another letter case", R"({"Controls":{"ACTIONS":{"delete_files":"block"}}})",
       "custom", {}, {{"delete_files", "block"}}, {"plain:action:delete_files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the version numbers fixed: 1 is the starting policy, 2
    // the plain rules committed below, 3 the update under test.
    Fixture fx;
    // Plain rules from an earlier update, which every update replaces.
    ASSERT_TRUE(fx.store->Commit(PolicyYAML({{"plain:protect:block_lethal_trifecta", "escalate",
                                              {"x"}},
                                             {"plain:action:browse_web", "deny", {"web"}}}),
                                 "t", "r"));
    fx.Start();

    testing::Response got = fx.Post("/api/rules", c.body);
    ASSERT_EQ(got.status, 200) << got.body;
    RulesAnswer answer = Decode<RulesAnswer>(got);
    EXPECT_EQ(answer.version, 3);
    EXPECT_EQ(answer.controls.preset, c.preset);
    // All five protections and six actions are answered even when the body names none. Unknown
    // keys such as "nope" and "fly_drone" would raise these counts if they were carried through.
    EXPECT_EQ(answer.controls.protections.size(), 5u);
    EXPECT_EQ(answer.controls.actions.size(), 6u);
    EXPECT_EQ(On(answer.controls), c.on);
    // In the partial case browse_web was sent as "deny", which is a policy decision and not a
    // control mode, so it ends as "allow" and is absent from the expected map.
    EXPECT_EQ(Held(answer.controls), c.held);

    EXPECT_EQ(fx.store->CurrentVersion(), 3);
    // The two rules seeded as version 2 have to be gone unless the new controls compile to the
    // same ids, so an empty list here proves removal and not just that nothing was added.
    EXPECT_EQ(PlainIds(CurrentPolicy(*fx.store)), c.plain_ids);
    // POST answers from the merged policy in memory, while GET decodes the stored text. Equal
    // controls show that nothing was lost in encoding and storing.
    RulesAnswer shown = Decode<RulesAnswer>(fx.Get("/api/rules"));
    EXPECT_EQ(shown.controls, answer.controls);
    EXPECT_EQ(shown.version, 3);
  }
}

TEST(RulesRoutesTest, ReasonAuthorAndEvidence) {
  Fixture fx;
  fx.Start();

  // An empty reason counts as no reason and gets the default text; the second request's own reason
  // is kept.
  ASSERT_EQ(fx.Post("/api/rules", R"({"preset":"recommended","reason":""})").status, 200);
  ASSERT_EQ(fx.Post("/api/rules", R"({"preset":"recommended","reason":"again"})").status, 200);

  std::vector<policystore::VersionMeta> history = fx.store->History();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].reason, "updated plain-language rules");
  EXPECT_EQ(history[2].reason, "again");
  EXPECT_EQ(history[1].author, kOperator);
  EXPECT_EQ(history[2].author, kOperator);
  // Version 3 descends from version 2: an update with unchanged controls is still committed as a
  // version of its own.
  EXPECT_EQ(history[2].parent, 2);
  // The same controls twice: two versions with one text.
  EXPECT_EQ(history[1].sha256, history[2].sha256);

  std::vector<events::Event> evidence = fx.Evidence();
  ASSERT_EQ(evidence.size(), 2u);
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    EXPECT_EQ(evidence[i].principal, kOperator);
    EXPECT_EQ(evidence[i].target, "policy");
    EXPECT_EQ(evidence[i].decision, events::kDecisionAllow);
    EXPECT_EQ(evidence[i].action_type, events::kActionPolicyChange);
    EXPECT_EQ(evidence[i].request_summary, "rules updated via plain-language controls");
    // history[0] is the fixture's starting version, which has no evidence, so evidence[0] belongs
    // to history[1], version 2, and evidence[1] to version 3.
    EXPECT_EQ(evidence[i].policy_version, history[i + 1].version);
    EXPECT_EQ(evidence[i].decision_reason, history[i + 1].reason);
  }
  EXPECT_EQ(fx.AuditLogLines().size(), 2u);
}

// putRules ignores the outcome of writing evidence, so a control API without an audit log still
// commits and answers 200 with the new version.
TEST(RulesRoutesTest, CommitsWithoutAnAuditSink) {
  Fixture fx(FixtureOptions{.no_audit = true});
  fx.Start();
  testing::Response got = fx.Post("/api/rules", R"({"preset":"strict"})");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Decode<RulesAnswer>(got).version, 2);
  EXPECT_EQ(fx.store->CurrentVersion(), 2);
}

TEST(RulesRoutesTest, OtherRulesKeepTheirOrderWithinEachClass) {
  Fixture fx;
  const std::string seed = PolicyYAML({{"hand-x", "deny", {"1"}},
                                       {"approved:a", "deny", {"2"}},
                                       {"plain:protect:block_personal_info", "deny", {"3"}},
                                       {"connector:c1", "allow", {"4"}},
                                       {"plainly", "deny", {"5"}},
                                       {"hand-y", "escalate", {"6"}},
                                       {"plain:action:send_email", "deny", {"7"}},
                                       {"approved:b", "deny", {"8"}},
                                       {"connector", "deny", {"9"}},
                                       {"plain:", "deny", {"10"}},
                                       {"connector:c2", "deny", {"11"}},
                                       {"hand-z", "deny", {"12"}}});
  ASSERT_TRUE(fx.store->Commit(seed, "t", "r"));
  fx.Start();
  // Of the twelve seeded rules three begin with "plain:", counting the one whose id is just that
  // prefix, which leaves nine.
  EXPECT_EQ(Decode<RulesAnswer>(fx.Get("/api/rules")).advanced_only, 9);

  testing::Response got = fx.Post(
      "/api/rules",
      R"({"controls":{"protections":{"ask_before_external":true},"actions":{"browse_web":"ask"}}})");
  ASSERT_EQ(got.status, 200) << got.body;

  policy::Policy after = CurrentPolicy(*fx.store);
  // The merged order is approved rules, plain protections, connector rules, plain actions, then
  // the rest, and each class keeps its seeded order. "plainly" and "connector" lack the colon, so
  // they stay among the hand-written rules. The three old plain rules are replaced by the two new
  // ones.
  EXPECT_EQ(Ids(after.rules),
            (std::vector<std::string>{"approved:a", "approved:b", "plain:protect:ask_before_external",
                                      "connector:c1", "connector:c2", "plain:action:browse_web",
                                      "hand-x", "plainly", "hand-y", "connector", "hand-z"}));
  // The rules outside the family are carried over whole, not only by id.
  policy::Policy before = *policy::DecodePolicy(seed);
  // Ids are unique in the seed, so they serve as keys. A rule that was not in the seed would make
  // at() throw below, which fails the test as well.
  std::map<std::string, policy::Rule> kept;
  for (const policy::Rule& r : before.rules) kept.emplace(r.id, r);
  for (const policy::Rule& r : plainpolicy::AdvancedOnlyRules(after)) {
    EXPECT_EQ(r, kept.at(r.id)) << r.id;
  }
  // Only the rule list may change in an update; the policy's own fields have to come through
  // decoding, merging and encoding untouched.
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(after.default_decision, before.default_decision);
  EXPECT_EQ(after.on_error, before.on_error);
  EXPECT_EQ(Decode<RulesAnswer>(fx.Get("/api/rules")).advanced_only, 9);
}

TEST(RulesRoutesTest, AwkwardRuleIdsAndTargetsRoundTrip) {
  // Each text is a rule id and that rule's target; the empty one is a target only (an id is
  // required).
  const std::vector<std::string> texts = {
      "yes", "null", "~", "1.0", "", " leading blank", "trailing blank ", "a: b", "#x",
      "grüße-日本-✓", "on", "No", "0x1F", "- x", "'single'", "\"double\"", "*alias", "line\nbreak",
      "tab\there", "<&>", "\u2028"};
  std::vector<RuleSpec> specs;
  for (const std::string& t : texts) {
    // Each text is tried in two places, as a mapping value and as an item of a flow list. Written
    // without quotes, words like "yes", "null" or "1.0" could be read back as something other than
    // strings.
    specs.push_back({t.empty() ? "empty-target" : t, "deny", {t}});
  }
  const std::string seed = PolicyYAML(specs);
  base::Result<policy::Policy> seeded = policy::DecodePolicy(seed);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  // Checks the seed before the route is used, so that a later mismatch points at the update and
  // not at the hand-written YAML. Rules and texts are matched by position.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(seeded->rules[i].when.targets, std::vector<std::string>{texts[i]});
  }

  Fixture fx;
  ASSERT_TRUE(fx.store->Commit(seed, "t", "r"));
  fx.Start();

  std::string first_text;
  // Round 0 starts from the hand-written seed and round 1 from the encoder's own output, so the
  // second round shows that encoding has settled.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    testing::Response got = fx.Post("/api/rules", R"({"preset":"recommended"})");
    ASSERT_EQ(got.status, 200) << got.body;
    // Reading through /api/policy takes the text through JSON as well, which puts the line break,
    // the tab and U+2028 through a second kind of escaping.
    PolicyAnswer read = Decode<PolicyAnswer>(fx.Get("/api/policy"));
    EXPECT_EQ(read.version, Decode<RulesAnswer>(got).version);
    base::Result<policy::Policy> back = policy::DecodePolicy(read.yaml);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << read.yaml;
    // No seeded id begins with "plain:", so every seeded rule has to come back whole and in its
    // old order.
    EXPECT_EQ(plainpolicy::AdvancedOnlyRules(*back), seeded->rules);
    EXPECT_EQ(PlainIds(*back), CompiledIds(plainpolicy::Recommended()));
    // The second update starts from the text the first one wrote and writes it again unchanged.
    if (round == 0) {
      first_text = read.yaml;
    } else {
      EXPECT_EQ(read.yaml, first_text);
    }
  }
}

// Covers three points at which an update can stop: the body does not parse, the current text does
// not decode, or the store refuses the merged policy. Each must leave the version and the evidence
// as they were.
TEST(RulesRoutesTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    std::string planted;  // the current version's text, replaced on disk; empty: the seed
    std::string body;
    // GET decodes but does not commit, so the "redact" policy is shown with 200 although the same
    // policy is refused with 400 when POST tries to store it.
    int get_status;
    int post_status;
    std::string error_prefix;  // of the POST answer
  } cases[] = {
      {"current policy does not decode",
       "id: p-test\ncolour: red\ndefault_decision: allow\nrules: []\n", R"({"preset":"strict"})",
       500, 500, "policy: decode yaml: "},
      {"store refuses the merged policy",
       "id: p-test\ndefault_decision: redact\nrules: []\n", R"({"preset":"strict"})", 200, 400,
       "policystore: rejected invalid policy: "},
      {"body is not JSON", "", "{\"preset\":", 200, 400, "invalid JSON body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    if (!c.planted.empty()) {
      // Edited on disk behind the store's back; a store opened afterwards reads it as it is.
      std::ofstream(fx.store_dir() + "/v00001.yaml", std::ios::trunc) << c.planted;
      // The temporary stream above closes at the end of its statement, so the planted text is on
      // disk before this store opens.
      fx.store = fx.OpenSecondStore();
      // The control API takes its store from deps, so this has to be set before Start; replacing
      // fx.store alone would change only what the checks below look at.
      fx.deps.Store = fx.store;
    }
    fx.Start();

    testing::Response shown = fx.Get("/api/rules");
    EXPECT_EQ(shown.status, c.get_status) << shown.body;
    testing::Response got = fx.Post("/api/rules", c.body);
    EXPECT_EQ(got.status, c.post_status) << got.body;
    base::Result<json::Document> doc = json::Parse(got.body);
    ASSERT_TRUE(doc.has_value()) << got.body;
    std::optional<json::View> error = doc->root().Find("error");
    ASSERT_TRUE(error.has_value()) << got.body;
    EXPECT_TRUE(error->GetString().starts_with(c.error_prefix)) << got.body;
    // A 500 from GET marks the case whose stored text does not decode. Both routes stop at that
    // same step there, so their bodies must match byte for byte.
    if (c.get_status == 500) {
      // Both routes answer with the decoder's own text.
      EXPECT_EQ(shown.body, got.body);
      EXPECT_EQ(error->GetString(), policy::DecodePolicy(c.planted).error().message());
    }
    // Planting rewrote the text of version 1 without adding a version, so 1 is the expected number
    // in all three cases.
    EXPECT_EQ(fx.store->CurrentVersion(), 1);
    EXPECT_TRUE(fx.Evidence().empty());
  }
}

// A second store on the same directory plays another process. An update whose base has moved is
// built once more from the newer text; if the base moves again, the request is answered with 409
// and not tried a third time.
TEST(RulesRoutesTest, AnotherWriterCommitsBeforeTheCommit) {
  struct Case {
    const char* name;
    bool before_request;  // the other writer commits before the request, unseen by the node
    int in_window;        // commits it makes after the update is built, before it commits
    int status;
  } cases[] = {
      {"commit the node has not seen yet", true, 0, 200},
      {"one commit in between", false, 1, 200},
      {"a commit in between each build", false, 2, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookReset reset;
    // Counted inside the request's handler and read by the test afterwards, hence atomic.
    std::atomic<int> builds{0};
    Fixture fx;
    std::unique_ptr<policystore::Store> other = fx.OpenSecondStore();
    ASSERT_NE(other, nullptr);
    int others = 0;
    auto commit_other = [&] {
      ++others;
      // Each commit replaces the whole policy with a single rule named by its number, so a rule
      // found later tells which commit it came from.
      const std::string id = "other-" + std::to_string(others);
      base::Result<policystore::VersionMeta> meta =
          other->Commit(PolicyYAML({{id, "deny", {id}}}), "cli", "policy apply");
      EXPECT_TRUE(meta.has_value()) << (meta ? "" : meta.error().message());
    };
    if (c.before_request) commit_other();
    // The hook runs once the new text is encoded and before it is committed. With in_window 1 only
    // the first build is overtaken and the second goes through; with 2 both are, which uses up the
    // retry.
    rulesBuiltForTest = [&] {
      if (++builds <= c.in_window) commit_other();
    };
    fx.Start();

    testing::Response got = fx.Post("/api/rules", R"({"preset":"recommended"})");
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(builds.load(), 2);  // built once, and again from the other writer's version
    // The other writer's newest version: 1 is the starting policy and each of its commits adds
    // one. That is 2 in the first two cases, where the update becomes 3, and 3 in the last.
    const std::int64_t theirs = 1 + others;
    std::vector<policystore::VersionMeta> history = other->History();
    if (c.status == 200) {
      EXPECT_EQ(Decode<RulesAnswer>(got).version, theirs + 1);
      ASSERT_EQ(fx.store->CurrentVersion(), theirs + 1);
      policy::Policy now = CurrentPolicy(*fx.store);
      // Built from the other writer's text, so its rule is kept.
      EXPECT_EQ(Ids(plainpolicy::AdvancedOnlyRules(now)), std::vector<std::string>{"other-1"});
      EXPECT_EQ(PlainIds(now), CompiledIds(plainpolicy::Recommended()));
      history = fx.store->History();
      ASSERT_EQ(history.size(), static_cast<std::size_t>(theirs + 1));
      EXPECT_EQ(history.back().author, kOperator);
      // The parent is the version the second build started from, not version 1, which the first
      // build used.
      EXPECT_EQ(history.back().parent, theirs);
      ASSERT_EQ(fx.Evidence().size(), 1u);
      EXPECT_EQ(fx.Evidence()[0].policy_version, theirs + 1);
    } else {
      EXPECT_EQ(got.body,
                "{\"error\":\"policy changed by another writer; reload and try again\"}\n");
      // Only the other writer's versions exist; the node committed nothing.
      EXPECT_EQ(fx.store->CurrentVersion(), theirs);
      EXPECT_EQ(fx.store->CurrentYAML(), other->CurrentYAML());
      history = fx.store->History();
      ASSERT_EQ(history.size(), static_cast<std::size_t>(theirs));
      // Starts at 1 to skip the fixture's starting version, which the other writer did not commit.
      for (std::size_t i = 1; i < history.size(); ++i) EXPECT_EQ(history[i].author, "cli");
      EXPECT_TRUE(fx.Evidence().empty());
    }
  }
}

// putRules holds the mutation lock from before the build until after the commit, so updates sent
// at once through one node queue up and do not use up each other's single retry.
TEST(RulesRoutesTest, ConcurrentUpdatesAreAnsweredInTurn) {
  Fixture fx;
  fx.Start();
  constexpr int kUpdates = 8;
  std::vector<std::thread> senders;
  // Sized before any thread starts: each sender writes only its own element, and the vector never
  // reallocates while they run.
  std::vector<testing::Response> answers(kUpdates);
  for (int i = 0; i < kUpdates; ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    senders.emplace_back([&fx, &answers, i] {
      answers[i] = fx.Post("/api/rules", i % 2 ? R"({"preset":"strict"})"
                                               : R"({"preset":"recommended"})");
    });
  }
  // All senders must have finished before the answers are read, since nothing else guards the
  // vector.
  for (std::thread& t : senders) t.join();
  std::set<std::int64_t> versions;
  for (const testing::Response& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    versions.insert(Decode<RulesAnswer>(a).version);
  }
  // Each update read the version the one before it committed: none raced, none was lost.
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(kUpdates));
  // Eight distinct versions with 2 as the lowest and 9 as the highest can only be 2 to 9 without a
  // gap, so every update got a version of its own.
  EXPECT_EQ(*versions.begin(), 2);
  EXPECT_EQ(*versions.rbegin(), 1 + kUpdates);
  EXPECT_EQ(fx.store->CurrentVersion(), 1 + kUpdates);
  EXPECT_EQ(fx.Evidence().size(), static_cast<std::size_t>(kUpdates));
}

}  // namespace
}  // namespace korvane::control
