// Package trifecta: per-session "lethal trifecta" taint. It records which of three legs a session
// has shown (private data, untrusted content, a way out) so that policy can refuse an outbound
// action once a session holds private data and has taken in untrusted content.
//
// trifecta.h: the leg and state types, the Store interface and the Tracker that derives legs from
// what one action showed. The stores are in mem_store.h and redis_store.h.
#ifndef KORVANE_TRIFECTA_TRIFECTA_H_
#define KORVANE_TRIFECTA_TRIFECTA_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "events/types.h"

namespace korvane::trifecta {

// Leg names one of the three trifecta legs. The type is open so that a leg read back from a peer
// replica is kept as it was written; the node itself writes only these three.
using Leg = std::string;
inline constexpr std::string_view kLegPrivateData = "private_data";
inline constexpr std::string_view kLegUntrusted = "untrusted";
inline constexpr std::string_view kLegExternalComm = "external_comm";

// LegMark records when and why a leg was set.
struct LegMark {
  base::Time At;       // the tracker's clock when the leg was derived
  std::string Source;  // the derivation, e.g. "detect:pii.email"
  std::string Target;  // the target of the action that set the leg

  bool operator==(const LegMark&) const = default;
};

// State is one session's taint, always a copy owned by the caller.
struct State {
  std::string Key;                  // the session key asked for; empty in the zero State
  std::map<Leg, LegMark> Legs;      // the legs present; empty when the store holds nothing
  base::Time FirstSeen;             // when the store created the session; zero when not held
  base::Time LastSeen;              // when a leg was last marked; zero when not held

  // Armed is true exactly when both "private_data" and "untrusted" are present.
  bool Armed() const;
  // LegNames returns the present legs in ascending byte order; empty when there are none.
  std::vector<Leg> LegNames() const;
};

// Signals is what one action shows the tracker.
struct Signals {
  std::string Principal;
  std::string SessionID;
  events::ActionType ActionType;  // only "retrieval" is tested
  std::string Target;
  std::vector<std::string> DataClasses;  // in detector order
  double InjectionScore = 0;
  std::vector<std::string> InjectionTags;
  // "egress.url_host", "egress.recipient" and "egress.recipient_domain" are read.
  // Those names are looked up as views (a transparent comparator), no key string built for each.
  std::map<std::string, std::string, std::less<>> Attributes;
};

// Config holds the tracker's settings. Patterns are path-style globs matched against the whole
// text, case-sensitively, "*" not crossing "/"; a malformed pattern matches nothing.
struct Config {
  std::vector<std::string> EgressTools;              // tool targets that reach outside
  std::vector<std::string> TrustedRetrievalOrigins;  // first-party hosts; empty trusts none
  std::vector<std::string> ContentTools;             // tools whose results are untrusted content
  double InjectionArmMin = 0;  // score from which content is untrusted; <= 0 turns it off
};

// Key returns the session key: the principal, one NUL byte, then the session id.
std::string Key(std::string_view principal, std::string_view session_id);

// Store is the taint store. Implementations are safe for concurrent use and never fail.
class Store {
 public:
  virtual ~Store() = default;
  // Clear forgets the session.
  virtual void Clear(const std::string& key) = 0;
  // Get returns the session's state (only the key when the session is not held). The key is
  // taken by value: it becomes the returned State's own, so a read copies no key.
  virtual State Get(std::string key) = 0;
  // Mark records one leg, replacing an earlier mark of it, and returns the state after the change.
  virtual State Mark(const std::string& key, const Leg& leg, const LegMark& mark) = 0;
};

// Tracker derives legs from an action's signals and records them in a Store. It holds no lock of
// its own: a read-then-mark of two concurrent actions of one session may report a leg new twice.
class Tracker {
 public:
  using Clock = std::function<base::Time()>;

  // The store is shared with whoever built it; the clock is the system clock in local time.
  Tracker(std::shared_ptr<Store> store, Config config);

  // Evaluate returns the session's state; the zero State when there is no store.
  State Evaluate(std::string_view principal, std::string_view session_id) const;
  // Mark records the legs `signals` shows that the session does not have yet and returns them in
  // derivation order (private_data, untrusted, external_comm).
  std::vector<Leg> Mark(const Signals& signals) const;
  // MarkExposure records only "untrusted", with ";denied" after its source, when it is derived and
  // not yet present; returns {"untrusted"} or nothing.
  std::vector<Leg> MarkExposure(const Signals& signals) const;

  // SetClock replaces the clock (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  const Config& config() const { return config_; }

 private:
  std::shared_ptr<Store> store_;
  Config config_;
  Clock clock_;
};

// NewTracker is the Tracker constructor in the form the node wires it.
std::unique_ptr<Tracker> NewTracker(std::shared_ptr<Store> store, Config config);

// The tracker operations for an optional tracker: with no tracker, Evaluate gives the zero State
// and the marks record nothing.
State Evaluate(const Tracker* tracker, std::string_view principal, std::string_view session_id);
std::vector<Leg> Mark(const Tracker* tracker, const Signals& signals);
std::vector<Leg> MarkExposure(const Tracker* tracker, const Signals& signals);

}  // namespace korvane::trifecta

#endif  // KORVANE_TRIFECTA_TRIFECTA_H_
