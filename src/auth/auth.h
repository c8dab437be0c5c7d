// Package auth: turns an incoming HTTP request into the `Identity` of its caller, or refuses it.
// Every authenticator refuses with the one error ErrUnauthenticated, whatever the cause, so that a
// caller learns nothing about why a credential failed.
//
// auth.h: the interface, the identity, and the authenticators that need no key material: bearer
// tokens from a token file, mutual TLS and the development-only trusted header. The JWT
// authenticators are in jwt.h.
#ifndef KORVANE_AUTH_AUTH_H_
#define KORVANE_AUTH_AUTH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "crypto/hash.h"
#include "net/server.h"

namespace korvane::auth {

// Mode names how a caller was admitted. Other packages add modes of their own (any string).
using Mode = std::string;
inline constexpr std::string_view kModeToken = "token";
inline constexpr std::string_view kModeMTLS = "mtls";
inline constexpr std::string_view kModeTrustedHeader = "trusted-header";
inline constexpr std::string_view kModeJWT = "jwt";

// Identity is the authenticated caller.
struct Identity {
  std::string principal;  // never empty on success
  Mode method;            // the mode of the authenticator that admitted the caller
  std::string delegator;  // the `sub` of a JWT's `act` claim; empty otherwise
  bool operator==(const Identity&) const = default;
};

// The one refusal of every authenticator.
inline const base::Error ErrUnauthenticated = base::Error::Fixed("unauthenticated");

// Authenticator admits or refuses requests. Implementations are safe for any number of concurrent
// callers.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Authenticate returns the caller's identity, or ErrUnauthenticated. It is a coroutine because
  // one implementation (JWKS) may have to fetch keys; the others complete without suspending.
  virtual boost::asio::awaitable<base::Result<Identity>> Authenticate(const net::Request& request) = 0;
  // Mode returns the mode this authenticator admits callers under.
  virtual auth::Mode Mode() const = 0;
};

// TokenAuthenticator admits a bearer token (the "Authorization: Bearer ..." header, else the
// "X-Korvane-Token" header, trimmed) whose SHA-256 digest is among its stored digests. The tokens
// themselves are not kept. Each request costs one SHA-256 and a full constant-time pass over every
// stored digest, wherever the match lies. Immutable once built.
class TokenAuthenticator final : public Authenticator {
 public:
  // Use NewTokenAuthenticator or LoadTokenAuthenticator.
  explicit TokenAuthenticator(const std::map<std::string, std::string>& token_to_principal);

  boost::asio::awaitable<base::Result<Identity>> Authenticate(const net::Request& request) override;
  auth::Mode Mode() const override { return auth::Mode(kModeToken); }

 private:
  base::Result<Identity> Lookup(std::string_view token) const;
  std::vector<crypto::Sha256Digest> digests_;
  std::vector<std::string> principals_;  // principals_[i] belongs to digests_[i]
};

// NewTokenAuthenticator stores SHA-256(token) -> principal for every pair. Never fails.
std::shared_ptr<TokenAuthenticator> NewTokenAuthenticator(
    const std::map<std::string, std::string>& token_to_principal);

// LoadTokenAuthenticator reads a YAML token file:
//
//   tokens:
//     - token: "..."       # compared as written, without trimming
//       principal: "..."
//
// decoded strictly (a key the schema does not define is an error). Errors, in the order checked:
// "auth: read token file <path>: <cause>", "auth: decode token file: <cause>" (also for a file with
// no YAML document at all), "auth: token entry <i> missing token or principal", "auth: duplicate
// token at entry <i>" (zero-based index of the later copy), "auth: token file <path> defines no
// tokens".
base::Result<std::shared_ptr<TokenAuthenticator>> LoadTokenAuthenticator(const std::string& path);

// MTLSAuthenticator admits a request that arrived over TLS with a client certificate whose chain
// the TLS server verified against its client CA pool. The principal is the leaf's subject common
// name, else its first DNS subject alternative name; a certificate with neither is refused.
class MTLSAuthenticator final : public Authenticator {
 public:
  boost::asio::awaitable<base::Result<Identity>> Authenticate(const net::Request& request) override;
  auth::Mode Mode() const override { return auth::Mode(kModeMTLS); }
};

// TrustedHeaderAuthenticator admits whatever principal the "X-Korvane-Principal" header claims
// (trimmed; blank is refused). It proves nothing and is meant for local development only.
class TrustedHeaderAuthenticator final : public Authenticator {
 public:
  boost::asio::awaitable<base::Result<Identity>> Authenticate(const net::Request& request) override;
  auth::Mode Mode() const override { return auth::Mode(kModeTrustedHeader); }
};

}  // namespace korvane::auth

#endif  // KORVANE_AUTH_AUTH_H_
