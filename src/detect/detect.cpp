#include "detect/detect.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/cpu.h"
#include "detect/regex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KORVANE_DETECT_AVX2 1
#endif

namespace korvane::detect {

namespace {

struct Detector {
  const char* cls;
  const char* pattern;
  bool luhn;  // the hit must pass the Luhn check
  int group;  // 0: the whole match is the hit; 1: capture group 1 is
};

// Table order decides ties in Scan's sort.
constexpr Detector kDetectors[] = {
    {"pii.ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", false, 0},
    {"pii.email", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", false, 0},
    {"pii.credit_card", R"(\b(?:\d[ -]?){12,18}\d\b)", true, 0},
    {"pii.phone", R"((?:\+?\d{1,2}[ .\-])?\(?\d{3}\)?[ .\-]\d{3}[ .\-]\d{4}\b)", false, 0},
    {"pii.financial_account",
     R"((?i)\b(?:account_id|from_account_id|to_account_id|account_number|wallet_address|routing_number|iban)\b)",
     false, 0},
    {"pii.health_record", R"((?i)\b(?:patient_id|medical_record_number|mrn|allergies|medications)\b)",
     false, 0},
    {"pii.credential",
     R"((?i)\b(?:password|passwd|api_key|apikey|access_token|private_key|secret_key|cvv|security_code|two_factor)\b["']?\s*[:=]\s*["']?([^"'\s,;)\]}]+))",
     false, 1},
    {"pii.credential",
     R"((?i)--(?:password|passwd|api[-_]key|access[-_]token|secret[-_]key|token)\s+["']?([^"'\s;|&]+))",
     false, 1},
};
constexpr std::size_t kCount = sizeof(kDetectors) / sizeof(kDetectors[0]);

// Rows of the table named where the code treats them apart.
constexpr std::size_t kEmail = 1, kFinancial = 4, kHealth = 5, kCredential = 6, kCredentialFlag = 7;

// The detectors whose hits are made only of digits and the bytes of kNumberish. Together in one
// RE2::Set they make an automaton with so many states that on digit-heavy text it spends its time
// rebuilding its cache (over a second on 8 MiB); alone, each is one linear pass. So each is searched on
// its own, and only over the runs of number-like bytes that could hold a hit.
constexpr bool kNumeric[kCount] = {true, false, true, true, false, false, false, false};

// Every byte a numeric detector's hit can hold.
constexpr std::array<bool, 256> MakeNumberish() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view(" .-()+")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kNumberish = MakeNumberish();

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(unsigned char c) { return c == ' ' || c == '.' || c == '-'; }

// Whether the AVX2 code runs: where the processor has it, unless a test turned it off.
base::Avx2Switch& Avx2Flag() {
#if defined(KORVANE_DETECT_AVX2)
  static base::Avx2Switch on(true);
#else
  static base::Avx2Switch on(false);
#endif
  return on;
}
bool UseAvx2() { return Avx2Flag().On(); }

#if defined(KORVANE_DETECT_AVX2)
// NextDigit thirty-two bytes at a time: returns the first digit at or after `i`, or where fewer
// than thirty-two bytes are left.
__attribute__((target("avx2"))) std::size_t NextDigitAvx2(std::string_view text, std::size_t i) {
  const __m256i k0 = _mm256_set1_epi8('0'), k9 = _mm256_set1_epi8(9);
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    const __m256i d = _mm256_sub_epi8(x, k0);
    const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(d, k9), k9)));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  return i;
}
#endif

