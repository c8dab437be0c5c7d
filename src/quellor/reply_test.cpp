/*
 * Checks the refusal and decision writers by the bytes a client receives. Each writer is wrapped
 * in a common callable, served by a loopback server and its raw answer split into head and body,
 * which are compared with literal text. The tests share a recording sink, from which the
 * fail-closed test reads back what was stored. The receipt test hands the received bytes to an
 * external script, then repeats the check with a changed body and with signing only half
 * configured.
 */
#include "quellor/reply.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "events/event.h"
#include "quellor/gate_testutil.h"
#include "quellor/internal.h"

namespace korvane::quellor {
namespace {

namespace asio = boost::asio;
using testutil::HeaderValue;
using testutil::Loopback;
using testutil::SplitAnswer;

// What a route of the loopback server answers with.
using Writer = std::function<asio::awaitable<void>(const Quellor&, net::ResponseWriter&,
                                                   const std::string& body)>;

// Serves one writer at "/" over a real net server and returns the raw answer.
testutil::RawAnswer Serve(const Quellor& q, Writer writer, const std::string& body = "{}") {
  // The handler captures `q` and `writer` by reference; both belong to Serve or its caller and
  // outlive the exchange, which completes before Serve returns.
  Loopback server([&](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    // The read limit is 1 << 20, or 1048576 bytes. A failed read is passed on as an empty body, so
    // the writer still runs and the test still gets an answer.
    base::Result<std::string> read = co_await r.ReadBody(1 << 20);
    std::string request_body = read ? *read : std::string();
    co_await writer(q, w, request_body);
  });
  return SplitAnswer(server.Exchange("/", body));
}

// The baseline that the tests copy and alter. Its class list is set but empty, so it is written as
// [], and with a zero score and no armed session none of the optional keys appear.
events::Event PolicyDenial() {
  events::Event ev;
  ev.event_id = "ev-42";
  ev.action_type = "tool_call";
  ev.target = "send_email";
  ev.data_classes = json::List<std::string>::Empty();
  ev.decision = "deny";
  ev.decision_reason = "outbound mail is not allowed";
  ev.policy_id = "corp";
  ev.rule_id = "no-mail";
  return ev;
}

// Status, event and format are captured by value because the case tables keep the writer after the
// arguments are gone. A coroutine lambda reads its captures from the closure, so the Writer must
// outlive the awaitable it returns; Serve holds it for the whole exchange.
Writer Block(int status, events::Event ev, std::string format = "") {
  return [status, ev, format](const Quellor& q, net::ResponseWriter& w,
                              const std::string& body) -> asio::awaitable<void> {
    co_await blockJSON(q, w, status, ev, body, format);
  };
}

// The request body is passed through here because blockJSONRPC takes both the id and the choice of
// status from it.
Writer RPC(int status, events::Event ev) {
  return [status, ev](const Quellor& q, net::ResponseWriter& w,
                      const std::string& body) -> asio::awaitable<void> {
    co_await blockJSONRPC(q, w, status, ev, body);
  };
}

// The request body is ignored, since the reply is built only from the captured values. Those are
// copies, so a case can pass temporaries such as an empty `parsed`.
Writer Decision(events::Event ev, signals sig, parsed action, std::string value,
                std::optional<bool> found) {
  return [=](const Quellor& q, net::ResponseWriter& w, const std::string&) -> asio::awaitable<void> {
    co_await writeBrowserDecision(q, w, ev, sig, action, value, found);
  };
}

class ReplyTest : public ::testing::Test {
 protected:
  // `tweak` can adjust the Config of one Quellor, for example to set a recorder or a signing key.
  // Every Quellor made within one test shares the same sink and log.
  std::shared_ptr<Quellor> NewQ(const std::function<void(Config&)>& tweak = nullptr) {
    return testutil::NewTestQ(sink_, log_.logger, tweak);
  }
  std::shared_ptr<testutil::RecordingSink> sink_ = std::make_shared<testutil::RecordingSink>();
  testutil::CapturedLog log_;
};

// The block object in each of its states, with its headers, as the agent receives it.
TEST_F(ReplyTest, BlockObjectGoldenAnswers) {
  auto q = NewQ();
  events::Event injected = PolicyDenial();
  // A score of 0.75 has an exact binary form, so the expected text can be a plain 0.75. The class
  // list differs from the baseline too, which covers a non-empty `data_classes`.
  injected.data_classes = json::List<std::string>({"pii.email"});
  injected.injection_score = 0.75;
  injected.injection_tags = json::List<std::string>({"injection.instruction_override"});
  events::Event armed = PolicyDenial();
  // The flag has to be set along with the legs, because blockObject reads `trifecta_armed` from
  // the event and does not derive it from the number of legs.
  armed.trifecta_armed = true;
  armed.trifecta_legs = json::List<std::string>({"private_data", "untrusted"});
  events::Event guard = PolicyDenial();
  guard.data_classes = {};  // a network-guard denial ran no detection
  guard.fail_closed = true;
  guard.policy_id = "netguard";
  guard.rule_id = "netguard.private";
  guard.decision_reason = "network guard: private address";

  // `head` is compared whole, with header order and Content-Length, so an extra, missing or moved
  // header fails the case.
  struct Case {
    std::string name;
    int status;
    events::Event ev;
    std::string head;
    std::string body;
  };
  // The lengths follow from the bodies and change with any key or value. The plain denial has 167
  // bytes; the armed one adds 22 for `trifecta_armed`, 17 for the `trifecta_legs` key and 28 for
  // its list, each with its separators, which makes 234.
  const std::vector<Case> cases = {
      {"reply-only record of an unrecordable event", 503,
       replyOnly("model_call", "gpt-4o", kReasonUnrecordable),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
       "X-Korvane-Decision: deny\r\nContent-Length: 182\r\n",
       R"({"korvane":{"data_classes":null,"decision":"deny","event_id":"","fail_closed":true,)"
       R"("policy_id":"","reason":"fail-closed: action could not be recorded to the audit log",)"
       R"("rule_id":""}})"},
      {"policy denial without detections", 403, PolicyDenial(),
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nX-Korvane-Decision: deny\r\n"
       "X-Korvane-Event-Id: ev-42\r\nContent-Length: 167\r\n",
       R"({"korvane":{"data_classes":[],"decision":"deny","event_id":"ev-42","fail_closed":false,)"
       R"("policy_id":"corp","reason":"outbound mail is not allowed","rule_id":"no-mail"}})"},
      {"with injection score and tags", 403, injected,
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nX-Korvane-Decision: deny\r\n"
       "X-Korvane-Event-Id: ev-42\r\nContent-Length: 253\r\n",
       R"({"korvane":{"data_classes":["pii.email"],"decision":"deny","event_id":"ev-42",)"
       R"("fail_closed":false,"injection_score":0.75,"injection_tags":)"
       R"(["injection.instruction_override"],"policy_id":"corp",)"
       R"("reason":"outbound mail is not allowed","rule_id":"no-mail"}})"},
      {"armed session", 403, armed,
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nX-Korvane-Decision: deny\r\n"
       "X-Korvane-Event-Id: ev-42\r\nContent-Length: 234\r\n",
       R"({"korvane":{"data_classes":[],"decision":"deny","event_id":"ev-42","fail_closed":false,)"
       R"("policy_id":"corp","reason":"outbound mail is not allowed","rule_id":"no-mail",)"
       R"("trifecta_armed":true,"trifecta_legs":["private_data","untrusted"]}})"},
      {"network-guard denial", 403, guard,
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nX-Korvane-Decision: deny\r\n"
       "X-Korvane-Event-Id: ev-42\r\nContent-Length: 183\r\n",
       R"({"korvane":{"data_classes":null,"decision":"deny","event_id":"ev-42","fail_closed":true,)"
       R"("policy_id":"netguard","reason":"network guard: private address",)"
       R"("rule_id":"netguard.private"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RawAnswer a = Serve(*q, Block(c.status, c.ev));
    EXPECT_EQ(a.head, c.head);
    EXPECT_EQ(a.body, c.body);
    // The body must also equal a direct call of blockObject, which shows that the sending path
    // neither adds nor changes a byte, such as a trailing line feed.
    EXPECT_EQ(a.body, blockObject(c.ev, ""));
  }
}

// On the model routes the API's own error member stands beside the block object, with the
// reason as its message; the block object, the status and the headers are those of every route.
TEST_F(ReplyTest, ModelRoutesCarryTheirAPIsErrorMember) {
  auto q = NewQ();
  // These two fragments leave out the outer braces, so that each case can place the same `korvane`
  // member after `error` and, for Anthropic, before `type`.
  const std::string korvane =
      R"("korvane":{"data_classes":[],"decision":"deny","event_id":"ev-42","fail_closed":false,)"
      R"("policy_id":"corp","reason":"outbound mail is not allowed","rule_id":"no-mail"})";
  const std::string unrecordable =
      R"("korvane":{"data_classes":null,"decision":"deny","event_id":"","fail_closed":true,)"
      R"("policy_id":"","reason":"fail-closed: action could not be recorded to the audit log",)"
      R"("rule_id":""})";
  struct Case {
    std::string format;
    int status;
    events::Event ev;
    std::string body;
  };
  // Each format is tried with a policy denial and with a reply-only record, so the error message
  // is seen to follow the event's reason. The last case has no format and must give the bare block
  // object.
  const std::vector<Case> cases = {
      {"anthropic", 403, PolicyDenial(),
       R"({"error":{"message":"outbound mail is not allowed","type":"permission_error"},)" +
           korvane + R"(,"type":"error"})"},
      {"openai", 403, PolicyDenial(),
       R"({"error":{"code":"korvane_denied","message":"outbound mail is not allowed",)"
       R"("type":"permission_error"},)" +
           korvane + "}"},
      {"anthropic", 503, replyOnly("model_call", "c", kReasonUnrecordable),
       R"({"error":{"message":"fail-closed: action could not be recorded to the audit log",)"
       R"("type":"permission_error"},)" +
           unrecordable + R"(,"type":"error"})"},
      {"openai", 503, replyOnly("model_call", "g", kReasonUnrecordable),
       R"({"error":{"code":"korvane_denied","message":"fail-closed: action could not be )"
       R"(recorded to the audit log","type":"permission_error"},)" +
           unrecordable + "}"},
      {"", 403, PolicyDenial(), "{" + korvane + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.status));
    testutil::RawAnswer a = Serve(*q, Block(c.status, c.ev, c.format));
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.body, blockObject(c.ev, c.format));
    // "HTTP/1.1 " is nine characters long, so the search from index 9 finds the space after the
    // status code, and the part compared is for example "HTTP/1.1 403" without the reason phrase.
    EXPECT_EQ(a.head.substr(0, a.head.find(' ', 9)), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_EQ(HeaderValue(a.head, "X-Korvane-Decision"), "deny");
    // For the reply-only records both sides are empty: the event has no id, and HeaderValue gives
    // an empty string when the header is absent.
    EXPECT_EQ(HeaderValue(a.head, "X-Korvane-Event-Id"), c.ev.event_id);
    EXPECT_EQ(HeaderValue(a.head, "Content-Type"), "application/json");
  }
}

