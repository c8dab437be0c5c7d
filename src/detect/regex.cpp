#include "detect/regex.h"

#include <algorithm>

namespace korvane::detect {

void SetCandidates(const RE2::Set& set, std::string_view text, std::size_t count,
                   std::vector<bool>& out) {
  out.assign(count, false);
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
    for (int i : hits) {
      if (i >= 0 && static_cast<std::size_t>(i) < count) out[i] = true;
    }
    return;
  }
  if (info.kind != RE2::Set::kNoError) std::fill(out.begin(), out.end(), true);
}

}  // namespace korvane::detect
