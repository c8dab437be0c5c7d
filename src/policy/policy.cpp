/*
 * Turns policy and grants YAML into structs, checks them, and folds grants into a policy as
 * ordinary deny rules. The static records map YAML keys to struct members, and the same mapping
 * serves decoding and encoding. Decoding a policy does not validate it, so a caller runs Validate
 * afterwards; decoding grants does check the entries, though not their globs. Merged grant rules
 * come before the policy's own, and because ids and globs are checked per policy, it is the merged
 * result that needs validating.
 */
#include "policy/policy.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "policy/glob.h"
#include "yaml/record.h"

namespace korvane::policy {

// Record declarations, found by argument-dependent lookup from the YAML codecs. The key order here
// is the order Encode writes.
const yaml::Record<Match>& YamlRecord(const Match*) {
  // The record is built once, on the first call, and lives until the program ends, so handing out
  // a reference is fine. A member added to Match also needs a Field line here; without one, strict
  // decoding refuses its key and Encode does not write it.
  static const yaml::Record<Match> r = yaml::Record<Match>("policy.Match")
                                           .Field("action_types", &Match::action_types)
                                           .Field("targets", &Match::targets)
                                           .Field("targets_none", &Match::targets_none)
                                           .Field("principals", &Match::principals)
                                           .Field("data_classes_any", &Match::data_classes_any)
                                           .Field("data_classes_all", &Match::data_classes_all)
                                           .Field("data_classes_none", &Match::data_classes_none)
                                           .Field("ood_min", &Match::ood_min)
                                           .Field("injection_min", &Match::injection_min)
                                           .Field("injection_tags_any", &Match::injection_tags_any)
                                           .Field("trifecta_armed", &Match::trifecta_armed)
                                           .Field("attributes", &Match::attributes)
                                           .Field("attributes_none", &Match::attributes_none);
  return r;
}

// The pointer parameter is unnamed because it is never read; its type alone picks the overload.
// The string given to the record shows up in decoder errors, as in "cannot unmarshal !!map into
// []policy.Rule".
const yaml::Record<Rule>& YamlRecord(const Rule*) {
  static const yaml::Record<Rule> r = yaml::Record<Rule>("policy.Rule")
                                          .Field("id", &Rule::id)
                                          .Field("description", &Rule::description)
                                          .Field("when", &Rule::when)
                                          .Field("decision", &Rule::decision)
                                          .Field("reason", &Rule::reason)
                                          .Field("owasp", &Rule::owasp)
                                          .Field("redact_classes", &Rule::redact_classes);
  return r;
}

// The keys id and rules are not made mandatory here: a document without them still decodes, and
// Validate is what reports an empty id.
const yaml::Record<Policy>& YamlRecord(const Policy*) {
  static const yaml::Record<Policy> r = yaml::Record<Policy>("policy.Policy")
                                            .Field("version", &Policy::version)
                                            .Field("id", &Policy::id)
                                            .Field("name", &Policy::name)
                                            .Field("default_decision", &Policy::default_decision)
                                            .Field("on_error", &Policy::on_error)
                                            .Field("rules", &Policy::rules);
  return r;
}

// A grant without allow_targets decodes to an empty list, which CompileRules turns into a rule
// denying that principal everything.
const yaml::Record<Grant>& YamlRecord(const Grant*) {
  static const yaml::Record<Grant> r = yaml::Record<Grant>("policy.Grant")
                                           .Field("principal", &Grant::principal)
                                           .Field("allow_targets", &Grant::allow_targets);
  return r;
}

const yaml::Record<Grants>& YamlRecord(const Grants*) {
  static const yaml::Record<Grants> r =
      yaml::Record<Grants>("policy.Grants").Field("grants", &Grants::grants);
  return r;
}

namespace {

// Both thresholds must lie in [0,1]; NaN fails both comparisons and so is out of range too.
bool InUnitRange(double v) { return v >= 0 && v <= 1; }

// The only case in which a rule matches nearly everything by accident: trifecta_armed false with
// nothing else to scope it. An attribute key with an empty list still counts as scoping here.
bool OnlyUnarmedPredicate(const Match& m) {
  // Absent and true both leave early: absent means the predicate takes no part, and true is
  // accepted as a rule's only condition.
  if (!m.trifecta_armed.has_value() || *m.trifecta_armed) return false;
  // A predicate added to Match has to be listed here too, or a rule scoped only by it would be
  // refused as unscoped. Comparing the thresholds with exactly 0 works because 0 is their unset
  // value.
  return m.action_types.empty() && m.targets.empty() && m.targets_none.empty() &&
         m.principals.empty() && m.data_classes_any.empty() && m.data_classes_all.empty() &&
         m.data_classes_none.empty() && m.injection_tags_any.empty() && m.ood_min == 0 &&
         m.injection_min == 0 && m.attributes.empty() && m.attributes_none.empty();
}

// Stops at the first bad glob in list order; an empty list passes. The policy and rule are taken
// only to name them in the message.
base::Status CheckGlobs(const Policy& p, const Rule& r, const std::vector<std::string>& globs) {
  for (const std::string& g : globs) {
    base::Status s = ValidGlob(g);
    if (!s) {
      // %w keeps the glob error as the cause, so callers can still test for ErrBadPattern with
      // base::Is.
      return std::unexpected(
          base::Errorf("policy %s: rule %s bad glob %q: %w", p.id, r.id, g, s.error()));
    }
  }
  return {};
}

// Expects r.id to be non-empty, since each message names the rule by it. The order of the checks
// decides which failure is reported when a rule has several.
base::Status ValidateRule(const Policy& p, const Rule& r) {
  if (!IsValidDecision(r.decision)) {
    return base::Fail(base::Sprintf("policy %s: rule %s invalid decision %q", p.id, r.id, r.decision));
  }
  const Match& m = r.when;
  // This order differs from the declaration order in Match and is visible to users: with bad globs
  // in both principals and targets_none, the one in principals is reported.
  for (const auto* globs : {&m.targets, &m.principals, &m.targets_none}) {
    base::Status s = CheckGlobs(p, r, *globs);
    if (!s) return s;
  }
  // Only the globs are checked, not the attribute keys. The maps iterate in key order, so the same
  // policy gives the same first error on each run.
  for (const auto* attrs : {&m.attributes, &m.attributes_none}) {
    for (const auto& [key, globs] : *attrs) {
      base::Status s = CheckGlobs(p, r, globs);
      if (!s) return s;
    }
  }
  // Both ends are allowed: 0 leaves the predicate unset and 1 demands the top score. A negative
  // value or NaN gets this same message.
  if (!InUnitRange(m.injection_min)) {
    return base::Fail(base::Sprintf(
        "policy %s: rule %s injection_min %v out of range [0,1] (a threshold above 1 can never "
        "match, silently disabling the rule)",
        p.id, r.id, m.injection_min));
  }
  if (!InUnitRange(m.ood_min)) {
    return base::Fail(
        base::Sprintf("policy %s: rule %s ood_min %v out of range [0,1]", p.id, r.id, m.ood_min));
  }
  // binary_search depends on the list being in ascending order, which KnownInjectionTags ensures
  // by sorting it.
  const std::vector<std::string>& known = KnownInjectionTags();
  for (const std::string& tag : m.injection_tags_any) {
    if (!std::binary_search(known.begin(), known.end(), tag)) {
      return base::Fail(base::Sprintf("policy %s: rule %s unknown injection tag %q (valid: %s)", p.id,
                                      r.id, tag, base::Join(known, ", ")));
    }
  }
  if (OnlyUnarmedPredicate(m)) {
    return base::Fail(base::Sprintf(
        "policy %s: rule %s has trifecta_armed: false as its only predicate, which matches every "
        "un-armed action; scope it with action_types/targets/principals",
        p.id, r.id));
  }
  return {};
}

}  // namespace

// The comparison is exact and case-sensitive, so "Allow" is refused, and so is an empty string.
// Callers that accept an empty decision must test for that first.
bool IsValidDecision(std::string_view d) {
  return d == events::kDecisionAllow || d == events::kDecisionDeny ||
         d == events::kDecisionRedact || d == events::kDecisionEscalate;
}

const std::vector<std::string>& KnownInjectionTags() {
  // The scanner's categories; kept here so that validating a policy does not pull in the scanner.
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> t = {
        "injection.instruction_override", "injection.role_impersonation",
        "injection.exfil_directive",      "injection.tool_coercion",
        "injection.boundary_escape",      "injection.obfuscation",
        "injection.encoded_payload",      "injection.markdown_exfil",
        "injection.hidden_text",          "injection.encoded_instruction",
    };
    // Sorting here lets the literal list above stay in any order while lookups and the "valid:"
    // part of the error message see a sorted one.
    std::sort(t.begin(), t.end());
    return t;
  }();
  return tags;
}

