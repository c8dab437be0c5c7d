// internal.h: the pieces of the scanner below ScanAndDecode, exposed for the package's own tests
// and benchmarks. Not part of the package's interface.
#ifndef KORVANE_INJECTION_INTERNAL_H_
#define KORVANE_INJECTION_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "injection/injection.h"

namespace korvane::injection::internal {

inline constexpr int kMaxDespaceBytes = 32768;
inline constexpr int kMaxDecodeLayers = 24;
inline constexpr int kMaxEncodedRuns = 64;

// An allocator that leaves the elements a vector grows by uninitialised (default-initialised),
// so a buffer that is about to be written in full is not cleared first.
template <typename T>
struct NoInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <typename U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// OffsetMap maps each byte of the normalised text to the input offset of the character it came
// from, followed by one final entry holding the (cut) input's length. When `identity` is set
// (the scanner's own normalisation of an ASCII-only input) `idx` is left empty and entry i would
// be i, for i up to `length`.
struct OffsetMap {
  std::vector<std::int32_t, NoInitAllocator<std::int32_t>> idx;
  bool identity = false;
  std::int32_t length = 0;
  int At(long i) const {
    if (identity) return i >= 0 && i <= length ? static_cast<int>(i) : -1;
    return i >= 0 && i < static_cast<long>(idx.size()) ? idx[static_cast<std::size_t>(i)] : -1;
  }
};

struct Layer {
  std::string text;  // always lower-cased
  int depth = 0;     // 0 for undecoded views, else the decode depth
  std::string kind;  // normalized, despaced, detagged, comment, hidden, base64, hex, url, entity
  bool has_map = false;  // only the normalised layer maps back to the input
  OffsetMap om;

  // Compared as string_views: a length that differs settles it without counting the literal.
  bool hidden() const { return kind == std::string_view("comment") || kind == std::string_view("hidden"); }
  int origStart(long i) const { return has_map ? om.At(i) : -1; }
  int origEnd(long i) const { return has_map ? om.At(i) : -1; }
};

struct FoldResult {
  std::string folded;   // normalised, lower-cased
  std::string cleaned;  // the same characters before lower-casing
  OffsetMap om;         // of `folded`
  // despace of the whole of `folded`, made along the way when `folded` is at most
  // kMaxDespaceBytes long (has_despaced); else left to the caller.
  std::string despaced;
  bool has_despaced = false;
  // Only from the scanner's own fold (foldLazy), for an ASCII-only input: `cleaned` is left
  // empty, as it would equal the input, and `om` is the identity.
  bool ascii = false;
  int zeroWidth = 0, bidi = 0, homoglyph = 0;
  int firstZeroWidth = -1, firstBidi = -1, firstHomoglyph = -1;
};

struct NormResult {
  std::vector<Layer> layers;
  std::vector<Finding> flags;  // obfuscation findings
  bool truncated = false;
};

struct Candidate {
  std::string text;
  std::string kind;
};

struct FoldedRune {
  std::string replacement;  // R
  bool lookalike = false;
};

// ScanAndDecode with the pre-screens switched on or off: on, each rule's expression is tried
// only where the screen finds its matches can begin; off, every rule whose anchors occur runs
// over the whole layer. Both must give the same output.
ScanOutput scan(std::string_view text, Options options, bool use_rule_sets);

// The stages, each as described by the scanner's design; `options` must have every field set.
NormResult normalizeLayers(std::string_view text, const Options& options);
FoldResult fold(std::string_view text);
// normalizeLayers and fold as the scanner runs them: the same layers and findings, but for an
// ASCII-only input nothing that would only repeat the input is written out (see FoldResult::ascii).
NormResult normalizeLayersLazy(std::string_view text, const Options& options);
FoldResult foldLazy(std::string_view text);
FoldedRune foldRune(char32_t c);
// UseAvx2 is for tests that compare the two forms of the fold and of the screen's word walk on
// the same inputs: with false, they keep to their SSE2 and plain code; with true (how a program
// starts) they take the AVX2 code where the processor has it. Returns whether the AVX2 code is now
// taken. Not for use while scans run. Avx2On tells which form runs.
bool UseAvx2(bool on);
bool Avx2On();
// despace; when `source` is given, it receives for each output byte the offset in `text` of the
// character that byte came from.
std::string despace(std::string_view text, std::vector<int>* source = nullptr);
std::vector<Layer> structureLayers(std::string_view cleaned);
std::vector<Layer> decodeLayers(std::string_view cleaned, const Options& options);
std::vector<Candidate> decodeCandidates(std::string_view text);
std::vector<std::string_view> encodedRuns(std::string_view text);
std::string_view longestHexRun(std::string_view text);
bool decodeBase64(std::string_view text, std::string& out);
std::string unescapePercent(std::string_view text);
std::string unescapeEntities(std::string_view text);  // HTML5 character references
bool printable(std::string_view text);

// The cut of step 1: the longest prefix of at most `max_bytes` bytes ending on a character
// boundary.
std::string_view cutToBoundary(std::string_view text, std::size_t max_bytes);

// Scoring and evidence.
double score(const std::vector<Finding>& findings);
std::vector<std::string> tagsOf(const std::vector<Finding>& findings);
std::vector<Finding> promoteEncoded(const std::vector<Finding>& findings);
// evidence of the match [start, end) of `text`: the window around the match is taken from the
// text with its sensitive values already masked, so no detected value appears even in part.
std::string evidence(std::string_view text, long start, long end);
std::string mask(std::string_view text);

// Validators of two rules.
bool recipientIsThirdParty(std::string_view match);
bool urlCarriesPayloadSlot(std::string_view match);

}  // namespace korvane::injection::internal

#endif  // KORVANE_INJECTION_INTERNAL_H_
