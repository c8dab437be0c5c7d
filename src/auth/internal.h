// Package auth, internal: the pieces the authenticators share, exposed to this package's tests.
#ifndef KORVANE_AUTH_INTERNAL_H_
#define KORVANE_AUTH_INTERNAL_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "auth/jwt.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "json/document.h"
#include "net/header.h"

namespace korvane::auth::internal {

// BearerToken: the rest of an "Authorization" value (its first) that starts with "Bearer "
// exactly, trimmed, even when that leaves nothing; otherwise the trimmed "X-Korvane-Token".
std::string_view BearerToken(const net::Header& headers);

// A token split and decoded, its signature not yet checked.
struct ParsedJwt {
  JwtAlg alg;
  std::string kid;             // the header's `kid` when it is a string, else empty
  std::string signed_part;     // "header.payload", the signed bytes
  crypto::Bytes signature;
  json::Document claims;       // a JSON object
};

// ParseJwt splits `token` into its three parts, decodes the header and the claims (which must be
// JSON objects) and checks that the header's `alg` is one of `valid`. Empty on any fault.
std::optional<ParsedJwt> ParseJwt(std::string_view token, std::span<const JwtAlg> valid);

// VerifyJwtSignature checks the signature with `key` under the token's algorithm (a secret for
// HS*, a public key of the matching kind otherwise).
bool VerifyJwtSignature(const ParsedJwt& jwt, const JWTAuthenticator::Key& key);

struct ClaimRules {
  std::string issuer;
  std::string audience;
  std::string principal_claim;  // not empty
};

// CheckClaims applies the time, issuer and audience rules at `now` and reads the principal and the
// delegator. ErrUnauthenticated on any failure.
base::Result<Identity> CheckClaims(const ParsedJwt& jwt, const ClaimRules& rules, base::Time now);

// ParseJwks reads a JWKS document into key id -> RSA key. Errors: "decode: <cause>", "JWKS contains
// no usable RSA signing keys".
base::Result<std::map<std::string, crypto::PublicKey>> ParseJwks(std::string_view body);

}  // namespace korvane::auth::internal

#endif  // KORVANE_AUTH_INTERNAL_H_
