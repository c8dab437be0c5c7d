/*
 * Turns a policy's rules into prepared matchers and walks them in order until one decides an
 * action. The glob classification, reason texts and redaction lists are worked out in the
 * constructor, so evaluation reads shared state and writes to its own locals. Parse leads into
 * NewEngine, which validates before it constructs; the free functions at the end accept a null
 * engine and otherwise forward to the members, whose two evaluations share Decide. Class and tag
 * lists must be sorted and distinct before a rule sees them, because membership is a binary
 * search; Decide ensures that.
 */
#include "policy/engine.h"

#include <algorithm>
#include <utility>

#include "policy/glob.h"
#include "policy/internal.h"

namespace korvane::policy {

// Patterns are classified once when the engine is built, so that the common forms (a plain name,
// a name followed by one star) skip the general matcher on every evaluation.
namespace {

enum class GlobKind { kLiteral, kPrefixStar, kGeneral, kNever };

struct CompiledGlob {
  std::string pattern;
  std::string prefix;  // kPrefixStar: the text before the trailing star
  GlobKind kind = GlobKind::kGeneral;

  bool Matches(std::string_view name) const {
    switch (kind) {
      case GlobKind::kLiteral:
        return name == pattern;
      case GlobKind::kPrefixStar:
        // The star must not cross a slash, so the search starts just past the prefix: with prefix
        // "files/", "files/a" matches and "files/a/b" does not. Slashes inside the prefix itself
        // do no harm.
        return name.starts_with(prefix) &&
               name.find('/', prefix.size()) == std::string_view::npos;
      case GlobKind::kGeneral:
        return internal::MatchCheckedGlob(pattern, name);
      case GlobKind::kNever:
        return false;
    }
    return false;
  }
};

// The backslash counts too: a pattern with an escape is not its own literal text, so comparing it
// for equality would be wrong. A "]" without an earlier "[" is an ordinary character and needs no
// entry.
bool IsMeta(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

CompiledGlob CompileGlob(const std::string& pattern) {
  CompiledGlob g;
  g.pattern = pattern;
  // Only validated policies reach an engine, but a pattern that is malformed anyway must never
  // match, and the fast matcher below assumes well-formed patterns.
  if (!ValidGlob(pattern)) {
    g.kind = GlobKind::kNever;
    return g;
  }
  // The first special character settles the form. "a*" has its star at the end and becomes prefix
  // "a"; "a*b*" and "a**" have more text after the first star and keep the initial kGeneral. A
  // lone "*" gets an empty prefix and so also matches an empty name.
  const auto meta = std::find_if(pattern.begin(), pattern.end(), IsMeta);
  if (meta == pattern.end()) {
    g.kind = GlobKind::kLiteral;
  } else if (meta + 1 == pattern.end() && *meta == '*') {
    g.kind = GlobKind::kPrefixStar;
    g.prefix = pattern.substr(0, pattern.size() - 1);
  }
  return g;
}

std::vector<CompiledGlob> CompileGlobs(const std::vector<std::string>& patterns) {
  std::vector<CompiledGlob> out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns) out.push_back(CompileGlob(p));
  return out;
}

// An empty list matches nothing. Where an empty list means "no restriction", the caller has to
// test for that first.
bool AnyCompiled(const std::vector<CompiledGlob>& globs, std::string_view name) {
  for (const CompiledGlob& g : globs) {
    if (g.Matches(name)) return true;
  }
  return false;
}

bool IsNormalized(const std::vector<std::string>& items) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    // Strictly less, so equal neighbours fail as well: {"a", "a"} is sorted but not normalised.
    // Lists of zero or one item pass without a comparison.
    if (!(items[i - 1] < items[i])) return false;
  }
  return true;
}

// `sorted` is a normalised list.
bool Contains(const std::vector<std::string>& sorted, const std::string& item) {
  return std::binary_search(sorted.begin(), sorted.end(), item);
}

// Only `sorted` has to be normalised; `items` is walked one by one and may come in any order, with
// duplicates.
bool ContainsAny(const std::vector<std::string>& sorted, const std::vector<std::string>& items) {
  for (const std::string& i : items) {
    if (Contains(sorted, i)) return true;
  }
  return false;
}

struct AttributeTest {
  std::string key;
  std::vector<CompiledGlob> globs;
};

std::vector<AttributeTest> CompileAttributes(
    const std::map<std::string, std::vector<std::string>>& attrs) {
  std::vector<AttributeTest> out;
  for (const auto& [key, globs] : attrs) {
    // A key without globs takes no part in matching.
    if (!globs.empty()) out.push_back({key, CompileGlobs(globs)});
  }
  return out;
}

