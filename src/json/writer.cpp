#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/internal.h"

namespace korvane::json {

namespace {

// Bytes that end a run of bytes copied as they are: controls, ", \, <, >, & and every byte >= 0x80
// (which is checked as UTF-8).
constexpr std::array<bool, 256> MakeSpecialTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecialTable();

constexpr char kHex[] = "0123456789abcdef";

// The written form of every ASCII character: itself, or its escape.
struct Escape {
  char text[6];
  unsigned char len;
};
constexpr std::array<Escape, 128> MakeEscapeTable() {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape& e = t[c];
    auto set = [&e](const char* s) {
      e.len = 0;
      while (s[e.len] != '\0') {
        e.text[e.len] = s[e.len];
        ++e.len;
      }
    };
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      e = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}, 6};
    } else {
      e = Escape{{static_cast<char>(c)}, 1};
    }
    switch (c) {
      case '"': set("\\\""); break;
      case '\\': set("\\\\"); break;
      case '\b': set("\\b"); break;
      case '\f': set("\\f"); break;
      case '\n': set("\\n"); break;
      case '\r': set("\\r"); break;
      case '\t': set("\\t"); break;
      default: break;
    }
  }
  return t;
}
constexpr std::array<Escape, 128> kEscape = MakeEscapeTable();

// Output room per input byte in the worst case (a control byte becomes \u00xx), and how much input
// one reservation covers, so that a long string does not reserve six times its size at once.
constexpr std::size_t kMaxOutPerByte = 6;
constexpr std::size_t kChunk = 16 << 10;
// The tail copy of EscapeRun: the bytes it holds (at most: the 16-byte block loop leaves fewer than
// 2 * 16 + 16 before the end, and the chunk tails that run through it are shorter than 16 bytes and
// look at most 12 bytes past their end, so a window this wide never cuts a sequence or an escape that
// matters), and the zeros after them that the 32-byte block loop may read (a block, a 12-byte escape
// and one more block past the last byte that counts).
constexpr std::size_t kTailWindow = 2 * 16 + 16;
constexpr std::size_t kTailRoom = 80;
// Room beyond the chunk: a sequence or escape begun inside it may end up to 11 bytes past it, quotes,
// a comma and a colon, and the fixed-size stores (up to 32 bytes of a block, 8 of an escape) that may run
// past the bytes that count.
constexpr std::size_t kChunkSlack = 12 * kMaxOutPerByte + 96;

// The escapes of kEscape packed for one 8-byte store: the text in the low bytes, its length in the top
// byte.
constexpr std::array<std::uint64_t, 128> MakePackedEscapeTable() {
  std::array<std::uint64_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    std::uint64_t w = 0;
    for (unsigned i = 0; i < kEscape[c].len; ++i) {
      w |= static_cast<std::uint64_t>(static_cast<unsigned char>(kEscape[c].text[i])) << (8 * i);
    }
    t[c] = w | (static_cast<std::uint64_t>(kEscape[c].len) << 56);
  }
  return t;
}
constexpr std::array<std::uint64_t, 128> kPackedEscape = MakePackedEscapeTable();

inline char* PutAscii(char* d, unsigned c) {
  const std::uint64_t w = kPackedEscape[c];
  std::memcpy(d, &w, 8);  // d has the room; the bytes past the escape are overwritten or dropped
  return d + (w >> 56);
}

// What a UTF-8 lead byte (index: byte - 0x80) allows, read on the four bytes at it as a little-endian
// word: the second byte within [lo, lo + span], and (word & cont_mask) == cont_value for the third and
// fourth. Continuation bytes and bytes that never lead have a test that always fails.
struct Utf8Lead {
  std::uint32_t cont_mask;
  std::uint32_t cont_value;
  std::uint8_t lo;
  std::uint8_t span;
  std::uint8_t len;
};
constexpr std::array<Utf8Lead, 128> MakeUtf8LeadTable() {
  std::array<Utf8Lead, 128> t{};
  for (int c = 0x80; c < 0x100; ++c) {
    Utf8Lead& e = t[c - 0x80];
    e = Utf8Lead{0, 1, 0, 0, 0};  // never valid
    if (c >= 0xc2 && c < 0xe0) e = Utf8Lead{0, 0, 0x80, 0x3f, 2};
    if (c >= 0xe0 && c < 0xf0) {
      e = Utf8Lead{0x00c00000u, 0x00800000u, 0x80, 0x3f, 3};
      if (c == 0xe0) e.lo = 0xa0, e.span = 0x1f;
      if (c == 0xed) e.span = 0x1f;
    }
    if (c >= 0xf0 && c < 0xf5) {
      e = Utf8Lead{0xc0c00000u, 0x80800000u, 0x80, 0x3f, 4};
      if (c == 0xf0) e.lo = 0x90, e.span = 0x2f;
      if (c == 0xf4) e.span = 0x0f;
    }
  }
  return t;
}
constexpr std::array<Utf8Lead, 128> kUtf8Lead = MakeUtf8LeadTable();

