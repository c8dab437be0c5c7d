/*
 * Authenticates requests that carry a JWT, against either one key loaded from disk or a cached set
 * of RSA keys fetched over HTTP. Both paths keep the same order: take the bearer token, parse it
 * under a fixed list of algorithms, verify the signature, then check the claims and build the
 * identity. The parsed token carries the claims between these steps, and they mean nothing until
 * the signature has verified. Requests share an immutable key map, which a refresh replaces whole,
 * while a flag and a start time under their own mutex limit how often unknown key ids cause a
 * refresh.
 */
#include "auth/jwt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include "auth/internal.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "crypto/pem.h"
#include "crypto/signature.h"
#include "json/record.h"
#include "net/executor.h"

namespace korvane::auth {

namespace {

// Selects the verification routine and the kind of key it needs; the hash is kept apart, in
// AlgInfo.
enum class Family { kHmac, kRsa, kPss, kEcdsa, kEd25519 };

struct AlgInfo {
  JwtAlg alg;
  std::string_view name;
  Family family;
  crypto::Hash hash;
};

// Info() indexes this table by the enum's numeric value, so the rows must stay in the order of
// JwtAlg's values. A row out of place would verify tokens under another algorithm's family and
// hash. VerifyEd25519 takes no hash, so the one in the EdDSA row does not affect verification.
constexpr std::array<AlgInfo, 13> kAlgs{{
    {JwtAlg::kHS256, "HS256", Family::kHmac, crypto::Hash::kSha256},
    {JwtAlg::kHS384, "HS384", Family::kHmac, crypto::Hash::kSha384},
    {JwtAlg::kHS512, "HS512", Family::kHmac, crypto::Hash::kSha512},
    {JwtAlg::kRS256, "RS256", Family::kRsa, crypto::Hash::kSha256},
    {JwtAlg::kRS384, "RS384", Family::kRsa, crypto::Hash::kSha384},
    {JwtAlg::kRS512, "RS512", Family::kRsa, crypto::Hash::kSha512},
    {JwtAlg::kPS256, "PS256", Family::kPss, crypto::Hash::kSha256},
    {JwtAlg::kPS384, "PS384", Family::kPss, crypto::Hash::kSha384},
    {JwtAlg::kPS512, "PS512", Family::kPss, crypto::Hash::kSha512},
    {JwtAlg::kES256, "ES256", Family::kEcdsa, crypto::Hash::kSha256},
    {JwtAlg::kES384, "ES384", Family::kEcdsa, crypto::Hash::kSha384},
    {JwtAlg::kES512, "ES512", Family::kEcdsa, crypto::Hash::kSha512},
    {JwtAlg::kEdDSA, "EdDSA", Family::kEd25519, crypto::Hash::kSha512},
}};

const AlgInfo& Info(JwtAlg alg) { return kAlgs[static_cast<std::size_t>(alg)]; }

// These lists tie a key to the algorithms it may be used with. ParseJwt refuses a token whose
// `alg` is outside the list it is given, so the token cannot choose how the key is applied.
const std::vector<JwtAlg> kHmacAlgs{JwtAlg::kHS256, JwtAlg::kHS384, JwtAlg::kHS512};
const std::vector<JwtAlg> kRsaAlgs{JwtAlg::kRS256, JwtAlg::kRS384, JwtAlg::kRS512,
                                   JwtAlg::kPS256, JwtAlg::kPS384, JwtAlg::kPS512};
const std::vector<JwtAlg> kEcdsaAlgs{JwtAlg::kES256, JwtAlg::kES384, JwtAlg::kES512};
const std::vector<JwtAlg> kEd25519Algs{JwtAlg::kEdDSA};
// Narrower than kRsaAlgs: PS* tokens are refused for fetched keys even though those keys are RSA.
const std::vector<JwtAlg> kJwksAlgs{JwtAlg::kRS256, JwtAlg::kRS384, JwtAlg::kRS512};

// Every refusal gives the same error, so the result does not tell the caller which check failed.
base::Result<Identity> Refused() { return std::unexpected(ErrUnauthenticated); }

// Decodes one base64url segment, written without padding, into a JSON object. Bad base64, bad JSON
// and valid JSON of another type, such as an array, all give nullopt.
std::optional<json::Document> DecodeObjectSegment(std::string_view segment) {
  auto bytes = base::kBase64RawURL.DecodeString(segment);
  if (!bytes) return std::nullopt;
  auto doc = json::Parse(std::move(*bytes));
  if (!doc || !doc->root().is_object()) return std::nullopt;
  return std::move(*doc);
}

// A NumericDate claim as whole seconds: the fraction is dropped, and values beyond the int64
// range are pinned to its ends rather than converted with undefined behaviour.
std::optional<std::int64_t> NumericDate(json::View v) {
  // A number such as 1700000000.9 gives 1700000000. A claim of another type gives nullopt, which
  // CheckClaims treats as a refusal and not as an absent claim.
  if (!v.is_number()) return std::nullopt;
  auto d = v.GetDouble();
  if (!d) return std::nullopt;
  double t = std::trunc(*d);
  // The limit lies just below 2^63 (about 9.223e18), so any double that gets past both tests fits
  // in an int64.
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(t);
}

// One key as it stands in the document; `n` and `e` remain base64url text until RsaKeyFromJwk
// decodes them.
struct JwkEntry {
  std::string kty;
  std::string use;
  std::string kid;
  std::string n;
  std::string e;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("kty", &JwkEntry::kty), Field("use", &JwkEntry::use),
                      Field("kid", &JwkEntry::kid), Field("n", &JwkEntry::n),
                      Field("e", &JwkEntry::e)};
  }
};

