/*
 * Translates between a policy's "connector:" deny rules and a list of connectors with on/off
 * flags. ProjectWith starts from a copy of the built-in table, appends the custom connectors and
 * derives each flag from the rules and the observed targets. SetEnabledWith changes the flag of
 * one id in such a list, and Apply compiles the list back into rules that replace the old ones.
 * The rule id is the only link between the two directions, so kRulePrefix and the connector id
 * must survive the trip unchanged.
 */
#include "connectors/connectors.h"

#include "attestation/attestation.h"
#include "events/types.h"
#include "plainpolicy/plainpolicy.h"

namespace korvane::connectors {

namespace {

// Leaves the flags and attestation members at their defaults, since they depend on a policy, on
// traffic or on a stored attestation and are filled in on copies.
Connector row(std::string id, std::string name, std::string target, std::string category,
              std::string desc, std::string scope, std::string risk,
              std::vector<std::string> tools) {
  Connector c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.target = std::move(target);
  c.category = std::move(category);
  c.desc = std::move(desc);
  c.scope = std::move(scope);
  c.risk = std::move(risk);
  c.tools = json::List<std::string>(std::move(tools));
  return c;
}

// Built once, on first use. The order matters: projected lists keep it, and CompileRules emits its
// rules in list order.
const std::vector<Connector>& catalog() {
  static const std::vector<Connector> rows = {
      row("gmail", "Gmail", "send-email", "mail",
          "Send, read, and search email on the agent's behalf.", "Send, read, search", "high",
          {"send", "read", "search"}),
      row("slack", "Slack", "slack", "chat", "Post messages and read channels.",
          "Post, read 3 channels", "medium", {"post", "read"}),
      row("github", "GitHub", "git-push", "code", "Read and write repositories.",
          "2 repos, write", "high", {"read", "write", "open-pr"}),
      row("production-db", "Production DB", "database", "database",
          "Query the production database.", "Read-only", "high", {"query"}),
      row("stripe", "Stripe", "payment-api", "payments", "Issue refunds and read payment data.",
          "Refunds, read", "high", {"refund", "read"}),
      row("web", "Web browsing", "web", "web", "Read public web pages.", "Read public web",
          "medium", {"fetch"}),
      row("internal-tools", "Internal tools", "internal-*", "tools",
          "Internal MCP tools exposed to the agent.", "6 tools exposed", "medium",
          {"calc", "lookup", "format"}),
  };
  return rows;
}

}  // namespace

std::vector<Connector> Catalog() { return catalog(); }

std::optional<Connector> findCatalog(std::string_view id) {
  for (const Connector& c : catalog()) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

// The empty string passes, so a caller that cannot use an empty id has to test for it separately.
bool ValidID(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::set<std::string> disabledTargets(const policy::Policy& p) {
  std::set<std::string> off;
  for (const policy::Rule& r : p.rules) {
    // An "escalate" rule under the same prefix leaves its connector on. For "connector:slack" the
    // 10-character prefix is cut and "slack" is inserted, whether or not such a connector exists.
    if (r.id.starts_with(kRulePrefix) && r.decision == events::kDecisionDeny) {
      off.insert(r.id.substr(kRulePrefix.size()));
    }
  }
  return off;
}

std::vector<Connector> ProjectWith(const policy::Policy& p, const std::set<std::string>& observed,
                                   const std::vector<Connector>& extra) {
  const std::set<std::string> off = disabledTargets(p);
  std::vector<Connector> out = Catalog();
  for (Connector c : extra) {
    c.custom = true;
    out.push_back(std::move(c));
  }
  for (Connector& c : out) {
    // Only the rule id counts here: a deny rule on the same target under another id does not show
    // the connector as off.
    c.enabled = !off.contains(c.id);
    // Exact text, not glob matching: a glob target is observed only when traffic named it as is.
    c.observed = observed.contains(c.target);
    c.attest_status = std::string(attestation::kUnverified);
  }
  return out;
}

std::pair<std::vector<Connector>, bool> SetEnabledWith(const policy::Policy& p,
                                                       const std::set<std::string>& observed,
                                                       const std::vector<Connector>& extra,
                                                       std::string_view id, bool enabled) {
  std::vector<Connector> list = ProjectWith(p, observed, extra);
  bool found = false;
  // No early exit, because `extra` may repeat an id and the entries would otherwise disagree.
  for (Connector& c : list) {
    if (c.id == id) {
      c.enabled = enabled;
      found = true;
    }
  }
  return {std::move(list), found};
}

policy::Rule connectorRule(const Connector& c) {
  policy::Rule r;
  // disabledTargets cuts this prefix off again, so the next projection finds the same connector
  // id.
  r.id = std::string(kRulePrefix) + c.id;
  r.description = "Connector \"" + c.name + "\" is turned off.";
  r.when.targets = {c.target};
  r.decision = std::string(events::kDecisionDeny);
  r.reason = "Connector " + c.name + " is disabled; the agent may not use it.";
  r.owasp = {"AAI-excessive-agency"};
  return r;
}

std::vector<policy::Rule> CompileRules(const std::vector<Connector>& desired) {
  std::vector<policy::Rule> rules;
  for (const Connector& c : desired) {
    if (!c.enabled) rules.push_back(connectorRule(c));
  }
  return rules;
}

policy::Policy Apply(const policy::Policy& p, const std::vector<Connector>& desired) {
  policy::Policy out = p;
  // `desired` has to be the whole list. A connector left out of it loses its deny rule, because
  // the old connector rules are dropped and only the listed ones are rebuilt.
  out.rules = plainpolicy::MergeRules(p.rules, kRulePrefix, CompileRules(desired));
  return out;
}

}  // namespace korvane::connectors
