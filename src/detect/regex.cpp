/*
 * Two stateless checks made ahead of a costlier search: a byte scan for two fixed UTF-8 sequences,
 * and one pass of a compiled set.
 */
#include "detect/regex.h"

#include <algorithm>
#include <cstring>

namespace korvane::detect {

bool FoldsToAscii(std::string_view text) {
  // U+017F is C5 BF, U+212A is E2 84 AA.
  auto holds = [&](std::string_view seq) {
    const char* const end = text.data() + text.size();
    for (const char* p = text.data();
         (p = static_cast<const char*>(std::memchr(p, seq[0], static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
      // The length test comes first so memcmp stays inside the text: a final E2 84 leaves two
      // bytes of three.
      if (static_cast<std::size_t>(end - p) >= seq.size() && std::memcmp(p, seq.data(), seq.size()) == 0) return true;
    }
    return false;
  };
  return holds("\xC5\xBF") || holds("\xE2\x84\xAA");
}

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
  // Match returns false for a miss and a failure alike; only info.kind separates them.
  if (info.kind != RE2::Set::kNoError) std::fill(out.begin(), out.end(), true);
}

}  // namespace korvane::detect
