// Package control: the operator's HTTP interface to a standalone node.
//
// views.h (internal to the package, its tests and benchmarks): the read-only views over the
// recent-events ring that several routes share: the newest events of the ring, newest first, and
// the roll-up of the ring's events by agent session.
#ifndef KORVANE_CONTROL_VIEWS_H_
#define KORVANE_CONTROL_VIEWS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "events/event.h"
#include "json/record.h"

namespace korvane::control {

// lastN returns the last `n` events of the oldest-first list `events`, newest first; all of them
// when n is at least their number. (Pass the ring's copy by moving it to save a second copy.)
std::vector<events::Event> lastN(std::vector<events::Event> events, std::size_t n);

// pageLimit reads the `limit` query value of the event page and the session roster: a decimal
// integer from 1 to 1000 (as Go's strconv.Atoi reads it); anything else, or none, is 100.
std::size_t pageLimit(std::string_view raw);

// SessionSummary is the roll-up of one session's retained events.
struct SessionSummary {
  std::string session_id;
  // The principal of the session's oldest retained event.
  std::string principal;
  base::Time first_seen;
  base::Time last_seen;
  std::int64_t action_count = 0;
  // Events per decision: always the four decisions, plus any other decision text that occurs.
  std::map<std::string, std::int64_t> decisions;
  bool armed = false;
  // Every taint leg any event of the session carried, once each, in ascending byte order.
  std::vector<std::string> legs;
  // The oldest armed event's timestamp; null when the session never armed.
  std::optional<base::Time> armed_at;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session_id", &SessionSummary::session_id),
                      json::Field("principal", &SessionSummary::principal),
                      json::Field("first_seen", &SessionSummary::first_seen),
                      json::Field("last_seen", &SessionSummary::last_seen),
                      json::Field("action_count", &SessionSummary::action_count),
                      json::Field("decisions", &SessionSummary::decisions),
                      json::Field("armed", &SessionSummary::armed),
                      json::Field("legs", &SessionSummary::legs),
                      json::Field("armed_at", &SessionSummary::armed_at)};
  }
  bool operator==(const SessionSummary&) const = default;
};

// sessionRoster summarises every session of the ring's events (oldest first), most recently seen
// first (sessions last seen at the same instant in no fixed order). Events without a session id
// belong to no session.
std::vector<SessionSummary> sessionRoster(const std::vector<events::Event>& events);

// One session's retained events, oldest by timestamp first (equal timestamps in ring order), and
// their roll-up.
struct SessionTimelineView {
  std::vector<events::Event> events;
  SessionSummary summary;
};

// sessionTimeline picks the events of `session_id` out of the ring's events; none when the ring
// holds no event of that session (or the id is empty).
std::optional<SessionTimelineView> sessionTimeline(std::vector<events::Event> events,
                                                   const std::string& session_id);

}  // namespace korvane::control

#endif  // KORVANE_CONTROL_VIEWS_H_
