/*
 * Turns a connector's configuration and the facts of a statement into canonical JSON text, then
 * hashes or signs that text. `New` hashes the configuration first, fills in the other members and
 * signs last, because the signature covers them. `VerifySignature` rebuilds the text from the
 * members each time, so a signed member changed after signing makes `Status` report an invalid
 * signature.
 */
#include "attestation/attestation.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "json/document.h"
#include "json/indent.h"
#include "json/writer.h"

namespace korvane::attestation {

namespace {

// Converting to UTC first makes the text independent of the zone: 13:00+01:00 and 12:00Z give the
// same signed bytes.
std::string timeText(const base::Time& t) { return base::FormatRFC3339Nano(t.UTC()); }

}  // namespace

std::string ConfigHash(std::string_view endpoint, const std::vector<std::string>& tools,
                       std::string_view scope) {
  std::vector<std::string> sorted = tools;
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  w.Key("endpoint");
  w.String(endpoint);
  w.Key("scope");
  w.String(scope);
  w.Key("tools");
  // An empty list hashes like an absent one, so clearing the tools and never having any agree.
  if (sorted.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& t : sorted) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return crypto::Sha256Hex(text);
}

std::string Attestation::signingBytes() const {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  // The array order is the key order of the signed text. Moving, renaming or adding an entry
  // changes the bytes, and signatures stored earlier would stop verifying.
  const std::pair<std::string_view, std::string> members[] = {
      {"attested_at", timeText(attested_at)},
      {"attested_by", attested_by},
      {"config_sha", config_sha},
      {"connector_id", connector_id},
      {"endpoint", endpoint},
      {"expires_at", timeText(expires_at)},
      {"name", name},
      {"risk", risk},
      {"scope", scope},
  };
  for (const auto& [key, value] : members) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  return text;
}

// The other members must be final before this call. On failure the previous signature stays in
// place.
base::Status Sign(Attestation& a, const crypto::Ed25519PrivateKey& priv) {
  base::Result<crypto::Ed25519Signature> sig = priv.Sign(a.signingBytes());
  if (!sig) return base::Fail(sig.error());
  a.signature = crypto::HexEncode(*sig);
  return {};
}

bool VerifySignature(const Attestation& a, crypto::ByteView pub) {
  base::Result<std::string> sig = base::HexDecode(a.signature);
  if (!sig) return false;
  return crypto::Ed25519Verify(pub, a.signingBytes(), *sig);
}

std::string_view Attestation::Status(std::string_view current_config_sha, const base::Time& now,
                                     crypto::ByteView pub) const {
  // Checked first because expires_at and config_sha mean something only once they are known to be
  // the signed values.
  if (!VerifySignature(*this, pub)) return kInvalidSignature;
  if (now.After(expires_at)) return kExpired;
  if (!current_config_sha.empty() && current_config_sha != config_sha) return kDrift;
  return kVerified;
}

base::Result<Attestation> New(std::string connector_id, std::string name, std::string endpoint,
                              const std::vector<std::string>& tools, std::string scope,
                              std::string risk, std::string attested_by, const base::Time& now,
                              base::Duration ttl, const crypto::Ed25519PrivateKey& priv) {
  Attestation a;
  // Must run before the moves below, which leave `endpoint` and `scope` with unspecified contents.
  a.config_sha = ConfigHash(endpoint, tools, scope);
  a.connector_id = std::move(connector_id);
  a.name = std::move(name);
  a.endpoint = std::move(endpoint);
  a.scope = std::move(scope);
  a.risk = std::move(risk);
  a.attested_by = std::move(attested_by);
  a.attested_at = now.UTC();
  a.expires_at = now.Add(ttl).UTC();
  base::Status signed_ = Sign(a, priv);
  if (!signed_) return base::Fail(signed_.error());
  return a;
}

base::Result<std::string> Marshal(const Attestation& a) {
  base::Result<std::string> compact = json::Marshal(a);
  if (!compact) return compact;
  // Indentation affects storage only; the signature covers the compact text from `signingBytes`.
  return json::Indent(*compact);
}

base::Result<Attestation> Unmarshal(std::string_view data) {
  base::Result<Attestation> a = json::Unmarshal<Attestation>(data);
  if (!a) return base::Fail(base::Wrap("attestation: decode: ", a.error()));
  return a;
}

}  // namespace korvane::attestation
