/*
 * Groups recent denials by rule id and target, and proposes an outright block for each pair denied
 * often enough. A scan makes two passes: the first tallies the events that count, and the second
 * walks the pairs in the order they were first counted and builds a suggestion from each tally
 * that reaches the minimum. The finished batch goes to the queue in a single AddTraffic call.
 * Nothing is kept between scans; a pair is tied to its earlier suggestion by an id hashed from the
 * pair alone, so count, time and principal must stay out of that hash.
 */
#include "control/miner.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "crypto/hash.h"
#include "events/types.h"
#include "policy/glob.h"

namespace korvane::control {

namespace {

// What one (rule id, target) pair gathered over a scan.
struct Tally {
  int count = 0;
  base::Time newest;
  std::string principal;  // of the newest counted denial
};

Suggestion trafficSuggestion(const std::string& rule_id, const std::string& target,
                             const Tally& tally, base::Duration window) {
  Suggestion s;
  s.id = trafficSuggestionID(rule_id, target);
  s.title = base::Sprintf("Rule %q denied %d requests to %q in the last %s", rule_id, tally.count,
                          target, window);
  s.attack_type = std::string(kAttackRepeatedDenial);
  s.rule.id = s.id;
  // The target is a literal name seen in traffic: escaped, the rule denies exactly it and not
  // whatever its `*`, `?`, `[` or `\` would match as a pattern.
  s.rule.when.targets = json::List<std::string>{policy::EscapeGlob(target)};
  s.rule.decision = std::string(events::kDecisionDeny);
  s.rule.reason = base::Sprintf("generalizes rule %q after %d observed denials against %q",
                                rule_id, tally.count, target);
  s.status = std::string(kSuggestionPending);
  s.reason = base::Sprintf(
      "Observed %d denials from rule %q against target %q within %s. This is a FREQUENCY "
      "observation from your own traffic, not a verified exploit \xE2\x80\x94 review before "
      "approving. Suggested action: block %q outright rather than relying on the narrower rule "
      "to catch every attempt.",
      tally.count, rule_id, target, window, target);
  s.principal = tally.principal;
  s.source = std::string(kSourceTrafficPattern);
  return s;
}

}  // namespace

std::string trafficSuggestionID(std::string_view rule_id, std::string_view target) {
  std::string data;
  data.reserve(rule_id.size() + 1 + target.size());
  data.append(rule_id);
  // Without a separator, ("ab", "c") and ("a", "bc") would hash the same bytes and share one id.
  data.push_back('\0');
  data.append(target);
  return "traffic-" + crypto::Sha256Hex(data).substr(0, 16);
}

TrafficAdded ScanTrafficForSuggestions(const std::vector<events::Event>& recent, Queue* queue,
                                       base::Time now, std::int64_t min_denies,
                                       base::Duration window) {
  if (queue == nullptr || min_denies <= 0) return {};
  const base::Time cutoff = now.Add(-window);

  using Key = std::pair<std::string, std::string>;  // (rule id, target), compared exactly
  std::map<Key, Tally> tallies;
  // The pointers stay valid while tallies grows, because a std::map does not move its nodes on
  // insertion. Walking the map itself would give sorted order: T1 before T2 even when T2 was
  // denied first.
  std::vector<const Key*> order;  // keys in the order first counted, for a stable queue order
  for (const events::Event& e : recent) {
    if (e.decision != events::kDecisionDeny || e.rule_id.empty() || e.target.empty()) continue;
    // Before is strict, so an event stamped exactly at the cut-off still counts.
    if (e.timestamp.Before(cutoff)) continue;
    auto [it, inserted] = tallies.try_emplace(Key{e.rule_id, e.target});
    Tally& tally = it->second;
    if (inserted) order.push_back(&it->first);
    // The increment stands first so that it runs for every counted event. A count of 1 takes the
    // first event's time and principal without comparing against the unset newest; after that a
    // strict After keeps the earlier event of a tie.
    if (++tally.count == 1 || e.timestamp.After(tally.newest)) {
      tally.newest = e.timestamp;
      tally.principal = e.principal;
    }
  }

  std::vector<Suggestion> found;
  for (const Key* key : order) {
    const Tally& tally = tallies.at(*key);
    // The comparison is made in 64 bits, so a minimum beyond the range of int is simply not
    // reached.
    if (tally.count < min_denies) continue;
    found.push_back(trafficSuggestion(key->first, key->second, tally, window));
  }
  if (found.empty()) return {};
  return queue->AddTraffic(std::move(found));
}

}  // namespace korvane::control