// The first decimal digit at or after `i`, or text.size(); thirty-two or sixteen bytes at a time
// where AVX2 or SSE2 is there.
std::size_t NextDigit(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
#if defined(KORVANE_DETECT_AVX2)
  if (UseAvx2()) i = NextDigitAvx2(text, i);
#endif
#if defined(__SSE2__)
  const __m128i k0 = _mm_set1_epi8('0'), k9 = _mm_set1_epi8(9);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i d = _mm_sub_epi8(x, k0);
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(d, k9), k9)));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  while (i < n && !IsDigit(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// NumericRuns returns the maximal runs [begin, end) of kNumberish bytes that may hold a hit of a
// numeric detector: every such hit has a digit followed by a separator (' ', '.', '-'), or by ')'
// and a separator, and then a digit (the social security number's "ddd-", the phone number's
// "ddd[ .-]ddd" or "ddd) ddd", a card number's gap), or else is a card number written as 13 or more
// digits in a row. A run with neither is passed over. No hit crosses a run's edge, since a hit holds
// only kNumberish bytes; the search still sees the bytes around a run for its \b.
std::vector<std::pair<std::size_t, std::size_t>> NumericRuns(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip to the next digit: every hit holds one, and a run without one is of no interest.
    i = NextDigit(text, i);
    if (i >= n) break;
    std::size_t begin = i;
    while (begin > 0 && kNumberish[p[begin - 1]]) --begin;
    bool wanted = false;
    std::size_t digits_in_row = 0;
    std::size_t end = i;
    for (; end < n && kNumberish[p[end]]; ++end) {
      if (wanted) continue;
      if (!IsDigit(p[end])) {
        digits_in_row = 0;
        continue;
      }
      if (++digits_in_row >= 13) wanted = true;
      if (end + 2 < n && IsSeparator(p[end + 1]) && IsDigit(p[end + 2])) wanted = true;
      if (end + 3 < n && p[end + 1] == ')' && IsSeparator(p[end + 2]) && IsDigit(p[end + 3])) wanted = true;
    }
    if (wanted) runs.emplace_back(begin, end);
    i = end;
  }
  return runs;
}

// Every hit of "pii.email" holds exactly one "@": its local part lies in the run of local-part
// bytes that ends at the "@", its domain in the run of domain bytes that begins after it, and
// neither class holds "@". So the expression is searched only over these regions, one per "@"
// that has a byte of each run beside it. A region begins after the previous "@" and ends before
// the next, so its hits come after those of the regions before it; the search of a region
// starts no earlier than the end of the last hit, as one walk over the whole text would.
constexpr std::array<bool, 256> MakeBytes(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  for (unsigned char c : extra) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kLocalPart = MakeBytes("._%+-");
constexpr std::array<bool, 256> kDomain = MakeBytes(".-");
constexpr std::array<bool, 256> kWordByte = MakeBytes("_");  // \w, whose edges \b marks

std::vector<std::pair<std::size_t, std::size_t>> EmailRegions(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> regions;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (const void* at = std::memchr(p, '@', n); at != nullptr;) {
    const std::size_t a = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - p);
    std::size_t begin = a;
    while (begin > 0 && kLocalPart[p[begin - 1]]) --begin;
    std::size_t end = a + 1;
    while (end < n && kDomain[p[end]]) ++end;
    if (begin < a && end > a + 1) regions.emplace_back(begin, end);
    at = end < n ? std::memchr(p + end, '@', n - end) : nullptr;
  }
  return regions;
}

// Every match of the three field-name detectors begins with a whole ASCII word (a maximal run
// of \w bytes: what the expression's \b marks) that is one of the detector's names in some
// letter case, and every match of the flag detector begins with "--" and one of its names. The
// names, each with the detector it belongs to, are the alternatives of the expressions; the
// expressions then run anchored at those places only. RE2 also takes U+017F for "s" and U+212A
// for "k" where case does not count; a text holding either goes through kFallback instead.
struct Name {
  std::string_view text;  // lower case
  std::size_t detector;
};
constexpr Name kFieldNames[] = {
    {"account_id", kFinancial},    {"from_account_id", kFinancial},       {"to_account_id", kFinancial},
    {"account_number", kFinancial}, {"wallet_address", kFinancial},       {"routing_number", kFinancial},
    {"iban", kFinancial},           {"patient_id", kHealth},              {"medical_record_number", kHealth},
    {"mrn", kHealth},               {"allergies", kHealth},               {"medications", kHealth},
    {"password", kCredential},      {"passwd", kCredential},              {"api_key", kCredential},
    {"apikey", kCredential},        {"access_token", kCredential},        {"private_key", kCredential},
    {"secret_key", kCredential},    {"cvv", kCredential},                 {"security_code", kCredential},
    {"two_factor", kCredential},
};
constexpr std::string_view kFlagNames[] = {"password",     "passwd",       "api-key",    "api_key", "access-token",
                                           "access_token", "secret-key",   "secret_key", "token"};
// The detectors searched over the whole text through one set when the names cannot be compared
// as bytes.
constexpr std::size_t kFallback[] = {kFinancial, kHealth, kCredential, kCredentialFlag};

// The first three bytes of every field name, in eight groups: group b is bit b of the masks
// with which the AVX2 code looks for the names (see NameFilter). A group also passes every mix of
// its prefixes' half-bytes at each place; these pairs let through few triples of letters and "_"
// besides the prefixes (52 in all, the 16 prefixes among them).
constexpr std::string_view kPrefixGroups[8][2] = {{"sec", "wal"}, {"pri", "api"}, {"to_", "rou"}, {"iba", "med"},
                                                  {"two", "fro"}, {"cvv", "mrn"}, {"acc", "all"}, {"pas", "pat"}};

inline unsigned Fold(unsigned char c) { return c | 0x20u; }  // A-Z to a-z; no other byte lands on a letter

// Whether `name` stands at `at`, its letters in any case and its other bytes as they are.
bool NameAt(std::string_view text, std::size_t at, std::string_view name) {
  if (at > text.size() || text.size() - at < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    const auto want = static_cast<unsigned char>(name[k]);
    if (want >= 'a' && want <= 'z' ? Fold(c) != want : c != want) return false;
  }
  return true;
}

// Calls f(i) for each i in [from, to) where an ASCII word of three bytes or more starts with a
// letter, as every field name does: text[i] is an ASCII letter, text[i + 1] and text[i + 2] are
// \w bytes and text[i - 1] is none (or i is 0). The bytes around [from, to) count as they are.
// Sixteen bytes at a time where SSE2 is there, each block with the \w bytes of the next.
template <typename F>
void ForEachLongWordStart(std::string_view text, std::size_t from, std::size_t to, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  auto word_at = [&](std::size_t k) { return k < size && kWordByte[p[k]]; };
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i k0 = _mm_set1_epi8('0'), k9 = _mm_set1_epi8(9), kUnder = _mm_set1_epi8('_');
  const __m128i ka = _mm_set1_epi8('a'), k25 = _mm_set1_epi8(25), kCase = _mm_set1_epi8(0x20);
  auto in_range = [](__m128i x, __m128i lo, __m128i span) {
    const __m128i d = _mm_sub_epi8(x, lo);
    return _mm_cmpeq_epi8(_mm_max_epu8(d, span), span);  // x - lo <= span, unsigned
  };
  // Bit k of `word` (`letter`): byte at + k is a \w byte (a letter).
  unsigned word = 0, letter = 0;
  auto masks = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i l = in_range(_mm_or_si128(x, kCase), ka, k25);
    letter = static_cast<unsigned>(_mm_movemask_epi8(l));
    word = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(in_range(x, k0, k9), l), _mm_cmpeq_epi8(x, kUnder))));
  };
  // Sixty-four bytes at a time while they last, so that the arithmetic on the masks is paid once
  // for four blocks; the two bytes after them are read one by one.
  if (i + 64 <= to) {
    std::uint64_t prev = i > 0 && word_at(i - 1) ? 1 : 0;
    for (; i + 64 <= to; i += 64) {
      std::uint64_t w = 0, l = 0;
      for (unsigned b = 0; b < 4; ++b) {
        masks(i + 16 * b);
        w |= std::uint64_t{word} << (16 * b);
        l |= std::uint64_t{letter} << (16 * b);
      }
      const std::uint64_t next = (word_at(i + 64) ? 1u : 0u) | (word_at(i + 65) ? 2u : 0u);
      std::uint64_t starts = l & ~((w << 1) | prev) & ((w >> 1) | next << 63) & ((w >> 2) | next << 62);
      prev = w >> 63;
      while (starts != 0) {
        f(i + static_cast<std::size_t>(__builtin_ctzll(starts)));
        starts &= starts - 1;
      }
    }
  }
  if (i + 16 <= to) {
    masks(i);
    unsigned prev_word = i > 0 && word_at(i - 1) ? 1u : 0u;
    for (; i + 16 <= to; i += 16) {
      const unsigned w = word, l = letter;
      if (i + 32 <= size) {
        masks(i + 16);
      } else {
        word = (word_at(i + 16) ? 1u : 0u) | (word_at(i + 17) ? 2u : 0u);
        letter = 0;
      }
      const std::uint32_t ahead = w | word << 16;
      unsigned starts = l & ~((w << 1) | prev_word) & (ahead >> 1) & (ahead >> 2) & 0xFFFFu;
      prev_word = (w >> 15) & 1;
      while (starts != 0) {
        f(i + static_cast<std::size_t>(__builtin_ctz(starts)));
        starts &= starts - 1;
      }
    }
  }
