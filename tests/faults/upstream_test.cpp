// A hostile model upstream, written here on raw sockets: it resets the connection, stalls before
// its headers or in the middle of its body, answers malformed JSON, cuts an event stream short or
// sends one byte more than the node inspects. Each gives the node's fail-closed answer, none of
// the upstream's uninspected bytes reach the agent, and the audit log records what it must.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "faults.h"
#include "raw_server.h"

namespace korvane::e2e {
namespace {

// In every hostile answer: must never reach the agent.
constexpr std::string_view kMarker = "UPSTREAM-BYTES-NOT-INSPECTED";

enum class Mode {
  kReset,
  kStallHeaders,
  kStallBody,
  kMalformedJSON,
  kTruncatedStream,
  kStreamCutLater,  // whole frames first, then a cut inside a later one
  kOversized,
};

// HostileUpstream answers every request on its loopback port the way its current mode says, one
// exchange per connection.
class HostileUpstream {
 public:
  HostileUpstream() : server_([this](int fd) { Serve(fd); }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void set_mode(Mode m) { mode_.store(m); }
  int served() const { return served_.load(); }

 private:
  // Reads the request's head and its Content-Length body; false when the peer goes away first.
  bool ReadRequest(int fd) {
    std::string in;
    char buf[65536];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      if (server_.stopping()) return false;
      if (!RawServer::Ready(fd, POLLIN)) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      if (want != std::string::npos) continue;
      std::size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      std::string head = base::ToLower(in.substr(0, end));
      if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      want = end + 4 + length;
    }
    return true;
  }

  // Holds the connection open, silent, until the peer closes it or the test ends.
  void Stall(int fd) {
    char buf[4096];
    while (!server_.stopping()) {
      if (!RawServer::Ready(fd, POLLIN)) continue;
      if (::read(fd, buf, sizeof buf) <= 0) return;
    }
  }

  void Serve(int fd) {
    const Mode mode = mode_.load();
    if (ReadRequest(fd)) {
      served_.fetch_add(1);
      const std::string marker(kMarker);
      const std::string json_head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
      switch (mode) {
        case Mode::kReset: {
          linger hard{1, 0};  // close with a reset, not a FIN
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          break;
        }
        case Mode::kStallHeaders:
          Stall(fd);
          break;
        case Mode::kStallBody:
          server_.SendAll(fd, json_head + "Content-Length: 4096\r\n\r\n" +
                                  R"({"type":"message","content":[{"type":"text","text":")" + marker);
          Stall(fd);
          break;
        case Mode::kMalformedJSON: {
          const std::string body =
              R"({"type":"message","content":[{"type":"text","text":")" + marker + R"("},)";
          server_.SendAll(fd, json_head + "Content-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
          break;
        }
        case Mode::kTruncatedStream:
          // Close-delimited, ending inside the first frame.
          server_.SendAll(
              fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                  "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" +
                      marker);
          break;
        case Mode::kStreamCutLater:
          server_.SendAll(
              fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                  "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":"
                  "\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}}\n\n"
                  "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                  "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
                  "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                  "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
                      marker);
          break;
        case Mode::kOversized: {
          constexpr std::size_t kSize = (16u << 20) + 1;
          std::string body = R"({"type":"message","content":[{"type":"text","text":")" + marker;
          body.append(kSize - body.size() - 4, 'x');
          body += "\"}]}";
          server_.SendAll(fd, json_head + "Content-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
          break;
        }
      }
    }
    ::close(fd);
  }

  std::atomic<Mode> mode_{Mode::kReset};
  std::atomic<int> served_{0};
  RawServer server_;  // last: its threads stop before the members they use go
};

const std::string kPolicy = R"(version: "1.0"
id: faults-upstream
name: hostile upstream
default_decision: allow
rules: []
)";

struct Case {
  std::string name;
  Mode mode;
  bool stream;  // the request asks for an event stream
  int status;
  // The block object's reason and fail_closed, or (for a 200) the whole replacement body.
  std::string reason;
  bool fail_closed;
  bool recorded;   // the block names an event of its own that the audit log must hold
  bool headed;     // the answer carries the request event's id (its headers came upstream's way)
};

TEST(HostileUpstreamTest, EveryBrokenAnswerFailsClosed) {
  HostileUpstream upstream;
  TempDir home;
  ASSERT_TRUE(WriteText(home.File("policy.yaml"), kPolicy));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", home.File("policy.yaml"), "-model-upstream", upstream.url(),
                  "-upstream-timeout", "3s"};
  std::unique_ptr<Daemon> d = MustStartReady(options);
  ASSERT_TRUE(d);
  ASSERT_TRUE(Serving(*d));
  const Headers headers = {Bearer(d->AgentToken()), {"Content-Type", "application/json"},
                           {"anthropic-version", "2023-06-01"}};

