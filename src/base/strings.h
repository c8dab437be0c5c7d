// strings.h: string helpers with the semantics of Go's strings package (white space as Go's
// unicode.IsSpace, cut sets as sets of runes, Split's edge cases), so texts are trimmed and split
// exactly as the system's rules describe.
//
// Functions returning std::string_view return views into their argument: keep it alive.
#ifndef KORVANE_BASE_STRINGS_H_
#define KORVANE_BASE_STRINGS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::base {

// IsSpace reports whether `r` is white space as Go's unicode.IsSpace defines it.
constexpr bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// TrimSpace returns `s` without leading and trailing white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

// Trim, TrimLeft and TrimRight remove leading and/or trailing runes contained in `cutset`
// (a set of runes, not a prefix; malformed bytes match U+FFFD or malformed bytes in the set).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// TrimPrefix and TrimSuffix remove one occurrence of `affix` when `s` starts (ends) with it.
inline std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}
inline std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}

// ReplaceByte writes `to` over every `from` in the n bytes at p, finding each with memchr.
inline void ReplaceByte(char* p, std::size_t n, char from, char to) {
  char* const end = p + n;
  while ((p = static_cast<char*>(std::memchr(p, from, static_cast<std::size_t>(end - p)))) != nullptr) {
    *p++ = to;
  }
}

// Load64 and Load32 read the 8 or 4 bytes at p, aligned or not, in the machine's byte order.
inline std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// EqualShort tells whether `a` and `b` hold the same bytes, as a == b does, for the short words
// (header names, counter keys) compared on every request: a call of memcmp per candidate costs
// more than the comparison, so up to 16 bytes are compared by two overlapping loads from each end,
// without a call or a loop.
inline bool EqualShort(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return ((Load64(x) ^ Load64(y)) | (Load64(x + n - 8) ^ Load64(y + n - 8))) == 0;
  }
  if (n >= 4) return ((Load32(x) ^ Load32(y)) | (Load32(x + n - 4) ^ Load32(y + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// ContainsAny reports whether any rune of `chars` occurs in `s` (false when `chars` is empty).
bool ContainsAny(std::string_view s, std::string_view chars);

// Fields splits `s` around runs of white space; it returns no fields for a blank text.
std::vector<std::string_view> Fields(std::string_view s);

// Split slices `s` into the parts between occurrences of `sep` (Go's strings.Split): an empty `s`
// gives one empty part; an empty `sep` splits after each UTF-8 sequence (each malformed byte
// alone), and then an empty `s` gives no parts.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Join concatenates `parts` with `sep` between them.
template <typename Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(part));
  }
  return out;
}

// ToLowerASCII and ToUpperASCII map only the letters A-Z / a-z; other bytes are copied.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// ToLower lower-cases the way Go's strings.ToLower does: every rune by its simple Unicode
// lower-case mapping (ASCII directly), each malformed byte written as U+FFFD.
std::string ToLower(std::string_view s);

// EqualFoldASCII reports whether `a` and `b` are equal when ASCII letters are compared without
// regard to case (other bytes must match exactly).
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace korvane::base

#endif  // KORVANE_BASE_STRINGS_H_
