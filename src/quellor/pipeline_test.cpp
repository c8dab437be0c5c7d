// Tests of the request pipeline and the route table, through a real server on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "escalation/escalation.h"
#include "quellor/extract.h"
#include "quellor/pipeline.h"
#include "quellor/pipeline_testutil.h"
#include "quellor/reply.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {
namespace {

using namespace testutil;
namespace asio = boost::asio;

// Builds the policy text. An empty `onError` leaves the line out, so the engine's own default
// applies, which the tests show to be failing closed. `rules` is pasted right after "rules: ", so
// it is either "[]" or a block list that opens with a line feed.
std::string Policy(const std::string& onError, const std::string& defaultDecision,
                   const std::string& rules = "[]") {
  std::string yaml = "id: p\ndefault_decision: " + defaultDecision + "\n";
  if (!onError.empty()) yaml += "on_error: " + onError + "\n";
  return yaml + "rules: " + rules + "\n";
}

// Gives each test a recording sink and a fake upstream. NewPlane uses whatever `sink_` points to
// at that moment, so a test that wants a fresh sink must replace it before building the plane.
// Planes are locals of the tests and are gone before these members are destroyed.
class PipelineTest : public ::testing::Test {
 protected:
  // `tweak` lets a test change the configuration, for example to point a route at another upstream
  // or to add an escalation manager.
  std::unique_ptr<Plane> NewPlane(const std::string& policy,
                                  const std::function<void(Config&)>& tweak = nullptr) {
    return PlaneOver(sink_, up_, policy, tweak);
  }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  FakeUpstream up_;
};

// Crosses the decision, on_error, the sink's outcome and whether the body parses. The rows show
// that failing open excuses a lost record or an unreadable body but never turns a policy deny into
// a forward, and that failing closed gives 503 for a lost record but 403 for an unreadable body.
TEST_F(PipelineTest, DecisionOnErrorAndSinkOutcome) {
  const std::string good = R"({"key":"k","value":"v"})";
  // Cut off after the colon, so the memory-write parser refuses it.
  const std::string broken = R"({"key":)";
  struct Case {
    std::string name, defaultDecision, onError, body;
    bool sinkFails;
    int status;
    bool forwarded;
    // Left empty where the row does not check the log.
    std::string logged;
  };
  const Case cases[] = {
      {"allow", "allow", "deny", good, false, 200, true, ""},
      {"allow, sink fails, fails closed", "allow", "deny", good, true, 503, false,
       "korvane: FAIL-CLOSED: event emit failed: sink refused"},
      {"allow, sink fails, fails open", "allow", "allow", good, true, 200, true,
       "korvane: FAIL-OPEN: event emit failed (sink refused)"},
      {"deny, sink fails, fails open", "deny", "allow", good, true, 403, false, ""},
      {"deny", "deny", "", good, false, 403, false, ""},
      {"unparseable, fails open", "deny", "allow", broken, false, 200, true,
       "korvane: FAIL-OPEN forwarding unparseable request (malformed memory-write body)"},
      {"unparseable, fails open, sink fails", "deny", "allow", broken, true, 200, true, ""},
      {"unparseable, fails closed", "allow", "", broken, false, 403, false, ""},
  };
  for (const Case& c : cases) {
    // Sink and upstream are new for each row, so the counts below start from zero. The sink has to
    // be replaced before NewPlane picks it up.
    sink_ = std::make_shared<RecordingSink>();
    sink_->fail = c.sinkFails;
    FakeUpstream up;
    // The memory route is pointed at this row's upstream instead of the fixture's, which would
    // keep requests of earlier rows.
    auto plane = NewPlane(Policy(c.onError, c.defaultDecision),
                          [&](Config& cfg) { cfg.MemoryUpstream = up.URL(); });
    auto r = plane->Call("POST", "/memory/write", c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(up.Got().size(), c.forwarded ? 1u : 0u) << c.name;
    if (c.forwarded) EXPECT_EQ(up.Got()[0].body, c.body) << c.name;  // as received
    if (!c.logged.empty()) EXPECT_TRUE(plane->Logged(c.logged)) << c.name;
    // The 503 is answered with a reply-only event, so it names no event id that could be looked
    // up.
    if (c.status == 503) {
      EXPECT_NE(r->body.find("fail-closed: action could not be recorded to the audit log"),
                std::string::npos);
      EXPECT_FALSE(r->header.Has("X-Korvane-Event-Id"));
    }
    // The event keeps both the fail-open prefix and the parser's reason. Its mode stays empty
    // because no policy evaluation ran on this road.
    if (c.name == "unparseable, fails open") {
      auto evs = sink_->Events();
      ASSERT_EQ(evs.size(), 1u);
      const events::Event& ev = evs[0];
      EXPECT_EQ(ev.decision, "allow");
      EXPECT_EQ(ev.decision_reason,
                "FAIL-OPEN (policy on_error=allow): malformed memory-write body");
      EXPECT_EQ(ev.mode, "");
    }
  }
}

// Sends `body` to `path` (chunked in pieces of 1 MiB, or with its length) and returns the
// answer's status line; the server may answer before the whole body is sent.
std::string PostRaw(unsigned short port, const std::string& path, const std::string& body,
                    bool chunked) {
  // Body writes report into `ec` instead of throwing, because a server that refuses early may
  // close while bytes are still being sent; the answer is then read all the same. The result is
  // the text before the first CRLF, or whatever arrived if the connection ended sooner.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                     kAgentToken + "\r\nConnection: close\r\n" +
                     (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                              : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                     "\r\n";
  asio::write(socket, asio::buffer(head));
  boost::system::error_code ec;
  if (!chunked) asio::write(socket, asio::buffer(body), ec);
  // The loop stops at the first failed write. A body of 8388608 bytes goes out as 8 pieces, and
  // one byte more adds a ninth piece of a single byte.
  for (std::size_t at = 0; chunked && !ec && at < body.size(); at += 1 << 20) {
    std::string piece = body.substr(at, 1 << 20);
    char size[32];
    // Chunk sizes are written in hexadecimal: a full piece of 1048576 bytes is announced as
    // "100000".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    asio::write(socket, asio::buffer(std::string(size) + piece + "\r\n"), ec);
  }
  // The zero-size chunk ends the body; without it the server would wait for more.
  if (chunked && !ec) asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
  std::string raw;
  char buf[4096];
  // read_some sets `ec` anew, so an error left by a write does not end this loop before a read was
  // tried.
  while (raw.find("\r\n") == std::string::npos) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    raw.append(buf, n);
  }
  return raw.substr(0, raw.find("\r\n"));
}

// Checks the limit exactly, for a body with a declared length and for a chunked one, whose size
// the server learns only while reading. Both sizes are answered 403, so the recorded reason is
// what tells a parser's refusal from a reader's.
TEST_F(PipelineTest, BodyCapAtAndOnePastTheLimit) {
  auto plane = NewPlane(Policy("", "allow"));
  // Not JSON, so a body that was read is refused by its parser, one that was not by the reader.
  const std::string atCap(maxRequestBodyBytes, 'x');
  const std::string pastCap(maxRequestBodyBytes + 1, 'x');
  for (bool chunked : {false, true}) {
    EXPECT_EQ(PostRaw(plane->port(), "/memory/read", atCap, chunked), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(PostRaw(plane->port(), "/memory/read", pastCap, chunked), "HTTP/1.1 403 Forbidden");
  }
  auto evs = sink_->Events();
  ASSERT_EQ(evs.size(), 4u);
  // Four requests were sent in the order at cap, past cap, at cap, past cap, so entries 0 and 2
  // come from the parser and 1 and 3 from the reader.
  for (std::size_t i : {0, 2}) {
    EXPECT_EQ(evs[i].decision_reason, "fail-closed: malformed memory-read body");
    EXPECT_EQ(evs[i + 1].decision_reason, "fail-closed: unable to read request body");
    // The action type is empty because nothing was parsed, yet the principal is known, as
    // authentication comes before reading.
    EXPECT_EQ(evs[i + 1].action_type, "");
    EXPECT_EQ(evs[i + 1].principal, kAgent);
  }
}

// Sends the same kinds of body with GET and POST to see which of them open the stream, take the
// batch path or fall to the parser.
TEST_F(PipelineTest, MethodRoutingOfTheJSONRPCRoute) {
  auto plane = NewPlane(Policy("", "allow"));
  up_.SetScript(AnswerJSON(""));
  ASSERT_TRUE(plane->Call("GET", "/mcp/rpc", ""));
  auto call = plane->Call("GET", "/mcp/call", "");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 403);  // the plain route has no stream-open GET: its parser refuses
  // A batch (white space, then "[") leaves for the batch path; a GET with that body does not.
  up_.SetScript(AnswerJSON(R"([{"jsonrpc":"2.0","id":1,"result":{"content":[]}}])"));
  auto batch = plane->Call(
      "POST", "/mcp/rpc",
      " \n[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"a\"}}]");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 200) << batch->body;
  // Not empty, so it opens no stream, and not a POST, so it is no batch: the single-message parser
  // gets it and refuses the array.
  auto getBatch = plane->Call("GET", "/mcp/rpc", "[1]");
  ASSERT_TRUE(getBatch);
  EXPECT_EQ(getBatch->status, 403);
  auto evs = sink_->Events();
  // A lower bound, since the batch may record more than one event. The first two and the last have
  // fixed places; the batch's own event is searched for.
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs[0].action_type, "mcp_call");
  EXPECT_EQ(evs[0].target, "mcp:stream");
  EXPECT_NE(evs[1].decision_reason.find("fail-closed: "), std::string::npos);
  EXPECT_TRUE(std::any_of(evs.begin(), evs.end(), [](const events::Event& e) {
    return e.request_summary.find("[json-rpc batch]") != std::string::npos;
  }));
  EXPECT_NE(evs.back().decision_reason.find("batch arrays not supported"), std::string::npos);
  auto got = up_.Got();
  // Only the stream's GET and the batch reached the upstream; both refused GETs stopped at the
  // node.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[1].method, "POST");
}

