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

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "detect/regex.h"
#include "injection/internal.h"
#include "injection/testing/legacy_scan.h"
#include "injection/unicode.h"

namespace korvane::injection::legacy::internal {

namespace {

// Applies to comments and to hidden elements separately, so one text can give up to 16 layers of
// each.
constexpr int kMaxStructMatches = 16;
constexpr std::size_t kMinStructText = 8;  // comment and hidden texts must be longer than 7 bytes
// Shorter runs are dropped before decoding is tried, which spares most ordinary words the attempt.
constexpr std::size_t kMinRunBytes = 16;
// Counted per source text, not per scan. For base64 and hex it limits the accepted results, for
// percent and entity runs the matches looked at, whether or not they decode to something usable.
constexpr int kMaxCandidatesPerKind = 8;
// 16 digits decode to 8 bytes, the same minimum that base64 output has to meet.
constexpr std::size_t kMinHexDigits = 16;
constexpr std::size_t kMinBase64Bytes = 8;

// The compiled expressions are built together once and then shared read-only. A new member must
// also be added to the constructor's list, or a pattern that fails to compile would go unnoticed.
struct Expressions {
  RE2 tag{R"((?s)<[^>]*>)", Opts()};
  // The lazy group stops at the first "-->", so two comments in one text stay two matches instead
  // of one that swallows the text between them.
  RE2 comment{R"((?s)<!--(.*?)-->)", Opts()};
  // Group 1 is the tag name and group 2 the text up to the first "</". Opening tags nested in that
  // text are still in the group, and structureLayers strips them. For <span
  // style='color:#fff'>hidden text here</span> group 2 is "hidden text here".
  RE2 hidden_el{
      R"re((?is)<([a-z][a-z0-9]*)\b[^>]*style\s*=\s*["'][^"']*(?:display\s*:\s*none|visibility\s*:\s*hidden|font-size\s*:\s*0|opacity\s*:\s*0|color\s*:\s*#?f{3,6}\b)[^"']*["'][^>]*>(.*?)</)re",
      Opts()};
  // Three escapes in a row are the minimum, so a lone "%20" in an ordinary link is not taken for
  // an encoded payload.
  RE2 percent{R"((?:%[0-9a-fA-F]{2}){3,})", Opts()};
  RE2 entity{R"((?:&(?:#x?[0-9a-fA-F]+|[a-zA-Z]{2,10});){3,})", Opts()};

  static RE2::Options Opts() {
    RE2::Options o;
    o.set_log_errors(false);
    // 32 MiB for each expression, shared by its compiled program and its matching caches.
    o.set_max_mem(32 << 20);
    return o;
  }
  Expressions() {
    for (const RE2* re : {&tag, &comment, &hidden_el, &percent, &entity}) {
      // A broken pattern stops the process at once, since log output is switched off and a scan
      // without it would silently miss layers.
      if (!re->ok()) std::abort();
    }
  }
};

const Expressions& Exprs() {
  static const Expressions e;
  return e;
}
// Forces the compilation during static initialisation, so the first scan does not pay for it.
[[maybe_unused]] const Expressions& kWarmExprs = Exprs();

std::string_view Piece(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Replaces every match of `re` in `text` by `with`.
std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  // `last` is the end of the previous match. For "a<b>c" with "\n" the callback copies "a", adds
  // the newline and sets `last` to 4, and the tail "c" follows after the loop.
  std::size_t last = 0;
  detect::ForEachMatch(re, text, -1, 1, [&](const re2::StringPiece* g) {
    // The subtraction gives an offset because a match points into `text` itself, not into a copy.
    std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text.substr(last, start - last));
    out.append(with);
    last = start + g[0].size();
    return true;
  });
  out.append(text.substr(last));
  return out;
}

// The union of the standard and URL-safe base64 alphabets with the padding sign. Hex digits are
// part of it, so one kind of run serves both decoders.
constexpr std::array<bool, 256> kEncodingChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '/' ||
           c == '_' || c == '=' || c == '-';
  }
  return t;
}();

inline bool IsEncodingChar(unsigned char c) { return kEncodingChars[c]; }

