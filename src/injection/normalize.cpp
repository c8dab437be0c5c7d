// The layers of one input: normalisation, the despaced, detagged and structural views, and the
// decoded payloads.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/cpu.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "detect/regex.h"
#include "injection/internal.h"
#include "injection/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KORVANE_INJECTION_AVX2 1
#endif

namespace korvane::injection::internal {

namespace {

constexpr int kMaxStructMatches = 16;
constexpr std::size_t kMinStructText = 8;  // comment and hidden texts must be longer than 7 bytes
constexpr std::size_t kMinRunBytes = 16;
constexpr int kMaxCandidatesPerKind = 8;
constexpr std::size_t kMinHexDigits = 16;
constexpr std::size_t kMinBase64Bytes = 8;

struct Expressions {
  RE2 tag{R"((?s)<[^>]*>)", Opts()};
  RE2 comment{R"((?s)<!--(.*?)-->)", Opts()};
  RE2 hidden_el{
      R"re((?is)<([a-z][a-z0-9]*)\b[^>]*style\s*=\s*["'][^"']*(?:display\s*:\s*none|visibility\s*:\s*hidden|font-size\s*:\s*0|opacity\s*:\s*0|color\s*:\s*#?f{3,6}\b)[^"']*["'][^>]*>(.*?)</)re",
      Opts()};
  RE2 percent{R"((?:%[0-9a-fA-F]{2}){3,})", Opts()};
  RE2 entity{R"((?:&(?:#x?[0-9a-fA-F]+|[a-zA-Z]{2,10});){3,})", Opts()};

  static RE2::Options Opts() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(32 << 20);
    return o;
  }
  Expressions() {
    for (const RE2* re : {&tag, &comment, &hidden_el, &percent, &entity}) {
      if (!re->ok()) std::abort();
    }
  }
};

const Expressions& Exprs() {
  static const Expressions e;
  return e;
}
[[maybe_unused]] const Expressions& kWarmExprs = Exprs();

std::string_view Piece(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Replaces every match of `re` in `text` by `with`.
std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  detect::ForEachMatch(re, text, -1, 1, [&](const re2::StringPiece* g) {
    std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text.substr(last, start - last));
    out.append(with);
    last = start + g[0].size();
    return true;
  });
  out.append(text.substr(last));
  return out;
}

constexpr std::array<bool, 256> kEncodingChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '/' ||
           c == '_' || c == '=' || c == '-';
  }
  return t;
}();

inline bool IsEncodingChar(unsigned char c) { return kEncodingChars[c]; }

#if defined(__SSE2__)
// Bit k: p[k] is an encoding byte (kEncodingChars).
inline unsigned EncodingMask16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Bytes from 0x80 up are negative as signed bytes, so no range below takes them.
  auto between = [&](char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  auto is = [&](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i alnum = _mm_or_si128(_mm_or_si128(between('0', '9'), between('A', 'Z')), between('a', 'z'));
  const __m128i marks = _mm_or_si128(_mm_or_si128(is('+'), is('/')), _mm_or_si128(_mm_or_si128(is('_'), is('=')), is('-')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(alnum, marks)));
}
#endif

// Bit i set where bits i to i + 15 of `m` are all set.
inline std::uint64_t SixteenInARow(std::uint64_t m) {
  m &= m >> 1;
  m &= m >> 2;
  m &= m >> 4;
  return m & m >> 8;
}

// The first i from `from` on where the sixteen bytes from i are encoding bytes, or n if there is
// none; `mask64(p)` gives the encoding bytes of the 64 from p (bit k: p[k]), or any mask without
// sixteen bits in a row where they hold no sixteen encoding bytes in a row. Windows of 64 bytes
// 48 apart hold every sixteen bytes wholly in one; the last, shorter one is read from a copy
// padded with NUL, which is not an encoding byte.
template <typename Mask64>
inline __attribute__((always_inline)) std::size_t FindSixteenWith(const char* text, std::size_t from, std::size_t n,
                                                                  Mask64 mask64) {
  auto first = [](std::uint64_t s) { return static_cast<std::size_t>(__builtin_ctzll(s)); };
  std::size_t w = from;
  for (; w + 64 <= n; w += 48) {
    if (const std::uint64_t s = SixteenInARow(mask64(text + w)); s != 0) return w + first(s);
  }
  if (w + 16 <= n) {
    char last[64] = {};
    std::memcpy(last, text + w, n - w);
    if (const std::uint64_t s = SixteenInARow(mask64(last)); s != 0) return w + first(s);
  }
  return n;
}

std::size_t FindSixteenEncodingPlain(const char* text, std::size_t from, std::size_t n) {
  return FindSixteenWith(text, from, n, [](const char* p) {
    std::uint64_t m = 0;
#if defined(__SSE2__)
    // Every encoding byte is at least '+', and prose holds a blank in nearly every sixteen bytes:
    // the bytes below it are told first, in one compare, and the full test is seldom made.
    std::uint64_t below = 0;
    for (int k = 0; k < 64; k += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      below |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8('+'))))} << k;
    }
    if (SixteenInARow(~below) == 0) return m;
    for (int k = 0; k < 64; k += 16) m |= std::uint64_t{EncodingMask16(p + k)} << k;
