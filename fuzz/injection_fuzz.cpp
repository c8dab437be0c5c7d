// Fuzzes the prompt-injection scanner and the sensitive-data scan with arbitrary bytes: neither may
// crash, loop or break its own invariants (offsets inside the input, sorted results, bounded score).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detect/detect.h"
#include "injection/injection.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Small limits reach the cut, the depth and the budget paths with short inputs.
  korvane::injection::Options small{static_cast<int>(size % 97) + 1, static_cast<int>(size % 4) + 1,
                                    static_cast<int>(size % 301) + 1};
  for (const korvane::injection::Options& opts : {korvane::injection::Options{}, small}) {
    korvane::injection::ScanOutput out = korvane::injection::ScanAndDecode(text, opts);
    const auto& r = out.result;
    Check(r.Score >= 0 && r.Score <= 1);
    Check(r.Findings.empty() == r.Tags.empty());
    int limit = opts.withDefaults().MaxBytes;
    for (std::size_t i = 0; i < r.Findings.size(); ++i) {
      const auto& f = r.Findings[i];
      Check(f.Start >= -1 && f.End >= f.Start && f.End <= static_cast<int>(size) && f.End <= limit);
      if (i > 0) Check(r.Findings[i - 1].Layer <= f.Layer);
    }
  }

  auto matches = korvane::detect::Scan(text);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto& m = matches[i];
    Check(m.Start >= 0 && m.Start <= m.End && m.End <= static_cast<int>(size));
    Check(text.substr(m.Start, m.End - m.Start) == m.Value);
    if (i > 0) Check(matches[i - 1].Start <= m.Start);
  }
  return 0;
}
