/*
 * Turns command-line arguments and environment variables into a filled `config`. Defaults are
 * computed through an Environ lookup before the arguments are parsed, so an argument wins over a
 * variable and a variable over the built-in value. loadConfig and parseConfig share buildConfig
 * and differ in whether a parse error ends the process or comes back to the caller.
 * fixTimerPeriods and ensureConfigDirs take a finished config, and the parsing functions call
 * neither, so a caller has to run them itself. The path helpers rewrite text without looking at
 * the disk, except that absolutePath needs the working directory.
 */
#include "cmd/quellor/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace korvane::cmd {
namespace {

// The built-in periods of the timer settings, also what fixTimerPeriods falls back to.
constexpr base::Duration kDefaultCheckpointInterval = base::kHour;
constexpr base::Duration kDefaultTrafficSuggestionInterval = base::kHour;
constexpr base::Duration kDefaultSyncInterval = base::kSecond * 15;
constexpr base::Duration kDefaultTelemetryFlush = base::kSecond * 10;

// Flags whose values are secrets: the usage text never shows their defaults, which come from the
// environment.
constexpr std::string_view kSecretFlags[] = {"enrollment-token", "mcp-credential",
                                             "memory-credential", "postgres-dsn"};

// envName is the variable that gives a flag its default: "KORVANE_" and the flag name in upper
// case with "-" turned into "_".
std::string envName(std::string_view flag) {
  // For example "trifecta-ttl" gives "KORVANE_TRIFECTA_TTL". Renaming a flag therefore renames its
  // variable too.
  std::string name = "KORVANE_" + base::ToUpperASCII(flag);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// Defines every daemon flag on `fs`, bound to the fields of `c`, in the order of the settings
// table, each with the default its environment variable gives.
void defineConfigFlags(FlagSet& fs, config& c, const Environ& vars, const std::string& state) {
  // These helpers fix how a setting reads its variable, so the choice of helper decides what odd
  // input does. Here a blank variable gives the default, and other text is taken with its
  // surrounding blanks.
  auto text = [&](std::string* p, const char* flag, std::string def, const char* usage) {
    fs.String(p, flag, env(vars, envName(flag), std::move(def)), usage);
  };
  // The state directory goes only into the built-in default. A path from the variable replaces it
  // whole, so a relative one is resolved against the working directory. A blank variable brings
  // the default back, so it can't clear the setting; that takes an empty value on the command
  // line.
  auto stateFile = [&](std::string* p, const char* flag, std::string_view file,
                       const char* usage) { text(p, flag, joinPath(state, file), usage); };
  // A strict switch is on only for exactly "true": these turn protections off or open access.
  auto strict = [&](bool* p, const char* flag, const std::string& key, const char* usage) {
    // env hands back the untrimmed text, so "TRUE", "1" and " true" all leave the switch off. The
    // key is a parameter because one strict flag reads a variable that envName would not produce.
    fs.Bool(p, flag, env(vars, key, "") == "true", usage);
  };
  // More lenient than `strict`: envBool ignores case and surrounding blanks and also takes "1" and
  // "yes".
  auto swtch = [&](bool* p, const char* flag, bool def, const char* usage) {
    fs.Bool(p, flag, envBool(vars, envName(flag), def), usage);
  };
  // A variable that doesn't parse gives the default without a message, while a malformed argument
  // is left to the flag parser. Zero and negative periods get through here, which is why
  // fixTimerPeriods exists.
  auto duration = [&](base::Duration* p, const char* flag, base::Duration def,
                      const char* usage) {
    fs.Duration(p, flag, durationEnv(vars, envName(flag), def), usage);
  };

  text(&c.listen, "listen", ":8080", "listen address of the data plane");
  text(&c.policyPath, "policy", "",
       "authored YAML policy file: seeds an empty policy store (empty seeds the Recommended "
       "baseline) and is what SIGHUP re-reads");
  text(&c.grantsPath, "grants", "", "YAML least-privilege grants file (empty: no grants)");
  strict(&c.noInjectionScan, "no-injection-scan", envName("no-injection-scan"),
         "turn the data plane's prompt-injection scan off");
  text(&c.canarySeeds, "canary-seeds", "",
       "comma-separated labels; one canary token is minted per label at start-up and printed once");
  text(&c.proxyListen, "proxy-listen", "",
       "listen address of the forward proxy (empty: no forward proxy); its Basic credentials are "
       "the session id and the agent token");
  strict(&c.allowInternalEgress, "allow-internal-egress", envName("allow-internal-egress"),
         "let agents reach private, loopback and shared address space (never link-local, cloud "
         "metadata, multicast or reserved ranges)");
  text(&c.urlRepSnapshot, "url-reputation", "",
       "pinned URL-reputation snapshot file (empty: none)");
  text(&c.urlProtectedBrands, "url-protected-brands", "",
       "comma-separated brand and product names for the look-alike URL heuristic (empty: the "
       "built-in list)");
  swtch(&c.trifectaEnabled, "trifecta", true,
        "session taint tracking (the lethal trifecta) that policy rules match as trifecta_armed");
  fs.Duration(&c.trifectaTTL, "trifecta-ttl",
              envDuration(vars, envName("trifecta-ttl"), base::kMinute * 30),
              "idle expiry of a session's taint (zero or below: 30m)");
  text(&c.trifectaEgressTools, "trifecta-egress-tools", "",
       "comma-separated globs of tool names that reach outside the trust boundary");
  text(&c.trifectaTrustedHosts, "trifecta-trusted-origins", "",
       "comma-separated host globs whose retrieved content counts as first-party (empty: every "
       "retrieval is untrusted)");
  text(&c.trifectaRedisAddr, "trifecta-redis-addr", "",
       "Redis host:port for taint state shared between replicas (empty: in-process only)");
  stateFile(&c.cloakStore, "cloak-store", "cloak-secrets.json",
            "store file of the sealed credential vault");
  stateFile(&c.cloakKey, "cloak-key", "korvane-cloak.key",
            "master key file of the vault (created when missing, mode 0600, never sent)");
  swtch(&c.noCloak, "no-cloak", false,
        "turn credential cloaking (the vault) off: no registered secrets are scrubbed and "
        "/browser/credential always denies");
  stateFile(&c.auditSigningKeyFile, "audit-signing-key", "korvane-audit.key",
            "Ed25519 key file for audit checkpoints and decision receipts (created when missing, "
            "mode 0600)");
  duration(&c.auditCheckpointInterval, "audit-checkpoint-interval", kDefaultCheckpointInterval,
           "period of signed audit-log checkpoints");
  swtch(&c.noAuditCheckpoints, "no-audit-checkpoints", false,
        "turn signed audit checkpoints off (the log stays hash-chained)");
  swtch(&c.signReceipts, "sign-receipts", false,
        "attach a signed decision receipt header to decision responses, with the "
        "-audit-signing-key key; its public half is at /status/receipts-trust.json");
  stateFile(&c.policyStoreDir, "policy-store", "policy-store",
            "directory of the versioned policy store (the connector registry lives inside it)");
  text(&c.operatorTokens, "operator-tokens", "",
       "operator token file; unless -insecure-operator-open or -operator-jwks-url is set, "
       "operators must present one of its tokens");
  // The variable is spelled out because the flag name would give KORVANE_INSECURE_OPERATOR_OPEN,
  // which is not read.
  strict(&c.operatorOpen, "insecure-operator-open", "KORVANE_OPERATOR_OPEN",
         "serve the admin console and operator routes without operator authentication");
  stateFile(&c.connectionFile, "connection-file", "connection.json",
            "file that keeps the model connection set through the admin server across restarts "
            "(empty: not kept)");
  text(&c.proberCommand, "prober-command", "",
       "command the console's test button runs, writing artifacts into -suggestions (empty: no "
       "test runs)");
  text(&c.operatorJWKSURL, "operator-jwks-url", "",
       "JWKS endpoint for operator JWT authentication (an alternative to -operator-tokens)");
  text(&c.operatorJWTIssuer, "operator-jwt-issuer", "", "expected issuer of operator JWTs");
  text(&c.operatorJWTAudience, "operator-jwt-audience", "", "expected audience of operator JWTs");
  stateFile(&c.suggestionsDir, "suggestions", "suggestions",
            "directory of prober artifacts that seeds the suggested-rule queue");
  swtch(&c.noTrafficSuggestions, "no-traffic-suggestions", false,
        "turn the periodic scan of recent traffic for rule suggestions off");
  duration(&c.trafficSuggestionInterval, "traffic-suggestion-interval",
           kDefaultTrafficSuggestionInterval, "period of the traffic scan for rule suggestions");
  // A variable that is no decimal integer gives 5. No range is checked here, so zero and negative
  // counts reach the config.
  fs.Int(&c.trafficSuggestionMinDenies, "traffic-suggestion-min-denies",
         intEnv(vars, envName("traffic-suggestion-min-denies"), 5),
         "denials of one rule and target within the window that produce a suggestion");
  duration(&c.trafficSuggestionWindow, "traffic-suggestion-window", base::kHour * 24,
           "rolling window over which those denials are counted");
  text(&c.controlPlaneURL, "control-plane-url", "",
       "base URL of the hosted control plane; a value selects managed mode (empty: standalone)");
  text(&c.enrollmentToken, "enrollment-token", "",
       "managed mode: the tenant's enrollment token");
  text(&c.nodeName, "node-name", "", "managed mode: this node's name (empty: the host name)");
  stateFile(&c.saltFile, "salt-file", "korvane-salt",
            "managed mode: the pseudonymisation salt file (created when missing, never sent)");
  stateFile(&c.nodeOpTokenFile, "node-operator-token-file", "korvane-operator-token",
            "local operator token file, used when no other operator authentication is set "
            "(created when missing, mode 0600, never sent)");
  stateFile(&c.agentTokenFile, "agent-token-file", "korvane-agent-token",
            "agent bearer token file, created when missing in token mode without -auth-tokens "
            "(mode 0600)");
  duration(&c.syncInterval, "policy-sync-interval", kDefaultSyncInterval,
           "managed mode: period of the policy and manifest pulls");
  duration(&c.telemetryFlush, "telemetry-flush-interval", kDefaultTelemetryFlush,
           "managed mode: period of the telemetry pushes");
  text(&c.modelUpstream, "model-upstream", "", "base URL of the model API upstream");
  text(&c.mcpUpstream, "mcp-upstream", "", "base URL of the MCP server upstream");
  text(&c.memoryUpstream, "memory-upstream", "", "base URL of the agent-memory backend");
  text(&c.mcpCredential, "mcp-credential", "",
       "brokered credential for the MCP upstream, as Header-Name:value");
  text(&c.memoryCredential, "memory-credential", "",
       "brokered credential for the memory upstream, as Header-Name:value");
  stateFile(&c.eventLogPath, "event-log", "events.jsonl",
            "hash-chained JSON-lines audit log; checkpoints go to this path plus "
            ".checkpoints.jsonl (empty: no audit log)");
  text(&c.postgresDSN, "postgres-dsn", "",
       "PostgreSQL connection string for the events table and the manifest store (empty: no "
       "PostgreSQL)");
  text(&c.tenantID, "tenant-id", "",
       "the tenant this node serves: stamped on events; scopes manifests, canary tokens and "
       "shared taint state");
  text(&c.manifestVerifyKey, "manifest-verify-key", "",
       "file with the tenant's Ed25519 public key in hex, for per-agent manifests (needs "
       "-postgres-dsn and -tenant-id)");
  text(&c.authMode, "auth-mode", "token",
       "agent authentication mode: token, jwt, mtls or trusted-header");
  text(&c.authTokens, "auth-tokens", "",
       "agent token file for token mode (empty: the node's own agent token)");
  swtch(&c.insecureDevAuth, "insecure-dev-auth", false,
        "allow the trusted-header mode, whose identities are claimed, not proven");
  text(&c.jwtKey, "jwt-key", "",
       "JWT verification key file (a PEM public key or an HMAC secret) for the jwt mode");
  text(&c.jwtJWKSURL, "jwt-jwks-url", "",
       "JWKS endpoint for the jwt mode; when set it is used instead of -jwt-key");
  text(&c.jwtIssuer, "jwt-issuer", "", "expected issuer of agent JWTs");
  text(&c.jwtAudience, "jwt-audience", "", "expected audience of agent JWTs");
  text(&c.jwtPrincipalClaim, "jwt-principal-claim", "sub",
       "JWT claim taken as the agent's principal");
  text(&c.tlsCert, "tls-cert", "",
       "data-plane TLS certificate (PEM); with -tls-key it turns TLS on");
  text(&c.tlsKey, "tls-key", "", "data-plane TLS private key (PEM)");
  text(&c.tlsClientCA, "tls-client-ca", "",
       "client CA bundle (PEM); turns client-certificate verification (mutual TLS) on");
  text(&c.adminListen, "admin-listen", ":9090",
       "listen address of the admin server (metrics, status, control API, console)");
  swtch(&c.openDashboard, "open-dashboard", false,
        "open the console in the default browser once the admin server is ready");
  text(&c.adminTLSCert, "admin-tls-cert", "",
       "admin server TLS certificate (PEM); with -admin-tls-key the admin server speaks HTTPS");
  text(&c.adminTLSKey, "admin-tls-key", "", "admin server TLS key (PEM)");
  strict(&c.adminTLSSelfSign, "admin-tls-self-signed", envName("admin-tls-self-signed"),
         "serve the admin server over HTTPS with a certificate made at start-up (takes "
         "precedence over -admin-tls-cert and -admin-tls-key)");
  text(&c.approverTokens, "approver-tokens", "",
       "approver token file: adds the approver surface with its own authentication");
  duration(&c.escalationTimeout, "escalation-timeout", base::kSecond * 60,
           "longest hold of an action awaiting human approval before it is denied");
  duration(&c.upstreamTimeout, "upstream-timeout", base::kSecond * 30,
           "time-out of each request forwarded to an upstream (zero or below: none)");

  // Defaults are part of the usage text, and these may hold a secret taken from the environment. A
  // new flag with a secret value has to be added to kSecretFlags as well, under exactly the name
  // it is defined with.
  for (std::string_view flag : kSecretFlags) fs.HideDefault(flag);
}

// Both errors that can come back from here are the parser's: one from the arguments themselves,
// one from a help word found behind them. loadConfig relies on that. A null `output` leaves the
// flag set's own destination in place.
base::Result<config> buildConfig(const std::vector<std::string>& args, const Environ& vars,
                                 ErrorHandling handling, const FlagSet::Output* output) {
  // The state directory is fixed once, before any default is computed from it.
  const std::string state = korvaneStateDir(vars);
  FlagSet fs("quellor", handling);
  if (output != nullptr) fs.SetOutput(*output);
  // The flags write through pointers into `c`, so it has to stay where it is until parsing is
  // over.
  config c;
  defineConfigFlags(fs, c, vars, state);
  if (base::Status st = fs.Parse(args); !st) return base::Fail(st.error());
  // Parsing stops at the first word that is no flag ("quellor audit -h"); a help flag among the
  // words after it still asks for help rather than starting a node.
  for (const std::string& word : fs.Args()) {
    // A "--" among the leftover words ends the search: in "audit -- -h" the last word is plain
    // data and asks for no help.
    if (word == "--") break;
    if (word == "-h" || word == "-help" || word == "--h" || word == "--help") {
      // Parsing a lone "-h" sends the request through the parser's own help path, so the usage
      // text and the outcome follow `handling` just as for a leading "-h".
      if (base::Status st = fs.Parse({"-h"}); !st) return base::Fail(st.error());
    }
  }
  c.policyExplicit = fs.IsSet("policy");
  // The variable reaches policyPath as the flag's default rather than as an argument, so it is
  // looked up separately. The blank test is the one env uses, so a value that env ignored doesn't
  // count as an explicit choice.
  if (std::optional<std::string> p = vars("KORVANE_POLICY");
      p && !base::TrimSpace(*p).empty()) {
    c.policyExplicit = true;
  }
  return c;
}

// dirPart is Go's filepath.Dir: everything before the last "/", cleaned ("." for a bare name).
std::string dirPart(std::string_view path) {
  // The slash stays on the part handed to cleanPath, which matters at the root: "/salt" gives "/"
  // and stays "/", where an empty part would become ".". "a/b/salt" gives "a/b/", cleaned to
  // "a/b".
  const std::size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

// mkdirPrivate creates `path` and its missing parents. Each directory it creates is set to 0700
// explicitly, since mkdir's mode passes through the umask; existing directories are left alone.
base::Status mkdirPrivate(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as one. Anything else that
  // already has this name is an error, reported as ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are stepped over so that the search finds the one before the last component:
  // for "a/b//" `end` drops from 5 to 3, the slash is at 1 and the parent is "a".
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  // This ends the recursion: a bare relative name has no slash, and for "/x" the slash is at 0,
  // where the parent is the root.
  if (slash != std::string::npos && slash > 0) {
    if (base::Status parent = mkdirPrivate(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // errno is saved first because the stat below may overwrite it, and the error has to report
    // why mkdir failed.
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return base::Fail(base::PathError("mkdir", path, err));
  }
  // Reached only for a directory this call made itself. One that appeared in the meantime has
  // returned above and keeps its mode.
  if (::chmod(path.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return {};
}

}  // namespace

// The lookup reads the process environment at the time of each call, not a snapshot. A variable
// that is set but empty comes back as an empty string, not as nullopt; telling blank from unset is
// left to the readers below.
Environ RealEnviron() {
  return [](std::string_view key) -> std::optional<std::string> {
    // getenv needs a terminating NUL, which a string_view doesn't promise, hence the copy of the
    // key.
    const char* v = std::getenv(std::string(key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Blanks are trimmed for the test only: "  " gives `def`, while " a " comes back as " a ". Callers
// that compare the result exactly, such as the strict switches, depend on that.
std::string env(const Environ& vars, std::string_view key, std::string def) {
  std::optional<std::string> v = vars(key);
  if (v && !base::TrimSpace(*v).empty()) return std::move(*v);
  return def;
}

std::string env(std::string_view key, std::string def) {
  return env(RealEnviron(), key, std::move(def));
}

bool envBool(const Environ& vars, std::string_view key, bool def) {
  std::optional<std::string> v = vars(key);
  if (!v) return def;
  const std::string lowered = base::ToLower(*v);
  const std::string_view t = base::TrimSpace(lowered);
  if (t.empty()) return def;
  // Any other text that isn't blank is false whatever `def` says, so "no" turns off a switch that
  // is on by default.
  return t == "true" || t == "1" || t == "yes";
}

bool envBool(std::string_view key, bool def) { return envBool(RealEnviron(), key, def); }

// Falls back to `def` when the variable is unset or doesn't parse, without telling the caller
// which. A parsed value is returned unchecked, zero and negative ones included.
base::Duration durationEnv(const Environ& vars, std::string_view key, base::Duration def) {
  std::optional<std::string> v = vars(key);
  if (!v) return def;
  base::Result<base::Duration> d = base::ParseDuration(base::TrimSpace(*v));
  return d ? *d : def;
}

base::Duration envDuration(const Environ& vars, std::string_view key, base::Duration def) {
  return durationEnv(vars, key, def);
}

// Surrounding blanks are dropped before parsing in base 10, so " 7 " gives 7. Text that ParseInt
// refuses gives `def` silently.
std::int64_t intEnv(const Environ& vars, std::string_view key, std::int64_t def) {
  std::optional<std::string> v = vars(key);
  if (!v) return def;
  base::Result<std::int64_t> n = ParseInt(base::TrimSpace(*v), 10, 64);
  return n ? *n : def;
}

// Pieces are trimmed and empty ones dropped, so " a, ,b," gives "a" and "b", and blank text gives
// an empty list. Order and duplicates are kept.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// KORVANE_HOME comes first and is itself the state directory, with nothing appended. HOME is the
// second choice and gets ".korvane" below it. With neither, the result is relative and depends on
// the working directory.
std::string korvaneStateDir(const Environ& vars) {
  if (std::optional<std::string> home = vars("KORVANE_HOME")) {
    std::string_view trimmed = base::TrimSpace(*home);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // The home directory is HOME, as the platform's user-home lookup reads it.
  if (std::optional<std::string> home = vars("HOME"); home && !base::TrimSpace(*home).empty()) {
    // HOME is trimmed only for the blank test and used as it was given. joinPath tidies the
    // slashes, so "/home/u/" gives "/home/u/.korvane".
    return joinPath(*home, ".korvane");
  }
  return ".korvane";
}

std::string korvaneStateDir() { return korvaneStateDir(RealEnviron()); }

// Gives the shortest equivalent spelling by text alone, in one pass over the components:
// "a/./b//../c" builds "a", then "a/b", goes back to "a" and ends as "a/c". Links are not
// resolved, so "link/.." becomes "." wherever the link points.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." may no longer back up
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A "." at the very end was taken by the branch before, so reading path[r + 1] in this
      // condition stays inside the view.
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the last component together with its slash: "a/b" shrinks to "a". With a rooted
        // path `w` stops at 1, so "/a" shrinks to "/" and the root survives.
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to remove keeps its "..", and moving `dotdot` past it
        // stops a later ".." from cancelling it: "../../a" stays as it is. In a rooted path the
        // ".." is dropped instead, so "/../a" gives "/a".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator is left out at the start of a relative path and straight after the root
      // slash, which would otherwise be doubled.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  // Components that cancel out, as in "a/..", leave nothing, and an empty string would not name
  // the current directory.
  if (out.empty()) return ".";
  return out;
}

// The error_code overload keeps a failure from throwing; the path then comes back unchanged. The
// file need not exist, since the path is normalised as text.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

// Empty parts are handled first because the added slash would turn an empty `dir` and "x" into
// "/x". An absolute `name` still lands below `dir`: "/s" and "/x" give "/s/x". A leading ".." in
// `name` does climb out of it.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

// The result is dereferenced unchecked, which holds only while buildConfig's errors all come from
// the parser. An error of another kind added there would need a check here.
config loadConfig(const std::vector<std::string>& args, const Environ& vars) {
  // With kExitOnError a parse error never comes back.
  return *buildConfig(args, vars, ErrorHandling::kExitOnError, nullptr);
}

config loadConfig(const std::vector<std::string>& args) {
  return loadConfig(args, RealEnviron());
}

base::Result<config> parseConfig(const std::vector<std::string>& args, const Environ& vars,
                                 FlagSet::Output output) {
  // The pointer to the by-value parameter is good for this call, and the flag set that uses it
  // ends inside buildConfig. Errors, a help request among them, are returned to the caller.
  return buildConfig(args, vars, ErrorHandling::kContinueOnError, &output);
}

std::vector<std::string> fixTimerPeriods(config& cfg) {
  struct Period {
    const char* flag;
    base::Duration* value;
    base::Duration def;
  };
  // The table points into `cfg`, so corrections are made in place. Settings whose usage text gives
  // zero or below a meaning, such as -upstream-timeout, don't belong here: the correction would
  // take that meaning away.
  const Period periods[] = {
      {"audit-checkpoint-interval", &cfg.auditCheckpointInterval, kDefaultCheckpointInterval},
      {"traffic-suggestion-interval", &cfg.trafficSuggestionInterval,
       kDefaultTrafficSuggestionInterval},
      {"policy-sync-interval", &cfg.syncInterval, kDefaultSyncInterval},
      {"telemetry-flush-interval", &cfg.telemetryFlush, kDefaultTelemetryFlush},
  };
  std::vector<std::string> warnings;
  for (const Period& p : periods) {
    if (p.value->Nanoseconds() > 0) continue;
    // The warning is built before the value is overwritten, so it can quote the rejected period: a
    // -policy-sync-interval of zero is reported as such and then becomes 15 seconds.
    warnings.push_back(base::Sprintf("-%s must be positive (got %s); using the default %s",
                                     p.flag, *p.value, p.def));
    *p.value = p.def;
  }
  return warnings;
}

base::Status ensureConfigDirs(const config& cfg) {
  // These two settings name directories themselves; the ones in the loop below name files, so
  // their parent directory is what has to exist.
  std::vector<std::string> candidates = {cfg.policyStoreDir, cfg.suggestionsDir};
  for (const std::string* file :
       {&cfg.eventLogPath, &cfg.cloakStore, &cfg.cloakKey, &cfg.auditSigningKeyFile,
        &cfg.saltFile, &cfg.nodeOpTokenFile, &cfg.agentTokenFile, &cfg.connectionFile}) {
    // An empty path has no file to make room for, so it adds no directory.
    if (!file->empty()) candidates.push_back(dirPart(*file));
  }
  // The default files share the state directory, so the same name turns up many times and is
  // handled once. Names are compared as text: "d" and "d/" count as two, which is harmless because
  // mkdirPrivate accepts a directory that exists.
  std::set<std::string> handled;
  for (const std::string& dir : candidates) {
    if (dir.empty() || dir == "." || !handled.insert(dir).second) continue;
    // The first failure ends the run, and directories made before it stay. A repeated call finds
    // them and carries on from there.
    if (base::Status st = mkdirPrivate(dir); !st) {
      return base::Fail(base::Errorf("create %s: %w", dir, st.error()));
    }
  }
  return {};
}

}  // namespace korvane::cmd
