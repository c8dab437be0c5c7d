// unicode.h: the character classes and case mapping the scanner needs, over utf8proc, plus the
// process-wide cache of per-character fold results. Internal to the package.
#ifndef KORVANE_INJECTION_UNICODE_H_
#define KORVANE_INJECTION_UNICODE_H_

#include <string>
#include <string_view>

namespace korvane::injection::internal {

bool IsLetter(char32_t r);
bool IsDecimalDigit(char32_t r);
bool IsLetterOrDigit(char32_t r);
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
};
const RuneFold& CachedFold(char32_t r);

}  // namespace korvane::injection::internal

#endif  // KORVANE_INJECTION_UNICODE_H_