// The view points into `attrs`, so it must not outlive the action it was read from.
std::string_view AttributeValue(const Attributes& attrs, std::string_view key) {
  auto it = attrs.find(key);
  return it == attrs.end() ? std::string_view() : std::string_view(it->second);
}

const std::string kNoEngineReason = "no policy engine configured";
const std::string kDefaultReason = "no rule matched; applied policy default";

}  // namespace

// Holds a rule's prepared matchers next to a pointer to the rule itself. The pointer refers to an
// element of the engine's own policy_.rules, so that vector must not be resized or replaced while
// compiled rules exist.
struct Engine::CompiledRule {
  const Rule* rule = nullptr;
  std::vector<CompiledGlob> targets;
  std::vector<CompiledGlob> targets_none;
  std::vector<CompiledGlob> principals;
  std::vector<AttributeTest> attributes;
  std::vector<AttributeTest> attributes_none;
  std::string reason;  // the rule's reason, or the "matched rule" text
  std::vector<std::string> redact_classes;  // normalised; empty means the action's classes

  // The predicates are joined by "and", the entries within one list mostly by "or". A predicate
  // left empty, zero or unset is skipped, so a rule without any matches every action. `classes`
  // and `tags` must be normalised.
  bool Matches(const Action& a, const std::vector<std::string>& classes,
               const std::vector<std::string>& tags) const {
    const Match& m = rule->when;
    if (!m.action_types.empty() &&
        std::find(m.action_types.begin(), m.action_types.end(), a.type) == m.action_types.end()) {
      return false;
    }
    if (!targets.empty() && !AnyCompiled(targets, a.target)) return false;
    if (!targets_none.empty() && AnyCompiled(targets_none, a.target)) return false;
    if (!principals.empty() && !AnyCompiled(principals, a.principal)) return false;
    if (!m.data_classes_any.empty() && !ContainsAny(classes, m.data_classes_any)) return false;
    for (const std::string& c : m.data_classes_all) {
      if (!Contains(classes, c)) return false;
    }
    if (!m.data_classes_none.empty() && ContainsAny(classes, m.data_classes_none)) return false;
    // The bound is inclusive: ood_min 0.5 accepts a score of 0.5 and refuses 0.49. A minimum of 0
    // switches the test off.
    if (m.ood_min > 0 && m.ood_min > a.ood_score) return false;
    if (m.injection_min > 0 && m.injection_min > a.injection_score) return false;
    if (!m.injection_tags_any.empty() && !ContainsAny(tags, m.injection_tags_any)) return false;
    // Three states: unset ignores the flag, while an explicit false demands an unarmed action.
    if (m.trifecta_armed.has_value() && *m.trifecta_armed != a.trifecta_armed) return false;
    for (const AttributeTest& t : attributes) {
      if (!AnyCompiled(t.globs, AttributeValue(a.attributes, t.key))) return false;
    }
    for (const AttributeTest& t : attributes_none) {
      if (AnyCompiled(t.globs, AttributeValue(a.attributes, t.key))) return false;
    }
    return true;
  }
};

Engine::Engine(Policy policy) : policy_(std::move(policy)) {
  compiled_.reserve(policy_.rules.size());
  // Iterates over the member, not the parameter, which has been moved from; the addresses taken
  // here must be those of the rules the engine keeps.
  for (const Rule& r : policy_.rules) {
    CompiledRule c;
    c.rule = &r;
    c.targets = CompileGlobs(r.when.targets);
    c.targets_none = CompileGlobs(r.when.targets_none);
    c.principals = CompileGlobs(r.when.principals);
    c.attributes = CompileAttributes(r.when.attributes);
    c.attributes_none = CompileAttributes(r.when.attributes_none);
    c.reason = r.reason.empty() ? "matched rule " + r.id : r.reason;
    c.redact_classes = Normalize(r.redact_classes);
    compiled_.push_back(std::move(c));
  }
}

// Defined here because destroying the vector needs the complete CompiledRule, which the header
// only declares.
Engine::~Engine() = default;

policy::Result Engine::Evaluate(const Action& action) const { return Decide(action, nullptr, {}); }

policy::Result Engine::EvaluateApprovedAnswer(const Action& answer, const Action& call,
                                              std::string_view call_rule) const {
  return Decide(answer, &call, call_rule);
}

