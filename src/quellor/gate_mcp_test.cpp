/*
 * Drives the gate that judges MCP tool results on their way back to the agent and checks two
 * outcomes together: the text delivered and the audit event recorded. The first fixture builds a
 * gate from a small policy, a vault with two secrets, a taint tracker and a recording sink, then
 * passes whole payloads to it. The second puts the same gate between two loopback servers, so
 * event streams cross real sockets. Both share the sink, whose events pile up during a test, so
 * checks compare counts with an earlier one or look at the newest event.
 */
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloaking/vault.h"
#include "json/document.h"
#include "net/client.h"
#include "policy/engine.h"
#include "quellor/evaluate.h"
#include "quellor/gate_testutil.h"
#include "quellor/mcp_testutil.h"
#include "quellor/gates.h"
#include "quellor/mcp.h"
#include "quellor/reply.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {
namespace {

namespace asio = boost::asio;
using Targets = std::map<std::string, std::string, std::less<>>;

// Denies a result holding an SSN, escalates results of wire_money, redacts e-mail addresses.
const char* kPolicy = R"(id: mcp-pol
default_decision: allow
rules:
  - id: no-ssn
    when: {action_types: [retrieval], data_classes_any: [pii.ssn]}
    decision: deny
    reason: ssn in result
    owasp: [AAI-6]
  - id: hold-money
    when: {targets: [wire_money]}
    decision: escalate
    reason: needs a human
  - id: scrub-mail
    when: {data_classes_any: [pii.email]}
    decision: redact
    reason: mail
    redact_classes: [pii.email]
)";

// Registered in the vault as "stripe", so text holding it should reach the agent with
// @@SECRET:stripe@@ in its place.
constexpr std::string_view kSecret = "sk_live_abc123XYZ";
// Digits only, so it can stand in JSON as a bare number. Swapping a placeholder in for it there
// leaves text that no longer parses, which the batch test relies on.
constexpr std::string_view kNumberSecret = "987654321012";

// Fixture for payloads handed to the gate as one string. It owns the collaborators the gate is
// configured with, so a test can inspect the sink and the tracker after a call or make the sink
// fail.
class MCPGateTest : public ::testing::Test {
 protected:
  // Builds the vault and the engine first because the configuration callback hands both to the new
  // gate. The tracker is read at this moment as well: a test that wants another one must assign
  // the member and then run SetUp again, since replacing the member alone leaves the gate with the
  // old tracker.
  void SetUp() override {
    auto vault = cloaking::Vault::Open("", dir.path() + "/vault.key");
    ASSERT_TRUE(vault) << vault.error().message();
    ASSERT_TRUE((*vault)->Add("stripe", kSecret));
    ASSERT_TRUE((*vault)->Add("num", kNumberSecret));
    cloak = std::move(*vault);
    auto engine = policy::Parse(kPolicy);
    ASSERT_TRUE(engine) << engine.error().message();
    q = testutil::NewTestQ(sink, log.logger, [&](Config& c) {
      c.Engine = *engine;
      c.Trifecta = tracker;
      c.Cloak = cloak;
    });
  }

  // Describes the request whose answer is being gated. Keys of targets are request ids as raw JSON
  // text, so number 7 is keyed 7 while string "b" is keyed with its quotes; that is how "7" and 7
  // stay distinct. The target field names the tool for plain results, which carry no id. The
  // engine is taken when the context is made.
  gateCtx Ctx(Targets targets = {}, bool batch = false) {
    gateCtx ctx;
    ctx.principal = "agent-1";
    ctx.traceID = "trace-1";
    ctx.sessionID = "sess-1";
    ctx.tenantID = "tenant-1";
    ctx.target = "read_file";
    ctx.eng = q->currentEngine();
    ctx.mcpTargets = std::move(targets);
    ctx.mcpBatch = batch;
    return ctx;
  }

  // With jsonRPC set, the body is a JSON-RPC answer or batch as on /mcp/rpc; without it, a bare
  // tool result as on /mcp/call. The engine passed is the one held in the context, so both
  // arguments agree.
  std::string Gate(std::string_view body, bool jsonRPC, const gateCtx& ctx) {
    return gateMCPPayload(*q, body, jsonRPC, ctx.eng, ctx);
  }

  // Reads the taint under the same principal and session that Ctx sets; if those two drift apart,
  // the taint checks would look at another session.
  trifecta::State Taint() { return tracker->Evaluate("agent-1", "sess-1"); }

  // Members are destroyed in reverse order of declaration, so the gate, declared last, lets go
  // first while the vault, tracker, sink, log and directory still exist. Keep q at the end when
  // adding members.
  testutil::TempDir dir;
  testutil::CapturedLog log;
  std::shared_ptr<testutil::RecordingSink> sink = std::make_shared<testutil::RecordingSink>();
  std::shared_ptr<trifecta::Tracker> tracker =
      trifecta::NewTracker(trifecta::NewMemStore({}), trifecta::Config{});
  std::shared_ptr<cloaking::Vault> cloak;
  std::shared_ptr<Quellor> q;
};

