/*
 * Checks the parts of the managed loop that can be driven without Run: the cursor search, the node
 * name, and the telemetry step against a fake control plane in a child process. The fixture
 * enrolls a real client with that process, fills a ring of ten events by hand and calls
 * telemetryStep directly, so no ticker or timing is involved. What was sent is read back from the
 * fake as batches of event ids, and failures are read from captured log lines. The telemetry test
 * is one long sequence in which each stage starts from the cursor and ring left by the stage
 * before.
 */
#include "cmd/quellor/managed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/quellor/daemon.h"
#include "json/document.h"
#include "net/client.h"

extern char** environ;

namespace korvane::cmd {
namespace {

// Sets nothing but event_id, the one field that afterID looks at.
std::vector<events::Event> Events(std::initializer_list<std::string_view> ids) {
  std::vector<events::Event> out;
  for (std::string_view id : ids) {
    events::Event e;
    e.event_id = std::string(id);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> Ids(const std::vector<events::Event>& events) {
  std::vector<std::string> out;
  for (const events::Event& e : events) out.push_back(e.event_id);
  return out;
}

TEST(AfterIDTest, Table) {
  const std::vector<events::Event> ring = Events({"a", "b", "c", "b", "d"});
  struct Case {
    std::string_view id;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"a", "b", "c", "b", "d"}},
      {"a", {"b", "c", "b", "d"}},
      {"b", {"c", "b", "d"}},  // the first event with the id counts
      {"d", {}},
      {"gone", {"a", "b", "c", "b", "d"}},  // no longer in the ring: all of it
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(afterID(ring, c.id)), c.want) << c.id;
  EXPECT_TRUE(afterID({}, "a").empty());
}

TEST(ManagedNodeNameTest, ConfiguredNameOrHostName) {
  EXPECT_EQ(managedNodeName("edge-7"), "edge-7");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(managedNodeName(""), host);
}

// The project's fake control plane (tests/fakes/control_plane.py) as a child process.
class FakeControlPlane {
 public:
  FakeControlPlane() {
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    if (source == nullptr) throw std::runtime_error("KORVANE_SOURCE_DIR is not set");
    const std::string script = std::string(source) + "/tests/fakes/control_plane.py";
    int err[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 2 does survive the exec.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               const_cast<char*>(script.c_str()), nullptr};
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // With the parent's write end closed next, the child holds the last one, so a child that dies
    // early makes the read below return 0 instead of blocking for ever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn python3");
    std::string seen;
    char buf[256];
    // One read may return part of a line, so the pieces are gathered until the newline arrives.
    while (seen.find('\n') == std::string::npos) {
      ssize_t n = ::read(err[0], buf, sizeof(buf));
      if (n <= 0) throw std::runtime_error("the fake control plane ended: " + seen);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // The read end stays open for the life of the object, because the child's later writes to
    // standard error would fail without a reader.
    err_fd_ = err[0];
    if (!seen.starts_with("ready ")) throw std::runtime_error("unexpected: " + seen);
    // For "ready 40123" and a newline, substr(6) leaves the port with its newline, and TrimSpace
    // reduces that to 40123.
    url_ = "http://127.0.0.1:" + std::string(base::TrimSpace(seen.substr(6)));
  }
  ~FakeControlPlane() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(err_fd_);
  }

  const std::string& url() const { return url_; }

  // The route is quoted by %q, while answers_json goes in as it stands and so must already be a
  // JSON array.
  void Script(std::string_view route, std::string_view answers_json) {
    Call("POST", "/__script", base::Sprintf(R"({"route":%q,"answers":%s})", route, answers_json));
  }
  // The event ids of each batch posted to /v1/telemetry, in arrival order.
  std::vector<std::vector<std::string>> Batches() {
    std::vector<std::vector<std::string>> out;
    base::Result<json::Document> doc = json::Parse(Call("GET", "/__received", ""));
    if (!doc) throw std::runtime_error("bad /__received");
    for (json::View r : doc->root().Elements()) {
      // Other requests, such as the fixture's enrolment, are passed over, so the number of batches
      // equals the number of telemetry posts, refused ones included.
      if (r.Find("path")->GetString() != "/v1/telemetry") continue;
      base::Result<json::Document> batch = json::Parse(r.Find("body")->GetString());
      std::vector<std::string> ids;
      // A body that does not parse still adds an empty batch, which keeps that count right.
      if (batch) {
        for (json::View e : batch->root().Elements())
          ids.push_back(e.Find("event_id")->GetString());
      }
      out.push_back(std::move(ids));
    }
    return out;
  }

