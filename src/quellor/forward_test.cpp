// Tests of upstream forwarding: the request the upstream gets (URL, allow list, credentials), the
// answer the agent gets (headers, gates, caps, receipts, scrubbing) and every failure on the way.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "auditlog/receipt.h"
#include "crypto/ed25519.h"
#include "quellor/pipeline.h"
#include "quellor/pipeline_testutil.h"

namespace korvane::quellor {
namespace {

using namespace testutil;
namespace asio = boost::asio;

// With no rules and a default of allow, policy lets the requests through to forwarding, so a
// refusal seen in these tests comes from the forwarding steps or from the reading of the answer.
const char* kAllowAll = "id: allow-all\ndefault_decision: allow\nrules: []\n";
// Holds no placeholder and no streaming flag, so the upstream must receive exactly these bytes;
// the first test compares them as they are.
const char* kMessages = R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"hello"}]})";

// Planes made within one test share one sink and one fake upstream, so recorded events and
// received requests add up across planes. The counts and the front() and back() lookups below
// depend on that, while each test starts from a fresh fixture.
class ForwardTest : public ::testing::Test {
 protected:
  std::unique_ptr<Plane> NewPlane(const std::function<void(Config&)>& tweak = nullptr) {
    return PlaneOver(sink_, up_, kAllowAll, tweak);
  }
  // Planes are locals of the test body and so are destroyed before these members; the sink and the
  // upstream outlive the planes that use them.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  FakeUpstream up_;
};

