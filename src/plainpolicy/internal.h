// Package-private parts of plainpolicy, exposed for its tests.
#ifndef KORVANE_PLAINPOLICY_INTERNAL_H_
#define KORVANE_PLAINPOLICY_INTERNAL_H_

#include <string_view>

#include "plainpolicy/plainpolicy.h"

namespace korvane::plainpolicy::internal {

// Precedence returns 0 to 4 for a rule id, by prefix (see Assemble).
int Precedence(std::string_view id);

// DetectPreset returns "recommended", "strict" or "custom" for the protection and action values.
std::string DetectPreset(const Controls& controls);

}  // namespace korvane::plainpolicy::internal

#endif  // KORVANE_PLAINPOLICY_INTERNAL_H_
