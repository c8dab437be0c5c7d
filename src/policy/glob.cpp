#include "policy/glob.h"

#include <cstddef>
#include <cstring>

#include "base/utf8.h"
#include "policy/internal.h"

namespace korvane::policy {
namespace {

// A pattern is read as chunks: a run of leading stars, then the literal part up to the next star
// that is not inside a class.
struct Chunk {
  bool star = false;
  std::string_view body;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_class = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      // A trailing backslash is reported by MatchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_class = true;
    } else if (ch == ']') {
      in_class = false;
    } else if (ch == '*' && !in_class) {
      break;
    }
  }
  c.body = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// ClassChar reads one character of a class, unescaping `\`. False for a malformed class: nothing
// left, a `-` or `]` where a character belongs, a bad UTF-8 byte, or a class that ends right after.
bool ClassChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return false;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const base::DecodedRune d = base::DecodeRune(chunk, 0);
  r = d.rune;
  chunk.remove_prefix(d.width);
  if (d.rune == base::kRuneError && d.width == 1) return false;
  return !chunk.empty();
}

enum class ChunkMatch { kMatch, kNoMatch, kBad };

// MatchChunk matches the chunk against the start of `s` and leaves what follows in `rest`. After
// the first mismatch it keeps walking the chunk, only to find malformed classes and escapes.
// `checked` says the whole pattern is known to be well formed, so the walk can stop at the first
// mismatch.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest,
                      bool checked = false) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    if (failed && checked) return ChunkMatch::kNoMatch;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const base::DecodedRune d = base::DecodeRune(s, 0);
          r = d.rune;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool in_class = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!ClassChar(chunk, lo)) return ChunkMatch::kBad;
          char32_t hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(chunk, hi)) return ChunkMatch::kBad;
          }
          if (lo <= r && r <= hi) in_class = true;
          ++ranges;
        }
        if (in_class == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s, 0).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkMatch::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch::kNoMatch;
  rest = s;
  return ChunkMatch::kMatch;
}

base::Result<bool> Match(std::string_view pattern, std::string_view name, bool checked) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.body.empty()) {
      // A trailing star takes the rest of the name unless a "/" is in it.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    ChunkMatch m = MatchChunk(c.body, name, rest, checked);
    // The last chunk must use up the name; an earlier one may leave some for the next chunk.
    if (m == ChunkMatch::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (m == ChunkMatch::kBad) return std::unexpected(ErrBadPattern);
    bool advanced = false;
    if (c.star) {
      // Let the star take one more character each round, never a "/".
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        m = MatchChunk(c.body, name.substr(i + 1), rest, checked);
        if (m == ChunkMatch::kMatch) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
        if (m == ChunkMatch::kBad) return std::unexpected(ErrBadPattern);
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!checked && !pattern.empty()) {
      const Chunk next = ScanChunk(pattern);
      pattern = next.rest;
      std::string_view ignored;
      if (MatchChunk(next.body, "", ignored) == ChunkMatch::kBad) {
        return std::unexpected(ErrBadPattern);
      }
    }
    return false;
  }
  return name.empty();
}

}  // namespace

base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name) {
  return Match(pattern, name, false);
}

namespace internal {

bool MatchCheckedGlob(std::string_view pattern, std::string_view name) {
  base::Result<bool> r = Match(pattern, name, true);
  return r && *r;
}

}  // namespace internal

base::Status ValidGlob(std::string_view pattern) {
  base::Result<bool> r = MatchGlob(pattern, "");
  if (!r) return std::unexpected(r.error());
  return {};
}

bool AnyGlob(const std::vector<std::string>& patterns, std::string_view name) {
  for (const std::string& p : patterns) {
    base::Result<bool> r = MatchGlob(p, name);
    if (r && *r) return true;
  }
  return false;
}

std::string EscapeGlob(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string UnescapeGlob(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out.push_back(pattern[i]);
  }
  return out;
}

}  // namespace korvane::policy