TEST_F(ForwardTest, UpstreamRequestCarriesOnlyTheAllowListAndTheNodesOwnHeaders) {
  // The trailing slashes check the join in upstreamURL: "/base//" loses both before "/v1/messages"
  // is appended, giving "/base/v1/messages". The query is appended raw, so "%2F" and "+" must
  // arrive undecoded.
  auto plane = NewPlane([&](Config& cfg) { cfg.ModelUpstream = up_.URL() + "/base//"; });
  net::Header h;
  h.Set("Authorization", std::string("Bearer ") + kAgentToken);
  // A credential of the agent's own. It is not on the allow list, so it is dropped, and
  // flagForeignCredential logs the header's name.
  h.Set("X-Api-Key", "sk-agent-own");
  h.Set("Cookie", "session=1");
  h.Set("Accept-Encoding", "gzip, br");
  h.Set("Content-Type", "text/plain");
  // Two values under one name: forward() adds them one by one, so both must arrive, in order,
  // rather than the last replacing the first.
  h.Add("Anthropic-Beta", "one");
  h.Add("Anthropic-Beta", "two");
  h.Set("Mcp-Session-Id", "m-1");
  h.Set("Mcp-Protocol-Version", "2025-06-18");
  // Two false claims under one name. The copy loop visits the name once and sets the principal of
  // the event in place of its values, so exactly one value may arrive.
  h.Add("X-Korvane-Principal", "someone-else");
  h.Add("X-Korvane-Principal", "admin");
  auto r = plane->Call("POST", "/v1/messages?beta=true&x=%2F+y", kMessages, h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto got = up_.Got();
  ASSERT_EQ(got.size(), 1u);
  const Received& in = got[0];
  EXPECT_EQ(in.target, "/base/v1/messages?beta=true&x=%2F+y");
  EXPECT_EQ(in.body, kMessages);
  for (const char* absent : {"Authorization", "X-Api-Key", "Cookie"}) {
    EXPECT_FALSE(in.headers.Has(absent)) << absent;
  }
  // The node sets these two after the allow-list loop, so the agent's "gzip, br" and "text/plain"
  // cannot survive. The answer has to come uncompressed for gates, scrubber and receipts to read
  // it.
  EXPECT_EQ(in.headers.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(in.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(in.headers.Values("Anthropic-Beta"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(in.headers.Get("Mcp-Session-Id"), "m-1");
  EXPECT_EQ(in.headers.Get("Mcp-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(in.headers.Values("X-Korvane-Principal"), std::vector<std::string>{kAgent});
  ASSERT_EQ(sink_->Events().size(), 1u);
  // The id ties the upstream's request to the audit event recorded for the same call.
  EXPECT_EQ(in.headers.Get("X-Korvane-Event-Id"), sink_->Events()[0].event_id);
  EXPECT_EQ(in.headers.Get("X-Korvane-Decision"), "allow");
  // No model connection: the call goes out without a key, with the warning.
  EXPECT_TRUE(plane->Logged("model call has no brokered credential"));
  EXPECT_TRUE(plane->Logged("SECURITY credential-hygiene: agent \"agent-1\" presented a foreign "
                            "upstream credential (X-Api-Key)"));
  // The warning may name the header but must not put the credential's value in the log.
  EXPECT_FALSE(plane->Logged("sk-agent-own"));
}

TEST_F(ForwardTest, BrokeredCredentials) {
  // An empty agentVersion means the agent sends no version header. An empty want field means the
  // header must be missing or empty, because Get is compared with an empty string.
  struct Case {
    std::string provider, key, agentVersion;
    std::string wantApiKey, wantVersion, wantAuthorization;
  };
  // The default version is filled in only when the agent gave none, so "2024-01-01" is kept. The
  // provider is compared with case, so "Anthropic" takes the Bearer branch like any other name.
  const Case cases[] = {
      {"anthropic", "K1", "", "K1", "2023-06-01", ""},
      {"anthropic", "K1", "2024-01-01", "K1", "2024-01-01", ""},
      {"openai", "K2", "", "", "", "Bearer K2"},
      {"ollama", "K3", "", "", "", "Bearer K3"},
      {"Anthropic", "K4", "", "", "", "Bearer K4"},
  };
  for (const Case& c : cases) {
    // A separate upstream for each case keeps the count at one. With ModelUpstream empty, the call
    // can get here only through the connection's base URL, whose trailing slash must not double
    // the one in the path.
    FakeUpstream conn_up;
    auto plane = NewPlane([](Config& cfg) { cfg.ModelUpstream = ""; });
    plane->q().SetConnection(c.provider, conn_up.URL() + "/", c.key);
    net::Header h;
    if (!c.agentVersion.empty()) h.Set("Anthropic-Version", c.agentVersion);
    auto r = plane->Call("POST", "/v1/messages", kMessages, h);
    ASSERT_TRUE(r);
    auto got = conn_up.Got();
    ASSERT_EQ(got.size(), 1u) << c.provider;
    EXPECT_EQ(got[0].target, "/v1/messages");
    EXPECT_EQ(got[0].headers.Get("X-Api-Key"), c.wantApiKey) << c.provider;
    EXPECT_EQ(got[0].headers.Get("Anthropic-Version"), c.wantVersion) << c.provider;
    EXPECT_EQ(got[0].headers.Get("Authorization"), c.wantAuthorization) << c.provider;
  }
  // Per-surface credentials, never for a model route; an entry with an empty value adds nothing.
  auto plane = NewPlane([](Config& cfg) {
    // The map is looked up by the surface's kind. The "model" entry is there to prove it is
    // ignored: forward() takes the model branch first and reaches this map only for other
    // surfaces.
    cfg.UpstreamCredentials["mcp"] = {"X-Mcp-Key", "mk"};
    cfg.UpstreamCredentials["memory"] = {"X-Mem-Key", ""};
    cfg.UpstreamCredentials["model"] = {"X-Model-Key", "never"};
  });
  ASSERT_TRUE(plane->Call("POST", "/mcp/call", R"({"tool":"search","arguments":{}})"));
  ASSERT_TRUE(plane->Call("POST", "/memory/read", R"({"key":"k"})"));
  ASSERT_TRUE(plane->Call("POST", "/v1/messages", kMessages));
  // The loop above used its own upstreams, so up_ has seen just these three calls, and indexes 0,
  // 1 and 2 follow the order in which they were made.
  auto got = up_.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].headers.Get("X-Mcp-Key"), "mk");
  EXPECT_FALSE(got[1].headers.Has("X-Mem-Key"));
  EXPECT_FALSE(got[2].headers.Has("X-Model-Key"));
}

TEST_F(ForwardTest, AnswerHeadersAndRedirects) {
  auto plane = NewPlane();
  up_.SetScript([](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/json");
    // The upstream tries to pass off its own decision and event id. forward() copies the
    // upstream's headers first and sets its own two afterwards; in the reverse order the forged
    // values would be added beside the real ones.
    w.Headers().Set("X-Korvane-Decision", "forged");
    w.Headers().Set("X-Korvane-Event-Id", "forged");
    w.Headers().Add("Set-Cookie", "a=1");
    w.Headers().Add("Set-Cookie", "b=2");
    w.Headers().Set("Keep-Alive", "timeout=5");
    w.Headers().Set("Location", "http://elsewhere.example/");
    w.WriteHeader(302);
    base::Status st = co_await w.Write(R"({"moved":true})");
    (void)st;
  });
  // The two routes take different ways out: the memory answer is streamed by relay(), the model
  // answer is read whole, gated and sent by writeWhole(). Status and headers must come through
  // alike on both.
  for (const char* route : {"/memory/read", "/v1/messages"}) {
    auto r = plane->Call("POST", route, route == std::string("/v1/messages") ? kMessages
                                                                           : R"({"key":"k"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << route;  // relayed, never followed
    EXPECT_EQ(r->header.Get("Location"), "http://elsewhere.example/");
    EXPECT_EQ(r->header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(r->header.Has("Keep-Alive"));
    EXPECT_EQ(r->header.Get("X-Korvane-Decision"), "allow");
    // Each call records its own event, so the last one in the sink belongs to the answer just
    // received.
    EXPECT_EQ(r->header.Get("X-Korvane-Event-Id"), sink_->Events().back().event_id);
  }
  EXPECT_EQ(up_.Got().size(), 2u);
}

// An upstream's Connection field makes the fields it names hop-by-hop too (the server that sends
// an answer strips them itself, so the fake upstream cannot show them; the copy is tested alone).
TEST(CopyHeaders, DropsTheHopHeadersAndWhatConnectionNames) {
  net::Header up;
  // Two Connection fields, the second naming its header in lower case: tokens from both must
  // count, and they must match "X-Other-Hop" regardless of case.
  up.Add("Connection", "keep-alive, X-Hop");
  up.Add("Connection", "x-other-hop");
  up.Set("X-Hop", "one");
  up.Set("X-Other-Hop", "two");
  up.Set("Keep-Alive", "timeout=5");
  // The upstream's length must not be copied, since a gate or the scrubber can change the size of
  // the body; writeWhole() sets the length of the bytes it really sends.
  up.Set("Content-Length", "12");
  up.Set("Upgrade", "h2c");
  up.Add("Set-Cookie", "a=1");
  up.Add("Set-Cookie", "b=2");
  up.Set("X-Kept", "yes");
  net::Header got;
  // A header already in the destination must survive, because copyHeaders adds to it and does not
  // clear it.
  got.Set("X-Already", "there");
  copyHeaders(got, up);
  std::vector<std::string> names;
  // Iteration gives one entry per name, in name order: "X-Already" was set first but is expected
  // after "Set-Cookie", whose two values count once.
  for (const auto& [name, values] : got) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Set-Cookie", "X-Already", "X-Kept"}));
  EXPECT_EQ(got.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

// An Anthropic answer of exactly `size` bytes (padding in its text).
std::string AnswerOfSize(std::size_t size) {
  std::string head = R"({"type":"message","role":"assistant","content":[{"type":"text","text":")";
  std::string tail = R"("}],"stop_reason":"end_turn"})";
  // `size` must be at least the length of head and tail together; the subtraction is unsigned and
  // would wrap to a huge padding. The callers pass the inspection cap and one byte more.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ForwardTest, InspectionCapOnGatedAndReceiptPaths) {
  auto key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  // Receipts make the node read the ungated memory answer whole as well, so the same cap applies
  // to both routes: through the gate on one, through the signing on the other.
  auto plane = NewPlane([&](Config& cfg) {
    cfg.SignReceipts = true;
    cfg.ReceiptSigningKey = *key;
  });
  // Checks both sides of the limit. forward() reads at most cap + 1 bytes: an answer of exactly
  // the cap comes back as cap bytes and passes, while one byte more comes back as cap + 1 and is
  // refused.
  for (std::size_t extra : {0, 1}) {
    std::string answer = AnswerOfSize(maxInspectedResponseBytes + extra);
    up_.SetScript(AnswerJSON(answer));
    for (const char* route : {"/v1/messages", "/memory/read"}) {
      bool model = route == std::string("/v1/messages");
      auto r = plane->Call("POST", route, model ? kMessages : R"({"key":"k"})");
      ASSERT_TRUE(r) << r.error().message();
      if (extra == 0) {
        EXPECT_EQ(r->status, 200) << route;
        // The accepted answer must arrive at its full length, not cut at the cap.
        EXPECT_EQ(r->body.size(), answer.size()) << route;
        EXPECT_FALSE(r->header.Get("X-Korvane-Receipt").empty()) << route;
      } else {
        EXPECT_EQ(r->status, 502) << route;
        EXPECT_NE(r->body.find("fail-closed: upstream response could not be fully inspected"),
                  std::string::npos)
            << route;
        // By this time the headers already say "allow" for the request; refuseUninspectable() must
        // overwrite that with the decision on the answer.
        EXPECT_EQ(r->header.Get("X-Korvane-Decision"), "deny");
        // The request event's id stays; the refusal itself is no record.
        EXPECT_EQ(r->header.Get("X-Korvane-Event-Id"), sink_->Events().back().event_id);
      }
    }
  }
}

TEST_F(ForwardTest, CompressedAnswerThatMustBeReadIsRefused) {
  auto plane = NewPlane();
  up_.SetScript([](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("Content-Encoding", "gzip");
    w.WriteHeader(200);
    // The body need not be real gzip: the Content-Encoding header alone decides, before any of the
    // body is read.
    base::Status st = co_await w.Write("\x1f\x8b not really");
    (void)st;
  });
  auto gated = plane->Call("POST", "/v1/messages", kMessages);
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->status, 502);
  EXPECT_NE(gated->body.find("could not be fully inspected"), std::string::npos);
  // Nothing reads an ungated answer without receipts or a vault: it is relayed as it came.
  auto relayed = plane->Call("POST", "/memory/read", R"({"key":"k"})");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->header.Get("Content-Encoding"), "gzip");
  // With a vault the same ungated answer must be read to be scrubbed, so it is refused too.
  TempDir dir;
  // This plane shares up_, so the gzip script set above answers it too; only the vault differs
  // from the relayed case.
  auto vaulted =
      NewPlane([&](Config& cfg) { cfg.Cloak = VaultWith(dir, "api", "S3CR3T-VALUE-42"); });
  auto scrubbed = vaulted->Call("POST", "/memory/read", R"({"key":"k"})");
  ASSERT_TRUE(scrubbed);
  EXPECT_EQ(scrubbed->status, 502);
  EXPECT_NE(scrubbed->body.find("could not be fully inspected"), std::string::npos)
      << scrubbed->body;
  // The refusal must carry none of the upstream's bytes, as nobody could check them for the
  // secret.
  EXPECT_EQ(scrubbed->body.find("not really"), std::string::npos);
}

// An answer that breaks off while the gate must read it whole is refused, not relayed in part.
TEST_F(ForwardTest, AnswerCutWhileReadWholeIsRefused) {
  auto plane = NewPlane();
  up_.SetScript([](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/json");
    // Promises 100 bytes and sends fewer, so the abort below makes ReadAtMost fail instead of
    // looking like a normal end.
    w.Headers().Set("Content-Length", "100");
    w.WriteHeader(200);
    base::Status st = co_await w.Write(R"({"type":"message",)");
    // The flush sends the status and the first bytes ahead of the abort, so the failure falls in
    // the reading of the body and not in the sending of the request.
    st = co_await w.Flush();
    w.Abort();
  });
  auto r = plane->Call("POST", "/v1/messages", kMessages);
  ASSERT_TRUE(r) << r.error().message();
  // A clean 502 is still possible here because the gated path writes nothing to the agent until it
  // holds the whole answer. relay() has sent its status by then and can only abort.
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->header.Get("X-Korvane-Decision"), "deny");
  EXPECT_NE(r->body.find("fail-closed: upstream response could not be fully inspected"),
            std::string::npos)
      << r->body;
  EXPECT_EQ(r->body.find("\"type\":\"message\""), std::string::npos) << r->body;
}

TEST_F(ForwardTest, UpstreamFailures) {
  struct Case {
    std::string upstream;
    std::string reason;
    bool failClosed;
    std::string logged;
  };
  // The cases fail at successive steps: an empty upstream before a URL is built, a wrong scheme
  // and a malformed host in sendableURL(), and a refused connection in the send itself. Only the
  // last is not marked fail-closed. An empty `logged` means the log is not checked.
  const Case cases[] = {
      {"", "fail-closed: no upstream configured", true,
       "korvane: no upstream configured for memory_rw"},
      {"ftp://files.example", "fail-closed: cannot build upstream request", true, ""},
      {"http://bad host", "fail-closed: cannot build upstream request", true, ""},
      {"http://127.0.0.1:1", "upstream unreachable", false, "korvane: upstream error: "},
  };
  for (const Case& c : cases) {
    auto plane = NewPlane([&](Config& cfg) { cfg.MemoryUpstream = c.upstream; });
    auto r = plane->Call("POST", "/memory/read", R"({"key":"k"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502) << c.upstream;
    EXPECT_NE(r->body.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(c.failClosed ? "\"fail_closed\":true" : "\"fail_closed\":false"),
              std::string::npos);
    // The reply is built for the agent alone and is not recorded, so it has no event id; the count
    // after the loop confirms this with four events for four calls.
    EXPECT_NE(r->body.find("\"event_id\":\"\""), std::string::npos);
    if (!c.logged.empty()) EXPECT_TRUE(plane->Logged(c.logged)) << c.logged;
  }
  EXPECT_EQ(sink_->Events().size(), 4u);  // the requests' own events only

  // A time-out of the upstream client.
  net::Executor exec(1);
  exec.Start();
  // The client gives up after 300 ms while the script would wait up to five seconds, so the
  // time-out comes first. The script waits on the request's Cancel, so it can finish early once
  // the client has gone.
  net::ClientOptions o = net::UpstreamClientOptions(std::chrono::milliseconds(300));
  auto client = std::make_shared<net::Client>(exec.Get(), o);
  auto plane = NewPlane([&](Config& cfg) { cfg.Client = client; });
  up_.SetScript([](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    bool gone = co_await r.Cancel().WaitFor(std::chrono::seconds(5));
    (void)gone;
    base::Status st = co_await w.Write("late");
    (void)st;
  });
  auto r = plane->Call("POST", "/memory/read", R"({"key":"k"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("upstream unreachable"), std::string::npos);
  // The order matters: the plane's Config holds a second reference to the client, so both are
  // released before the executor the client runs on is stopped and joined.
  plane.reset();
  client.reset();
  exec.Stop();
  exec.Join();
}

TEST_F(ForwardTest, MidBodyFailureAbortsTheAgentsTransfer) {
  auto plane = NewPlane();
  up_.SetScript([](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
    // Only 10 of the promised 100 bytes are sent. The route is ungated, so relay() has already
    // passed on the 200 when its read fails; aborting the agent's connection is then the one way
    // left to show the cut, and Call must return an error.
    w.Headers().Set("Content-Length", "100");
    w.WriteHeader(200);
    base::Status st = co_await w.Write("0123456789");
    st = co_await w.Flush();
    w.Abort();
  });
  auto r = plane->Call("POST", "/memory/read", R"({"key":"k"})");
  EXPECT_FALSE(r) << "a cut answer must not arrive as a complete one";
}

TEST_F(ForwardTest, AgentDisconnectClosesTheUpstreamExchange) {
  auto plane = NewPlane();
  // Set by the upstream's script and polled by the test's own thread, hence atomic.
  std::atomic<bool> ended{false};
  up_.SetScript([&](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (int i = 0; i < 600; ++i) {  // a minute at most
      base::Status st = co_await w.Write("data: tick\n\n");
      if (!st) break;
      st = co_await w.Flush();
      if (!st) break;
      // Paces the ticks at one per 100 ms and also ends the loop when the node closes the
      // exchange, which is what the test waits for.
      if (co_await r.Cancel().WaitFor(std::chrono::milliseconds(100))) break;
    }
    ended = true;
  });
  {
    // A raw socket lets the test leave in the middle of an answer, where Call would wait for its
    // end.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), plane->port()});
    std::string body = R"({"tool":"watch","arguments":{}})";
    std::string req = "POST /mcp/call HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                      std::string(kAgentToken) + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(req));
    std::string raw;
    char buf[4096];
    // Leaves only after a tick has come through, so the relay is known to be running and the
    // upstream exchange open when the socket closes.
    while (raw.find("data: tick") == std::string::npos) {
      raw.append(buf, socket.read_some(asio::buffer(buf)));
    }
  }  // the agent goes away
  // Waits at most 200 × 50 ms = 10 s, far below the script's own minute, so the script running out
  // by itself cannot make the test pass.
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended) << "the upstream exchange outlived the agent";
}

TEST_F(ForwardTest, VaultSecretsAreScrubbedFromRelayedAnswers) {
  TempDir dir;
  auto plane =
      NewPlane([&](Config& cfg) { cfg.Cloak = VaultWith(dir, "api", "S3CR3T-VALUE-42"); });
  // An ungated event stream that writes the secret across two reads.
  up_.SetScript([](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    // The first piece ends inside the secret. relay() may send "data: key=" but must hold back
    // "S3CR3T-", which could still grow into the secret; the next read completes it and the
    // placeholder goes out instead.
    base::Status st = co_await w.Write("data: key=S3CR3T-");
    st = co_await w.Flush();
    // The pause after the flush keeps the two writes apart, so that the node gets them in separate
    // reads.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    st = co_await w.Write("VALUE-42 done\n\n");
  });
  auto streamed = plane->Call("POST", "/mcp/call", R"({"tool":"watch","arguments":{}})");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "data: key=@@SECRET:api@@ done\n\n");
  // A plain memory answer, and the body forwarded with the placeholder resolved.
  up_.SetScript(AnswerJSON(R"({"value":"S3CR3T-VALUE-42"})"));
  auto read = plane->Call("POST", "/memory/write", R"({"key":"k","value":"@@SECRET:api@@"})");
  ASSERT_TRUE(read);
  // The placeholder is one byte shorter than the secret (14 against 15), so this answer would also
  // break if the upstream's Content-Length were copied.
  EXPECT_EQ(read->body, R"({"value":"@@SECRET:api@@"})");
  // The reverse direction: the agent sent only the placeholder, and the secret was put in on the
  // way to the upstream.
  EXPECT_EQ(up_.Got().back().body, R"({"key":"k","value":"S3CR3T-VALUE-42"})");
}

// A placeholder in a model request goes to the model as written (the model must never hold the
// secret); every other forwarding route sends the secret in its place.
TEST_F(ForwardTest, PlaceholdersAreResolvedOffTheModelRoutesOnly) {
  TempDir dir;
  auto plane =
      NewPlane([&](Config& cfg) { cfg.Cloak = VaultWith(dir, "api", "S3CR3T-VALUE-42"); });
  struct Case {
    const char* path;
    std::string body;
    bool resolved;
  };
  const Case cases[] = {
      {"/v1/messages",
       R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"use @@SECRET:api@@"}]})",
       false},
      {"/v1/chat/completions",
       R"({"model":"gpt-x","messages":[{"role":"user","content":"use @@SECRET:api@@"}]})", false},
      {"/mcp/call", R"({"tool":"login","arguments":{"password":"@@SECRET:api@@"}})", true},
      {"/mcp/rpc",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"login","arguments":{"password":"@@SECRET:api@@"}}})",
       true},
      {"/memory/write", R"({"key":"k","value":"@@SECRET:api@@"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The JSON-RPC route needs an answer whose id matches the request's id 1, otherwise its gate
    // would put a failure in its place; an empty object is enough for the others.
    up_.SetScript(AnswerJSON(std::string(c.path) == "/mcp/rpc"
                                 ? R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                 : R"({})"));
    auto r = plane->Call("POST", c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    std::string want = c.body;
    // 14 is the length of the placeholder. Each resolved case contains it, so find() cannot return
    // npos here.
    if (c.resolved) want.replace(want.find("@@SECRET:api@@"), 14, "S3CR3T-VALUE-42");
    EXPECT_EQ(up_.Got().back().body, want);
  }
}