// Value of a hex digit, or 0x10 for any other byte.
constexpr std::array<unsigned char, 256> MakeHexTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = 0x10;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 10);
  return t;
}
constexpr std::array<unsigned char, 256> kHexValue = MakeHexTable();

// The four hex digits at p (p + 4 <= end checked by the caller) as a value, or a value above 0xffff
// when one is not a hex digit.
inline unsigned ReadHex4(const unsigned char* p) {
  const unsigned a = kHexValue[p[0]], b = kHexValue[p[1]], c = kHexValue[p[2]], e = kHexValue[p[3]];
  if ((a | b | c | e) & 0x10) return 0x10000;
  return (a << 12) | (b << 8) | (c << 4) | e;
}

// The character a one-letter escape (the byte after the backslash) stands for, or 0 when the parser
// rejects it.
constexpr std::array<unsigned char, 256> MakeUnescapeTable() {
  std::array<unsigned char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr std::array<unsigned char, 256> kUnescape = MakeUnescapeTable();

// Writes code point `r` (a scalar value, decoded from an escape) the way it is written when met as
// UTF-8 bytes.
inline char* PutRune(char* d, unsigned r) {
  if (r < 0x80) return PutAscii(d, r);
  if (r == 0x2028 || r == 0x2029) {
    std::memcpy(d, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
    return d + 6;
  }
  if (r < 0x800) {
    d[0] = static_cast<char>(0xc0 | (r >> 6));
    d[1] = static_cast<char>(0x80 | (r & 0x3f));
    return d + 2;
  }
  if (r < 0x10000) {
    d[0] = static_cast<char>(0xe0 | (r >> 12));
    d[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    d[2] = static_cast<char>(0x80 | (r & 0x3f));
    return d + 3;
  }
  d[0] = static_cast<char>(0xf0 | (r >> 18));
  d[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3f));
  d[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
  d[3] = static_cast<char>(0x80 | (r & 0x3f));
  return d + 4;
}

// Where the input and the output have got to; in and out go in registers.
struct Pos {
  const unsigned char* p;
  char* d;
};

// Decodes the escape at p (a backslash) and writes its character as the text form writes it.
// False on an escape the parser rejects.
inline bool PutJsonEscape(const unsigned char*& p, const unsigned char* end, char*& d) {
  if (end - p < 2) return false;
  if (p[1] != 'u') {
    const unsigned c = kUnescape[p[1]];
    if (c == 0) return false;
    d = PutAscii(d, c);
    p += 2;
    return true;
  }
  if (end - p < 6) return false;
  unsigned r = ReadHex4(p + 2);
  if (r > 0xffff) return false;
  p += 6;
  if (r - 0xd800 < 0x800) {
    // A high surrogate joins with a following low one; anything else is a lone surrogate.
    unsigned r2;
    if (r < 0xdc00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && (r2 = ReadHex4(p + 2)) - 0xdc00 < 0x400) {
      r = 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00);
      p += 6;
    } else {
      r = 0xfffd;
    }
  }
  d = PutRune(d, r);
  return true;
}

// Writes what stands for the bytes from p on when they are not one valid UTF-8 sequence (p[0] >= 0x80)
// and moves past them: U+FFFD for the one byte; or the sequence as it is when it is valid after all
// (the fast test below needs four readable bytes).
template <bool kFromJson>
inline void PutUtf8Slow(const unsigned char*& p, const unsigned char* end, char*& d) {
  const std::size_t n = internal::Utf8SequenceLength(p, end);
  if (n == 0) {
    if constexpr (kFromJson) {
      std::memcpy(d, "\xef\xbf\xbd", 3);
      d += 3;
    } else {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
    }
    ++p;
  } else if (n == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] & 0xfe) == 0xa8) {
    std::memcpy(d, p[2] == 0xa8 ? "\\u2028" : "\\u2029", 6);
    d += 6;
    p += 3;
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>(p[i]);
    d += n;
    p += n;
  }
}

// The rare cases out of line, so that the loops keep p and d in registers. p == nullptr on an escape
// the parser rejects.
template <bool kFromJson>
[[gnu::noinline]] Pos PutSpecialSlow(Pos at, const unsigned char* end) {
  if (kFromJson && *at.p == '\\') {
    if (!PutJsonEscape(at.p, end, at.d)) return Pos{nullptr, at.d};
    return at;
  }
  if (*at.p < 0x80) {
    at.d = PutAscii(at.d, *at.p);
    ++at.p;
    return at;
  }
  PutUtf8Slow<kFromJson>(at.p, end, at.d);
  return at;
}

