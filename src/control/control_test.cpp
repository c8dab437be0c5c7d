// What every route of the control API shares, tested over HTTP on loopback against the real
// policy store, audit log and ring: the body decoder, the answer writer, the evidence writer and
// its ids, the change mutex and the conditional commit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "control/api.h"
#include "control/testing.h"
#include "events/event.h"
#include "json/document.h"
#include "json/record.h"
#include "json/value.h"
#include "net/executor.h"
#include "net/server.h"
#include "policystore/store.h"

namespace korvane::control {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using testing::FixtureOptions;
using testing::kOperator;

std::string ErrorBody(std::string_view message) {
  json::Value v;
  v.Set("error", json::Value(message));
  return *v.ToJSON() + "\n";
}

std::string PolicyText(std::string_view id, std::string_view rules = "[]") {
  return "id: " + std::string(id) + "\ndefault_decision: allow\nrules: " + std::string(rules) + "\n";
}

std::string CommitBody(std::string_view yaml, std::string_view reason) {
  json::Value v;
  v.Set("yaml", json::Value(yaml));
  v.Set("reason", json::Value(reason));
  return *v.ToJSON();
}

// ---- decode ----

struct Target {
  std::string yaml;
  std::int64_t version = 0;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("yaml", &Target::yaml), json::Field("version", &Target::version),
                      json::Field("reason", &Target::reason)};
  }
};

// Serves POST /decode: the decoded target echoed back, or decode's own refusal.
net::Handler DecodeEcho(std::shared_ptr<api> a) {
  return [a](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    Target t;
    auto decoding = a->decode(w, r, t);
    if (!co_await std::move(decoding)) co_return;
    auto answer = api::writeJSON(w, 200, t);
    co_await std::move(answer);
  };
}