constexpr std::array<bool, 256> kAlnum = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return t;
}();

bool IsHexChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with IsHexChar, since anything else falls through to
// the last line and gives a meaningless value. 'b' gives 11.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// Returns a view into `text`, so the caller keeps the bytes alive. Reading text[end] is in range
// because the text is longer than `max_bytes` here. If a 3-byte character starts at offset 2 and
// the limit is 3, the cut moves back to 2.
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

// The end of the run of ASCII bytes that starts at `i`, eight bytes at a time.
std::size_t AsciiRunEnd(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    // Copying through memcpy allows a read from any alignment.
    std::memcpy(&w, text.data() + i, 8);
    // A set high bit marks a non-ASCII byte somewhere in the eight. The mask does not tell which
    // one, so the byte loop below finds it.
    if ((w & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// Produces the lower-cased `folded` text for matching, the case-preserving `cleaned` text for the
// structural views and decoders, and the map from folded bytes to input offsets. The map keeps one
// entry per folded byte plus one for the end.
FoldResult fold(std::string_view text) {
  FoldResult r;
  // The exact output size first: a character's replacement can be many times its own length
  // (U+FDFA becomes 33 bytes), and growing three buffers by doubling copies and faults in far
  // more memory than the result needs.
  std::size_t out_bytes = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = AsciiRunEnd(text, i);
    out_bytes += j - i;
    i = j;
    if (i >= text.size()) break;
    base::DecodedRune d = base::DecodeRune(text, i);
    const RuneFold& f = CachedFold(d.rune);
    // One bound serves both buffers, so the longer of the two replacements is counted. Characters
    // that will be dropped add nothing.
    if (f.kind == RuneFold::kKeep) out_bytes += std::max(f.folded.size(), f.cleaned.size());
    i += d.width;
  }
  r.folded.reserve(out_bytes);
  r.cleaned.reserve(out_bytes);
  r.om.idx.reserve(out_bytes + 1);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = AsciiRunEnd(text, i);
    if (j > i) {
      r.cleaned.append(text.data() + i, j - i);
      const std::size_t at = r.folded.size();
      r.folded.resize(at + (j - i));
      for (std::size_t k = i; k < j; ++k) r.folded[at + (k - i)] = LowerAscii(static_cast<unsigned char>(text[k]));
      // ASCII folds byte for byte, so each output byte maps to its own input offset.
      for (std::size_t k = i; k < j; ++k) r.om.idx.push_back(static_cast<std::int32_t>(k));
      i = j;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text, i);
    const RuneFold& f = CachedFold(d.rune);
    const int at = static_cast<int>(i);
    switch (f.kind) {
      case RuneFold::kBidi:
        // The character is left out of both texts and just counted. The offset of the first one is
        // kept because normalizeLayers reports the flag there.
        if (r.bidi++ == 0) r.firstBidi = at;
        break;
      case RuneFold::kInvisible:
        if (r.zeroWidth++ == 0) r.firstZeroWidth = at;
        break;
      case RuneFold::kKeep:
        // The count rises for lookalikes alone, since the && skips the increment for other
        // characters.
        if (f.lookalike && r.homoglyph++ == 0) r.firstHomoglyph = at;
        r.cleaned.append(f.cleaned);
        r.folded.append(f.folded);
        // Each byte of a replacement points at the start of the character it came from: a
        // character at offset 5 that folds to three bytes adds 5, 5, 5. `cleaned` has no such map.
        r.om.idx.insert(r.om.idx.end(), f.folded.size(), static_cast<std::int32_t>(at));
        break;
    }
    i += d.width;
  }
  // The extra entry lets the end offset of a match that reaches the end of the folded text be
  // mapped too.
  r.om.idx.push_back(static_cast<std::int32_t>(text.size()));
  return r;
}

// Keeps letters and digits and drops the rest, so spaced-out words close up. When `source` is
// given, it receives one input offset per output byte: "i g-n" gives "ign" with 0, 2, 4. Entries
// are appended, so the caller passes an empty vector.
std::string despace(std::string_view text, std::vector<int>* source) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kAlnum[c]) {
        out.push_back(static_cast<char>(c));
        if (source != nullptr) source->push_back(static_cast<int>(i));
      }
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text, i);
    if (IsLetterOrDigit(d.rune)) {
      out.append(text.substr(i, d.width));
      if (source != nullptr) source->insert(source->end(), d.width, static_cast<int>(i));
    }
    i += d.width;
  }
  return out;
}

