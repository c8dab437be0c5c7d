/*
 * Turns the daemon's settings into ready components: tokens, credentials, authenticators, the
 * manifest store, event sinks and the seed policy. Most builders check their settings first, then
 * open or load what is needed, and return either the finished component or an error. Both token
 * writers go through one helper that fixes the file mode, and both database users pass their DSN
 * through the same connect-timeout step. The manifest builder and the listener helper exit the
 * process on failure, so code after their checks can rely on a value being present.
 */
#include "cmd/quellor/builders.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "auth/jwt.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "db/deadline.h"
#include "db/postgres.h"
#include "events/postgres_sink.h"
#include "net/header.h"
#include "plainpolicy/plainpolicy.h"
#include "policy/policy.h"

#ifndef KORVANE_BUILD_VERSION
// The build can define both macros as string literals; these fallbacks let the file compile when
// it does not.
#define KORVANE_BUILD_VERSION ""
#endif
#ifndef KORVANE_BUILD_REVISION
#define KORVANE_BUILD_REVISION ""
#endif

namespace korvane::cmd {

namespace {

// Start-up must not hang on a PostgreSQL server that accepts and never answers, nor on an address
// that swallows connection attempts.
constexpr int kConnectTimeoutSeconds = 10;
// Bounds the loading of stored manifests, a step that the connect timeout does not cover because
// it runs queries on a connection already made.
constexpr auto kManifestHydrateTimeout = std::chrono::seconds(10);

// writePrivateFile replaces the content of `path` in place (creating it when missing) and leaves
// it with mode 0600 whatever mode it had before. The mode is set on the open file before anything
// is written, so the new content is never readable through a looser mode.
base::Status writePrivateFile(const std::string& path, std::string_view data) {
  // O_TRUNC is left out on purpose of order: the old content is dropped by ftruncate below, only
  // once the mode has been set. The 0600 here counts only when the file is created, which is why
  // fchmod follows for an existing one.
  const int fd = base::OpenFd(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // Takes errno before closing, because close may overwrite it and the error would then name the
  // wrong cause.
  auto fail = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  if (::ftruncate(fd, 0) != 0) return fail("truncate");
  // WriteAll returns the error number itself, so this path does not go through `fail`, which reads
  // errno.
  if (const int err = base::WriteAll(fd, data); err != 0) {
    ::close(fd);
    return base::Fail(base::PathError("write", path, err));
  }
  // A delayed write error can surface at close, so its result decides whether the write counts as
  // done.
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

// Whether a YAML reader takes code point `r` literally inside double quotes: the printable set,
// less the characters some readers treat as line breaks or a byte-order mark.
bool literalInDoubleQuotes(char32_t r) {
  // These two end the scalar or start an escape, so they are refused before the printable ASCII
  // range, which contains both.
  if (r == '"' || r == '\\') return false;
  if (r >= 0x20 && r <= 0x7E) return true;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // The gaps between the ranges are deliberate: 0x7F to 0x9F are control characters, 0xD800 to
  // 0xDFFF are surrogates, and 0xFFFE and 0xFFFF are not characters. What falls in a gap gets
  // escaped by appendDoubleQuoted.
  return (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// appendDoubleQuoted writes valid UTF-8 `s` as a YAML double-quoted scalar that reads back as the
// same bytes.
void appendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Walks code points, not bytes: `i` moves by the width of each decoded rune. The input must
  // already be valid UTF-8, which writeAgentTokenList checks before calling.
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    const char32_t r = d.rune;
    if (literalInDoubleQuotes(r)) {
      out.append(s.substr(i, d.width));
      i += d.width;
      continue;
    }
    // Advances before the switch because each `continue` inside it goes straight to the next round
    // of the loop; without this step the same character would be decoded forever.
    i += d.width;
    switch (r) {
      case 0x00:
        out.append("\\0");
        continue;
      case 0x07:
        out.append("\\a");
        continue;
      case 0x08:
        out.append("\\b");
        continue;
      case 0x09:
        out.append("\\t");
        continue;
      case 0x0A:
        out.append("\\n");
        continue;
      case 0x0B:
        out.append("\\v");
        continue;
      case 0x0C:
        out.append("\\f");
        continue;
      case 0x0D:
        out.append("\\r");
        continue;
      case 0x1B:
        out.append("\\e");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      default:
        break;
    }
    if (r <= 0xFF) {
      base::Appendf(out, "\\x%02X", static_cast<unsigned>(r));
    } else if (r <= 0xFFFF) {
      base::Appendf(out, "\\u%04X", static_cast<unsigned>(r));
    } else {
      base::Appendf(out, "\\U%08X", static_cast<unsigned>(r));
    }
  }
  out.push_back('"');
}

// Wraps the credential in a made-up GET request so that the ordinary request authenticator can
// judge it. Both parameters are taken by value, since the coroutine may be suspended after the
// caller's own variables are gone. The result pairs the principal with true, or an empty text with
// false; the reason for a refusal is not passed on.
boost::asio::awaitable<std::pair<std::string, bool>> verifyBearer(
    std::shared_ptr<auth::Authenticator> authn, std::string credential) {
  net::Header headers;
  headers.Set("Authorization", "Bearer " + credential);
  std::unique_ptr<net::Request> request = net::Request::Synthetic("GET", "/", std::move(headers));
  auto authenticating = authn->Authenticate(*request);
  base::Result<auth::Identity> id = co_await std::move(authenticating);
  // An identity without a principal counts as a refusal, so a caller that sees true also has a
  // name to work with.
  if (!id || id->principal.empty()) co_return std::pair<std::string, bool>{"", false};
  co_return std::pair<std::string, bool>{id->principal, true};
}

// Whether libpq's parse of `dsn` succeeds and sets `keyword`; the value when it does.
std::optional<std::string> dsnOption(const std::string& dsn, std::string_view keyword) {
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &errmsg);
  // libpq allocates the message, so it must be released with PQfreemem; its text is not used.
  if (errmsg != nullptr) PQfreemem(errmsg);
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> value;
  // The array ends at an entry with a null keyword. libpq fills in values only for options written
  // in the string, not defaults, so a non-null value means that the DSN itself sets the option.
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // The value is copied into a std::string here because PQconninfoFree releases the array and
    // its texts.
    if (keyword == o->keyword && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

// Needed beside dsnOption, whose nullopt can mean either that the text does not parse or that the
// option is not set.
bool dsnParses(const std::string& dsn) {
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &errmsg);
  if (errmsg != nullptr) PQfreemem(errmsg);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

}  // namespace

void fatal(base::Logger& logger, std::string_view message) {
  logger.Print(message);
  // _Exit skips destructors and atexit handlers, so other threads cannot be caught using objects
  // that are being torn down.
  std::_Exit(1);
}

std::string newID() { return base::NewID(); }

base::Result<std::string> loadOrCreateLocalToken(const std::string& path) {
  if (base::Result<std::string> content = base::ReadFile(path); content) {
    std::string_view token = base::TrimSpace(*content);
    // Any text that is not blank is accepted as it stands, with no check of length or alphabet: a
    // file holding "abc" and a line feed yields "abc".
    if (!token.empty()) return std::string(token);
  }
  const std::string first = base::NewID();
  const std::string second = base::NewID();
  // NewID signals failure with this fixed text. Checked before anything is written, since
  // otherwise a well-known word would become part of the token and stay on disk for later starts.
  if (first == "id-error" || second == "id-error") {
    return base::Fail("generate local token: the random source failed");
  }
  std::string token = first + second;
  if (base::Status st = writePrivateFile(path, token + "\n"); !st)
    return std::unexpected(st.error());
  return token;
}

base::Status writeAgentTokenList(const std::string& path, const std::string& token) {
  if (!base::ValidUTF8(token)) {
    return base::Fail("agent token is not valid UTF-8 text and cannot be written to " + path);
  }
  std::string text = "tokens:\n  - token: ";
  // Escaping keeps a token from ending its scalar and adding YAML of its own: the token a"b is
  // written as "a\"b".
  appendDoubleQuoted(text, token);
  text += "\n    principal: \"agent\"\n";
  return writePrivateFile(path, text);
}

// For example, version 1.2 with revision abc gives 1.2+abc, (devel) with abc gives abc, and
// (devel) without a revision stays (devel).
std::string buildVersionFrom(std::string_view version, std::string_view revision) {
  if (revision.empty()) return std::string(version);
  if (version.empty() || version == "(devel)") return std::string(revision);
  return std::string(version) + "+" + std::string(revision);
}

std::string buildVersion() {
  return buildVersionFrom(KORVANE_BUILD_VERSION, KORVANE_BUILD_REVISION);
}

std::string mustListen(base::Logger& logger, net::Server& server, std::string_view addr) {
  base::Result<std::string> bound = server.Listen(addr);
  // fatalf does not return, so the dereference below is reached only with a bound address.
  if (!bound) fatalf(logger, "listen %s: %v", addr, bound.error());
  return *bound;
}

base::Result<std::map<std::string, quellor::Credential, std::less<>>> parseUpstreamCredentials(
    const config& cfg) {
  std::map<std::string, quellor::Credential, std::less<>> out;
  // Pairs each surface kind with a pointer into `cfg`, so the settings are read in place and one
  // loop applies the same rules to both.
  const std::pair<std::string_view, const std::string*> settings[] = {
      {"mcp", &cfg.mcpCredential},
      {"memory", &cfg.memoryCredential},
  };
  for (const auto& [kind, setting] : settings) {
    if (setting->empty()) continue;
    // The message names only the kind and never quotes the setting, which keeps the secret out of
    // errors and logs.
    const std::string invalid = std::string(kind) + "-credential must be \"Header: value\"";
    // Splits at the first colon, so the value may contain more of them: "Authorization: Bearer
    // a:b" gives the header Authorization and the value "Bearer a:b".
    const std::size_t colon = setting->find(':');
    if (colon == std::string::npos || colon == 0) return base::Fail(invalid);
    std::string_view header = base::TrimSpace(std::string_view(*setting).substr(0, colon));
    std::string_view value = base::TrimSpace(std::string_view(*setting).substr(colon + 1));
    // Catches what the colon test lets through, such as a blank name before the colon or nothing
    // but spaces after it.
    if (header.empty() || value.empty()) return base::Fail(invalid);
    out[std::string(kind)] = quellor::Credential{std::string(header), std::string(value)};
  }
  return out;
}

// Picks the authenticator by exact comparison, so "JWT" in capitals ends at the unknown-mode
// error. Each branch either returns an authenticator or fails; there is no fallback from one mode
// to another.
base::Result<std::shared_ptr<auth::Authenticator>> buildAuth(const config& cfg,
                                                             base::Logger& logger) {
  if (cfg.authMode == "jwt") {
    if (!cfg.jwtJWKSURL.empty()) {
      auto jwks = auth::NewJWKSAuthenticator(cfg.jwtJWKSURL, cfg.jwtIssuer, cfg.jwtAudience,
                                             cfg.jwtPrincipalClaim);
      if (!jwks) return std::unexpected(jwks.error());
      return std::shared_ptr<auth::Authenticator>(std::move(*jwks));
    }
    if (!cfg.jwtKey.empty()) {
      auth::JWTConfig jc;
      jc.key_path = cfg.jwtKey;
      jc.issuer = cfg.jwtIssuer;
      jc.audience = cfg.jwtAudience;
      jc.principal_claim = cfg.jwtPrincipalClaim;
      auto jwt = auth::LoadJWTAuthenticator(jc);
      if (!jwt) return std::unexpected(jwt.error());
      return std::shared_ptr<auth::Authenticator>(std::move(*jwt));
    }
    return base::Fail(
        "auth-mode=jwt requires -jwt-key (a static verification key file) or -jwt-jwks-url (a JWKS "
        "endpoint)");
  }
  if (cfg.authMode == "mtls") {
    return std::shared_ptr<auth::Authenticator>(std::make_shared<auth::MTLSAuthenticator>());
  }
  if (cfg.authMode == "token") {
    if (cfg.authTokens.empty())
      return base::Fail("auth-mode=token requires -auth-tokens (a token file)");
    auto tokens = auth::LoadTokenAuthenticator(cfg.authTokens);
    if (!tokens) return std::unexpected(tokens.error());
    return std::shared_ptr<auth::Authenticator>(std::move(*tokens));
  }
  if (cfg.authMode == "trusted-header") {
    // The refusal comes before anything is built, so this mode cannot be reached by setting
    // -auth-mode alone.
    if (!cfg.insecureDevAuth) {
      return base::Fail(
          "auth-mode=trusted-header is spoofable (any caller can claim any agent identity) and is "
          "blocked without -insecure-dev-auth.\n"
          "For a real deployment: set -auth-mode=token and generate an agent token (shown in the "
          "dashboard under Settings \u2192 Agent Token),\n"
          "or -auth-mode=jwt to use your IdP. Only pass -insecure-dev-auth for local development");
    }
    logger.Print(
        "WARNING auth-mode=trusted-header: agent identity is SPOOFABLE \u2014 per-agent rules are "
        "advisory only. Never use in production.");
    return std::shared_ptr<auth::Authenticator>(
        std::make_shared<auth::TrustedHeaderAuthenticator>());
  }
  return base::Fail("unknown auth-mode: " + cfg.authMode);
}

base::Result<quellor::Quellor::ProxyVerify> newProxyCredentialVerifier(
    std::shared_ptr<auth::Authenticator> authn) {
  if (!authn) return base::Fail("no data-plane authenticator configured");
  const auth::Mode mode = authn->Mode();
  // verifyBearer presents nothing but an Authorization header, so only modes that check bearer
  // credentials are let in. Refusing here reports the mismatch when the verifier is built instead
  // of at each proxy request.
  if (mode != auth::kModeToken && mode != auth::kModeJWT) {
    return base::Fail(base::Errorf(
        "auth mode %q cannot verify proxy bearer credentials; use token or jwt", mode));
  }
  // The coroutine takes the authenticator by value, so a check in progress keeps it alive even if
  // the verifier is dropped meanwhile.
  return quellor::Quellor::ProxyVerify([authn = std::move(authn)](std::string credential) {
    // The lambda is a plain function that copies `authn` into the coroutine's parameters; it is
    // not a coroutine itself, so the running check does not depend on the lambda's captures.
    return verifyBearer(authn, std::move(credential));
  });
}

// Works from the cheapest check to the dearest: settings, then the key file, then the database.
// Since fatal and fatalf do not return, each dereference after a check has a value.
Manifests buildManifests(const config& cfg, base::Logger& logger) {
  if (cfg.manifestVerifyKey.empty()) return Manifests{};
  if (cfg.postgresDSN.empty()) {
    fatal(
        logger,
        "-manifest-verify-key requires -postgres-dsn (per-agent manifests need the durable store)");
  }
  if (cfg.tenantID.empty()) {
    fatal(logger, "-manifest-verify-key requires -tenant-id (manifests are tenant-scoped)");
  }
  base::Result<crypto::Ed25519PublicKeyBytes> key = loadManifestVerifyKey(cfg.manifestVerifyKey);
  if (!key) fatalf(logger, "manifest verify key: %v", key.error());
  auto pool = db::Pool::Open(withConnectTimeout(cfg.postgresDSN));
  if (!pool) fatalf(logger, "manifest store db open: %v", pool.error());
  std::shared_ptr<db::Pool> db = std::move(*pool);
  auto store = policy::NewManifestStore(db);
  if (!store) fatalf(logger, "manifest store init: %v", store.error());
  std::shared_ptr<policy::ManifestPolicy> manifest_policy = policy::NewManifestPolicy(*key);
  // The policy is filled before it is handed out, and a failed load ends the process, so the
  // daemon does not start with a policy that lacks the tenant's stored manifests.
  if (base::Status st =
          (*store)->LoadInto(db::Deadline(kManifestHydrateTimeout), cfg.tenantID, *manifest_policy);
      !st) {
    fatalf(logger, "manifest hydrate: %v", st.error());
  }
  logger.Printf(
      "per-agent manifests ENABLED for tenant %q (verify key %s; operator holds the private key)",
      cfg.tenantID, cfg.manifestVerifyKey);
  return Manifests{std::move(manifest_policy),
                   std::shared_ptr<policy::ManifestStore>(std::move(*store)), *key};
}

base::Result<crypto::Ed25519PublicKeyBytes> loadManifestVerifyKey(const std::string& path) {
  base::Result<std::string> content = base::ReadFile(path);
  if (!content) return std::unexpected(content.error());
  base::Result<std::string> raw = base::HexDecode(base::TrimSpace(*content));
  if (!raw) return base::Fail(base::Errorf("verify key must be hex-encoded: %w", raw.error()));
  // Counts decoded bytes, so the file must hold 64 hex digits; 62 digits fail with "got 31". The
  // copy loop below relies on this check, as it reads key.size() bytes from `raw`.
  if (raw->size() != crypto::kEd25519PublicKeySize) {
    return base::Fail(base::Errorf("verify key must be %d bytes (Ed25519), got %d",
                                   crypto::kEd25519PublicKeySize, raw->size()));
  }
  crypto::Ed25519PublicKeyBytes key;
  // HexDecode yields chars, which may be signed, hence the cast to an unsigned byte.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>((*raw)[i]);
  return key;
}

// Opens each configured sink and gathers them in one list, from which both the combined sink and
// the close function are made. If a configured sink fails to open, the whole build fails, even
// when the other one is already open.
base::Result<Sinks> buildSink(const config& cfg, base::Logger& logger) {
  struct opened {
    std::string name;  // as the close failure names it
    std::shared_ptr<events::Sink> sink;
  };
  std::vector<opened> sinks;
  Sinks out;
  if (!cfg.eventLogPath.empty()) {
    auto chain = auditlog::Open(cfg.eventLogPath);
    if (!chain) return std::unexpected(chain.error());
    out.chain = std::shared_ptr<auditlog::HashChainSink>(std::move(*chain));
    // The list and `out.chain` share the same object, so records written through the combined sink
    // and reads through `chain` concern one log.
    sinks.push_back({"jsonl " + cfg.eventLogPath, out.chain});
    logger.Printf("audit log: jsonl %s (hash-chained, tamper-evident)", cfg.eventLogPath);
  }
  if (!cfg.postgresDSN.empty()) {
    auto pg = events::NewPostgresSink(withConnectTimeout(cfg.postgresDSN));
    if (!pg) return std::unexpected(pg.error());
    sinks.push_back({"postgres", std::shared_ptr<events::Sink>(std::move(*pg))});
    logger.Print("audit log: postgres");
  }
  if (sinks.empty())
    return base::Fail("no event sink configured: set -event-log and/or -postgres-dsn");
  std::vector<std::shared_ptr<events::Sink>> members;
  // Copies the pointers while `sinks` still holds them; the close function below takes the list
  // over by move, so this must come first.
  for (const opened& s : sinks) members.push_back(s.sink);
  out.durable = events::NewMultiSink(std::move(members));
  // The closure shares ownership of the sinks, but it holds only a pointer to the logger, which
  // must therefore outlive any call to it.
  out.close = [sinks = std::move(sinks), log = &logger] {
    // A failed final flush may mean lost audit records: say so, then close the rest anyway.
    for (const opened& s : sinks) {
      if (base::Status st = s.sink->Close(); !st)
        log->Printf("close event sink %s: %v", s.name, st.error());
    }
  };
  return out;
}

std::string withConnectTimeout(std::string_view dsn) {
  std::string original(dsn);
  // An unparseable DSN is returned untouched, so the code that opens the connection reports the
  // problem with the operator's own text.
  if (!dsnParses(original) || dsnOption(original, "connect_timeout")) return original;
  std::string out = original;
  const std::string option = "connect_timeout=" + std::to_string(kConnectTimeoutSeconds);
  if (base::HasPrefix(out, "postgresql://") || base::HasPrefix(out, "postgres://")) {
    out += out.find('?') == std::string::npos ? "?" : "&";
    out += option;
  } else {
    out += " " + option;
  }
  // A text that reads differently once extended (a trailing escape, say) is left as it was.
  if (dsnOption(out, "connect_timeout") != std::to_string(kConnectTimeoutSeconds)) return original;
  return out;
}

// Starts from a fixed header that allows by default and denies on an error, then merges the
// recommended controls into it. No generated id or time goes in, which keeps the output the same
// from call to call.
base::Result<std::string> recommendedSeedPolicy() {
  policy::Policy baseline;
  baseline.version = "1.0";
  baseline.id = "korvane-recommended";
  baseline.name = "Korvane Recommended baseline";
  baseline.default_decision = std::string(events::kDecisionAllow);
  baseline.on_error = std::string(events::kDecisionDeny);
  return policy::Encode(plainpolicy::MergeControls(baseline, plainpolicy::Recommended()));
}

std::string policyIgnoredWarning(bool managed, bool policy_explicit, bool seeded_now,
                                 std::string_view policy_path, std::string_view policy_store_dir,
                                 std::string_view file_yaml, std::string_view enforcing_yaml,
                                 std::string_view enforcing_policy_id,
                                 std::int64_t enforcing_version) {
  if (managed || !policy_explicit || seeded_now) return "";
  // Compares text, not meaning: a missing final line feed makes no difference, but a changed YAML
  // comment or a reordered key does raise the warning.
  if (base::TrimSpace(file_yaml) == base::TrimSpace(enforcing_yaml)) return "";
  // The parentheses matter: with braces the string would hold two characters instead of 69 equal
  // signs.
  const std::string rule(69, '=');
  std::string out;
  out += rule + "\n";
  base::Appendf(out, "WARNING: -policy %s was IGNORED\n", policy_path);
  base::Appendf(out, "  Enforcing right now: policy %q at store version v%d (%s)\n",
                enforcing_policy_id, enforcing_version, policy_store_dir);
  out += "  The versioned policy store already existed, so it was NOT re-seeded\n";
  out += "  from -policy \u2014 the store, not the file, is the source of truth once\n";
  out += "  it has been seeded once. To apply the file's changes, do ONE of:\n";
  base::Appendf(out, "    quellor policy apply %s -policy-store %s\n", policy_path,
                policy_store_dir);
  out += "    start with a fresh, empty -policy-store DIR\n";
  // The closing rule has no line feed after it, unlike the opening one, so the banner can be
  // passed to a logger as a single message.
  out += rule;
  return out;
}

}  // namespace korvane::cmd
