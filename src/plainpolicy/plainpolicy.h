// Package plainpolicy: the plain-language controls of the console and their policy rules.
//
// An operator switches five protections on or off and sets six everyday actions to "allow", "ask"
// or "block"; `Compile` turns these into fixed rules whose ids start with "plain:", `MergeControls`
// puts them into a policy in place of its earlier plain rules, and `Decompile` reads the controls
// back. `MergeRules` and `Assemble` order every rule family the system writes into a policy:
// "approved:" rules, then "plain:protect:", "connector:", "plain:action:", then all others. Every
// function is pure and safe to call from any number of threads.
#ifndef KORVANE_PLAINPOLICY_PLAINPOLICY_H_
#define KORVANE_PLAINPOLICY_PLAINPOLICY_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "policy/policy.h"

namespace korvane::plainpolicy {

// The controls. An absent protection is off; an absent or empty action is "allow".
struct Controls {
  std::string preset;                          // "recommended", "strict" or "custom" on output
  std::map<std::string, bool> protections;     // protection key -> on
  std::map<std::string, std::string> actions;  // action key -> "allow", "ask" or "block"

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("preset", &Controls::preset),
                      json::Field("protections", &Controls::protections),
                      json::Field("actions", &Controls::actions)};
  }
  bool operator==(const Controls&) const = default;
};

// Recommended and Strict: all five protections on; the actions as the two presets set them.
Controls Recommended();
Controls Strict();

// Preset returns the controls of "recommended" or "strict" (exact, case-sensitive); nullopt for
// any other name.
std::optional<Controls> Preset(std::string_view name);

// The protection keys and the action keys, in compile order (fresh copies).
std::vector<std::string> ProtectionKeys();
std::vector<std::string> ActionKeys();

// ActionLabel returns the console label of an action key ("Send email"); the key itself for an
// unknown key.
std::string ActionLabel(std::string_view key);

// Compile returns the rules of the protections that are on, in protection order, then one rule per
// action set to "ask" (decision "escalate") or "block" ("deny"), in action order. Unknown keys and
// other modes give no rules; `preset` is ignored.
std::vector<policy::Rule> Compile(const Controls& controls);

// Decompile returns the controls that the policy's plain rules express, with the detected preset.
// Only rule ids and decisions are read.
Controls Decompile(const policy::Policy& policy);

// MergeRules drops every current rule whose id starts with `prefix`, appends `fresh`, and returns
// the whole list in precedence order (Assemble). The inputs are not changed.
std::vector<policy::Rule> MergeRules(const std::vector<policy::Rule>& current,
                                     std::string_view prefix,
                                     const std::vector<policy::Rule>& fresh);

// MergeControls returns the policy with its "plain:" rules replaced by Compile(controls), in
// precedence order; version, id, name, default decision and on_error stay as they are.
policy::Policy MergeControls(const policy::Policy& current, const Controls& controls);

// Assemble returns the rules sorted stably by the precedence of their id prefix: "approved:" 0,
// "plain:protect:" 1, "connector:" 2, "plain:action:" 3, any other 4.
std::vector<policy::Rule> Assemble(std::vector<policy::Rule> rules);

// AdvancedOnlyRules returns the policy's rules whose id does not start with "plain:", in order.
std::vector<policy::Rule> AdvancedOnlyRules(const policy::Policy& policy);

}  // namespace korvane::plainpolicy

#endif  // KORVANE_PLAINPOLICY_PLAINPOLICY_H_
