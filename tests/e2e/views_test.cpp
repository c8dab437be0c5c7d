// The activity views of a standalone node, seen from outside: agent requests through the data
// plane show up in the event page, both audit export files, an open event stream and the session
// roster, and the node stops at once while a stream is still open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "harness.h"
#include "json/document.h"

namespace korvane::e2e {
namespace {

const std::string kPolicy = R"(version: "1.0"
id: e2e-views
name: end-to-end views
default_decision: allow
rules:
  - id: no-deploy
    when:
      action_types: [tool_call]
      targets: [deploy]
    decision: deny
    reason: deploys need a human
)";

// EventStream holds GET /api/events/stream open on a plain socket and collects the body as it
// arrives, undoing the chunked framing.
class EventStream {
 public:
  EventStream(const std::string& address, const std::string& token) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The admin server answers a loopback connection only when its Host names this machine.
    const std::string request = "GET /api/events/stream HTTP/1.1\r\nHost: " + address +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(request.size());
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // Until `done` holds, the answer ends or `limit` passes; whether `done` held.
  template <typename Pred>
  bool ReadUntil(Pred done, Timeout limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (eof_ || finished_) return false;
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
  bool HasHead() const { return !head_.empty(); }
  bool Finished() const { return finished_; }  // the final chunk came: a clean end
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  bool HasEvent(const std::string& id) const {
    return body_.find("id: " + id + "\ndata: {") != std::string::npos;
  }

 private:
  void Decode() {
    if (head_.empty()) {
      std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
    }
    while (!finished_) {
      std::size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) finished_ = true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string raw_, head_, body_;
  bool eof_ = false, finished_ = false;
};

std::string Str(const json::View& v, std::string_view key) {
  std::optional<json::View> f = v.Find(key);
  return f && f->is_string() ? f->GetString() : std::string();
}

std::int64_t Int(const json::View& v, std::string_view key) {
  std::optional<json::View> f = v.Find(key);
  return f ? f->GetInt64().value_or(-1) : -1;
}

TEST(ViewsTest, AgentRequestsShowUpInEveryView) {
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
  ASSERT_FALSE(op.empty());

  // The stream is open before anything happened: its headers come at once.
  EventStream stream(d.admin_listen(), op);
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(stream.ReadUntil([&] { return stream.HasHead(); })) << d.Transcript();
  EXPECT_TRUE(stream.head().starts_with("HTTP/1.1 200 OK\r\n")) << stream.head();
  EXPECT_NE(stream.head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(stream.head().find("\r\nConnection: keep-alive\r\n"), std::string::npos)
      << stream.head();

  // Three agent requests in two sessions; the answers name their events.
  struct Call {
    std::string tool, session;
    int status;
    std::string event_id;
  };
  std::vector<Call> calls = {{"read_file", "sess-one", 200, ""},
                             {"deploy", "sess-one", 403, ""},
                             {"list_dir", "sess-two", 200, ""}};
  for (Call& c : calls) {
    base::Result<HttpResponse> got = d.http().Post(
        d.DataURL("/hook/pretooluse"), "{\"tool\":\"" + c.tool + "\",\"arguments\":{}}",
        {Bearer(agent), {"Content-Type", "application/json"}, {"X-Korvane-Session-Id", c.session}});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->status, c.status) << got->body;
    base::Result<json::Document> doc = json::Parse(std::string_view(got->body));
    ASSERT_TRUE(doc) << got->body;
    json::View root = doc->root();
    if (c.status == 403) root = *root.Find("korvane");
    c.event_id = Str(root, "event_id");
    ASSERT_FALSE(c.event_id.empty()) << got->body;
  }

  // The open stream carries all three within a poll.
  EXPECT_TRUE(stream.ReadUntil([&] {
    for (const Call& c : calls) {
      if (!stream.HasEvent(c.event_id)) return false;
    }
    return true;
  })) << stream.body();

  // The event page, newest first.
  base::Result<HttpResponse> page = d.http().Get(d.AdminURL("/api/events"), {Bearer(op)});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->status, 200) << page->body;
  base::Result<json::Document> page_doc = json::Parse(std::string_view(page->body));
  ASSERT_TRUE(page_doc) << page->body;
  EXPECT_EQ(Int(page_doc->root(), "count"), 3) << page->body;
  std::vector<std::string> ids;
  for (json::View e : page_doc->root().Find("events")->Elements()) ids.push_back(Str(e, "event_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{calls[2].event_id, calls[1].event_id, calls[0].event_id}));
  base::Result<HttpResponse> denied =
      d.http().Get(d.AdminURL("/api/events?decision=deny"), {Bearer(op)});
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_NE(denied->body.find("\"rule_id\":\"no-deploy\""), std::string::npos) << denied->body;
  EXPECT_NE(denied->body.find("\"count\":1,"), std::string::npos) << denied->body;

  // Both export files.
  base::Result<HttpResponse> csv =
      d.http().Get(d.AdminURL("/api/audit/export?format=csv"), {Bearer(op)});
  ASSERT_TRUE(csv) << csv.error().message();
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->header.Get("Content-Disposition"), "attachment; filename=korvane-audit.csv");
  std::vector<std::string_view> lines = base::Split(csv->body, "\n");
  ASSERT_EQ(lines.size(), 5u) << csv->body;  // header, three rows, and nothing after the last LF
  EXPECT_EQ(lines[0],
            "timestamp,principal,action_type,target,decision,would_be,rule_id,policy_version,"
            "latency_ms,data_classes,reason");
  EXPECT_TRUE(base::Contains(lines[1], ",tool_call,list_dir,allow,")) << lines[1];
  EXPECT_TRUE(base::Contains(lines[2], ",tool_call,deploy,deny,,no-deploy,0,")) << lines[2];
  EXPECT_TRUE(base::HasSuffix(lines[2], ",deploys need a human")) << lines[2];
  EXPECT_TRUE(base::Contains(lines[3], ",tool_call,read_file,allow,")) << lines[3];
  EXPECT_EQ(lines[4], "");
  base::Result<HttpResponse> file = d.http().Get(d.AdminURL("/api/audit/export"), {Bearer(op)});
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header.Get("Content-Disposition"), "attachment; filename=korvane-audit.json");
  base::Result<json::Document> file_doc = json::Parse(std::string_view(file->body));
  ASSERT_TRUE(file_doc) << file->body;
  EXPECT_EQ(Int(file_doc->root(), "count"), 3);
  EXPECT_EQ(file_doc->root().Find("events")->size(), 3u);

  // The session roster and one session's timeline, by the session ids the agent sent.
  base::Result<HttpResponse> roster = d.http().Get(d.AdminURL("/api/sessions"), {Bearer(op)});
  ASSERT_TRUE(roster) << roster.error().message();
  base::Result<json::Document> roster_doc = json::Parse(std::string_view(roster->body));
  ASSERT_TRUE(roster_doc) << roster->body;
  EXPECT_EQ(Int(roster_doc->root(), "count"), 2) << roster->body;
  std::set<std::string> sessions;
  for (json::View s : roster_doc->root().Find("sessions")->Elements()) {
    sessions.insert(Str(s, "session_id"));
    if (Str(s, "session_id") == "sess-one") {
      EXPECT_EQ(Int(s, "action_count"), 2);
      EXPECT_EQ(Int(*s.Find("decisions"), "deny"), 1);
      EXPECT_EQ(Int(*s.Find("decisions"), "allow"), 1);
    }
  }
  EXPECT_EQ(sessions, (std::set<std::string>{"sess-one", "sess-two"}));
  base::Result<HttpResponse> detail =
      d.http().Get(d.AdminURL("/api/sessions/sess-one"), {Bearer(op)});
  ASSERT_TRUE(detail) << detail.error().message();
  ASSERT_EQ(detail->status, 200) << detail->body;
  base::Result<json::Document> detail_doc = json::Parse(std::string_view(detail->body));
  ASSERT_TRUE(detail_doc) << detail->body;
  EXPECT_EQ(Int(detail_doc->root(), "count"), 2);
  std::vector<std::string> timeline;
  for (json::View e : detail_doc->root().Find("events")->Elements()) {
    timeline.push_back(Str(e, "event_id"));
  }
  EXPECT_EQ(timeline, (std::vector<std::string>{calls[0].event_id, calls[1].event_id}));

  // Stopping the node with the stream open: the stream ends cleanly (its final chunk, not a cut
  // connection, which is what an admin server drain running out would give) and the node exits.
  std::optional<ExitStatus> st = d.Stop(60s);
  ASSERT_TRUE(st) << d.Transcript();
  EXPECT_TRUE(st->Is(0)) << st->String() << "\n" << d.Transcript();
  EXPECT_TRUE(stream.ReadUntil([&] { return stream.Finished(); })) << stream.body();
  EXPECT_TRUE(stream.Finished());
}

}  // namespace
}  // namespace korvane::e2e