struct JwksDocument {
  std::vector<JwkEntry> keys;
  static constexpr auto JsonFields() { return std::tuple{json::Field("keys", &JwksDocument::keys)}; }
};

// The RSA key of one JWK, or the reason it is skipped.
base::Result<crypto::PublicKey> RsaKeyFromJwk(const JwkEntry& k) {
  auto n = base::kBase64RawURL.DecodeString(k.n);
  if (!n) return base::Fail(base::Errorf("decode n: %w", n.error()));
  auto e = base::kBase64RawURL.DecodeString(k.e);
  if (!e) return base::Fail(base::Errorf("decode e: %w", e.error()));
  std::uint64_t exponent = 0;  // the low 64 bits of the big-endian integer
  // The bytes 01 00 01 give 1, then 256, then 65537. With more than eight bytes the leading ones
  // are shifted out.
  for (unsigned char b : *e) exponent = (exponent << 8) | b;
  // An empty `e` runs the loop zero times and ends here too.
  if (exponent == 0) return base::Fail("invalid RSA exponent");
  return crypto::RsaPublicKeyFromComponents(*n, exponent);
}

}  // namespace

std::string_view JwtAlgName(JwtAlg alg) { return Info(alg).name; }

namespace internal {

std::optional<ParsedJwt> ParseJwt(std::string_view token, std::span<const JwtAlg> valid) {
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused. For "a.b.c" the signed
  // part is "a.b" and the signature is "c".
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header = DecodeObjectSegment(token.substr(0, dot1));
  if (!header) return std::nullopt;
  auto claims = DecodeObjectSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return std::nullopt;

  auto alg_view = header->root().Find("alg");
  if (!alg_view || !alg_view->is_string()) return std::nullopt;
  const std::string alg_name = alg_view->GetString();
  const AlgInfo* info = nullptr;
  // Names match exactly, including case. "none" has no row, so an unsigned token stops here
  // whatever `valid` holds.
  for (const AlgInfo& a : kAlgs) {
    if (a.name == alg_name) info = &a;
  }
  if (info == nullptr || std::find(valid.begin(), valid.end(), info->alg) == valid.end()) {
    return std::nullopt;
  }
  auto signature = base::kBase64RawURL.DecodeString(token.substr(dot2 + 1));
  if (!signature) return std::nullopt;

  // The signed part keeps the encoded text as received, because the signature covers those bytes
  // and re-encoding the JSON could change them. It is copied, so the result does not depend on the
  // storage behind `token`.
  ParsedJwt out{info->alg, "", std::string(token.substr(0, dot2)),
                crypto::Bytes(signature->begin(), signature->end()), std::move(*claims)};
  // A `kid` that is not a string does not fail the parse; the token then counts as having no key
  // id.
  if (auto kid = header->root().Find("kid"); kid && kid->is_string()) out.kid = kid->GetString();
  return out;
}

bool VerifyJwtSignature(const ParsedJwt& jwt, const JWTAuthenticator::Key& key) {
  const AlgInfo& info = Info(jwt.alg);
  // HMAC accepts only the string alternative of the key, and the other families only a PublicKey.
  // Public key material therefore never serves as an HMAC secret here.
  if (info.family == Family::kHmac) {
    const std::string* secret = std::get_if<std::string>(&key);
    if (secret == nullptr) return false;
    crypto::Bytes mac = crypto::Hmac(info.hash, *secret, jwt.signed_part);
    // Comparing in constant time keeps the timing from showing how much of a guessed MAC was
    // right.
    return crypto::ConstantTimeEqual(mac, jwt.signature);
  }
  const crypto::PublicKey* pub = std::get_if<crypto::PublicKey>(&key);
  if (pub == nullptr) return false;
  // Each case checks the key's kind before verifying, so a key of the wrong kind gives false and
  // never reaches the routine.
  switch (info.family) {
    case Family::kRsa:
      return pub->kind() == crypto::KeyKind::kRsa &&
             crypto::VerifyRsaPkcs1v15(*pub, info.hash, jwt.signed_part, jwt.signature).has_value();
    case Family::kPss:
      return pub->kind() == crypto::KeyKind::kRsa &&
             crypto::VerifyRsaPss(*pub, info.hash, jwt.signed_part, jwt.signature).has_value();
    case Family::kEcdsa:
      return pub->kind() == crypto::KeyKind::kEc &&
             crypto::VerifyEcdsaJose(*pub, info.hash, jwt.signed_part, jwt.signature).has_value();
    case Family::kEd25519:
      return pub->kind() == crypto::KeyKind::kEd25519 &&
             crypto::VerifyEd25519(*pub, jwt.signed_part, jwt.signature).has_value();
    case Family::kHmac:
      break;
  }
  return false;
}

// Call this after the signature has verified; it does not check that itself. An empty issuer or
// audience in `rules` turns that check off.
base::Result<Identity> CheckClaims(const ParsedJwt& jwt, const ClaimRules& rules, base::Time now) {
  const json::View claims = jwt.claims.root();
  const std::int64_t now_sec = now.Unix();
  if (auto exp = claims.Find("exp")) {
    auto t = NumericDate(*exp);
    if (!t || now_sec >= *t) return Refused();  // expired from the second `exp` names
  }
  if (auto nbf = claims.Find("nbf")) {
    auto t = NumericDate(*nbf);
    // There is no leeway: with `nbf` at 1000 the token is refused at 999 and accepted from 1000.
    if (!t || now_sec < *t) return Refused();
  }
  if (!rules.issuer.empty()) {
    auto iss = claims.Find("iss");
    if (!iss || !iss->is_string() || !iss->StringEquals(rules.issuer)) return Refused();
  }
  if (!rules.audience.empty()) {
    auto aud = claims.Find("aud");
    if (!aud) return Refused();
    bool found = false;
    if (aud->is_string()) {
      found = aud->StringEquals(rules.audience);
    } else if (aud->is_array()) {
      for (json::View a : aud->Elements()) {
        // The loop does not stop at a match, so one non-string element refuses the token wherever
        // it stands: ["api", 5] fails even when "api" is the audience.
        if (!a.is_string()) return Refused();
        if (a.StringEquals(rules.audience)) found = true;
      }
    } else {
      return Refused();
    }
    if (!found) return Refused();
  }
  auto principal = claims.Find(rules.principal_claim);
  if (!principal || !principal->is_string()) return Refused();
  Identity id{principal->GetString(), Mode(kModeJWT), ""};
  if (id.principal.empty()) return Refused();
  // The delegator is optional: if `act` is not an object or its `sub` is not a string, it stays
  // empty and the token is still accepted.
  if (auto act = claims.Find("act"); act && act->is_object()) {
    if (auto sub = act->Find("sub"); sub && sub->is_string()) id.delegator = sub->GetString();
  }
  return id;
}

base::Result<std::map<std::string, crypto::PublicKey>> ParseJwks(std::string_view body) {
  auto doc = json::Unmarshal<JwksDocument>(body);
  if (!doc) return base::Fail(base::Errorf("decode: %w", doc.error()));
  std::map<std::string, crypto::PublicKey> keys;
  for (const JwkEntry& k : doc->keys) {
    // The comparison is case-sensitive, so "rsa" is skipped like any other key type.
    if (k.kty != "RSA") continue;
    auto key = RsaKeyFromJwk(k);
    if (!key) continue;  // a malformed entry is skipped, not fatal
    // When two usable entries share a key id, the later one wins.
    keys.insert_or_assign(k.kid, std::move(*key));
  }
  if (keys.empty()) return base::Fail("JWKS contains no usable RSA signing keys");
  return keys;
}

}  // namespace internal

