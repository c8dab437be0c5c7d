// Package control: the operator's HTTP interface to a standalone node.
//
// miner.h: the traffic miner. It reads recent decisions and turns a rule that keeps denying one
// target into a pending suggestion to block that target outright. It only proposes: nothing
// reaches the policy until an operator approves the suggestion.
#ifndef KORVANE_CONTROL_MINER_H_
#define KORVANE_CONTROL_MINER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "control/suggestions.h"
#include "events/event.h"

namespace korvane::control {

// The attack type of a traffic finding.
inline constexpr std::string_view kAttackRepeatedDenial = "repeated-policy-denial";

// trafficSuggestionID is "traffic-" and the first 8 bytes, in lower-case hex, of the SHA-256 of
// the rule id, one zero byte and the target.
std::string trafficSuggestionID(std::string_view rule_id, std::string_view target);

// ScanTrafficForSuggestions counts, per (rule id, target), the "deny" events of `recent` (oldest
// first) with both set and a timestamp not before `now` - `window`, and queues a pending traffic
// suggestion for every pair counted at least `min_denies` times. The suggested rule denies
// exactly that target (its glob characters escaped); the texts show the target as seen, and the
// principal is that of the pair's newest denial (the earliest of a tie). A pair already queued
// under its id, whatever its status, is not queued again. Returns what the queue's AddTraffic
// reports: how many were newly queued and how many older traffic suggestions the cap dropped.
// Nothing happens for an absent queue or `min_denies` below 1.
TrafficAdded ScanTrafficForSuggestions(const std::vector<events::Event>& recent, Queue* queue,
                                       base::Time now, std::int64_t min_denies,
                                       base::Duration window);

}  // namespace korvane::control

#endif  // KORVANE_CONTROL_MINER_H_
