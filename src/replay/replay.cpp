/*
 * Turns each recorded event back into a policy action, evaluates it with the given engine and
 * tallies how the decisions moved. Replay drives the loop: RecordedAction supplies the input,
 * Blocks sorts the old and new decision into stopping or passing, and the counters follow from
 * that pair. ChangedOnly later filters the finished diffs without touching the tallies.
 */
#include "replay/replay.h"

#include <utility>

namespace korvane::replay {

namespace {

// "deny" and "escalate" stop the action (for now or until someone approves it); "allow" and
// "redact" let it through.
bool Blocks(std::string_view decision) {
  return decision == events::kDecisionDeny || decision == events::kDecisionEscalate;
}

}  // namespace

policy::Action RecordedAction(const events::Event& e) {
  policy::Action a;
  a.type = e.action_type;
  a.target = e.target;
  a.principal = e.principal;
  a.data_classes = e.data_classes.items();
  a.ood_score = e.ood_score;
  a.injection_score = e.injection_score;
  a.injection_tags = e.injection_tags.items();
  a.trifecta_armed = e.trifecta_armed;
  a.trifecta_legs = e.trifecta_legs.items();
  return a;
}

json::List<Diff> Result::ChangedOnly() const {
  json::List<Diff> out;
  for (const Diff& d : diffs) {
    if (d.changed) out.push_back(d);
  }
  return out;
}

Result Replay(const std::vector<events::Event>& recorded, const policy::Engine* engine,
              std::string_view policy_id) {
  Result out;
  out.candidate_policy = std::string(policy_id);
  out.diffs.reserve(recorded.size());
  for (const events::Event& e : recorded) {
    policy::Result replayed = policy::Evaluate(engine, RecordedAction(e));
    Diff d;
    d.event_id = e.event_id;
    d.trace_id = e.trace_id;
    d.principal = e.principal;
    d.action_type = e.action_type;
    d.target = e.target;
    d.data_classes = e.data_classes;
    d.original_decision = e.decision;
    d.replayed_decision = std::move(replayed.decision);
    d.replayed_rule_id = std::move(replayed.rule_id);
    // An exact text comparison, so "Deny" against "deny" counts as changed.
    d.changed = d.replayed_decision != d.original_decision;
    ++out.total;
    if (d.changed) {
      ++out.changed_count;
      // Only crossing the line between passing and blocked is tallied: allow to escalate is newly
      // denied, while deny to escalate bumps changed_count alone. The changed count can therefore
      // exceed the other two together.
      const bool was_blocked = Blocks(d.original_decision);
      const bool now_blocked = Blocks(d.replayed_decision);
      if (!was_blocked && now_blocked) ++out.newly_denied;
      if (was_blocked && !now_blocked) ++out.newly_allowed;
    }
    out.diffs.push_back(std::move(d));
  }
  return out;
}

}  // namespace korvane::replay
