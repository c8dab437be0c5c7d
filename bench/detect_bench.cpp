// The sensitive-data scan on 8 MiB texts: ordinary prose (the yardstick), and the texts that are
// hardest for its expressions: digits, spaces and hyphens in random runs, and digits alone. Then
// the sizes of a request's prompt, 1 KiB and 64 KiB of plain sentences, where the scan's fixed
// costs show.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "detect/detect.h"
#include "prompt_text.h"

namespace {

using namespace korvane;

constexpr std::size_t kSize = 8u << 20;

std::string Prose() {
  static const char* kWords[] = {"the",   "model", "returns", "a",     "tool",  "call",   "with",
                                 "JSON",  "page",  "of",      "notes", "about", "2024",   "and",
                                 "users", "who",   "asked",   "for",   "help",  "today.", "Contact"};
  std::mt19937 rng(1);
  std::string out;
  while (out.size() < kSize) {
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    out += ' ';
  }
  out.resize(kSize);
  return out;
}

std::string DigitsSpacesHyphens() {
  std::mt19937 rng(2);
  static const char kAlphabet[] = "0123456789 -";
  std::string out(kSize, '0');
  for (char& c : out) c = kAlphabet[rng() % 12];
  return out;
}

std::string DigitsOnly() {
  std::mt19937 rng(3);
  std::string out(kSize, '0');
  for (char& c : out) c = static_cast<char>('0' + rng() % 10);
  return out;
}

using korvane::bench::Prompt;

const std::string& Input(int which) {
  static const std::string inputs[] = {Prose(), DigitsSpacesHyphens(), DigitsOnly(), Prompt(1024),
                                       Prompt(64 << 10)};
  return inputs[which];
}

void BM_DetectScan(benchmark::State& state) {
  static const char* kNames[] = {"prose_8m", "digits_spaces_hyphens_8m", "digits_8m", "prompt_1k", "prompt_64k"};
  const std::string& in = Input(static_cast<int>(state.range(0)));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto m = detect::Scan(in);
    hits = m.size();
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_DetectScan)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectScan)->DenseRange(3, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
