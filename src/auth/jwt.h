// Package auth: turns an incoming HTTP request into the `Identity` of its caller, or refuses it.
//
// jwt.h: the two JWT authenticators, one with a fixed key file (a PEM public key or a shared HMAC
// secret) and one whose RSA keys come from a JWKS endpoint. Both read the bearer token as the
// token authenticator does, check `exp` and `nbf` when present (no leeway; expired at `exp`), the
// issuer and audience when configured, and take the principal from one string claim.
#ifndef KORVANE_AUTH_JWT_H_
#define KORVANE_AUTH_JWT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "base/error.h"
#include "crypto/keys.h"
#include "net/client.h"

namespace korvane::auth {

// The JWT signature algorithms ("alg" header values) the authenticators can admit. "none" is not
// among them.
enum class JwtAlg { kHS256, kHS384, kHS512, kRS256, kRS384, kRS512, kPS256, kPS384, kPS512,
                    kES256, kES384, kES512, kEdDSA };

// The "alg" text of an algorithm ("RS256", ..., "EdDSA").
std::string_view JwtAlgName(JwtAlg alg);

struct JWTConfig {
  std::string key_path;         // the key file
  std::string issuer;           // checked against `iss` when not empty
  std::string audience;         // must be in `aud` when not empty
  std::string principal_claim;  // empty means "sub"
};

// JWTAuthenticator verifies tokens with one fixed key. Immutable once built.
class JWTAuthenticator final : public Authenticator {
 public:
  // A shared secret for the HS* algorithms, or a public key.
  using Key = std::variant<std::string, crypto::PublicKey>;

  JWTAuthenticator(Key key, std::vector<JwtAlg> valid_methods, std::string issuer,
                   std::string audience, std::string principal_claim);

  boost::asio::awaitable<base::Result<Identity>> Authenticate(const net::Request& request) override;
  auth::Mode Mode() const override { return auth::Mode(kModeJWT); }

  // The algorithms admitted for the key, in a fixed order.
  const std::vector<JwtAlg>& ValidMethods() const { return valid_methods_; }

 private:
  Key key_;
  std::vector<JwtAlg> valid_methods_;
  std::string issuer_;
  std::string audience_;
  std::string principal_claim_;
};

// LoadJWTAuthenticator reads the key file. When it holds a PEM block, the first block must be a
// PKIX public key (RSA admits RS256/384/512 and PS256/384/512, ECDSA ES256/384/512 whatever the
// curve, Ed25519 EdDSA) or a PKCS #1 RSA public key (the six RSA algorithms). A file without any
// PEM text is an HMAC secret (trimmed of white space; HS256/384/512). Errors: "auth: read jwt key
// <path>: <cause>"; "auth: jwt key <path> is neither a PEM public key nor a non-empty secret" for a
// PEM block that is no such key, for PEM text ("-----BEGIN") without a well-formed block (so a
// damaged public key file never turns into a shared secret anyone holding the key could sign
// with), and for an empty secret.
base::Result<std::shared_ptr<JWTAuthenticator>> LoadJWTAuthenticator(const JWTConfig& config);

// Tuning of the key-set fetches. The defaults are what NewJWKSAuthenticator uses.
struct JWKSOptions {
  // Bounds each fetch as a whole (connect, request and body).
  std::chrono::steady_clock::duration fetch_timeout = std::chrono::seconds(10);
  // A key set larger than this is a failed fetch.
  std::size_t max_body_bytes = 1 << 20;
  // A token with an unknown key id may start a refetch only this long after the previous fetch
  // began; misses in between, and misses while a fetch runs, are refused at once.
  std::chrono::steady_clock::duration min_refresh_interval = std::chrono::seconds(10);
  // Certificate checks of https key-set URLs.
  net::ClientTlsOptions tls;
  // The clock of the refetch interval (tests replace it); empty means steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// JWKSAuthenticator verifies RS256/384/512 tokens with the RSA keys of a JWKS endpoint. The key
// set is fetched at construction and replaced whole by later successful fetches; a failed fetch
// keeps the current set. A token naming an unknown key id triggers at most one refetch (see
// JWKSOptions); a token without a key id is tried against every cached key in key-id order and
// admitted when one verifies it. A refetch runs on the blocking pool, never on the calling I/O
// thread; the authenticator must outlive every Authenticate call in progress.
class JWKSAuthenticator final : public Authenticator {
 public:
  // Use NewJWKSAuthenticator.
  JWKSAuthenticator(std::string jwks_url, std::string issuer, std::string audience,
                    std::string principal_claim, JWKSOptions options);
  ~JWKSAuthenticator() override;

  boost::asio::awaitable<base::Result<Identity>> Authenticate(const net::Request& request) override;
  auth::Mode Mode() const override { return auth::Mode(kModeJWT); }

  // The key ids of the cached set, in order.
  std::vector<std::string> KeyIDs() const;

 private:
  friend base::Result<std::shared_ptr<JWKSAuthenticator>> NewJWKSAuthenticator(
      const std::string&, const std::string&, const std::string&, const std::string&, JWKSOptions);
  // Fetches the key set and, when it holds at least one usable RSA key, replaces the cached set.
  // Blocks for up to the fetch time-out. Errors: "fetch: <cause>", "JWKS endpoint returned HTTP
  // <status>", "decode: <cause>", "JWKS contains no usable RSA signing keys".
  base::Status Refresh();
  using KeyMap = std::map<std::string, crypto::PublicKey>;
  std::shared_ptr<const KeyMap> Keys() const;
  // Decides whether a miss may refetch now; when it may, marks a fetch as running.
  bool BeginRefetch();
  void EndRefetch();

  std::string jwks_url_;
  std::string issuer_;
  std::string audience_;
  std::string principal_claim_;
  JWKSOptions options_;
  std::unique_ptr<net::BlockingClient> client_;

  mutable std::shared_mutex mu_;  // guards keys_
  std::shared_ptr<const KeyMap> keys_;

  std::mutex refetch_mu_;  // guards the two below
  bool refetch_running_ = false;
  std::chrono::steady_clock::time_point last_fetch_start_{};
};

// NewJWKSAuthenticator builds the authenticator and fetches the key set once (an empty principal
// claim means "sub"; an empty issuer or audience is not checked). A plain-http URL is logged as a
// warning. Fails with "auth: initial JWKS fetch from <url>: <cause>" when that fetch fails.
base::Result<std::shared_ptr<JWKSAuthenticator>> NewJWKSAuthenticator(
    const std::string& jwks_url, const std::string& issuer, const std::string& audience,
    const std::string& principal_claim, JWKSOptions options = {});

}  // namespace korvane::auth

#endif  // KORVANE_AUTH_JWT_H_
