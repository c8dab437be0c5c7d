// Package escalation: the holding point for actions that policy escalates to a human. The data
// plane awaits a hold through the `Escalator` interface; approvers settle it through the
// manager's own web surface (`AdminHandler`) or, from the control API, through `Resolve`.
//
// escalation.h: the interface, its records and the `Manager` that fills it. The header pulls in
// the net package's request surface only (no Beast).
#ifndef KORVANE_ESCALATION_ESCALATION_H_
#define KORVANE_ESCALATION_ESCALATION_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "events/types.h"
#include "json/record.h"
#include "net/server.h"

namespace korvane::auth {
class Authenticator;
}

namespace korvane::escalation {

// Resolve of an id that is not held: never issued, or already settled (a settled hold leaves the
// table at once, whoever settled it).
inline const base::Error ErrNotFound = base::Error::Fixed("escalation: not found");
// Resolve of a hold that is still in the table but already settled.
inline const base::Error ErrAlreadyResolved = base::Error::Fixed("escalation: already resolved");

// How long a hold lasts when the node configures nothing else.
inline constexpr base::Duration kDefaultTimeout = 60 * base::kSecond;

// Meta is what is held: filled by the data plane from the action and the policy result.
struct Meta {
  std::string principal;
  events::ActionType action_type;
  std::string target;
  std::vector<std::string> data_classes;
  std::string rule_id;
  std::string policy_id;  // kept with the hold, never shown to approvers
  std::string rule_reason;
};

// Outcome is how a hold ended. `reason` is "approved by <approver>", "denied by <approver>",
// "timeout" or "client disconnected"; `approved_by` is empty unless an approver settled it.
struct Outcome {
  bool approved = false;
  std::string approved_by;
  std::string reason;
  bool operator==(const Outcome&) const = default;
};

// The reasons of a hold that no approver settled.
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonDisconnected = "client disconnected";

// AwaitResult is what Await returns: the id the hold was registered under and its outcome.
struct AwaitResult {
  std::string id;
  Outcome outcome;
};

// PendingView is one held action as approvers see it. `created_at` is the registration time in
// UTC; `age_seconds` the seconds since then at the moment of listing.
struct PendingView {
  std::string id;
  std::string principal;
  std::string action_type;
  std::string target;
  std::vector<std::string> data_classes;
  std::string rule_id;
  std::string rule_reason;
  base::Time created_at;
  double age_seconds = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &PendingView::id),
                      json::Field("principal", &PendingView::principal),
                      json::Field("action_type", &PendingView::action_type),
                      json::Field("target", &PendingView::target),
                      json::Field("data_classes", &PendingView::data_classes, json::kOmitEmpty),
                      json::Field("rule_id", &PendingView::rule_id, json::kOmitEmpty),
                      json::Field("rule_reason", &PendingView::rule_reason, json::kOmitEmpty),
                      json::Field("created_at", &PendingView::created_at),
                      json::Field("age_seconds", &PendingView::age_seconds)};
  }
};

// Escalator holds an escalated action until a human decides, the hold runs out or the request
// ends. Implementations are safe for any number of concurrent callers.
class Escalator {
 public:
  virtual ~Escalator() = default;
  // Await registers `meta` under a fresh id and completes with the outcome. `cancel` is the
  // request's cancellation: when it fires (the agent went away) the hold ends as "client
  // disconnected". It suspends the calling coroutine and never blocks its thread.
  virtual boost::asio::awaitable<AwaitResult> Await(net::Cancellation cancel, Meta meta) = 0;
};

// Manager is the node's one Escalator. All state sits behind one mutex, held only for short
// reads and updates and never across a suspension. Build it with NewManager; it must outlive the
// I/O threads' last use of it (handlers and timers keep it alive by shared ownership).
class Manager final : public Escalator, public std::enable_shared_from_this<Manager> {
 public:
  using IDGenerator = std::function<std::string()>;
  using Clock = std::function<base::Time()>;

  // Await: see Escalator. Each hold ends exactly once, by the first of: an approver's Resolve,
  // the hold time-out, the cancellation. The waiter returns that first outcome.
  boost::asio::awaitable<AwaitResult> Await(net::Cancellation cancel, Meta meta) override;

  // Resolve settles the hold `id` as approved or denied by `approver` and wakes its waiter.
  // Returns success when this call settled it; ErrNotFound for an id not held (never issued or
  // already settled); ErrAlreadyResolved for a hold still listed but already settled.
  base::Status Resolve(const std::string& id, bool approve, const std::string& approver);

  // List returns one view per held action, in no fixed order, aged by one reading of the clock.
  std::vector<PendingView> List() const;

  // PendingCount returns the number of held actions.
  int PendingCount() const;

  // AdminHandler returns the approver surface, to be mounted at "/escalations" and
  // "/escalations/":
  //   GET  /escalations       200 {"pending":[views...]}
  //   POST /escalations/{id}  body {"decision":"approve"|"deny"}; 200 {"approver","decision","id"},
  //                           400 bad body or decision, 409 id not held, 500 other failure
  // Every answer is JSON plus a line feed; both routes answer 401 unless `approver` admits the
  // request (a null authenticator admits nobody). Other methods answer 405, other paths 404.
  net::Handler AdminHandler(std::shared_ptr<auth::Authenticator> approver);

 private:
  friend std::shared_ptr<Manager> NewManager(base::Duration, IDGenerator, Clock);
  struct Pending;

  Manager(base::Duration timeout, IDGenerator new_id, Clock now);
  // Settles `p` with `outcome` unless it is settled already; true when this call settled it.
  bool Settle(const std::shared_ptr<Pending>& p, Outcome outcome);
  // Suspends until `p` is settled.
  boost::asio::awaitable<void> WaitSettled(const std::shared_ptr<Pending>& p);

  const base::Duration timeout_;
  const IDGenerator new_id_;
  const Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;  // guarded by mu_
};

// NewManager returns a manager with no holds. `timeout` is the hold duration, used as given (zero
// or less ends every hold at once with "timeout"); `new_id` draws hold ids (empty: base::NewID);
// `now` is the clock of registration times and ages (empty: base::Now).
std::shared_ptr<Manager> NewManager(base::Duration timeout, Manager::IDGenerator new_id = nullptr,
                                    Manager::Clock now = nullptr);

}  // namespace korvane::escalation

#endif  // KORVANE_ESCALATION_ESCALATION_H_
