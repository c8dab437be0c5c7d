#include "epistemic/epistemic.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KORVANE_EPISTEMIC_AVX2 1
#endif

#include "base/cpu.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace korvane::epistemic {

namespace {

bool LetterOrDigitCategory(char32_t r) {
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

// Bit c of word c / 64: LetterOrDigitCategory(c), for the characters below U+10000, built when
// the program starts.
const std::vector<std::uint64_t>& LetterOrDigitTable() {
  static const std::vector<std::uint64_t> bits = [] {
    std::vector<std::uint64_t> b(0x10000 / 64);
    for (char32_t c = 0; c < 0x10000; ++c) {
      if (LetterOrDigitCategory(c)) b[c / 64] |= std::uint64_t{1} << (c % 64);
    }
    return b;
  }();
  return bits;
}
[[maybe_unused]] const std::vector<std::uint64_t>& kWarmTable = LetterOrDigitTable();

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r < 0x10000) return (LetterOrDigitTable()[r / 64] >> (r % 64) & 1) != 0;
  return LetterOrDigitCategory(r);
}

constexpr std::size_t kEntropyTokenBytes = 40;
constexpr double kEntropyBits = 4.0;
constexpr std::size_t kLongTextRunes = 4000;

// Whether the AVX2 code runs: where the processor has it, unless a test turned it off.
base::Avx2Switch& Avx2Flag() {
#if defined(KORVANE_EPISTEMIC_AVX2)
  static base::Avx2Switch on(true);
#else
  static base::Avx2Switch on(false);
#endif
  return on;
}

#if defined(KORVANE_EPISTEMIC_AVX2)
// The classes of an ASCII byte c as lo[c & 15] & hi[c >> 4]: one bit for each range of bytes
// that share their upper half, so a byte has at most one: 0x01 digits (0x30-0x39), 0x02 and 0x04
// letters (0x41-0x4F and 0x61-0x6F; 0x50-0x5A and 0x70-0x7A), 0x80 \t to \r (0x09-0x0D), 0x40
// the blank (0x20). A byte without one is a symbol; adding 0x40 sets the top bit of exactly the
// two white-space classes.
struct ByteClasses {
  alignas(16) std::uint8_t lo[16];
  alignas(16) std::uint8_t hi[16];
};
constexpr ByteClasses kByteClasses = [] {
  ByteClasses t{};
  for (unsigned c = 0; c < 16; ++c) {
    t.lo[c] = static_cast<std::uint8_t>((c <= 9 ? 0x01 : 0) | (c >= 1 ? 0x02 : 0) | (c <= 10 ? 0x04 : 0) |
                                        (c >= 9 && c <= 13 ? 0x80 : 0) | (c == 0 ? 0x40 : 0));
  }
  const std::uint8_t hi[8] = {0x80, 0, 0x40, 0x01, 0x02, 0x04, 0x02, 0x04};
  for (unsigned c = 0; c < 8; ++c) t.hi[c] = hi[c];
  return t;
}();

// The sum of the sixteen byte lanes.
__attribute__((target("avx2"), always_inline)) inline std::size_t SumLanesAvx2(__m128i lanes) {
  const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) + static_cast<std::size_t>(_mm_extract_epi64(sums, 1));
}