base::Status Policy::Validate() const {
  if (id.empty()) return base::Fail("policy: missing id");
  if (!default_decision.empty() && !IsValidDecision(default_decision)) {
    return base::Fail(base::Sprintf("policy %s: invalid default_decision %q", id, default_decision));
  }
  // Redact passes IsValidDecision, so it needs its own refusal. Escalate remains a permitted
  // default.
  if (default_decision == events::kDecisionRedact) {
    return base::Fail(base::Sprintf("policy %s: default_decision cannot be redact", id));
  }
  if (!on_error.empty() && on_error != events::kDecisionDeny && on_error != events::kDecisionAllow) {
    return base::Fail(
        base::Sprintf("policy %s: on_error must be \"deny\" or \"allow\", got %q", id, on_error));
  }
  // The views point into the ids held by rules, which do not change during this const call, so no
  // id is copied.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    // The index is zero-based and counts the merged list: after WithGrants with two grants, the
    // policy's own first rule is rule[2].
    if (r.id.empty()) return base::Fail(base::Sprintf("policy %s: rule[%d] missing id", id, i));
    if (!seen.insert(r.id).second) {
      return base::Fail(base::Sprintf("policy %s: duplicate rule id %q", id, r.id));
    }
    // Runs after the id checks, so an earlier rule's bad glob is reported before a later rule's
    // duplicate id.
    base::Status s = ValidateRule(*this, r);
    if (!s) return s;
  }
  return {};
}