#endif
  for (; i < to; ++i) {
    const unsigned c = Fold(p[i]);
    if (c >= 'a' && c <= 'z' && !(i > 0 && word_at(i - 1)) && word_at(i + 1) && word_at(i + 2)) f(i);
  }
}

// Appends i to `starts` where "--" at i is followed by a flag name.
void TakeFlag(std::string_view text, std::size_t i, std::vector<std::int32_t>& starts) {
  for (std::string_view name : kFlagNames) {
    if (NameAt(text, i + 2, name)) {
      starts.push_back(static_cast<std::int32_t>(i));
      return;
    }
  }
}

// What the pass for the field names learnt of the rest of the text where AVX2 is there.
struct Screened {
  // The flags before this offset are in the flag detector's starts already.
  std::size_t flags_to = 0;
  // The text holds no "@" and no byte outside ASCII, so neither an e-mail address nor a
  // character that folds to an ASCII letter.
  bool plain = false;
  // The text holds no decimal digit, so no number.
  bool digitless = false;
};

// The class of a byte in the two-byte keys of the field names: a letter in either case (0 to
// 25), "_" (26) or anything else (27), which no name holds.
constexpr std::array<std::uint8_t, 256> kKeyClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= 'a' && c <= 'z'   ? static_cast<std::uint8_t>(c - 'a')
           : c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A')
           : c == '_'             ? 26
                                  : 27;
  }
  return t;
}();

