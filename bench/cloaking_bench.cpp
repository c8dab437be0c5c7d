// Resolve and Scrub of a 64 KiB body with 100 registered secrets: Resolve over a body holding
// each placeholder once, Scrub over the resolved body (each value once), and both over a body
// with no secret at all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloaking/vault.h"

namespace {

using korvane::cloaking::Vault;

constexpr int kSecrets = 100;
constexpr std::size_t kBodySize = 64 * 1024;

struct Fixture {
  std::unique_ptr<Vault> vault;
  std::string with_placeholders;
  std::string with_values;
  std::string plain;
};

// Returns exactly n bytes by repeating the phrase from an offset of seed modulo 13, then cutting
// the surplus. The offset is at most 12, well inside the phrase, so the repeated piece is never
// empty and the loop ends.
std::string Filler(std::size_t n, int seed) {
  static const std::string words =
      "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  std::string out;
  while (out.size() < n) out += words.substr(static_cast<std::size_t>(seed) % 13);
  out.resize(n);
  return out;
}

// Built once on the first call and shared by the four benchmarks, which call it before their loops
// so that the set-up is not timed.
const Fixture& Get() {
  static const Fixture f = [] {
    Fixture f;
    std::string dir = std::filesystem::temp_directory_path().string() + "/cloaking-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto v = Vault::Open("", dir + "/key");
    // The directory goes before the result is tested, so it is removed whether or not Open
    // succeeded.
    std::filesystem::remove_all(dir);
    if (!v) std::abort();
    f.vault = std::move(*v);
    std::string body;
    // Integer division gives 65536 / 100 = 655 bytes for each secret.
    const std::size_t chunk = kBodySize / kSecrets;
    for (int i = 0; i < kSecrets; ++i) {
      const std::string name = "svc_" + std::to_string(i);
      // Numbers 100000 to 100099 all have six digits, so the values are equally long and none is a
      // prefix of another.
      const std::string value = "sk-live-" + std::to_string(100000 + i) + "-abcdefghijklmnopqrstuvwx";
      if (!f.vault->Add(name, value)) std::abort();
      const std::string ph = korvane::cloaking::Placeholder(name);
      // The filler takes what the placeholder leaves of the chunk, so each round adds 655 bytes. A
      // placeholder longer than the chunk would wrap this unsigned subtraction.
      body += Filler(chunk - ph.size(), i);
      body += ph;
    }
    // The rounds add up to 65500 bytes, so this appends the 36 that bring the body to 64 KiB.
    body += Filler(kBodySize - body.size(), 7);
    f.with_placeholders = body;
    // Values and placeholders may differ in length, so this text need not be 64 KiB. BM_Scrub
    // therefore takes its byte count from the string itself.
    f.with_values = f.vault->Resolve(body).text;
    f.plain = Filler(kBodySize, 3);
    return f;
  }();
  return f;
}

void BM_Resolve(benchmark::State& state) {
  const Fixture& f = Get();
  for (auto _ : state) benchmark::DoNotOptimize(f.vault->Resolve(f.with_placeholders));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.with_placeholders.size()));
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMicrosecond);

void BM_ResolveNoPlaceholder(benchmark::State& state) {
  const Fixture& f = Get();
  for (auto _ : state) benchmark::DoNotOptimize(f.vault->Resolve(f.plain));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.plain.size()));
}
BENCHMARK(BM_ResolveNoPlaceholder)->Unit(benchmark::kMicrosecond);

void BM_Scrub(benchmark::State& state) {
  const Fixture& f = Get();
  for (auto _ : state) benchmark::DoNotOptimize(f.vault->Scrub(f.with_values));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.with_values.size()));
}
BENCHMARK(BM_Scrub)->Unit(benchmark::kMicrosecond);

void BM_ScrubNoSecret(benchmark::State& state) {
  const Fixture& f = Get();
  for (auto _ : state) benchmark::DoNotOptimize(f.vault->Scrub(f.plain));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.plain.size()));
}
BENCHMARK(BM_ScrubNoSecret)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
