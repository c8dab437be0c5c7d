// The metrics registry on the request path: Record from one thread and from eight sharing one
// registry, next to one uncontended std::mutex lock and unlock (the floor any locked counter
// pays), and the cost of one scrape.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "events/event.h"
#include "metrics/metrics.h"

namespace {

using namespace korvane;

// A mix of what the data plane writes: every decision, several action types, latencies across the
// histogram, observe mode and fail-closed denials.
std::array<events::Event, 8> MakeEvents() {
  struct Spec {
    const char* decision;
    std::string_view action;
    double latency;
    const char* mode;
    const char* would_be;
    bool fail_closed;
  };
  const Spec specs[8] = {
      {"allow", events::kActionModelCall, 0.04, "enforce", "", false},
      {"allow", events::kActionToolCall, 0.3, "enforce", "", false},
      {"deny", events::kActionToolCall, 1.7, "enforce", "", true},
      {"redact", events::kActionModelCall, 4.2, "enforce", "", false},
      {"allow", events::kActionMCPCall, 0.08, "observe", "deny", false},
      {"escalate", events::kActionRetrieval, 12.5, "enforce", "", false},
      {"allow", events::kActionMemoryRW, 0.6, "observe", "", false},
      {"deny", events::kActionNavigate, 75, "enforce", "", false},
  };
  std::array<events::Event, 8> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].decision = specs[i].decision;
    out[i].action_type = std::string(specs[i].action);
    out[i].latency_ms = specs[i].latency;
    out[i].mode = specs[i].mode;
    out[i].would_be = specs[i].would_be;
    out[i].fail_closed = specs[i].fail_closed;
  }
  return out;
}

const std::array<events::Event, 8>& Events() {
  static const auto events = MakeEvents();
  return events;
}

metrics::Metrics& Shared() {
  static std::shared_ptr<metrics::Metrics> m = metrics::New();
  return *m;
}

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    mu.unlock();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexLockUnlock);

void BM_Record(benchmark::State& state) {
  metrics::Metrics& m = Shared();
  const auto& events = Events();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    m.Record(events[i++ % events.size()]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record)->Threads(1)->Threads(8)->UseRealTime();

void BM_Render(benchmark::State& state) {
  auto m = metrics::New();
  for (const auto& e : Events()) m->Record(e);
  for (auto _ : state) {
    std::string text = m->render();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