// Writes the special byte at p (one that kSpecial marks) and moves past it. With kFromJson the input
// is the content of a JSON string literal: an escape is decoded and its character written as the text
// form writes it, and a byte that is not UTF-8 becomes U+FFFD itself (decoding gives U+FFFD, which is
// then written as it is). False on an escape the parser rejects.
template <bool kFromJson>
[[gnu::always_inline]] inline bool PutSpecial(const unsigned char*& p, const unsigned char* end, char*& d) {
  const unsigned c = *p;
  if (c < 0x80) {
    if constexpr (kFromJson) {
      if (c == '\\') {
        const Pos r = PutSpecialSlow<kFromJson>(Pos{p, d}, end);
        if (r.p == nullptr) return false;
        p = r.p;
        d = r.d;
        return true;
      }
    }
    d = PutAscii(d, c);
    ++p;
    return true;
  }
  if (end - p >= 4) [[likely]] {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    const Utf8Lead& lead = kUtf8Lead[c - 0x80];
    const unsigned second = (w >> 8) & 0xff;
    if (static_cast<unsigned char>(second - lead.lo) <= lead.span && (w & lead.cont_mask) == lead.cont_value) {
      if ((w & 0x00feffffu) == 0x00a880e2u) [[unlikely]] {  // U+2028, U+2029
        std::memcpy(d, (w >> 16 & 0xff) == 0xa8 ? "\\u2028" : "\\u2029", 6);
        d += 6;
        p += 3;
        return true;
      }
      std::memcpy(d, &w, 4);  // a fixed-size copy; the bytes past the sequence are overwritten
      d += lead.len;
      p += lead.len;
      return true;
    }
  }
  const Pos r = PutSpecialSlow<kFromJson>(Pos{p, d}, end);
  p = r.p;
  d = r.d;
  return true;
}

// How the block loop writes a special byte without branching on its kind, given the four bytes at it as
// a little-endian word w: when (byte 1 of w - lo) <= span and (w & cont_mask) == cont_value, write
// `escape | (w & take)` (8 bytes, `out_len` of them counting) and move `consumed` bytes on; otherwise
// (bytes that are not UTF-8) take the slow path. An ASCII byte has its
// escape and passes the test; a UTF-8 lead byte copies its sequence.
struct SpecialEntry {
  std::uint64_t escape;
  std::uint32_t cont_mask;
  std::uint32_t cont_value;
  std::uint32_t take;
  std::uint8_t lo;
  std::uint8_t span;
  std::uint8_t out_len;
  std::uint8_t consumed;
};
constexpr std::array<SpecialEntry, 256> MakeSpecialEntries() {
  std::array<SpecialEntry, 256> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = SpecialEntry{kPackedEscape[c] & 0x00ffffffffffffffu, 0, 0, 0, 0, 0xff,
                        static_cast<std::uint8_t>(kPackedEscape[c] >> 56), 1};
  }
  for (int c = 0x80; c < 0x100; ++c) {
    const Utf8Lead& l = kUtf8Lead[c - 0x80];
    t[c] = SpecialEntry{0, l.cont_mask, l.cont_value, 0xffffffffu, l.lo, l.span, l.len, l.len};
  }
  return t;
}
constexpr std::array<SpecialEntry, 256> kSpecialEntries = MakeSpecialEntries();

#if defined(__SSE2__)
// Bit i set when byte i of v is special: below 0x20 or from 0x80 (one signed compare), ", &, <, >, \.
inline unsigned SpecialMask(__m128i v) {
  const __m128i low_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  // " (0x22) and & (0x26) differ only in bit 2; < (0x3c) and > (0x3e) only in bit 1.
  const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i lt_gt = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3e));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low_or_high, quote_amp), _mm_or_si128(lt_gt, backslash))));
}

// Reads the n bytes at p (0 < n < 16) into lo and hi, zeros after them; nothing past p + n is read.
inline void LoadPartial(const unsigned char* p, std::size_t n, std::uint64_t& lo, std::uint64_t& hi) {
  hi = 0;
  if (n >= 8) {
    std::uint64_t t;
    std::memcpy(&lo, p, 8);
    std::memcpy(&t, p + n - 8, 8);
    hi = t >> (8 * (16 - n) - 8) >> 8;
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    lo = a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)));
  } else {
    lo = p[0] | (static_cast<std::uint64_t>(p[n >> 1]) << (8 * (n >> 1))) |
         (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
  }
}

