// Path-style glob matching with the exact semantics of Go's path.Match, so that the patterns an
// operator writes for tool names and hosts mean here what they mean in policy.
#include <cstddef>
#include <string_view>

#include "base/utf8.h"
#include "trifecta/internal.h"

namespace korvane::trifecta::internal {
namespace {

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// ScanChunk splits off leading stars and the literal chunk up to the next star outside a class.
Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// GetEsc reads one possibly escaped character of a class. False means a malformed pattern.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  base::DecodedRune d = base::DecodeRune(chunk, 0);
  r = d.rune;
  chunk.remove_prefix(d.width);
  if (d.rune == base::kRuneError && d.width == 1) return false;
  return !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// MatchChunk matches `chunk` against the start of `s`, leaving the unmatched rest in `rest`. Once
// the match has failed it keeps reading the chunk only to check that it is well formed.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::DecodedRune d = base::DecodeRune(s, 0);
          r = d.rune;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!GetEsc(chunk, lo)) return ChunkResult::kBadPattern;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ChunkResult::kBadPattern;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s, 0).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  rest = s;
  return ChunkResult::kMatch;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a "/".
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t;
    ChunkResult r = MatchChunk(c.chunk, name, t);
    if (r == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == ChunkResult::kBadPattern) return false;
    bool advanced = false;
    if (c.star) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        r = MatchChunk(c.chunk, name.substr(i + 1), t);
        if (r == ChunkResult::kMatch) {
          // The last chunk has to use up the name.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (r == ChunkResult::kBadPattern) return false;
      }
    }
    if (advanced) continue;
    // No match; a malformed rest of the pattern would have been an error, which is no match too.
    return false;
  }
  return name.empty();
}

bool AnyGlob(const std::vector<std::string>& patterns, std::string_view value) {
  for (const std::string& p : patterns) {
    if (GlobMatch(p, value)) return true;
  }
  return false;
}

}  // namespace korvane::trifecta::internal