struct Compiled {
  std::vector<std::unique_ptr<RE2>> res;
  RE2::Set fallback;  // the detectors of kFallback, in that order
  // The field names by the classes of their first two bytes (Key): bucket[key] is 0 for no
  // name, else one more than the index of its names in `buckets`.
  struct Bucket {
    std::uint8_t count = 0;
    std::uint8_t names[4] = {};  // indices into kFieldNames
  };
  std::array<std::uint8_t, 1024> bucket{};
  std::vector<Bucket> buckets;
  // Bit Key3 of the first three bytes of every field name. Ordinary words share the first two
  // bytes of a name much more often than the first three ("form" and "from_account_id", "second"
  // and "secret_key"), so a word that passed on two is looked at in full only when it passes on
  // three.
  std::array<std::uint64_t, (1u << 15) / 64> prefix3{};
  // The names' filter of the AVX2 code: bit b of lo[k][c & 15] & hi[k][c >> 4] is set where
  // byte k of a prefix of kPrefixGroups[b], in either case, has the halves of byte c.
  struct NameFilter {
    alignas(16) std::uint8_t lo[3][16] = {};
    alignas(16) std::uint8_t hi[3][16] = {};
  } filter;

  static unsigned Key(unsigned char b0, unsigned char b1) { return unsigned{kKeyClass[b0]} << 5 | kKeyClass[b1]; }
  static unsigned Key3(unsigned char b0, unsigned char b1, unsigned char b2) {
    return Key(b0, b1) << 5 | kKeyClass[b2];
  }
  // Whether a name may begin at p, which has two more bytes after it.
  bool MayStartName(const unsigned char* p) const {
    const unsigned k = Key3(p[0], p[1], p[2]);
    return (prefix3[k / 64] >> (k % 64) & 1) != 0;
  }