// Copies the n bytes at p to d (room for n + 16) when n <= 32 and none of them is special; false,
// with d's content undefined, otherwise.
[[gnu::always_inline]] inline bool CopyPlain(const unsigned char* p, std::size_t n, char* d) {
  if (n >= 16) {
    if (n > 32) return false;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    if ((SpecialMask(a) | SpecialMask(b)) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), b);
    return true;
  }
  if (n == 0) return true;
  std::uint64_t lo, hi;
  LoadPartial(p, n, lo, hi);
  const __m128i v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  if ((SpecialMask(v) & ((1u << n) - 1)) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  return true;
}

// CopyPlain for n <= kTailWindow: whole blocks from the front, then one more ending at the last byte
// (overlapping the one before). Nothing past p + n is read.
[[gnu::noinline]] bool CopyPlainTail(const unsigned char* p, std::size_t n, char* d) {
  if (n <= 32) return CopyPlain(p, n, d);
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  if (SpecialMask(last) != 0) return false;
  for (std::size_t i = 0; i + 16 < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (SpecialMask(v) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), last);
  return true;
}

// The tail copy of EscapeRun: the n bytes at p (n <= kTailWindow) into `to`, then zeros up to
// kTailWindow + kTailRoom. Nothing past p + n is read.
inline void CopyToPadded(const unsigned char* p, std::size_t n, unsigned char* to) {
  static_assert(kTailWindow % 16 == 0 && kTailRoom % 16 == 0);
  // One store per 16 bytes, none overlapping, so that the loads that follow get their bytes
  // forwarded from the stores.
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm_store_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
  if (i < n) {
    std::uint64_t lo, hi;
    LoadPartial(p + i, n - i, lo, hi);
    _mm_store_si128(reinterpret_cast<__m128i*>(to + i), _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
    i += 16;
  }
  for (; i < kTailWindow + kTailRoom; i += 16) _mm_store_si128(reinterpret_cast<__m128i*>(to + i), _mm_setzero_si128());
}
#endif

#if defined(__SSE2__)
// Escapes blocks of kBlock (16 or 32) bytes from p: every special byte of a block is handled off the
// block's one mask, and the bytes after each copied with kBlock-byte loads from where the input has got
// to (at most 12 bytes past the block). Without kPadded it goes on while a whole block is left before
// `stop` and 2 * kBlock + 16 bytes before `end`, so every load is within the input. With kPadded the
// input lies in a buffer readable for kTailRoom bytes past `stop`, zeros after its bytes (a zero never
// completes a sequence or an escape), and the loop runs up to `stop`, its last block cut short there.
// False on an escape the parser rejects.
template <bool kFromJson, int kBlock, bool kPadded>
[[gnu::always_inline]] inline bool EscapeBlocks(const unsigned char*& p_ref, const unsigned char* stop,
                                                const unsigned char* end, char*& d_ref) {
  static_assert(kBlock == 16 || kBlock == 32);
  const unsigned char* p = p_ref;
  char* d = d_ref;
  auto copy = [](char* to, const unsigned char* from) {
    for (int k = 0; k < kBlock; k += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
    }
  };
  while (kPadded ? p < stop : (stop - p >= kBlock && end - p >= 2 * kBlock + 16)) {
    const unsigned char* const block = p;
    // The whole block is stored at once; only the part before its first special byte counts.
    std::uint64_t mask = 0;
    __m128i v[kBlock / 16];
    for (int k = 0; k < kBlock; k += 16) {
      v[k / 16] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), v[k / 16]);
      mask |= static_cast<std::uint64_t>(SpecialMask(v[k / 16])) << k;
    }
    std::ptrdiff_t size = kBlock;  // the block's bytes that count
    if constexpr (kPadded) {
      if (stop - p < kBlock) {
        size = stop - p;
        mask &= (std::uint64_t{1} << size) - 1;
      }
    }
    if (mask == 0) {
      p += size;
      d += size;
      continue;
    }
    if constexpr (!kFromJson) {
      // First pass: the continuation bytes that a lead byte before them claims (the next one after
      // any lead, two after a three- or four-byte lead, three after a four-byte one) are left out
      // of the mask, so that a well-formed sequence is one step and every step just takes the
      // mask's next bit: the steps do not wait on one another. The first byte that is not written
      // by the one table step (bytes that are not UTF-8, U+2028, U+2029) ends the pass, and the
      // rest of the block goes the careful way below with every special byte in its mask.
      std::uint64_t high = 0, cont = 0, lead3 = 0, lead4 = 0;
      for (int k = 0; k < kBlock; k += 16) {
        const __m128i x = v[k / 16];
        high |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))) << k;
        // Signed compares: 0x80-0xbf are below -64; 0xe0-0xff above -33 and 0xf0-0xff above -17
        // (as are ASCII bytes, dropped by `high`).
        cont |= static_cast<std::uint64_t>(static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8(-64)))))
                << k;
        lead3 |= static_cast<std::uint64_t>(static_cast<unsigned>(
                     _mm_movemask_epi8(_mm_cmpgt_epi8(x, _mm_set1_epi8(-33)))))
                 << k;
        lead4 |= static_cast<std::uint64_t>(static_cast<unsigned>(
                     _mm_movemask_epi8(_mm_cmpgt_epi8(x, _mm_set1_epi8(-17)))))
                 << k;
      }
      const std::uint64_t lead = high & ~cont;
      const std::uint64_t claimed = (lead << 1) | ((lead3 & high) << 2) | ((lead4 & high) << 3);
      std::uint64_t steps = mask & ~(cont & claimed);
      while (steps != 0) {
        const unsigned char* const at = block + __builtin_ctzll(steps);
        d += at - p;
        std::uint32_t w;
        std::memcpy(&w, at, 4);  // at < block + kBlock: within the input
        const SpecialEntry& e = kSpecialEntries[w & 0xff];
        const bool passes = (static_cast<unsigned char>(((w >> 8) & 0xff) - e.lo) <= e.span) &
                            ((w & e.cont_mask) == e.cont_value) &
                            ((w & 0x00feffffu) != 0x00a880e2u);  // U+2028, U+2029 are escaped
        if (!passes) [[unlikely]] {
          p = at;
          mask &= ~std::uint64_t{0} << (at - block);
          break;
        }
        const std::uint64_t word = e.escape | (w & e.take);
        std::memcpy(d, &word, 8);
        d += e.out_len;
        p = at + e.consumed;
        steps &= steps - 1;
        copy(d, p);
      }
      if (steps == 0) mask = 0;  // the pass got to the end of the block
    }
    while (mask != 0) {
      // The bytes from p up to the next special byte are already at d.
      const unsigned char* const at = block + __builtin_ctzll(mask);
      d += at - p;
      std::uint64_t w8;
      std::memcpy(&w8, at, 8);  // at < block + kBlock: within the input
      const std::uint32_t w = static_cast<std::uint32_t>(w8);
      unsigned c = w & 0xff;
      unsigned consumed_escape = 0;
      bool bad_escape = false;
      if constexpr (kFromJson) {
        // An escape is turned into the ASCII character it stands for (\u00xx included) without a
        // branch; \u forms above 0x7f and rejected escapes go the slow way.
        const bool backslash = c == '\\';
        const unsigned letter = kUnescape[(w >> 8) & 0xff];
        const unsigned h1 = kHexValue[(w8 >> 32) & 0xff], h2 = kHexValue[(w8 >> 40) & 0xff];
        const bool u00 = (w == 0x3030755cu) & (h1 < 8) & (h2 < 16);  // "\u00", then 00..7f
        const unsigned decoded = u00 ? (h1 << 4 | h2) : letter;
        bad_escape = backslash & !u00 & (letter == 0);
        consumed_escape = backslash ? (u00 ? 6 : 2) : 0;
        c = backslash ? decoded : c;
      }
      const SpecialEntry& e = kSpecialEntries[c];
      const bool passes = (static_cast<unsigned char>(((w >> 8) & 0xff) - e.lo) <= e.span) &
                          ((w & e.cont_mask) == e.cont_value) & !bad_escape &
                          ((w & 0x00feffffu) != 0x00a880e2u);  // U+2028, U+2029 are escaped
      if (passes) [[likely]] {
        const std::uint64_t word = e.escape | (w & e.take);
        std::memcpy(d, &word, 8);
        d += e.out_len;
        p = at + (kFromJson && consumed_escape != 0 ? consumed_escape : e.consumed);
      } else {
        const Pos r = PutSpecialSlow<kFromJson>(Pos{at, d}, end);
        if (r.p == nullptr) return false;
        p = r.p;
        d = r.d;
      }
      const unsigned done = static_cast<unsigned>(p - block);  // at most kBlock - 1 + 12
      mask &= ~std::uint64_t{0} << done;
      // Past the block (done >= size) the copy is of no use and gets overwritten.
      copy(d, p);
    }
    if (p < block + size) {
      d += block + size - p;
      p = block + size;
    }
  }
  p_ref = p;
  d_ref = d;
  return true;
}
#endif