// The run of ASCII blocks of thirty-two bytes from `i`, as Score's SSE2 loop takes them but with
// the classes looked up by halves of bytes (SSSE3) in the three-operand AVX forms, sixteen bytes
// to a register (on processors that split a 256-bit operation in two, wider is no faster): stops
// before the first block with another byte, or where fewer than thirty-two bytes are left, and
// returns where. Adds the blocks' symbols to `symbols` and ANDs their white-space masks into
// `all_space`; moves `token_start` past each block's last white space, as Score's take_spaces
// does, and calls end_token(end) where the first white space of a block ends a token long enough
// to be weighed (end_token reads `token_start`). The state is kept in registers meanwhile. The
// counts are integers, so the score is the same to the bit.
template <typename F>
__attribute__((target("avx2"))) std::size_t AsciiBlocksAvx2(std::string_view text, std::size_t i,
                                                             std::size_t& symbols, std::uint32_t& all_space,
                                                             std::size_t& token_start, F&& end_token) {
  const std::size_t n = text.size();
  std::size_t start = token_start;
  std::uint32_t all = all_space;
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(kByteClasses.lo));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(kByteClasses.hi));
  const __m128i half = _mm_set1_epi8(0x0F), white = _mm_set1_epi8(0x40), zero = _mm_setzero_si128();
  // Each step adds 0, 1 or 2 to a byte lane (for the symbols of its two registers there); the
  // lanes are summed every 127 steps, before one can overflow, and the step bound holds that count.
  constexpr std::size_t kSteps = 127;
  for (bool ascii = true; ascii && i + 32 <= n;) {
    const std::size_t stop = std::min(n, i + 32 * kSteps);
    __m128i lanes = zero;
    for (; i + 32 <= stop; i += 32) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 16));
      if (_mm_movemask_epi8(_mm_or_si128(x, y)) != 0) {
        ascii = false;
        break;
      }
      // The bytes are ASCII, so the shuffle by a byte itself reads its lower half alone.
      const __m128i cx =
          _mm_and_si128(_mm_shuffle_epi8(lo, x), _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(x, 4), half)));
      const __m128i cy =
          _mm_and_si128(_mm_shuffle_epi8(lo, y), _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(y, 4), half)));
      lanes = _mm_sub_epi8(_mm_sub_epi8(lanes, _mm_cmpeq_epi8(cx, zero)), _mm_cmpeq_epi8(cy, zero));
      const std::uint32_t space = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_add_epi8(cx, white))) |
                                  static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_add_epi8(cy, white))) << 16;
      all &= space;
      if (space != 0) {
        const std::size_t end = i + static_cast<std::size_t>(__builtin_ctz(space));
        if (end - start >= kEntropyTokenBytes) {
          token_start = start;
          end_token(end);
        }
        start = i + 32 - static_cast<std::size_t>(__builtin_clz(space));
      }
    }
    symbols += SumLanesAvx2(lanes);
  }
  token_start = start;
  all_space = all;
  return i;
}
#endif

}  // namespace