 private:
  std::string Call(std::string method, std::string path, std::string body) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = url_ + path;
    req.body = std::move(body);
    base::Result<net::BufferedResponse> resp = http_.Do(std::move(req), 64 << 20);
    if (!resp || resp->status != 200) throw std::runtime_error("fake control plane call " + path);
    return resp->body;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string url_;
  net::BlockingClient http_;
};

// The telemetry step over a ring that the test fills itself, against the fake control plane.
class TelemetryStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-managed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp replaces the X characters inside tmpl, so the name can be taken only after the call.
    dir_ = tmpl;
    auto opened = policystore::Store::Open(dir_ + "/store", kManagedBootstrapPolicy, {});
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::shared_ptr<policystore::Store>(std::move(opened->store));
    crypto::Bytes salt(32);
    std::iota(salt.begin(), salt.end(), 0);
    client_ = cloud::NewClient(fake_.url(), "enroll-token", "node", salt);
    // Run is not used in these tests, so the enrolment it would have made is done here.
    ASSERT_TRUE(client_->Enroll());
    logger_.SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // The callbacks do nothing because telemetryStep calls neither of them.
    ManagedDataPlane none{[](const std::string&) {},
                          [](std::shared_ptr<const policy::ManifestPolicy>) {}};
    sync_ = std::make_unique<ManagedSync>(client_, store_, ring_, none, config{}, logger_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Emit(std::string id, std::string_view action = "tool_call") {
    events::Event e;
    e.schema_version = "1.4.0";
    e.event_id = std::move(id);
    e.timestamp = base::Now();
    e.principal = "agent";
    e.action_type = std::string(action);
    e.target = "search";
    e.decision = "allow";
    ASSERT_TRUE(ring_->Emit(e));
  }
  bool Logged(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order: sync_ goes before the logger it refers to, and the
  // fake process ends last, after the client that talks to it.
  FakeControlPlane fake_;
  std::string dir_;
  std::shared_ptr<policystore::Store> store_;
  std::shared_ptr<events::RingSink> ring_ = events::NewRingSink(10);
  std::shared_ptr<cloud::Client> client_;
  base::Logger logger_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<ManagedSync> sync_;
};

using Batch = std::vector<std::string>;

TEST_F(TelemetryStepTest, CursorFollowsSuccessfulPushes) {
  sync_->telemetryStep();  // an empty ring: nothing to send
  EXPECT_TRUE(fake_.Batches().empty());

  // Ten events fill the ring exactly, so all of them are still there for the first push.
  for (int i = 0; i < 10; ++i) Emit("e" + std::to_string(i));
  sync_->telemetryStep();
  ASSERT_EQ(fake_.Batches().size(), 1u);
  EXPECT_EQ(fake_.Batches()[0].size(), 10u);
  EXPECT_EQ(sync_->cursor(), "e9");

  // These three push e0 to e2 out of the ring, but the cursor's e9 remains, so only the events
  // after it are sent.
  for (int i = 10; i < 13; ++i) Emit("e" + std::to_string(i));
  sync_->telemetryStep();
  ASSERT_EQ(fake_.Batches().size(), 2u);
  EXPECT_EQ(fake_.Batches()[1], (Batch{"e10", "e11", "e12"}));

  sync_->telemetryStep();  // nothing new: no request
  EXPECT_EQ(fake_.Batches().size(), 2u);

  // A failed push leaves the cursor; the next offers the same events and the newer ones.
  fake_.Script("/v1/telemetry", R"([{"status":503,"json":{"error":"busy"}}])");
  Emit("e13");
  Emit("e14");
  sync_->telemetryStep();
  EXPECT_TRUE(Logged(
      "telemetry push failed (will retry next flush): control plane POST /v1/telemetry: HTTP 503"));
  EXPECT_EQ(sync_->cursor(), "e12");
  fake_.Script("/v1/telemetry", R"([{"status":200,"json":{"accepted":0}}])");
  Emit("e15");
  sync_->telemetryStep();
  // The refused post was recorded too, which makes four batches: two from before, the 503 and this
  // one.
  ASSERT_EQ(fake_.Batches().size(), 4u);
  EXPECT_EQ(fake_.Batches()[2], (Batch{"e13", "e14"}));
  EXPECT_EQ(fake_.Batches()[3], (Batch{"e13", "e14", "e15"}));
  EXPECT_EQ(sync_->cursor(), "e15");  // the accepted count is not looked at

  // Only operator changes since the last push: nothing is sent, yet the cursor moves past them.
  Emit("c1", "policy_change");
  Emit("c2", "policy_change");
  // The client reports success without making a request here, and telemetryStep then takes the
  // last event's id as it does after any success.
  sync_->telemetryStep();
  EXPECT_EQ(fake_.Batches().size(), 4u);
  EXPECT_EQ(sync_->cursor(), "c2");
  Emit("e16");
  sync_->telemetryStep();
  ASSERT_EQ(fake_.Batches().size(), 5u);
  EXPECT_EQ(fake_.Batches()[4], (Batch{"e16"}));

  // The last pushed event has left the ring (more than its 10 newer events): all of it is sent.
  for (int i = 17; i < 28; ++i) Emit("e" + std::to_string(i));
  // Eleven new events leave e18 to e27 in the ring. The cursor's e16 is gone, so afterID returns
  // all ten; e17 was displaced before this push and is in no batch.
  sync_->telemetryStep();
  ASSERT_EQ(fake_.Batches().size(), 6u);
  EXPECT_EQ(fake_.Batches()[5].size(), 10u);
  EXPECT_EQ(fake_.Batches()[5].front(), "e18");
}

}  // namespace
}  // namespace korvane::cmd