// The same escalated tool call goes to two routes. The hook hands the decision back to its caller
// and holds nothing; the MCP call waits for an approver until its agent hangs up.
TEST_F(PipelineTest, HookDelegatesEscalationAndAHeldCallEndsWithTheAgent) {
  auto manager = escalation::NewManager(base::Duration(60 * base::kSecond.Nanoseconds()));
  // The rules text opens with a line feed and is indented, which makes it a block list under the
  // "rules:" key.
  auto plane = NewPlane(
      Policy("", "allow",
             "\n  - id: hold\n    when: {targets: [wire_money]}\n    decision: escalate\n"),
      [&](Config& cfg) { cfg.Escalator = manager; });
  const std::string body = R"({"tool":"wire_money","arguments":{"amount":5}})";
  auto hook = plane->Call("POST", "/hook/pretooluse", body);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->status, 200);
  EXPECT_NE(hook->body.find(R"("decision":"escalate")"), std::string::npos) << hook->body;
  // Nothing is pending after the hook's answer, so the count of 1 further down can come from the
  // MCP call alone.
  EXPECT_EQ(manager->PendingCount(), 0);

  {
    // The inner scope is what makes the agent disconnect: leaving it destroys the socket and
    // closes the connection while the call is still held.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), plane->port()});
    std::string req = "POST /mcp/call HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                      std::string(kAgentToken) + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(req));
    // Polls up to 200 times with 25 ms between, about 5 seconds. The call must be seen as pending
    // before the socket closes, or the disconnect could come before the hold.
    for (int i = 0; i < 200 && manager->PendingCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(manager->PendingCount(), 1);
  }  // the agent disconnects while held
  // The event of the held call is written after the disconnect is noticed, on the server's side,
  // so the test has to wait for it.
  for (int i = 0; i < 200 && sink_->Events().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto evs = sink_->Events();
  // The first event is the hook's, the second the held call's. The second shows the outcome of the
  // wait, a deny, and not the rule's "escalate".
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].decision, "deny");
  EXPECT_EQ(evs[1].decision_reason, "escalated; client disconnected");
  EXPECT_TRUE(evs[1].fail_closed);
  EXPECT_TRUE(up_.Got().empty());
}