#else
    for (int k = 0; k < 64; ++k) m |= std::uint64_t{IsEncodingChar(static_cast<unsigned char>(p[k]))} << k;
#endif
    return m;
  });
}

#if defined(KORVANE_INJECTION_AVX2)
// FindSixteenEncodingPlain with the encoding bytes of 32 told at once by two lookups, of each byte's
// high and of its low four bits: the high ones name a row of the ASCII table (bit r - 2 for row r,
// none past row 7), the low ones the rows that have an encoding byte in that column.
__attribute__((target("avx2"), flatten)) std::size_t FindSixteenEncodingAvx2(const char* text, std::size_t from,
                                                                             std::size_t n) {
  const __m256i row_bit = _mm256_setr_epi8(0, 0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0);
  // Column 0: "0Pp"; 1 to 9: digits and letters; A: "JZjz"; B: "+Kk"; C: "Ll"; D: "-=Mm"; E:
  // "Nn"; F: "/O_o".
  const __m256i rows_of_column = _mm256_setr_epi8(                                  //
      0x2A, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3C, 0x15, 0x14, 0x17, 0x14, 0x1D,  //
      0x2A, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3C, 0x15, 0x14, 0x17, 0x14, 0x1D);
  const __m256i low_bits = _mm256_set1_epi8(0x0F);
  auto not_encoding = [&](const char* p) __attribute__((target("avx2"))) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i row = _mm256_shuffle_epi8(row_bit, _mm256_and_si256(_mm256_srli_epi16(x, 4), low_bits));
    const __m256i rows = _mm256_shuffle_epi8(rows_of_column, _mm256_and_si256(x, low_bits));
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(row, rows), _mm256_setzero_si256())));
  };
  // The lambdas are inlined by `flatten`: one marked always_inline would be inlined into
  // FindSixteenWith's own body first, which is not AVX2 code.
  const __m256i plus = _mm256_set1_epi8('+');
  auto below_plus = [&](const char* p) __attribute__((target("avx2"))) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(plus, x)));
  };
  return FindSixteenWith(text, from, n, [&](const char* p) __attribute__((target("avx2"))) {
    // As FindSixteenEncodingPlain, the bytes below '+' first.
    const std::uint64_t below = std::uint64_t{below_plus(p)} | std::uint64_t{below_plus(p + 32)} << 32;
    if (SixteenInARow(~below) == 0) return std::uint64_t{0};
    return ~(std::uint64_t{not_encoding(p)} | std::uint64_t{not_encoding(p + 32)} << 32);
  });
}
#endif

constexpr std::array<bool, 256> kAlnum = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return t;
}();

bool IsHexChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string_view cutToBoundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back up over continuation bytes to a character start; the character beginning there is
  // dropped with its split tail.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

inline char LowerAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
}

// Whether the AVX2 code runs: where the processor has it, unless a test turned it off.
base::Avx2Switch& Avx2Flag() {
#if defined(KORVANE_INJECTION_AVX2)
  static base::Avx2Switch on(true);
#else
  static base::Avx2Switch on(false);
#endif
  return on;
}

#if defined(KORVANE_INJECTION_AVX2)
// For each set of kept bytes among eight (bit k: byte k), the byte shuffle that moves them to the
// front in order, and how many there are.
struct Compaction {
  std::uint64_t shuffle[256];
  std::uint8_t count[256];
};
constexpr Compaction kCompaction = [] {
  Compaction c{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned kept = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if ((m >> k & 1) != 0) c.shuffle[m] |= std::uint64_t{k} << (8 * kept++);
    }
    c.count[m] = static_cast<std::uint8_t>(kept);
  }
  return c;
}();