  static RE2::Options Opts() {
    RE2::Options o;
    o.set_log_errors(false);
    // Whole request bodies (up to 8 MiB) go through these; a larger automaton budget keeps the
    // DFA from thrashing on long inputs.
    o.set_max_mem(32 << 20);
    return o;
  }

  Compiled() : fallback(Opts(), RE2::UNANCHORED) {
    for (const Detector& d : kDetectors) {
      auto re = std::make_unique<RE2>(d.pattern, Opts());
      if (!re->ok()) std::abort();  // a fixed pattern that does not compile is a build fault
      res.push_back(std::move(re));
    }
    for (std::size_t i : kFallback) {
      if (fallback.Add(kDetectors[i].pattern, nullptr) < 0) std::abort();
    }
    if (!fallback.Compile()) std::abort();
    for (std::size_t k = 0; k < std::size(kFieldNames); ++k) {
      const std::string_view name = kFieldNames[k].text;
      std::uint8_t& id = bucket[Key(static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[1]))];
      if (id == 0) {
        buckets.emplace_back();
        id = static_cast<std::uint8_t>(buckets.size());
      }
      Bucket& list = buckets[id - 1];
      if (list.count == std::size(list.names)) std::abort();
      list.names[list.count++] = static_cast<std::uint8_t>(k);
      const unsigned k3 = Key3(static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[1]),
                               static_cast<unsigned char>(name[2]));
      prefix3[k3 / 64] |= std::uint64_t{1} << (k3 % 64);
      // A name whose prefix is in no group would never be found where AVX2 is used.
      bool grouped = false;
      for (const auto& group : kPrefixGroups) {
        for (std::string_view prefix : group) grouped = grouped || name.substr(0, 3) == prefix;
      }
      if (!grouped) std::abort();
    }
    for (std::size_t b = 0; b < std::size(kPrefixGroups); ++b) {
      for (std::string_view prefix : kPrefixGroups[b]) {
        for (std::size_t k = 0; k < 3; ++k) {
          const unsigned c = Fold(static_cast<unsigned char>(prefix[k]));
          filter.lo[k][c & 15] |= static_cast<std::uint8_t>(1u << b);
          // Both cases of the byte, so that the text need not be folded: Fold sets bit 1 of
          // the upper half.
          filter.hi[k][c >> 4] |= static_cast<std::uint8_t>(1u << b);
          filter.hi[k][(c >> 4) & ~2u] |= static_cast<std::uint8_t>(1u << b);
        }
      }
    }
  }

  // Appends to starts[d] where a field name of detector d begins at i, which is a word start
  // with two more bytes after it.
  void TakeWord(std::string_view text, std::size_t i, std::vector<std::int32_t> (&starts)[kCount]) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned id = bucket[Key(p[i], p[i + 1])];
    if (id == 0 || !MayStartName(p + i)) return;
    const Bucket& list = buckets[id - 1];
    for (std::size_t k = 0; k < list.count; ++k) {
      const Name& name = kFieldNames[list.names[k]];
      const std::size_t end = i + name.text.size();
      if (NameAt(text, i, name.text) && (end == text.size() || !kWordByte[p[end]])) {
        starts[name.detector].push_back(static_cast<std::int32_t>(i));
        return;
      }
    }
  }