// The JSON-RPC error object's members as the agent reads them.
struct RPCError {
  // Raw JSON text, not a decoded value: a null id reads as null, and a string id keeps its quotes.
  std::string id;
  std::string message;
  std::string decision;
  std::string eventID;
  bool failClosed = false;
};
// Flattens an error reply for comparison. A body that does not parse or has no "error" yields a
// marker id and the whole body as message, so the caller's expectations fail and print what came
// back. Once "error" is present, its message, data and the members of data are dereferenced
// without a check, so this suits replies in the gate's own error shape.
RPCError ReadError(const std::string& body) {
  RPCError e;
  auto doc = json::Parse(body);
  if (!doc || !doc->root().Find("error")) {
    e.id = "<not an error>";
    e.message = body;
    return e;
  }
  e.id = std::string(doc->root().Find("id")->raw());
  json::View err = *doc->root().Find("error");
  e.message = err.Find("message")->GetString();
  json::View data = *err.Find("data");
  e.decision = data.Find("decision")->GetString();
  e.eventID = data.Find("event_id")->GetString();
  e.failClosed = data.Find("fail_closed")->GetBool();
  return e;
}

// Message the agent sees when the gate refuses an answer without a policy verdict. The event's
// decision_reason holds the same text from "fail-closed: " onward, without the leading "blocked
// by" part.
std::string Refused(std::string_view reason) {
  return "blocked by Korvane policy: fail-closed: " + std::string(reason);
}