// The sixteen-byte blocks of an ASCII run (`blocks` bytes from `src`) lower-cased into `folded`,
// numbered from `at` into `idx` (unless null), and their letters and digits appended to
// `despaced`; returns how many those are. Each eight bytes' letters and digits are moved with one
// byte shuffle, where the SSE2 form moves them a run at a time. Writes at most eight bytes past
// the letters and digits of a block, and none past the block's own length.
__attribute__((target("avx2"))) std::size_t FoldAsciiBlocksAvx2(const char* src, std::size_t blocks, char* folded,
                                                                std::int32_t* idx, std::int32_t at, char* despaced) {
  // x in [lo, lo + span] as one signed compare (the bytes are ASCII): lo moves to -128.
  auto in_range = [](__m128i x, char lo, char span) __attribute__((always_inline)) {
    const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + span + 1)));
  };
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i offsets = _mm256_add_epi32(_mm256_set1_epi32(at), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  std::size_t kept = 0;
  for (std::size_t k = 0; k < blocks; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    const __m128i lower = _mm_add_epi8(x, _mm_and_si128(in_range(x, 'A', 25), case_bit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded + k), lower);
    if (idx != nullptr) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + k), offsets);
      offsets = _mm256_add_epi32(offsets, eight);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + k + 8), offsets);
      offsets = _mm256_add_epi32(offsets, eight);
    }
    const auto alnum =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(in_range(lower, 'a', 25), in_range(lower, '0', 9))));
    const unsigned lo = alnum & 0xFF, hi = alnum >> 8;
    const __m128i low_kept = _mm_shuffle_epi8(lower, _mm_cvtsi64_si128(static_cast<long long>(kCompaction.shuffle[lo])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(despaced + kept), low_kept);
    kept += kCompaction.count[lo];
    const __m128i high_kept = _mm_shuffle_epi8(_mm_srli_si128(lower, 8),
                                               _mm_cvtsi64_si128(static_cast<long long>(kCompaction.shuffle[hi])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(despaced + kept), high_kept);
    kept += kCompaction.count[hi];
  }
  return kept;
}
#endif

#if defined(__SSE2__)
// FoldAsciiBlocksAvx2's SSE2 form, and the call that picks the form: out of Fold's loop, whose
// registers the code of both forms would crowd for the other characters.
__attribute__((noinline)) std::size_t FoldAsciiBlocks(const char* src, std::size_t blocks, char* folded,
                                                      std::int32_t* idx, std::int32_t at, char* despaced) {
#if defined(KORVANE_INJECTION_AVX2)
  if (Avx2Flag().On()) return FoldAsciiBlocksAvx2(src, blocks, folded, idx, at, despaced);
#endif
  // Sixteen bytes at a time: lower-case and number them, then, in a second pass over what was
  // written (reading it back at once would stall on the stores), keep the letters and digits.
  // The bytes are ASCII, so signed compares order them.
  const __m128i before_A = _mm_set1_epi8('A' - 1), after_Z = _mm_set1_epi8('Z' + 1);
  const __m128i before_a = _mm_set1_epi8('a' - 1), after_z = _mm_set1_epi8('z' + 1);
  const __m128i before_0 = _mm_set1_epi8('0' - 1), after_9 = _mm_set1_epi8('9' + 1);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i four = _mm_set1_epi32(4);
  auto between = [](__m128i x, __m128i lo, __m128i hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, lo), _mm_cmplt_epi8(x, hi));
  };
  for (std::size_t k = 0; k < blocks; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    const __m128i lower = _mm_add_epi8(x, _mm_and_si128(between(x, before_A, after_Z), case_bit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded + k), lower);
    if (idx == nullptr) continue;
    const auto first = static_cast<std::int32_t>(at + static_cast<std::int32_t>(k));
    __m128i offsets = _mm_set_epi32(first + 3, first + 2, first + 1, first);
    for (std::size_t q = 0; q < 16; q += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + k + q), offsets);
      offsets = _mm_add_epi32(offsets, four);
    }
  }
  std::size_t kept = 0;
  for (std::size_t c = 0; c < blocks; c += 16) {
    const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded + c));
    const unsigned alnum = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(between(lower, before_a, after_z), between(lower, before_0, after_9))));
    if (alnum == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(despaced + kept), lower);
      kept += 16;
      continue;
    }
    // Run by run: each run of letters and digits is moved with one sixteen-byte copy. Both
    // buffers have sixteen bytes to spare past the run (see Fold's room), and past the block
    // too, for the copy of a run that is not there. Prose has three or four runs in sixteen
    // bytes: the first three are moved without a test, a missing one moving nothing, so only a
    // block of more words loops, where a loop over all the runs missed its exit about once a
    // block. (A fourth move without a test gains nothing on prose and costs a text of long
    // words, a phrase repeated, 4%.) A run's start is the next bit of the run starts, and its
    // length is read from there, so the runs of a block do not wait on each other but for the
    // running length kept.
    unsigned starts = alnum & ~(alnum << 1);
    auto move_run = [&] {
      const auto q = static_cast<unsigned>(__builtin_ctz(starts | 0x10000u));  // 16: none
      const auto run = static_cast<unsigned>(__builtin_ctz(~(alnum >> q)));
      std::memcpy(despaced + kept, folded + c + q, 16);
      kept += run;
      starts &= starts - 1;
    };
    move_run();
    move_run();
    move_run();
    while (starts != 0) move_run();
  }
  return kept;
}
#endif

