// Taint tracking on the request path: Evaluate before each action and Mark after it, over a store
// holding 10,000 sessions, from one thread and from eight sharing the store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/redis.h"
#include "trifecta/mem_store.h"
#include "trifecta/redis_store.h"
#include "trifecta/trifecta.h"

namespace {

using namespace korvane;
using trifecta::Signals;

constexpr int kSessions = 10000;

std::vector<Signals> MakeSignals(int n) {
  std::vector<Signals> out(n);
  for (int i = 0; i < n; ++i) {
    Signals& s = out[i];
    s.Principal = "agent-" + std::to_string(i % 50);
    s.SessionID = "session-" + std::to_string(i);
    s.ActionType = std::string(events::kActionRetrieval);
    s.Target = "https://docs.example.com/page/" + std::to_string(i);
    s.DataClasses = {"pii.email"};
    s.Attributes["egress.url_host"] = "docs.example.com";
  }
  return out;
}

trifecta::Config BenchConfig() {
  trifecta::Config c;
  c.EgressTools = {"send_*", "http.post"};
  c.TrustedRetrievalOrigins = {"*.corp.example"};
  c.InjectionArmMin = 0.5;
  return c;
}

// One store and tracker shared by all threads of a benchmark, holding 10,000 sessions.
struct Fixture {
  std::shared_ptr<trifecta::MemStore> store;
  std::unique_ptr<trifecta::Tracker> tracker;
  std::vector<Signals> signals;
  std::vector<std::string> keys;

  // `armed` false fills the store with sessions that hold private data only.
  explicit Fixture(bool armed = true) {
    trifecta::MemOptions o;
    o.MaxSessions = kSessions;
    store = trifecta::NewMemStore(o);
    tracker = trifecta::NewTracker(store, BenchConfig());
    signals = MakeSignals(kSessions);
    for (Signals& s : signals) {
      if (!armed) s.ActionType = "tool_call";
      tracker->Mark(s);
      keys.push_back(trifecta::Key(s.Principal, s.SessionID));
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Evaluate(benchmark::State& state) {
  Fixture& f = Shared();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const Signals& s = f.signals[i++ % kSessions];
    trifecta::State st = f.tracker->Evaluate(s.Principal, s.SessionID);
    benchmark::DoNotOptimize(st.Armed());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Evaluate)->Threads(1)->Threads(8)->UseRealTime();

// The steady state of a session: every leg its actions show is already present, so Mark derives
// and reads but writes nothing.
void BM_TrackerMarkLegsPresent(benchmark::State& state) {
  Fixture& f = Shared();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.tracker->Mark(f.signals[i++ % kSessions]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackerMarkLegsPresent)->Threads(1)->Threads(8)->UseRealTime();

// Store writes: each Mark replaces a leg of a held session.
void BM_StoreMark(benchmark::State& state) {
  Fixture& f = Shared();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  const trifecta::LegMark mark{base::Now(), "tool:send_email", "send_email"};
  const trifecta::Leg leg(trifecta::kLegExternalComm);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->Mark(f.keys[i++ % kSessions], leg, mark));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreMark)->Threads(1)->Threads(8)->UseRealTime();

// Every Mark brings a new session to a full store of unarmed sessions: each one derives two legs,
// creates the session and evicts the least recently used.
void BM_TrackerMarkNewSessionsAtCap(benchmark::State& state) {
  static Fixture* f = [] {
    auto* fx = new Fixture(/*armed=*/false);
    // Sessions the store does not hold yet, each with private data only (unarmed).
    std::vector<Signals> fresh = MakeSignals(kSessions * 5);
    fx->signals.assign(fresh.begin() + kSessions, fresh.end());
    for (Signals& s : fx->signals) s.ActionType = "tool_call";
    return fx;
  }();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->tracker->Mark(f->signals[i++ % f->signals.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackerMarkNewSessionsAtCap)->Threads(1)->Threads(8)->UseRealTime();

// The replicated store's Mark: the local mark and one queue operation (needs
// KORVANE_TEST_REDIS_URL; skipped otherwise).
void BM_RedisStoreMark(benchmark::State& state) {
  static std::unique_ptr<trifecta::RedisStore> store;
  static Fixture* f = nullptr;
  if (state.thread_index() == 0 && store == nullptr) {
    const char* url = std::getenv("KORVANE_TEST_REDIS_URL");
    if (url != nullptr && *url != '\0') {
      auto opts = db::ParseRedisURL(url);
      if (opts) {
        f = new Fixture();
        trifecta::RedisConfig cfg;
        cfg.Tenant = "bench";
        store = trifecta::NewRedisStore(db::Client::Open(*opts), *opts, f->store, cfg);
      }
    }
  }
  if (store == nullptr) {
    state.SkipWithError("KORVANE_TEST_REDIS_URL is not set");
    for (auto _ : state) {
    }
    return;
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  const trifecta::LegMark mark{base::Now(), "tool:send_email", "send_email"};
  const trifecta::Leg leg(trifecta::kLegExternalComm);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->Mark(f->keys[i++ % kSessions], leg, mark));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisStoreMark)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