// The first matching rule decides, so with grant rules in front, an allow rule of the policy
// cannot overrule a grant's deny. Members are copied one by one, so a new Policy member must be
// added here or it is lost. The result is not validated.
Policy Policy::WithGrants(const Grants& grants) const {
  Policy out;
  out.version = version;
  out.id = id;
  out.name = name;
  out.default_decision = default_decision;
  out.on_error = on_error;
  out.rules = grants.CompileRules();
  out.rules.insert(out.rules.end(), rules.begin(), rules.end());
  return out;
}

base::Result<Policy> DecodePolicy(std::string_view yaml_text) {
  Policy p;
  base::Status s = yaml::Decode(yaml_text, p);
  // Wrap adds the prefix but keeps the cause, so base::Is still finds errors such as
  // yaml::ErrNoDocument.
  if (!s) return std::unexpected(base::Wrap("policy: decode yaml: ", s.error()));
  return p;
}

base::Result<std::string> Encode(const Policy& policy) {
  // The writer has no failure of its own; the signature leaves room for one.
  return yaml::Marshal(policy);
}

std::vector<std::string> Grants::Principals() const {
  std::vector<std::string> out;
  out.reserve(grants.size());
  for (const Grant& g : grants) out.push_back(g.principal);
  return out;
}

// An empty result has two meanings the caller cannot tell apart: no grant for this principal, or a
// grant with no targets.
std::vector<std::string> Grants::AllowedFor(std::string_view principal) const {
  for (const Grant& g : grants) {
    if (g.principal == principal) return g.allow_targets;
  }
  return {};
}

// The rules only take away. For bot with "repo-*", a target "db" matches nothing in targets_none
// and is denied, while "repo-a" makes the rule fail to hold and leaves the decision to later rules
// or the default.
std::vector<Rule> Grants::CompileRules() const {
  std::vector<Rule> out;
  out.reserve(grants.size());
  for (const Grant& g : grants) {
    Rule r;
    r.id = "grant:" + g.principal;
    r.description = "least-privilege scope for " + g.principal;
    // This list holds globs, so the principal is read as a pattern here, while AllowedFor compares
    // it as plain text.
    r.when.principals = {g.principal};
    // With no allow_targets this predicate is unset, leaving principals as the only condition, so
    // every action of that principal is denied.
    r.when.targets_none = g.allow_targets;
    r.decision = std::string(events::kDecisionDeny);
    r.reason = "least-privilege: principal " + g.principal + " is not granted this target";
    r.owasp = {"AAI-excessive-agency"};
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<Grants> DecodeGrants(std::string_view yaml_text) {
  Grants g;
  base::Status s = yaml::Decode(yaml_text, g);
  if (!s) return std::unexpected(base::Wrap("grants: decode: ", s.error()));
  // Duplicates are refused because AllowedFor would see just the first entry, and the compiled
  // rules would share one id.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < g.grants.size(); ++i) {
    const std::string& p = g.grants[i].principal;
    // Tested before the duplicate check, so a second empty principal is reported as missing, not
    // as repeated.
    if (p.empty()) return base::Fail(base::Sprintf("grants: entry %d missing principal", i));
    if (!seen.insert(p).second) return base::Fail(base::Sprintf("grants: duplicate principal %q", p));
  }
  return g;
}

base::Result<Grants> LoadGrants(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) return std::unexpected(base::Errorf("grants: read %s: %w", path, data.error()));
  return DecodeGrants(*data);
}

}  // namespace korvane::policy