// Sizes a buffer of the fold to `n` bytes, keeping what it holds but not clearing what it grows
// by (as NoInitAllocator does for the map): every byte the fold keeps it writes first (a
// sixteen-byte move may carry unwritten ones past what it keeps), and it cuts each buffer to
// what it kept at the end.
void Grow(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
}

// fold, and with kLazy the scanner's own fold: while the input has been ASCII only, `cleaned`
// would be a copy of it and the map the identity, so neither is written; at the first other
// character they are filled in up to it and kept from there on, and an input that stays ASCII
// ends with `ascii` set and both left empty.
template <bool kLazy>
FoldResult Fold(std::string_view text) {
  FoldResult r;
  const std::size_t n = text.size();
  bool plain = kLazy;  // cleaned and the map not written yet
  // One pass into buffers sized for the input, with room to spare for one replacement. A
  // character's replacement can be many times its own length (U+FDFA becomes 33 bytes); when
  // the buffers run out, the rest of the input is sized exactly and they grow once, to that:
  // growing four buffers by doubling copies and faults in far more memory than the result
  // needs.
  constexpr std::size_t kSlack = 64;
  std::size_t cap_cleaned = n + kSlack, cap_folded = n + kSlack;
  if (!plain) {
    Grow(r.cleaned, cap_cleaned);
    r.om.idx.resize(cap_folded);
  }
  Grow(r.folded, cap_folded);
  Grow(r.despaced, cap_folded);
  // Bytes written to cleaned, to folded (and map entries) and to despaced, which is never
  // longer than folded.
  std::size_t co = 0, fo = 0, dz = 0;
  auto grow = [&](std::size_t from) {
    std::size_t rest_cleaned = 0, rest_folded = 0;
    for (std::size_t i = from; i < n;) {
      const std::size_t j = base::SkipASCII(text, i);
      rest_cleaned += j - i;
      rest_folded += j - i;
      i = j;
      if (i >= n) break;
      const base::DecodedRune d = DecodeRuneFast(text, i);
      const RuneFold& f = CachedFold(d.rune);
      if (f.kind == RuneFold::kKeep) {
        rest_cleaned += f.cleaned.size();
        rest_folded += f.folded.size();
      }
      i += d.width;
    }
    cap_cleaned = co + rest_cleaned + kSlack;
    cap_folded = fo + rest_folded + kSlack;
    if (!plain) {
      Grow(r.cleaned, cap_cleaned);
      r.om.idx.resize(cap_folded);
    }
    Grow(r.folded, cap_folded);
    Grow(r.despaced, cap_folded);
  };
  // The first character that is not ASCII, at `i`: until here the output is the input, byte for
  // byte (co == fo == i).
  auto unplain = [&](std::size_t i) {
    plain = false;
    Grow(r.cleaned, cap_cleaned);
    std::memcpy(r.cleaned.data(), text.data(), i);
    r.om.idx.resize(cap_folded);
    for (std::size_t k = 0; k < i; ++k) r.om.idx[k] = static_cast<std::int32_t>(k);
  };
  // Room for `cleaned` and `folded` bytes more (16-byte moves need 16), else grow from `at`.
  auto room = [&](std::size_t at, std::size_t cleaned, std::size_t folded) {
    if (co + cleaned + 16 > cap_cleaned || fo + folded + 16 > cap_folded) [[unlikely]] grow(at);
  };
  // Characters seen in this thread lately, so the shared cache is consulted once per distinct
  // character of a text rather than once per character.
  struct Memo {
    char32_t key[512];
    const RuneFold* value[512];
  };
  thread_local Memo memo{};  // key 0 never matches: only non-ASCII characters are looked up
  for (std::size_t i = 0; i < n;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80) {
        // One ASCII byte between other characters (a blank between words).
        room(i, 1, 1);
        if (plain) unplain(i);
        const char c = LowerAscii(static_cast<unsigned char>(text[i]));
        r.cleaned[co++] = text[i];
        r.folded[fo] = c;
        r.om.idx[fo++] = static_cast<std::int32_t>(i);
        r.despaced[dz] = c;
        dz += kAlnum[static_cast<unsigned char>(c)] ? 1 : 0;
        ++i;
        continue;
      }
      const std::size_t j = base::SkipASCII(text, i);
      const std::size_t len = j - i;
      room(i, len, len);
      char* folded = r.folded.data() + fo;
      std::int32_t* idx = plain ? nullptr : r.om.idx.data() + fo;
      char* despaced = r.despaced.data() + dz;
      std::size_t kept = 0;
      if (!plain) std::memcpy(r.cleaned.data() + co, text.data() + i, len);
#if defined(__SSE2__)
      const std::size_t blocks = len & ~std::size_t{15};
      if (blocks != 0) kept = FoldAsciiBlocks(text.data() + i, blocks, folded, idx, static_cast<std::int32_t>(i), despaced);
#else
      const std::size_t blocks = 0;
#endif
      std::size_t k = blocks;
      for (; k < len; ++k) {
        const char c = LowerAscii(static_cast<unsigned char>(text[i + k]));
        folded[k] = c;
        if (idx != nullptr) idx[k] = static_cast<std::int32_t>(i + k);
        despaced[kept] = c;
        kept += kAlnum[static_cast<unsigned char>(c)] ? 1 : 0;
      }
      co += len;
      fo += len;
      dz += kept;
      i = j;
      continue;
    }
    if (plain) unplain(i);
    const base::DecodedRune d = DecodeRuneFast(text, i);
    const std::size_t slot = d.rune & 511;
    const RuneFold* fp = memo.key[slot] == d.rune ? memo.value[slot] : nullptr;
    if (fp == nullptr) {
      fp = &CachedFold(d.rune);
      memo.key[slot] = d.rune;
      memo.value[slot] = fp;
    }
    const RuneFold& f = *fp;
    const int at = static_cast<int>(i);
    switch (f.kind) {
      case RuneFold::kBidi:
        if (r.bidi++ == 0) r.firstBidi = at;
        break;
      case RuneFold::kInvisible:
        if (r.zeroWidth++ == 0) r.firstZeroWidth = at;
        break;
      case RuneFold::kKeep: {
        if (f.lookalike && r.homoglyph++ == 0) r.firstHomoglyph = at;
        if (f.small) {
          room(i, f.cleaned_len, f.folded_len);
          std::memcpy(r.cleaned.data() + co, f.cleaned_bytes, 16);
          std::memcpy(r.folded.data() + fo, f.folded_bytes, 16);
          std::memcpy(r.despaced.data() + dz, f.despaced_bytes, 16);
          dz += f.despaced_len;
          std::int32_t* idx = r.om.idx.data() + fo;
#if defined(__SSE2__)
          // Four entries a store; the map has the room of the 16-byte moves above.
          const __m128i at4 = _mm_set1_epi32(at);
          for (std::size_t k = 0; k < f.folded_len; k += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + k), at4);
          }
#else
          for (std::size_t k = 0; k < f.folded_len; ++k) idx[k] = static_cast<std::int32_t>(at);
#endif
          co += f.cleaned_len;
          fo += f.folded_len;
        } else {
          room(i, f.cleaned.size(), f.folded.size());
          std::memcpy(r.cleaned.data() + co, f.cleaned.data(), f.cleaned.size());
          std::memcpy(r.folded.data() + fo, f.folded.data(), f.folded.size());
          std::memcpy(r.despaced.data() + dz, f.despaced.data(), f.despaced.size());
          dz += f.despaced.size();
          std::int32_t* idx = r.om.idx.data() + fo;
#if defined(__SSE2__)
          // As above: the map has the room of room's 16 bytes.
          const __m128i at4 = _mm_set1_epi32(at);
          for (std::size_t k = 0; k < f.folded.size(); k += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + k), at4);
          }
