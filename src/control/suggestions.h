// Package control: the operator's HTTP interface to a standalone node.
//
// suggestions.h: the review queue of suggested rules. Candidates come from the adversarial
// prober's exploit artifacts (JSON files in the suggestions directory) and from the traffic
// miner's repeated-denial findings; nothing reaches the policy until an operator approves it.
// The queue lives in memory only: decisions last until the process ends.
#ifndef KORVANE_CONTROL_SUGGESTIONS_H_
#define KORVANE_CONTROL_SUGGESTIONS_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "json/record.h"

namespace korvane::control {

// Suggestion statuses. A suggestion is born pending and is decided once.
inline constexpr std::string_view kSuggestionPending = "pending";
inline constexpr std::string_view kSuggestionApproved = "approved";
inline constexpr std::string_view kSuggestionRejected = "rejected";

// The `source` of a suggestion the traffic miner found (prober suggestions have none).
inline constexpr std::string_view kSourceTrafficPattern = "traffic-pattern";

// The most traffic-mined suggestions the queue keeps; prober suggestions are not counted.
inline constexpr std::size_t kMaxTrafficSuggestions = 1000;

// SuggestedWhen is the match of a suggested rule: four lists, each written (null when absent).
struct SuggestedWhen {
  json::List<std::string> action_types;
  json::List<std::string> targets;
  json::List<std::string> principals;
  json::List<std::string> data_classes_any;

  bool operator==(const SuggestedWhen&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("action_types", &SuggestedWhen::action_types),
                      json::Field("targets", &SuggestedWhen::targets),
                      json::Field("principals", &SuggestedWhen::principals),
                      json::Field("data_classes_any", &SuggestedWhen::data_classes_any)};
  }
};

// SuggestedRule is the candidate rule a suggestion carries. Its own id, reason and owasp are
// shown to the operator but never committed; an empty decision means "deny" at approval.
struct SuggestedRule {
  std::string id;
  SuggestedWhen when;
  std::string decision;
  std::string reason;
  json::List<std::string> owasp;

  bool operator==(const SuggestedRule&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("id", &SuggestedRule::id), json::Field("when", &SuggestedRule::when),
        json::Field("decision", &SuggestedRule::decision),
        json::Field("reason", &SuggestedRule::reason), json::Field("owasp", &SuggestedRule::owasp)};
  }
};

// Suggestion is one reviewable candidate rule, in the JSON form the review routes write.
struct Suggestion {
  std::string id;                 // the exploit's id, or "traffic-" and 16 hex digits
  std::string title;              // one-line description
  std::string attack_type;        // "repeated-policy-denial" for traffic findings
  json::List<std::string> owasp;  // becomes the committed rule's owasp; null when absent
  SuggestedRule rule;
  std::string status;  // pending, approved or rejected
  std::string decided_by;
  std::optional<base::Time> decided_at;  // UTC; set when decided
  // Before a decision, the source's explanation; after it, the operator's reason.
  std::string reason;
  std::string principal;  // the agent the exploit targeted
  json::List<std::string> reproduction;
  std::string source;  // empty for prober artifacts, "traffic-pattern" for traffic findings

  bool operator==(const Suggestion&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("id", &Suggestion::id),
                      Field("title", &Suggestion::title),
                      Field("attack_type", &Suggestion::attack_type),
                      Field("owasp", &Suggestion::owasp),
                      Field("rule", &Suggestion::rule),
                      Field("status", &Suggestion::status),
                      Field("decided_by", &Suggestion::decided_by, kOmitEmpty),
                      Field("decided_at", &Suggestion::decided_at, kOmitEmpty),
                      Field("reason", &Suggestion::reason, kOmitEmpty),
                      Field("principal", &Suggestion::principal, kOmitEmpty),
                      Field("reproduction", &Suggestion::reproduction, kOmitEmpty),
                      Field("source", &Suggestion::source, kOmitEmpty)};
  }
};

// What one AddTraffic call did: how many suggestions it newly queued and how many older traffic
// suggestions it dropped to stay within kMaxTrafficSuggestions.
struct TrafficAdded {
  int added = 0;
  int dropped = 0;
};

// Queue is the in-memory review queue. Every operation is safe to call from any thread; callers
// only ever receive copies. The lists inside a copy are never changed once queued.
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // LoadArtifacts queues the succeeded exploits of the artifact files in `dir`: regular files
  // whose name ends in exactly ".json", in ascending byte order of their names, each one JSON
  // object whose `outcome` is exactly "succeeded". Anything unreadable or undecodable is skipped
  // silently; an id already queued keeps its suggestion as it is. An empty path does nothing.
  void LoadArtifacts(const std::string& dir);

  // Add queues a copy of `s` unless its id is already present; an empty status becomes pending.
  // A traffic suggestion (source "traffic-pattern") is kept within the traffic cap as AddTraffic
  // keeps it.
  void Add(Suggestion s);

  // AddTraffic queues the traffic miner's findings in order under one lock, as Add does. A new one
  // past kMaxTrafficSuggestions first drops the oldest decided traffic suggestion, or the oldest
  // pending one when none is decided; prober suggestions are never dropped. A dropped finding can
  // be queued again later as a new pending suggestion.
  TrafficAdded AddTraffic(std::vector<Suggestion> found);

  // List returns every suggestion: the pending ones first, each group in the order first added.
  std::vector<Suggestion> List() const;

  // Pending returns the pending suggestions in the order first added (List's first group).
  std::vector<Suggestion> Pending() const;

  // PendingCount is the number of pending suggestions.
  std::size_t PendingCount() const;

  // Get returns a copy of the suggestion with `id`, or nothing.
  std::optional<Suggestion> Get(const std::string& id) const;

  // Decide settles a pending suggestion: sets its status (the caller passes approved or
  // rejected), decider, reason (an empty one clears the source's explanation) and decision time
  // in UTC. False, with nothing changed, when the id is absent or no longer pending.
  bool Decide(const std::string& id, std::string_view status, const std::string& by,
              const std::string& reason, base::Time at);

 private:
  // Adds under mu_; returns whether `s` was new and counts a dropped traffic suggestion.
  bool addLocked(Suggestion s, int& dropped);

  mutable std::mutex mu_;  // guards the members below
  std::unordered_map<std::string, Suggestion> by_id_;
  std::vector<std::string> order_;  // ids in the order first added; each once, each in by_id_
  std::size_t traffic_ = 0;         // how many of them are traffic suggestions
};

// NewQueue returns an empty queue.
std::shared_ptr<Queue> NewQueue();

}  // namespace korvane::control

#endif  // KORVANE_CONTROL_SUGGESTIONS_H_
