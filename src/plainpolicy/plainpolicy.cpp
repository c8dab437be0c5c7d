#include "plainpolicy/plainpolicy.h"

#include <algorithm>
#include <array>
#include <utility>

#include "events/types.h"
#include "plainpolicy/internal.h"

namespace korvane::plainpolicy {
namespace {

// Covers both prefixes below and any other "plain:" id. MergeControls and AdvancedOnlyRules use
// this wide prefix, so "plain:x" counts as a plain rule although Precedence ranks it with the
// unprefixed ones.
constexpr std::string_view kPlainPrefix = "plain:";
constexpr std::string_view kProtectPrefix = "plain:protect:";
constexpr std::string_view kActionPrefix = "plain:action:";

// This order is the order of the compiled rules. A key listed here also needs a branch in
// AppendProtection, since a key without one compiles to no rule.
constexpr std::array<std::string_view, 5> kProtectionOrder = {
    "block_personal_info", "ask_before_external", "require_approval_irreversible",
    "block_prompt_injection", "block_lethal_trifecta"};

// One row per everyday action. `key` names it in Controls and in the rule id, while `target` is
// what the rule matches; the two can differ, as in "send_email" and "send-email". The last two
// fields hold the mode that each preset gives it.
struct ActionInfo {
  std::string_view key;
  std::string_view target;
  std::string_view label;
  std::string_view recommended;
  std::string_view strict;
};

constexpr std::array<ActionInfo, 6> kActions = {{
    {"send_email", "send-email", "Send email", "ask", "block"},
    {"read_database", "database", "Read database", "allow", "ask"},
    {"call_payment", "payment-api", "Call payment API", "block", "block"},
    {"browse_web", "web", "Browse the web", "allow", "ask"},
    {"push_code", "git-push", "Push code", "ask", "block"},
    {"delete_files", "delete-files", "Delete files", "block", "block"},
}};

const std::vector<std::string> kOutbound = {"tool_call", "mcp_call"};
const std::vector<std::string> kPIIClasses = {"pii.ssn", "pii.email", "pii.credit_card",
                                              "pii.phone", "pii.credential"};
// These three are also targets in kActions. Protection rules sort ahead of action rules, so with
// both present a "delete-files" call is held for approval even when its action is set to "block".
const std::vector<std::string> kIrreversibleTargets = {"delete-files", "payment-api", "git-push"};
const std::vector<std::string> kIrreversibleMCPToolGlobs = {
    "mcp__*__delete*",     "mcp__*__remove*",   "mcp__*__drop*",
    "mcp__*__force_push*", "mcp__*__transfer*", "mcp__*__pay*"};
// Used in `attributes_none`, where a listed value keeps the rule from matching: traffic to these
// hosts is exempt from the trifecta rules.
const std::vector<std::string> kInternalHosts = {"localhost", "127.0.0.1"};

const std::string kTrifectaReason =
    "Session has private data and untrusted content; destination is not approved.";
const std::vector<std::string> kTrifectaOWASP = {"AAI-prompt-injection",
                                                 "AAI-sensitive-information-disclosure"};
const std::vector<std::string> kExcessiveAgency = {"AAI-excessive-agency"};

// Fills the fields that plain rules use and leaves the rest of the rule at its defaults. The
// strings and the match are taken by value and moved in, so callers can pass temporaries or give
// up their own copy.
policy::Rule MakeRule(std::string id, std::string description, policy::Match when,
                      std::string_view decision, std::string reason, std::vector<std::string> owasp) {
  policy::Rule r;
  r.id = std::move(id);
  r.description = std::move(description);
  r.when = std::move(when);
  r.decision = std::string(decision);
  r.reason = std::move(reason);
  r.owasp = std::move(owasp);
  return r;
}

void AppendProtection(std::string_view key, std::vector<policy::Rule>& out) {
  const std::string id = std::string(kProtectPrefix) + std::string(key);
  policy::Match m;
  if (key == "block_personal_info") {
    m.action_types = kOutbound;
    m.data_classes_any = kPIIClasses;
    out.push_back(MakeRule(id,
                           "Block personal info and credentials (SSNs, cards, emails, phone "
                           "numbers, api keys/passwords) from leaving via any tool.",
                           std::move(m), events::kDecisionDeny,
                           "Personal info detected in an outbound action; blocked from leaving.",
                           {"AAI-sensitive-information-disclosure", "AAI-excessive-agency"}));
  } else if (key == "ask_before_external") {
    m.action_types = kOutbound;
    m.targets = {"external-data", "external-*"};
    out.push_back(MakeRule(id, "Ask for approval before sending data to an outside service.",
                           std::move(m), events::kDecisionEscalate,
                           "Data leaving for an outside service is held for your approval.",
                           kExcessiveAgency));
  } else if (key == "require_approval_irreversible") {
    // No action type is set here, so the targets alone decide; the MCP rule below does limit its
    // action types.
    m.targets = kIrreversibleTargets;
    out.push_back(MakeRule(
        id, "Require human approval for irreversible actions (deleting data, payments, force-push).",
        std::move(m), events::kDecisionEscalate, "Irreversible action held for human approval.",
        kExcessiveAgency));
    // A new Match, because `m` has been moved into the first rule.
    policy::Match mcp;
    mcp.action_types = kOutbound;
    mcp.targets = kIrreversibleMCPToolGlobs;
    out.push_back(MakeRule(id + ".mcp",
                           "Require human approval for irreversible MCP tool calls (mcp__*__delete*, "
                           "remove*, drop*, force_push*, transfer*, pay*).",
                           std::move(mcp), events::kDecisionEscalate,
                           "irreversible MCP operation; approve it explicitly", kExcessiveAgency));
  } else if (key == "block_prompt_injection") {
    // The bound is inclusive: a score of exactly 0.7 is held.
    m.injection_min = 0.7;
    out.push_back(MakeRule(id, "Hold retrieved content that carries a prompt injection.",
                           std::move(m), events::kDecisionEscalate,
                           "Content carries a prompt injection; held for review.",
                           {"AAI-prompt-injection"}));
  } else if (key == "block_lethal_trifecta") {
    m.action_types = kOutbound;
    m.trifecta_armed = true;
    m.attributes_none["egress.url_host"] = kInternalHosts;
    out.push_back(MakeRule(id,
                           "Hold outbound tool/MCP calls from a session holding private data that "
                           "has seen untrusted content.",
                           std::move(m), events::kDecisionEscalate, kTrifectaReason, kTrifectaOWASP));
    // Navigation gets its own rule because it needs one more condition than tool calls: the URL
    // must have a query, which is what could carry data out. The attribute value is the string
    // "true", not a boolean.
    policy::Match nav;
    nav.action_types = {"navigate"};
    nav.trifecta_armed = true;
    nav.attributes["egress.has_query"] = {"true"};
    nav.attributes_none["egress.url_host"] = kInternalHosts;
    out.push_back(MakeRule(id + ".navigate",
                           "Hold navigation that could itself carry data out, from a session "
                           "holding private data that has seen untrusted content.",
                           std::move(nav), events::kDecisionEscalate, kTrifectaReason,
                           kTrifectaOWASP));
  }
}

// Expects "ask" or "block". Any mode other than "ask" becomes a deny, so the caller has to filter
// out "allow" first, as Compile does.
policy::Rule ActionRule(const ActionInfo& info, std::string_view mode) {
  policy::Match m;
  m.targets = {std::string(info.target)};
  const std::string label(info.label);
  return MakeRule(std::string(kActionPrefix) + std::string(info.key),
                  "Per-action control for " + label + ": " + std::string(mode), std::move(m),
                  mode == "ask" ? events::kDecisionEscalate : events::kDecisionDeny,
                  label + " set to " + std::string(mode) + ".", kExcessiveAgency);
}

Controls PresetControls(std::string_view name, bool strict) {
  Controls c;
  c.preset = std::string(name);
  for (std::string_view key : kProtectionOrder) c.protections[std::string(key)] = true;
  for (const ActionInfo& a : kActions) {
    c.actions[std::string(a.key)] = std::string(strict ? a.strict : a.recommended);
  }
  return c;
}

bool ProtectionOn(const Controls& c, std::string_view key) {
  auto it = c.protections.find(std::string(key));
  return it != c.protections.end() && it->second;
}

// Modes are returned as written, with no check or case folding, so "Block" compares as different
// from "block".
std::string ActionMode(const Controls& c, std::string_view key) {
  auto it = c.actions.find(std::string(key));
  if (it == c.actions.end() || it->second.empty()) return "allow";
  return it->second;
}

// Compares only the five protections and six actions, reading absent values as off and "allow".
bool EqualControls(const Controls& a, const Controls& b) {
  for (std::string_view key : kProtectionOrder) {
    if (ProtectionOn(a, key) != ProtectionOn(b, key)) return false;
  }
  for (const ActionInfo& info : kActions) {
    if (ActionMode(a, info.key) != ActionMode(b, info.key)) return false;
  }
  return true;
}

// Matches the whole key, so "block_lethal_trifecta.navigate" is not one.
bool IsProtectionKey(std::string_view key) {
  return std::find(kProtectionOrder.begin(), kProtectionOrder.end(), key) != kProtectionOrder.end();
}

bool IsActionKey(std::string_view key) {
  return std::any_of(kActions.begin(), kActions.end(),
                     [&](const ActionInfo& a) { return a.key == key; });
}

}  // namespace

namespace internal {

// The colon is part of each prefix: "connector:x" gives 2 but "connectorx" gives 4. No two of
// these prefixes can match the same id, so the order of the tests does not affect the result.
int Precedence(std::string_view id) {
  if (id.starts_with("approved:")) return 0;
  if (id.starts_with(kProtectPrefix)) return 1;
  if (id.starts_with("connector:")) return 2;
  if (id.starts_with(kActionPrefix)) return 3;
  return 4;
}

// Ignores the `preset` already in the controls. The presets differ in four actions (send_email,
// read_database, browse_web and push_code), so at most one of them can match.
std::string DetectPreset(const Controls& controls) {
  if (EqualControls(controls, Recommended())) return "recommended";
  if (EqualControls(controls, Strict())) return "strict";
  return "custom";
}

}  // namespace internal

Controls Recommended() { return PresetControls("recommended", false); }
Controls Strict() { return PresetControls("strict", true); }

std::optional<Controls> Preset(std::string_view name) {
  if (name == "recommended") return Recommended();
  if (name == "strict") return Strict();
  return std::nullopt;
}

std::vector<std::string> ProtectionKeys() {
  return std::vector<std::string>(kProtectionOrder.begin(), kProtectionOrder.end());
}

std::vector<std::string> ActionKeys() {
  std::vector<std::string> out;
  for (const ActionInfo& a : kActions) out.emplace_back(a.key);
  return out;
}

std::string ActionLabel(std::string_view key) {
  for (const ActionInfo& a : kActions) {
    if (a.key == key) return std::string(a.label);
  }
  return std::string(key);
}

// With all protections on, five keys give seven rules. Recommended adds four action rules for 11
// in total, and Strict adds six for 13.
std::vector<policy::Rule> Compile(const Controls& controls) {
  std::vector<policy::Rule> out;
  for (std::string_view key : kProtectionOrder) {
    if (ProtectionOn(controls, key)) AppendProtection(key, out);
  }
  for (const ActionInfo& info : kActions) {
    auto it = controls.actions.find(std::string(info.key));
    if (it == controls.actions.end()) continue;
    // An exact comparison that also keeps "allow" and unknown modes away from ActionRule, which
    // would turn them into a deny.
    if (it->second == "ask" || it->second == "block") out.push_back(ActionRule(info, it->second));
  }
  return out;
}

// Starts with everything off or "allow" and lets the rules switch things on, so the result holds
// all known keys even for a policy without rules. For a protection the presence of its id is
// enough; its decision is not read.
Controls Decompile(const policy::Policy& policy) {
  Controls c;
  for (std::string_view key : kProtectionOrder) c.protections[std::string(key)] = false;
  for (const ActionInfo& a : kActions) c.actions[std::string(a.key)] = "allow";
  for (const policy::Rule& r : policy.rules) {
    // A view into the rule's id, so removing the prefix below leaves the rule itself unchanged.
    std::string_view id = r.id;
    if (id.starts_with(kProtectPrefix)) {
      id.remove_prefix(kProtectPrefix.size());
      // ".mcp" and ".navigate" rules are not keys of their own.
      if (IsProtectionKey(id)) c.protections[std::string(id)] = true;
    } else if (id.starts_with(kActionPrefix)) {
      id.remove_prefix(kActionPrefix.size());
      if (!IsActionKey(id)) continue;
      // Decisions with no matching mode, such as "redact", read as "allow". If an action has
      // several rules the last one wins: deny followed by escalate ends as "ask".
      std::string mode = "allow";
      if (r.decision == events::kDecisionEscalate) mode = "ask";
      if (r.decision == events::kDecisionDeny) mode = "block";
      c.actions[std::string(id)] = mode;
    }
  }
  // Has to come after the loop, since the preset is worked out from the finished maps.
  c.preset = internal::DetectPreset(c);
  return c;
}

std::vector<policy::Rule> Assemble(std::vector<policy::Rule> rules) {
  // Stability matters: rules of equal rank keep their relative order, so an operator's own rules
  // are not reshuffled by a merge.
  std::stable_sort(rules.begin(), rules.end(), [](const policy::Rule& a, const policy::Rule& b) {
    return internal::Precedence(a.id) < internal::Precedence(b.id);
  });
  return rules;
}

std::vector<policy::Rule> MergeRules(const std::vector<policy::Rule>& current,
                                     std::string_view prefix,
                                     const std::vector<policy::Rule>& fresh) {
  std::vector<policy::Rule> out;
  out.reserve(current.size() + fresh.size());
  for (const policy::Rule& r : current) {
    if (!std::string_view(r.id).starts_with(prefix)) out.push_back(r);
  }
  // Within a rank, fresh rules end up behind the ones kept, because they are appended before the
  // stable sort. An empty prefix matches every id and would leave just the fresh rules.
  out.insert(out.end(), fresh.begin(), fresh.end());
  return Assemble(std::move(out));
}

policy::Policy MergeControls(const policy::Policy& current, const Controls& controls) {
  // Built field by field from a new Policy, so a field not copied here takes its default value.
  policy::Policy out;
  out.version = current.version;
  out.id = current.id;
  out.name = current.name;
  out.default_decision = current.default_decision;
  out.on_error = current.on_error;
  out.rules = MergeRules(current.rules, kPlainPrefix, Compile(controls));
  return out;
}

std::vector<policy::Rule> AdvancedOnlyRules(const policy::Policy& policy) {
  std::vector<policy::Rule> out;
  for (const policy::Rule& r : policy.rules) {
    if (!std::string_view(r.id).starts_with(kPlainPrefix)) out.push_back(r);
  }
  return out;
}

}  // namespace korvane::plainpolicy