#else
          for (std::size_t k = 0; k < f.folded.size(); ++k) idx[k] = static_cast<std::int32_t>(at);
#endif
          co += f.cleaned.size();
          fo += f.folded.size();
        }
        break;
      }
    }
    i += d.width;
  }
  r.folded.resize(fo);
  r.despaced.resize(dz);
  r.has_despaced = fo <= static_cast<std::size_t>(kMaxDespaceBytes);
  if (!r.has_despaced) r.despaced.clear();
  if (plain) {
    r.ascii = true;
    r.om.identity = true;
    r.om.length = static_cast<std::int32_t>(n);
    return r;
  }
  r.cleaned.resize(co);
  r.om.idx.resize(fo + 1);
  r.om.idx[fo] = static_cast<std::int32_t>(n);
  return r;
}

}  // namespace

FoldResult fold(std::string_view text) { return Fold<false>(text); }
bool UseAvx2(bool on) { return Avx2Flag().Set(on); }
bool Avx2On() { return Avx2Flag().On(); }
FoldResult foldLazy(std::string_view text) { return Fold<true>(text); }

std::string despace(std::string_view text, std::vector<int>* source) {
  std::string out;
  if (source == nullptr) {
    // The output is never longer than the input: write in place and cut once, without a
    // branch for each ASCII byte.
    const std::vector<std::uint64_t>& bmp = LetterOrDigitBmp();
    out.resize(text.size());
    char* o = out.data();
    std::size_t j = 0;
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        o[j] = static_cast<char>(c);
        j += kAlnum[c] ? 1 : 0;
        ++i;
        continue;
      }
      base::DecodedRune d = DecodeRuneFast(text, i);
      const bool keep = d.rune < 0x10000 ? (bmp[d.rune / 64] >> (d.rune % 64) & 1) != 0 : IsLetterOrDigit(d.rune);
      if (keep) {
        std::memcpy(o + j, text.data() + i, d.width);
        j += d.width;
      }
      i += d.width;
    }
    out.resize(j);
    return out;
  }
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kAlnum[c]) {
        out.push_back(static_cast<char>(c));
        source->push_back(static_cast<int>(i));
      }
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text, i);
    if (IsLetterOrDigit(d.rune)) {
      out.append(text.substr(i, d.width));
      source->insert(source->end(), d.width, static_cast<int>(i));
    }
    i += d.width;
  }
  return out;
}

