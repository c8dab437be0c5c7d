// The daemon's component builders: small functions that turn the settings into the long-lived
// components start-up wires together (identifiers, local token files, the agent authenticator and
// the forward proxy's credential check, brokered credentials, manifests, the durable event sinks,
// the first-boot seed policy), plus the fatal-exit rule every part of the daemon shares. Builders
// return errors and leave the decision to start-up, except `buildManifests` and `mustListen`,
// which end the process themselves.
#ifndef KORVANE_CMD_QUELLOR_BUILDERS_H_
#define KORVANE_CMD_QUELLOR_BUILDERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auditlog/hash_chain.h"
#include "auth/auth.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cmd/quellor/config.h"
#include "crypto/ed25519.h"
#include "events/sink.h"
#include "net/server.h"
#include "policy/manifest.h"
#include "policy/manifest_store.h"
#include "quellor/quellor.h"

namespace korvane::cmd {

// fatal logs `message` as one line through `logger` and ends the process at once with status 1,
// from any thread: no destructor, atexit handler, join or flush runs after the line is written.
[[noreturn]] void fatal(base::Logger& logger, std::string_view message);

// fatalf is fatal with a message built by base::Sprintf (Go verbs).
template <typename... Args>
[[noreturn]] void fatalf(base::Logger& logger, std::string_view format, const Args&... args) {
  fatal(logger, base::Sprintf(format, args...));
}

// newID returns 32 lower-case hexadecimal characters from 16 random bytes, or "id-error" when the
// random source fails. Safe from any thread.
std::string newID();

// loadOrCreateLocalToken returns the token held in the file at `path` (its content without
// surrounding white space). When the file is missing, unreadable or blank, it makes a token of two
// identifiers (64 hex characters), writes it and a line feed to `path` and returns it. The file
// has mode 0600 after the write, also when it existed with a looser mode. Fails when the random
// source fails (nothing is written) or with the write's error.
base::Result<std::string> loadOrCreateLocalToken(const std::string& path);

// The agent token list lives at the agent token file's path followed by this suffix.
inline constexpr std::string_view kAgentTokenListSuffix = ".tokens.yaml";

// writeAgentTokenList writes, at `path` (the list's own path) with mode 0600 after the write, the
// token file that admits `token` as the principal "agent":
//   tokens:
//     - token: "<token>"
//       principal: "agent"
// The token is a double-quoted YAML scalar with escapes, so any text stays one token. Fails for a
// token that is not valid UTF-8 (YAML cannot hold it) or with the write's error.
base::Status writeAgentTokenList(const std::string& path, const std::string& token);

// buildVersionFrom applies the build-version rule: an empty or "(devel)" version with a revision
// gives the revision; a version and a revision give version + "+" + revision; without a revision
// the version alone.
std::string buildVersionFrom(std::string_view version, std::string_view revision);

// buildVersion is buildVersionFrom over the version and revision this build was made with.
std::string buildVersion();

// mustListen binds `server` to `addr` and returns the bound address ("ip:port"); on failure it
// logs "listen <addr>: <error>" and ends the process with status 1.
std::string mustListen(base::Logger& logger, net::Server& server, std::string_view addr);

// parseUpstreamCredentials reads -mcp-credential and -memory-credential ("Header: value") into the
// brokered credentials by surface kind; an empty setting adds nothing. Fails with
// `<kind>-credential must be "Header: value"`.
base::Result<std::map<std::string, quellor::Credential, std::less<>>> parseUpstreamCredentials(
    const config& cfg);

// buildAuth builds the agent authenticator of -auth-mode ("jwt", "mtls", "token",
// "trusted-header", compared exactly). In JWT mode a JWKS URL wins over a key file. The
// trusted-header mode needs -insecure-dev-auth and logs a warning line when built. Fails with the
// missing setting's message, "unknown auth-mode: <mode>", or the constructor's own error.
base::Result<std::shared_ptr<auth::Authenticator>> buildAuth(const config& cfg,
                                                             base::Logger& logger);

// newProxyCredentialVerifier returns the forward proxy's credential check over `authn`: a
// credential is presented to it as "Authorization: Bearer <credential>" and admitted with the
// identity's principal when that is not empty. Only token and JWT authenticators can check such
// credentials; any other mode, or no authenticator, fails. The check keeps no state and may run on
// any number of connections at once.
base::Result<quellor::Quellor::ProxyVerify> newProxyCredentialVerifier(
    std::shared_ptr<auth::Authenticator> authn);

// The manifest components; all absent when -manifest-verify-key is empty.
struct Manifests {
  std::shared_ptr<policy::ManifestPolicy> policy;
  std::shared_ptr<policy::ManifestStore> store;
  std::optional<crypto::Ed25519PublicKeyBytes> key;
};

// buildManifests loads the manifest verify key, opens a PostgreSQL pool of its own on
// -postgres-dsn, builds the manifest store and a manifest policy hydrated with the tenant's stored
// manifests. Every failure logs its line and ends the process with status 1.
Manifests buildManifests(const config& cfg, base::Logger& logger);

// loadManifestVerifyKey reads a hex-encoded (either case, white space around it ignored) 32-byte
// Ed25519 public key. Fails with the read error, "verify key must be hex-encoded: <cause>" or
// "verify key must be 32 bytes (Ed25519), got <n>".
base::Result<crypto::Ed25519PublicKeyBytes> loadManifestVerifyKey(const std::string& path);

// The durable event sinks.
struct Sinks {
  // The opened durable sinks in order: the hash-chained audit log, then PostgreSQL.
  std::shared_ptr<events::MultiSink> durable;
  // The hash-chained audit log, absent without -event-log.
  std::shared_ptr<auditlog::HashChainSink> chain;
  // Closes every sink in opening order; a sink whose close fails is logged and the others are
  // still closed. Call it once.
  std::function<void()> close;
};

// buildSink opens the hash-chained audit log (-event-log) and the PostgreSQL events sink
// (-postgres-dsn), logging a line for each. Fails with the sink's own error, or with "no event
// sink configured: set -event-log and/or -postgres-dsn" when neither is set.
base::Result<Sinks> buildSink(const config& cfg, base::Logger& logger);

// withConnectTimeout returns `dsn` (key=value or URI form) with a connect_timeout of 10 seconds
// added, or unchanged when it already sets its own connect_timeout or does not parse.
std::string withConnectTimeout(std::string_view dsn);

// recommendedSeedPolicy returns the YAML of the Recommended first-boot baseline: the same bytes at
// every call. Fails only with the encoder's error.
base::Result<std::string> recommendedSeedPolicy();

// policyIgnoredWarning returns the banner that tells a standalone operator that an explicit -policy
// file differs from the policy the existing store enforces, or "" when there is nothing to tell
// (managed mode, no explicit -policy, a store seeded at this start, or equal texts once surrounding
// white space is removed).
std::string policyIgnoredWarning(bool managed, bool policy_explicit, bool seeded_now,
                                 std::string_view policy_path, std::string_view policy_store_dir,
                                 std::string_view file_yaml, std::string_view enforcing_yaml,
                                 std::string_view enforcing_policy_id,
                                 std::int64_t enforcing_version);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_BUILDERS_H_