namespace internal {

bool UseAvx2(bool on) { return Avx2Flag().Set(on); }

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
  const std::size_t n = text.size();
  std::size_t runes = 0;
  std::size_t symbols = 0;
  bool blank = true;
  double entropy_bonus = 0;
  // Where the current token began, or where one would begin: one past the last white space seen.
  // Kept so rather than as "no token" to spare the block loop a branch per block on whether a
  // token is open; a token that has not begun yet is empty, and no empty token is weighed.
  std::size_t token_start = 0;
  auto end_token = [&](std::size_t end) {
    // The length first: nearly every token is short, and it is the cheaper test.
    if (end - token_start >= kEntropyTokenBytes && entropy_bonus == 0 &&
        internal::ShannonEntropyBits(text.substr(token_start, end - token_start)) >= kEntropyBits) {
      entropy_bonus = 0.5;
    }
  };
#if defined(__SSE2__)
  // Thirty-two (or, near the end, sixteen) ASCII bytes at a time, counted from three masks: white
  // space (\t to \r and the blank), letters and digits, and the rest (symbols). A token that ends
  // inside a block began before it or is shorter than a block, and so than kEntropyTokenBytes: only
  // the first white space of a block can end a token long enough to be weighed, and only its last
  // can start one that goes on. A block with other bytes goes character by character.
  static_assert(kEntropyTokenBytes >= 32, "a token inside a block is too short to be weighed");
  // Whether lo <= x <= lo + span: x - lo - 128 (mod 256) lies in [-128, -128 + span] exactly then,
  // so a range is one add and one signed compare.
  auto in_range = [](__m128i x, char lo, char span) {
    return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - lo))),
                          _mm_set1_epi8(static_cast<char>(-127 + span)));
  };
  // The bytes that are no symbols are counted per byte lane (each block adds 0 or 1 to a lane),
  // and the rest of the blocks' bytes added to `symbols` before a lane can overflow.
  auto sum_lanes = [&](__m128i lanes, std::size_t blocks) {
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    symbols += 16 * blocks - static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) -
               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  };
  // Counts the symbols of the sixteen ASCII bytes x in `lanes` and returns their white-space mask.
  auto ascii16 = [&](__m128i x, __m128i& lanes) {
    // Setting bit 5 turns exactly the upper-case letters into lower-case ones.
    const __m128i alnum = _mm_or_si128(in_range(x, '0', 9), in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 25));
    const __m128i spaces = _mm_or_si128(in_range(x, '\t', 4), _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
    // A lane of a compare is 0 or -1: subtracting it adds one to each byte that is no symbol.
    lanes = _mm_sub_epi8(lanes, _mm_or_si128(alnum, spaces));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(spaces));
  };
  // `space`, the white-space mask of a block of ASCII bytes at i, ends a token at its first white
  // space and leaves one begun after its last.
  auto take_spaces = [&](std::size_t i, std::uint32_t space) {
    if (space != 0) {
      end_token(i + static_cast<std::size_t>(__builtin_ctz(space)));
      token_start = i + 32 - static_cast<std::size_t>(__builtin_clz(space));
    }
  };
  // Blocks of thirty-two ASCII bytes from i, two registers each, until one holds another byte or
  // fewer than thirty-two bytes are left; returns where it stopped.
  auto ascii_blocks = [&](std::size_t i, std::uint32_t& all_space) {
    __m128i lanes = _mm_setzero_si128();
    std::size_t blocks = 0;  // the blocks counted in `lanes`, two a step
    do {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 16));
      if (_mm_movemask_epi8(_mm_or_si128(x, y)) != 0) break;
      const std::uint32_t space = ascii16(x, lanes) | ascii16(y, lanes) << 16;
      all_space &= space;
      take_spaces(i, space);
      i += 32;
      if ((blocks += 2) == 254) {
        sum_lanes(lanes, blocks);
        lanes = _mm_setzero_si128();
        blocks = 0;
      }
    } while (i + 32 <= n);
    sum_lanes(lanes, blocks);
    return i;
  };
  // Thirty-two bytes are tried only after a block of ASCII: in a text of other scripts nearly every
  // block holds a non-ASCII byte, and the wider test would fail before the narrower one.
  bool wide = true;
#if defined(KORVANE_EPISTEMIC_AVX2)
  const bool avx2 = Avx2Flag().On();
#endif
#endif
  for (std::size_t i = 0; i < n;) {
    std::size_t limit = n;  // the characters that start before it are taken one at a time
#if defined(__SSE2__)
    if (wide && i + 32 <= n) {
      // Block after block for as long as they are ASCII, the counts kept in registers.
      const std::size_t from = i;
      std::uint32_t all_space = ~std::uint32_t{0};
#if defined(KORVANE_EPISTEMIC_AVX2)
      i = avx2 ? AsciiBlocksAvx2(text, i, symbols, all_space, token_start, end_token) : ascii_blocks(i, all_space);
#else
      i = ascii_blocks(i, all_space);
#endif
      runes += i - from;
      blank = blank && all_space == ~std::uint32_t{0};
    }
    if (i + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      if (_mm_movemask_epi8(x) == 0) {
        __m128i lanes = _mm_setzero_si128();
        const std::uint32_t space = ascii16(x, lanes);
        sum_lanes(lanes, 1);
        runes += 16;
        blank = blank && space == 0xFFFF;
        take_spaces(i, space);
        i += 16;
        wide = true;
        continue;
      }
      limit = i + 16;
    }
    wide = false;
#endif
    while (i < limit) {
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
        end_token(i);
        token_start = i + width;
      } else {
        blank = false;
        if (!IsLetterOrDigit(r)) ++symbols;
      }
      i += width;
    }
  }
  end_token(n);
  if (blank) return 0;
  double symbol_ratio = static_cast<double>(symbols) / static_cast<double>(runes);
  double length_bonus = runes > kLongTextRunes ? 0.2 : 0;
  double s = (1.4 * symbol_ratio + entropy_bonus) + length_bonus;
  return s > 1 ? 1 : s;
}

}  // namespace korvane::epistemic