// Escapes the bytes from p up to `stop` (or a little past it, to finish a sequence or an escape;
// `end` is the end of the whole input) into d, which has room for kMaxOutPerByte per byte.
template <bool kFromJson>
inline bool EscapeRun(const unsigned char*& p_ref, const unsigned char* stop, const unsigned char* end,
                      char*& d_ref) {
  const unsigned char* p = p_ref;
  char* d = d_ref;
#if defined(__SSE2__)
  const unsigned char* const start = p;
  if (!EscapeBlocks<kFromJson, 32, false>(p, stop, end, d)) return false;
  if (!EscapeBlocks<kFromJson, 16, false>(p, stop, end, d)) return false;
  // The last bytes, fewer than kTailWindow before `end` (or fewer than 16 before a chunk's `stop`):
  // copied as they are when plain (the caller tried a whole text of up to 32 bytes), otherwise
  // through the same loop on a copy with room to read past them.
  if (p < stop && (p != start || stop - p > 32) && CopyPlainTail(p, static_cast<std::size_t>(stop - p), d)) {
    d += stop - p;
    p = stop;
  }
  if (p < stop) {
    alignas(16) unsigned char tail[kTailWindow + kTailRoom];
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), kTailWindow);
    CopyToPadded(p, n, tail);
    const unsigned char* q = tail;
    if (!EscapeBlocks<kFromJson, 32, true>(q, tail + (stop - p), tail + n, d)) return false;
    p += q - tail;
  }
