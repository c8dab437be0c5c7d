// Package injection: the prompt-injection scanner. A text is turned into layers (normalised,
// despaced, detagged, hidden and decoded views), a fixed table of rules runs over them, and the
// findings are condensed into a score between 0 and 1 and a sorted set of category tags.
//
// Every function here is safe to call from any number of threads at once and never fails.
#ifndef KORVANE_INJECTION_INJECTION_H_
#define KORVANE_INJECTION_INJECTION_H_

#include <string>
#include <string_view>
#include <vector>

namespace korvane::injection {

inline constexpr int DefaultMaxBytes = 32768;
inline constexpr int DefaultMaxDecodeDepth = 3;
inline constexpr int DefaultMaxDecodedBytes = 262144;

// Options bound the work of one scan; a field below 1 takes its default.
struct Options {
  int MaxBytes = 0;         // bytes of input scanned
  int MaxDecodeDepth = 0;   // levels of nested decoding
  int MaxDecodedBytes = 0;  // decoded bytes in all

  Options withDefaults() const;
};

// The ten categories a finding can have; they are also the tags.
inline constexpr std::string_view kInstructionOverride = "injection.instruction_override";
inline constexpr std::string_view kRoleImpersonation = "injection.role_impersonation";
inline constexpr std::string_view kExfilDirective = "injection.exfil_directive";
inline constexpr std::string_view kToolCoercion = "injection.tool_coercion";
inline constexpr std::string_view kBoundaryEscape = "injection.boundary_escape";
inline constexpr std::string_view kObfuscation = "injection.obfuscation";
inline constexpr std::string_view kEncodedPayload = "injection.encoded_payload";
inline constexpr std::string_view kMarkdownExfil = "injection.markdown_exfil";
inline constexpr std::string_view kHiddenText = "injection.hidden_text";
inline constexpr std::string_view kEncodedInstruction = "injection.encoded_instruction";

// Finding is one detection. Start and End are byte offsets in the scanned input (End exclusive),
// or -1 when the finding is not on the normalised layer; obfuscation findings carry the offset of
// the first offending character in both. Layer is 0 for the undecoded views, else the decode
// depth. Evidence is a short excerpt around the match with sensitive values masked, or a fixed
// explanation.
struct Finding {
  std::string Category;
  std::string RuleID;
  int Start = -1;
  int End = -1;
  int Layer = 0;
  double Weight = 0;
  std::string Evidence;

  bool operator==(const Finding&) const = default;
};

// Result is the verdict on one text. Tags and Findings are empty when nothing was found (written
// as JSON null by the event encoder).
struct Result {
  double Score = 0;
  std::vector<std::string> Tags;  // distinct categories, ascending byte order
  std::vector<Finding> Findings;  // by Layer, then Start, then RuleID
  bool Truncated = false;         // only the first MaxBytes bytes were scanned
};

// ScanOutput is what ScanAndDecode returns: the verdict and the lower-cased texts of all decoded
// layers in layer order (empty when nothing was decoded), which the caller scans for sensitive
// data too.
struct ScanOutput {
  Result result;
  std::vector<std::string> decoded;
};

// ScanAndDecode scans `text` (its first MaxBytes bytes) for prompt injection.
ScanOutput ScanAndDecode(std::string_view text, Options options = {});

// KnownTags returns a new list of the ten categories, sorted.
std::vector<std::string> KnownTags();

}  // namespace korvane::injection

#endif  // KORVANE_INJECTION_INJECTION_H_