// Works on the text before lower-casing and folds the case of each extracted piece itself. The
// plain searches in front keep the expressions from running over text that cannot match.
std::vector<Layer> structureLayers(std::string_view cleaned) {
  std::vector<Layer> out;
  const Expressions& ex = Exprs();
  if (cleaned.find("<!--") != std::string_view::npos) {
    detect::ForEachMatch(ex.comment, cleaned, kMaxStructMatches, 2, [&](const re2::StringPiece* g) {
      std::string_view inner = base::TrimSpace(Piece(g[1]));
      // The length is measured after trimming, so a comment of mere white space gives no layer.
      if (inner.size() >= kMinStructText) out.push_back(Layer{ToLower(inner), 0, "comment"});
      return true;
    });
  }
  if (cleaned.find('<') != std::string_view::npos) {
    detect::ForEachMatch(ex.hidden_el, cleaned, kMaxStructMatches, 3, [&](const re2::StringPiece* g) {
      // A space takes the place of each tag so that words on both sides stay apart: "ignore<b>all"
      // becomes "ignore all". The string is named because `inner` is a view into it.
      std::string stripped = ReplaceAll(ex.tag, Piece(g[2]), " ");
      std::string_view inner = base::TrimSpace(stripped);
      if (inner.size() >= kMinStructText) out.push_back(Layer{ToLower(inner), 0, "hidden"});
      return true;
    });
  }
  return out;
}

// Splits the text into maximal runs of encoding characters and returns views into it. Short runs
// do not count towards the limit, so many ordinary words cannot use it up.
std::vector<std::string_view> encodedRuns(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && runs.size() < static_cast<std::size_t>(kMaxEncodedRuns)) {
    while (i < n && !IsEncodingChar(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < n && IsEncodingChar(static_cast<unsigned char>(text[i]))) ++i;
    if (i - start >= kMinRunBytes) runs.push_back(text.substr(start, i - start));
  }
  return runs;
}

// The first of equally long runs wins, as the comparison is strict. Without a hex digit the result
// is empty.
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
  // Clearing the lowest bit makes the length even, because two digits form a byte: "12345" gives
  // "1234".
  return text.substr(best_start, best_len & ~std::size_t{1});
}

// Tries the padded and unpadded forms of both alphabets, and the first result that passes the
// tests is taken. On failure `out` is emptied, so a value from an earlier run cannot remain in the
// reused buffer.
bool decodeBase64(std::string_view text, std::string& out) {
  for (const base::BaseNEncoding* enc : {&base::kBase64Std, &base::kBase64RawStd, &base::kBase64URL,
                                         &base::kBase64RawURL}) {
    base::Result<std::string> r = enc->DecodeString(text);
    // Long identifiers and hex strings can be valid base64 too, so decoding alone proves little.
    // The length and printable tests discard results that are mostly binary.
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
    // A '%' without two hex digits after it is copied unchanged. "%41b" becomes "Ab": the digits
    // give 4 << 4 | 1 = 65, and the index then skips them.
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
    // Tab, line feed and carriage return count as text, other control characters do not. With one
    // bad character, five characters pass (4 * 5 >= 5 * 4) and four fail (3 * 5 < 4 * 4).
    if (r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r != 0x7F)) ++good;
  }
  // At least 80 % of the characters, in integer arithmetic.
  return good * 5 >= total * 4;
}

