/*
 * Checks the engine from policy text to Result: most tests parse a small YAML policy, evaluate
 * hand-built actions and compare the rule id, decision or other result fields. Since a policy's
 * default reports the id "<default>", the rule id shows which rule decided, or that none did.
 * Later tests put grants ahead of the rules, share one engine between threads, and compare a plain
 * evaluation with that of the answer to an approved call. The two helpers supply a parsed engine
 * and a baseline action, which the tests then alter.
 */
#include "policy/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvane::policy {
namespace {

// A parse error is recorded as a non-fatal failure and a null engine comes back, so callers assert
// on the pointer before they dereference it. The free functions FailOpen and PolicyID accept null
// and can take the result directly.
EnginePtr MustParse(const std::string& text) {
  base::Result<EnginePtr> e = Parse(text);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// The baseline has no classes, tags or attributes, zero scores and an unarmed trifecta. A test
// therefore sets just the signals its rule reads.
Action ToolCall(std::string target) {
  Action a;
  a.type = "tool_call";
  a.target = std::move(target);
  a.principal = "agent";
  return a;
}

TEST(EvaluateTest, NoEngineDeniesFailClosed) {
  // A null pointer can be handed only to the free functions; the member calls need an object.
  const EnginePtr none;
  Result r = Evaluate(none, ToolCall("x"));
  EXPECT_EQ(r.decision, "deny");
  EXPECT_EQ(r.reason, "no policy engine configured");
  EXPECT_TRUE(r.fail_closed);
  EXPECT_TRUE(r.policy_id.empty());
  EXPECT_TRUE(r.rule_id.empty());
  EXPECT_TRUE(r.owasp_categories.empty());
  EXPECT_FALSE(FailOpen(none));
  EXPECT_EQ(PolicyID(none), "");
}

// The policies here have no rules, so evaluation goes straight to the default. The first row omits
// the setting and must behave like an explicit "deny", and fail_closed must be true for the
// denials alone.
TEST(EvaluateTest, DefaultDecision) {
  struct Case {
    const char* default_line;
    const char* decision;
    bool fail_closed;
  } cases[] = {
      {"", "deny", true},
      {"default_decision: deny\n", "deny", true},
      {"default_decision: allow\n", "allow", false},
      {"default_decision: escalate\n", "escalate", false},
  };
  for (const Case& c : cases) {
    EnginePtr e = MustParse(std::string("id: p\n") + c.default_line);
    ASSERT_TRUE(e);
    Result r = e->Evaluate(ToolCall("x"));
    EXPECT_EQ(r.decision, c.decision) << c.default_line;
    EXPECT_EQ(r.reason, "no rule matched; applied policy default");
    EXPECT_EQ(r.rule_id, "<default>");
    EXPECT_EQ(r.policy_id, "p");
    EXPECT_EQ(r.fail_closed, c.fail_closed) << c.default_line;
    EXPECT_TRUE(r.owasp_categories.empty());
    EXPECT_TRUE(r.redact_classes.empty());
  }
  // "redact" is refused when the policy is validated, so no engine is built, and the error text
  // must come through Parse unchanged.
  base::Result<EnginePtr> redact = Parse("id: p\ndefault_decision: redact\n");
  ASSERT_FALSE(redact.has_value());
  EXPECT_EQ(redact.error().message(), "policy p: default_decision cannot be redact");
}

TEST(EvaluateTest, FailOpenOnlyForAllow) {
  EXPECT_TRUE(FailOpen(MustParse("id: p\non_error: allow\n")));
  EXPECT_FALSE(FailOpen(MustParse("id: p\non_error: deny\n")));
  // Leaving out on_error must not fail open.
  EXPECT_FALSE(FailOpen(MustParse("id: p\n")));
  EXPECT_EQ(PolicyID(MustParse("id: p\n")), "p");
}

// The star stops at a slash, so "files/a" meets the first rule while "files/a/b" drops to
// `catch-all`, which has no `when` and matches any action. `never` stands behind it and cannot be
// reached.
TEST(EvaluateTest, FirstMatchWins) {
  EnginePtr e = MustParse(R"(id: p
default_decision: allow
rules:
  - id: files
    when: {targets: ["files/*"]}
    decision: deny
    owasp: [AAI-a, AAI-b]
  - id: catch-all
    decision: escalate
    reason: everything else
  - id: never
    decision: allow
)");
  ASSERT_TRUE(e);
  Result r = e->Evaluate(ToolCall("files/a"));
  EXPECT_EQ(r.rule_id, "files");
  EXPECT_EQ(r.decision, "deny");
  // The rule gives no reason, so the engine builds the text from its id; `catch-all` below has its
  // own reason, which is used as it stands.
  EXPECT_EQ(r.reason, "matched rule files");
  EXPECT_EQ(r.owasp_categories, (std::vector<std::string>{"AAI-a", "AAI-b"}));
  // A denial by a rule is a deliberate decision; fail_closed is kept for the default and for a
  // missing engine.
  EXPECT_FALSE(r.fail_closed);
  r = e->Evaluate(ToolCall("files/a/b"));
  EXPECT_EQ(r.rule_id, "catch-all");
  EXPECT_EQ(r.reason, "everything else");
}

// One rule per predicate, each tried against actions that must and must not match.
TEST(EvaluateTest, Predicates) {
  // `when` is YAML text for the single rule, `edit` changes the baseline action before it is
  // evaluated, and `match` says whether the rule must then decide.
  struct Case {
    const char* name;
    const char* when;
    std::function<void(Action&)> edit;
    bool match;
  } cases[] = {
      {"type", "action_types: [tool_call, mcp_call]", [](Action&) {}, true},
      {"type other", "action_types: [mcp_call]", [](Action&) {}, false},
      {"type case", "action_types: [Tool_Call]", [](Action&) {}, false},
      {"targets", "targets: [\"t*\"]", [](Action&) {}, true},
      {"targets none match", "targets: [\"x*\"]", [](Action&) {}, false},
      {"targets_none", "targets_none: [\"x*\"]", [](Action&) {}, true},
      {"targets_none hit", "targets_none: [\"t*\"]", [](Action&) {}, false},
      {"principals", "principals: [\"ag?nt\"]", [](Action&) {}, true},
      {"principals miss", "principals: [bot]", [](Action&) {}, false},
      {"classes any", "data_classes_any: [pii.ssn, pii.email]",
       [](Action& a) { a.data_classes = {"pii.email"}; }, true},
      {"classes any miss", "data_classes_any: [pii.ssn]",
       [](Action& a) { a.data_classes = {"pii.email"}; }, false},
      {"classes all", "data_classes_all: [b, a, a]", [](Action& a) { a.data_classes = {"b", "c", "a", "b"}; },
       true},
      {"classes all miss", "data_classes_all: [a, d]", [](Action& a) { a.data_classes = {"a", "b"}; },
       false},
      {"classes none", "data_classes_none: [x]", [](Action& a) { a.data_classes = {"a"}; }, true},
      {"classes none hit", "data_classes_none: [a]", [](Action& a) { a.data_classes = {"b", "a"}; },
       false},
      {"ood equal", "ood_min: 0.5", [](Action& a) { a.ood_score = 0.5; }, true},
      {"ood below", "ood_min: 0.5", [](Action& a) { a.ood_score = 0.49; }, false},
      {"ood zero restricts nothing", "ood_min: 0", [](Action& a) { a.ood_score = 0; }, true},
      {"injection", "injection_min: 0.7", [](Action& a) { a.injection_score = 0.9; }, true},
      {"injection below", "injection_min: 0.7", [](Action& a) { a.injection_score = 0.69; }, false},
      {"tags", "injection_tags_any: [injection.hidden_text]",
       [](Action& a) { a.injection_tags = {"injection.obfuscation", "injection.hidden_text"}; }, true},
      {"tags miss", "injection_tags_any: [injection.hidden_text]",
       [](Action& a) { a.injection_tags = {"injection.obfuscation"}; }, false},
      {"armed", "trifecta_armed: true", [](Action& a) { a.trifecta_armed = true; }, true},
      {"armed miss", "trifecta_armed: true", [](Action&) {}, false},
      {"unarmed scoped", "{action_types: [tool_call], trifecta_armed: false}", [](Action&) {}, true},
      {"unarmed scoped miss", "{action_types: [tool_call], trifecta_armed: false}",
       [](Action& a) { a.trifecta_armed = true; }, false},
      {"attribute", "attributes: {egress.url_host: [\"*.example.com\"]}",
       [](Action& a) { a.attributes["egress.url_host"] = "api.example.com"; }, true},
      {"attribute miss", "attributes: {egress.url_host: [\"*.example.com\"]}",
       [](Action& a) { a.attributes["egress.url_host"] = "example.org"; }, false},
      {"absent attribute is empty text", "attributes: {k: [\"*\"]}", [](Action&) {}, true},
      {"absent attribute excluded", "attributes_none: {k: [\"*\"]}", [](Action&) {}, false},
      {"attributes_none", "attributes_none: {egress.url_host: [localhost]}",
       [](Action& a) { a.attributes["egress.url_host"] = "evil.test"; }, true},
      {"attributes_none hit", "attributes_none: {egress.url_host: [localhost, 127.0.0.1]}",
       [](Action& a) { a.attributes["egress.url_host"] = "127.0.0.1"; }, false},
      {"empty attribute list ignored", "attributes: {k: []}", [](Action&) {}, true},
      {"all predicates together",
       "{action_types: [tool_call], targets: [t], principals: [agent], data_classes_any: [a], "
       "ood_min: 0.1, trifecta_armed: true, attributes: {k: [v]}}",
       [](Action& a) {
         // Sets just the values the baseline lacks; the type, target "t" and principal "agent"
         // already satisfy the rule.
         a.data_classes = {"a"};
         a.ood_score = 0.2;
         a.trifecta_armed = true;
         a.attributes["k"] = "v";
       },
       true},
      {"one predicate fails",
       "{action_types: [tool_call], targets: [t], principals: [agent], data_classes_any: [a]}",
       [](Action& a) { a.principal = "x"; }, false},
  };
  for (const Case& c : cases) {
    // The text lands on one line beneath `when:`, already indented by six spaces. A case with
    // several predicates must therefore be a flow mapping in braces, not a block of lines.
    EnginePtr e = MustParse(std::string("id: p\nrules:\n  - id: r\n    decision: allow\n    when:\n      ") +
                            c.when + "\n");
    ASSERT_TRUE(e) << c.name;
    // Target "t" is what the glob cases rely on: "t*" hits it and "x*" misses.
    Action a = ToolCall("t");
    c.edit(a);
    Result r = e->Evaluate(a);
    // With a single rule in the policy, a failed predicate can only end in the default.
    EXPECT_EQ(r.rule_id, c.match ? "r" : "<default>") << c.name;
  }
}

TEST(EvaluateTest, RedactClasses) {
  EnginePtr e = MustParse(R"(id: p
rules:
  - id: listed
    when: {targets: [listed]}
    decision: redact
    redact_classes: [b, a, b]
  - id: fallback
    when: {targets: [fallback]}
    decision: redact
  - id: other
    when: {targets: [other]}
    decision: deny
    redact_classes: [a]
)");
  ASSERT_TRUE(e);
  Action a = ToolCall("listed");
  a.data_classes = {"z"};
  // The rule's own list wins over the action's {"z"}, and [b, a, b] comes out sorted and without
  // the repeat.
  EXPECT_EQ(e->Evaluate(a).redact_classes, (std::vector<std::string>{"a", "b"}));
  a = ToolCall("fallback");
  a.data_classes = {"pii.ssn", "pii.email", "pii.ssn"};
  // This rule lists nothing, so the action's classes are reported. They are given unsorted and
  // with a duplicate, so the expected value also shows that they were normalised.
  EXPECT_EQ(e->Evaluate(a).redact_classes, (std::vector<std::string>{"pii.email", "pii.ssn"}));
  a = ToolCall("other");
  a.data_classes = {"a"};
  // The rule lists a class but denies, and the list is reported for "redact" alone.
  EXPECT_TRUE(e->Evaluate(a).redact_classes.empty());
}

TEST(EvaluateTest, GrantsGoAheadOfRules) {
  base::Result<Policy> p = DecodePolicy(R"(id: p
default_decision: allow
rules:
  - id: mail
    when: {targets: [mail]}
    decision: escalate
)");
  ASSERT_TRUE(p.has_value());
  Grants g;
  // "bot" may reach targets that match "repo-*"; "jailed" is named with an empty list, which must
  // grant it nothing.
  g.grants = {{"bot", {"repo-*"}}, {"jailed", {}}};
  base::Result<EnginePtr> e = NewEngine(p->WithGrants(g));
  ASSERT_TRUE(e.has_value()) << e.error().message();

  Action a = ToolCall("repo-a");
  a.principal = "bot";
  Result r = (*e)->Evaluate(a);
  EXPECT_EQ(r.rule_id, "<default>");  // in scope: passes on to the policy's rules
  a.target = "mail";
  r = (*e)->Evaluate(a);
  // The policy has its own rule for "mail" that would escalate, so getting the grant's denial
  // shows that grants are tried first.
  EXPECT_EQ(r.rule_id, "grant:bot");
  EXPECT_EQ(r.decision, "deny");
  EXPECT_EQ(r.reason, "least-privilege: principal bot is not granted this target");
  EXPECT_EQ(r.owasp_categories, std::vector<std::string>{"AAI-excessive-agency"});
  a.principal = "jailed";
  a.target = "repo-a";
  // The same target that "bot" was allowed is refused here, because an empty grant still restricts
  // its principal.
  EXPECT_EQ((*e)->Evaluate(a).rule_id, "grant:jailed");
  a.principal = "someone";
  a.target = "mail";
  EXPECT_EQ((*e)->Evaluate(a).rule_id, "mail");  // no grant names it
}

// Eight threads make 2000 evaluations each, 16000 in all, against one engine. Any state shared
// between calls could show up as a wrong rule id or class list.
TEST(EvaluateTest, ManyThreadsShareOneEngine) {
  EnginePtr e = MustParse(R"(id: p
rules:
  - id: r
    when: {targets: ["a*"], data_classes_any: [x]}
    decision: redact
)");
  ASSERT_TRUE(e);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop variable changes while the threads run. The rest
    // is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The parity of i + t picks the target, so each thread alternates between a match and a
        // miss, and neighbouring threads start on opposite ones.
        Action a = ToolCall((i + t) % 2 ? "abc" : "zzz");
        // Unsorted and with a duplicate, so that each evaluation has to make its own normalised
        // copy.
        a.data_classes = {"y", "x", "x"};
        Result r = e->Evaluate(a);
        const bool expect = (i + t) % 2;
        if ((r.rule_id == "r") != expect) ++wrong;
        if (expect && r.redact_classes != std::vector<std::string>{"x", "y"}) ++wrong;
      }
    });
  }
  // Joining comes before the counter is read, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The answer to an approved call: rules that judged the call and judge the answer by identity
