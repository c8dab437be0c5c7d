// The session roster and a session's timeline, served over HTTP by the control API on a real
// policy store, hash-chained audit log and recent-events ring; every event reaches the ring
// through the sinks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "control/testing.h"
#include "control/views.h"
#include "events/event.h"
#include "json/document.h"

namespace korvane::control {
namespace {

using testing::Fixture;

// Second `s` of one fixed minute, so `At(5)` is 01:00:05. The expected JSON strings below spell
// these times out, so the date here and the text there must change together.
base::Time At(int s) { return base::Time::FromCivil(2026, 8, 3, 1, 0, s, 0); }

// The tables fill this by position, so the field order is part of every row. `armed` comes last
// with a default, which lets unarmed rows leave it out.
struct Spec {
  std::string id;
  std::string session;
  int second;
  std::string principal;
  std::string decision;
  std::vector<std::string> legs;
  bool armed = false;
};

// Used both to emit events and to build the expected bodies, so it must give the same event each
// time for the same spec.
events::Event Ev(const Spec& s) {
  events::Event e;
  e.schema_version = std::string(events::kSchemaVersion);
  e.event_id = s.id;
  e.timestamp = At(s.second);
  e.session_id = s.session;
  e.principal = s.principal;
  e.action_type = "tool_call";
  e.target = "shell";
  e.decision = s.decision;
  if (!s.legs.empty()) e.trifecta_legs = s.legs;
  e.trifecta_armed = s.armed;
  return e;
}

// Two principals, the legs in a scrambled order, a decision outside the four, equal timestamps,
// and the ring order unlike the time order; one session id holds a "/", and one event has none.
const std::vector<Spec> kRing = {
    {"b2", "s-b", 0, "bob", "deny", {}},
    {"a1", "s-a", 5, "bob", "allow", {"untrusted"}},
    {"a2", "s-a", 1, "alice", "deny", {"private_data"}},
    {"c1", "s/c", 6, "alice", "escalate", {}, true},
    {"a3", "s-a", 3, "bob", "quarantine", {"external_comm", "untrusted"}, true},
    {"n1", "", 7, "alice", "allow", {}},
    {"b1", "s-b", 4, "bob", "allow", {"untrusted"}},
    {"a4", "s-a", 3, "alice", "deny", {}},
    {"a5", "s-a", 2, "carol", "redact", {}, true},
};

// In time order the events are a2, a5, a3, a4, a1. The principal is alice from a2, although a1
// stands first in the ring. `armed_at` is second 2 from a5, although a3 is the earlier armed event
// in the ring. "untrusted" occurs twice and is listed once, and "quarantine" gets its own key
// beside the four fixed ones.
const std::string kSessionA =
    "{\"session_id\":\"s-a\",\"principal\":\"alice\",\"first_seen\":\"2026-08-03T01:00:01Z\","
    "\"last_seen\":\"2026-08-03T01:00:05Z\",\"action_count\":5,"
    "\"decisions\":{\"allow\":1,\"deny\":2,\"escalate\":0,\"quarantine\":1,\"redact\":1},"
    "\"armed\":true,\"legs\":[\"external_comm\",\"private_data\",\"untrusted\"],"
    "\"armed_at\":\"2026-08-03T01:00:02Z\"}";
// Never armed, so `armed_at` is null. The decisions that did not occur still appear, with 0.
const std::string kSessionB =
    "{\"session_id\":\"s-b\",\"principal\":\"bob\",\"first_seen\":\"2026-08-03T01:00:00Z\","
    "\"last_seen\":\"2026-08-03T01:00:04Z\",\"action_count\":2,"
    "\"decisions\":{\"allow\":1,\"deny\":1,\"escalate\":0,\"redact\":0},"
    "\"armed\":false,\"legs\":[\"untrusted\"],\"armed_at\":null}";
// A single event gives equal first and last times. It is armed without naming any legs, so `legs`
// is an empty array.
const std::string kSessionC =
    "{\"session_id\":\"s/c\",\"principal\":\"alice\",\"first_seen\":\"2026-08-03T01:00:06Z\","
    "\"last_seen\":\"2026-08-03T01:00:06Z\",\"action_count\":1,"
    "\"decisions\":{\"allow\":0,\"deny\":0,\"escalate\":1,\"redact\":0},"
    "\"armed\":true,\"legs\":[],\"armed_at\":\"2026-08-03T01:00:06Z\"}";

// Emits in table order, which becomes the ring order. The function returns void because a fatal
// ASSERT needs that; a failure leaves this helper, not the calling test.
void Fill(Fixture& fx, const std::vector<Spec>& specs) {
  for (const Spec& s : specs) {
    base::Status st = fx.outer->Emit(Ev(s));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
}

// The ids in the order served. It also checks that `count` is the length of the returned page, not
// the number of sessions in the ring.
std::vector<std::string> SessionIds(const testing::Response& got) {
  std::vector<std::string> ids;
  json::Document doc = got.Json();
  std::optional<json::View> list = doc.root().Find("sessions");
  if (!list) return ids;
  for (json::View s : list->Elements()) ids.push_back(s.Find("session_id")->GetString());
  EXPECT_EQ(doc.root().Find("count")->GetInt64().value(), static_cast<std::int64_t>(ids.size()));
  return ids;
}

// The last events are at seconds 6, 5 and 4 for s/c, s-a and s-b. n1 at second 7 is the newest of
// all but has no session, so it adds no entry.
TEST(SessionRoutesTest, RosterSummarisesEverySession) {
  Fixture fx;
  Fill(fx, kRing);
  fx.Start();
  testing::Response got = fx.Get("/api/sessions");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  // Most recently seen first.
  EXPECT_EQ(got.body,
            "{\"count\":3,\"sessions\":[" + kSessionC + "," + kSessionA + "," + kSessionB + "]}\n");
}

// Filters run before the limit: `limit=2&principal=bob` still finds s-b, which is third in the
// unfiltered roster. Only the exact text "true" turns the armed filter on, and an empty principal
// filters nothing.
TEST(SessionRoutesTest, FiltersAndLimit) {
  Fixture fx;
  Fill(fx, kRing);
  fx.Start();
  using Ids = std::vector<std::string>;
  struct Case {
    std::string query;
    Ids want;
  } cases[] = {
      {"principal=alice", {"s/c", "s-a"}},
      {"principal=bob", {"s-b"}},  // bob acted in s-a too, but its oldest event is alice's
      {"principal=carol", {}},
      {"principal=Alice", {}},
      {"principal=", {"s/c", "s-a", "s-b"}},
      {"armed=true", {"s/c", "s-a"}},
      {"armed=TRUE", {"s/c", "s-a", "s-b"}},
      {"armed=1", {"s/c", "s-a", "s-b"}},
      {"armed=true&principal=bob", {}},
      {"limit=1", {"s/c"}},
      {"limit=2", {"s/c", "s-a"}},
      {"limit=2&principal=bob", {"s-b"}},
      {"limit=1&armed=true&principal=alice", {"s/c"}},
      {"limit=0", {"s/c", "s-a", "s-b"}},
      {"limit=x", {"s/c", "s-a", "s-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    testing::Response got = fx.Get("/api/sessions?" + c.query);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(SessionIds(got), c.want);
  }
}

// 120 sessions exceed the default page of 100 but fit within 1000. A limit of 1001 falls back to
// 100; clamping it to 1000 would return 120.
TEST(SessionRoutesTest, LimitDefaultsTo100) {
  Fixture fx;
  std::vector<Spec> many;
  for (int i = 0; i < 120; ++i) {
    // The modulo keeps seconds within 0 to 59, so s0 and s60 tie. Tied sessions have no fixed
    // order in the roster, as it is built from an unordered map, so only the page size is checked.
    many.push_back({"e" + std::to_string(i), "s" + std::to_string(i), i % 60, "p", "allow", {}});
  }
  Fill(fx, many);
  fx.Start();
  for (auto [query, want] : std::vector<std::pair<std::string, std::size_t>>{
           {"", 100}, {"limit=0", 100}, {"limit=1001", 100}, {"limit=-1", 100},
           {"limit=1000", 120}, {"limit=5", 5}}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(SessionIds(fx.Get("/api/sessions?" + query)).size(), want);
  }
}

TEST(SessionRoutesTest, DetailIsTheTimeline) {
  Fixture fx;
  Fill(fx, kRing);
  fx.Start();
  testing::Response got = fx.Get("/api/sessions/s-a");
  ASSERT_EQ(got.status, 200);
  // Oldest first; a3 and a4 share a timestamp and keep their ring order.
  std::string events;
  // The outer list sets the expected time order; the inner loop finds each spec by id, since the
  // table is in ring order.
  for (const std::string& id : {"a2", "a5", "a3", "a4", "a1"}) {
    for (const Spec& s : kRing) {
      if (s.id != id) continue;
      if (!events.empty()) events += ",";
      events += events::MarshalEvent(Ev(s)).value();
    }
  }
  EXPECT_EQ(got.body, "{\"count\":5,\"events\":[" + events + "],\"session\":" + kSessionA + "}\n");

  // The id is one path segment, decoded: an escaped "/" stays in it.
  testing::Response slash = fx.Get("/api/sessions/s%2Fc");
  ASSERT_EQ(slash.status, 200) << slash.body;
  // Index 3 is c1, the only event of s/c; a row inserted above it in the table would shift this.
  EXPECT_EQ(slash.body, "{\"count\":1,\"events\":[" +
                            events::MarshalEvent(Ev(kRing[3])).value() +
                            "],\"session\":" + kSessionC + "}\n");

  // Ids match byte for byte: another case or a trailing decoded space names a different session.
  for (std::string_view path : {"/api/sessions/nope", "/api/sessions/S-A", "/api/sessions/s-a%20"}) {
    testing::Response missing = fx.Get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "{\"error\":\"session not found\"}\n") << path;
  }
}

TEST(SessionRoutesTest, EmptyRingAndEventsWithoutSession) {
  Fixture fx;
  fx.Start();
  EXPECT_EQ(fx.Get("/api/sessions").body, "{\"count\":0,\"sessions\":[]}\n");
  EXPECT_EQ(fx.Get("/api/sessions/s-a").status, 404);
  // Emitted after the server started, which works because each request groups the ring afresh.
  // Even armed and with a leg, an event without a session id creates no roster entry.
  Fill(fx, {{"n1", "", 1, "alice", "allow", {"untrusted"}, true}});
  EXPECT_EQ(fx.Get("/api/sessions").body, "{\"count\":0,\"sessions\":[]}\n");
  EXPECT_EQ(fx.Get("/api/sessions/s-a").status, 404);
}

}  // namespace
}  // namespace korvane::control
