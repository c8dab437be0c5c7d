/*
 * Decodes, encodes, counts, checks and repairs UTF-8 text. The functions that walk a whole text
 * share one loop: SkipASCII jumps over plain bytes, DecodeMultiByte judges the byte where it
 * stopped, and the index moves on by the returned width. Because that byte is at least 0x80, a
 * width of 1 there means malformed input. Callers therefore test the width and not the rune, as a
 * genuine U+FFFD in the text also decodes to kRuneError, but with width 3.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::base {

namespace {

// Second-byte bounds per lead byte keep overlongs, surrogates and values above U+10FFFF out with
// one range check, as Go's decoder does.
struct LeadInfo {
  std::uint8_t size;  // 0: not a lead byte
  std::uint8_t lo;
  std::uint8_t hi;
};

// Gives the sequence length for a lead byte and the range its second byte must lie in. 0xC0 and
// 0xC1 get size 0 because they could only spell values below 0x80.
constexpr LeadInfo Lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  // Must be tested before the E1..EF range below, which would accept ED A0 80, the surrogate
  // U+D800; here A0 is above the bound 9F.
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t SkipASCII(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Bit k of the mask is the top bit of byte at + k, so counting trailing zeros gives the distance
  // to the first non-ASCII byte. The caller must make sure that 16 bytes remain.
  auto high16 = [&](std::size_t at) { return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at))); };
  // Sixteen bytes, and if they are ASCII, sixty-four a test while all are (a request's prose
  // is, for most of its length), then sixteen again to find the first byte that is not. Most
  // runs between other characters end within the first sixteen.
  if (i + 16 <= n) {
    if (const int high = high16(i); high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
    for (i += 16; i + 64 <= n; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
      // The OR tells that one of the 64 bytes is high but not which, so i stays put and the next
      // loop finds the place.
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    }
  }
  for (; i + 16 <= n; i += 16) {
    if (const int high = high16(i); high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    // memcpy reads the word at an unaligned address without breaking aliasing rules.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

namespace utf8_internal {

// Needs pos < s.size(), as the first byte is read unchecked. An ASCII byte would come back as an
// error, so callers handle those first.
DecodedRune DecodeMultiByte(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t avail = s.size() - pos;
  LeadInfo info = Lead(p[0]);
  // Checking the length here keeps the reads of p[1] to p[3] inside the view.
  if (info.size == 0 || avail < info.size) return {kRuneError, 1};
  if (p[1] < info.lo || p[1] > info.hi) return {kRuneError, 1};
  // For C3 A9 this is 0x03 << 6 | 0x29, which is 0xE9.
  if (info.size == 2) return {static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  if (!IsCont(p[2])) return {kRuneError, 1};
  if (info.size == 3) {
    return {static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (!IsCont(p[3])) return {kRuneError, 1};
  return {static_cast<char32_t>((p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

}  // namespace utf8_internal

DecodedRune DecodeLastRune(std::string_view s, std::size_t end) {
  if (end > s.size()) end = s.size();
  if (end == 0) return {kRuneError, 0};
  unsigned char last = static_cast<unsigned char>(s[end - 1]);
  if (last < kRuneSelf) return {last, 1};
  // Back up over at most three continuation bytes to a possible start byte.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  // Cutting the view at end makes a sequence that crosses it count as truncated.
  DecodedRune r = DecodeRune(s.substr(0, end), start);
  // The rune must finish exactly at end. For C3 A9 80 the search backs up to C3, which decodes
  // with width 2, not 3, so the last byte is malformed by itself.
  if (start + r.width != end) return {kRuneError, 1};
  return r;
}

void EncodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Done before the length is chosen, so 0xD800 and 0x110000 both take the three-byte branch.
  if (!ValidRune(r)) r = kRuneError;
  char buf[4];
  std::size_t n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    i = SkipASCII(s, i);
    if (i >= s.size()) return true;
    DecodedRune r = utf8_internal::DecodeMultiByte(s, i);
    if (r.width == 1) return false;
    i += r.width;
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = SkipASCII(s, i);
    // ASCII bytes are one rune each, so the whole run is added at once.
    count += j - i;
    if (j >= s.size()) return count;
    i = j + utf8_internal::DecodeMultiByte(s, j).width;
    ++count;
  }
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  bool in_invalid = false;
  while (i < s.size()) {
    std::size_t j = SkipASCII(s, i);
    if (j > i) {
      out.append(s.data() + i, j - i);
      in_invalid = false;
      i = j;
      continue;
    }
    DecodedRune r = utf8_internal::DecodeMultiByte(s, i);
    if (r.width == 1) {
      // Only the first bad byte of a run writes the replacement; valid text of either kind ends
      // the run. With "?", a FF FE b becomes a?b.
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.data() + i, r.width);
      in_invalid = false;
    }
    i += r.width;
  }
  return out;
}

std::string ToValidUTF8PerByte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = SkipASCII(s, i);
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    DecodedRune r = utf8_internal::DecodeMultiByte(s, i);
    if (r.width == 1) {
      // One bad byte grows to three here, so the output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.data() + i, r.width);
    }
    i += r.width;
  }
  return out;
}

}  // namespace korvane::base