// The JSON-RPC error carries the request's id exactly as written, else null.
TEST_F(ReplyTest, JSONRPCErrorGoldenAnswers) {
  auto q = NewQ();
  // The text stops right after "Content-Length: " because the body's size varies with the id; the
  // loop appends the number.
  auto head = [](std::string_view status_line) {
    return std::string(status_line) +
           "\r\nContent-Type: application/json\r\nX-Korvane-Decision: deny\r\n"
           "X-Korvane-Event-Id: ev-42\r\nContent-Length: ";
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  // The id is inserted as raw JSON text, so a string id has to bring its own quotes. All the other
  // bytes are the same for every case.
  auto expected = [](std::string_view id) {
    return std::string(R"({"error":{"code":-32001,"data":{"data_classes":[],"decision":"deny",)"
                       R"("event_id":"ev-42","fail_closed":false,"policy_id":"corp",)"
                       R"("rule_id":"no-mail"},"message":"blocked by Korvane policy: outbound )"
                       R"(mail is not allowed"},"id":)") +
           std::string(id) + R"(,"jsonrpc":"2.0"})";
  };
  // A request is answered 200, as JSON-RPC answers it; a message that is owed no answer keeps the
  // refusal's status, whatever it is.
  struct Case {
    std::string request;
    std::string id;
    int status;  // given to the writer
    std::string status_line;
  };
  // The id and the status are checked as separate outcomes. An id of 1.0 must not come back as 1,
  // and an explicit null still makes a request and gets 200. The response with id 4 keeps its id
  // but also its 403, while the array is not a single request and so gets a null id and the given
  // status.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})", "7", 403, ok},
      {R"({"jsonrpc":"2.0","id":"7","method":"tools/call"})", R"("7")", 403, ok},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"tools/call"})", "1.0", 503, ok},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call"})", "null", 403, ok},
      {R"({"jsonrpc":"2.0","method":"notifications/x"})", "null", 403, forbidden},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", "4", 403, forbidden},
      {R"([{"jsonrpc":"2.0","id":3,"method":"tools/call"}])", "null", 403, forbidden},
      {"not json", "null", 403, forbidden},
      {"", "null", 503, "HTTP/1.1 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testutil::RawAnswer a = Serve(*q, RPC(c.status, PolicyDenial()), c.request);
    EXPECT_EQ(a.body, expected(c.id));
    // The length is taken from the body received, whose content the line above has already
    // compared, so this checks the header against the real size.
    EXPECT_EQ(a.head, head(c.status_line) + std::to_string(a.body.size()) + "\r\n");
  }
  // The batch path and the MCP gates write the same object for a member's id; empty is null.
  EXPECT_EQ(rpcPolicyError("", PolicyDenial()), expected("null"));
  // The quotes belong to the raw id. Without them the text m-1 would be copied into the reply as
  // it stands and the result would not be JSON.
  EXPECT_EQ(rpcPolicyError(R"("m-1")", PolicyDenial()), expected(R"("m-1")"));
}