TEST_F(ForwardTest, ReceiptRelayScrubsBeforeSigning) {
  TempDir dir;
  auto key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  auto plane = NewPlane([&](Config& cfg) {
    cfg.Cloak = VaultWith(dir, "api", "S3CR3T-VALUE-42");
    cfg.SignReceipts = true;
    cfg.ReceiptSigningKey = *key;
  });
  up_.SetScript(AnswerJSON(R"({"value":"S3CR3T-VALUE-42"})"));
  auto r = plane->Call("POST", "/memory/read", R"({"key":"k"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"value":"@@SECRET:api@@"})");
  // The receipt holds the hash of the canonical JSON of the body. Hashing what the agent received
  // and finding it in the receipt proves the order: a receipt signed before scrubbing would carry
  // the hash of the text with the secret.
  auto canonical = auditlog::CanonicalJSON(r->body);
  ASSERT_TRUE(canonical);
  std::string receipt(r->header.Get("X-Korvane-Receipt"));
  EXPECT_NE(receipt.find(auditlog::ObjectSHA256(*canonical)), std::string::npos) << receipt;
}

TEST_F(ForwardTest, JSONRPCCorrelationAndTheStreamOpeningGet) {
  auto plane = NewPlane();
  // forward() stores the request's id with its target before sending, and the gate looks the
  // answer's id up there: 7 is found, 8 in the second call is not.
  up_.SetScript(AnswerJSON(R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})"));
  auto r = plane->Call(
      "POST", "/mcp/rpc",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search","arguments":{}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The id matched the forwarded request, so the result passed the gate as it came.
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})");
  // An answer with another id does not belong to this request.
  up_.SetScript(AnswerJSON(R"({"jsonrpc":"2.0","id":8,"result":{"content":[]}})"));
  r = plane->Call(
      "POST", "/mcp/rpc",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search","arguments":{}}})");
  ASSERT_TRUE(r);
  // The mismatched result is replaced by an error and does not reach the agent as an answer to
  // request 7.
  EXPECT_NE(r->body.find("did not match"), std::string::npos) << r->body;

  up_.SetScript(AnswerJSON(""));
  // A GET without a body opens the notification stream. It is the one combination for which
  // forward() sets no Content-Type.
  auto get = plane->Call("GET", "/mcp/rpc", "");
  ASSERT_TRUE(get);
  auto got = up_.Got();
  EXPECT_EQ(got.back().method, "GET");
  EXPECT_FALSE(got.back().headers.Has("Content-Type"));
  // Requests add up over the test, so front() is the first POST and back() the GET; the POST shows
  // that the header is normally set.
  EXPECT_EQ(got.front().headers.Get("Content-Type"), "application/json");
  // Opening the stream is recorded too, under a fixed target, since there is no tool call to name.
  EXPECT_EQ(sink_->Events().back().target, "mcp:stream");
}

}  // namespace
}  // namespace korvane::quellor
