// The control API of a standalone node, seen from outside: the built quellor started as a process,
// an operator commit through the API with the node's own operator token, the next agent request
// decided by the committed policy, and the commit's evidence in the audit log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "json/document.h"
#include "json/value.h"

namespace korvane::e2e {
namespace {

// With no rules, the default decision lets every request through, so a later denial must come from
// the committed policy.
const std::string kPolicy = R"(version: "1.0"
id: e2e-control
name: end-to-end control
default_decision: allow
rules: []
)";

// Keeps the id and the allow default of the starting policy and adds one rule, so only tool calls
// to deploy change their outcome.
const std::string kPolicyDenyingDeploy = R"(version: "1.0"
id: e2e-control
name: end-to-end control
default_decision: allow
rules:
  - id: no-deploy
    when:
      action_types: [tool_call]
      targets: [deploy]
    decision: deny
    reason: deploys need a human
)";

// Returns strings decoded and other values as their raw JSON text, so a numeric version compares
// equal to "2". Failures come back as bracketed markers, which show up in the failed comparison
// instead of ending the test.
std::string JsonField(const std::string& text, std::string_view key) {
  base::Result<json::Document> doc = json::Parse(std::string_view(text));
  if (!doc) return "<not json>";
  std::optional<json::View> v = doc->root().Find(key);
  if (!v) return "<absent>";
  return v->is_string() ? v->GetString() : std::string(v->raw());
}

// Sends the same hook request before and after a commit, so the policy is the only thing that
// differs between the two answers. The steps depend on their order, because the version number and
// the audit entries checked later follow from it.
TEST(ControlTest, OperatorCommitDecidesTheNextHookRequest) {
  TempDir home;
  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicy));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy};
  base::Result<std::unique_ptr<Daemon>> started = Daemon::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  // The daemon is owned by started, which has to outlive this reference.
  Daemon& d = **started;
  base::Status ready = d.WaitReady();
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(d.process().WaitForMatch(Logged("control surface enabled (0 suggestion(s) queued)"),
                                       30s))
      << d.Transcript();

  const std::string agent = d.AgentToken();
  const std::string op = d.OperatorToken();
  ASSERT_FALSE(op.empty());
  base::Result<HttpResponse> before = d.Hook("deploy", agent);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->status, 200) << before->body;

  // Without the operator credential: refused, nothing committed.
  base::Result<HttpResponse> refused =
      d.http().Post(d.AdminURL("/api/policy"), "{\"yaml\":\"id: x\\n\"}", {Bearer(agent)});
  ASSERT_TRUE(refused) << refused.error().message();
  // The agent token is a real credential of this node, so the refusal shows that it does not stand
  // in for the operator's.
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "{\"error\":\"operator authentication required\"}\n");

  // Building the body as a JSON value escapes the line breaks in the policy text.
  json::Value body;
  body.Set("yaml", json::Value(kPolicyDenyingDeploy));
  body.Set("reason", json::Value("no unattended deploys"));
  base::Result<HttpResponse> commit =
      d.http().Post(d.AdminURL("/api/policy"), *body.ToJSON(), {Bearer(op)});
  ASSERT_TRUE(commit) << commit.error().message();
  ASSERT_EQ(commit->status, 200) << commit->body;
  // The starting policy is version 1. Getting 2 here also shows that the refused request used up
  // no number.
  EXPECT_EQ(commit->body, "{\"version\":2}\n");
  EXPECT_TRUE(d.process().WaitForMatch(
      Logged("policy -> v2 by node-operator: no unattended deploys"), 30s))
      << d.Transcript();

  base::Result<HttpResponse> after = d.Hook("deploy", agent);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 403) << after->body;
  EXPECT_NE(after->body.find("\"rule_id\":\"no-deploy\""), std::string::npos) << after->body;

  base::Result<HttpResponse> current =
      d.http().Get(d.AdminURL("/api/policy"), {Bearer(op)});
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(JsonField(current->body, "version"), "2");
  // The policy text must come back byte for byte, not as a reformatted equivalent.
  EXPECT_EQ(JsonField(current->body, "yaml"), kPolicyDenyingDeploy);

  // The node is stopped before its audit log is read, so nothing is being appended during the
  // check.
  std::optional<ExitStatus> st = d.Stop(60s);
  ASSERT_TRUE(st) << d.Transcript();
  EXPECT_TRUE(st->Is(0)) << st->String() << "\n" << d.Transcript();

  // The audit log holds, in order, the first hook event, the commit's evidence and the second hook
  // event, and replays strictly with its checkpoints verified.
  base::Result<AuditCheck> audit =
      CheckAudit(home.File("events.jsonl"), home.File("korvane-audit.key"));
  ASSERT_TRUE(audit) << audit.error().message();
  // Stops the test on a wrong count, because the indexing below relies on three entries. The
  // refused commit must not have added one.
  ASSERT_EQ(audit->events.size(), 3u);
  const events::Event& evidence = audit->events[1];
  EXPECT_EQ(evidence.action_type, "policy_change");
  EXPECT_EQ(evidence.target, "policy");
  EXPECT_EQ(evidence.principal, "node-operator");
  EXPECT_EQ(evidence.decision, "allow");
  EXPECT_EQ(evidence.request_summary,
            "policy commit requested (pre-activation): no unattended deploys");
  EXPECT_EQ(evidence.decision_reason, "no unattended deploys");
  // The evidence names the version the commit creates, although its summary describes the request
  // before activation.
  EXPECT_EQ(evidence.policy_version, 2);
  EXPECT_TRUE(Matches(evidence.event_id, "[0-9a-f]{32}")) << evidence.event_id;
  EXPECT_EQ(audit->events[0].decision, "allow");
  EXPECT_EQ(audit->events[2].decision, "deny");
  EXPECT_EQ(audit->events[2].rule_id, "no-deploy");
}

}  // namespace
}  // namespace korvane::e2e
