// PostgreSQL, one of the node's durable event sinks, stopped under traffic and started again:
// while it is down no request goes through unrecorded (each is refused as unrecordable), and once
// it is back the same process records and forwards again, with nothing it let through missing
// from the table or from the audit log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "checks.h"
#include "faults.h"
#include "services.h"

namespace korvane::e2e {
namespace {

const std::string kPolicy = R"(version: "1.0"
id: faults-postgres
name: postgres outage
default_decision: allow
rules: []
)";

const std::string kAsk =
    R"({"model":"claude-fake","max_tokens":16,"messages":[{"role":"user","content":"hello there"}]})";

constexpr std::string_view kUnrecordable =
    "fail-closed: action could not be recorded to the audit log";

struct Outcomes {
  std::mutex mu;
  std::set<std::string> forwarded;  // event ids of the answers let through
  int refused = 0;                  // 503 unrecordable
  std::vector<std::string> unexpected;

  void Add(const base::Result<HttpResponse>& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (!r) {
      unexpected.push_back(r.error().message());
      return;
    }
    if (r->status == 200) {
      const std::string id(r->header.Get("X-Korvane-Event-Id"));
      if (id.empty() || r->body.find("hello from the fake") == std::string::npos) {
        unexpected.push_back("200 without an event id or the model's answer: " + r->body);
      }
      forwarded.insert(id);
      return;
    }
    if (r->status == 503 && JsonString(r->body, {"korvane", "reason"}) == kUnrecordable &&
        JsonString(r->body, {"korvane", "decision"}) == "deny" &&
        r->header.Get("X-Korvane-Decision") == "deny" && r->body.find("hello") == std::string::npos) {
      ++refused;
      return;
    }
    unexpected.push_back(std::to_string(r->status) + " " + r->body);
  }
};

TEST(PostgresOutageTest, RefusesUnrecordedTrafficAndRecoversWithoutRestart) {
  base::Result<std::unique_ptr<OwnPostgres>> pg = OwnPostgres::Start();
  ASSERT_TRUE(pg) << pg.error().message();
  std::unique_ptr<FakeUpstream> model = FakeUpstream::Start("model_server.mjs");
  ASSERT_TRUE(model);
  TempDir home;
  ASSERT_TRUE(WriteText(home.File("policy.yaml"), kPolicy));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", home.File("policy.yaml"), "-model-upstream", model->url(),
                  "-postgres-dsn", (*pg)->dsn()};
  std::unique_ptr<Daemon> d = MustStartReady(options);
  ASSERT_TRUE(d);
  ASSERT_TRUE(Serving(*d));
  EXPECT_TRUE(HasMessage(*d, "audit log: postgres"));
  const std::string token = d->AgentToken();
  const std::string url = d->DataURL("/v1/messages");
  const Headers headers = {Bearer(token), {"Content-Type", "application/json"},
                           {"anthropic-version", "2023-06-01"}};
  Outcomes all;
  auto ask = [&](HttpClient& http) {
    base::Result<HttpResponse> r = http.Post(url, kAsk, headers, 30s);
    all.Add(r);
    return r;
  };

  // Background traffic for the whole case: four clients, paced.
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      HttpClient http;
      while (!stop.load()) {
        ask(http);
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  HttpClient http;
  {
    SCOPED_TRACE("server up");
    base::Result<HttpResponse> r = ask(http);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
  }
  {
    SCOPED_TRACE("server down");
    const std::size_t mark = d->process().LineCount();
    ASSERT_TRUE((*pg)->Stop());
    for (int i = 0; i < 10; ++i) {
      base::Result<HttpResponse> r = ask(http);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 503) << r->body;
      EXPECT_EQ(JsonString(r->body, {"korvane", "reason"}), kUnrecordable) << r->body;
      EXPECT_EQ(JsonString(r->body, {"korvane", "fail_closed"}), "true") << r->body;
      EXPECT_EQ(r->header.Get("X-Korvane-Event-Id"), "");
    }
    EXPECT_TRUE(HasLine(*d, LogLine("korvane: FAIL-CLOSED: event emit failed: events: insert: .*"),
                        "FAIL-CLOSED event emit failed", 30s, mark));
    // The node itself stays up and says it is alive.
    base::Result<HttpResponse> health = http.Get(d->AdminURL("/healthz"));
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->status, 200);
  }
  std::string first_after;
  {
    SCOPED_TRACE("server back");
    ASSERT_TRUE((*pg)->StartServer());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      base::Result<HttpResponse> r = ask(http);
      if (r && r->status == 200) {
        first_after = std::string(r->header.Get("X-Korvane-Event-Id"));
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(first_after.empty()) << "no request got through within a minute of the restart";
    for (int i = 0; i < 5; ++i) {
      base::Result<HttpResponse> r = ask(http);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200) << r->body;
    }
  }
  stop.store(true);
  for (std::thread& t : clients) t.join();
  StopCleanly(*d);

  std::lock_guard<std::mutex> lock(all.mu);
  EXPECT_TRUE(all.unexpected.empty()) << base::Join(all.unexpected, "\n");
  EXPECT_GE(all.refused, 10);
  EXPECT_GT(all.forwarded.size(), 6u);

  // Everything let through is in PostgreSQL and in the audit log, which verifies.
  base::Result<std::string> rows = (*pg)->Query("SELECT event_id FROM korvane_events");
  ASSERT_TRUE(rows) << rows.error().message();
  std::set<std::string> in_table;
  for (std::string_view id : base::Split(*rows, "\n")) {
    if (!id.empty()) in_table.insert(std::string(id));
  }
  std::optional<std::vector<events::Event>> logged = VerifiedAudit(options);
  ASSERT_TRUE(logged);
  EXPECT_EQ(MissingFrom(*logged, all.forwarded), "") << "answered but not in the audit log";
  std::vector<std::string> missing;
  for (const std::string& id : all.forwarded) {
    if (!in_table.contains(id)) missing.push_back(id);
  }
  EXPECT_TRUE(missing.empty()) << "answered but not in PostgreSQL: " << base::Join(missing, ", ");
}

}  // namespace
}  // namespace korvane::e2e
