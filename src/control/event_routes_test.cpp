// The event page, the audit export and the live event stream, served over HTTP by the control API
// on a real policy store, hash-chained audit log and recent-events ring; every event reaches the
// ring through the sinks. The stream is read by a client on a plain socket, as it arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "control/api.h"
#include "control/testing.h"
#include "control/views.h"
#include "events/event.h"
#include "events/sink.h"
#include "json/document.h"
#include "net/executor.h"
#include "net/router.h"
#include "net/server.h"

namespace korvane::control {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;

base::Time At(int h, int m, int s, std::int64_t ns = 0) {
  return base::Time::FromCivil(2026, 8, 3, h, m, s, ns);
}

events::Event Ev(std::string id, base::Time ts, std::string decision = "allow") {
  events::Event e;
  e.schema_version = std::string(events::kSchemaVersion);
  e.event_id = std::move(id);
  e.timestamp = ts;
  e.principal = "agent-a";
  e.action_type = "tool_call";
  e.target = "shell";
  e.decision = std::move(decision);
  return e;
}

void Emit(events::Sink& sink, const events::Event& e) {
  base::Status st = sink.Emit(e);
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

std::string JsonOf(const events::Event& e) { return events::MarshalEvent(e).value(); }

// The page's and the export's event ids, in the order answered.
std::vector<std::string> IdsOf(const testing::Response& got) {
  json::Document doc = got.Json();
  std::vector<std::string> ids;
  std::optional<json::View> list = doc.root().Find("events");
  if (!list || !list->is_array()) return ids;
  for (json::View e : list->Elements()) ids.push_back(e.Find("event_id")->GetString());
  return ids;
}

std::vector<std::string> Ids(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back("e" + std::to_string(n));
  return out;
}

TEST(EventRoutesTest, EmptyRing) {
  Fixture fx;
  fx.Start();
  testing::Response page = fx.Get("/api/events");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "{\"count\":0,\"events\":[],\"next_since\":\"\"}\n");
  testing::Response csv = fx.Get("/api/audit/export?format=csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body,
            "timestamp,principal,action_type,target,decision,would_be,rule_id,policy_version,"
            "latency_ms,data_classes,reason\n");
  testing::Response file = fx.Get("/api/audit/export");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "{\"count\":0,\"events\":[]}\n");
}

