// The node killed outright (SIGKILL) while clients send requests as fast as they can, over and
// over, then started again: nothing it answered is missing from its audit log, the log's hash chain
// replays, its checkpoints verify and `quellor audit verify` agrees.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"

namespace korvane::e2e {
namespace {

constexpr int kKills = 20;
constexpr int kClients = 32;

const std::string kAsk =
    R"({"model":"claude-fake","max_tokens":16,"messages":[{"role":"user","content":"hello there"}]})";

TEST(KillTest, EveryAnsweredRequestSurvivesSigkill) {
  std::unique_ptr<FakeUpstream> model = FakeUpstream::Start("model_server.mjs");
  ASSERT_TRUE(model);
  TempDir home;
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-model-upstream", model->url()};

  std::mutex mu;
  std::set<std::string> answered;  // event ids of requests the node answered
  std::size_t answers = 0;
  std::mt19937 rng(20261215);

  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    const std::string token = d->AgentToken();
    const std::string url = d->DataURL("/v1/messages");
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        HttpClient http;
        const Headers headers = {Bearer(token), {"Content-Type", "application/json"},
                                 {"anthropic-version", "2023-06-01"}};
        bool counted = false;
        while (!stop.load()) {
          base::Result<HttpResponse> r = http.Post(url, kAsk, headers, 5s);
          if (!counted) {
            counted = true;
            started.fetch_add(1);
          }
          if (!r) continue;  // the node went away mid-request: nothing was promised
          const std::string id(r->header.Get("X-Korvane-Event-Id"));
          if (id.empty()) continue;
          std::lock_guard<std::mutex> lock(mu);
          answered.insert(id);
          ++answers;
        }
      });
    }
    // Kill at a random moment once every client has had an answer or a failure.
    while (started.load() < kClients) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    ASSERT_TRUE(d->process().Signal(SIGKILL));
    std::optional<ExitStatus> st = d->process().WaitExit(30s);
    stop.store(true);
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL) << st->String();
  }

  // A last start heals a torn tail; its orderly stop leaves a final checkpoint.
  {
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    StopCleanly(*d);
  }
  ASSERT_GT(answers, 0u);
  base::Result<AuditCheck> audit = CheckAudit(home.File("events.jsonl"),
                                              home.File("korvane-audit.key"));
  ASSERT_TRUE(audit) << audit.error().message();
  EXPECT_TRUE(audit->report.ok) << audit->report.latest_status;
  EXPECT_GE(audit->report.checkpoint_count, kKills + 1);
  std::set<std::string> logged;
  for (const events::Event& ev : audit->events) logged.insert(ev.event_id);
  std::size_t missing = 0;
  for (const std::string& id : answered) {
    if (!logged.contains(id)) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered requests";
  std::printf("%zu answers over %d kills, %zu events logged, %lld checkpoints\n", answers, kKills,
              audit->events.size(), static_cast<long long>(audit->report.checkpoint_count));
  EXPECT_EQ(audit->latest_checkpoint_count, static_cast<std::int64_t>(audit->events.size()));

  // The operator's own check agrees.
  SpawnOptions verify;
  verify.args = {"audit", "verify"};
  verify.env = {{"KORVANE_HOME", home.path()}};
  base::Result<RunResult> run = e2e::Run(QuellorBinary(), verify, 120s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Is(0)) << run->out << run->err;
  EXPECT_NE(run->out.find("chain intact"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace korvane::e2e