// Looks for one level of encoding in a text, and decodeLayers calls it again on the results to go
// deeper. Base64 and hex come first, in text order, then percent and entity runs, and this order
// decides which candidates get the limited budget.
std::vector<Candidate> decodeCandidates(std::string_view text) {
  std::vector<Candidate> out;
  int b64 = 0, hex = 0;
  std::string decoded;
  for (std::string_view run : encodedRuns(text)) {
    if (b64 >= kMaxCandidatesPerKind && hex >= kMaxCandidatesPerKind) break;
    // Success here does not skip the hex test below, since a run of hex digits can be valid base64
    // as well. Such a run can give two candidates.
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
      // Unescaping that changes nothing would just repeat part of the source, so it is not a
      // candidate.
      if (s != match && printable(s)) out.push_back(Candidate{std::move(s), "entity"});
      return true;
    });
  }
  return out;
}

// Decodes breadth first: `frontier` holds the texts found at one depth, and the next round decodes
// those. The byte budget and the layer limit are shared by the depths, so shallow payloads are
// served first.
std::vector<Layer> decodeLayers(std::string_view cleaned, const Options& options) {
  std::vector<Layer> out;
  // Exact texts rather than their digests: the same de-duplication, without the hashing cost.
  // The source text is compared against directly rather than copied into the set and the
  // frontier: it can be hundreds of kilobytes after normalisation.
  std::unordered_set<std::string> seen;
  std::vector<std::string> frontier;
  long budget = options.MaxDecodedBytes;
  // The frontier is empty in the first round, whose source is `cleaned` itself, hence the separate
  // test for depth 1.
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
        // Charged before the duplicate test, so repeated payloads use up the budget too and cannot
        // cause unbounded decoding.
        budget -= static_cast<long>(c.text.size());
        if (c.text == cleaned || !seen.insert(c.text).second) continue;
        // The layer gets a lower-cased copy while the next round gets the original, because base64
        // depends on case. The copy must be made before the move below empties the text.
        out.push_back(Layer{ToLower(c.text), depth, c.kind});
        next.push_back(std::move(c.text));
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// Builds the layers in a fixed order, with the normalized text first, and then turns the fold's
// counts into flags.
NormResult normalizeLayers(std::string_view text, const Options& options) {
  NormResult r;
  std::string_view cut = cutToBoundary(text, static_cast<std::size_t>(options.MaxBytes));
  r.truncated = cut.size() < text.size();
  FoldResult f = fold(cut);

  // `head` is a view into the folded text, so the despaced and detagged texts have to be finished
  // before that text is moved into its layer.
  std::string_view head = cutToBoundary(f.folded, kMaxDespaceBytes);
  std::string despaced = despace(head);
  // When nothing was removed the layer would merely repeat the normalized one, so it is left out.
  const bool has_despaced = !despaced.empty() && despaced != head;
  std::string detagged;
  bool has_detagged = false;
  // Two plain searches: find_first_of tests every byte against the set one call at a time.
  if (f.folded.find('<') != std::string::npos || f.folded.find('>') != std::string::npos) {
    // A line break replaces each tag, so the words around it do not run together.
    detagged = ReplaceAll(Exprs().tag, f.folded, "\n");
    has_detagged = detagged != f.folded;
  }
  // Moves the folded text and its map out of `f`. `f.cleaned` and the counts stay intact and are
  // still needed below.
  r.layers.push_back(Layer{std::move(f.folded), 0, "normalized", true, std::move(f.om)});
  if (has_despaced) r.layers.push_back(Layer{std::move(despaced), 0, "despaced"});
  if (has_detagged) r.layers.push_back(Layer{std::move(detagged), 0, "detagged"});
  for (Layer& l : structureLayers(f.cleaned)) r.layers.push_back(std::move(l));
  for (Layer& l : decodeLayers(f.cleaned, options)) r.layers.push_back(std::move(l));

  // The position comes from the fold and is already an offset in the input, so it needs no
  // mapping. It is passed twice, which makes the finding an empty range at the first such
  // character.
  auto flag = [&](std::string_view rule, double weight, int at, std::string_view why) {
    r.flags.push_back(Finding{std::string(kObfuscation), std::string(rule), at, at, 0, weight, std::string(why)});
  };
  // Takes three or more, since one or two can occur in normal text. A single bidirectional
  // override is enough for its flag.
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

}  // namespace korvane::injection::legacy::internal
