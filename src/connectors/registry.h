// Package connectors: the persisted connector registry.
//
// The registry is the node's durable connector state beside the policy: the operator's custom
// connectors, a per-connector configuration (endpoint, tools, scope), the stored attestations and
// the Ed25519 key that signs them. Whether a connector is on is not kept here (that is the
// policy's "connector:" rules). It lives in one directory, read once at start-up:
//
//   attestation-key          0600  the 32-byte key seed, 64 lower-case hex characters, no newline
//   connector-config.json    0600  connector id -> ConnConfig
//   custom-connectors.json   0600  connector id -> Connector
//   attestations/            0700  <connector id>.json: one attestation each, 0600
//
// Every file is written to a temporary file beside it (a name that never ends in ".json"), synced
// and renamed into place, so a crash leaves the old file or the new one. A change whose write
// fails is undone, in memory and in the files already rewritten, and reported as an error that
// wraps ErrPersist. One mutex serialises every operation, file writes included; the registry takes
// no other lock of the system.
#ifndef KORVANE_CONNECTORS_REGISTRY_H_
#define KORVANE_CONNECTORS_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "attestation/attestation.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "connectors/connectors.h"
#include "crypto/ed25519.h"
#include "json/record.h"
#include "json/value.h"

namespace korvane::connectors {

// A registry file could not be written or removed; the change was undone. The message is the
// operator-facing text; the error wrapping it carries the cause.
inline const base::Error ErrPersist = base::Error::Fixed("failed to persist connector registry");
// An id that holds "/", "\", ".." or a NUL byte (see ValidID); refused before any path is built.
inline const base::Error ErrInvalidID = base::Error::Fixed("invalid connector id");

// The operator's configuration of one connector.
struct ConnConfig {
  std::string endpoint;
  json::List<std::string> tools;  // null when absent
  std::string scope;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("endpoint", &ConnConfig::endpoint),
                      json::Field("tools", &ConnConfig::tools),
                      json::Field("scope", &ConnConfig::scope)};
  }
  bool operator==(const ConnConfig&) const = default;
};

class Registry;

// NewRegistry opens the registry in `dir` (created with its "attestations" directory, mode 0700,
// when missing), loading or creating the attestation key and reading the files. An empty `dir`
// gives a registry in memory only with a fresh key. `now` defaults to the system clock; lines
// about skipped files go to `logger` (the default logger when null).
// Fails when the directory cannot be made, when an existing key file cannot be read or does not
// hold exactly 64 hexadecimal characters (it is left as it is), or when a new key cannot be made
// or written. A bad or unreadable JSON or attestation file never fails: it is skipped and logged.
base::Result<std::shared_ptr<Registry>> NewRegistry(std::string dir,
                                                    std::function<base::Time()> now = nullptr,
                                                    base::Logger* logger = nullptr);

// slugify lower-cases the trimmed text and keeps ASCII letters and digits, turning every run of
// other characters between them into one "-" (none at either end).
std::string slugify(std::string_view s);

class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // AddConnector stores a custom connector and returns it as stored. Checks, in order: a name
  // ("connector name is required") and a target ("connector target (the tool/endpoint the agent
  // calls) is required") that are not blank; the id (c.id, else slugify(name)) not empty
  // ("connector name has no usable letters or digits"), valid (ErrInvalidID), not a catalog id
  // ("a built-in connector already uses id <id>") and not a custom one ("a connector named <name>
  // already exists"). Category, risk and desc get defaults when empty.
  base::Result<Connector> AddConnector(Connector c);

  // CustomConnectors returns a copy of the custom connectors sorted by id.
  std::vector<Connector> CustomConnectors() const;

  // RemoveConnector removes a custom connector with its configuration and attestation; false (and
  // nothing changed) when `id` is not a custom connector.
  base::Result<bool> RemoveConnector(std::string_view id);

  // Decorate sets each connector's scope and tools to its effective configuration and fills its
  // attestation members and status (one clock reading for the list). Returns `conns`.
  std::vector<Connector>& Decorate(std::vector<Connector>& conns) const;

  // Attest signs the connector's effective configuration for `ttl` by `attested_by` and stores it
  // in place of an earlier one. Nothing (and nothing stored) when no connector has the id.
  base::Result<std::optional<attestation::Attestation>> Attest(std::string_view id,
                                                               std::string attested_by,
                                                               base::Duration ttl);

  // Revoke drops the connector's attestation and every file that held one for it; false when it
  // had none.
  base::Result<bool> Revoke(std::string_view id);

  // SetConfig updates the connector's configuration: a non-empty `scope` replaces the scope, a set
  // `tools` (even empty) replaces the tools; the endpoint stays. False when no connector has the id.
  base::Result<bool> SetConfig(std::string_view id, std::string_view scope,
                               const json::List<std::string>& tools);

  // AttestationDetail returns the attestation detail object of a connector (connector_id,
  // current_config_sha, public_key, attested, status, and the attestation's members when one is
  // stored); nothing when no connector has the id.
  std::optional<json::Value> AttestationDetail(std::string_view id) const;

  // PublicKeyHex returns the attestation key's public half as 64 lower-case hex characters.
  std::string PublicKeyHex() const;

 private:
  friend base::Result<std::shared_ptr<Registry>> NewRegistry(std::string,
                                                             std::function<base::Time()>,
                                                             base::Logger*);
  Registry(std::string dir, std::function<base::Time()> now, base::Logger* logger);

  base::Status loadOrCreateKey();
  void load();
  std::optional<Connector> resolve(std::string_view id) const;
  ConnConfig effectiveConfig(const Connector& c) const;

  std::string keyPath() const;
  std::string configsPath() const;
  std::string customPath() const;
  std::string attestationsDir() const;
  std::string attestationPath(std::string_view id) const;

  base::Status persistConfigs() const;
  base::Status persistCustom() const;
  // persistAttestation writes the stored attestation of `id` to "<id>.json"; then the other
  // files that held one for it are removed.
  base::Status persistAttestation(std::string_view id);

  mutable std::mutex mu_;
  std::optional<crypto::Ed25519PrivateKey> priv_;
  crypto::Ed25519PublicKeyBytes pub_{};
  std::string dir_;
  std::function<base::Time()> now_;
  base::Logger* logger_;
  std::map<std::string, ConnConfig> configs_;
  std::map<std::string, attestation::Attestation> atts_;
  std::map<std::string, Connector> custom_;
  // The attestation files (names inside "attestations") that held an attestation of each id at
  // load or were written since: revoking removes them all, so none is read again at a start.
  std::map<std::string, std::set<std::string>> att_files_;
};

}  // namespace korvane::connectors

#endif  // KORVANE_CONNECTORS_REGISTRY_H_