// alone are passed over; rules on the answer's content, and rules the call did not meet, still
// decide.
TEST(EvaluateApprovedAnswerTest, TheApprovalSettlesOnlyWhatWasSaidAboutTheCall) {
  EnginePtr e = MustParse(R"(id: p
default_decision: allow
rules:
  - id: hold-push
    when: {targets: [git-push]}
    decision: escalate
  - id: hold-injection
    when: {injection_min: 0.7}
    decision: escalate
  - id: hold-mcp-push
    when: {action_types: [mcp_call], targets: [git-*]}
    decision: escalate
  - id: deny-push-pii
    when: {targets: [git-push], data_classes_any: [pii.ssn]}
    decision: deny
  - id: block-push
    when: {targets: [git-push]}
    decision: deny
  - id: deny-push-results
    when: {action_types: [retrieval], targets: [git-push], principals: [intern]}
    decision: deny
)");
  ASSERT_TRUE(e);
  Action call;
  call.type = "mcp_call";
  call.target = "git-push";
  call.principal = "agent";
  // The cases below name "hold-push" as the rule that held the call, so this has to be true before
  // they mean anything.
  ASSERT_EQ(e->Evaluate(call).rule_id, "hold-push");
  // The answer's type is "retrieval" while the call's is "mcp_call". That difference lets
  // deny-push-results match an answer without ever having matched the call.
  auto answer = [](std::string principal, double injection, std::vector<std::string> classes) {
    Action a;
    a.type = "retrieval";
    a.target = "git-push";
    a.principal = std::move(principal);
    a.injection_score = injection;
    a.data_classes = std::move(classes);
    return a;
  };
  struct Case {
    const char* name;
    Action answer;
    const char* decision;
    const char* rule;
  };
  // For the intern, hold-push and block-push match both the call and the bare identity and are
  // skipped; deny-push-results needs type "retrieval", which the call lacks, so it decides. For
  // the social security number, deny-push-pii does not match the identity, which carries no
  // classes, so it is not skipped either.
  const Case cases[] = {
      // hold-push and block-push spoke about the call; the default answers.
      {"a plain answer", answer("agent", 0, {}), "allow", "<default>"},
      {"an answer carrying an injection", answer("agent", 0.9, {}), "escalate", "hold-injection"},
      {"an answer carrying a social security number", answer("agent", 0, {"pii.ssn"}), "deny",
       "deny-push-pii"},
      {"an answer to a principal the call rule did not meet", answer("intern", 0, {}), "deny",
       "deny-push-results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e->Evaluate(c.answer).rule_id, "hold-push");  // what any other answer meets
    Result r = EvaluateApprovedAnswer(e, c.answer, call, "hold-push");
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.rule_id, c.rule);
    EXPECT_EQ(r.policy_id, "p");
  }
  // A call held by the injection in its own text: an answer with an injection of its own is
  // still held, since the rule reads the content, not the call's identity.
  Action injected = call;
  // Target "docs" takes the git-push rules out of play. hold-injection matches the call (0.8) and
  // the answer (0.95), but not the identity, whose score is 0, so it still decides.
  injected.target = "docs";
  injected.injection_score = 0.8;
  Action injected_answer = answer("agent", 0.95, {});
  injected_answer.target = "docs";
  EXPECT_EQ(EvaluateApprovedAnswer(e, injected_answer, injected, "hold-injection").rule_id,
            "hold-injection");

  // A default "escalate" that held the call allows its answer; one that did not hold it does not.
  EnginePtr ask = MustParse("id: ask\ndefault_decision: escalate\nrules:\n  - id: hold-x\n"
                            "    when: {action_types: [mcp_call], targets: [x]}\n"
                            "    decision: escalate\n");
  ASSERT_TRUE(ask);
  // hold-x asks for type "mcp_call", so the "retrieval" answer misses it and reaches the default
  // both times. The two checks differ only in the `call_rule` passed: "<default>" turns the
  // escalation into "allow", "hold-x" leaves it.
  Action x = call;
  x.target = "x";
  Action x_answer = answer("agent", 0, {});
  x_answer.target = "x";
  Result by_default = EvaluateApprovedAnswer(ask, x_answer, x, "<default>");
  EXPECT_EQ(by_default.decision, "allow");
  EXPECT_EQ(by_default.rule_id, "<default>");
  EXPECT_FALSE(by_default.fail_closed);
  EXPECT_EQ(EvaluateApprovedAnswer(ask, x_answer, x, "hold-x").decision, "escalate");
  // Without an engine: the fail-closed denial.
  EXPECT_EQ(EvaluateApprovedAnswer(EnginePtr(), x_answer, x, "hold-x").reason,
            "no policy engine configured");
}

TEST(NormalizeTest, SortsAndDedupes) {
  // Byte order puts the capital "B" before "a", and differing case keeps "B" and "b" as separate
  // entries.
  EXPECT_EQ(Normalize({"b", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(Normalize({}).empty());
}

}  // namespace
}  // namespace korvane::policy
