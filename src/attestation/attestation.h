// Package attestation: an operator's signed, time-limited statement that a connector's
// configuration (endpoint, tools, scope) is the one they vouch for. `ConfigHash` condenses the
// configuration, `New` builds and signs a statement with Ed25519, and `Status` tells whether a
// stored statement still holds for the configuration in force now. Every function is pure.
#ifndef KORVANE_ATTESTATION_ATTESTATION_H_
#define KORVANE_ATTESTATION_ATTESTATION_H_

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "json/record.h"

namespace korvane::attestation {

// The statuses. "unverified" is what a connector without a stored attestation reports.
inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kDrift = "drift";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kInvalidSignature = "invalid-signature";
inline constexpr std::string_view kUnverified = "unverified";

// One signed statement, members in their stored order. The attested tools are not kept: they
// count only through config_sha.
struct Attestation {
  std::string connector_id;
  std::string name;
  std::string endpoint;
  std::string config_sha;  // ConfigHash of endpoint, tools and scope
  std::string scope;
  std::string risk;
  std::string attested_by;
  base::Time attested_at;  // UTC
  base::Time expires_at;   // UTC: attested_at plus the time to live
  std::string signature;   // 128 lower-case hex characters of the Ed25519 signature

  // signingBytes returns the signed text: a compact JSON object of the nine members other than
  // `signature`, keys sorted, both times in UTC RFC 3339 with trailing fraction zeros dropped.
  std::string signingBytes() const;

  // Status returns, first match: "invalid-signature" when the signature does not verify under
  // `pub`; "expired" when `now` is strictly after expires_at; "drift" when `current_config_sha`
  // is not empty and differs from config_sha; else "verified". It never fails.
  std::string_view Status(std::string_view current_config_sha, const base::Time& now,
                          crypto::ByteView pub) const;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("connector_id", &Attestation::connector_id),
                      json::Field("name", &Attestation::name),
                      json::Field("endpoint", &Attestation::endpoint),
                      json::Field("config_sha", &Attestation::config_sha),
                      json::Field("scope", &Attestation::scope),
                      json::Field("risk", &Attestation::risk),
                      json::Field("attested_by", &Attestation::attested_by),
                      json::Field("attested_at", &Attestation::attested_at),
                      json::Field("expires_at", &Attestation::expires_at),
                      json::Field("signature", &Attestation::signature)};
  }
  bool operator==(const Attestation&) const = default;
};

// ConfigHash returns the SHA-256, in lower-case hex, of the compact JSON object
// {"endpoint":..,"scope":..,"tools":..} where tools is a sorted copy of `tools` (null when empty).
// The order of `tools` does not matter; a repeated tool does.
std::string ConfigHash(std::string_view endpoint, const std::vector<std::string>& tools,
                       std::string_view scope);

// New builds the attestation of the given configuration made at `now` (kept in UTC) for `ttl`
// and signs it with `priv`. Fails only when signing does (OpenSSL).
base::Result<Attestation> New(std::string connector_id, std::string name, std::string endpoint,
                              const std::vector<std::string>& tools, std::string scope,
                              std::string risk, std::string attested_by, const base::Time& now,
                              base::Duration ttl, const crypto::Ed25519PrivateKey& priv);

// Sign sets a's signature over its signing bytes. Fails only when OpenSSL does.
base::Status Sign(Attestation& a, const crypto::Ed25519PrivateKey& priv);

// VerifySignature reports whether a's signature is valid hex and verifies over its signing bytes
// under `pub`; false for a key or signature of the wrong length.
bool VerifySignature(const Attestation& a, crypto::ByteView pub);

// Marshal returns the stored form: the record as JSON indented by two spaces, no final newline.
// Fails only for a time outside the years 0-9999.
base::Result<std::string> Marshal(const Attestation& a);

// Unmarshal reads the stored form (unknown members ignored). Fails with
// "attestation: decode: %w" wrapping the JSON reader's error.
base::Result<Attestation> Unmarshal(std::string_view data);

}  // namespace korvane::attestation

#endif  // KORVANE_ATTESTATION_ATTESTATION_H_