#if defined(KORVANE_DETECT_AVX2)
  // Writes to `found` the places in [from, to) whose three bytes pass the filter of some group,
  // which few words do, and returns how many. Thirty-two places at a time; each load reaches two
  // bytes past its places, so `to` is at most text.size() - 2 and to - from a multiple of 32.
  // The same loads serve the flags and the screen: writes to `dashes` where "--" stands in
  // [from, to), in text order, and adds to `ndashes` how many; clears `plain` when a byte of
  // [from, to) is "@" or not ASCII and `digitless` when one is a digit (see Sift). Nothing is
  // called inside the loop, so its constants stay in registers.
  __attribute__((target("avx2"))) std::size_t NameCandidatesAvx2(std::string_view text, std::size_t from,
                                                                  std::size_t to, std::uint32_t* found,
                                                                  std::uint32_t* dashes, std::size_t& ndashes,
                                                                  bool& plain, bool& digitless) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    __m256i lo[3], hi[3];
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(filter.lo[k])));
      hi[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(filter.hi[k])));
    }
    const __m256i kHalf = _mm256_set1_epi8(0x0F), kDash = _mm256_set1_epi8('-');
    __m256i odd = _mm256_set1_epi8(1), low = _mm256_set1_epi8(-1);
    std::size_t count = 0;
    for (std::size_t i = from; i < to; i += 32) {
      __m256i c[3];
      __m256i groups = _mm256_set1_epi8(-1);
#pragma GCC unroll 3
      for (std::size_t k = 0; k < 3; ++k) {
        c[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k));
        // The lower half needs no mask: the shuffle reads the index's low four bits and gives 0 where
        // its top bit is set, for a byte outside ASCII, which no prefix holds.
        const __m256i l = _mm256_shuffle_epi8(lo[k], c[k]);
        const __m256i h = _mm256_shuffle_epi8(hi[k], _mm256_and_si256(_mm256_srli_epi16(c[k], 4), kHalf));
        groups = _mm256_and_si256(groups, _mm256_and_si256(l, h));
      }
      Sift(c[0], odd, low);
      auto d = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(c[0], kDash), _mm256_cmpeq_epi8(c[1], kDash))));
      while (d != 0) {
        dashes[ndashes++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctz(d)));
        d &= d - 1;
      }
      auto m = ~static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, _mm256_setzero_si256())));
      while (m != 0) {
        found[count++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctz(m)));
        m &= m - 1;
      }
    }
    plain = plain && _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(1), odd)) == 0;
    const __m256i k9 = _mm256_set1_epi8(9);
    digitless = digitless && _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(low, k9), k9)) == 0;
    return count;
  }

  // Lowers a lane of `odd` to 0 or less where a byte of c is "@" or not ASCII (c ^ '@', signed, is
  // 0 or negative exactly then), and a lane of `low` to 9 or less where it is a decimal digit
  // (c - '0', unsigned, is 0 to 9 exactly then).
  __attribute__((target("avx2"), always_inline)) static inline void Sift(__m256i c, __m256i& odd, __m256i& low) {
    odd = _mm256_min_epi8(odd, _mm256_xor_si256(c, _mm256_set1_epi8('@')));
    low = _mm256_min_epu8(low, _mm256_sub_epi8(c, _mm256_set1_epi8('0')));
  }

#endif

  // Appends to starts[d] where the field names of detector d begin, in text order. Where AVX2 is
  // there, the same pass also takes the flags and screens the text (see Screened).
  Screened FieldNameStarts(std::string_view text, std::vector<std::int32_t> (&starts)[kCount]) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    Screened screened;
    // Chunk by chunk, first the places where a name may begin, gathered without a branch per
    // place (most are none, and which are is hard to predict); then those places in full.
    constexpr std::size_t kChunk = 4096;
    std::uint32_t found[kChunk];
    std::size_t from = 0;
