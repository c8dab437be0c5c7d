// Package replay: re-evaluates recorded events under another policy engine, so an operator can see
// what a candidate policy would have decided for recent traffic before committing it.
//
// Only what an event records can be replayed: action type, target, principal, data classes, the
// detector scores and tags and the taint state. Attributes are not recorded, so a rule's attribute
// tests see every attribute as the empty text.
#ifndef KORVANE_REPLAY_REPLAY_H_
#define KORVANE_REPLAY_REPLAY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "events/event.h"
#include "json/record.h"
#include "policy/engine.h"

namespace korvane::replay {

// Diff is one re-evaluated event: what it recorded and what the engine decides for it now.
struct Diff {
  std::string event_id;
  std::string trace_id;
  std::string principal;
  events::ActionType action_type;
  std::string target;
  json::List<std::string> data_classes;
  events::Decision original_decision;
  events::Decision replayed_decision;
  std::string replayed_rule_id;  // "<default>" when no rule matched
  bool changed = false;          // the two decisions differ as text

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("event_id", &Diff::event_id),
                      Field("trace_id", &Diff::trace_id, kOmitEmpty),
                      Field("principal", &Diff::principal),
                      Field("action_type", &Diff::action_type),
                      Field("target", &Diff::target),
                      Field("data_classes", &Diff::data_classes, kOmitEmpty),
                      Field("original_decision", &Diff::original_decision),
                      Field("replayed_decision", &Diff::replayed_decision),
                      Field("replayed_rule_id", &Diff::replayed_rule_id, kOmitEmpty),
                      Field("changed", &Diff::changed)};
  }
  bool operator==(const Diff&) const = default;
};

// Result sums up one replay.
struct Result {
  std::int64_t total = 0;          // events re-evaluated
  std::int64_t changed_count = 0;  // events whose decision differs
  std::int64_t newly_denied = 0;   // recorded as not blocking, now "deny" or "escalate"
  std::int64_t newly_allowed = 0;  // recorded as "deny" or "escalate", now neither
  std::vector<Diff> diffs;         // one per event, in input order
  std::string candidate_policy;    // the policy id the caller passed

  // ChangedOnly returns the diffs whose decision changed, in order; an unset list (written as
  // null) when none did.
  json::List<Diff> ChangedOnly() const;
};

// RecordedAction rebuilds the action an event recorded: its type, target, principal, data classes,
// scores, injection tags and taint state. The attributes stay empty: events do not record them.
policy::Action RecordedAction(const events::Event& e);

// Replay evaluates the action each event recorded with `engine` (a fail-closed "deny" for each
// when there is no engine) and compares the decision with the one the event recorded. It never
// fails and changes nothing.
Result Replay(const std::vector<events::Event>& recorded, const policy::Engine* engine,
              std::string_view policy_id);
inline Result Replay(const std::vector<events::Event>& recorded, const policy::EnginePtr& engine,
                     std::string_view policy_id) {
  return Replay(recorded, engine.get(), policy_id);
}

}  // namespace korvane::replay

#endif  // KORVANE_REPLAY_REPLAY_H_
