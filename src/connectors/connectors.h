// Package connectors: the outside services an agent reaches through the node (mail, chat, code
// hosting, databases, payments, web, internal tools). Turning a connector off is nothing more than
// a "connector:<id>" deny rule on its target in the versioned policy, so the connector list is a
// projection of the built-in catalog and the operator's custom connectors against the current
// policy and recent traffic (`ProjectWith`), and `Apply` turns a desired on/off list back into
// rules. These functions are pure. The persisted state (custom connectors, configurations,
// attestations and their key) is the `Registry` of registry.h.
#ifndef KORVANE_CONNECTORS_CONNECTORS_H_
#define KORVANE_CONNECTORS_CONNECTORS_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time.h"
#include "json/record.h"
#include "policy/policy.h"

namespace korvane::connectors {

// The rule-id prefix of connector deny rules.
inline constexpr std::string_view kRulePrefix = "connector:";

// One connector as the control API shows it and the custom connectors file stores it.
struct Connector {
  std::string id;      // the rule id of its deny rule is "connector:" + id
  std::string name;    // display name
  std::string target;  // the action target the policy matches (may be a glob)
  std::string category;
  std::string desc;
  std::string scope;  // what the agent may do, for people
  std::string risk;
  json::List<std::string> tools;  // null when absent
  bool enabled = false;   // no deny rule for it in the current policy
  bool verified = false;  // its stored attestation reports "verified"
  bool observed = false;  // its target was seen in recent traffic
  bool custom = false;    // registered by an operator
  std::string attest_status;
  std::string attested_by;
  std::optional<base::Time> attested_at;
  std::optional<base::Time> expires_at;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Connector::id),
                      json::Field("name", &Connector::name),
                      json::Field("target", &Connector::target),
                      json::Field("category", &Connector::category),
                      json::Field("desc", &Connector::desc),
                      json::Field("scope", &Connector::scope),
                      json::Field("risk", &Connector::risk),
                      json::Field("tools", &Connector::tools),
                      json::Field("enabled", &Connector::enabled),
                      json::Field("verified", &Connector::verified),
                      json::Field("observed", &Connector::observed),
                      json::Field("custom", &Connector::custom),
                      json::Field("attest_status", &Connector::attest_status),
                      json::Field("attested_by", &Connector::attested_by, json::kOmitEmpty),
                      json::Field("attested_at", &Connector::attested_at, json::kOmitEmpty),
                      json::Field("expires_at", &Connector::expires_at, json::kOmitEmpty)};
  }
  bool operator==(const Connector&) const = default;
};

// Catalog returns a fresh copy of the seven built-in connectors in their fixed order.
std::vector<Connector> Catalog();

// findCatalog returns the built-in connector whose id equals `id` exactly.
std::optional<Connector> findCatalog(std::string_view id);

// ValidID reports whether `id` can name a file of the registry: it holds no "/", "\", ".." and no
// NUL byte. Every catalog id and every slug is valid.
bool ValidID(std::string_view id);

// disabledTargets returns the ids the policy turns off: the rest of the id of every rule whose id
// begins "connector:" and whose decision is exactly "deny".
std::set<std::string> disabledTargets(const policy::Policy& p);

// ProjectWith returns the catalog followed by `extra` (each marked custom), with `enabled` from
// the policy, `observed` when the target string itself is in `observed`, and attest_status
// "unverified"; the other members are left as they came.
std::vector<Connector> ProjectWith(const policy::Policy& p, const std::set<std::string>& observed,
                                   const std::vector<Connector>& extra);

// SetEnabledWith projects as ProjectWith and sets `enabled` on every entry whose id equals `id`;
// the bool reports whether one did. The whole list is returned either way.
std::pair<std::vector<Connector>, bool> SetEnabledWith(const policy::Policy& p,
                                                       const std::set<std::string>& observed,
                                                       const std::vector<Connector>& extra,
                                                       std::string_view id, bool enabled);

// connectorRule returns the deny rule that turns `c` off.
policy::Rule connectorRule(const Connector& c);

// CompileRules returns connectorRule of every connector of `desired` that is not enabled, in order.
std::vector<policy::Rule> CompileRules(const std::vector<Connector>& desired);

// Apply returns `p` with its "connector:" rules replaced by CompileRules(desired), all rules in
// the plain-language compiler's precedence order; the policy's other members are unchanged.
policy::Policy Apply(const policy::Policy& p, const std::vector<Connector>& desired);

}  // namespace korvane::connectors

#endif  // KORVANE_CONNECTORS_CONNECTORS_H_
