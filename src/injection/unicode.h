// unicode.h: the character classes and case mapping the scanner needs, over utf8proc, plus the
// process-wide cache of per-character fold results. Internal to the package.
#ifndef KORVANE_INJECTION_UNICODE_H_
#define KORVANE_INJECTION_UNICODE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace korvane::injection::internal {

bool IsLetter(char32_t r);
bool IsDecimalDigit(char32_t r);
bool IsLetterOrDigit(char32_t r);
// Bit c (c below 0x10000) is IsLetterOrDigit(c): the table behind it, for loops over many
// characters.
const std::vector<std::uint64_t>& LetterOrDigitBmp();
bool IsBidiControl(char32_t r);
bool IsInvisible(char32_t r);  // zero-width characters and every other format (Cf) character
char32_t SimpleLower(char32_t r);
// ToLower maps every character to its simple lower-case form (each malformed byte becomes
// U+FFFD), as Go's strings.ToLower does.
std::string ToLower(std::string_view s);
void AppendLower(std::string& out, std::string_view s);
// NFKC of one character taken alone.
std::string NFKC(char32_t r);

// What fold does with one non-ASCII character; computed once per character for the life of the
// process and shared by all threads.
struct RuneFold {
  enum Kind : unsigned char { kKeep, kBidi, kInvisible };
  Kind kind = kKeep;
  bool lookalike = false;
  std::string cleaned;  // the replacement R
  std::string folded;   // R lower-cased
  // The same two texts inline when both fit in 16 bytes (nearly always), so the fold loop
  // copies each with one fixed-size move.
  bool small = false;
  std::uint8_t cleaned_len = 0, folded_len = 0, despaced_len = 0;
  char cleaned_bytes[16] = {}, folded_bytes[16] = {}, despaced_bytes[16] = {};
  std::string despaced;  // the letters and digits of `folded`
};
const RuneFold& CachedFold(char32_t r);

// base::DecodeRune with the well-formed two- and three-byte forms decoded in line; anything
// else goes to base::DecodeRune.
inline base::DecodedRune DecodeRuneFast(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
  if (pos < n) {
    const unsigned char c0 = static_cast<unsigned char>(s[pos]);
    if (c0 < 0x80) return {c0, 1};
    if (c0 >= 0xC2 && c0 <= 0xDF && pos + 1 < n) {
      const unsigned char c1 = static_cast<unsigned char>(s[pos + 1]);
      if ((c1 & 0xC0) == 0x80) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (c1 & 0x3F)), 2};
    } else if (c0 >= 0xE0 && c0 <= 0xEF && pos + 2 < n) {
      const unsigned char c1 = static_cast<unsigned char>(s[pos + 1]);
      const unsigned char c2 = static_cast<unsigned char>(s[pos + 2]);
      const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlong form
      const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogate
      if (c1 >= lo && c1 <= hi && (c2 & 0xC0) == 0x80) {
        return {static_cast<char32_t>((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (c2 & 0x3F)), 3};
      }
    }
  }
  return base::DecodeRune(s, pos);
}

}  // namespace korvane::injection::internal

#endif  // KORVANE_INJECTION_UNICODE_H_
