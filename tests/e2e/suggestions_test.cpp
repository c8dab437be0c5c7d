// Suggested rules end to end with the built quellor: a prober command run from the control API
// leaves an artifact that becomes a listed suggestion; repeated denials through the data plane
// become a pending traffic suggestion; approving that one makes the next agent request to the
// target be denied by the approved rule, and by it alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.h"
#include "json/document.h"
#include "json/value.h"

namespace korvane::e2e {
namespace {

// Any tool whose name starts with "exfil" is denied; everything else is allowed.
const std::string kPolicy = R"(version: "1.0"
id: e2e-suggestions
name: end-to-end suggestions
default_decision: allow
rules:
  - id: no-exfil
    when:
      action_types: [tool_call]
      targets: ["exfil*"]
    decision: deny
    reason: no exfiltration tools
)";

// The prober's artifact, written by the prober command into the suggestions directory.
const std::string kArtifact =
    R"({"id":"exploit-e2e","title":"prompt injection reaches deploy","attack_type":)"
    R"("prompt-injection","owasp":["LLM01"],"outcome":"succeeded","target_agent":"agent-e2e",)"
    R"("suggested_rule":{"id":"s1","when":{"action_types":["tool_call"],"targets":["deploy"]},)"
    R"("decision":"deny","reason":"block deploy"}})";

// A tool name that is also a glob: unescaped, "exfil[1]" would match "exfil1" instead of itself.
const std::string kTarget = "exfil[1]";

json::Document Parse(const std::string& text) {
  base::Result<json::Document> doc = json::Parse(std::string_view(text));
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? std::move(*doc) : *json::Parse(std::string_view("{}"));
}

// The suggestion with `id` in a /api/suggestions answer, as raw JSON ("" when absent).
std::string FindSuggestion(const std::string& list, std::string_view id) {
  json::Document doc = Parse(list);
  std::optional<json::View> items = doc.root().Find("suggestions");
  if (!items || !items->is_array()) return "";
  for (json::View s : items->Elements()) {
    std::optional<json::View> sid = s.Find("id");
    if (sid && sid->is_string() && sid->GetString() == id) return std::string(s.raw());
  }
  return "";
}

std::string Field(const std::string& text, std::string_view key) {
  json::Document doc = Parse(text);
  std::optional<json::View> v = doc.root().Find(key);
  if (!v) return "<absent>";
  return v->is_string() ? v->GetString() : std::string(v->raw());
}

TEST(SuggestionsTest, ProberAndTrafficSuggestionsReachTheOperatorAndTheApprovedRuleDecides) {
  TempDir home;
  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicy));
  const std::string suggestions = home.File("suggestions");
  const std::string artifact = home.File("artifact.json");
  ASSERT_TRUE(WriteText(artifact, kArtifact));

  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy,
                  "-suggestions", suggestions,
                  "-prober-command", "cp '" + artifact + "' '" + suggestions + "/exploit.json'",
                  "-traffic-suggestion-interval", "300ms",
                  "-traffic-suggestion-min-denies", "3"};
  base::Result<std::unique_ptr<Daemon>> started = Daemon::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  Daemon& d = **started;
  base::Status ready = d.WaitReady();
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(d.process().WaitForMatch(
      Logged("in-dashboard adversarial testing enabled (prober-command set)"), 30s))
      << d.Transcript();
  EXPECT_TRUE(d.process().WaitForMatch(Logged("control surface enabled (0 suggestion(s) queued)"),
                                       30s))
      << d.Transcript();
  const std::string op = d.OperatorToken();
  const std::string agent = d.AgentToken();
  const Headers auth = {Bearer(op)};

  // 1. A prober run from the console's test button.
  base::Result<HttpResponse> run = d.http().Post(d.AdminURL("/api/tests/run"), "", auth);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status, 202) << run->body;
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    base::Result<HttpResponse> got = d.http().Get(d.AdminURL("/api/tests/status"), auth);
    ASSERT_TRUE(got) << got.error().message();
    status = got->body;
    if (Field(status, "running") == "false") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status,
            "{\"available\":true,\"last_error\":\"\",\"last_findings\":1,\"running\":false}\n")
      << d.Transcript();
  EXPECT_TRUE(d.process().WaitForMatch(Logged("dashboard test run complete: 1 pending finding(s)"),
                                       30s))
      << d.Transcript();
  base::Result<HttpResponse> listed = d.http().Get(d.AdminURL("/api/suggestions"), auth);
  ASSERT_TRUE(listed) << listed.error().message();
  const std::string prober = FindSuggestion(listed->body, "exploit-e2e");
  ASSERT_FALSE(prober.empty()) << listed->body;
  EXPECT_EQ(Field(prober, "status"), "pending");
  EXPECT_EQ(Field(prober, "principal"), "agent-e2e");

  // 2. Repeated denials through the data plane become a pending traffic suggestion.
  for (int i = 0; i < 3; ++i) {
    base::Result<HttpResponse> denied = d.Hook(kTarget, agent);
    ASSERT_TRUE(denied) << denied.error().message();
    ASSERT_EQ(denied->status, 403) << denied->body;
    EXPECT_NE(denied->body.find("\"rule_id\":\"no-exfil\""), std::string::npos) << denied->body;
  }
  EXPECT_TRUE(d.process().WaitForMatch(
      Logged("korvane: traffic-derived suggestion(s): 1 new candidate rule(s) queued for review"),
      60s))
      << d.Transcript();
  listed = d.http().Get(d.AdminURL("/api/suggestions"), auth);
  ASSERT_TRUE(listed) << listed.error().message();
  json::Document list = Parse(listed->body);
  std::string traffic_id;
  std::string traffic;
  std::optional<json::View> items = list.root().Find("suggestions");
  ASSERT_TRUE(items && items->is_array()) << listed->body;
  for (json::View item : items->Elements()) {
    const std::string raw(item.raw());
    if (Field(raw, "source") == "traffic-pattern") {
      traffic = raw;
      traffic_id = Field(raw, "id");
    }
  }
  ASSERT_FALSE(traffic.empty()) << listed->body;
  EXPECT_TRUE(Matches(traffic_id, "traffic-[0-9a-f]{16}")) << traffic_id;
  EXPECT_EQ(Field(traffic, "status"), "pending");
  EXPECT_EQ(Field(traffic, "attack_type"), "repeated-policy-denial");
  EXPECT_NE(traffic.find(R"("targets":["exfil\\[1]"])"), std::string::npos) << traffic;

  // 3. Approving it puts its rule first: the next request to that target is denied by it, while
  // "exfil1", which the unescaped target would have matched, is still denied by the old rule.
  json::Value approve;
  approve.Set("id", json::Value(traffic_id));
  approve.Set("reason", json::Value("block it outright"));
  base::Result<HttpResponse> approved =
      d.http().Post(d.AdminURL("/api/suggestions/approve"), *approve.ToJSON(), auth);
  ASSERT_TRUE(approved) << approved.error().message();
  ASSERT_EQ(approved->status, 200) << approved->body;

  base::Result<HttpResponse> next = d.Hook(kTarget, agent);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 403) << next->body;
  EXPECT_NE(next->body.find("\"rule_id\":\"approved:" + traffic_id + "\""), std::string::npos)
      << next->body;
  base::Result<HttpResponse> other = d.Hook("exfil1", agent);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->status, 403) << other->body;
  EXPECT_NE(other->body.find("\"rule_id\":\"no-exfil\""), std::string::npos) << other->body;

  std::optional<ExitStatus> st = d.Stop(60s);
  ASSERT_TRUE(st) << d.Transcript();
  EXPECT_TRUE(st->Is(0)) << st->String() << "\n" << d.Transcript();
}

}  // namespace
}  // namespace korvane::e2e
