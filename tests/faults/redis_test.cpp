// The Redis that two replicas of the node share their session taint through, killed under load
// and started again: neither replica fails a request or crashes while it is gone, and once it is
// back a taint set on one replica reaches the other again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "base/strings.h"
#include "faults.h"
#include "services.h"

namespace korvane::e2e {
namespace {

// With no rules and a default of allow, the policy itself gives no ground for a deny, so a failed
// request points at the node or its Redis link.
const std::string kPolicy = R"(version: "1.0"
id: faults-redis
name: shared taint
default_decision: allow
rules: []
)";

// Written into each replica's agents.yaml and sent with each request, so both replicas resolve the
// caller to the same principal, "agent-1".
const std::string kToken(64, 'a');

// The options are kept beside the daemon because the audit check at the end needs them after the
// daemon has been reset.
struct Replica {
  std::unique_ptr<Daemon> daemon;
  DaemonOptions options;
};

Headers SessionHeaders(const std::string& session) {
  return {Bearer(kToken), {"Content-Type", "application/json"}, {"X-Korvane-Session-Id", session}};
}

// Ingesting a page of an untrusted origin taints the session with "untrusted".
base::Result<HttpResponse> Ingest(HttpClient& http, Daemon& d, const std::string& session) {
  return http.Post(d.DataURL("/browser/ingest"),
                   R"({"url":"https://news.example/a","title":"news","content":"plain words"})",
                   SessionHeaders(session), 30s);
}

// A navigation's answer shows the session's legs as they stood before it; it sets no
// "untrusted" leg of its own.
base::Result<HttpResponse> Navigate(HttpClient& http, Daemon& d, const std::string& session) {
  return http.Post(d.DataURL("/browser/navigate"),
                   R"({"url":"https://example.com/","reason":"look"})", SessionHeaders(session),
                   30s);
}

// Waits until `session` shows the "untrusted" leg on `d`.
::testing::AssertionResult ArrivesUntrusted(Daemon& d, const std::string& session,
                                            Timeout timeout) {
  HttpClient http;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between attempts, so a navigation begun just before it may still
  // use its own 30 s limit and overrun `timeout`.
  while (std::chrono::steady_clock::now() < deadline) {
    base::Result<HttpResponse> r = Navigate(http, d, session);
    last = r ? std::to_string(r->status) + " " + r->body : r.error().message();
    // The quotes are part of the search text, so only a whole leg name matches, not a longer name
    // that contains it.
    if (r && r->status == 200 && JsonString(r->body, {"trifecta_legs"}).find("\"untrusted\"") !=
                                     std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << "the taint of " << session
                                       << " did not arrive; last answer: " << last;
}

TEST(RedisOutageTest, ReplicasKeepServingAndReplicationResumes) {
  base::Result<std::unique_ptr<OwnRedis>> redis = OwnRedis::Start();
  ASSERT_TRUE(redis) << redis.error().message();

  // Declared before `replicas` and so destroyed after it: on an early return from a failed ASSERT
  // each home directory outlives the daemon using it.
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<Replica> replicas(2);
  for (Replica& r : replicas) {
    homes.push_back(std::make_unique<TempDir>());
    const TempDir& home = *homes.back();
    ASSERT_TRUE(WriteText(home.File("policy.yaml"), kPolicy));
    ASSERT_TRUE(WriteText(home.File("agents.yaml"),
                          "tokens:\n  - token: \"" + kToken + "\"\n    principal: \"agent-1\"\n"));
    r.options.home = home.path();
    r.options.args = {"-policy", home.File("policy.yaml"), "-auth-tokens",
                      home.File("agents.yaml"), "-trifecta-redis-addr", (*redis)->address()};
    r.daemon = MustStartReady(r.options);
    ASSERT_TRUE(r.daemon);
    ASSERT_TRUE(Serving(*r.daemon));
    // The space after the address is matched too, so a port such as 6379 is not mistaken for the
    // start of 63790.
    EXPECT_TRUE(HasLine(*r.daemon,
                        LogLine(RegexQuote("korvane: lethal-trifecta tracking ENABLED, "
                                           "Redis-backed at " + (*redis)->address() + " ") + ".*"),
                        "Redis-backed tracking"));
  }
  Daemon& a = *replicas[0].daemon;
  Daemon& b = *replicas[1].daemon;
  HttpClient http;
  {
    SCOPED_TRACE("Redis up");
    base::Result<HttpResponse> r = Ingest(http, a, "before");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(ArrivesUntrusted(b, "before", 30s));
  }

  // Load on both replicas for the rest of the case: every answer must be a decision.
  std::atomic<bool> stop{false};
  // Guards `failures`, which all four clients append to; `answered` and `stop` are atomic and need
  // no lock.
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      HttpClient client;
      std::mt19937 rng(c);
      // Clients 0 and 2 load replica A, clients 1 and 3 replica B.
      Daemon& d = c % 2 == 0 ? a : b;
      while (!stop.load()) {
        // The client number keeps the clients' sessions apart; each one revisits its own 50 names,
        // so tainted and untainted sessions both see navigations.
        const std::string session = "load-" + std::to_string(c) + "-" + std::to_string(rng() % 50);
        base::Result<HttpResponse> r =
            rng() % 2 == 0 ? Ingest(client, d, session) : Navigate(client, d, session);
        // Any non-empty decision counts, allow or deny; a transport error, another status or a
        // missing decision is a failure.
        if (r && r->status == 200 && !JsonString(r->body, {"decision"}).empty()) {
          answered.fetch_add(1);
        } else {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(r ? std::to_string(r->status) + " " + r->body : r.error().message());
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  {
    SCOPED_TRACE("Redis gone");
    (*redis)->Stop();
    base::Result<HttpResponse> r = Ingest(http, a, "during");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    // Read after the kill, so the growth checked below comes from answers completed while Redis
    // was down.
    const int before = answered.load();
    std::this_thread::sleep_for(3s);
    EXPECT_GT(answered.load(), before + 10) << "the replicas stopped answering without Redis";
  }
  {
    SCOPED_TRACE("Redis back");
    ASSERT_TRUE((*redis)->StartServer());
    // The subscriber reconnects on its own; marks made once it has are replicated again.
    bool arrived = false;
    // Each attempt marks a new session, because a mark made before the subscriber is back may
    // never arrive. Thirty attempts of about 2 s each give the minute named in the message.
    for (int attempt = 0; attempt < 30 && !arrived; ++attempt) {
      const std::string session = "after-" + std::to_string(attempt);
      base::Result<HttpResponse> r = Ingest(http, a, session);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->status, 200) << r->body;
      arrived = ArrivesUntrusted(b, session, 2s);
    }
    EXPECT_TRUE(arrived) << "taint replication did not resume within a minute; A:\n"
                         << a.Transcript() << "\nB:\n"
                         << b.Transcript();
    // Keeps the load running a little longer against the restored Redis before the clients stop.
    std::this_thread::sleep_for(1s);
  }
  stop.store(true);
  // Clients look at `stop` only between requests, so a join can wait for one in flight.
  for (std::thread& t : clients) t.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed requests, e.g. "
                                  << failures.front();
  }
  EXPECT_GT(answered.load(), 100);
  for (Replica& r : replicas) {
    // Checked before the stop, so that a crash under load is reported with its transcript and not
    // as a bad shutdown.
    ASSERT_TRUE(r.daemon->process().Running()) << r.daemon->Transcript();
    StopCleanly(*r.daemon);
    r.daemon.reset();
    std::optional<std::vector<events::Event>> logged = VerifiedAudit(r.options);
    ASSERT_TRUE(logged);
    EXPECT_GT(logged->size(), 50u);
  }
}

}  // namespace
}  // namespace korvane::e2e
