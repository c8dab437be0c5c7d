// Package policy: the policy language, its validation, least-privilege grants and the engine.
//
// engine.h: the decision point. An `Engine` holds one validated policy and turns an `Action` into a
// `Result` by first match: the rules are tried in document order and the first whose `when` holds
// decides; when none does, the policy's default ("deny" when it names none) applies. An engine is
// immutable once built, so any number of threads may evaluate it at once; a policy change builds a
// new engine, which callers swap in whole (std::atomic<std::shared_ptr<const Engine>>).
#ifndef KORVANE_POLICY_ENGINE_H_
#define KORVANE_POLICY_ENGINE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/types.h"
#include "policy/policy.h"

namespace korvane::policy {

// Further facts about an action, keyed by attribute name ("egress.url_host", "url.scheme", ...).
using Attributes = std::map<std::string, std::string, std::less<>>;

// What is evaluated; built by the caller and only read.
struct Action {
  events::ActionType type;
  std::string target;
  std::string principal;
  std::vector<std::string> data_classes;
  double ood_score = 0;
  double injection_score = 0;
  std::vector<std::string> injection_tags;
  bool trifecta_armed = false;
  std::vector<std::string> trifecta_legs;  // carried for the caller; no predicate reads it
  Attributes attributes;                   // a missing attribute reads as the empty text
};

// The engine's answer.
struct Result {
  events::Decision decision;
  std::string reason;
  std::string policy_id;  // empty without an engine
  std::string rule_id;    // "<default>" when the default applied; empty without an engine
  std::vector<std::string> owasp_categories;
  std::vector<std::string> redact_classes;  // only for "redact"
  bool fail_closed = false;  // a default "deny", or no engine at all

  bool operator==(const Result&) const = default;
};

// The rule id of a result decided by the policy's default.
inline constexpr std::string_view kDefaultRuleID = "<default>";

class Engine;
using EnginePtr = std::shared_ptr<const Engine>;

class Engine {
 public:
  // Evaluate never fails; a malformed glob met here counts as no match.
  policy::Result Evaluate(const Action& action) const;
  // EvaluateApprovedAnswer judges the answer to a call that a human approved after `call_rule`
  // (the rule id of the call's result, "<default>" for the default) held it. The approval settles
  // what the policy said about the call itself, so a rule that matches the call as it was
  // evaluated and matches the answer by its identity alone (type, target, principal, attributes,
  // whatever the answer's content) is passed over, and a default "escalate" that held the call
  // allows. Every other rule judges the answer as Evaluate would: a rule that reads the answer's
  // content (data classes, scores, injection tags, trifecta) still holds or refuses it.
  policy::Result EvaluateApprovedAnswer(const Action& answer, const Action& call,
                                        std::string_view call_rule) const;
  const std::string& PolicyID() const { return policy_.id; }
  // FailOpen is true only when the policy's on_error is exactly "allow".
  bool FailOpen() const { return policy_.on_error == events::kDecisionAllow; }
  // The policy the engine enforces (grant rules included when the store built it).
  const Policy& policy() const { return policy_; }

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  struct CompiledRule;

 private:
  friend base::Result<EnginePtr> NewEngine(Policy policy);
  explicit Engine(Policy policy);
  policy::Result Decide(const Action& action, const Action* approved_call,
                        std::string_view call_rule) const;

  Policy policy_;
  std::vector<CompiledRule> compiled_;
};

// NewEngine validates the policy and returns an engine holding it; the validation error as it is.
base::Result<EnginePtr> NewEngine(Policy policy);

// Parse decodes and builds an engine (grants are not applied); the decode or validation error as
// it is.
base::Result<EnginePtr> Parse(std::string_view yaml);

// The engine operations for a reference that may be empty (no policy installed yet): without an
// engine, Evaluate gives a fail-closed "deny" with reason "no policy engine configured", PolicyID
// the empty text and FailOpen false.
policy::Result Evaluate(const Engine* engine, const Action& action);
inline policy::Result Evaluate(const EnginePtr& engine, const Action& action) {
  return Evaluate(engine.get(), action);
}
// EvaluateApprovedAnswer is Engine::EvaluateApprovedAnswer; without an engine, Evaluate's denial.
policy::Result EvaluateApprovedAnswer(const Engine* engine, const Action& answer,
                                      const Action& call, std::string_view call_rule);
inline policy::Result EvaluateApprovedAnswer(const EnginePtr& engine, const Action& answer,
                                             const Action& call, std::string_view call_rule) {
  return EvaluateApprovedAnswer(engine.get(), answer, call, call_rule);
}
std::string PolicyID(const Engine* engine);
inline std::string PolicyID(const EnginePtr& engine) { return PolicyID(engine.get()); }
bool FailOpen(const Engine* engine);
inline bool FailOpen(const EnginePtr& engine) { return FailOpen(engine.get()); }

// Normalize returns a new list without duplicates, sorted ascending in byte order.
std::vector<std::string> Normalize(const std::vector<std::string>& items);

}  // namespace korvane::policy

#endif  // KORVANE_POLICY_ENGINE_H_
