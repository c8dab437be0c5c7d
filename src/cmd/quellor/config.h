// The node daemon's settings: one record with a field per command-line flag, the environment
// readers that give each flag its default, the state-directory rule and the start-up step that
// creates the state directories. The subcommands share the readers and the state directory.
#ifndef KORVANE_CMD_QUELLOR_CONFIG_H_
#define KORVANE_CMD_QUELLOR_CONFIG_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/quellor/flags.h"

namespace korvane::cmd {

// config holds every setting of the daemon, named after its flag (see the flag table in
// config.cpp). Built once by loadConfig; start-up adjusts authTokens only (the agent token list).
struct config {
  std::string listen;
  std::string policyPath;
  bool policyExplicit = false;  // -policy given on the command line, or KORVANE_POLICY set
  std::string grantsPath;
  std::string modelUpstream;
  std::string mcpUpstream;
  std::string memoryUpstream;
  std::string mcpCredential;
  std::string memoryCredential;
  std::string eventLogPath;
  std::string postgresDSN;
  std::string authMode;
  std::string authTokens;
  bool insecureDevAuth = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCA;
  std::string adminListen;
  std::string adminTLSCert;
  std::string adminTLSKey;
  bool adminTLSSelfSign = false;
  bool openDashboard = false;
  std::string approverTokens;
  base::Duration escalationTimeout;
  base::Duration upstreamTimeout;
  std::string jwtKey;
  std::string jwtJWKSURL;
  std::string jwtIssuer;
  std::string jwtAudience;
  std::string jwtPrincipalClaim;
  std::string policyStoreDir;
  std::string operatorTokens;
  std::string operatorJWKSURL;
  std::string operatorJWTIssuer;
  std::string operatorJWTAudience;
  bool operatorOpen = false;
  std::string connectionFile;
  std::string proberCommand;
  std::string suggestionsDir;
  bool noTrafficSuggestions = false;
  base::Duration trafficSuggestionInterval;
  std::int64_t trafficSuggestionMinDenies = 0;
  base::Duration trafficSuggestionWindow;
  bool noInjectionScan = false;
  bool allowInternalEgress = false;
  std::string proxyListen;
  std::string canarySeeds;
  std::string urlRepSnapshot;
  std::string urlProtectedBrands;
  bool trifectaEnabled = false;
  base::Duration trifectaTTL;
  std::string trifectaEgressTools;
  std::string trifectaTrustedHosts;
  std::string trifectaRedisAddr;
  std::string cloakStore;
  std::string cloakKey;
  bool noCloak = false;
  std::string auditSigningKeyFile;
  base::Duration auditCheckpointInterval;
  bool noAuditCheckpoints = false;
  bool signReceipts = false;
  std::string controlPlaneURL;
  std::string enrollmentToken;
  std::string nodeName;
  std::string saltFile;
  std::string nodeOpTokenFile;
  std::string agentTokenFile;
  base::Duration syncInterval;
  base::Duration telemetryFlush;
  std::string tenantID;
  std::string manifestVerifyKey;
};

// Environ looks up one environment variable: its value, or nothing when it is not set. Tests pass
// a fake; the daemon and the subcommands pass RealEnviron().
using Environ = std::function<std::optional<std::string>(std::string_view key)>;

// RealEnviron reads the process environment.
Environ RealEnviron();

// env returns the variable's value, untrimmed, when it is set and not blank after trimming white
// space; else `def`.
std::string env(const Environ& vars, std::string_view key, std::string def);
std::string env(std::string_view key, std::string def);

// envBool returns `def` when the variable is unset or blank; else whether its value, lower-cased
// and trimmed, is "true", "1" or "yes".
bool envBool(const Environ& vars, std::string_view key, bool def);
bool envBool(std::string_view key, bool def);

// durationEnv and envDuration return the variable's trimmed value parsed as a duration ("90s",
// "1h30m"), or `def` when it is unset or does not parse. They behave alike; envDuration serves
// -trifecta-ttl.
base::Duration durationEnv(const Environ& vars, std::string_view key, base::Duration def);
base::Duration envDuration(const Environ& vars, std::string_view key, base::Duration def);

// intEnv returns the variable's trimmed value read as a plain decimal integer (an optional sign
// and digits), or `def` when it is unset or is not such a number.
std::int64_t intEnv(const Environ& vars, std::string_view key, std::int64_t def);

// splitList cuts `text` at commas and trims each piece; empty pieces are dropped, order and
// duplicates kept.
std::vector<std::string> splitList(std::string_view text);

// korvaneStateDir is the node's state directory: KORVANE_HOME trimmed when not empty; else
// ".korvane" in the home directory (HOME) when that is not blank; else the relative ".korvane".
std::string korvaneStateDir(const Environ& vars);
std::string korvaneStateDir();

// joinPath joins two path elements with "/" and cleans the result (Go's filepath.Join): empty
// elements are left out, redundant separators and "." and ".." elements removed.
std::string joinPath(std::string_view dir, std::string_view name);
// cleanPath is Go's filepath.Clean: the shortest equivalent path, "." for an empty one.
std::string cleanPath(std::string_view path);
// absolutePath is `path` made absolute against the working directory, or `path` itself when that
// cannot be done.
std::string absolutePath(const std::string& path);

// loadConfig builds the settings from the daemon's arguments (those after the program name) and
// the environment. A command-line error writes Go's error line and the usage text on standard
// error and ends the process with status 2; -h or -help prints the usage and ends it with 0, also
// when it stands after a word that ends the flags ("quellor audit -h"), before any "--".
config loadConfig(const std::vector<std::string>& args, const Environ& vars);
config loadConfig(const std::vector<std::string>& args);

// parseConfig is loadConfig that returns the parse error (ErrHelp for a help request) instead of
// ending the process; the error line and usage text go to `output` (an empty one discards them).
base::Result<config> parseConfig(const std::vector<std::string>& args, const Environ& vars,
                                 FlagSet::Output output);

// fixTimerPeriods replaces a period of zero or below of -audit-checkpoint-interval,
// -traffic-suggestion-interval, -policy-sync-interval and -telemetry-flush-interval, which cannot
// drive a timer, with that flag's built-in default. It returns one warning line per replacement,
// for the daemon to log once its logger exists.
std::vector<std::string> fixTimerPeriods(config& cfg);

// ensureConfigDirs creates the directories of the durable state: -policy-store, -suggestions and
// the directory of each state file, with every missing parent; new directories get mode 0700
// whatever the umask, existing ones keep theirs. The first failure stops it: "create %s: %w".
base::Status ensureConfigDirs(const config& cfg);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_CONFIG_H_
