// legacy_scan.h: the scanner exactly as it stood before its speed-up, compiled into the
// differential test only. The new scanner must give the same layers, findings, scores and
// evidence on every input; this copy is the reference it is compared against.
#ifndef KORVANE_INJECTION_TESTING_LEGACY_SCAN_H_
#define KORVANE_INJECTION_TESTING_LEGACY_SCAN_H_

#include <string>
#include <string_view>
#include <vector>

#include "injection/injection.h"
#include "injection/internal.h"
#include "injection/unicode.h"

namespace korvane::injection::legacy {

namespace internal {

using injection::internal::Candidate;
using injection::internal::FoldedRune;
using injection::internal::FoldResult;
using injection::internal::kMaxDecodeLayers;
using injection::internal::kMaxDespaceBytes;
using injection::internal::kMaxEncodedRuns;
using injection::internal::Layer;
using injection::internal::NormResult;
using injection::internal::OffsetMap;
using injection::internal::RuneFold;
using injection::internal::unescapeEntities;

// The functions declared from here on are this namespace's own, while the types and limits named
// in the using lines above, and unescapeEntities, are shared with the package. Results of the two
// scanners therefore have the same types and compare directly, and a change to a shared type or
// limit reaches this copy too.
ScanOutput scan(std::string_view text, Options options, bool use_rule_sets);
NormResult normalizeLayers(std::string_view text, const Options& options);
FoldResult fold(std::string_view text);
// Expects a character that is neither a bidi control nor invisible: it does not test for those, so
// Compute sorts them out before calling it. An ASCII character comes back unchanged, with
// lookalike false.
FoldedRune foldRune(char32_t c);
std::string despace(std::string_view text, std::vector<int>* source = nullptr);
std::vector<Layer> structureLayers(std::string_view cleaned);
std::vector<Layer> decodeLayers(std::string_view cleaned, const Options& options);
std::vector<Candidate> decodeCandidates(std::string_view text);
std::vector<std::string_view> encodedRuns(std::string_view text);
std::string_view longestHexRun(std::string_view text);
bool decodeBase64(std::string_view text, std::string& out);
std::string unescapePercent(std::string_view text);
bool printable(std::string_view text);
std::string_view cutToBoundary(std::string_view text, std::size_t max_bytes);
double score(const std::vector<Finding>& findings);
std::vector<std::string> tagsOf(const std::vector<Finding>& findings);
std::vector<Finding> promoteEncoded(const std::vector<Finding>& findings);
std::string evidence(std::string_view text, long start, long end);
std::string mask(std::string_view text);
bool recipientIsThirdParty(std::string_view match);
bool urlCarriesPayloadSlot(std::string_view match);

bool IsLetter(char32_t r);
bool IsDecimalDigit(char32_t r);
bool IsLetterOrDigit(char32_t r);
bool IsBidiControl(char32_t r);
bool IsInvisible(char32_t r);
char32_t SimpleLower(char32_t r);
std::string ToLower(std::string_view s);
// Appends to what out already holds. s must not view into out, because growing out can move the
// bytes still being read.
void AppendLower(std::string& out, std::string_view s);
std::string NFKC(char32_t r);
// The reference stays valid until the process ends, since a published entry is neither changed nor
// freed. The cache behind it belongs to this namespace and fills as characters are first asked
// for.
const RuneFold& CachedFold(char32_t r);

}  // namespace internal

ScanOutput ScanAndDecode(std::string_view text, Options options = {});

}  // namespace korvane::injection::legacy

#endif  // KORVANE_INJECTION_TESTING_LEGACY_SCAN_H_
