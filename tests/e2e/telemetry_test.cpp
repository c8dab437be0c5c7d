// The telemetry view of a standalone node, seen from outside: agent requests through the data
// plane of the built quellor show up in the compliance summary, the risk graph and the newest
// events of GET /api/telemetry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "json/document.h"

namespace korvane::e2e {
namespace {

// One exact-name deny over a default of allow: a call to deploy is refused and any other tool
// passes, which is what the expected totals in the test rest on.
const std::string kPolicy = R"(version: "1.0"
id: e2e-telemetry
name: end-to-end telemetry
default_decision: allow
rules:
  - id: no-deploy
    when:
      action_types: [tool_call]
      targets: [deploy]
    decision: deny
    reason: deploys need a human
)";

// The raw JSON at a path of object keys; "<absent>" when a key is missing.
std::string At(const json::Document& doc, std::vector<std::string_view> path) {
  // Starting from the root means an empty path gives the whole document.
  std::optional<json::View> v = doc.root();
  for (std::string_view key : path) {
    // Runs before each step, so a key missing halfway and a value that is not an object both end
    // as "<absent>"; a missing last key is caught by the return below the loop.
    if (!v || !v->is_object()) return "<absent>";
    v = v->Find(key);
  }
  return v ? std::string(v->raw()) : "<absent>";
}

TEST(TelemetrySummaryTest, AgentRequestsShowInTheTelemetrySummary) {
  TempDir home;
  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicy));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy};
  base::Result<std::unique_ptr<Daemon>> started = Daemon::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  Daemon& d = **started;
  base::Status ready = d.WaitReady();
  ASSERT_TRUE(ready) << ready.error().message();

  const std::string agent = d.AgentToken();
  const std::string op = d.OperatorToken();
  // All three requests carry the same session id, hence sessions_seen of 1 further down.
  const Headers headers = {Bearer(agent), {"X-Korvane-Session-Id", "sess-telemetry"}};
  // The order matters: deploy goes last so that it is the newest event. The repeated read_file
  // makes event counts differ from distinct targets, three against two.
  for (std::string_view tool : {"read_file", "read_file", "deploy"}) {
    base::Result<HttpResponse> got =
        d.http().Post(d.DataURL("/hook/pretooluse"),
                      "{\"tool\":\"" + std::string(tool) + "\",\"arguments\":{}}", headers);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, tool == "deploy" ? 403 : 200) << got->body;
  }

  base::Result<HttpResponse> answer = d.http().Get(d.AdminURL("/api/telemetry"), {Bearer(op)});
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->status, 200) << answer->body;
  base::Result<json::Document> doc = json::Parse(std::string_view(answer->body));
  ASSERT_TRUE(doc) << answer->body;

  // At gives raw JSON, so these comparisons are textual: key order and spacing count, and a string
  // keeps its quotes.
  EXPECT_EQ(At(*doc, {"summary", "event_count"}), "3");
  EXPECT_EQ(At(*doc, {"summary", "decision_totals"}), R"({"allow":2,"deny":1})");
  EXPECT_EQ(At(*doc, {"summary", "action_totals"}), R"({"tool_call":3})");
  EXPECT_EQ(At(*doc, {"summary", "blocked_egress"}), "1");
  EXPECT_EQ(At(*doc, {"summary", "blocked_by_rule"}), R"({"no-deploy":1})");
  EXPECT_EQ(At(*doc, {"summary", "authenticated_actions"}), "3");
  EXPECT_EQ(At(*doc, {"summary", "sessions_seen"}), "1");
  // The key has to be present with a null value; a missing key would give "<absent>" and fail.
  EXPECT_EQ(At(*doc, {"summary", "open_exploits"}), "null");
  EXPECT_EQ(At(*doc, {"mode"}), R"("")");

  // The newest event first; its principal is the agent's, and the graph has its two edges.
  std::optional<json::View> events = doc->root().Find("events");
  ASSERT_TRUE(events && events->is_array());
  // Fatal, because the next line dereferences the first element.
  ASSERT_EQ(events->size(), 3u);
  json::View newest = *events->Elements().begin();
  EXPECT_EQ(newest.Find("target")->GetString(), "deploy");
  EXPECT_EQ(newest.Find("session_id")->GetString(), "sess-telemetry");
  // The principal's name is not fixed by the test, so it is taken from the event and then compared
  // with the risk graph's only principal.
  const std::string principal = newest.Find("principal")->GetString();
  ASSERT_FALSE(principal.empty());
  EXPECT_EQ(At(*doc, {"riskgraph", "principals"}), "[\"" + principal + "\"]");
  std::optional<json::View> edges = doc->root().Find("riskgraph")->Find("edges");
  ASSERT_TRUE(edges && edges->is_array());
  // Three requests but two edges: both read_file calls share one.
  ASSERT_EQ(edges->size(), 2u);
  json::View deploy = *edges->Elements().begin();
  EXPECT_EQ(deploy.Find("target")->GetString(), "deploy");
  EXPECT_EQ(std::string(deploy.Find("decisions")->raw()), R"({"deny":1})");
  std::optional<json::View> identities = doc->root().Find("accessview")->Find("identities");
  ASSERT_TRUE(identities && identities->is_array());
  ASSERT_EQ(identities->size(), 1u);
  json::View identity = *identities->Elements().begin();
  // Targets are listed once each, while allowed and blocked count requests: two read_file calls
  // give one entry here but an allowed of 2.
  EXPECT_EQ(std::string(identity.Find("touched")->raw()), R"(["deploy","read_file"])");
  EXPECT_EQ(std::string(identity.Find("allowed")->raw()), "2");
  EXPECT_EQ(std::string(identity.Find("blocked")->raw()), "1");

  // An empty result fails the test with the transcript; otherwise the node must exit with code 0.
  std::optional<ExitStatus> st = d.Stop(60s);
  ASSERT_TRUE(st) << d.Transcript();
  EXPECT_TRUE(st->Is(0)) << st->String() << "\n" << d.Transcript();
}

}  // namespace
}  // namespace korvane::e2e
