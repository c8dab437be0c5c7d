#include "epistemic/epistemic.h"

#include <utf8proc.h>

#include <cmath>
#include <cstddef>
#include <unordered_map>

#include "base/strings.h"
#include "base/utf8.h"

namespace korvane::epistemic {

namespace {

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

constexpr std::size_t kEntropyTokenBytes = 40;
constexpr double kEntropyBits = 4.0;
constexpr std::size_t kLongTextRunes = 4000;

}  // namespace

namespace internal {

double ShannonEntropyBits(std::string_view text) {
  if (text.empty()) return 0;
  // Tokens are short; a small flat table for ASCII avoids hashing the common case.
  std::size_t ascii[128] = {};
  std::unordered_map<char32_t, std::size_t> other;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text, i);
    i += d.width;
    ++n;
    if (d.rune < 128) {
      ++ascii[d.rune];
    } else {
      ++other[d.rune];
    }
  }
  double total = static_cast<double>(n);
  double h = 0;
  auto add = [&](std::size_t c) {
    double p = static_cast<double>(c) / total;
    h -= p * std::log2(p);
  };
  for (std::size_t c : ascii) {
    if (c > 0) add(c);
  }
  for (const auto& [r, c] : other) add(c);
  return h;
}

}  // namespace internal

double Score(std::string_view text) {
  // One pass, no allocation: whole request bodies (megabytes) come through here, and a list of
  // every token of such a body costs more than the counting itself.
  std::size_t runes = 0;
  std::size_t symbols = 0;
  bool blank = true;
  double entropy_bonus = 0;
  std::size_t token_start = std::string_view::npos;
  auto end_token = [&](std::size_t end) {
    if (entropy_bonus == 0 && end - token_start >= kEntropyTokenBytes &&
        internal::ShannonEntropyBits(text.substr(token_start, end - token_start)) >= kEntropyBits) {
      entropy_bonus = 0.5;
    }
    token_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t r;
    std::size_t width;
    if (c < 0x80) {
      r = c;
      width = 1;
    } else {
      base::DecodedRune d = base::DecodeRune(text, i);
      r = d.rune;
      width = d.width;
    }
    ++runes;
    if (base::IsSpace(r)) {
      if (token_start != std::string_view::npos) end_token(i);
    } else {
      blank = false;
      if (token_start == std::string_view::npos) token_start = i;
      if (!IsLetterOrDigit(r)) ++symbols;
    }
    i += width;
  }
  if (token_start != std::string_view::npos) end_token(text.size());
  if (blank) return 0;
  double symbol_ratio = static_cast<double>(symbols) / static_cast<double>(runes);
  double length_bonus = runes > kLongTextRunes ? 0.2 : 0;
  double s = (1.4 * symbol_ratio + entropy_bonus) + length_bonus;
  return s > 1 ? 1 : s;
}

}  // namespace korvane::epistemic
