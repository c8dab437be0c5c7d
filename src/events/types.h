// Package events: the decision record every enforcement surface writes, and where it goes.
//
// types.h: the small value types shared by the policy engine, the detectors and the data plane.
#ifndef KORVANE_EVENTS_TYPES_H_
#define KORVANE_EVENTS_TYPES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace korvane::events {

// ActionType names the kind of action an agent takes. The set is open: any string is carried as
// it is; these are the values the node itself writes.
using ActionType = std::string;
inline constexpr std::string_view kActionModelCall = "model_call";
inline constexpr std::string_view kActionToolCall = "tool_call";
inline constexpr std::string_view kActionMCPCall = "mcp_call";
inline constexpr std::string_view kActionRetrieval = "retrieval";
inline constexpr std::string_view kActionNavigate = "navigate";
inline constexpr std::string_view kActionMemoryRW = "memory_rw";
inline constexpr std::string_view kActionPolicyChange = "policy_change";

// Decision is what was decided for an action ("allow", "deny", "redact", "escalate"); the policy
// engine owns the check that a decision is one of these.
using Decision = std::string;
inline constexpr std::string_view kDecisionAllow = "allow";
inline constexpr std::string_view kDecisionDeny = "deny";
inline constexpr std::string_view kDecisionRedact = "redact";
inline constexpr std::string_view kDecisionEscalate = "escalate";

// Redaction summarises the spans of one data class removed from one part of an action.
struct Redaction {
  std::string field;
  std::string data_class;
  std::int64_t count = 0;

  // All three keys are always written.
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("field", &Redaction::field),
                      json::Field("data_class", &Redaction::data_class),
                      json::Field("count", &Redaction::count)};
  }
  bool operator==(const Redaction&) const = default;
};

}  // namespace korvane::events

#endif  // KORVANE_EVENTS_TYPES_H_