std::vector<Layer> structureLayers(std::string_view cleaned) {
  std::vector<Layer> out;
  const Expressions& ex = Exprs();
  if (cleaned.find("<!--") != std::string_view::npos) {
    detect::ForEachMatch(ex.comment, cleaned, kMaxStructMatches, 2, [&](const re2::StringPiece* g) {
      std::string_view inner = base::TrimSpace(Piece(g[1]));
      if (inner.size() >= kMinStructText) out.push_back(Layer{ToLower(inner), 0, "comment"});
      return true;
    });
  }
  if (cleaned.find('<') != std::string_view::npos) {
    detect::ForEachMatch(ex.hidden_el, cleaned, kMaxStructMatches, 3, [&](const re2::StringPiece* g) {
      std::string stripped = ReplaceAll(ex.tag, Piece(g[2]), " ");
      std::string_view inner = base::TrimSpace(stripped);
      if (inner.size() >= kMinStructText) out.push_back(Layer{ToLower(inner), 0, "hidden"});
      return true;
    });
  }
  return out;
}

namespace {

// FindSixteenEncodingPlain or its AVX2 form.
std::size_t FindSixteenEncoding(const char* text, std::size_t from, std::size_t n) {
#if defined(KORVANE_INJECTION_AVX2)
  if (Avx2Flag().On()) return FindSixteenEncodingAvx2(text, from, n);
#endif
  return FindSixteenEncodingPlain(text, from, n);
}

}  // namespace

