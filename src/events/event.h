// Package events: the decision record every enforcement surface writes, and where it goes.
//
// event.h: the `Event` record and its one JSON text form, shared by the audit log, the control API
// and telemetry.
#ifndef KORVANE_EVENTS_EVENT_H_
#define KORVANE_EVENTS_EVENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/time.h"
#include "events/types.h"
#include "json/record.h"

namespace korvane::events {

// The schema version every event this node writes carries.
inline constexpr std::string_view kSchemaVersion = "1.4.0";

// The id NewID hands out when the random source fails. No durable sink records an event under it:
// a second such event would be taken for a duplicate of the first and silently dropped.
inline constexpr std::string_view kIDError = "id-error";
inline const base::Error ErrIDError =
    base::Error::Fixed("event id is \"id-error\": the random source failed");

// Event is the record of one enforcement decision (or one operator change). The JSON keys are
// written in member order; the keys marked kOmitEmpty are left out when the string is empty, the
// list has no elements, the number is zero or the flag is false. A list that was never set is
// distinct from an empty one only where a sink stores it (PostgreSQL: JSON null vs []).
struct Event {
  std::string schema_version;
  std::string event_id;
  std::string trace_id;
  std::string correlation_id;
  base::Time timestamp;  // UTC
  std::string session_id;
  std::string tenant_id;
  std::string principal;
  std::string delegator;
  ActionType action_type;
  std::string target;
  std::string request_summary;
  std::string content_sha256;
  std::int64_t request_bytes = 0;
  json::List<std::string> data_classes;
  double ood_score = 0;
  double injection_score = 0;
  json::List<std::string> injection_tags;
  bool trifecta_armed = false;
  json::List<std::string> trifecta_legs;
  Decision decision;
  Decision would_be;
  std::string decision_reason;
  std::string policy_id;
  std::string rule_id;
  json::List<Redaction> redactions;
  json::List<std::string> owasp_categories;
  bool escalated = false;
  std::string escalation_id;
  std::string approved_by;
  double latency_ms = 0;
  bool fail_closed = false;
  std::string mode;
  std::int64_t policy_version = 0;
  // Audit-chain link; set only by the audit log on the copy it writes.
  std::string prev_hash;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("schema_version", &Event::schema_version),
        Field("event_id", &Event::event_id),
        Field("trace_id", &Event::trace_id),
        Field("correlation_id", &Event::correlation_id),
        Field("timestamp", &Event::timestamp),
        Field("session_id", &Event::session_id, kOmitEmpty),
        Field("tenant_id", &Event::tenant_id, kOmitEmpty),
        Field("principal", &Event::principal),
        Field("delegator", &Event::delegator, kOmitEmpty),
        Field("action_type", &Event::action_type),
        Field("target", &Event::target),
        Field("request_summary", &Event::request_summary),
        Field("content_sha256", &Event::content_sha256),
        Field("request_bytes", &Event::request_bytes),
        Field("data_classes", &Event::data_classes, kOmitEmpty),
        Field("ood_score", &Event::ood_score, kOmitEmpty),
        Field("injection_score", &Event::injection_score, kOmitEmpty),
        Field("injection_tags", &Event::injection_tags, kOmitEmpty),
        Field("trifecta_armed", &Event::trifecta_armed, kOmitEmpty),
        Field("trifecta_legs", &Event::trifecta_legs, kOmitEmpty),
        Field("decision", &Event::decision),
        Field("would_be", &Event::would_be, kOmitEmpty),
        Field("decision_reason", &Event::decision_reason),
        Field("policy_id", &Event::policy_id, kOmitEmpty),
        Field("rule_id", &Event::rule_id, kOmitEmpty),
        Field("redactions", &Event::redactions, kOmitEmpty),
        Field("owasp_categories", &Event::owasp_categories, kOmitEmpty),
        Field("escalated", &Event::escalated, kOmitEmpty),
        Field("escalation_id", &Event::escalation_id, kOmitEmpty),
        Field("approved_by", &Event::approved_by, kOmitEmpty),
        Field("latency_ms", &Event::latency_ms),
        Field("fail_closed", &Event::fail_closed, kOmitEmpty),
        Field("mode", &Event::mode, kOmitEmpty),
        Field("policy_version", &Event::policy_version, kOmitEmpty),
        Field("prev_hash", &Event::prev_hash, kOmitEmpty),
    };
  }

  bool operator==(const Event&) const = default;
};

// MarshalEvent returns the event's compact JSON. Fails on a non-finite number (json's
// ErrUnsupportedValue) or a timestamp whose year is outside 0-9999.
base::Result<std::string> MarshalEvent(const Event& e);

// AppendEventJSON appends the event's JSON to `out`, with `prev_hash` written from `prev_hash`
// (left out when empty) instead of the event's own member. On failure `out` is left as it was.
base::Status AppendEventJSON(std::string& out, const Event& e, std::string_view prev_hash);

// The same text in two pieces, for a writer that learns the chain link last (the audit log builds
// the head before it takes its lock): AppendEventJSONHead appends everything before the
// `prev_hash` key (the object left open) and fails as AppendEventJSON does, leaving `out` as it
// was; AppendEventJSONTail then appends `prev_hash` (left out when empty) and the closing brace.
base::Status AppendEventJSONHead(std::string& out, const Event& e);
void AppendEventJSONTail(std::string& out, std::string_view prev_hash);

// UnmarshalEvent decodes one event; unknown keys are ignored. Fails on malformed JSON or a value
// of the wrong type for its key.
base::Result<Event> UnmarshalEvent(std::string_view text);

}  // namespace korvane::events

#endif  // KORVANE_EVENTS_EVENT_H_
