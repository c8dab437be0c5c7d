// utf8.h: UTF-8 decoding and repair with the exact rules of Go's unicode/utf8 package, so that text
// is split into runes, counted and repaired the same way everywhere it is inspected or written.
//
// Every malformed sequence (a bad lead byte, a missing or bad continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF, a truncated sequence) decodes as U+FFFD with width 1.
#ifndef KORVANE_BASE_UTF8_H_
#define KORVANE_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr char32_t kRuneSelf = 0x80;  // below this a byte is a rune by itself

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed: 1..4; 0 only at or past the end of the text
};

namespace utf8_internal {
DecodedRune DecodeMultiByte(std::string_view s, std::size_t pos);
}  // namespace utf8_internal

// SkipASCII returns the index of the first byte at or after `i` that is not ASCII, or s.size():
// the end of the run of ASCII bytes that starts at `i`. Sixteen or sixty-four bytes at a time
// where SSE2 is there, else eight.
std::size_t SkipASCII(std::string_view s, std::size_t i);

// DecodeRune decodes the rune that starts at byte `pos` of `s`. Malformed input gives
// {U+FFFD, 1}; `pos` at or past the end gives {U+FFFD, 0}.
inline DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < kRuneSelf) return {c, 1};
    return utf8_internal::DecodeMultiByte(s, pos);
  }
  return {kRuneError, 0};
}

// DecodeLastRune decodes the rune that ends at byte `end` of `s` (Go's DecodeLastRuneInString on
// s[:end]). Malformed input gives {U+FFFD, 1}; an empty prefix gives {U+FFFD, 0}.
DecodedRune DecodeLastRune(std::string_view s, std::size_t end);

// ValidRune reports whether `r` is a Unicode scalar value (not a surrogate, at most U+10FFFF).
constexpr bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

// RuneLen is the number of bytes EncodeRune writes for `r` (3 for an invalid rune: U+FFFD).
constexpr std::size_t RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (!ValidRune(r)) return 3;
  return r < 0x10000 ? 3 : 4;
}

// EncodeRune appends the UTF-8 form of `r` to `out`; an invalid rune is written as U+FFFD.
void EncodeRune(std::string& out, char32_t r);

// ValidUTF8 reports whether `s` is entirely well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// RuneCount is the number of runes in `s`, each malformed byte counting as one.
std::size_t RuneCount(std::string_view s);

// ToValidUTF8 returns `s` with each run of consecutive malformed bytes replaced by one copy of
// `replacement` (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// ToValidUTF8PerByte returns `s` with every malformed byte replaced by its own U+FFFD, the way
// ranging over a Go string or Go's JSON encoder sees it.
std::string ToValidUTF8PerByte(std::string_view s);

}  // namespace korvane::base

#endif  // KORVANE_BASE_UTF8_H_