// ---- JWTAuthenticator ------------------------------------------------------------------------

JWTAuthenticator::JWTAuthenticator(Key key, std::vector<JwtAlg> valid_methods, std::string issuer,
                                   std::string audience, std::string principal_claim)
    : key_(std::move(key)),
      valid_methods_(std::move(valid_methods)),
      issuer_(std::move(issuer)),
      audience_(std::move(audience)),
      principal_claim_(principal_claim.empty() ? "sub" : std::move(principal_claim)) {}

// The coroutine holds `request` by reference, so the caller must keep it alive until the result
// arrives.
boost::asio::awaitable<base::Result<Identity>> JWTAuthenticator::Authenticate(
    const net::Request& request) {
  std::string_view token = internal::BearerToken(request.Headers());
  if (token.empty()) co_return Refused();
  auto jwt = internal::ParseJwt(token, valid_methods_);
  if (!jwt || !internal::VerifyJwtSignature(*jwt, key_)) co_return Refused();
  co_return internal::CheckClaims(*jwt, {issuer_, audience_, principal_claim_}, base::Now());
}

// The file's content decides the authenticator: a PEM public key admits only its own family's
// algorithms, and text without PEM armour becomes an HMAC secret.
base::Result<std::shared_ptr<JWTAuthenticator>> LoadJWTAuthenticator(const JWTConfig& config) {
  auto text = base::ReadFile(config.key_path);
  if (!text) {
    return base::Fail(base::Errorf("auth: read jwt key %s: %w", config.key_path, text.error()));
  }
  auto refuse = [&] {
    return base::Fail(base::Errorf("auth: jwt key %s is neither a PEM public key nor a non-empty secret",
                                   config.key_path));
  };
  auto make = [&](JWTAuthenticator::Key key, const std::vector<JwtAlg>& algs) {
    return std::make_shared<JWTAuthenticator>(std::move(key), algs, config.issuer, config.audience,
                                              config.principal_claim);
  };

  crypto::PemDecoded pem = crypto::DecodePem(*text);
  if (pem.block) {
    if (auto pub = crypto::ParsePkixPublicKey(pem.block->bytes)) {
      switch (pub->kind()) {
        case crypto::KeyKind::kRsa:
          return make(*pub, kRsaAlgs);
        case crypto::KeyKind::kEc:
          return make(*pub, kEcdsaAlgs);
        case crypto::KeyKind::kEd25519:
          return make(*pub, kEd25519Algs);
        case crypto::KeyKind::kOther:
          return refuse();
      }
    }
    // Reached when the block is not a PKIX key; the PKCS#1 form holds RSA keys only, so no kind
    // check is needed.
    if (auto pub = crypto::ParsePkcs1PublicKey(pem.block->bytes)) return make(*pub, kRsaAlgs);
    return refuse();
  }
  // PEM armour without a block that decodes is a damaged key file. Taking its text as a shared
  // secret would let anyone who holds the public key sign tokens.
  if (base::Contains(*text, "-----BEGIN")) return refuse();
  // Surrounding whitespace is not part of the secret, so a file holding "abc" and a newline gives
  // "abc".
  std::string_view secret = base::TrimSpace(*text);
  if (secret.empty()) return refuse();
  return make(std::string(secret), kHmacAlgs);
}

