// Lookup throughput against a snapshot of 100,000 indicators (hosts and host-and-path entries),
// over a mix of listed hosts, subdomains of listed hosts, listed paths and unlisted URLs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "urlrep/urlrep.h"

namespace {

using korvane::urlrep::Entry;
using korvane::urlrep::NewStore;
using korvane::urlrep::Snapshot;

constexpr int kEntries = 100000;

// One store for all threads and thread counts: the static is built by the first caller while
// others wait, and is only read afterwards.
const korvane::urlrep::Store& BigStore() {
  static const auto store = [] {
    Snapshot s;
    s.Entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      Entry e;
      e.Host = "host" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com";
      // Every fourth entry lists a path instead of the whole host: entry 32 covers
      // host32.example32.com under /p/32.
      if (i % 4 == 0) e.Path = "/p/" + std::to_string(i);
      e.Category = i % 3 == 0 ? "phishing" : "malware";
      e.Source = "feed" + std::to_string(i % 5);
      s.Entries.push_back(std::move(e));
    }
    // The ID is computed from the entries, so they must all be in place first.
    s.ID = korvane::urlrep::ComputeID(s.Entries);
    return NewStore(s);
  }();
  return *store;
}

std::vector<std::string> Urls() {
  std::vector<std::string> urls;
  for (int i = 1; i < 1000; i += 7) {
    // Has to spell hosts exactly as BigStore does, or the intended hits turn into misses.
    const std::string host = "host" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com";
    urls.push_back("https://" + host + "/login?next=/account");  // listed host (or its path entry)
    urls.push_back("https://cdn.assets." + host + "/x.js");      // parent-domain listing
    // Multiplying by 4 lands on an entry with a path: i = 8 gives host32.example32.com/p/32. The
    // largest, 3980, is well inside the store.
    urls.push_back("http://host" + std::to_string(i * 4) + ".example" +
                   std::to_string((i * 4) % 97) + ".com/p/" + std::to_string(i * 4));  // path
    urls.push_back("https://www.unlisted" + std::to_string(i) + ".org/index.html");  // miss
    urls.push_back("paypa1-secure-login.xyz/verify");                                // heuristics
  }
  return urls;
}

void BM_Lookup(benchmark::State& state) {
  const korvane::urlrep::Store& store = BigStore();
  const std::vector<std::string> urls = Urls();
  std::size_t i = 0, listed = 0;
  for (auto _ : state) {
    korvane::urlrep::Verdict v = store.Lookup(urls[i]);
    listed += v.Listed;
    benchmark::DoNotOptimize(v);
    // Wraps by comparison, which spares the timed loop a division.
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads unless averaged; without the flag, a share of 0.6 would read
  // 2.4 with four threads.
  state.counters["listed_share"] =
      benchmark::Counter(static_cast<double>(listed) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  state.counters["indicators"] = benchmark::Counter(static_cast<double>(store.Len()),
                                                   benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Lookup)->ThreadRange(1, 4)->UseRealTime();

// Runs the same URLs with no store, which shows how much of BM_Lookup is spent outside the
// indicator search.
void BM_LookupNoStore(benchmark::State& state) {
  const std::vector<std::string> urls = Urls();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvane::urlrep::Lookup(nullptr, urls[i]));
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNoStore);

void BM_NewStore100k(benchmark::State& state) {
  Snapshot s;
  for (int i = 0; i < kEntries; ++i) {
    s.Entries.push_back(Entry{"host" + std::to_string(i) + ".example.com", "", "malware", "feed"});
  }
  // The snapshot is filled before the loop, so generating the host names is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(NewStore(s));
}
BENCHMARK(BM_NewStore100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