#else
  while (p < stop) {
    if (!kSpecial[*p]) {
      *d++ = static_cast<char>(*p++);
      continue;
    }
    if (!PutSpecial<kFromJson>(p, end, d)) return false;
  }
#endif
  p_ref = p;
  d_ref = d;
  return true;
}

// EscapeRun over the whole of [p, end) into d; the end of the output, or nullptr as EscapeRun fails.
// Out of line, so that the short plain strings of AppendQuotedImpl need no registers saved.
template <bool kFromJson>
[[gnu::noinline]] char* EscapeAll(const unsigned char* p, const unsigned char* end, char* d) {
  if (!EscapeRun<kFromJson>(p, end, end, d)) return nullptr;
  return d;
}

// AppendQuotedImpl for texts longer than kChunk: one reservation per chunk of input.
template <bool kFromJson>
[[gnu::noinline]] bool AppendQuotedLong(std::string& out, char before, std::string_view text, char after) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  const std::size_t start = out.size();
  bool first = true;
  bool ok = true;
  do {
    const unsigned char* stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kChunk);
    const std::size_t old = out.size();
    const std::size_t room = static_cast<std::size_t>(stop - p) * kMaxOutPerByte + kChunkSlack;
    out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) -> std::size_t {
      char* d = buf + old;
      if (first) {
        if (before != '\0') *d++ = before;
        *d++ = '"';
      }
      if (!EscapeRun<kFromJson>(p, stop, end, d)) {
        ok = false;
        return old;
      }
      if (p >= end) {
        *d++ = '"';
        if (after != '\0') *d++ = after;
      }
      return static_cast<std::size_t>(d - buf);
    });
    if (!ok) {
      out.resize(start);
      return false;
    }
    first = false;
  } while (p < end);
  return true;
}