// ---- JWKSAuthenticator -----------------------------------------------------------------------

JWKSAuthenticator::JWKSAuthenticator(std::string jwks_url, std::string issuer, std::string audience,
                                     std::string principal_claim, JWKSOptions options)
    : jwks_url_(std::move(jwks_url)),
      issuer_(std::move(issuer)),
      audience_(std::move(audience)),
      principal_claim_(principal_claim.empty() ? "sub" : std::move(principal_claim)),
      options_(std::move(options)),
      keys_(std::make_shared<const KeyMap>()) {
  // Only differences between readings matter, so a steady clock fits: changes to the wall clock do
  // not affect the refetch interval.
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  net::ClientOptions client;
  client.dial_timeout = options_.fetch_timeout;
  client.timeout = options_.fetch_timeout;
  client.tls = options_.tls;
  client_ = std::make_unique<net::BlockingClient>(client);
}

JWKSAuthenticator::~JWKSAuthenticator() = default;

// Copies the pointer under a shared lock. The caller's map stays valid and unchanged even if
// Refresh installs a new one meanwhile.
std::shared_ptr<const JWKSAuthenticator::KeyMap> JWKSAuthenticator::Keys() const {
  std::shared_lock lock(mu_);
  return keys_;
}

std::vector<std::string> JWKSAuthenticator::KeyIDs() const {
  std::vector<std::string> ids;
  for (const auto& [kid, key] : *Keys()) ids.push_back(kid);
  return ids;
}