// Under a policy that denies everything, a refused navigate must leave the session's state alone,
// while a refused ingest must still count as exposure.
TEST_F(PipelineTest, DeniedIngestStillMarksExposure) {
  auto store = std::shared_ptr<trifecta::Store>(trifecta::NewMemStore({}));
  std::shared_ptr<trifecta::Tracker> tracker = trifecta::NewTracker(store, {});
  auto plane = NewPlane(Policy("", "deny"), [&](Config& cfg) { cfg.Trifecta = tracker; });
  // The two requests use separate sessions, so the marks of one cannot show up in the check of the
  // other.
  net::Header s1;
  s1.Set("X-Korvane-Session-Id", "s-nav");
  ASSERT_TRUE(plane->Call("POST", "/browser/navigate",
                          R"({"url":"https://news.example.com/a","reason":"read"})", s1));
  // Read from the tracker directly, with the same principal and session the request was sent
  // under.
  EXPECT_TRUE(trifecta::Evaluate(tracker.get(), kAgent, "s-nav").Legs.empty());
  net::Header s2;
  s2.Set("X-Korvane-Session-Id", "s-ingest");
  auto r = plane->Call("POST", "/browser/ingest",
                       R"({"url":"https://news.example.com/a","title":"t","content":"c"})", s2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(trifecta::Evaluate(tracker.get(), kAgent, "s-ingest").Legs.empty());
}

// Drives enforce with two hand-made surfaces, one that throws before a status is written and one
// that throws after part of the body is out. The first must give the fixed 500 answer, the second
// a connection cut short.
TEST_F(PipelineTest, ExceptionBeforeAndAfterTheFirstByte) {
  auto plane = NewPlane(Policy("", "allow"));
  Quellor& q = plane->q();
  surface throwsInGate;
  throwsInGate.kind = "memory";
  throwsInGate.parse = parseMemoryRead;
  throwsInGate.block = [&q](net::ResponseWriter& w, int st, const events::Event& ev,
                            std::string_view b) { return blockJSON(q, w, st, ev, b, ""); };
  throwsInGate.upstream = up_.URL();
  // Throws once the upstream has answered and the gate is run, which is before anything went to
  // the agent.
  throwsInGate.respGate = [](std::string, gateCtx) -> asio::awaitable<std::string> {
    throw std::runtime_error("gate broke");
    // Never reached, but it makes the lambda a coroutine, so the exception is raised when the gate
    // is awaited and not when it is called.
    co_return "";
  };
  // Same parser and upstream; the replaced block function is the one that fails.
  surface throwsAfterWriting = throwsInGate;
  throwsAfterWriting.block = [](net::ResponseWriter& w, int, const events::Event&,
                                std::string_view) -> asio::awaitable<void> {
    // Sets the status, which is what enforce looks at to choose between answering 500 and
    // aborting.
    w.WriteHeader(403);
    base::Status st = co_await w.Write("{\"part");
    // Pushes the partial body out, so the agent has really received the start of an answer when
    // the exception comes.
    st = co_await w.Flush();
    throw std::runtime_error("writer broke");
  };
  // The server calls enforce itself, so the route table plays no part. The handler holds
  // references to the plane's Quellor and both surfaces, which are declared earlier and so outlive
  // the server.
  Loopback server([&](net::Request& r, net::ResponseWriter& w) {
    return enforce(q, w, r, r.Path() == "/gate" ? throwsInGate : throwsAfterWriting);
  });
  auto send = [&](const std::string& path, const std::string& body) {
    net::BlockingClient client;
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    req.header.Set("Authorization", std::string("Bearer ") + kAgentToken);
    req.body = body;
    return client.Do(std::move(req), 1 << 20);
  };
  auto before = send("/gate", R"({"key":"k"})");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 500);
  EXPECT_EQ(before->body, std::string(kInternalErrorBody) + "\n");
  EXPECT_EQ(before->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(before->header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(before->header.Has("X-Korvane-Decision"));  // the upstream's headers are gone
  EXPECT_TRUE(plane->Logged("korvane: PANIC on enforcement path (failing closed): gate broke"));
  // Does not parse, so under the default on_error the request is refused through the surface's
  // block function, the one that throws.
  auto after = send("/writer", "not json");
  // The client reports an error instead of a response, which shows that the 403 was not ended as
  // if it were complete.
  EXPECT_FALSE(after) << "a broken answer must arrive cut short";
  EXPECT_TRUE(plane->Logged("PANIC on enforcement path (failing closed): writer broke"));
}

// The policy would deny by default, but an unreadable body goes by on_error and is allowed. With
// nowhere to forward it, the route answers with the decision.
TEST_F(PipelineTest, FailOpenOnADecisionOnlyRoute) {
  auto plane = NewPlane(Policy("allow", "deny"));
  auto r = plane->Call("POST", "/browser/credential", R"({"name":)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto evs = sink_->Events();
  ASSERT_EQ(evs.size(), 1u);
  const events::Event& ev = evs[0];
  // Compares the whole body, so a signal or credential member added to this reply would fail the
  // test.
  EXPECT_EQ(r->body, R"({"decision":"allow","reason":")" + ev.decision_reason +
                         R"(","event_id":")" + ev.event_id + R"("})");
  EXPECT_EQ(ev.decision_reason,
            "FAIL-OPEN (policy on_error=allow): malformed browser credential body");
}

// Goes over the route table three times: with a wrong token, under a policy that denies, and under
// one that allows. The same list of routes serves all three, so a new route needs one new row.
TEST_F(PipelineTest, Routes) {
  auto plane = NewPlane(Policy("", "deny"));
  // The wrong token shows that the health check asks for no credentials.
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    net::Header noCredentials;
    noCredentials.Set("Authorization", "Bearer wrong");
    auto r = plane->Call(method, "/healthz", "", noCredentials);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << method;
    if (method != std::string("HEAD")) {
      EXPECT_EQ(r->body, "ok\n");
    }
  }
  auto missing = plane->Call("POST", "/v1/other", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Neither the health check nor an unknown path leaves a record.
  EXPECT_TRUE(sink_->Events().empty());

  struct Route {
    std::string path, body;
    bool rpc;
    std::string format = "";  // of a model route, whose refusals carry its API's error member
  };
  const Route routes[] = {
      {"/v1/chat/completions", R"({"model":"m","messages":[]})", false, "openai"},
      {"/v1/messages", R"({"model":"m","messages":[]})", false, "anthropic"},
      {"/mcp/call", R"({"tool":"t","arguments":{}})", false},
      {"/mcp/rpc", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t"}})", true},
      {"/memory/read", R"({"key":"k"})", false},
      {"/memory/write", R"({"key":"k","value":"v"})", false},
      {"/hook/pretooluse", R"({"tool":"t","arguments":{}})", false},
      {"/browser/navigate", R"({"url":"https://a.example/","reason":"r"})", false},
      {"/browser/ingest", R"({"url":"https://a.example/","title":"t","content":"c"})", false},
      {"/browser/credential", R"({"name":"n","url":"https://a.example/"})", false},
  };
  for (const Route& route : routes) {
    net::Header wrong;
    wrong.Set("Authorization", "Bearer wrong");
    auto unauth = plane->Call("POST", route.path, route.body, wrong);
    ASSERT_TRUE(unauth);
    EXPECT_EQ(unauth->status, 401) << route.path;
    // The refusal's opening: the API's error member with the reason, then the block object.
    auto opening = [&](const std::string& reason) {
      if (route.format == "anthropic") {
        return R"({"error":{"message":")" + reason + R"(","type":"permission_error"},"korvane":{)";
      }
      if (route.format == "openai") {
        return R"({"error":{"code":"korvane_denied","message":")" + reason +
               R"(","type":"permission_error"},"korvane":{)";
      }
      return std::string(R"({"korvane":{)");
    };
    // Compares the opening only, as the block object goes on with values that differ by request.
    EXPECT_TRUE(unauth->body.starts_with(opening("authentication failed")))
        << route.path << ": " << unauth->body;
    // Both sides are booleans: the closing "type" member must be there on the Anthropic route and
    // absent on the others.
    EXPECT_EQ(unauth->body.ends_with(R"(,"type":"error"})"), route.format == "anthropic");
    auto denied = plane->Call("POST", route.path, route.body);
    ASSERT_TRUE(denied);
    // A refused JSON-RPC request is the request's own error, answered as JSON-RPC answers it.
    EXPECT_EQ(denied->status, route.rpc ? 200 : 403) << route.path;
    EXPECT_EQ(denied->header.Get("X-Korvane-Decision"), "deny") << route.path;
    if (route.rpc) {
      // The refusal travels as a JSON-RPC error with status 200, and it must repeat the request's
      // id, here 3, for the caller to match it.
      EXPECT_NE(denied->body.find(R"("code":-32001)"), std::string::npos) << denied->body;
    } else {
      EXPECT_TRUE(denied->body.starts_with(opening("no rule matched; applied policy default")))
          << route.path << ": " << denied->body;
    }
    if (route.rpc) EXPECT_NE(denied->body.find(R"("id":3)"), std::string::npos);
  }
  // The first event belongs to the first request with a wrong token; the earlier health checks and
  // the 404 recorded nothing.
  EXPECT_EQ(sink_->Events().front().principal, "unauthenticated");
  EXPECT_EQ(sink_->Events().front().action_type, "");

  // Allowed, each route reaches its upstream or none.
  sink_ = std::make_shared<RecordingSink>();
  // One upstream for each kind of route, so a request sent to the wrong one shows up in the wrong
  // list.
  FakeUpstream model, mcp, memory;
  auto open = NewPlane(Policy("", "allow"), [&](Config& cfg) {
    cfg.ModelUpstream = model.URL();
    cfg.MCPUpstream = mcp.URL();
    cfg.MemoryUpstream = memory.URL();
  });
  // Carries id 3 like the request in the table, so it is an answer to that call.
  mcp.SetScript(AnswerJSON(R"({"jsonrpc":"2.0","id":3,"result":{"content":[]}})"));
  model.SetScript(AnswerJSON(R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"));
  for (const Route& route : routes) {
    auto r = open->Call("POST", route.path, route.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << route.path << ": " << r->body;
    // The hook and browser routes answer with the decision themselves.
    if (route.path.starts_with("/hook") || route.path.starts_with("/browser")) {
      EXPECT_NE(r->body.find(R"({"decision":"allow")"), std::string::npos) << route.path;
    }
  }
  auto targets = [](FakeUpstream& f) {
    std::vector<std::string> t;
    for (const Received& r : f.Got()) t.push_back(r.target);
    return t;
  };
  // The lists are compared whole and in table order. A hook or browser request that had been
  // forwarded to one of these three would appear as an extra entry.
  EXPECT_EQ(targets(model), (std::vector<std::string>{"/v1/chat/completions", "/v1/messages"}));
  EXPECT_EQ(targets(mcp), (std::vector<std::string>{"/mcp/call", "/mcp/rpc"}));
  EXPECT_EQ(targets(memory), (std::vector<std::string>{"/memory/read", "/memory/write"}));
}

}  // namespace
}  // namespace korvane::quellor
