// Package compliance: the evidence an auditor asks for, computed from recorded events. Totals by
// decision and action type, egress blocks, redactions, authentication, fail-closed and escalation
// counts, latency percentiles, session exposure, and a fixed table of eleven controls mapped to
// the NIST AI RMF, the EU AI Act and ISO/IEC 42001, each with an evidence count and a status.
//
// Generate is a pure function of its arguments and the control table: no state, no locks.
#ifndef KORVANE_COMPLIANCE_COMPLIANCE_H_
#define KORVANE_COMPLIANCE_COMPLIANCE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "events/event.h"
#include "json/record.h"

namespace korvane::compliance {

// The report's fixed `generated_from`.
inline constexpr std::string_view kGeneratedFrom = "korvane forensic event log";
// Finding statuses.
inline constexpr std::string_view kActivityObserved = "activity-observed";
inline constexpr std::string_view kNoActivityObserved = "no-activity-observed";

// OpenExploit is an unresolved exploit found by adversarial probing (a pending suggestion).
struct OpenExploit {
  std::string id;
  std::string title;
  std::string attack_type;
  json::List<std::string> owasp;  // null when it has none

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &OpenExploit::id), json::Field("title", &OpenExploit::title),
                      json::Field("attack_type", &OpenExploit::attack_type),
                      json::Field("owasp", &OpenExploit::owasp)};
  }
  bool operator==(const OpenExploit&) const = default;
};

// Control is one row of the control table. Its JSON keys are its member names as written.
struct Control {
  std::string ID;
  std::string Title;
  std::string AgenticThreat;
  std::string NISTAIRMF;
  std::string EUAIAct;
  std::string ISO42001;
  std::string Evidence;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("ID", &Control::ID),
                      Field("Title", &Control::Title),
                      Field("AgenticThreat", &Control::AgenticThreat),
                      Field("NISTAIRMF", &Control::NISTAIRMF),
                      Field("EUAIAct", &Control::EUAIAct),
                      Field("ISO42001", &Control::ISO42001),
                      Field("Evidence", &Control::Evidence)};
  }
  bool operator==(const Control&) const = default;
};

// Controls is the fixed control table, KOR-1 to KOR-11 in order.
const std::vector<Control>& Controls();

// ControlFinding is one row of the table with the report's evidence for it.
struct ControlFinding {
  Control control;
  std::int64_t evidence_count = 0;
  std::string status;  // kActivityObserved when evidence_count >= 1, else kNoActivityObserved

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("control", &ControlFinding::control),
                      json::Field("evidence_count", &ControlFinding::evidence_count),
                      json::Field("status", &ControlFinding::status)};
  }
  bool operator==(const ControlFinding&) const = default;
};

// Report is what Generate computes. Times are the zero time where nothing was seen.
struct Report {
  std::string generated_from;
  std::int64_t event_count = 0;
  base::Time period_start;
  base::Time period_end;
  std::map<std::string, std::int64_t> decision_totals;
  std::map<std::string, std::int64_t> action_totals;
  std::int64_t fail_closed_count = 0;
  // Not observe mode, decision "deny", an egress action type ("tool_call", "mcp_call", "navigate").
  std::int64_t blocked_egress = 0;
  std::int64_t redacted_actions = 0;  // events with at least one redaction summary
  std::int64_t observe_actions = 0;   // mode exactly "observe"
  std::int64_t would_block_egress = 0;  // observe mode, would_be "deny", egress
  std::int64_t authenticated_actions = 0;  // principal neither empty nor "unauthenticated"
  std::int64_t unauthenticated_rejects = 0;  // principal exactly "unauthenticated"
  std::int64_t escalated_actions = 0;
  std::map<std::string, std::int64_t> owasp_observed;  // each listed category, repeats counted
  double latency_p50_ms = 0;
  double latency_p95_ms = 0;
  double latency_p99_ms = 0;
  std::int64_t latency_samples = 0;  // events with latency_ms > 0
  base::Time latency_window_start;
  base::Time latency_window_end;
  std::map<std::string, std::int64_t> blocked_by_rule;  // "deny" with a rule id, any mode
  std::int64_t sessions_armed = 0;
  std::int64_t sessions_seen = 0;
  std::vector<ControlFinding> control_findings;  // one per control, in table order
  json::List<OpenExploit> open_exploits;         // as handed in; null when none

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("generated_from", &Report::generated_from),
                      Field("event_count", &Report::event_count),
                      Field("period_start", &Report::period_start),
                      Field("period_end", &Report::period_end),
                      Field("decision_totals", &Report::decision_totals),
                      Field("action_totals", &Report::action_totals),
                      Field("fail_closed_count", &Report::fail_closed_count),
                      Field("blocked_egress", &Report::blocked_egress),
                      Field("redacted_actions", &Report::redacted_actions),
                      Field("observe_actions", &Report::observe_actions),
                      Field("would_block_egress", &Report::would_block_egress),
                      Field("authenticated_actions", &Report::authenticated_actions),
                      Field("unauthenticated_rejects", &Report::unauthenticated_rejects),
                      Field("escalated_actions", &Report::escalated_actions),
                      Field("owasp_observed", &Report::owasp_observed),
                      Field("latency_p50_ms", &Report::latency_p50_ms, kOmitEmpty),
                      Field("latency_p95_ms", &Report::latency_p95_ms, kOmitEmpty),
                      Field("latency_p99_ms", &Report::latency_p99_ms, kOmitEmpty),
                      Field("latency_samples", &Report::latency_samples),
                      Field("latency_window_start", &Report::latency_window_start),
                      Field("latency_window_end", &Report::latency_window_end),
                      Field("blocked_by_rule", &Report::blocked_by_rule, kOmitEmpty),
                      Field("sessions_armed", &Report::sessions_armed),
                      Field("sessions_seen", &Report::sessions_seen),
                      Field("control_findings", &Report::control_findings),
                      Field("open_exploits", &Report::open_exploits)};
  }
  bool operator==(const Report&) const = default;
};

// Generate computes the report over `events` (the result does not depend on their order) with the
// open exploits carried into it and counted for KOR-7. It never fails.
Report Generate(const std::vector<events::Event>& events,
                const std::vector<OpenExploit>& open_exploits);

}  // namespace korvane::compliance

#endif  // KORVANE_COMPLIANCE_COMPLIANCE_H_