#if defined(KORVANE_DETECT_AVX2)
    // Where AVX2 is there, the places whose first three bytes may begin a name, filtered at once.
    if (UseAvx2()) {
      const std::size_t end = n >= 34 ? (n - 2) / 32 * 32 : 0;
      std::uint32_t dashes[kChunk];
      bool plain = true, digitless = true;
      // Takes the `count` places of `found` and the `ndashes` of `dashes`, offsets from `base`.
      auto take = [&](std::size_t count, std::size_t ndashes, std::size_t base) {
        for (std::size_t c = 0; c < count; ++c) {
          const std::size_t i = base + found[c];
          if (i == 0 || !kWordByte[p[i - 1]]) TakeWord(text, i, starts);
        }
        for (std::size_t c = 0; c < ndashes; ++c) TakeFlag(text, base + dashes[c], starts[kCredentialFlag]);
      };
      for (; from < end; from += kChunk) {
        std::size_t ndashes = 0;
        const std::size_t count =
            NameCandidatesAvx2(text, from, std::min(end, from + kChunk), found, dashes, ndashes, plain, digitless);
        take(count, ndashes, 0);
      }
      // The last bytes, at most thirty-three, go through the same filter from a copy followed by
      // zero bytes, which neither begin nor continue a name or "--" and are no "@", digit or
      // byte outside ASCII.
      alignas(32) unsigned char rest[96] = {};
      const std::size_t left = n - end;
      std::memcpy(rest, p + end, left);
      std::size_t ndashes = 0;
      const std::size_t count =
          NameCandidatesAvx2(std::string_view(reinterpret_cast<const char*>(rest), sizeof rest), 0,
                             left <= 32 ? 32 : 64, found, dashes, ndashes, plain, digitless);
      take(count, ndashes, end);
      screened = Screened{n, plain, digitless};
      from = n;
    }
#endif
    // The word starts whose first two bytes begin a name. A word start follows a byte that is
    // none, so a chunk holds at most half its length and one more.
    for (; from < n; from += kChunk) {
      std::size_t count = 0;
      ForEachLongWordStart(text, from, std::min(n, from + kChunk), [&](std::size_t i) __attribute__((always_inline)) {
        found[count] = static_cast<std::uint32_t>(i);
        count += bucket[Key(p[i], p[i + 1])] != 0 ? 1 : 0;
      });
      for (std::size_t c = 0; c < count; ++c) TakeWord(text, found[c], starts);
    }
    return screened;
  }
};

#if defined(KORVANE_DETECT_AVX2)
// Calls at_dashes(i) where "--" stands at i, from `i` on in text order, thirty-two places at a
// time; returns where it stopped, fewer than thirty-three bytes before the end.
template <typename F>
__attribute__((target("avx2"))) std::size_t FlagStartsAvx2(std::string_view text, std::size_t i, F&& at_dashes) {
  const __m256i dash = _mm256_set1_epi8('-');
  for (; i + 33 <= text.size(); i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 1));
    auto m = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, dash), _mm256_cmpeq_epi8(b, dash))));
    while (m != 0) {
      at_dashes(i + static_cast<std::size_t>(__builtin_ctz(m)));
      m &= m - 1;
    }
  }
  return i;
}
#endif

// Appends to `starts` where "--" and a flag name begin at or after `from`, in text order.
void FlagStarts(std::string_view text, std::size_t from, std::vector<std::int32_t>& starts) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  auto at_dashes = [&](std::size_t i) { TakeFlag(text, i, starts); };
  std::size_t i = from;
#if defined(KORVANE_DETECT_AVX2)
  if (UseAvx2()) i = FlagStartsAvx2(text, i, at_dashes);