std::string Padded(std::size_t total) {
  // {"yaml":"aaa…"} of exactly `total` bytes.
  const std::string head = "{\"yaml\":\"", tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

TEST(DecodeTest, Table) {
  Fixture fx;
  fx.Serve(DecodeEcho(std::make_shared<api>(fx.deps)));
  const std::string invalid = ErrorBody("invalid JSON body");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;  // empty: only the status is checked
  } cases[] = {
      {"empty body", "", 400, invalid},
      {"white space only", " \n", 400, invalid},
      {"null", "null", 200, R"({"yaml":"","version":0,"reason":""})" "\n"},
      {"exact keys", R"({"yaml":"y","version":3,"reason":"r"})", 200,
       R"({"yaml":"y","version":3,"reason":"r"})" "\n"},
      {"keys in another letter case", R"({"YAML":"y","Version":4,"REASON":"r"})", 200,
       R"({"yaml":"y","version":4,"reason":"r"})" "\n"},
      {"an exact match and a folded one: the last wins", R"({"YAML":"folded","yaml":"exact"})",
       200, R"({"yaml":"exact","version":0,"reason":""})" "\n"},
      {"a long s folds to s", "{\"rea\xC5\xBFon\":\"r\"}", 200,
       R"({"yaml":"","version":0,"reason":"r"})" "\n"},
      {"unknown keys ignored", R"({"other":[1,{"x":2}],"yaml":"y"})", 200,
       R"({"yaml":"y","version":0,"reason":""})" "\n"},
      {"text after the value ignored", R"({"yaml":"y"} and then {not json)", 200,
       R"({"yaml":"y","version":0,"reason":""})" "\n"},
      {"a wrong type", R"({"yaml":5})", 400, invalid},
      {"1.0 for an integer", R"({"version":1.0})", 400, invalid},
      {"an integer too large", R"({"version":9223372036854775808})", 400, invalid},
      {"not an object", "12", 400, invalid},
      {"malformed", R"({"yaml":)", 400, invalid},
      {"a value of exactly 1 MiB", Padded(1 << 20), 200, ""},
      {"one byte more", Padded((1 << 20) + 1), 400, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Response got = fx.Post("/decode", c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    if (!c.answer.empty()) EXPECT_EQ(got.body, c.answer);
  }
}

// A raw connection: what the server reads of a body it does not want is visible only below the
// HTTP client.
class RawConn {
 public:
  explicit RawConn(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const std::size_t colon = address.rfind(':');
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{30, 0};  // a bound only a hang reaches
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  // Sends all of `data`; false once the peer has stopped taking it.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// A small value followed by far more than 1 MiB: the value is taken, the rest never read, and
// the connection ends after the answer instead of being drained.
TEST(DecodeTest, BytesAfterTheValueAreNeverRead) {
  Fixture fx;
  fx.Serve(DecodeEcho(std::make_shared<api>(fx.deps)));
  constexpr std::size_t kTrailing = 256u << 20;
  const std::string value = R"({"yaml":"small"})";
  RawConn conn(fx.address());
  ASSERT_TRUE(conn.Send("POST /decode HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(value.size() + kTrailing) + "\r\n\r\n" + value));
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < kTrailing / block.size(); ++i) {
      if (!conn.Send(block)) return;
      sent += block.size();
    }
  });
  std::string answer = conn.ReadAll();
  sender.join();
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\n\r\n{\"yaml\":\"small\",\"version\":0,\"reason\":\"\"}\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // The server closed with most of the body unsent: nobody read it.
  EXPECT_LT(sent.load(), kTrailing);
}

// A body is read as JSON only when it says it is: a page of another site can post a form or
// text/plain without asking the browser's permission, but not application/json.
TEST(DecodeTest, ABodyThatIsNotSaidToBeJSONIsRefusedUnread) {
  Fixture fx;
  fx.Serve(DecodeEcho(std::make_shared<api>(fx.deps)));
  const std::string body = R"({"yaml":"y"})";
  const std::string refused = ErrorBody("Content-Type must be application/json");
  const std::string echoed = R"({"yaml":"y","version":0,"reason":""})" "\n";
  struct Case {
    std::string content_type;  // "-" sends none
    int status;
    std::string answer;
  } cases[] = {
      {"application/json", 200, echoed},
      {"application/json; charset=utf-8", 200, echoed},
      {"Application/JSON ;charset=UTF-8", 200, echoed},
      {"-", 415, refused},
      {"text/plain", 415, refused},
      {"text/plain;charset=UTF-8", 415, refused},
      {"application/x-www-form-urlencoded", 415, refused},
      {"multipart/form-data; boundary=x", 415, refused},
      {"application/jsonp", 415, refused},
      {"application/json-seq", 415, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    net::Header h;
    // The fixture adds application/json to an untyped body: "-" sends an empty type instead,
    // which the server reads as none.
    h.Set("Content-Type", c.content_type == "-" ? "" : c.content_type);
    testing::Response got = fx.Do("POST", "/decode", body, testing::kOperatorToken, h);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
  // Without a body the type does not matter: an empty body is the decoder's own refusal.
  net::Header plain;
  plain.Set("Content-Type", "text/plain");
  EXPECT_EQ(fx.Do("POST", "/decode", "", testing::kOperatorToken, plain).status, 400);
}

// A route whose feature is absent answers its feature answer whatever the body: resolve without
// an escalation manager.
TEST(DecodeTest, FeatureCheckComesBeforeTheBody) {
  FixtureOptions o;
  o.no_escalations = true;
  Fixture fx(o);
  fx.Start();
  for (std::string body : {"", "not json", "{\"id\":"}) {
    testing::Response got = fx.Post("/api/escalations/resolve", body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{\"available\":false}\n");
  }
}

// ---- writeJSON ----

struct Ordered {
  std::string zeta;
  std::map<std::string, int> alpha;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("zeta", &Ordered::zeta), json::Field("alpha", &Ordered::alpha)};
  }
};

TEST(WriteJSONTest, Forms) {
  Fixture fx;
  fx.Serve([](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/value") {
      json::Value v;
      v.Set("z", json::Value("<b>&</b>"));
      v.Set("a", json::Value(json::Value::Object{{"y", 1}, {"x", 2}}));
      auto answer = api::writeJSON(w, 201, v);
      co_await std::move(answer);
    } else if (r.Path() == "/record") {
      Ordered o{"\u2028", {{"b", 2}, {"a", 1}}};
      auto answer = api::writeJSON(w, 200, o);
      co_await std::move(answer);
    } else {
      json::Value v;
      v.Set("n", json::Value(std::numeric_limits<double>::quiet_NaN()));
      auto answer = api::writeJSON(w, 202, v);
      co_await std::move(answer);
    }
  });
  testing::Response value = fx.Get("/value");
  EXPECT_EQ(value.status, 201);
  EXPECT_EQ(value.header.Get("Content-Type"), "application/json");
  // Map keys sorted at every level, HTML characters escaped, one final line feed.
  EXPECT_EQ(value.body, R"({"a":{"x":2,"y":1},"z":"\u003cb\u003e\u0026\u003c/b\u003e"})" "\n");

  testing::Response record = fx.Get("/record");
  // A record keeps its declaration order; its maps are sorted.
  EXPECT_EQ(record.body, R"({"zeta":"\u2028","alpha":{"a":1,"b":2}})" "\n");

  testing::Response nan = fx.Get("/nan");
  EXPECT_EQ(nan.status, 202);
  EXPECT_EQ(nan.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(nan.body, "");
}

// ---- evidence ----

// The clock of these tests returns local time (an hour east of UTC): evidence is stamped in UTC.
base::Time LocalClock() { return base::Time::FromUnix(1700000000, 5, 3600); }

TEST(EvidenceTest, GoldenLine) {
  Fixture fx;
  fx.deps.Now = LocalClock;
  fx.deps.NewID = [] { return "ev-0001"; };
  api a(fx.deps);
  policystore::VersionMeta record;
  record.version = 7;
  record.reason = "tighten <egress>";
  record.author = "ignored";
  auto write = a.audit("alice", record, "policy commit requested (pre-activation): tighten");
  std::future<base::Status> done =
      asio::co_spawn(net::BlockingPool(), std::move(write), asio::use_future);
  ASSERT_TRUE(done.get());
  std::vector<std::string> lines = fx.AuditLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"schema_version":"1.4.0","event_id":"ev-0001","trace_id":"","correlation_id":"",)"
            R"("timestamp":"2023-11-14T22:13:20.000000005Z","principal":"alice",)"
            R"("action_type":"policy_change","target":"policy",)"
            R"("request_summary":"policy commit requested (pre-activation): tighten",)"
            R"("content_sha256":"","request_bytes":0,"decision":"allow",)"
            R"("decision_reason":"tighten \u003cegress\u003e","latency_ms":0,"policy_version":7})");
  // The ring behind the same sink holds it too.
  ASSERT_EQ(fx.Evidence().size(), 1u);
  EXPECT_EQ(fx.Evidence()[0].event_id, "ev-0001");

  Deps none = fx.deps;
  none.Audit = nullptr;
  api without(none);
  auto refused = without.audit("alice", record, "s");
  std::future<base::Status> failed =
      asio::co_spawn(net::BlockingPool(), std::move(refused), asio::use_future);
  base::Status st = failed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audit sink not configured");
  EXPECT_EQ(fx.AuditLogLines().size(), 1u);
}

TEST(EvidenceTest, IdSource) {
  Fixture fx;
  std::int64_t ns = 1'000'000'000;  // one second after the epoch
  fx.deps.Now = [&ns] { return base::Time::FromUnixNano(ns); };
  api a(fx.deps);
  EXPECT_EQ(a.id(), "pc-gjdgxs");
  // The same reading, and then a clock that went back: never the same id twice.
  EXPECT_EQ(a.id(), "pc-gjdgxt");
  ns = 5;
  EXPECT_EQ(a.id(), "pc-gjdgxu");
  ns = 2'000'000'000;
  EXPECT_EQ(a.id(), "pc-x2qxvk");

  std::int64_t before = -1'000'000'000;
  fx.deps.Now = [&before] { return base::Time::FromUnixNano(before); };
  api early(fx.deps);
  EXPECT_EQ(early.id(), "pc--gjdgxs");

  fx.deps.NewID = [] { return "given"; };
  api given(fx.deps);
  EXPECT_EQ(given.id(), "given");
  EXPECT_EQ(given.id(), "given");
}

// A sink in front of the fixture's audit sink that records the store's version at each write
// (before or after the commit) and can be told to fail.
class WatchingSink final : public events::Sink {
 public:
  WatchingSink(std::shared_ptr<events::Sink> inner, std::shared_ptr<policystore::Store> store)
      : inner_(std::move(inner)), store_(std::move(store)) {}
  base::Status Emit(const events::Event& e) override {
    {
      std::lock_guard<std::mutex> guard(mu_);
      versions_at_write_.push_back(store_->CurrentVersion());
    }
    if (fail_next_.exchange(false)) return base::Fail("disk full");
    return inner_->Emit(e);
  }
  base::Status Close() override { return {}; }
  void FailNext() { fail_next_ = true; }
  std::vector<std::int64_t> VersionsAtWrite() {
    std::lock_guard<std::mutex> guard(mu_);
    return versions_at_write_;
  }

 private:
  std::shared_ptr<events::Sink> inner_;
  std::shared_ptr<policystore::Store> store_;
  std::atomic<bool> fail_next_{false};
  std::mutex mu_;
  std::vector<std::int64_t> versions_at_write_;
};

// Evidence of a commit is written before it (with the version it will get), evidence of a rules
// update after it (with the version it got); a failed write before a change answers 503 and
// changes nothing, and the change mutex is free again afterwards.
TEST(EvidenceTest, PlacementAndFailedWrites) {
  Fixture fx;
  auto watching = std::make_shared<WatchingSink>(fx.outer, fx.store);
  fx.deps.Audit = watching;
  fx.Start();

  testing::Response commit = fx.Post("/api/policy", CommitBody(PolicyText("p2"), "why"));
  ASSERT_EQ(commit.status, 200) << commit.body;
  testing::Response rules = fx.Post("/api/rules", R"({"preset":"strict"})");
  ASSERT_EQ(rules.status, 200) << rules.body;
  EXPECT_EQ(watching->VersionsAtWrite(), (std::vector<std::int64_t>{1, 3}));
  std::vector<events::Event> ev = fx.Evidence();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].policy_version, 2);
  EXPECT_EQ(ev[0].request_summary, "policy commit requested (pre-activation): why");
  EXPECT_EQ(ev[0].principal, kOperator);
  EXPECT_EQ(ev[1].policy_version, 3);
  EXPECT_EQ(ev[1].request_summary, "rules updated via plain-language controls");

  // A failed write before a commit or a rollback: 503, nothing committed.
  watching->FailNext();
  testing::Response refused = fx.Post("/api/policy", CommitBody(PolicyText("p4"), "x"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, ErrorBody("failed to persist policy audit evidence"));
  watching->FailNext();
  refused = fx.Post("/api/policy/rollback", R"({"version":1})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, ErrorBody("failed to persist policy audit evidence"));
  EXPECT_EQ(fx.store->CurrentVersion(), 3);
  EXPECT_EQ(fx.store->History().size(), 3u);
  // A failed write after a rules update is ignored: the change stands.
  watching->FailNext();
  rules = fx.Post("/api/rules", R"({"preset":"recommended"})");
  EXPECT_EQ(rules.status, 200);
  EXPECT_EQ(fx.store->CurrentVersion(), 4);
  // The mutex was released on every way out: the next commit goes through.
  commit = fx.Post("/api/policy", CommitBody(PolicyText("p5"), ""));
  EXPECT_EQ(commit.status, 200);
  EXPECT_EQ(fx.store->CurrentVersion(), 5);
}

TEST(EvidenceTest, WithoutAuditSink) {
  FixtureOptions o;
  o.no_audit = true;
  Fixture fx(o);
  fx.Start();
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/policy", CommitBody(PolicyText("p2"), "")},
           {"/api/policy/rollback", R"({"version":1})"}}) {
    testing::Response got = fx.Post(path, body);
    EXPECT_EQ(got.status, 503) << path;
    EXPECT_EQ(got.body, ErrorBody("failed to persist policy audit evidence")) << path;
  }
  EXPECT_EQ(fx.store->CurrentVersion(), 1);
  testing::Response rules = fx.Post("/api/rules", R"({"preset":"strict"})");
  EXPECT_EQ(rules.status, 200);
  EXPECT_EQ(fx.store->CurrentVersion(), 2);
  EXPECT_TRUE(fx.AuditLogLines().empty());
}

// Holds the first write until a second request is on its way to the change mutex.
class GateSink final : public events::Sink {
 public:
  GateSink(std::shared_ptr<events::Sink> inner, std::function<bool()> open)
      : inner_(std::move(inner)), open_(std::move(open)) {}
  base::Status Emit(const events::Event& e) override {
    if (!held_.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!open_() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    }
    return inner_->Emit(e);
  }
  base::Status Close() override { return {}; }

 private:
  std::shared_ptr<events::Sink> inner_;
  std::function<bool()> open_;
  std::atomic<bool> held_{false};
};

TEST(EvidenceTest, TwoCommitsAtOnceAreAnsweredInTurn) {
  Fixture fx;
  fx.deps.Audit = std::make_shared<GateSink>(fx.outer, [&fx] { return fx.AuthCalls() >= 2; });
  fx.Start();
  auto first = std::async(std::launch::async, [&] {
    return fx.Post("/api/policy", CommitBody(PolicyText("first"), "one"));
  });
  auto second = std::async(std::launch::async, [&] {
    return fx.Post("/api/policy", CommitBody(PolicyText("second"), "two"));
  });
  testing::Response a = first.get(), b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  std::set<std::int64_t> answered = {a.Json().root().Find("version")->GetInt64().value(),
                                     b.Json().root().Find("version")->GetInt64().value()};
  EXPECT_EQ(answered, (std::set<std::int64_t>{2, 3}));
  // Each evidence event names the version its own commit got: the second was built after the
  // first's commit.
  std::vector<events::Event> ev = fx.Evidence();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].policy_version, 2);
  EXPECT_EQ(ev[1].policy_version, 3);
  for (const policystore::VersionMeta& m : fx.store->History()) {
    if (m.version == 1) continue;
    const events::Event& e = ev[static_cast<std::size_t>(m.version - 2)];
    EXPECT_EQ(e.decision_reason, m.reason) << m.version;
  }
}