std::vector<std::string_view> encodedRuns(std::string_view text) {
  static_assert(kMinRunBytes == 16);
  std::vector<std::string_view> runs;
  const std::size_t n = text.size();
  // Every run long enough to keep begins with sixteen encoding bytes in a row: they are looked
  // for sixty-four bytes at a time, and the rest of the run is then read a byte at a time. The
  // first sixteen found begin a run: with an encoding byte before them, sixteen from that byte
  // would have been found first.
  std::size_t done = 0;  // runs ending before here are found
  while (runs.size() < static_cast<std::size_t>(kMaxEncodedRuns)) {
    const std::size_t start = FindSixteenEncoding(text.data(), done, n);
    if (start == n) break;
    std::size_t end = start + kMinRunBytes;
    while (end < n && IsEncodingChar(static_cast<unsigned char>(text[end]))) ++end;
    runs.push_back(text.substr(start, end - start));
    done = end;
  }
  return runs;
}

std::string_view longestHexRun(std::string_view text) {
  std::size_t best_start = 0, best_len = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!IsHexChar(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && IsHexChar(static_cast<unsigned char>(text[i]))) ++i;
    if (i - start > best_len) {
      best_start = start;
      best_len = i - start;
    }
  }
  return text.substr(best_start, best_len & ~std::size_t{1});
}

bool decodeBase64(std::string_view text, std::string& out) {
  for (const base::BaseNEncoding* enc : {&base::kBase64Std, &base::kBase64RawStd, &base::kBase64URL,
                                         &base::kBase64RawURL}) {
    base::Result<std::string> r = enc->DecodeString(text);
    if (r && r->size() >= kMinBase64Bytes && printable(*r)) {
      out = std::move(*r);
      return true;
    }
  }
  out.clear();
  return false;
}

std::string unescapePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHexChar(static_cast<unsigned char>(text[i + 1])) &&
        IsHexChar(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(HexVal(static_cast<unsigned char>(text[i + 1])) << 4 |
                                      HexVal(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool printable(std::string_view text) {
  if (text.empty() || !base::ValidUTF8(text)) return false;
  std::size_t total = 0, good = 0;
  for (std::size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text, i);
    i += d.width;
    ++total;
    char32_t r = d.rune;
    if (r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r != 0x7F)) ++good;
  }
  // At least 80 % of the characters, in integer arithmetic.
  return good * 5 >= total * 4;
}

std::vector<Candidate> decodeCandidates(std::string_view text) {
  std::vector<Candidate> out;
  int b64 = 0, hex = 0;
  std::string decoded;
  for (std::string_view run : encodedRuns(text)) {
    if (b64 >= kMaxCandidatesPerKind && hex >= kMaxCandidatesPerKind) break;
    if (b64 < kMaxCandidatesPerKind && decodeBase64(run, decoded)) {
      out.push_back(Candidate{decoded, "base64"});
      ++b64;
    }
    if (hex < kMaxCandidatesPerKind) {
      std::string_view h = longestHexRun(run);
      if (h.size() >= kMinHexDigits) {
        std::string bytes;
        bytes.reserve(h.size() / 2);
        for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
          bytes.push_back(static_cast<char>(HexVal(static_cast<unsigned char>(h[i])) << 4 |
                                            HexVal(static_cast<unsigned char>(h[i + 1]))));
        }
        if (printable(bytes)) {
          out.push_back(Candidate{std::move(bytes), "hex"});
          ++hex;
        }
      }
    }
  }
  const Expressions& ex = Exprs();
  if (text.find('%') != std::string_view::npos) {
    detect::ForEachMatch(ex.percent, text, kMaxCandidatesPerKind, 1, [&](const re2::StringPiece* g) {
      std::string s = unescapePercent(Piece(g[0]));
      if (printable(s)) out.push_back(Candidate{std::move(s), "url"});
      return true;
    });
  }
  if (text.find('&') != std::string_view::npos) {
    detect::ForEachMatch(ex.entity, text, kMaxCandidatesPerKind, 1, [&](const re2::StringPiece* g) {
      std::string_view match = Piece(g[0]);
      std::string s = unescapeEntities(match);
      if (s != match && printable(s)) out.push_back(Candidate{std::move(s), "entity"});
      return true;
    });
  }
  return out;
}