// Appends `before` (when not '\0'), the quoted text, then `after` (when not '\0'). Writes straight
// into the string's buffer, with one reservation for a text of up to kChunk bytes. False (and `out`
// as it was) only with kFromJson, as EscapeRun.
template <bool kFromJson>
inline bool AppendQuotedImpl(std::string& out, char before, std::string_view text, char after) {
  if (text.size() > kChunk) [[unlikely]] return AppendQuotedLong<kFromJson>(out, before, text, after);
  const unsigned char* const p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t start = out.size();
  bool ok = true;
  out.resize_and_overwrite(start + n * kMaxOutPerByte + kChunkSlack, [&](char* buf, std::size_t) -> std::size_t {
    char* d = buf + start;
    *d = before;
    d += before != '\0';
    *d++ = '"';
#if defined(__SSE2__)
    if (CopyPlain(p, n, d)) {
      d += n;
    } else
#endif
    {
      d = EscapeAll<kFromJson>(p, p + n, d);
      if (d == nullptr) {
        ok = false;
        return start;
      }
    }
    d[0] = '"';
    d[1] = after;
    d += 1 + (after != '\0');
    return static_cast<std::size_t>(d - buf);
  });
  return ok;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The plain form of `a` (1e-6 <= a < 1e15) when its shortest round-trip text has at most 15
// significant digits: the first k for which the integer m nearest a * 10^k reads back as a from
// "m e-k" (m / 10^k, both exact, is the correctly rounded quotient a parser gives). With m below
// 10^15 a double's rounding interval is narrower than a step of 10^-k and a * 10^k is within 0.23 of
// m when m reads back, so m is the one candidate at that k and no smaller k has one: the digits are
// those of the shortest text. nullptr when no k fits.
inline char* PutShortPlain(char* d, double a) {
#if defined(__SSE2__)
  for (int k = 0; k < 22; ++k) {
    const double x = a * kPow10[k];
    if (x >= 1e15) break;
    const long long m = _mm_cvtsd_si64(_mm_set_sd(x));
    if (static_cast<double>(m) / kPow10[k] != a) continue;
    char digits[24];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    if (k == 0) {
      std::memcpy(d, digits, static_cast<std::size_t>(n));
      return d + n;
    }
    if (n > k) {
      std::memcpy(d, digits, static_cast<std::size_t>(n - k));
      d += n - k;
      *d++ = '.';
      std::memcpy(d, digits + n - k, static_cast<std::size_t>(k));
      return d + k;
    }
    *d++ = '0';
    *d++ = '.';
    for (int i = n; i < k; ++i) *d++ = '0';
    std::memcpy(d, digits, static_cast<std::size_t>(n));
    return d + n;
  }
#endif
  (void)d;
  (void)a;
  return nullptr;
}

// Writes the number form of finite `v` at d (room for 32 bytes); returns the end.
char* PutDouble(char* d, double v) {
  {
    const double a = std::fabs(v);
    if (a >= 1e-6 && a < 1e15) {
      char* const start = d;
      if (v < 0) *d++ = '-';
      if (char* e = PutShortPlain(d, a)) return e;
      d = start;
    }
  }
  // Shortest round-trip digits come from to_chars in scientific form; the layout is ours.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    *d++ = '-';
    ++p;
  }
  char digits[24];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  // p is at 'e', then a sign and at least two digits.
  const bool exp_negative = p[1] == '-';
  int exp = 0;
  for (const char* q = p + 2; q < end; ++q) exp = exp * 10 + (*q - '0');
  if (exp_negative) exp = -exp;

  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    *d++ = digits[0];
    if (ndigits > 1) {
      *d++ = '.';
      std::memcpy(d, digits + 1, static_cast<std::size_t>(ndigits - 1));
      d += ndigits - 1;
    }
    *d++ = 'e';
    *d++ = exp < 0 ? '-' : '+';
    d = std::to_chars(d, d + 8, exp < 0 ? -exp : exp).ptr;
  } else if (exp < 0) {
    *d++ = '0';
    *d++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *d++ = '0';
    std::memcpy(d, digits, static_cast<std::size_t>(ndigits));
    d += ndigits;
  } else if (exp >= ndigits - 1) {
    std::memcpy(d, digits, static_cast<std::size_t>(ndigits));
    d += ndigits;
    for (int i = 0; i < exp - (ndigits - 1); ++i) *d++ = '0';
  } else {
    std::memcpy(d, digits, static_cast<std::size_t>(exp + 1));
    d += exp + 1;
    *d++ = '.';
    std::memcpy(d, digits + exp + 1, static_cast<std::size_t>(ndigits - exp - 1));
    d += ndigits - exp - 1;
  }
  return d;
}

base::Status UnsupportedDouble(double v) {
  if (std::isnan(v)) return base::Fail(base::WrapWithMessage("json: unsupported value: NaN", ErrUnsupportedValue));
  return base::Fail(base::WrapWithMessage(
      v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf", ErrUnsupportedValue));
}

// Appends `before` (when not '\0') and a number written by put(char*) -> char* in at most 40 bytes.
template <typename Put>
inline void AppendNumber(std::string& out, char before, Put put) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + 41, [&](char* buf, std::size_t) -> std::size_t {
    char* d = buf + old;
    if (before != '\0') *d++ = before;
    return static_cast<std::size_t>(put(d) - buf);
  });
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) { AppendQuotedImpl<false>(out, '\0', text, '\0'); }

base::Status AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return UnsupportedDouble(v);
  AppendNumber(out, '\0', [v](char* d) { return PutDouble(d, v); });
  return {};
}

