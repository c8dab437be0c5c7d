// Package-private helpers of package policy.
#ifndef KORVANE_POLICY_INTERNAL_H_
#define KORVANE_POLICY_INTERNAL_H_

#include <string_view>

namespace korvane::policy::internal {

// MatchCheckedGlob is MatchGlob for a pattern already known to be well formed: it stops at the
// first mismatch instead of reading the rest of the pattern for syntax errors. For a malformed
// pattern its answer is unspecified (but never a crash).
bool MatchCheckedGlob(std::string_view pattern, std::string_view name);

}  // namespace korvane::policy::internal

#endif  // KORVANE_POLICY_INTERNAL_H_