policy::Result Engine::Decide(const Action& action, const Action* approved_call,
                              std::string_view call_rule) const {
  // Most callers already hand in sorted, distinct lists; copy only when they are not.
  std::vector<std::string> classes_copy;
  std::vector<std::string> tags_copy;
  // Each pointer refers either to the action's own list or to the local copy, which is declared
  // outside the `if` so that it lives through the rule loop.
  const std::vector<std::string>* classes = &action.data_classes;
  const std::vector<std::string>* tags = &action.injection_tags;
  if (!IsNormalized(action.data_classes)) {
    classes_copy = Normalize(action.data_classes);
    classes = &classes_copy;
  }
  if (!IsNormalized(action.injection_tags)) {
    tags_copy = Normalize(action.injection_tags);
    tags = &tags_copy;
  }
  // For the answer to an approved call: the answer as its identity alone (no content signals),
  // and the call as it was evaluated.
  Action identity;
  std::vector<std::string> call_classes, call_tags;
  if (approved_call != nullptr) {
    identity.type = action.type;
    identity.target = action.target;
    identity.principal = action.principal;
    identity.attributes = action.attributes;
    call_classes = Normalize(approved_call->data_classes);
    call_tags = Normalize(approved_call->injection_tags);
  }
  static const std::vector<std::string> kNone;

  policy::Result res;
  res.policy_id = policy_.id;
  for (const CompiledRule& c : compiled_) {
    if (!c.Matches(action, *classes, *tags)) continue;
    // A rule that judged the approved call and judges its answer by target, principal and
    // attributes alone spoke about the call, which the approver has settled.
    if (approved_call != nullptr && c.Matches(identity, kNone, kNone) &&
        c.Matches(*approved_call, call_classes, call_tags)) {
      continue;
    }
    // The first rule that gets here decides. fail_closed keeps its initial false, even when the
    // rule denies.
    const Rule& r = *c.rule;
    res.decision = r.decision;
    res.reason = c.reason;
    res.rule_id = r.id;
    res.owasp_categories = r.owasp;
    if (r.decision == events::kDecisionRedact) {
      // The fallback is the normalised list, so classes {"b", "a", "b"} are reported as {"a",
      // "b"}. Other decisions leave redact_classes empty even if the rule lists some.
      res.redact_classes = c.redact_classes.empty() ? *classes : c.redact_classes;
    }
    return res;
  }
  res.decision = policy_.default_decision.empty() ? std::string(events::kDecisionDeny)
                                                  : policy_.default_decision;
  // A default "escalate" that held the call has been answered by the approver too.
  if (approved_call != nullptr && call_rule == kDefaultRuleID &&
      res.decision == events::kDecisionEscalate) {
    res.decision = std::string(events::kDecisionAllow);
  }
  res.reason = kDefaultReason;
  res.rule_id = std::string(kDefaultRuleID);
  // Read from the final decision, so it has to follow both the fallback to "deny" and the approval
  // step.
  res.fail_closed = res.decision == events::kDecisionDeny;
  return res;
}

base::Result<EnginePtr> NewEngine(Policy policy) {
  base::Status s = policy.Validate();
  if (!s) return std::unexpected(s.error());
  // The constructor is private and NewEngine is a friend, so `new` works here where
  // std::make_shared could not reach it.
  return EnginePtr(new Engine(std::move(policy)));
}

base::Result<EnginePtr> Parse(std::string_view yaml) {
  base::Result<Policy> p = DecodePolicy(yaml);
  if (!p) return std::unexpected(p.error());
  return NewEngine(std::move(*p));
}

policy::Result Evaluate(const Engine* engine, const Action& action) {
  if (engine == nullptr) {
    policy::Result res;
    res.decision = std::string(events::kDecisionDeny);
    res.reason = kNoEngineReason;
    res.fail_closed = true;
    return res;
  }
  return engine->Evaluate(action);
}

policy::Result EvaluateApprovedAnswer(const Engine* engine, const Action& answer,
                                      const Action& call, std::string_view call_rule) {
  if (engine == nullptr) return Evaluate(engine, answer);
  return engine->EvaluateApprovedAnswer(answer, call, call_rule);
}

std::string PolicyID(const Engine* engine) { return engine == nullptr ? "" : engine->PolicyID(); }

bool FailOpen(const Engine* engine) { return engine != nullptr && engine->FailOpen(); }

std::vector<std::string> Normalize(const std::vector<std::string>& items) {
  std::vector<std::string> out = items;
  // Sorting must come first, since std::unique drops only adjacent duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvane::policy