TEST(EventRoutesTest, LimitTable) {
  Fixture fx;
  for (int i = 0; i < 1100; ++i) Emit(*fx.outer, Ev("e" + std::to_string(i), At(1, 0, 0, i)));
  fx.Start();
  struct Case {
    std::string query;
    std::size_t want;
  } cases[] = {
      {"", 100},          {"limit=", 100},      {"limit=0", 100},   {"limit=-5", 100},
      {"limit=1001", 100}, {"limit=ten", 100},   {"limit=1", 1},     {"limit=1000", 1000},
      {"limit=07", 7},     {"limit=%2B7", 7},    {"limit=+7", 100},  {"limit=7.0", 100},
      {"limit=99999999999999999999", 100},       {"limit=3&limit=9", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    testing::Response got = fx.Get("/api/events?" + c.query);
    ASSERT_EQ(got.status, 200);
    std::vector<std::string> ids = IdsOf(got);
    ASSERT_EQ(ids.size(), c.want);
    EXPECT_EQ(got.Json().root().Find("count")->GetInt64().value(), static_cast<std::int64_t>(c.want));
    // Newest first, without gaps.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "e" + std::to_string(1099 - i));
  }
}

TEST(EventRoutesTest, SinceTable) {
  Fixture fx;
  Emit(*fx.outer, Ev("e0", At(1, 59, 59)));
  Emit(*fx.outer, Ev("e1", At(2, 0, 0)));  // exactly the since of most cases: not later
  Emit(*fx.outer, Ev("e2", At(2, 0, 0, 500'000'000)));
  Emit(*fx.outer, Ev("e3", At(3, 0, 0)));
  fx.Start();
  const std::string kBad = "{\"error\":\"since must be RFC3339, e.g. 2026-08-03T04:00:00Z\"}\n";
  struct Case {
    std::string query;
    std::vector<std::string> want;  // empty with `bad` set: refused
    bool bad = false;
  } cases[] = {
      {"since=2026-08-03T04:00:00%2B02:00", Ids({3, 2})},
      {"since=2026-08-03T02:00:00Z", Ids({3, 2})},
      {"since=2026-08-03T02:00:00.4Z", Ids({3, 2})},
      {"since=2026-08-03T02:00:00.5Z", Ids({3})},
      {"since=2026-08-03T00:30:00-01:30", Ids({3, 2})},
      {"since=", Ids({3, 2, 1, 0})},
      {"since=0001-01-01T00:00:00Z", Ids({3, 2, 1, 0})},  // the zero time: no filter
      {"since=2026-08-03T03:00:00Z", {}},
      // Decoded as a query is: the "+" is a blank, and the time no longer parses.
      {"since=2026-08-03T04:00:00+02:00", {}, true},
      {"since=2026-08-03T02:00:00", {}, true},  // no zone
      {"since=2026-08-03%2002:00:00Z", {}, true},
      {"since=yesterday", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    testing::Response got = fx.Get("/api/events?" + c.query);
    if (c.bad) {
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, kBad);
      continue;
    }
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(IdsOf(got), c.want);
  }

  // A poller that sends back next_since receives only what is strictly newer.
  testing::Response first = fx.Get("/api/events?limit=2&since=2026-08-03T01:00:00Z");
  EXPECT_EQ(IdsOf(first), Ids({3, 2}));
  const std::string next = std::string(first.Json().root().Find("next_since")->GetString());
  EXPECT_EQ(next, "2026-08-03T03:00:00Z");
  EXPECT_EQ(IdsOf(fx.Get("/api/events?since=" + next)), Ids({}));
  Emit(*fx.outer, Ev("e4", At(3, 0, 0, 120'000'000)));
  testing::Response later = fx.Get("/api/events?since=" + next);
  EXPECT_EQ(IdsOf(later), Ids({4}));
  EXPECT_EQ(later.Json().root().Find("next_since")->GetString(), "2026-08-03T03:00:00.12Z");
}

TEST(EventRoutesTest, DecisionIsComparedExactly) {
  Fixture fx;
  Emit(*fx.outer, Ev("e0", At(1, 0, 0), "deny"));
  Emit(*fx.outer, Ev("e1", At(1, 0, 1), "allow"));
  Emit(*fx.outer, Ev("e2", At(1, 0, 2), "deny"));
  Emit(*fx.outer, Ev("e3", At(1, 0, 3), "deny"));
  fx.Start();
  EXPECT_EQ(IdsOf(fx.Get("/api/events?decision=deny")), Ids({3, 2, 0}));
  EXPECT_EQ(IdsOf(fx.Get("/api/events?decision=deny&limit=2")), Ids({3, 2}));
  EXPECT_EQ(IdsOf(fx.Get("/api/events?decision=DENY")), Ids({}));
  EXPECT_EQ(IdsOf(fx.Get("/api/events?decision=de")), Ids({}));
  EXPECT_EQ(IdsOf(fx.Get("/api/events?decision=")), Ids({3, 2, 1, 0}));
  EXPECT_EQ(IdsOf(fx.Get("/api/events?decision=deny&since=2026-08-03T01:00:00Z")), Ids({3, 2}));
}

// The page and the JSON export carry each event in its own JSON form, newest first.
TEST(EventRoutesTest, PageAndJsonExportCarryTheEventsJson) {
  Fixture fx;
  events::Event a = Ev("e0", At(1, 0, 0));
  a.session_id = "s-1";
  a.data_classes = {"pii.email"};
  a.latency_ms = 1.5;
  a.decision_reason = "<b> & \"q\"";
  events::Event b = Ev("e1", At(1, 0, 1), "redact");
  b.trifecta_legs = {"untrusted"};
  b.redactions = {events::Redaction{"body", "pii.email", 2}};
  Emit(*fx.outer, a);
  Emit(*fx.outer, b);
  fx.Start();
  const std::string events = "[" + JsonOf(b) + "," + JsonOf(a) + "]";
  testing::Response page = fx.Get("/api/events");
  EXPECT_EQ(page.body,
            "{\"count\":2,\"events\":" + events + ",\"next_since\":\"2026-08-03T01:00:01Z\"}\n");
  EXPECT_EQ(page.header.Get("Content-Type"), "application/json");

  for (std::string_view query : {"", "?format=json", "?format=CSV", "?format=csv%20"}) {
    SCOPED_TRACE(query);
    testing::Response file = fx.Get("/api/audit/export" + std::string(query));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(file.header.Get("Content-Disposition"), "attachment; filename=korvane-audit.json");
    EXPECT_EQ(file.body, "{\"count\":2,\"events\":" + events + "}\n");
  }
}

std::string ReadGolden(const std::string& name) {
  std::filesystem::path dir;
  if (const char* root = std::getenv("KORVANE_SOURCE_DIR")) {
    dir = std::filesystem::path(root) / "src" / "control" / "testdata";
  } else {
    dir = std::filesystem::path(__FILE__).parent_path() / "testdata";
  }
  std::ifstream in(dir / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << (dir / name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One ring covering every quoting rule, the formula prefix alone and with quoting, the latency's
// rounding and the timestamp's cut fraction; the rows come newest first, each ended by LF alone.
TEST(EventRoutesTest, CsvExportGolden) {
  Fixture fx;
  events::Event e1 = Ev("e1", At(4, 0, 0, 999'000'000), "deny");
  e1.target = "files/read,write";
  e1.rule_id = "r-1";
  e1.latency_ms = 12.346;
  e1.data_classes = {"pii.email", "pii.phone"};
  e1.decision_reason = "said \"hi\"";

  events::Event e2 = Ev("e2", At(4, 0, 1));
  e2.principal = "\u00a0nbsp";  // a leading Unicode blank
  e2.action_type = "mcp_call";
  e2.target = "line1\r\nline2";
  e2.latency_ms = 0.125;
  e2.decision_reason = "\\.";

  events::Event e3 = Ev("e3", At(4, 0, 2), "\rX");
  e3.principal = "=SUM(A1:A2)";
  e3.action_type = "\tcmd";
  e3.target = "+1";
  e3.would_be = "deny";
  e3.rule_id = "-rule";
  e3.policy_version = 7;
  e3.decision_reason = "@cmd";

  events::Event e4 = Ev("e4", At(4, 0, 3), "deny");
  e4.principal = " space";
  e4.target = "=HYPERLINK(\"x\",\"y\")";
  e4.rule_id = "r-4";
  e4.policy_version = -3;
  e4.latency_ms = 0.375;
  e4.data_classes = {"secret"};
  e4.decision_reason = "-1, then";

  events::Event e5 = Ev("e5", At(4, 0, 4, 1), "allow");
  e5.principal = "";
  e5.action_type = "model_call";
  e5.target = "";
  e5.data_classes = json::List<std::string>::Empty();

  for (const events::Event* e : {&e1, &e2, &e3, &e4, &e5}) Emit(*fx.outer, *e);
  fx.Start();
  testing::Response got = fx.Get("/api/audit/export?format=csv");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "text/csv");
  EXPECT_EQ(got.header.Get("Content-Disposition"), "attachment; filename=korvane-audit.csv");
  EXPECT_EQ(got.body, ReadGolden("event_export.csv"));
}

// ---- the live stream ----

// StreamServer serves the control API built here (so the test can shorten the stream's periods
// and count its open streams) on a server of its own (so the test can shut it down).
class StreamServer {
 public:
  // Start serves with the given periods; `ring_size` above 0 swaps in a ring of that size.
  void Start(std::chrono::milliseconds poll, std::chrono::milliseconds heartbeat) {
    fx.deps.Recent = [this] {
      std::function<void(int)> hook;
      int call = 0;
      {
        std::lock_guard lock(mu_);
        call = ++reads_;
        hook = on_read_;
      }
      if (hook) hook(call);
      return ring_->Recent();
    };
    a = std::make_shared<api>(fx.deps);
    a->stream_poll = poll;
    a->stream_heartbeat = heartbeat;
    for (const Route& row : Routes()) {
      ASSERT_TRUE(router_.Handle(row.method, row.path, a->auth(row.handler)).has_value());
    }
    io_ = std::make_unique<net::Executor>(2);
    io_->Start();
    server_ = std::make_unique<net::Server>(io_->Get(), [this](net::Request& r, net::ResponseWriter& w) {
      return router_.Serve(r, w);
    });
    base::Result<std::string> bound = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    address = *bound;
  }
  ~StreamServer() {
    if (server_) server_->CloseAndWait(10s);
    if (io_) {
      io_->Stop();
      io_->Join();
    }
  }

  // A smaller ring behind the sinks, so a test can push the cursor's event out of it.
  void UseRing(int size) {
    ring_ = events::NewRingSink(size);
    sink_ = events::NewMultiSink({fx.chain, ring_});
  }
  events::Sink& sink() { return *sink_; }
  // Runs `hook` with the number of each ring read, before the read: events emitted there arrive
  // between two polls of the stream.
  void OnRead(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    on_read_ = std::move(hook);
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  net::Server& server() { return *server_; }

  Fixture fx;
  std::shared_ptr<api> a;
  std::string address;

 private:
  std::shared_ptr<events::RingSink> ring_ = fx.ring;
  std::shared_ptr<events::Sink> sink_ = fx.outer;
  std::mutex mu_;
  int reads_ = 0;
  std::function<void(int)> on_read_;
  net::Router router_;
  std::unique_ptr<net::Executor> io_;
  std::unique_ptr<net::Server> server_;
};

// A frame of the stream: an event (id and data line) or a comment.
struct Frame {
  std::string id;
  std::string data;
  std::string comment;
};

// RawStream requests the stream on a plain socket and reads the answer as it arrives, undoing
// the chunked framing.
class RawStream {
 public:
  RawStream(const std::string& address, std::string_view method = "GET") {
    const std::size_t colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = std::string(method) + " /api/events/stream HTTP/1.1\r\nHost: node\r\n" +
                          "Authorization: Bearer " + std::string(testing::kOperatorToken) +
                          "\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~RawStream() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the status line and headers are in; false when they did not come in time.
  bool ReadHead(std::chrono::milliseconds limit = 30s) {
    return ReadUntil([this] { return head_done_; }, limit);
  }
  // Reads until `n` frames have come (false when they did not in time).
  bool ReadFrames(std::size_t n, std::chrono::milliseconds limit = 30s) {
    return ReadUntil([this, n] { return Frames().size() >= n; }, limit);
  }
  // Reads until the server ends the answer or the connection.
  bool ReadEnd(std::chrono::milliseconds limit = 30s) {
    return ReadUntil([this] { return eof_ || last_chunk_; }, limit);
  }
  // Reads whatever comes within `d` (for checking that nothing more came).
  void Drain(std::chrono::milliseconds d) { ReadUntil([] { return false; }, d); }

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  bool last_chunk() const { return last_chunk_; }
  std::vector<Frame> Frames() const {
    std::vector<Frame> out;
    std::string_view rest = body_;
    for (std::size_t end; (end = rest.find("\n\n")) != std::string_view::npos;) {
      std::string_view text = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      Frame f;
      if (text.starts_with(":")) {
        f.comment = std::string(text);
      } else {
        std::size_t nl = text.find('\n');
        EXPECT_TRUE(text.starts_with("id: ")) << text;
        EXPECT_NE(nl, std::string_view::npos) << text;
        if (nl == std::string_view::npos) continue;
        f.id = std::string(text.substr(4, nl - 4));
        std::string_view data = text.substr(nl + 1);
        EXPECT_TRUE(data.starts_with("data: ")) << text;
        f.data = std::string(data.substr(6));
      }
      out.push_back(std::move(f));
    }
    return out;
  }
  std::vector<std::string> EventIds() const {
    std::vector<std::string> ids;
    for (const Frame& f : Frames()) {
      if (f.comment.empty()) ids.push_back(f.id);
    }
    return ids;
  }

 private:
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (eof_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
      Decode();
    }
    return true;
  }
  void Decode() {
    if (!head_done_) {
      std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      head_done_ = true;
    }
    while (!last_chunk_) {
      std::size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) last_chunk_ = true;
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  bool head_done_ = false, last_chunk_ = false, eof_ = false;
};

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> Range(int from, int to) {  // "e<from>" .. "e<to - 1>"
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

// On an empty ring the status and headers come at once, before any event or heartbeat; events
// emitted later come with the next poll, each data line the event's JSON on one line.
TEST(EventStreamTest, HeadersAtOnceThenEventsOnThePoll) {
  StreamServer s;
  s.Start(/*poll=*/50ms, /*heartbeat=*/1h);
  RawStream client(s.address);
  ASSERT_TRUE(client.ReadHead());
  EXPECT_TRUE(client.head().starts_with("HTTP/1.1 200 OK\r\n")) << client.head();
  EXPECT_NE(client.head().find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(client.body().empty());

  events::Event multi = Ev("e0", At(1, 0, 0));
  multi.decision_reason = "line one\nline two\r\u2028<tag>";
  multi.data_classes = {"pii.email"};
  Emit(s.sink(), multi);
  Emit(s.sink(), Ev("e1", At(1, 0, 1)));
  ASSERT_TRUE(client.ReadFrames(2)) << client.body();
  std::vector<Frame> frames = client.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, "e0");
  EXPECT_EQ(frames[0].data, JsonOf(multi));
  EXPECT_EQ(frames[0].data.find('\n'), std::string::npos);
  EXPECT_EQ(frames[1].data, JsonOf(Ev("e1", At(1, 0, 1))));
  EXPECT_EQ(client.body(), "id: e0\ndata: " + JsonOf(multi) + "\n\nid: e1\ndata: " +
                               JsonOf(Ev("e1", At(1, 0, 1))) + "\n\n");
}

// The backlog is the ring's newest 50, oldest first; a burst of more than 50 between two polls
// sends its newest 50 and moves the cursor to the newest, so the next event comes alone.
TEST(EventStreamTest, BacklogAndBurstSendTheNewest50) {
  StreamServer s;
  for (int i = 0; i < 60; ++i) Emit(*s.fx.outer, Ev("e" + std::to_string(i), At(1, 0, 0, i)));
  std::atomic<int> burst_read{0};
  s.OnRead([&](int call) {
    if (call == 2) {  // the first poll after the backlog
      for (int i = 60; i < 130; ++i) Emit(*s.fx.outer, Ev("e" + std::to_string(i), At(1, 0, 1, i)));
      burst_read = call;
    }
  });
  s.Start(/*poll=*/20ms, /*heartbeat=*/1h);
  RawStream client(s.address);
  ASSERT_TRUE(client.ReadFrames(100)) << client.EventIds().size();
  std::vector<std::string> want = Range(10, 60);
  std::vector<std::string> burst = Range(80, 130);
  want.insert(want.end(), burst.begin(), burst.end());
  EXPECT_EQ(client.EventIds(), want);

  // Polls with nothing new send nothing; the next event comes alone.
  const int reads = s.Reads();
  ASSERT_TRUE(WaitUntil([&] { return s.Reads() >= reads + 3; }));
  Emit(*s.fx.outer, Ev("e130", At(1, 0, 2)));
  ASSERT_TRUE(client.ReadFrames(101));
  client.Drain(100ms);
  want.push_back("e130");
  EXPECT_EQ(client.EventIds(), want);

  // A reconnecting client gets the newest 50 again, whatever it saw before.
  RawStream again(s.address);
  ASSERT_TRUE(again.ReadFrames(50));
  EXPECT_EQ(again.EventIds(), Range(81, 131));
}

// When the cursor's event has left the ring, the next poll sends the ring's newest 50.
TEST(EventStreamTest, EvictedCursorSendsTheNewest50) {
  StreamServer s;
  s.UseRing(60);
  for (int i = 0; i < 5; ++i) Emit(s.sink(), Ev("e" + std::to_string(i), At(1, 0, 0, i)));
  s.OnRead([&](int call) {
    if (call == 2) {
      for (int i = 5; i < 65; ++i) Emit(s.sink(), Ev("e" + std::to_string(i), At(1, 0, 1, i)));
    }
  });
  s.Start(/*poll=*/20ms, /*heartbeat=*/1h);
  RawStream client(s.address);
  ASSERT_TRUE(client.ReadFrames(55));
  client.Drain(100ms);
  std::vector<std::string> want = Range(0, 5);
  std::vector<std::string> newest = Range(15, 65);
  want.insert(want.end(), newest.begin(), newest.end());
  EXPECT_EQ(client.EventIds(), want);
}

// The heartbeat is the comment ": ping" and a blank line, nothing else.
TEST(EventStreamTest, Heartbeat) {
  StreamServer s;
  s.Start(/*poll=*/1h, /*heartbeat=*/20ms);
  RawStream client(s.address);
  ASSERT_TRUE(client.ReadFrames(3));
  EXPECT_TRUE(client.body().starts_with(": ping\n\n: ping\n\n: ping\n\n")) << client.body();
  for (const Frame& f : client.Frames()) EXPECT_EQ(f.comment, ": ping");
}

// A client that goes away ends its stream (no write is needed to notice: the heartbeat is an
// hour away), and the count of open streams drops back.
TEST(EventStreamTest, ClientLeavingEndsTheStream) {
  StreamServer s;
  s.Start(/*poll=*/1h, /*heartbeat=*/1h);
  auto first = std::make_unique<RawStream>(s.address);
  RawStream second(s.address);
  ASSERT_TRUE(first->ReadHead());
  ASSERT_TRUE(second.ReadHead());
  EXPECT_EQ(s.a->open_streams.load(), 2);
  first.reset();
  EXPECT_TRUE(WaitUntil([&] { return s.a->open_streams.load() == 1; }));
  second.Close();
  EXPECT_TRUE(WaitUntil([&] { return s.a->open_streams.load() == 0; }));
}

// Stopping the server gracefully is not held up by open streams: they end at once and their
// clients see the answer finish.
TEST(EventStreamTest, ShutdownIsNotHeldUpByStreams) {
  StreamServer s;
  Emit(*s.fx.outer, Ev("e0", At(1, 0, 0)));
  s.Start(/*poll=*/1h, /*heartbeat=*/1h);
  RawStream first(s.address);
  RawStream second(s.address);
  ASSERT_TRUE(first.ReadFrames(1));
  ASSERT_TRUE(second.ReadFrames(1));
  ASSERT_EQ(s.a->open_streams.load(), 2);
  // Without the streams ending on their own the drain would run its whole minute and fail.
  EXPECT_TRUE(s.server().ShutdownAndWait(60s));
  EXPECT_EQ(s.a->open_streams.load(), 0);
  EXPECT_TRUE(first.ReadEnd());
  EXPECT_TRUE(second.ReadEnd());
  EXPECT_TRUE(first.last_chunk());
}

// HEAD answers the stream's headers and ends; no stream is opened.
TEST(EventStreamTest, HeadAnswersTheHeaders) {
  StreamServer s;
  Emit(*s.fx.outer, Ev("e0", At(1, 0, 0)));
  s.Start(/*poll=*/20ms, /*heartbeat=*/20ms);
  RawStream client(s.address, "HEAD");
  ASSERT_TRUE(client.ReadHead());
  EXPECT_TRUE(client.head().starts_with("HTTP/1.1 200 OK\r\n")) << client.head();
  EXPECT_NE(client.head().find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  client.Drain(150ms);
  EXPECT_TRUE(client.body().empty());
  EXPECT_EQ(s.a->open_streams.load(), 0);
}

}  // namespace
}  // namespace korvane::control