// Blocks until the fetch ends. Each failure returns before keys_ is touched, so the current keys
// stay in use. It does not limit itself; Authenticate does that through BeginRefetch.
base::Status JWKSAuthenticator::Refresh() {
  net::ClientRequest req;
  req.method = "GET";
  req.url = jwks_url_;
  req.timeout = options_.fetch_timeout;
  auto res = client_->Do(std::move(req), options_.max_body_bytes);
  if (!res) return base::Fail(base::Errorf("fetch: %w", res.error()));
  // A cut-off body is refused before parsing, whatever the status.
  if (res->truncated) return base::Fail(base::Errorf("fetch: %w", net::ErrResponseTooLarge));
  if (res->status != 200) return base::Fail(base::Errorf("JWKS endpoint returned HTTP %d", res->status));
  auto keys = internal::ParseJwks(res->body);
  if (!keys) return std::unexpected(keys.error());
  auto next = std::make_shared<const KeyMap>(std::move(*keys));
  // The new map is complete before the lock is taken, so readers wait only for the pointer swap.
  std::unique_lock lock(mu_);
  keys_ = std::move(next);
  return {};
}

// Claims the right to refetch. After true the caller must call EndRefetch, or every later refetch
// is refused.
bool JWKSAuthenticator::BeginRefetch() {
  std::lock_guard lock(refetch_mu_);
  if (refetch_running_) return false;
  const auto now = options_.clock();
  // The interval runs from the start of the last fetch, successful or not. At ten seconds, a fetch
  // begun at 1020 blocks a miss at 1029 and allows one at 1030. Refused misses leave the start
  // time alone, so they do not prolong the wait.
  if (now - last_fetch_start_ < options_.min_refresh_interval) return false;
  refetch_running_ = true;
  last_fetch_start_ = now;
  return true;
}

