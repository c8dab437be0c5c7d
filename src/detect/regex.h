// Package detect: sensitive-data classes found in a text by a fixed table of expressions.
//
// regex.h: the one loop that walks the successive non-overlapping matches of an RE2 expression,
// shared by every detector that asks for "all matches" (over a whole text, a part of it, or only
// where a pre-screen says matches can begin), plus a helper that asks an RE2::Set which
// expressions can match at all and never mistakes a set that could not answer for "no match".
#ifndef KORVANE_DETECT_REGEX_H_
#define KORVANE_DETECT_REGEX_H_

#include <re2/re2.h>
#include <re2/set.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace korvane::detect {

// ForEachMatch calls `f(groups)` for each successive non-overlapping match of `re` in `text`, at
// most `limit` times (limit < 0: no limit). `groups` points at `ngroups` pieces (ngroups >= 1):
// groups[0] is the whole match, groups[i] capture group i; a group that took no part in the match
// has a null data(). Offsets are recovered as groups[i].data() - text.data().
//
// The walk is the one of Go's FindAllSubmatchIndex: after an empty match the search resumes one
// character (one UTF-8 sequence, or one malformed byte) further on, and an empty match that begins
// where the previous match ended is not reported. Every search sees the whole text, so `^`, `\b`
// and look-behind-like context at the resume point are judged against the real preceding bytes.
// `f` may return false to stop early.
//
// ForEachMatchIn is the same walk over the part [from, to) of `text` only (from <= to <=
// text.size()), with the bytes around it still seen as context.
template <typename F>
void ForEachMatchIn(const RE2& re, std::string_view text, std::size_t from, std::size_t to, int limit,
                    int ngroups, F&& f) {
  constexpr int kMaxGroups = 8;
  if (ngroups < 1) ngroups = 1;
  if (ngroups > kMaxGroups) ngroups = kMaxGroups;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[kMaxGroups];
  std::size_t pos = from;
  std::ptrdiff_t prev_end = -1;
  int found = 0;
  while ((limit < 0 || found < limit) && pos <= to) {
    if (!re.Match(input, pos, to, RE2::UNANCHORED, groups, ngroups)) break;
    std::ptrdiff_t start = groups[0].data() - text.data();
    std::ptrdiff_t end = start + static_cast<std::ptrdiff_t>(groups[0].size());
    bool accept = true;
    if (end == static_cast<std::ptrdiff_t>(pos)) {
      // An empty match at the resume point.
      if (start == prev_end) accept = false;
      std::size_t width = base::DecodeRune(text, pos).width;
      pos += width > 0 ? width : 1;
    } else {
      pos = static_cast<std::size_t>(end);
    }
    prev_end = end;
    if (accept) {
      ++found;
      if (!f(static_cast<const re2::StringPiece*>(groups))) break;
    }
  }
}

template <typename F>
void ForEachMatch(const RE2& re, std::string_view text, int limit, int ngroups, F&& f) {
  ForEachMatchIn(re, text, 0, text.size(), limit, ngroups, std::forward<F>(f));
}

// ForEachMatchAt is the same walk (limit -1) when every match of `re` begins at one of `starts`
// (ascending offsets into `text`) and none is empty: the expression runs anchored at each start
// that is not inside the previous match, which finds exactly the matches of the unanchored walk
// at the cost of the starts alone.
template <typename F>
void ForEachMatchAt(const RE2& re, std::string_view text, const std::vector<std::int32_t>& starts, int ngroups,
                    F&& f) {
  if (starts.empty()) return;  // the common case, spared setting up the groups
  constexpr int kMaxGroups = 8;
  if (ngroups < 1) ngroups = 1;
  if (ngroups > kMaxGroups) ngroups = kMaxGroups;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[kMaxGroups];
  std::size_t pos = 0;  // where the next match may begin
  for (const std::int32_t s : starts) {
    const auto at = static_cast<std::size_t>(s);
    if (at < pos || !re.Match(input, at, text.size(), RE2::ANCHOR_START, groups, ngroups)) continue;
    pos = at + groups[0].size();
    if (!f(static_cast<const re2::StringPiece*>(groups))) break;
  }
}

// FoldsToAscii reports whether `text` holds a character that a case-insensitive expression
// takes for an ASCII letter: U+017F (for "s") and U+212A (for "k") are the only two. A search
// that compares folded ASCII bytes in place of such an expression is exact only without them.
bool FoldsToAscii(std::string_view text);

// SetCandidates asks `set` which of its expressions match somewhere in `text` and marks them in
// `out` (sized to `count`). When the set cannot answer (its automaton ran out of memory) every
// entry is marked, so the caller runs the full search instead of reading the failure as "none".
void SetCandidates(const RE2::Set& set, std::string_view text, std::size_t count,
                   std::vector<bool>& out);

}  // namespace korvane::detect

#endif  // KORVANE_DETECT_REGEX_H_