// One row per envelope or presence rule: the answer delivered (as sent, or the refusal's message)
// and the event recorded (none, or its decision and reason).
TEST_F(MCPGateTest, EnvelopeAndPresenceRules) {
  const Targets seven{{"7", "read_file"}};
  struct Row {
    std::string name;
    std::string body;
    Targets targets;
    // Marks the request as a notification, which expects no answer. It decides whether an empty
    // body is acceptable: delivered as sent here, refused as malformed when an id is awaited.
    bool noResponse;
    std::string refusal;  // empty: delivered as sent
    std::string eventReason;  // empty: no event
  };
  // Rows that are delivered compare their event reason by this prefix alone, so the wording of the
  // default verdict after it is left open. Refusal rows compare the whole reason.
  const std::string pass = "tool result: ";
  const std::vector<Row> rows = {
      {"null result alone", R"({"jsonrpc":"2.0","id":7,"result":null})", seven, false, "", pass},
      {"null error beside a result", R"({"jsonrpc":"2.0","id":7,"result":{"ok":1},"error":null})",
       seven, false, "", pass},
      {"error alone", R"({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"no"}})", seven,
       false, "", pass},
      {"null error alone", R"({"jsonrpc":"2.0","id":7,"error":null})", seven, false,
       std::string(kReasonResultOrError), std::string(kReasonResultOrError)},
      {"both", R"({"jsonrpc":"2.0","id":7,"result":1,"error":{"code":1}})", seven, false,
       std::string(kReasonResultOrError), std::string(kReasonResultOrError)},
      {"neither", R"({"jsonrpc":"2.0","id":7})", seven, false, std::string(kReasonResultOrError),
       std::string(kReasonResultOrError)},
      {"wrong id", R"({"jsonrpc":"2.0","id":8,"result":1})", seven, false,
       std::string(kReasonIDMismatch), std::string(kReasonIDMismatch)},
      {"missing id", R"({"jsonrpc":"2.0","result":1})", seven, false,
       std::string(kReasonIDMismatch), std::string(kReasonIDMismatch)},
      {"string id for number", R"({"jsonrpc":"2.0","id":"7","result":1})", seven, false,
       std::string(kReasonIDMismatch), std::string(kReasonIDMismatch)},
      {"7.0 for 7", R"({"jsonrpc":"2.0","id":7.0,"result":1})", seven, false,
       std::string(kReasonIDMismatch), std::string(kReasonIDMismatch)},
      {"boolean id", R"({"jsonrpc":"2.0","id":true,"result":1})", seven, false,
       std::string(kReasonMalformedRPCResponse), std::string(kReasonMalformedRPCResponse)},
      {"version with a blank", R"({"jsonrpc":"2.0 ","id":7,"result":1})", seven, false,
       std::string(kReasonMalformedRPCResponse), std::string(kReasonMalformedRPCResponse)},
      {"result twice", R"({"jsonrpc":"2.0","id":7,"result":1,"result":2})", seven, false,
       std::string(kReasonMalformedRPCResponse), std::string(kReasonMalformedRPCResponse)},
      {"id twice", R"({"jsonrpc":"2.0","id":8,"id":7,"result":1})", seven, false,
       std::string(kReasonMalformedRPCResponse), std::string(kReasonMalformedRPCResponse)},
      {"error twice, spelled with an escape",
       R"({"jsonrpc":"2.0","id":7,"result":1,"error":null,"\u0065rror":{"code":1}})", seven, false,
       std::string(kReasonMalformedRPCResponse), std::string(kReasonMalformedRPCResponse)},
      {"key repeated deep inside the result",
       R"({"jsonrpc":"2.0","id":7,"result":{"a":{"cmd":"ls","cmd":"rm -rf /"}}})", seven, false,
       std::string(kReasonMalformedRPCResponse), std::string(kReasonMalformedRPCResponse)},
      {"Result is another key and no result", R"({"jsonrpc":"2.0","id":7,"Result":1})", seven,
       false, std::string(kReasonResultOrError), std::string(kReasonResultOrError)},
      {"Error beside result hides nothing", R"({"jsonrpc":"2.0","id":7,"result":1,"Error":{}})",
       seven, false, "", pass},
      {"ID beside id", R"({"jsonrpc":"2.0","id":7,"ID":8,"result":1})", seven, false, "", pass},
      {"empty answer to a request with an id", "", seven, false,
       std::string(kReasonMalformedRPCResponse), std::string(kReasonMalformedRPCResponse)},
      {"empty answer to a notification", " \r\n", {}, true, "", ""},
      {"answer to a notification is gated", R"({"jsonrpc":"2.0","id":3,"result":1})", {}, true,
       "", pass},
  };
  // Rows share one gate and one sink, so the event count is taken before each call and the
  // difference judged.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gateCtx ctx = Ctx(row.targets);
    ctx.mcpNoResponse = row.noResponse;
    std::size_t before = sink->Events().size();
    std::string out = Gate(row.body, true, ctx);
    std::vector<events::Event> evs = sink->Events();
    if (row.refusal.empty()) {
      EXPECT_EQ(out, row.body);
    } else {
      RPCError e = ReadError(out);
      EXPECT_EQ(e.message, Refused(row.refusal));
      // The refusal carries a null id even where the answer's own id was the expected 7, as in the
      // rows with both or neither of result and error.
      EXPECT_EQ(e.id, "null");
      EXPECT_TRUE(e.failClosed);
    }
    if (row.eventReason.empty()) {
      EXPECT_EQ(evs.size(), before);
      continue;
    }
    ASSERT_EQ(evs.size(), before + 1);
    const events::Event& ev = evs.back();
    EXPECT_EQ(ev.action_type, "retrieval");
    EXPECT_EQ(ev.target, "read_file");
    EXPECT_EQ(ev.principal, "agent-1");
    EXPECT_EQ(ev.trace_id, "trace-1");
    if (row.refusal.empty()) {
      EXPECT_EQ(ev.decision, "allow");
      EXPECT_EQ(ev.decision_reason.rfind(pass, 0), 0u) << ev.decision_reason;
      // The correlation id comes from the answer itself: the gated notification row has id 3 in
      // its body, the other delivered rows 7.
      EXPECT_EQ(ev.correlation_id, row.noResponse ? "3" : "7");
      // The marker is 14 characters long, so this holds when the summary ends with it.
      EXPECT_EQ(ev.request_summary.find(" [tool-result]") + 14, ev.request_summary.size());
    } else {
      EXPECT_EQ(ev.decision, "deny");
      EXPECT_EQ(ev.decision_reason, "fail-closed: " + row.eventReason);
      EXPECT_TRUE(ev.fail_closed);
      // The event id in the refusal is the one recorded, so a reader of the agent's error can find
      // the matching event. The policy id stays empty because no policy was consulted for the
      // verdict.
      EXPECT_EQ(ReadError(out).eventID, ev.event_id);
      EXPECT_TRUE(ev.policy_id.empty());
    }
  }
}