#endif
#if defined(__SSE2__)
  // Sixteen places at a time: hyphens are common in numbers and dates, "--" much less so.
  const __m128i dash = _mm_set1_epi8('-');
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, dash), _mm_cmpeq_epi8(b, dash))));
    while (m != 0) {
      at_dashes(i + static_cast<std::size_t>(__builtin_ctz(m)));
      m &= m - 1;
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    if (p[i] == '-' && p[i + 1] == '-') at_dashes(i);
  }
}

const Compiled& Table() {
  static const Compiled compiled;
  return compiled;
}

// Compile the table when the program starts rather than on the first request.
[[maybe_unused]] const Compiled& kWarm = Table();

}  // namespace

namespace internal {

bool UseAvx2(bool on) { return Avx2Flag().Set(on); }

bool LuhnValid(std::string_view text) {
  int digits[32];
  int n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (n == 32) return false;
      digits[n++] = c - '0';
    }
  }
  if (n < 13 || n > 19) return false;
  int sum = 0;
  bool dbl = false;
  for (int i = n - 1; i >= 0; --i) {
    int d = digits[i];
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

}  // namespace internal

std::vector<Match> Scan(std::string_view text) {
  std::vector<Match> out;
  if (text.empty()) return out;
  const Compiled& table = Table();
  // Where the field-name and flag detectors can match; or, when their names cannot be compared
  // as bytes, which of them match anywhere at all.
  std::vector<std::int32_t> starts[kCount];
  bool whole[kCount] = {};
  // The names are looked for first, as the pass that finds them may also tell that the text has
  // nothing that folds to an ASCII letter; where it does, what it found is dropped.
  const Screened seen = table.FieldNameStarts(text, starts);
  const bool screened = seen.plain || !FoldsToAscii(text);
  if (screened) {
    FlagStarts(text, seen.flags_to, starts[kCredentialFlag]);
  } else {
    for (std::vector<std::int32_t>& s : starts) s.clear();
    std::vector<bool> in_set;
    SetCandidates(table.fallback, text, std::size(kFallback), in_set);
    for (std::size_t k = 0; k < in_set.size(); ++k) whole[kFallback[k]] = in_set[k];
  }
  const std::vector<std::pair<std::size_t, std::size_t>> runs =
      seen.digitless ? std::vector<std::pair<std::size_t, std::size_t>>{} : NumericRuns(text);
  for (std::size_t i = 0; i < kCount; ++i) {
    const Detector& d = kDetectors[i];
    const RE2& re = *table.res[i];
    auto take = [&](const re2::StringPiece* g) {
      const re2::StringPiece& hit = g[d.group];
      if (hit.data() == nullptr) return true;
      std::string_view value(hit.data(), hit.size());
      if (d.luhn && !internal::LuhnValid(value)) return true;
      int start = static_cast<int>(hit.data() - text.data());
      out.push_back(Match{d.cls, start, start + static_cast<int>(hit.size()), std::string(value)});
      return true;
    };
    if (kNumeric[i]) {
      for (const auto& [begin, end] : runs) ForEachMatchIn(re, text, begin, end, -1, d.group + 1, take);
    } else if (i == kEmail) {
      if (seen.plain) continue;  // no "@", no address
      std::size_t pos = 0;  // the end of the last hit
      for (const auto& [begin, end] : EmailRegions(text)) {
        ForEachMatchIn(re, text, std::max(pos, begin), end, -1, d.group + 1, [&](const re2::StringPiece* g) {
          pos = static_cast<std::size_t>(g[0].data() - text.data()) + g[0].size();
          return take(g);
        });
      }
    } else if (screened) {
      ForEachMatchAt(re, text, starts[i], d.group + 1, take);
    } else if (whole[i]) {
      ForEachMatch(re, text, -1, d.group + 1, take);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Match& a, const Match& b) { return a.Start < b.Start; });
  return out;
}

std::vector<std::string> Classes(std::string_view text) {
  std::vector<std::string> out;
  for (Match& m : Scan(text)) out.push_back(std::move(m.Class));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvane::detect
