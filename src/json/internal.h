// Helpers shared by the parser and the writer; not part of the package's interface.
#ifndef KORVANE_JSON_INTERNAL_H_
#define KORVANE_JSON_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::json::internal {

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), or 0 when the bytes there
// are not one (overlong forms, surrogates, code points above U+10FFFF and truncations included).
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xc0) == 0x80; };
  if (c < 0xc2) return 0;
  if (c < 0xe0) return (avail >= 2 && cont(p[1])) ? 2 : 0;
  if (c < 0xf0) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c < 0xf5) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

inline bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the four bytes at p (p <= end) are hex digits.
inline bool IsHex4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!IsHex(p[i])) return false;
  }
  return true;
}

// What SkipEscape found.
enum class EscapeStatus { kOk, kBadCode, kBadHex };

// SkipEscape moves `p` from the code of a string escape (the byte right behind the backslash,
// p < end) past the escape: one of "\"\\/bfnrt", or "u" and four hex digits. On a bad escape `p`
// stays at the offending byte: the code, or the first of the four that is not a hex digit (end
// when they run out).
inline EscapeStatus SkipEscape(const unsigned char*& p, const unsigned char* end) {
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++p;
      return EscapeStatus::kOk;
    case 'u':
      ++p;
      for (int i = 0; i < 4; ++i) {
        if (p >= end || !IsHex(*p)) return EscapeStatus::kBadHex;
        ++p;
      }
      return EscapeStatus::kOk;
    default:
      return EscapeStatus::kBadCode;
  }
}

// The value of four hex digits (checked by IsHex4).
inline unsigned Hex4(const unsigned char* p) {
  unsigned r = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = p[i];
    unsigned d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    r = (r << 4) | d;
  }
  return r;
}

inline int CountTrailingZeros(unsigned mask) { return __builtin_ctz(mask); }

// Whether the n bytes at a and at b are the same. Object keys are short: up to 16 bytes are compared
// inline with two loads from each side (overlapping when n is not a power of two), none past the
// n bytes, instead of a call of memcmp.
inline bool BytesEqual(const char* a, const char* b, std::size_t n) {
  auto load32 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  auto load64 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  if (n == 0) return true;
  // One to three bytes: the first, the middle and the last are all of them.
  return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
}

// UseAvx2 is for tests that hold the parser's string scan to the same answers in both its forms:
// with false it keeps to its SSE2 and plain code; with true (how a program starts) it takes the
// AVX2 code where the processor has it. Returns whether the AVX2 code is now taken. Not for use
// while a parse runs.
bool UseAvx2(bool on);

// Objects with at most this many members have their keys compared pairwise; larger ones go through a
// hash table.
inline constexpr std::size_t kPairwiseKeys = 16;

// AnyRepeated reports whether two of `keys` are equal byte for byte. It may reorder `keys` and uses
// `table` as scratch. Linear on average; when the hash table degrades (keys chosen to collide) it
// falls back to sorting, so it never goes quadratic. `hash` replaces the built-in hash (tests use it
// to force collisions).
bool AnyRepeated(std::span<std::string_view> keys, std::vector<std::uint64_t>& table,
                 std::uint64_t (*hash)(std::string_view) = nullptr);

}  // namespace korvane::json::internal

#endif  // KORVANE_JSON_INTERNAL_H_