// The decision-only reply: no decision or event-id header; optional keys only when set;
// `credential_found` exactly when a resolver ran.
TEST_F(ReplyTest, DecisionOnlyGoldenAnswers) {
  auto q = NewQ();
  // Only the id and the decision are set, so this event yields the shortest reply; `noted` adds
  // the two optional texts that come from the event.
  events::Event allowed;
  allowed.event_id = "ev-9";
  allowed.decision = "allow";
  events::Event noted = allowed;
  noted.decision_reason = "looks fine";
  noted.rule_id = "browse";

  // Two legs are enough to arm the session, as the expected `trifecta_armed` shows. The score and
  // the legs are set on the signals and not on the event, because that is where
  // writeBrowserDecision reads them.
  signals rich;
  rich.inj.Score = 0.5;
  rich.inj.Tags = {"injection.hidden_text"};
  rich.tri.Legs["private_data"] = {};
  rich.tri.Legs["untrusted"] = {};
  parsed withURL;
  // The third attribute is there to be ignored: only the two `url.` entries are copied into the
  // reply, and the host must not show up in the body.
  withURL.attributes = {{"url.reputation", "suspicious"}, {"url.heuristic_risk", "medium"},
                        {"egress.url_host", "x.example"}};
  // With a single leg the session is not armed, so the reply lists the leg but has no
  // `trifecta_armed` key.
  signals onlyOneLeg;
  onlyOneLeg.tri.Legs["untrusted"] = {};

  struct Case {
    std::string name;
    Writer writer;
    std::string body;
  };
  // The bodies follow the declaration order of browserDecision, which is not alphabetical:
  // `reason` and `rule_id` come before `event_id`. The last two cases give `credential_found` as
  // true and as false, while the first two leave it out.
  const std::vector<Case> cases = {
      {"allowed navigate, nothing else", Decision(allowed, {}, {}, "", std::nullopt),
       R"({"decision":"allow","event_id":"ev-9"})"},
      {"reason and rule", Decision(noted, {}, {}, "", std::nullopt),
       R"({"decision":"allow","reason":"looks fine","rule_id":"browse","event_id":"ev-9"})"},
      {"every optional key", Decision(noted, rich, withURL, "s3cr3t", true),
       R"({"decision":"allow","reason":"looks fine","rule_id":"browse","event_id":"ev-9",)"
       R"("injection_score":0.5,"injection_tags":["injection.hidden_text"],"trifecta_armed":true,)"
       R"("trifecta_legs":["private_data","untrusted"],"url_reputation":"suspicious",)"
       R"("url_heuristic_risk":"medium","credential_value":"s3cr3t","credential_found":true})"},
      {"resolver found nothing", Decision(allowed, onlyOneLeg, {}, "", false),
       R"({"decision":"allow","event_id":"ev-9","trifecta_legs":["untrusted"],)"
       R"("credential_found":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RawAnswer a = Serve(*q, c.writer);
    // Comparing the whole head proves the absence of the decision and event-id headers, which a
    // lookup of the expected headers alone would not notice.
    EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(c.body.size()) + "\r\n");
    EXPECT_EQ(a.body, c.body);
  }
}