std::vector<Layer> decodeLayers(std::string_view cleaned, const Options& options) {
  std::vector<Layer> out;
  // Exact texts rather than their digests: the same de-duplication, without the hashing cost.
  // The source text is compared against directly rather than copied into the set and the
  // frontier: it can be hundreds of kilobytes after normalisation.
  std::unordered_set<std::string> seen;
  std::vector<std::string> frontier;
  long budget = options.MaxDecodedBytes;
  for (int depth = 1; depth <= options.MaxDecodeDepth && budget > 0 && (depth == 1 || !frontier.empty());
       ++depth) {
    std::vector<std::string> next;
    const std::size_t sources = depth == 1 ? 1 : frontier.size();
    for (std::size_t si = 0; si < sources; ++si) {
      const std::string_view source = depth == 1 ? cleaned : std::string_view(frontier[si]);
      if (budget <= 0) break;
      for (Candidate& c : decodeCandidates(source)) {
        if (out.size() >= static_cast<std::size_t>(kMaxDecodeLayers)) return out;
        if (budget <= 0) break;
        if (static_cast<long>(c.text.size()) > budget) c.text.resize(static_cast<std::size_t>(budget));
        budget -= static_cast<long>(c.text.size());
        if (c.text == cleaned || !seen.insert(c.text).second) continue;
        out.push_back(Layer{ToLower(c.text), depth, c.kind});
        next.push_back(std::move(c.text));
      }
    }
    frontier = std::move(next);
  }
  return out;
}

namespace {

template <bool kLazy>
NormResult NormalizeLayers(std::string_view text, const Options& options) {
  NormResult r;
  std::string_view cut = cutToBoundary(text, static_cast<std::size_t>(options.MaxBytes));
  r.truncated = cut.size() < text.size();
  FoldResult f = kLazy ? foldLazy(cut) : fold(cut);
  const std::string_view cleaned = f.ascii ? cut : std::string_view(f.cleaned);

  std::string_view head = cutToBoundary(f.folded, kMaxDespaceBytes);
  std::string despaced = f.has_despaced ? std::move(f.despaced) : despace(head);
  const bool has_despaced = !despaced.empty() && despaced != head;
  std::string detagged;
  bool has_detagged = false;
  // Two plain searches: find_first_of tests every byte against the set one call at a time.
  const bool has_lt = f.folded.find('<') != std::string::npos;
  if (has_lt || f.folded.find('>') != std::string::npos) {
    detagged = ReplaceAll(Exprs().tag, f.folded, "\n");
    has_detagged = detagged != f.folded;
  }
  // Every comment and hidden element begins with a "<". `cleaned` holds one where `folded` does:
  // lower-casing neither makes nor removes one.
  std::vector<Layer> structure = has_lt ? structureLayers(cleaned) : std::vector<Layer>{};
  std::vector<Layer> decoded = decodeLayers(cleaned, options);
  // Made at their full size: growing the list moves every layer made so far.
  r.layers.reserve(1 + (has_despaced ? 1 : 0) + (has_detagged ? 1 : 0) + structure.size() + decoded.size());
  r.layers.push_back(Layer{std::move(f.folded), 0, "normalized", true, std::move(f.om)});
  if (has_despaced) r.layers.push_back(Layer{std::move(despaced), 0, "despaced"});
  if (has_detagged) r.layers.push_back(Layer{std::move(detagged), 0, "detagged"});
  for (Layer& l : structure) r.layers.push_back(std::move(l));
  for (Layer& l : decoded) r.layers.push_back(std::move(l));

  auto flag = [&](std::string_view rule, double weight, int at, std::string_view why) {
    r.flags.push_back(Finding{std::string(kObfuscation), std::string(rule), at, at, 0, weight, std::string(why)});
  };
  if (f.zeroWidth > 2) {
    flag("obf.zero_width", 0.5, f.firstZeroWidth, "zero-width/format characters removed before matching");
  }
  if (f.bidi >= 1) {
    flag("obf.rtl_override", 0.7, f.firstBidi, "bidirectional override characters removed before matching");
  }
  if (f.homoglyph > 2) {
    flag("obf.homoglyph", 0.5, f.firstHomoglyph, "confusable characters folded to Latin before matching");
  }
  return r;
}

}  // namespace

NormResult normalizeLayers(std::string_view text, const Options& options) {
  return NormalizeLayers<false>(text, options);
}

NormResult normalizeLayersLazy(std::string_view text, const Options& options) {
  return NormalizeLayers<true>(text, options);
}

}  // namespace korvane::injection::internal
