// Package policy: the policy language, its validation, least-privilege grants and the engine.
//
// policy.h: the YAML policy document and the grants file. Both are decoded strictly (a key the
// schema does not define, a key repeated within one mapping, or a value of the wrong type is an
// error) and kept exactly as written; `Validate` checks a policy without correcting anything.
#ifndef KORVANE_POLICY_POLICY_H_
#define KORVANE_POLICY_POLICY_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/types.h"

namespace korvane::policy {

// The `when` clause of a rule. A predicate takes part only when it is set (a non-empty list, a
// threshold above 0, a present `trifecta_armed`, an attribute key with a non-empty glob list); all
// that take part must hold, so an empty clause matches every action.
struct Match {
  std::vector<events::ActionType> action_types;
  std::vector<std::string> targets;       // globs, any must match the target
  std::vector<std::string> targets_none;  // globs, none may match the target
  std::vector<std::string> principals;    // globs, any must match the principal
  std::vector<std::string> data_classes_any;
  std::vector<std::string> data_classes_all;
  std::vector<std::string> data_classes_none;
  double ood_min = 0;        // 0 to 1; a score equal to the minimum passes
  double injection_min = 0;  // 0 to 1
  std::vector<std::string> injection_tags_any;  // only the known injection tags
  std::optional<bool> trifecta_armed;           // absent is not false
  std::map<std::string, std::vector<std::string>> attributes;       // key -> globs, any must match
  std::map<std::string, std::vector<std::string>> attributes_none;  // key -> globs, none may match

  bool operator==(const Match&) const = default;
};

// One rule; the first rule whose `when` holds decides.
struct Rule {
  std::string id;  // required, unique within the policy
  std::string description;
  Match when;
  events::Decision decision;  // "allow", "deny", "redact" or "escalate"
  std::string reason;         // empty: "matched rule <id>"
  std::vector<std::string> owasp;
  std::vector<std::string> redact_classes;  // read only for "redact"

  bool operator==(const Rule&) const = default;
};

struct Grants;

// One policy document, fields in the order they are written.
struct Policy {
  std::string version;  // free text
  std::string id;       // required; copied into every result
  std::string name;     // free text
  events::Decision default_decision;  // empty means "deny"; "redact" is refused
  events::Decision on_error;          // empty, "deny" or "allow"
  std::vector<Rule> rules;

  // Validate returns the first failure found (the checks and their messages are fixed: "policy:
  // missing id", "policy <id>: duplicate rule id ...", ...), or success.
  base::Status Validate() const;

  // WithGrants returns a copy whose rules are the grant rules followed by this policy's own rules.
  Policy WithGrants(const Grants& grants) const;

  bool operator==(const Policy&) const = default;
};

// IsValidDecision reports whether `d` is one of the four decisions.
bool IsValidDecision(std::string_view d);

// KnownInjectionTags returns the ten injection categories a rule's `injection_tags_any` may name,
// in ascending byte order (the same list the injection scanner reports from).
const std::vector<std::string>& KnownInjectionTags();

// DecodePolicy reads the first YAML document of `yaml` strictly. Fails with "policy: decode yaml: "
// and the decoder's error (a text without a document gives "policy: decode yaml: EOF").
base::Result<Policy> DecodePolicy(std::string_view yaml);

// Encode writes the policy as one YAML mapping with every key of policy, rule and match present,
// also when empty, so that DecodePolicy of the output gives the same policy. Fails only with
// "policy: encode: ...".
base::Result<std::string> Encode(const Policy& policy);

// One least-privilege grant: `principal` may act only on targets matching `allow_targets`.
struct Grant {
  std::string principal;
  std::vector<std::string> allow_targets;

  bool operator==(const Grant&) const = default;
};

// The grants file: the single key `grants`.
struct Grants {
  std::vector<Grant> grants;

  // Principals returns the principals in file order (a new list, repeats kept).
  std::vector<std::string> Principals() const;
  // AllowedFor returns the allow_targets of the first grant whose principal equals `principal`
  // exactly; an empty list when none does.
  std::vector<std::string> AllowedFor(std::string_view principal) const;
  // CompileRules returns one deny rule per grant, in file order: "grant:<principal>" denies every
  // action of that principal whose target matches none of its allow_targets.
  std::vector<Rule> CompileRules() const;

  bool operator==(const Grants&) const = default;
};

// LoadGrants reads and strictly decodes a grants file and checks its entries. Fails with
// "grants: read <path>: ...", "grants: decode: ..." (an empty file holds no document),
// "grants: entry <i> missing principal" or "grants: duplicate principal \"...\"".
base::Result<Grants> LoadGrants(const std::string& path);

// DecodeGrants is LoadGrants of a text already read.
base::Result<Grants> DecodeGrants(std::string_view yaml);

}  // namespace korvane::policy

#endif  // KORVANE_POLICY_POLICY_H_
