// Reads arbitrary bytes as a bearer JWT and as a JWKS document. A token that splits and decodes is
// checked against a shared secret (only an HS* token can pass that) and its claims are judged;
// none of it may crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/internal.h"
#include "auth/jwt.h"
#include "base/time.h"
#include "check.h"

namespace {

using namespace korvane;

constexpr std::array<auth::JwtAlg, 13> kAll = {
    auth::JwtAlg::kHS256, auth::JwtAlg::kHS384, auth::JwtAlg::kHS512, auth::JwtAlg::kRS256,
    auth::JwtAlg::kRS384, auth::JwtAlg::kRS512, auth::JwtAlg::kPS256, auth::JwtAlg::kPS384,
    auth::JwtAlg::kPS512, auth::JwtAlg::kES256, auth::JwtAlg::kES384, auth::JwtAlg::kES512,
    auth::JwtAlg::kEdDSA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)auth::internal::ParseJwks(text);
  std::optional<auth::internal::ParsedJwt> jwt = auth::internal::ParseJwt(text, kAll);
  if (!jwt) return 0;
  const auth::JWTAuthenticator::Key secret = std::string("fuzz-secret");
  const bool verified = auth::internal::VerifyJwtSignature(*jwt, secret);
  auth::internal::ClaimRules rules{"issuer", "audience", "sub"};
  (void)auth::internal::CheckClaims(*jwt, rules, base::Now());
  if (verified) {
    // Only a token whose signature is the real HMAC of its signed part can pass.
    CHECK(jwt->alg == auth::JwtAlg::kHS256 || jwt->alg == auth::JwtAlg::kHS384 ||
          jwt->alg == auth::JwtAlg::kHS512);
  }
  return 0;
}