// failClosed records its event and answers 403 with it, also when the sink refuses the event.
TEST_F(ReplyTest, FailClosedAnswers403WhetherOrNotRecorded) {
  // The counting recorder stands apart from the sink, so the test can tell an event that was
  // observed from one that was stored.
  auto recorder = std::make_shared<testutil::CountingRecorder>();
  auto q = NewQ([&](Config& cfg) {
    cfg.TenantID = "acme";
    cfg.Metrics = recorder;
  });
  base::Time start = base::Time::FromUnix(1700000000, 0);
  // The same Quellor and sink serve both rounds, so the one event stored in the first round is
  // still there when the sink is read after the loop.
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing sink" : "working sink");
    sink_->fail = failing;
    int before = recorder->count;
    Writer writer = [start](const Quellor& q, net::ResponseWriter& w,
                            const std::string&) -> asio::awaitable<void> {
      // The reason is passed without its prefix, which failClosed adds. The `{}` for the classes
      // is an unset list, hence the null in the expected body.
      co_await failClosed(q, w, "", "", {}, start, "unable to read request body", "agent-1",
                          "sess-1", "");
    };
    testutil::RawAnswer a = Serve(*q, writer);
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 403 Forbidden");
    // The id is generated for each call, so it is read from the header and put into the expected
    // body, which also proves that the two agree.
    std::string id = HeaderValue(a.head, "X-Korvane-Event-Id");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(a.body, R"({"korvane":{"data_classes":null,"decision":"deny","event_id":")" + id +
                          R"(","fail_closed":true,"policy_id":"",)"
                          R"("reason":"fail-closed: unable to read request body","rule_id":""}})");
    // The count rises by one in the failing round too, because recordEvent tells the recorder
    // before it calls the sink.
    EXPECT_EQ(recorder->count, before + 1);
  }
  std::vector<events::Event> recorded = sink_->Events();
  // Two calls but one stored event: the refused one left nothing behind. ASSERT is used because
  // the lines below index the first element.
  ASSERT_EQ(recorded.size(), 1u);
  events::Event want;
  want.schema_version = "1.4.0";
  // The generated id cannot be known beforehand, so it is copied from the record. Every other
  // field is compared with a value stated here or with its default.
  want.event_id = recorded[0].event_id;
  want.timestamp = start;
  want.session_id = "sess-1";
  want.tenant_id = "acme";
  want.principal = "agent-1";
  want.decision = "deny";
  want.decision_reason = "fail-closed: unable to read request body";
  want.fail_closed = true;
  want.latency_ms = 250;  // the fixed clock stands 250 ms after the start
  // Comparing whole events also catches a field that failClosed should have left alone, such as a
  // rule or policy id.
  EXPECT_EQ(recorded[0], want);
}

