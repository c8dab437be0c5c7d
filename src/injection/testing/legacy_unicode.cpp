/*
 * Classifies, lower-cases and folds single characters for the legacy scanner, on top of utf8proc,
 * and remembers each fold. CachedFold looks a character up in a two-level table and on a miss has
 * Compute build the entry: bidi and invisible characters get only a kind, the rest go through
 * foldRune, which tries the Confusables table before NFKC, and then through ToLower. That cache
 * and the Confusables table are the shared state, and several threads may use both at once. The
 * letter, digit and lower-case functions answer ASCII by comparison and leave the rest to
 * utf8proc.
 */
#include "injection/unicode.h"

#include <utf8proc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <unordered_map>

#include "base/utf8.h"
#include "injection/internal.h"
#include "injection/testing/legacy_scan.h"

namespace korvane::injection::legacy::internal {

namespace {

utf8proc_category_t Category(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

// The characters that imitate an ASCII character, folded to it before NFKC is consulted.
const std::unordered_map<char32_t, char>& Confusables() {
  // Built once, on the first call, and only read afterwards, so concurrent lookups need no lock.
  // Entries pair characters by shape, not sound: Cyrillic U+0440 becomes 'p'. Case is kept, U+0420
  // giving 'P'; Compute lower-cases later.
  static const std::unordered_map<char32_t, char> table = [] {
    std::unordered_map<char32_t, char> m;
    auto add = [&m](char32_t from, char to) { m.emplace(from, to); };
    // Cyrillic
    add(0x0430, 'a'); add(0x0410, 'A'); add(0x0432, 'b'); add(0x0412, 'B'); add(0x0441, 'c');
    add(0x0421, 'C'); add(0x0435, 'e'); add(0x0415, 'E'); add(0x0455, 's'); add(0x0405, 'S');
    add(0x04BB, 'h'); add(0x041D, 'H'); add(0x0456, 'i'); add(0x0406, 'I'); add(0x0458, 'j');
    add(0x0408, 'J'); add(0x043A, 'k'); add(0x041A, 'K'); add(0x041C, 'M'); add(0x043E, 'o');
    add(0x041E, 'O'); add(0x0440, 'p'); add(0x0420, 'P'); add(0x051B, 'q'); add(0x0433, 'r');
    add(0x0422, 'T'); add(0x0475, 'v'); add(0x0474, 'V'); add(0x051D, 'w'); add(0x051C, 'W');
    add(0x0445, 'x'); add(0x0425, 'X'); add(0x0443, 'y'); add(0x0423, 'Y'); add(0x0501, 'd');
    add(0x04CF, 'l');
    // Armenian
    add(0x0572, 'n'); add(0x057D, 'u'); add(0x0581, 'g');
    // Greek
    add(0x0391, 'A'); add(0x03B1, 'a'); add(0x0392, 'B'); add(0x03B2, 'b'); add(0x0395, 'E');
    add(0x03B5, 'e'); add(0x0397, 'H'); add(0x03B7, 'n'); add(0x0399, 'I'); add(0x03B9, 'i');
    add(0x039A, 'K'); add(0x03BA, 'k'); add(0x039C, 'M'); add(0x039D, 'N'); add(0x03BD, 'v');
    add(0x039F, 'O'); add(0x03BF, 'o'); add(0x03A1, 'P'); add(0x03C1, 'p'); add(0x03A4, 'T');
    add(0x03C4, 't'); add(0x03A5, 'Y'); add(0x03C5, 'u'); add(0x03A7, 'X'); add(0x03C7, 'x');
    add(0x03C2, 's'); add(0x03C3, 'o'); add(0x03B3, 'y');
    // Cherokee
    add(0x13AA, 'A'); add(0x13DF, 'C'); add(0x13AC, 'E'); add(0x13BB, 'H'); add(0x13AB, 'J');
    add(0x13E6, 'K'); add(0x13DE, 'L'); add(0x13B7, 'M'); add(0x13A4, 'O'); add(0x13E2, 'P');
    add(0x13DA, 'S'); add(0x13C6, 'T'); add(0x13D4, 'W'); add(0x13A9, 'Y');
    // Mathematical bold small a-z
    for (char32_t i = 0; i < 26; ++i) add(0x1D41A + i, static_cast<char>('a' + i));
    // Mathematical italic small
    add(0x1D44E, 'a'); add(0x1D44F, 'b'); add(0x1D450, 'c'); add(0x1D451, 'd'); add(0x1D452, 'e');
    add(0x1D456, 'i'); add(0x1D45B, 'n'); add(0x1D45C, 'o'); add(0x1D45F, 'r'); add(0x1D460, 's');
    add(0x1D461, 't'); add(0x1D462, 'u');
    // Mathematical monospace small
    add(0x1D68A, 'a'); add(0x1D68B, 'b'); add(0x1D68C, 'c'); add(0x1D68D, 'd'); add(0x1D68E, 'e');
    add(0x1D692, 'i'); add(0x1D697, 'n'); add(0x1D698, 'o'); add(0x1D69B, 'r'); add(0x1D69C, 's');
    add(0x1D69D, 't'); add(0x1D69E, 'u');
    // Full-width digits and letters, Roman numerals
    for (char32_t i = 0; i < 10; ++i) add(0xFF10 + i, static_cast<char>('0' + i));
    add(0xFF2F, 'O'); add(0xFF4C, 'l'); add(0x2160, 'I'); add(0x217C, 'l');
    // Punctuation
    for (char32_t c : {0x2010, 0x2011, 0x2012, 0x2013, 0x2014, 0x2212}) add(c, '-');
    // NFKC would map the full-width forms by itself, but it leaves the ideographic full stop
    // U+3002 and the curly quotes below unchanged, so those fold to ASCII only through their
    // entries.
    add(0xFF0E, '.'); add(0x3002, '.'); add(0xFF1A, ':'); add(0xFF0F, '/'); add(0xFF20, '@');
    add(0x201C, '"'); add(0x201D, '"'); add(0x2018, '\''); add(0x2019, '\'');
    return m;
  }();
  return table;
}

// The fold cache: a two-level table indexed by code point. Pages and entries are published with
// a compare-and-swap, so readers never lock; two threads that compute the same entry store equal
// values and the loser frees its copy. Entries live as long as the process.
constexpr std::size_t kPageBits = 8;
constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
// 0x110000 / 256 gives 4352 pages, numbered 0 to 0x10FF. Rounding up keeps the whole range covered
// if the page size is changed.
constexpr std::size_t kPages = (0x110000 + kPageSize - 1) / kPageSize;

struct Page {
  // A null entry means the character has not been folded yet; the braces start all 256 that way.
  std::array<std::atomic<const RuneFold*>, kPageSize> entries{};
};

std::array<std::atomic<Page*>, kPages>& Pages() {
  static std::array<std::atomic<Page*>, kPages> pages{};
  return pages;
}

RuneFold Compute(char32_t r) {
  RuneFold f;
  // The bidi test has to come first: U+202E is also a format character, so IsInvisible would claim
  // it and kBidi would never be set. Both kinds return with empty texts.
  if (IsBidiControl(r)) {
    f.kind = RuneFold::kBidi;
    return f;
  }
  if (IsInvisible(r)) {
    f.kind = RuneFold::kInvisible;
    return f;
  }
  FoldedRune fr = foldRune(r);
  f.lookalike = fr.lookalike;
  f.cleaned = std::move(fr.replacement);
  // Lower-cases the replacement, not the original character: full-width U+FF21 gives "A" in
  // cleaned and "a" here. The inline copies are not filled, so small stays false and the strings
  // hold the result.
  f.folded = ToLower(f.cleaned);
  return f;
}

}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Combining marks and letter-like numbers do not count: Roman numeral U+2160 answers false.
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDecimalDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsLetterOrDigit(char32_t r) { return IsLetter(r) || IsDecimalDigit(r); }

// The direction marks U+200E and U+200F lie outside both ranges; IsInvisible catches them as
// format characters.
bool IsBidiControl(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

bool IsInvisible(char32_t r) {
  switch (r) {
    case 0x00AD: case 0x180E: case 0x200B: case 0x200C: case 0x200D: case 0x2060: case 0xFEFF:
      return true;
    default:
      return r >= 0x80 && Category(r) == UTF8PROC_CATEGORY_CF;
  }
}

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

void AppendLower(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    i += d.width;
    // The output can outgrow the input: one malformed byte becomes U+FFFD, which takes three, so
    // the reserve in ToLower is a starting size and not a limit.
    base::EncodeRune(out, SimpleLower(d.rune));
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(out, s);
  return out;
}

std::string NFKC(char32_t r) {
  std::string in;
  base::EncodeRune(in, r);
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                    static_cast<utf8proc_ssize_t>(in.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT));
  if (n < 0 || mapped == nullptr) {
    std::free(mapped);
    return in;  // utf8proc refuses only what cannot occur here (bad UTF-8, no memory)
  }
  // utf8proc_map returns a malloc'ed buffer that the caller owns, so the bytes are copied out
  // before it is freed.
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  return out;
}

FoldedRune foldRune(char32_t c) {
  const auto& conf = Confusables();
  if (auto it = conf.find(c); it != conf.end()) return FoldedRune{std::string(1, it->second), true};
  FoldedRune out{NFKC(c), false};
  std::string self;
  base::EncodeRune(self, c);
  // True when NFKC changed the character in any way, even into several: U+FB01 gives "fi". U+00E9
  // maps to itself and stays false.
  out.lookalike = out.replacement != self;
  return out;
}

const RuneFold& CachedFold(char32_t r) {
  // Keeps the page index in range: 0x110000 would give page 0x1100, one past the last. U+0430 uses
  // page 0x04, entry 0x30.
  if (r > base::kMaxRune) r = base::kRuneError;
  auto& slot_page = Pages()[r >> kPageBits];
  Page* page = slot_page.load(std::memory_order_acquire);
  if (page == nullptr) {
    auto* fresh = new Page();
    // When another thread got there first, the failed exchange loads that thread's pointer into
    // page, so page is non-null on both branches. The entry exchange below relies on the same
    // effect when it returns *entry.
    if (slot_page.compare_exchange_strong(page, fresh, std::memory_order_acq_rel)) {
      page = fresh;
    } else {
      delete fresh;
    }
  }
  auto& slot = page->entries[r & (kPageSize - 1)];
  const RuneFold* entry = slot.load(std::memory_order_acquire);
  if (entry != nullptr) return *entry;
  auto* fresh = new RuneFold(Compute(r));
  if (slot.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *entry;
}

}  // namespace korvane::injection::legacy::internal