// A batch is matched by id against the awaited requests before its members are judged. A mismatch
// refuses the whole answer, while a verdict on one member changes that member alone.
TEST_F(MCPGateTest, BatchAnswers) {
  // The second key includes the quotes of the JSON string. The event's correlation id below is the
  // decoded b without them.
  const Targets two{{"1", "read_file"}, {"\"b\"", "fetch_page"}};
  const std::string m1 = R"({"jsonrpc":"2.0","id":1,"result":{"a":"<x>"}})";
  const std::string m2 = R"({"jsonrpc":"2.0","id":"b","result":"fine"})";

  // Unchanged members: the answer as received, white space and escapes included; one event each.
  const std::string spaced = "[ " + m1 + " ,\n  " + m2 + " ]";
  EXPECT_EQ(Gate(spaced, true, Ctx(two, true)), spaced);
  std::vector<events::Event> evs = sink->Events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].target, "read_file");
  EXPECT_EQ(evs[0].correlation_id, "1");
  EXPECT_EQ(evs[1].target, "fetch_page");
  EXPECT_EQ(evs[1].correlation_id, "b");

  // Refused as a whole: one error object with a null id.
  struct Case {
    std::string name;
    std::string body;
    std::string_view reason;
  };
  // With ids 1 and "b" awaited, each body breaks one rule. The string "1" counts as unexpected
  // rather than as a match for the number 1, because its raw text has quotes. A member with no id
  // at all gets the same reason, while one with a broken envelope is reported as malformed.
  const std::vector<Case> whole = {
      {"omitted", "[" + m1 + "]", kReasonOmittedBatchID},
      {"repeated", "[" + m1 + "," + m1 + "," + m2 + "]", kReasonRepeatedBatchID},
      {"unexpected", "[" + m1 + "," + m2 + R"(,{"jsonrpc":"2.0","id":3,"result":1}])",
       kReasonUnexpectedBatchID},
      {"number for the string id", "[" + m1 + R"(,{"jsonrpc":"2.0","id":"1","result":1}])",
       kReasonUnexpectedBatchID},
      {"member without id", "[" + m1 + R"(,{"jsonrpc":"2.0","result":1}])", kReasonUnexpectedBatchID},
      {"member without version", "[" + m1 + R"(,{"id":"b","result":1}])",
       kReasonMalformedBatchResponseMember},
      {"member holding id twice", "[" + m1 + R"(,{"jsonrpc":"2.0","id":"b","id":"b","result":1}])",
       kReasonMalformedBatchResponseMember},
      {"member that is a number", "[" + m1 + ",5]", kReasonMalformedBatchResponseMember},
      {"empty array", "[ ]", kReasonMalformedBatchResponse},
      {"truncated array", "[" + m1 + ",", kReasonMalformedBatchResponse},
  };
  for (const Case& c : whole) {
    SCOPED_TRACE(c.name);
    std::size_t before = sink->Events().size();
    RPCError e = ReadError(Gate(c.body, true, Ctx(two, true)));
    EXPECT_EQ(e.id, "null");
    EXPECT_EQ(e.message, Refused(c.reason));
    ASSERT_EQ(sink->Events().size(), before + 1);  // only the failure; no member was gated
    EXPECT_EQ(sink->Events().back().decision_reason, "fail-closed: " + std::string(c.reason));
  }

  // A batch of notifications only: any id in the answer is unexpected.
  RPCError e = ReadError(Gate("[" + m1 + "]", true, Ctx({}, true)));
  EXPECT_EQ(e.message, Refused(kReasonUnexpectedBatchID));

  // One blocked member is replaced in place by its error with its own id; the others are compacted.
  const std::string blocked = R"({"jsonrpc":"2.0","id":"b","result":"ssn 123-45-6789"})";
  std::string out = Gate("[ " + m1 + ", " + blocked + "]", true, Ctx(two, true));
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc && doc->root().is_array()) << out;
  ASSERT_EQ(doc->root().size(), 2u);
  auto it = doc->root().Elements().begin();
  EXPECT_EQ((*it).raw(), R"({"jsonrpc":"2.0","id":1,"result":{"a":"\u003cx\u003e"}})");
  ++it;
  // Members are judged in order, so the blocked second one left the newest event. The expected
  // error is built from that event and the raw id, quotes included.
  const events::Event denied = sink->Events().back();
  EXPECT_EQ(denied.decision, "deny");
  EXPECT_EQ(std::string((*it).raw()), rpcPolicyError("\"b\"", denied));

  // A member that is no longer JSON once scrubbed (the secret stood as a bare number) is answered
  // with an error for its own id and recorded as a result failure.
  const std::string numeric =
      R"({"jsonrpc":"2.0","id":"b","result":{"n":)" + std::string(kNumberSecret) + "}}";
  std::size_t before = sink->Events().size();
  out = Gate("[" + m1 + "," + numeric + "]", true, Ctx(two, true));
  EXPECT_EQ(out.find(kNumberSecret), std::string::npos);
  doc = json::Parse(out);
  ASSERT_TRUE(doc && doc->root().is_array()) << out;
  it = doc->root().Elements().begin();
  ++it;
  e = ReadError(std::string((*it).raw()));
  EXPECT_EQ(e.id, R"("b")");
  EXPECT_EQ(e.message, Refused(kReasonResponseNotReencoded));
  evs = sink->Events();
  // The member that failed was judged first and has its own result event; the failure is added as
  // a third. The error sent to the agent carries the id of that last event, not of the verdict
  // before it.
  ASSERT_EQ(evs.size(), before + 3);  // two results and the failure
  EXPECT_EQ(evs.back().decision_reason, "fail-closed: " + std::string(kReasonResponseNotReencoded));
  EXPECT_TRUE(evs.back().fail_closed);
  EXPECT_EQ(evs.back().event_id, e.eventID);
}