  const std::vector<Case> cases = {
      {"connection reset", Mode::kReset, false, 502, "upstream unreachable", false, false, false},
      {"headers never come", Mode::kStallHeaders, false, 502, "upstream unreachable", false, false,
       false},
      {"body stalls half-way", Mode::kStallBody, false, 502,
       "fail-closed: upstream response could not be fully inspected", true, false, true},
      {"malformed JSON", Mode::kMalformedJSON, false, 200,
       R"({"type":"message","content":[{"type":"text","text":"[Korvane] malformed model response was blocked."}],"stop_reason":"end_turn"})",
       true, false, true},
      {"event stream cut mid-frame", Mode::kTruncatedStream, true, 403,
       "fail-closed: stream ended mid-frame (no terminating blank line)", true, true, false},
      {"16 MiB + 1 body", Mode::kOversized, false, 502,
       "fail-closed: upstream response could not be fully inspected", true, false, true},
  };
  std::set<std::string> recorded;
  int requests_sent = 0;
  for (const Case& c : cases) {
    ++requests_sent;
    SCOPED_TRACE(c.name);
    upstream.set_mode(c.mode);
    const int before = upstream.served();
    const std::string ask =
        std::string(R"({"model":"claude-fake","max_tokens":16,"stream":)") +
        (c.stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":"hello"}]})";
    const auto started = std::chrono::steady_clock::now();
    HttpClient http;
    base::Result<HttpResponse> r = http.Post(d->DataURL("/v1/messages"), ask, headers, 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(upstream.served(), before + 1) << "the request did not reach the upstream once";
    EXPECT_LT(took, 20s) << "the upstream time-out did not bound the exchange";
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->body.find(kMarker), std::string::npos) << "uninspected bytes relayed: "
                                                        << r->body.substr(0, 300);
    EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
    const std::string header_id(r->header.Get("X-Korvane-Event-Id"));
    if (c.headed) {
      EXPECT_FALSE(header_id.empty());
      recorded.insert(header_id);
    }
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.reason);
      continue;
    }
    EXPECT_EQ(r->header.Get("X-Korvane-Decision"), "deny");
    EXPECT_EQ(JsonString(r->body, {"korvane", "decision"}), "deny") << r->body;
    EXPECT_EQ(JsonString(r->body, {"korvane", "reason"}), c.reason) << r->body;
    EXPECT_EQ(JsonString(r->body, {"korvane", "fail_closed"}), c.fail_closed ? "true" : "false")
        << r->body;
    const std::string id = JsonString(r->body, {"korvane", "event_id"});
    if (c.recorded) {
      EXPECT_FALSE(id.empty()) << r->body;
      EXPECT_EQ(header_id, id);
      recorded.insert(id);
    } else {
      EXPECT_EQ(id, "") << "a reply-only refusal names no event";
      if (!c.headed) {
        EXPECT_EQ(header_id, "");
      }
    }
  }
  {
    // Frames already relayed cannot be taken back: the agent's connection is cut instead, so the
    // answer never looks complete, and the frame that was cut is not relayed.
    SCOPED_TRACE("event stream cut after whole frames");
    upstream.set_mode(Mode::kStreamCutLater);
    const std::string ask =
        R"({"model":"claude-fake","max_tokens":16,"stream":true,"messages":[{"role":"user","content":"hello"}]})";
    int fd = DialLoopback(d->listen());
    ASSERT_GE(fd, 0);
    const std::string request =
        "POST /v1/messages HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " + d->AgentToken() +
        "\r\nContent-Type: application/json\r\nanthropic-version: 2023-06-01\r\n"
        "Content-Length: " + std::to_string(ask.size()) + "\r\n\r\n" + ask;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const std::string got = ReadToEnd(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_NE(got.find("message_start"), std::string::npos) << got;
    EXPECT_EQ(got.find(kMarker), std::string::npos) << "the cut frame was relayed: " << got;
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the cut stream was ended as complete";
    ++requests_sent;
  }
  EXPECT_TRUE(HasLine(*d, LogLine("korvane: upstream error: .*"), "upstream error"));
  EXPECT_TRUE(HasLine(*d, LogLine("korvane: SECURITY streaming model response failed closed .*"),
                      "stream failed closed"));
  StopCleanly(*d);

  std::optional<std::vector<events::Event>> logged = VerifiedAudit(options);
  ASSERT_TRUE(logged);
  EXPECT_EQ(MissingFrom(*logged, recorded), "");
  // Each request was recorded before it was forwarded, and the malformed answer once more.
  int requests = 0, malformed = 0;
  for (const events::Event& ev : *logged) {
    if (ev.decision == "allow" && ev.action_type == "model_call") ++requests;
    if (ev.decision_reason == "fail-closed: invalid Anthropic response JSON" && ev.fail_closed) {
      ++malformed;
    }
  }
  EXPECT_EQ(requests, requests_sent);
  EXPECT_EQ(malformed, 1);
}

}  // namespace
}  // namespace korvane::e2e
