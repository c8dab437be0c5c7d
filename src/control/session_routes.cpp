// The session views: the ring's events rolled up by agent session, as a roster and as one
// session's timeline. Sessions are not stored anywhere: every request groups the ring afresh, so
// a session shows only the events the ring still holds.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/api.h"
#include "control/views.h"
#include "events/event.h"
#include "events/types.h"
#include "json/record.h"
#include "net/server.h"
#include "net/url.h"

namespace korvane::control {

namespace {

// Each session's events, as positions in the ring in ring order. Events without a session id
// belong to no session and are left out. The keys view the events' own ids.
std::unordered_map<std::string_view, std::vector<std::uint32_t>> sessionIndices(
    const std::vector<events::Event>& events) {
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> groups;
  for (std::uint32_t i = 0; i < events.size(); ++i) {
    if (events[i].session_id.empty()) continue;
    groups[events[i].session_id].push_back(i);
  }
  return groups;
}

// Sorts one session's positions by their events' timestamps, oldest first; equal timestamps keep
// ring order.
void sortByTime(const std::vector<events::Event>& events, std::vector<std::uint32_t>& at) {
  std::stable_sort(at.begin(), at.end(), [&events](std::uint32_t a, std::uint32_t b) {
    return events[a].timestamp.Before(events[b].timestamp);
  });
}

// The roll-up of the events at `at`, given oldest first.
SessionSummary summarize(const std::string& session_id, const std::vector<events::Event>& events,
                         const std::vector<std::uint32_t>& at) {
  SessionSummary s;
  s.session_id = session_id;
  for (std::string_view decision : {events::kDecisionAllow, events::kDecisionDeny,
                                    events::kDecisionRedact, events::kDecisionEscalate}) {
    s.decisions[std::string(decision)] = 0;
  }
  for (std::uint32_t i : at) {
    const events::Event& e = events[i];
    if (s.action_count == 0) {
      s.principal = e.principal;
      s.first_seen = e.timestamp;
    }
    s.last_seen = e.timestamp;
    ++s.action_count;
    auto counted = s.decisions.find(e.decision);
    if (counted != s.decisions.end()) {
      ++counted->second;
    } else {
      s.decisions.emplace(e.decision, 1);
    }
    if (e.trifecta_armed && !s.armed) {
      s.armed = true;
      s.armed_at = e.timestamp;
    }
    for (const std::string& leg : e.trifecta_legs) {
      if (std::find(s.legs.begin(), s.legs.end(), leg) == s.legs.end()) s.legs.push_back(leg);
    }
  }
  std::sort(s.legs.begin(), s.legs.end());
  return s;
}

}  // namespace

std::vector<SessionSummary> sessionRoster(const std::vector<events::Event>& events) {
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> groups = sessionIndices(events);
  std::vector<SessionSummary> roster;
  roster.reserve(groups.size());
  for (auto& [id, at] : groups) {
    sortByTime(events, at);
    roster.push_back(summarize(std::string(id), events, at));
  }
  std::stable_sort(roster.begin(), roster.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     return a.last_seen.After(b.last_seen);
                   });
  return roster;
}

std::optional<SessionTimelineView> sessionTimeline(std::vector<events::Event> events,
                                                   const std::string& session_id) {
  std::vector<std::uint32_t> at;
  for (std::uint32_t i = 0; i < events.size(); ++i) {
    if (events[i].session_id == session_id) at.push_back(i);
  }
  if (session_id.empty() || at.empty()) return std::nullopt;
  sortByTime(events, at);
  SessionTimelineView view;
  view.summary = summarize(session_id, events, at);
  view.events.reserve(at.size());
  for (std::uint32_t i : at) view.events.push_back(std::move(events[i]));
  return view;
}

namespace {

constexpr std::string_view kSessionNotFound = "session not found";

// Answer records, keys declared in sorted order like every answer object of the API.

struct SessionList {
  std::int64_t count = 0;
  std::vector<SessionSummary> sessions;  // [] when none
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("count", &SessionList::count),
                      json::Field("sessions", &SessionList::sessions)};
  }
};

struct SessionTimeline {
  std::int64_t count = 0;
  std::vector<events::Event> events;  // oldest first
  SessionSummary session;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("count", &SessionTimeline::count),
                      json::Field("events", &SessionTimeline::events),
                      json::Field("session", &SessionTimeline::session)};
  }
};

}  // namespace

asio::awaitable<void> api::listSessions(net::ResponseWriter& w, net::Request& r,
                                        const std::string&) {
  const net::Values query = net::ParseQueryLenient(r.RawQuery());
  const std::string principal = query.Get("principal");
  const bool armed_only = query.Get("armed") == "true";
  const std::size_t limit = pageLimit(query.Get("limit"));

  SessionList answer;
  const std::vector<events::Event> recent = d.Recent();
  for (SessionSummary& s : sessionRoster(recent)) {
    if (answer.sessions.size() >= limit) break;
    if (!principal.empty() && s.principal != principal) continue;
    if (armed_only && !s.armed) continue;
    answer.sessions.push_back(std::move(s));
  }
  answer.count = static_cast<std::int64_t>(answer.sessions.size());
  auto write = writeJSON(w, 200, answer);
  co_await std::move(write);
}

asio::awaitable<void> api::sessionDetail(net::ResponseWriter& w, net::Request& r,
                                         const std::string&) {
  const std::string id(r.PathValue("id"));
  std::optional<SessionTimelineView> found = sessionTimeline(d.Recent(), id);
  if (!found) {
    auto refuse = writeError(w, 404, kSessionNotFound);
    co_await std::move(refuse);
    co_return;
  }
  SessionTimeline answer;
  answer.events = std::move(found->events);
  answer.session = std::move(found->summary);
  answer.count = static_cast<std::int64_t>(answer.events.size());
  auto write = writeJSON(w, 200, answer);
  co_await std::move(write);
}

}  // namespace korvane::control