// Checks the reply shape for each way a result can be withheld. A bare result is answered with a
// short "korvane" object, a JSON-RPC answer with an error under the answer's id; the event behind
// them is the same kind.
TEST_F(MCPGateTest, BlockedResultsOnBothRoutes) {
  const std::string ssnCall = R"({"content":[{"type":"text","text":"ssn 123-45-6789"}]})";
  // /mcp/call: the short block object.
  std::string out = Gate(ssnCall, false, Ctx());
  events::Event ev = sink->Events().back();
  EXPECT_EQ(ev.decision, "deny");
  EXPECT_EQ(ev.rule_id, "no-ssn");
  EXPECT_EQ(ev.correlation_id, "");
  EXPECT_EQ(out, R"({"korvane":{"decision":"deny","event_id":")" + ev.event_id +
                     R"(","reason":"tool result: ssn in result"}})");
  EXPECT_TRUE(Taint().Legs.contains("untrusted"));  // marked though refused

  // /mcp/rpc: the JSON-RPC error with the answer's id.
  const std::string ssnRPC = R"({"jsonrpc":"2.0","id":"q-9","result":)" + ssnCall + "}";
  out = Gate(ssnRPC, true, Ctx({{"\"q-9\"", "read_file"}}));
  ev = sink->Events().back();
  EXPECT_EQ(out, rpcPolicyError("\"q-9\"", ev));
  EXPECT_EQ(ReadError(out).message, "blocked by Korvane policy: tool result: ssn in result");

  // An escalation is blocked without a hold and recorded as "escalate".
  gateCtx money = Ctx({{"5", "wire_money"}});
  out = Gate(R"({"jsonrpc":"2.0","id":5,"result":"sent"})", true, money);
  ev = sink->Events().back();
  EXPECT_EQ(ev.decision, "escalate");
  EXPECT_EQ(ev.target, "wire_money");
  EXPECT_EQ(out, rpcPolicyError("5", ev));
  // The same context is reused for the other route: with no ids to look up, the tool name has to
  // come from target.
  money.mcpTargets.clear();
  money.target = "wire_money";
  out = Gate(R"({"result":"sent"})", false, money);
  // The agent is told "deny" while the event keeps "escalate". The two differ on purpose of the
  // check: no approval is pending for the agent to wait on, but the audit trail shows which
  // verdict was reached.
  EXPECT_EQ(json::Parse(out)->root().Find("korvane")->Find("decision")->GetString(), "deny");
  EXPECT_EQ(sink->Events().back().decision, "escalate");

  // Redaction: the e-mail address is replaced, the rest delivered.
  out = Gate(R"({"jsonrpc":"2.0","id":7,"result":{"text":"mail bob@example.com now"}})", true,
             Ctx({{"7", "read_file"}}));
  EXPECT_EQ(out.find("bob@example.com"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":7)"), std::string::npos);
  ev = sink->Events().back();
  EXPECT_EQ(ev.decision, "redact");
  ASSERT_EQ(ev.redactions.size(), 1u);
  EXPECT_EQ(ev.redactions[0].data_class, "pii.email");

  // A sink that refuses: blocked with "tool result could not be audited" on both routes, even
  // for a result the policy allows; the taint is still marked.
  tracker = trifecta::NewTracker(trifecta::NewMemStore({}), trifecta::Config{});
  SetUp();
  // Set after SetUp so that the gate is already built when the sink starts refusing events.
  sink->fail = true;
  out = Gate(R"({"jsonrpc":"2.0","id":7,"result":"harmless"})", true, Ctx({{"7", "read_file"}}));
  RPCError e = ReadError(out);
  EXPECT_EQ(e.id, "7");
  EXPECT_EQ(e.message, "blocked by Korvane policy: tool result could not be audited");
  EXPECT_EQ(e.decision, "deny");
  EXPECT_TRUE(e.failClosed);
  out = Gate(R"({"result":"harmless"})", false, Ctx());
  EXPECT_EQ(json::Parse(out)->root().Find("korvane")->Find("reason")->GetString(),
            "tool result could not be audited");
  // Compares the full list of legs, so an extra leg would fail as well as a missing one.
  EXPECT_EQ(Taint().LegNames(), std::vector<std::string>{"untrusted"});
}

