// The telemetry route over HTTP, on a control API built on a real ring fed through the node's
// sinks, a real suggestion queue and a policy store carrying grants.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "compliance/compliance.h"
#include "control/api.h"
#include "control/suggestions.h"
#include "control/testing.h"
#include "events/event.h"
#include "json/document.h"
#include "json/record.h"
#include "policy/policy.h"
#include "policystore/store.h"
#include "riskgraph/riskgraph.h"

namespace korvane::control {
namespace {

using testing::Fixture;

// Reads the answer back into the record types of the graph and compliance code, so that the second
// test can compare numbers and names instead of text. Where the exact JSON spelling matters, the
// tests use Raw on the body instead.
struct Answer {
  riskgraph::AccessView accessview;
  std::vector<events::Event> events;
  std::optional<std::string> mode;
  riskgraph::Graph riskgraph;
  compliance::Report summary;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("accessview", &Answer::accessview),
                      json::Field("events", &Answer::events), json::Field("mode", &Answer::mode),
                      json::Field("riskgraph", &Answer::riskgraph),
                      json::Field("summary", &Answer::summary)};
  }
};

// A body that does not decode is recorded with EXPECT rather than ASSERT, since ASSERT cannot be
// used in a function that returns a value. The caller then goes on with a default Answer, so
// further failures after this one are only its echo. The message quotes at most 500 bytes of the
// body.
Answer Decode(const testing::Response& r) {
  base::Result<Answer> a = json::Unmarshal<Answer>(r.body);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message()) << r.body.substr(0, 500);
  return a ? *a : Answer{};
}

// Looks up key `a` at the root and, if `b` is given, key `b` inside it, and returns the value's
// JSON text untouched. This keeps null, [] and a missing key apart: a key missing at either level
// gives "<absent>", while a key holding null gives "null".
std::string Raw(const json::Document& doc, std::string_view a, std::string_view b = {}) {
  std::optional<json::View> v = doc.root().Find(a);
  if (v && !b.empty()) v = v->Find(b);
  return v ? std::string(v->raw()) : "<absent>";
}

// Builds a suggestion that no one has decided yet; only a later Decide on the queue takes it out
// of the open ones. With no targets the rule's target list stays as constructed instead of being
// assigned an empty one.
Suggestion Pending(std::string id, std::vector<std::string> targets) {
  Suggestion s;
  s.id = std::move(id);
  s.title = "title of " + s.id;
  s.attack_type = "repeated-policy-denial";
  s.owasp = {"LLM06"};
  if (!targets.empty()) s.rule.when.targets = std::move(targets);
  return s;
}

