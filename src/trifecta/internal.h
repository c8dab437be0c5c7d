// internal.h: the pieces of leg derivation, exposed to the package's own tests.
#ifndef KORVANE_TRIFECTA_INTERNAL_H_
#define KORVANE_TRIFECTA_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "trifecta/trifecta.h"

namespace korvane::trifecta::internal {

// HostOf returns the lower-cased host of a URL-like target, or "" when it has no "://". A "\" ends
// the authority like "/" does, as browsers read it.
std::string HostOf(std::string_view target);

struct Derivation {
  Leg leg;
  std::string source;
};

// LegsFor returns up to three derivations, in the order private_data, untrusted, external_comm.
std::vector<Derivation> LegsFor(const Config& config, const Signals& signals);

}  // namespace korvane::trifecta::internal

#endif  // KORVANE_TRIFECTA_INTERNAL_H_