// The answer to a call a human approved after hold-money held it reaches the agent on both
// routes and in a batch (only for the approved member), and is still judged for its content.
TEST_F(MCPGateTest, AnswersToApprovedCallsAreNotHeldAgain) {
  policy::Action call;
  call.type = "mcp_call";
  call.target = "wire_money";
  call.principal = "agent-1";
  // Pairs the approved call with the id of the rule that held it. That rule is passed over for the
  // answer, while the others still apply, as the SSN case below shows.
  const auto approved = std::make_shared<const approvedCall>(approvedCall{call, "hold-money"});
  const std::string sent = R"({"content":[{"type":"text","text":"sent 5"}]})";

  gateCtx single = Ctx();
  single.target = "wire_money";
  EXPECT_EQ(json::Parse(Gate(sent, false, single))->root().Find("korvane")->Find("decision")->GetString(),
            "deny");  // what an answer to a call nobody approved meets
  single.approved = approved;
  EXPECT_EQ(Gate(sent, false, single), sent);
  EXPECT_EQ(sink->Events().back().decision, "allow");
  // With hold-money out of the way, no other rule matches this result, so the verdict falls to the
  // policy's default of allow.
  EXPECT_EQ(sink->Events().back().rule_id, "<default>");
  const std::string rpc = R"({"jsonrpc":"2.0","id":5,"result":)" + sent + "}";
  gateCtx rpcCtx = Ctx({{"5", "wire_money"}});
  rpcCtx.approved = approved;
  EXPECT_EQ(Gate(rpc, true, rpcCtx), rpc);

  // Gated as any answer: an SSN in it is refused by its own rule.
  const std::string ssn = R"({"content":[{"type":"text","text":"ssn 123-45-6789"}]})";
  std::string out = Gate(ssn, false, single);
  EXPECT_EQ(sink->Events().back().rule_id, "no-ssn");
  EXPECT_EQ(json::Parse(out)->root().Find("korvane")->Find("decision")->GetString(), "deny");

  // A batch: the approval covers the member it was given for, not the other hold.
  gateCtx batch = Ctx({{"1", "wire_money"}, {"2", "wire_money"}}, true);
  batch.mcpApproved["1"] = approved;
  const std::string m1 = R"({"jsonrpc":"2.0","id":1,"result":"sent 1"})";
  const std::string m2 = R"({"jsonrpc":"2.0","id":2,"result":"sent 2"})";
  out = Gate("[" + m1 + "," + m2 + "]", true, batch);
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc && doc->root().is_array()) << out;
  auto it = doc->root().Elements().begin();
  // The array is rebuilt because the second member is refused. This one still equals its input
  // since it was already compact and has no characters that need escaping.
  EXPECT_EQ((*it).raw(), m1);
  ++it;
  EXPECT_EQ(ReadError(std::string((*it).raw())).message,
            "blocked by Korvane policy: tool result: needs a human");
}

// Scrubbing must not hide a secret from the verdict: the event still lists pii.credential although
// the delivered text holds a placeholder. What is stored about the content describes the scrubbed
// form.
TEST_F(MCPGateTest, SecretsAreScrubbedButStillJudged) {
  const std::string result =
      R"({"content":[{"type":"text","text":"API_KEY: )" + std::string(kSecret) + R"("}]})";
  const std::string scrubbedResult =
      R"({"content":[{"type":"text","text":"API_KEY: @@SECRET:stripe@@"}]})";
  for (bool jsonRPC : {false, true}) {
    SCOPED_TRACE(jsonRPC ? "rpc" : "call");
    std::string body = jsonRPC ? R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}" : result;
    std::string out = Gate(body, jsonRPC, Ctx(jsonRPC ? Targets{{"7", "read_file"}} : Targets{}));
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    EXPECT_EQ(out, jsonRPC ? R"({"jsonrpc":"2.0","id":7,"result":)" + scrubbedResult + "}"
                           : scrubbedResult);
    events::Event ev = sink->Events().back();
    EXPECT_EQ(ev.decision, "allow");
    EXPECT_NE(std::find(ev.data_classes.begin(), ev.data_classes.end(), "pii.credential"),
              ev.data_classes.end());
    // Hash, size and summary cover the result value alone. The expected values are therefore the
    // same on both routes, even though the JSON-RPC body adds an envelope around it.
    EXPECT_EQ(ev.content_sha256, sha256hex(scrubbedResult));
    EXPECT_EQ(ev.request_bytes, static_cast<std::int64_t>(scrubbedResult.size()));
    EXPECT_EQ(ev.request_summary.find(kSecret), std::string::npos);
    EXPECT_EQ(ev.request_summary,
              summarize("mcp_call", "read_file", scrubbedResult) + " [tool-result]");
  }
}

// ---- the stream gate over real sockets ----

// An answer read to the end of its connection: status line and headers, the body with any chunked
// framing removed, and whether the body ended properly (its last chunk arrived).
struct StreamAnswer {
  std::string head;
  std::string body;
  bool complete = false;
};