// The pointer refers into `g`, so it must not outlive the graph. Null means that no node has
// exactly this name, which the tests use both as a guard before reading a node and as proof that a
// node is missing.
const riskgraph::TargetNode* FindTarget(const riskgraph::Graph& g, std::string_view name) {
  for (const riskgraph::TargetNode& t : g.targets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Empty ring, empty queue: zero counts and times, null lists, eleven quiet findings, no events.
TEST(TelemetryRouteTest, EmptyRingAndQueue) {
  Fixture fx;
  // The fixture sets no queue of its own, and it must be in place before Start, which builds the
  // handler from deps.
  fx.deps.Queue = NewQueue();
  fx.Start();
  testing::Response got = fx.Get("/api/telemetry");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  json::Document doc = got.Json();
  EXPECT_EQ(Raw(doc, "accessview"), R"({"identities":null})");
  // An empty event list is written as [], unlike the lists of the graph and the access view, which
  // are null when empty.
  EXPECT_EQ(Raw(doc, "events"), "[]");
  EXPECT_EQ(Raw(doc, "mode"), R"("")");
  EXPECT_EQ(Raw(doc, "riskgraph"), R"({"principals":null,"targets":null,"edges":null})");
  EXPECT_EQ(Raw(doc, "summary", "open_exploits"), "null");
  EXPECT_EQ(Raw(doc, "summary", "period_start"), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(Raw(doc, "summary", "latency_window_end"), R"("0001-01-01T00:00:00Z")");
  // With no events these keys are left out altogether; a null or a zero here would fail the check.
  for (std::string_view absent :
       {"latency_p50_ms", "latency_p95_ms", "latency_p99_ms", "blocked_by_rule"}) {
    EXPECT_EQ(Raw(doc, "summary", absent), "<absent>") << absent;
  }
  Answer a = Decode(got);
  EXPECT_EQ(a.summary.event_count, 0);
  ASSERT_EQ(a.summary.control_findings.size(), 11u);
  for (const compliance::ControlFinding& f : a.summary.control_findings) {
    EXPECT_EQ(f.evidence_count, 0) << f.control.ID;
    EXPECT_EQ(f.status, "no-activity-observed") << f.control.ID;
  }
}

// A ring of 250 events emitted through the sinks: the answer lists the newest 200, newest first,
// in the event's own JSON form, while the report and the graph cover all 250. Only the pending
// suggestions are open exploits; an escaped traffic target lands on the node of the name it
// escapes, and one without targets on none. The store's grants reach the graph.
TEST(TelemetryRouteTest, WholeRingSummaryNewestEventsAndOpenExploits) {
  // Declared before the store and the fixture, so it is destroyed after them and the directory is
  // still there while the store is in use.
  testing::TempDir grants_dir;
  // Three cases in one document: agent-0 has one pattern its traffic uses and one it does not,
  // idle has a grant but no traffic, and agent-1, which does send traffic, has no entry.
  base::Result<policy::Grants> grants = policy::DecodeGrants(
      "grants:\n  - principal: agent-0\n    allow_targets: [\"db/*\", \"unused/*\"]\n"
      "  - principal: idle\n    allow_targets: [\"x\"]\n");
  ASSERT_TRUE(grants.has_value()) << grants.error().message();
  auto opened = policystore::Store::Open(grants_dir.path() + "/store",
                                         std::string(testing::kSeedPolicy), *grants);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();

  Fixture fx;
  // Replaces the fixture's store, which was opened without grants. Only deps changes; fx.store
  // still refers to the first one.
  fx.deps.Store = std::move(opened->store);
  auto queue = NewQueue();
  // The literal stands for the text db/\*x, a star that is meant literally. The second target gets
  // no node, as the count of three nodes below confirms.
  queue->Add(Pending("p1", {"db/\\*x", "ignored"}));
  queue->Add(Pending("done", {"db/users"}));
  queue->Add(Pending("p2", {}));
  queue->Add(Pending("dropped", {"db/users"}));
  queue->Add(Pending("p3", {"db/users"}));
  // Both decided suggestions name db/users, so if either still counted as open it would show up
  // beside p3 on that node.
  ASSERT_TRUE(queue->Decide("done", kSuggestionApproved, "alice", "ok", base::Time()));
  ASSERT_TRUE(queue->Decide("dropped", kSuggestionRejected, "alice", "no", base::Time()));
  fx.deps.Queue = queue;
  fx.Start();

  std::vector<events::Event> emitted;
  // Parity sets principal and target together: agent-0 only calls db/users and agent-1 only
  // web/search, 125 events each. Every fifth event is denied, 50 in all, of which the 25 with i
  // divisible by 10 belong to agent-0.
  for (int i = 0; i < 250; ++i) {
    events::Event e;
    e.schema_version = "1.4.0";
    char id[40];
    // Pads to 32 hex digits, so 33 bytes with the terminator fit the buffer; i = 249 ends in f9.
    std::snprintf(id, sizeof id, "%032x", i);
    e.event_id = id;
    e.timestamp = base::Time::FromUnix(1700000000 + i, 0);
    e.principal = "agent-" + std::to_string(i % 2);
    e.session_id = "s-" + std::to_string(i % 3);
    e.action_type = "tool_call";
    e.target = i % 2 == 0 ? "db/users" : "web/search";
    e.decision = i % 5 == 0 ? "deny" : "allow";
    e.latency_ms = i + 1;
    ASSERT_TRUE(fx.outer->Emit(e).has_value());
    emitted.push_back(e);
  }

  testing::Response got = fx.Get("/api/telemetry");
  ASSERT_EQ(got.status, 200);
  ASSERT_TRUE(got.body.starts_with(R"({"accessview":)")) << got.body.substr(0, 40);
  Answer a = Decode(got);

  ASSERT_EQ(a.events.size(), 200u);
  EXPECT_EQ(a.events.front(), emitted[249]);
  // Newest first, 200 entries run from index 249 down to 249 - 199 = 50.
  EXPECT_EQ(a.events.back(), emitted[50]);
  json::Document doc = got.Json();
  // Compares text, since equal decoded events would not reveal a different key order or number
  // format.
  EXPECT_EQ((*doc.root().Find("events")->Elements().begin()).raw(),
            events::MarshalEvent(emitted[249]).value());

  const compliance::Report& s = a.summary;
  EXPECT_EQ(s.event_count, 250);
  EXPECT_EQ(s.period_start, emitted[0].timestamp);
  EXPECT_EQ(s.period_end, emitted[249].timestamp);
  EXPECT_EQ(s.blocked_egress, 50);
  EXPECT_EQ(s.sessions_seen, 3);
  EXPECT_EQ(s.latency_samples, 250);
  // Latencies are 1 to 250, so the two middle values are 125 and 126; the lower one is reported,
  // not their mean.
  EXPECT_EQ(s.latency_p50_ms, 125);
  ASSERT_TRUE(s.open_exploits.is_set());
  std::vector<std::string> ids;
  for (const compliance::OpenExploit& x : s.open_exploits) ids.push_back(x.id);
  // The open ones keep the order in which they were added, with the decided ones left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(s.open_exploits[0].attack_type, "repeated-policy-denial");
  EXPECT_EQ(s.open_exploits[0].owasp.items(), (std::vector<std::string>{"LLM06"}));
  EXPECT_EQ(s.control_findings[6].control.ID, "KOR-7");
  EXPECT_EQ(s.control_findings[6].evidence_count, 3);
  EXPECT_EQ(s.control_findings[6].status, "activity-observed");

  const riskgraph::Graph& g = a.riskgraph;
  // Only principals seen in the traffic are listed here; idle appears among the principal nodes
  // below but not in this list.
  EXPECT_EQ(g.principals.items(), (std::vector<std::string>{"agent-0", "agent-1"}));
  const riskgraph::TargetNode* users = FindTarget(g, "db/users");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->allowed + users->blocked, 125);  // all of the ring, not the newest 200
  EXPECT_EQ(users->open_exploits, (std::vector<std::string>{"p3"}));
  // No event goes to this target, so the node exists through p1 alone.
  const riskgraph::TargetNode* escaped = FindTarget(g, "db/*x");
  ASSERT_NE(escaped, nullptr);
  EXPECT_EQ(escaped->kind, "tool");
  EXPECT_EQ(escaped->open_exploits, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(FindTarget(g, "db/\\*x"), nullptr);
  EXPECT_EQ(g.targets.size(), 3u);  // db/*x, db/users, web/search: p2 names no target

  // Two nodes come from traffic and the third, idle, from its grant alone. agent-1 acts without a
  // grant entry and is therefore not governed.
  ASSERT_EQ(g.principal_nodes.size(), 3u);
  EXPECT_EQ(g.principal_nodes[0].name, "agent-0");
  EXPECT_TRUE(g.principal_nodes[0].governed);
  EXPECT_EQ(g.principal_nodes[0].excess_grants, (std::vector<std::string>{"unused/*"}));
  EXPECT_FALSE(g.principal_nodes[1].governed);
  EXPECT_EQ(g.principal_nodes[2].name, "idle");
  EXPECT_EQ(g.principal_nodes[2].excess_grants, (std::vector<std::string>{"x"}));

  // Unlike the graph's nodes, the access view leaves out idle, which has no events.
  ASSERT_EQ(a.accessview.identities.size(), 2u);
  EXPECT_EQ(a.accessview.identities[0].identity, "agent-0");
  // p3 is listed because it targets db/users, the target agent-0 calls.
  EXPECT_EQ(a.accessview.identities[0].open_exploits, (std::vector<std::string>{"p3"}));
  EXPECT_EQ(a.accessview.identities[0].blocked, 25);
  EXPECT_EQ(a.accessview.identities[0].allowed, 100);
}

}  // namespace
}  // namespace korvane::control
