// The JSON writer's string and number forms as they were written before the writer wrote straight
// into its buffer: the reference the differential tests hold the current writer to. Test code only.
#ifndef KORVANE_JSON_TESTING_LEGACY_WRITER_H_
#define KORVANE_JSON_TESTING_LEGACY_WRITER_H_

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/internal.h"
#include "json/writer.h"

namespace korvane::json::testing::legacy {

// Bytes that end a run of bytes copied as they are: controls, ", \, <, >, & and every byte >= 0x80
// (which is checked as UTF-8).
inline constexpr std::array<bool, 256> MakeSpecialTable() {
  std::array<bool, 256> t{};
  // The counter is an int because the second loop runs up to 0x100, which an unsigned char could
  // never reach. 0x7f falls between the two ranges and is copied as it is.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
inline constexpr std::array<bool, 256> kSpecial = MakeSpecialTable();

inline constexpr char kHex[] = "0123456789abcdef";

// Appends text to out as a quoted JSON string, keeping what out already holds. p scans ahead while
// run marks the first byte not yet copied, so plain stretches are appended in one piece and only
// escapes interrupt them.
inline void AppendQuoted(std::string& out, std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  const unsigned char* run = p;
  // Room for the text and two quotes; escapes can still make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Copies the pending bytes but does not move run, so after each escape the caller must set run
  // past the bytes it replaced, or they would be copied too.
  auto flush = [&](const unsigned char* upto) {
    if (upto != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i control = _mm_set1_epi8(0x1f);
    // Only full 16-byte blocks are loaded, so nothing past end is read; the table loop below
    // handles the tail.
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // The unsigned minimum of a byte and 0x1f equals the byte only when it is at most 0x1f,
      // which finds control bytes without a signed comparison.
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(_mm_min_epu8(v, control), v))));
      // The second mask takes the top bit of each input byte, which marks those from 0x80 up.
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special)) |
                      static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask != 0) {
        // Bit i stands for p[i], so the lowest set bit is the first special byte: mask 0x28 moves
        // p on by 3.
        p += internal::CountTrailingZeros(mask);
        goto special_byte;
      }
      p += 16;
    }
#endif
    while (p < end && !kSpecial[*p]) ++p;
    if (p >= end) break;
#if defined(__SSE2__)
  special_byte:
#endif
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = internal::Utf8SequenceLength(p, end);
      // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029. Testing n == 3 first ensures that p[1] and
      // p[2] lie within the text.
      if (n == 3 && c == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) {
        flush(p);
        out.append(p[2] == 0xa8 ? "\\u2028" : "\\u2029");
        p += 3;
        run = p;
      } else if (n == 0) {
        // A length of 0 means invalid UTF-8. Only one byte is consumed, so E2 82 followed by x
        // gives two replacements and then x.
        flush(p);
        out.append("\\ufffd");
        ++p;
        run = p;
      } else {
        p += n;  // valid UTF-8 stays in the run
      }
      continue;
    }
    flush(p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  flush(end);
  out.push_back('"');
}

// Appends v in plain or exponent form. The text is built in a local buffer, so a refused NaN or
// infinity leaves out unchanged.
inline base::Status AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) return base::Fail(base::WrapWithMessage("json: unsupported value: NaN", ErrUnsupportedValue));
  if (std::isinf(v)) {
    return base::Fail(base::WrapWithMessage(
        v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf", ErrUnsupportedValue));
  }
  // Shortest round-trip digits come from to_chars in scientific form; the layout is ours.
  char buf[40];
  // For example, 1234.5 becomes 1.2345e+03, which the code below splits into the digits 12345 and
  // exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[24];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);

  char text[48];
  int n = 0;
  if (negative) text[n++] = '-';
  double a = std::fabs(v);
  // Zero is excluded because it would otherwise fall below 1e-6 and take the exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    text[n++] = digits[0];
    if (ndigits > 1) {
      text[n++] = '.';
      for (int i = 1; i < ndigits; ++i) text[n++] = digits[i];
    }
    text[n++] = 'e';
    text[n++] = exp < 0 ? '-' : '+';
    auto r = std::to_chars(text + n, text + sizeof text, exp < 0 ? -exp : exp);
    n = static_cast<int>(r.ptr - text);
  } else if (exp < 0) {
    text[n++] = '0';
    text[n++] = '.';
    // With exp -5 and digits 12345, four zeros follow the point: 0.000012345.
    for (int i = 0; i < -exp - 1; ++i) text[n++] = '0';
    for (int i = 0; i < ndigits; ++i) text[n++] = digits[i];
  } else if (exp >= ndigits - 1) {
    // Whole numbers: 1e6 has the single digit 1 and exp 6, so six zeros are added.
    for (int i = 0; i < ndigits; ++i) text[n++] = digits[i];
    for (int i = 0; i < exp - (ndigits - 1); ++i) text[n++] = '0';
  } else {
    // The point falls inside the digits: 123456789.125 has exp 8, so nine digits go before it and
    // three after.
    for (int i = 0; i <= exp; ++i) text[n++] = digits[i];
    text[n++] = '.';
    for (int i = exp + 1; i < ndigits; ++i) text[n++] = digits[i];
  }
  out.append(text, static_cast<std::size_t>(n));
  return {};
}

}  // namespace korvane::json::testing::legacy

#endif  // KORVANE_JSON_TESTING_LEGACY_WRITER_H_