// Splits the raw answer at the blank line, then undoes chunked framing by hand so that an answer
// cut short can be told from a finished one. Each early return leaves complete false, with
// whatever body had arrived until then.
StreamAnswer Fetch(unsigned short port) {
  std::string raw = testutil::ExchangeToClose(port, "GET", "/mcp/rpc");
  StreamAnswer a;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // Keeps the line break of the last header line and drops the blank line's own.
  a.head = raw.substr(0, end + 2);
  std::string rest = raw.substr(end + 4);
  // Without chunked framing, completeness rests on Content-Length: it must be present and equal
  // the bytes received.
  if (testutil::HeaderValue(a.head, "Transfer-Encoding") != "chunked") {
    std::string length = testutil::HeaderValue(a.head, "Content-Length");
    a.body = rest;
    a.complete = !length.empty() && rest.size() == std::stoul(length);
    return a;
  }
  // Walks the chunks: a hexadecimal size line, that many bytes, then a line break. For
  // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and size 5, the data starts at 3, and the next size line
  // is at 1 + 2 + 5 + 2 = 10.
  std::size_t at = 0;
  for (;;) {
    std::size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) return a;
    std::size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (size == 0) {
      // The zero chunk must be followed directly by the closing blank line. An answer with trailer
      // fields would count as incomplete.
      a.complete = rest.compare(eol, 4, "\r\n\r\n") == 0;
      return a;
    }
    // The chunk's data or its closing line break is missing, so the part that did arrive is kept
    // and complete stays false.
    if (eol + 2 + size + 2 > rest.size()) {
      a.body += rest.substr(eol + 2);
      return a;
    }
    a.body += rest.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

// Fixture for answers that arrive as an event stream. A test's chunks go from the scripted
// upstream server through the node server, whose handler runs the stream gate, and back to Fetch,
// which acts as the agent.
class MCPStreamTest : public MCPGateTest {
 protected:
  // The base part runs first because the node's handler uses the gate it creates.
  void SetUp() override {
    MCPGateTest::SetUp();
    upstream = std::make_unique<testutil::Loopback>(
        [this](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
          std::vector<std::string> chunks;
          {
            // Takes a copy under the lock and releases it before the first co_await, so the mutex
            // is not held while the coroutine is suspended.
            std::lock_guard lock(mu);
            chunks = script;
          }
          w.Headers().Set("Content-Type", "text/event-stream");
          w.WriteHeader(upstreamStatus);
          for (const std::string& c : chunks) {
            base::Status written = co_await w.Write(c);
            // Flushing after each write sends the chunks on one at a time, which lets a test break
            // a frame in the middle of a line. A failed write or flush ends the script early, as
            // can happen when the node stops reading after a refusal.
            base::Status flushed = co_await w.Flush();
            if (!written || !flushed) co_return;
          }
        });
    node = std::make_unique<testutil::Loopback>(
        [this](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
          net::ClientRequest req;
          req.url = "http://127.0.0.1:" + std::to_string(upstream->port()) + "/mcp/rpc";
          // Holding the client in a local keeps it alive in the coroutine frame until the awaited
          // call is done.
          std::shared_ptr<net::Client> client = q->cfg().Client;
          auto call = client->Do(std::move(req));
          base::Result<net::ClientResponse> rsp = co_await std::move(call);
          if (!rsp) {
            // A status that none of the tests expect, so a failed upstream call cannot pass for a
            // verdict of the gate.
            w.WriteHeader(599);
            co_return;
          }
          // Sets the header but leaves the status to the gate, which may pass on the upstream's or
          // answer 403.
          w.Headers().Set("Content-Type", "text/event-stream");
          // Every stream is treated as the answer to request 7, so scripted messages need that id
          // to pass.
          gateCtx ctx = Ctx({{"7", "read_file"}});
          auto gate = gateMCPStream(*q, w, r, *rsp, std::move(ctx));
          co_await std::move(gate);
          rsp->Close();
        });
  }
  // Stops the node first because its handler calls the upstream. Both handlers capture the
  // fixture, so they are shut down while its members still exist.
  void TearDown() override {
    node.reset();
    upstream.reset();
  }

  // Stores the script before connecting, since the upstream handler copies it when the node's
  // request comes in. Returns once the agent's connection has closed.
  StreamAnswer Stream(std::vector<std::string> chunks, int status = 200) {
    {
      std::lock_guard lock(mu);
      script = std::move(chunks);
      upstreamStatus = status;
    }
    return Fetch(node->port());
  }

  std::mutex mu;
  std::vector<std::string> script;
  int upstreamStatus = 200;
  std::unique_ptr<testutil::Loopback> upstream;
  std::unique_ptr<testutil::Loopback> node;
};

TEST_F(MCPStreamTest, FramesPassChangeOrFail) {
  // Frames that pass keep comments, event and id lines and their own line endings.
  const std::string comment = ": keep-alive\r\n\r\n";
  const std::string passing =
      "event: message\r\nid: 41\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"ok\":1}}\r\n\r\n";
  // The cut at byte 20 falls right after "id: ", since "event: message\r\n" takes 16 bytes and
  // "id: " four more. The gate has to join the pieces into one frame before judging it.
  StreamAnswer a = Stream({comment, passing.substr(0, 20), passing.substr(20)});
  EXPECT_TRUE(a.complete);
  EXPECT_NE(a.head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(a.body, comment + passing);

  // A changed frame: the refusal in place of the first data line, the other lines kept.
  a = Stream({"event: message\nid: 42\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\ndata: "
              "\"result\":\"ssn 123-45-6789\"}\n: note\n\n"});
  EXPECT_TRUE(a.complete);
  events::Event denied = sink->Events().back();
  EXPECT_EQ(denied.decision, "deny");
  EXPECT_EQ(a.body,
            "event: message\nid: 42\ndata: " + rpcPolicyError("7", denied) + "\n: note\n\n");

  // A redacted frame whose data spanned two lines stays two data lines of one event.
  a = Stream({"data: {\"jsonrpc\":\"2.0\",\"id\":7,\ndata: \"result\":\"to bob@example.com\"}\n\n"});
  EXPECT_EQ(sink->Events().back().decision, "redact");
  EXPECT_EQ(a.body.find("bob@example.com"), std::string::npos) << a.body;
  // Those 37 characters are the untouched first data line, its line break and the "data: " that
  // opens the second.
  EXPECT_EQ(a.body.substr(0, 37), "data: {\"jsonrpc\":\"2.0\",\"id\":7,\ndata: ");

  // A server-initiated message (neither result nor error) is replaced by a null-id refusal.
  a = Stream({"data: {\"jsonrpc\":\"2.0\",\"method\":\"sampling/createMessage\",\"id\":7}\n\n"});
  const std::string frame = a.body;
  ASSERT_EQ(frame.substr(0, 6), "data: ");
  // Strips the 6 characters of "data: " in front and the two line breaks at the end, 8 in all,
  // leaving the JSON.
  RPCError e = ReadError(frame.substr(6, frame.size() - 8));
  EXPECT_EQ(e.id, "null");
  EXPECT_EQ(e.message, Refused(kReasonResultOrError));

  // A vault secret reaches the agent as its placeholder, and its class is still found.
  a = Stream({"data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"API_KEY: " + std::string(kSecret) +
              "\"}\n\n: " + std::string(kSecret) + "\n\n"});
  EXPECT_EQ(a.body.find(kSecret), std::string::npos);
  EXPECT_EQ(a.body, "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"API_KEY: @@SECRET:stripe@@\"}\n"
                    "\n: @@SECRET:stripe@@\n\n");
  events::Event ev = sink->Events().back();
  EXPECT_NE(std::find(ev.data_classes.begin(), ev.data_classes.end(), "pii.credential"),
            ev.data_classes.end());
  EXPECT_EQ(ev.request_summary.find(kSecret), std::string::npos);

  // An empty stream keeps the upstream status.
  a = Stream({}, 202);
  EXPECT_NE(a.head.find("HTTP/1.1 202"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, "");

  // Cut off before anything was written: 403 and the block reply.
  a = Stream({"data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}\n"});
  EXPECT_NE(a.head.find("HTTP/1.1 403"), std::string::npos) << a.head;
  auto block = json::Parse(a.body);
  ASSERT_TRUE(block) << a.body;
  EXPECT_EQ(block->root().Find("korvane")->Find("reason")->GetString(),
            "fail-closed: " + std::string(kReasonMCPStreamTruncated));
  ev = sink->Events().back();
  EXPECT_EQ(ev.action_type, "retrieval");
  EXPECT_EQ(ev.target, "read_file");
  EXPECT_TRUE(ev.fail_closed);

  // Cut off after the first write: the answer is cut short.
  a = Stream({comment, "data: {\"jsonrpc\":"});
  EXPECT_NE(a.head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_FALSE(a.complete);
  EXPECT_EQ(a.body, comment);
  EXPECT_EQ(sink->Events().back().decision_reason,
            "fail-closed: " + std::string(kReasonMCPStreamTruncated));
}

TEST_F(MCPStreamTest, RawCapAtAndOnePast16MiB) {
  // Sixteen comment frames of exactly 1 MiB each (lines stay within the per-line cap).
  const std::string frame = ": " + std::string(maxSSELineBytes - 4, 'x') + "\n\n";
  ASSERT_EQ(frame.size(), maxSSELineBytes);
  std::vector<std::string> frames(maxStreamBufferedBytes / frame.size(), frame);
  StreamAnswer a = Stream(frames);
  EXPECT_TRUE(a.complete);
  // Reaching the cap exactly is still allowed; the refusal starts with the byte after it.
  EXPECT_EQ(a.body.size(), maxStreamBufferedBytes);

  std::size_t before = sink->Events().size();
  frames.push_back("\n");  // one byte more: a frame of a blank line
  a = Stream(frames);
  EXPECT_FALSE(a.complete);
  EXPECT_EQ(a.body.size(), maxStreamBufferedBytes);  // the crossing frame is not written
  ASSERT_EQ(sink->Events().size(), before + 1);
  EXPECT_EQ(sink->Events().back().decision_reason,
            "fail-closed: " + std::string(kReasonMCPStreamCap));
}

}  // namespace
}  // namespace korvane::quellor
