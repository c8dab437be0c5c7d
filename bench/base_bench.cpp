// Request-path helpers of base: UTF-8 checks and repair, %q quoting, shortest floats, Sprintf.
#include <benchmark/benchmark.h>

#include <string>

#include "base/format.h"
#include "base/utf8.h"

namespace {

using namespace korvane::base;

// Repeats a mixed ASCII and multi-byte phrase until the text reaches 16 KiB. The size is tested
// before a whole round is added, so the result runs slightly over: 304 rounds of 54 bytes give
// 16416.
std::string Text(bool with_invalid) {
  std::string s;
  while (s.size() < 16384) {
    s += "plain ascii words of a prompt, ";
    s += "h\xC3\xA9llo w\xC3\xB6rld \xE2\x80\x94 \xF0\x9F\x98\x80 ";
    // The bytes FF and FE occur nowhere in valid UTF-8, so each round, now 56 bytes, carries one
    // invalid pair to repair.
    if (with_invalid) s += "\xFF\xFE";
  }
  return s;
}

void BM_ValidUTF8(benchmark::State& state) {
  std::string s = Text(false);
  for (auto _ : state) benchmark::DoNotOptimize(ValidUTF8(s));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_ValidUTF8);

void BM_ToValidUTF8(benchmark::State& state) {
  std::string s = Text(true);
  for (auto _ : state) benchmark::DoNotOptimize(ToValidUTF8(s));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_ToValidUTF8);

void BM_Quote(benchmark::State& state) {
  // The cut keeps four full 56-byte rounds, and so four invalid pairs, and ends on an ASCII
  // letter.
  std::string s = Text(true).substr(0, 256);
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_Quote);

void BM_FormatFloatG(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatFloatG(v));
    // Moves to a new value each pass (0.1, 1.35, 2.6), so the cost is not that of one number.
    v += 1.25;
  }
}
BENCHMARK(BM_FormatFloatG);

void BM_Sprintf(benchmark::State& state) {
  std::string target = "https://api.example.com/v1/messages";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Sprintf("korvane: SECURITY agent %q target %q took %g ms (%d)", "agent-7", target, 2.5, 42));
  }
}
BENCHMARK(BM_Sprintf);

}  // namespace

BENCHMARK_MAIN();