// Receipts on every answer format when SignReceipts is on and a key is set, verified by Python's
// `cryptography` over the exact bytes sent; none when either is missing.
TEST_F(ReplyTest, ReceiptsVerifyOverTheBytesSent) {
  auto key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key) << key.error().message();
  // The public key is passed to the script as hex on its command line, and a new key pair is made
  // for every run.
  const std::string pub = crypto::HexEncode(key->PublicKey());
  auto signing = NewQ([&](Config& cfg) {
    cfg.SignReceipts = true;
    cfg.ReceiptSigningKey = *key;
  });
  // Each of these two meets just one of the two conditions that signReceiptHeader asks for, so
  // neither may attach a receipt.
  auto keyOnly = NewQ([&](Config& cfg) { cfg.ReceiptSigningKey = *key; });
  auto switchOnly = NewQ([&](Config& cfg) { cfg.SignReceipts = true; });

  events::Event injected = PolicyDenial();
  injected.injection_score = 0.125;
  // The tag holds characters that some JSON writers escape. Whichever form is written, the receipt
  // has to match the bytes as sent and not a re-encoded copy.
  injected.injection_tags = json::List<std::string>({"x<y&z"});
  events::Event allowed;
  allowed.decision = "allow";
  struct Case {
    std::string name;
    Writer writer;
    std::string request;
    std::string eventID;
    std::string decision;
  };
  // The four cases cover the three body formats, with the block object tried both with and without
  // an event id. Id and decision are listed because the script is given them next to the body and
  // the receipt.
  const std::vector<Case> cases = {
      {"block object", Block(403, injected), "{}", "ev-42", "deny"},
      {"reply-only block object", Block(502, replyOnly("model_call", "m", kReasonNoUpstream)), "{}",
       "", "deny"},
      {"JSON-RPC error", RPC(403, PolicyDenial()), R"({"jsonrpc":"2.0","id":7,"method":"m"})",
       "ev-42", "deny"},
      {"decision-only reply", Decision(allowed, {}, {}, "", false), "{}", "", "allow"},
  };
  testutil::TempDir dir;
  const std::string script = testutil::SourceDir() + "/src/quellor/testdata/verify_receipt.py";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RawAnswer a = Serve(*signing, c.writer, c.request);
    std::string receipt = HeaderValue(a.head, "X-Korvane-Receipt");
    // ASSERT stops the test here, since without a receipt there would be nothing to hand to the
    // script.
    ASSERT_FALSE(receipt.empty()) << a.head;
    std::string body_file = dir.Write("body", a.body);
    std::string header_file = dir.Write("header", receipt);
    // The empty event id of two cases still reaches the script as an argument of its own, because
    // it is quoted; unquoted it would vanish and shift the decision into its place.
    auto [status, out] = testutil::Run("/usr/bin/python3 '" + script + "' '" + body_file + "' '" +
                                       header_file + "' " + pub + " '" + c.eventID + "' '" +
                                       c.decision + "'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "OK\n");
    // A body changed by one byte no longer matches its receipt.
    std::string tampered = a.body;
    // One letter of the decision is replaced, so "deny" becomes "Deny" and "allow" becomes
    // "Dllow". The length stays the same and the body is still JSON, so the script has to reject
    // it for its content.
    tampered.replace(tampered.find("deny") != std::string::npos ? tampered.find("deny")
                                                                : tampered.find("allow"),
                     1, "D");
    // Writing under the same name replaces the earlier content, so `body_file` now leads to the
    // changed body while the header file keeps the receipt of the original.
    dir.Write("body", tampered);
    auto [bad, why] = testutil::Run("/usr/bin/python3 '" + script + "' '" + body_file + "' '" +
                                    header_file + "' " + pub + " '" + c.eventID + "' '" +
                                    c.decision + "'");
    EXPECT_NE(bad, 0) << why;

    for (const auto& unsigned_q : {keyOnly, switchOnly}) {
      testutil::RawAnswer plain = Serve(*unsigned_q, c.writer, c.request);
      EXPECT_EQ(HeaderValue(plain.head, "X-Korvane-Receipt"), "");
      // The body must be the same with and without signing, so turning receipts on adds a header
      // and leaves the answer itself as it was.
      EXPECT_EQ(plain.body, a.body);
    }
  }
  // A body that is not JSON gets no receipt and nothing else changes.
  EXPECT_EQ(signReceiptHeader(*signing, "not json", "ev-1", "allow"), "");
  // The counterpart of the line above: with the same Quellor, id and decision a JSON body does get
  // a receipt, so the empty result comes from the body alone.
  EXPECT_FALSE(signReceiptHeader(*signing, "{}", "ev-1", "allow").empty());
}

}  // namespace
}  // namespace korvane::quellor
