// Reads arbitrary bytes as a policy document with the strict decoder; a policy that decodes must
// encode, decode again to the same policy, and encode again to the same text. Its validation and
// the grants decoder must never crash on it either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)policy::DecodeGrants(text);
  base::Result<policy::Policy> decoded = policy::DecodePolicy(text);
  if (!decoded) return 0;
  (void)decoded->Validate();
  base::Result<std::string> encoded = policy::Encode(*decoded);
  CHECK(encoded.has_value());
  base::Result<policy::Policy> again = policy::DecodePolicy(*encoded);
  CHECK(again.has_value());
  base::Result<std::string> reencoded = policy::Encode(*again);
  CHECK(reencoded.has_value());
  CHECK(*reencoded == *encoded);
  return 0;
}
