// prompt_text.h: the ordinary prompt text the benchmarks scan and parse, the same numbered
// sentences bench/dataplane_load.sh sends through the running node.
#ifndef KORVANE_BENCH_PROMPT_TEXT_H_
#define KORVANE_BENCH_PROMPT_TEXT_H_

#include <cstddef>
#include <string>

namespace korvane::bench {

// Numbered sentences of an ordinary prompt, `size` bytes of them.
inline std::string Prompt(std::size_t size) {
  static const char* kSentences[] = {
      "Summarise the quarterly figures for the team and list the three largest changes.",
      "The warehouse in the north moved its deliveries to Tuesday mornings after the storm.",
      "Please keep the tone friendly and explain each number in a sentence of its own.",
      "Our customers asked for a shorter checkout, so the second form page was removed.",
      "Compare the travel costs of this spring with those of last year and say what changed most."};
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += kSentences[i % 5];
    out += " (item " + std::to_string(i) + ") ";
  }
  out.resize(size);
  return out;
}

}  // namespace korvane::bench

#endif  // KORVANE_BENCH_PROMPT_TEXT_H_