// ---- the change mutex ----

TEST(AsyncMutexTest, WaitersQueueWithoutBlockingTheirThread) {
  net::Executor io(1);  // one I/O thread: a blocking wait would stall everything
  io.Start();
  AsyncMutex m;
  std::vector<int> order;
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  std::optional<AsyncMutex::Guard> held = m.TryLock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(m.TryLock().has_value());
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io.Get(),
        [&, i]() -> asio::awaitable<void> {
          auto locking = m.Lock();
          {
            AsyncMutex::Guard g = co_await std::move(locking);
            order.push_back(i);
          }
          // Told only once its guard is gone, so the last waiter has released the mutex.
          if (++finished == 3) all_done.set_value();
        },
        asio::detached);
  }
  // The waiters are parked; the thread still runs other work.
  std::promise<void> ran;
  asio::post(io.Get(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(order.empty());
  held.reset();  // released: the waiters run in the order they asked
  EXPECT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(m.TryLock().has_value());
  io.Stop();
  io.Join();
}

// ---- the conditional commit ----

// Serves POST /change: adds one rule to the current policy through commitRebuilt, writing an
// evidence event before each commit as the routes whose evidence precedes the change do.
// `between` runs after each build, where another writer may get in.
net::Handler RuleAdder(std::shared_ptr<api> a, std::function<void(int build)> between) {
  return [a, between](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    auto locking = a->mutation.Lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    int builds = 0;
    ChangeBuilder build = [&](std::int64_t version, std::string yaml) -> asio::awaitable<BuiltChange> {
      policystore::VersionMeta record;
      record.version = version + 1;
      auto evidence = a->audit(std::string(kOperator), record, "adding rule-op");
      base::Status written = co_await std::move(evidence);
      EXPECT_TRUE(written);
      BuiltChange change;
      change.yaml = yaml + "  - id: rule-op\n    decision: deny\n    when: {targets: [\"op\"]}\n";
      change.reason = "op";
      between(++builds);
      co_return change;
    };
    auto committing = a->commitRebuilt(w, "alice", std::move(build));
    base::Result<std::optional<policystore::VersionMeta>> done = co_await std::move(committing);
    if (!done) {
      auto answer = api::writeError(w, 400, done.error().message());
      co_await std::move(answer);
      co_return;
    }
    if (!*done) co_return;
    json::Value v;
    v.Set("version", json::Value((*done)->version));
    auto answer = api::writeJSON(w, 200, v);
    co_await std::move(answer);
  };
}

const std::string kRulesSeed = PolicyText("p-race", "\n  - id: rule-seed\n    decision: allow\n    when: {targets: [\"seed\"]}");

std::string CliText(int n) {
  return kRulesSeed + "  - id: rule-cli-" + std::to_string(n) +
         "\n    decision: deny\n    when: {targets: [\"cli\"]}\n";
}

TEST(CommitRebuiltTest, AnotherWriterOnceIsBuiltUpon) {
  FixtureOptions o;
  o.seed = kRulesSeed;
  Fixture fx(o);
  std::unique_ptr<policystore::Store> cli = fx.OpenSecondStore();
  fx.Serve(RuleAdder(std::make_shared<api>(fx.deps), [&](int build) {
    if (build == 1) {
      // `quellor policy apply` lands between the read and the commit.
      ASSERT_TRUE(cli->Commit(CliText(1), "cli", "applied"));
    }
  }));
  testing::Response got = fx.Post("/change", "");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"version\":3}\n");
  const std::string final_text = fx.store->CurrentYAML();
  EXPECT_NE(final_text.find("rule-cli-1"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("rule-op"), std::string::npos) << final_text;
  std::vector<policystore::VersionMeta> h = fx.store->History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].author, "alice");
  EXPECT_EQ(h[2].parent, 2);
  // The evidence that precedes the commit was written again for the rebuilt change.
  std::vector<events::Event> ev = fx.Evidence();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].policy_version, 2);
  EXPECT_EQ(ev[1].policy_version, 3);
}

TEST(CommitRebuiltTest, AnotherWriterTwiceAnswers409) {
  FixtureOptions o;
  o.seed = kRulesSeed;
  Fixture fx(o);
  std::unique_ptr<policystore::Store> cli = fx.OpenSecondStore();
  fx.Serve(RuleAdder(std::make_shared<api>(fx.deps), [&](int build) {
    ASSERT_TRUE(cli->Commit(CliText(build), "cli", "applied"));
  }));
  testing::Response got = fx.Post("/change", "");
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, ErrorBody("policy changed by another writer; reload and try again"));
  // Only the other writer's versions exist.
  std::vector<policystore::VersionMeta> h = fx.OpenSecondStore()->History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].author, "cli");
  EXPECT_EQ(h[2].author, "cli");
  EXPECT_EQ(fx.store->CurrentYAML(), CliText(2));
  EXPECT_EQ(fx.Evidence().size(), 2u);  // one per build; the log keeps what preceded them
}

}  // namespace
}  // namespace korvane::control