void AppendInt(std::string& out, std::int64_t v) {
  AppendNumber(out, '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
}

void AppendUint(std::string& out, std::uint64_t v) {
  AppendNumber(out, '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
}

void Writer::Key(std::string_view key) {
  AppendQuotedImpl<false>(*out_, need_comma_ ? ',' : '\0', key, ':');
  need_comma_ = false;
}

void Writer::String(std::string_view v) {
  AppendQuotedImpl<false>(*out_, need_comma_ ? ',' : '\0', v, '\0');
  need_comma_ = true;
}

bool Writer::RequotedString(std::string_view content, bool key) {
  if (!AppendQuotedImpl<true>(*out_, need_comma_ ? ',' : '\0', content, key ? ':' : '\0')) return false;
  need_comma_ = !key;
  return true;
}

void Writer::Int(std::int64_t v) {
  AppendNumber(*out_, need_comma_ ? ',' : '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
  need_comma_ = true;
}

void Writer::Uint(std::uint64_t v) {
  AppendNumber(*out_, need_comma_ ? ',' : '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
  need_comma_ = true;
}

base::Status Writer::Double(double v) {
  if (!std::isfinite(v)) return UnsupportedDouble(v);
  AppendNumber(*out_, need_comma_ ? ',' : '\0', [v](char* d) { return PutDouble(d, v); });
  need_comma_ = true;
  return {};
}

namespace {

struct Frame {
  bool object = false;
  bool sorted = false;
  View::ArrayRange::iterator array_it{}, array_end{};
  View::ObjectRange::iterator object_it{}, object_end{};
  std::vector<std::pair<std::string, View>> members;  // sorted objects only
  std::size_t pos = 0;
};

// Fails when `v` holds a number beyond the double range anywhere; used for members that sorting drops
// as earlier duplicates, which a decoder reading numbers as doubles still has to read.
base::Status CheckDoubles(View v) {
  std::vector<View> stack{v};
  while (!stack.empty()) {
    View cur = stack.back();
    stack.pop_back();
    if (cur.is_number()) {
      base::Result<double> d = cur.GetDouble();
      if (!d) return std::unexpected(d.error());
    } else if (cur.is_array()) {
      for (View e : cur.Elements()) stack.push_back(e);
    } else if (cur.is_object()) {
      for (View::Member m : cur.Members()) stack.push_back(m.value);
    }
  }
  return {};
}

}  // namespace

base::Status WriteView(Writer& w, View root, const ViewWriteOptions& options) {
  std::vector<Frame> stack;
  stack.reserve(8);
  std::string scratch;
  // Writes one value; a container is opened and left on the stack.
  auto emit = [&](View v) -> base::Status {
    switch (v.kind()) {
      case Kind::kNull: w.Null(); return {};
      case Kind::kTrue: w.Bool(true); return {};
      case Kind::kFalse: w.Bool(false); return {};
      case Kind::kNumber:
        if (options.numbers_as_double) {
          base::Result<double> d = v.GetDouble();
          if (!d) return std::unexpected(d.error());
          return w.Double(*d);
        }
        w.Raw(v.raw());
        return {};
      case Kind::kString:
        if (v.StringIsVerbatim()) {
          w.String(v.StringContent());
        } else if (!w.RequotedString(v.StringContent(), /*key=*/false)) {
          scratch.clear();
          v.AppendString(scratch);
          w.String(scratch);
        }
        return {};
      case Kind::kArray: {
        w.BeginArray();
        Frame& f = stack.emplace_back();  // built in place: `top` of the loop is not used after emit
        View::ArrayRange range = v.Elements();
        f.array_it = range.begin();
        f.array_end = range.end();
        return {};
      }
      case Kind::kObject: {
        w.BeginObject();
        Frame& f = stack.emplace_back();
        f.object = true;
        View::ObjectRange range = v.Members();
        if (options.sort_keys) {
          f.sorted = true;
          f.members.reserve(v.size());
          for (View::Member m : range) f.members.emplace_back(m.key.GetString(), m.value);
          std::stable_sort(f.members.begin(), f.members.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          // Of equal keys the last in source order wins: keep the last of each run.
          std::size_t out = 0;
          for (std::size_t i = 0; i < f.members.size(); ++i) {
            if (i + 1 < f.members.size() && f.members[i + 1].first == f.members[i].first) {
              if (options.numbers_as_double) {
                base::Status checked = CheckDoubles(f.members[i].second);
                if (!checked) return checked;
              }
              continue;
            }
            if (out != i) f.members[out] = std::move(f.members[i]);
            ++out;
          }
          f.members.resize(out);
        } else {
          f.object_it = range.begin();
          f.object_end = range.end();
        }
        return {};
      }
    }
    return {};
  };

  base::Status s = emit(root);
  if (!s) return s;
  while (!stack.empty()) {
    Frame& top = stack.back();
    View child;
    if (!top.object) {
      if (top.array_it == top.array_end) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      child = *top.array_it;
      ++top.array_it;
    } else if (top.sorted) {
      if (top.pos == top.members.size()) {
        w.EndObject();
        stack.pop_back();
        continue;
      }
      const auto& m = top.members[top.pos++];
      w.Key(m.first);
      child = m.second;
    } else {
      if (top.object_it == top.object_end) {
        w.EndObject();
        stack.pop_back();
        continue;
      }
      View::Member m = *top.object_it;
      ++top.object_it;
      if (m.key.StringIsVerbatim()) {
        w.Key(m.key.StringContent());
      } else if (!w.RequotedString(m.key.StringContent(), /*key=*/true)) {
        scratch.clear();
        m.key.AppendString(scratch);
        w.Key(scratch);
      }
      child = m.value;
    }
    s = emit(child);  // may grow the stack: `top` is not used after this
    if (!s) return s;
  }
  return {};
}

base::Result<std::string> SortedJSON(View v) {
  std::string out;
  Writer w(out);
  base::Status s = WriteView(w, v, ViewWriteOptions{.sort_keys = true, .numbers_as_double = true});
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace korvane::json
