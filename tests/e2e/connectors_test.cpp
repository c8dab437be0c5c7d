// Connectors of a standalone node, seen from outside: the built quellor started as a process,
// a connector turned off through the control API and the next agent request to its target
// denied, custom connectors and attestations kept across a restart, and a damaged attestation
// key stopping the start.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"
#include "json/document.h"

namespace korvane::e2e {
namespace {

const std::string kPolicy = R"(version: "1.0"
id: e2e-connectors
name: end-to-end connectors
default_decision: allow
rules: []
)";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entry of connector `id` in a GET /api/connectors answer, as parsed JSON text of its keys.
std::string Member(const std::string& list, std::string_view id, std::string_view key) {
  base::Result<json::Document> doc = json::Parse(std::string_view(list));
  if (!doc) return "<not json>";
  std::optional<json::View> conns = doc->root().Find("connectors");
  if (!conns) return "<no connectors>";
  for (json::View c : conns->Elements()) {
    std::optional<json::View> cid = c.Find("id");
    if (!cid || cid->GetString() != id) continue;
    std::optional<json::View> v = c.Find(key);
    if (!v) return "<absent>";
    return v->is_string() ? v->GetString() : std::string(v->raw());
  }
  return "<no such connector>";
}

std::unique_ptr<Daemon> StartNode(const TempDir& home, const std::string& policy) {
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy};
  base::Result<std::unique_ptr<Daemon>> started = Daemon::Start(options);
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return nullptr;
  base::Status ready = (*started)->WaitReady();
  EXPECT_TRUE(ready) << ready.error().message();
  return ready ? std::move(*started) : nullptr;
}

TEST(ConnectorsTest, DisableDeniesTheNextRequestAndStateSurvivesARestart) {
  TempDir home;
  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicy));
  const std::string key_path = home.File("policy-store/connectors/attestation-key");
  std::string list;
  {
    std::unique_ptr<Daemon> d = StartNode(home, policy);
    ASSERT_NE(d, nullptr);
    const std::string agent = d->AgentToken();
    const std::string op = d->OperatorToken();
    base::Result<HttpResponse> before = d->Hook("web", agent);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->status, 200) << before->body;

    base::Result<HttpResponse> off = d->http().Post(
        d->AdminURL("/api/connectors/enable"), R"({"id":"web","reason":"no browsing"})",
        {Bearer(op)});
    ASSERT_TRUE(off) << off.error().message();
    ASSERT_EQ(off->status, 200) << off->body;
    EXPECT_TRUE(d->process().WaitForMatch(
        Logged("policy -> v2 by node-operator: connector web disabled: no browsing"), 30s))
        << d->Transcript();

    base::Result<HttpResponse> after = d->Hook("web", agent);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->status, 403) << after->body;
    EXPECT_NE(after->body.find("\"rule_id\":\"connector:web\""), std::string::npos)
        << after->body;

    base::Result<HttpResponse> added = d->http().Post(
        d->AdminURL("/api/connectors/add"),
        R"({"name":"Sales CRM","target":"crm-api","tools":["lookup"],"scope":"read"})",
        {Bearer(op)});
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_EQ(added->status, 200) << added->body;
    base::Result<HttpResponse> attested =
        d->http().Post(d->AdminURL("/api/connectors/attest"),
                       R"({"id":"sales-crm","ttl_days":7})", {Bearer(op)});
    ASSERT_TRUE(attested) << attested.error().message();
    ASSERT_EQ(attested->status, 200) << attested->body;

    base::Result<HttpResponse> shown = d->http().Get(d->AdminURL("/api/connectors"), {Bearer(op)});
    ASSERT_TRUE(shown) << shown.error().message();
    list = shown->body;
    EXPECT_EQ(Member(list, "sales-crm", "attest_status"), "verified") << list;
    std::optional<ExitStatus> st = d->Stop(60s);
    ASSERT_TRUE(st) << d->Transcript();
    EXPECT_TRUE(st->Is(0)) << st->String() << "\n" << d->Transcript();
  }

  {
    std::unique_ptr<Daemon> d = StartNode(home, policy);
    ASSERT_NE(d, nullptr);
    base::Result<HttpResponse> shown =
        d->http().Get(d->AdminURL("/api/connectors"), {Bearer(d->OperatorToken())});
    ASSERT_TRUE(shown) << shown.error().message();
    // The same list as before the restart: the custom connector, its attestation (signed with
    // the key kept on disk) and the disabled connector from the policy. Only the traffic seen
    // (the hook calls to "web", held in memory) is gone.
    std::string expected = list;
    const std::size_t seen = expected.find("\"observed\":true");
    ASSERT_NE(seen, std::string::npos) << list;
    expected.replace(seen, 15, "\"observed\":false");
    EXPECT_EQ(shown->body, expected);
    EXPECT_EQ(Member(shown->body, "sales-crm", "custom"), "true");
    EXPECT_EQ(Member(shown->body, "sales-crm", "verified"), "true");
    EXPECT_EQ(Member(shown->body, "sales-crm", "tools"), "[\"lookup\"]");
    EXPECT_EQ(Member(shown->body, "web", "enabled"), "false");
    base::Result<HttpResponse> denied = d->Hook("web", d->AgentToken());
    ASSERT_TRUE(denied) << denied.error().message();
    EXPECT_EQ(denied->status, 403) << denied->body;
    std::optional<ExitStatus> st = d->Stop(60s);
    ASSERT_TRUE(st) << d->Transcript();
  }

  // A key file that no longer holds exactly the hex seed stops the start and is left as it is.
  const std::string damaged = ReadAll(key_path) + "\n";
  ASSERT_TRUE(WriteText(key_path, damaged));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy};
  base::Result<std::unique_ptr<Daemon>> started = Daemon::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  Daemon& d = **started;
  std::optional<ExitStatus> st = d.process().WaitExit(60s);
  ASSERT_TRUE(st) << d.Transcript();
  EXPECT_TRUE(st->Is(1)) << st->String() << "\n" << d.Transcript();
  EXPECT_TRUE(
      d.process().WaitForMatch(LogLine("connector attestation registry init failed: .+"), 10s))
      << d.Transcript();
  EXPECT_EQ(ReadAll(key_path), damaged);
}

}  // namespace
}  // namespace korvane::e2e