void JWKSAuthenticator::EndRefetch() {
  std::lock_guard lock(refetch_mu_);
  refetch_running_ = false;
}

boost::asio::awaitable<base::Result<Identity>> JWKSAuthenticator::Authenticate(
    const net::Request& request) {
  std::string_view token = internal::BearerToken(request.Headers());
  if (token.empty()) co_return Refused();
  auto jwt = internal::ParseJwt(token, kJwksAlgs);
  if (!jwt) co_return Refused();
  const internal::ClaimRules rules{issuer_, audience_, principal_claim_};

  // Iterators into the map rely on this pointer keeping it alive, so `it` must be looked up again
  // whenever `keys` is replaced.
  std::shared_ptr<const KeyMap> keys = Keys();
  if (jwt->kid.empty()) {
    // No key id: every cached key in key-id order, so one token always meets the same answer.
    for (const auto& [kid, key] : *keys) {
      if (internal::VerifyJwtSignature(*jwt, JWTAuthenticator::Key(key))) {
        // The first key that verifies settles the answer; if the claims then fail, no further keys
        // are tried.
        co_return internal::CheckClaims(*jwt, rules, base::Now());
      }
    }
    co_return Refused();
  }

  auto it = keys->find(jwt->kid);
  if (it == keys->end()) {
    // An unknown key id may mean the issuer rotated its keys. Refetch, but never more than one
    // fetch at a time nor more often than the interval allows, so a stream of made-up key ids
    // cannot keep workers waiting or hammer the endpoint.
    if (!BeginRefetch()) co_return Refused();
    // Refresh blocks, so it is offloaded rather than run inside the coroutine. The lambda captures
    // a bare `this`, so the authenticator must outlive the call.
    base::Status fetched = co_await net::Offload([this] { return Refresh(); });
    // Comes before the result is examined, so a failed fetch also frees the slot.
    EndRefetch();
    if (!fetched) co_return Refused();  // "JWKS refresh failed: ..." stays here
    keys = Keys();
    it = keys->find(jwt->kid);
    if (it == keys->end()) co_return Refused();  // "no JWKS key for kid ..."
  }
  if (!internal::VerifyJwtSignature(*jwt, JWTAuthenticator::Key(it->second))) co_return Refused();
  co_return internal::CheckClaims(*jwt, rules, base::Now());
}

base::Result<std::shared_ptr<JWKSAuthenticator>> NewJWKSAuthenticator(
    const std::string& jwks_url, const std::string& issuer, const std::string& audience,
    const std::string& principal_claim, JWKSOptions options) {
  // The scheme is matched without regard to case. This only logs; the authenticator is still
  // created.
  if (base::EqualFoldASCII(jwks_url.substr(0, 7), "http://")) {
    base::Logf("auth: WARNING JWKS URL %s is plain http; its keys could be replaced in transit (use https)",
               jwks_url);
  }
  auto a = std::make_shared<JWKSAuthenticator>(jwks_url, issuer, audience, principal_claim,
                                               std::move(options));
  {
    std::lock_guard lock(a->refetch_mu_);
    // Set before the first fetch, so the interval counts from here and an unknown key id right
    // after start-up does not fetch again.
    a->last_fetch_start_ = a->options_.clock();
  }
  // Runs on the calling thread and must succeed, so a returned authenticator holds at least one
  // key.
  if (auto st = a->Refresh(); !st) {
    return base::Fail(base::Errorf("auth: initial JWKS fetch from %s: %w", jwks_url, st.error()));
  }
  return a;
}

}  // namespace korvane::auth
