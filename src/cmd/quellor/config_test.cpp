/*
 * Checks the daemon's settings from end to end: how defaults, environment variables and flags
 * combine into a config, what usage and error texts are printed, and which directories start-up
 * creates. Most tests go through mustParse or usageFor, which hand parseConfig a map in place of
 * the process environment, so the machine's own variables never reach a result. The kSettings
 * table drives the default, variable, flag and usage checks, with small helpers working out what
 * each row should give. Calls that end the process run as gtest death tests in a child process.
 * Directory tests share a fixture that owns a temporary root and fixes the process-wide umask
 * while they run.
 */
#include "cmd/quellor/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace korvane::cmd {
namespace {

using Args = std::vector<std::string>;
using Vars = std::map<std::string, std::string>;

// The returned function owns its copy of the map, so it stays valid after the caller's temporary
// is gone. A missing key gives nullopt while a key mapped to "" gives an empty string; the readers
// are tested on both.
Environ fakeEnv(Vars vars) {
  return [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(std::string(key));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The null output discards the error line and usage text. A parse failure is recorded without
// stopping the test, and an empty config is returned so that the caller can go on. gtest evaluates
// the streamed message only on failure, so error() is not touched on a successful result.
config mustParse(const Args& args, const Vars& vars) {
  base::Result<config> c = parseConfig(args, fakeEnv(vars), nullptr);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? *c : config{};
}

// Appends each piece handed to the output function, so the result is the whole text however many
// writes it took. Asking for help must come back as ErrHelp, not as a config.
std::string usageFor(const Vars& vars) {
  std::string out;
  base::Result<config> c = parseConfig({"-h"}, fakeEnv(vars), [&](std::string_view t) { out += t; });
  EXPECT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrHelp));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Every setting: its flag, variable, field, kind and default, in the order the settings table
// lists them. "@name" is a file in the state directory.

enum class Kind { kText, kStrict, kSwitch, kDuration, kInt };
using Field = std::variant<std::string config::*, bool config::*, base::Duration config::*,
                           std::int64_t config::*>;
// The member pointer in `field` has to suit `kind`: a string for kText, a bool for kStrict and
// kSwitch, a Duration or an int64 for the other two. `def` is written as fieldText prints it, so
// one hour is "1h0m0s" and not "1h".
struct Setting {
  const char* flag;
  const char* env;
  Field field;
  Kind kind;
  const char* def;
};

// A new setting needs a row here and a new count in EverySettingHasItsDefaultVariableAndFlag.
// Variable names are spelled out because they can't always be derived from the flag:
// -insecure-operator-open reads KORVANE_OPERATOR_OPEN. policyExplicit has no row, as it has no
// flag of its own.
const Setting kSettings[] = {
    {"listen", "KORVANE_LISTEN", &config::listen, Kind::kText, ":8080"},
    {"policy", "KORVANE_POLICY", &config::policyPath, Kind::kText, ""},
    {"grants", "KORVANE_GRANTS", &config::grantsPath, Kind::kText, ""},
    {"no-injection-scan", "KORVANE_NO_INJECTION_SCAN", &config::noInjectionScan, Kind::kStrict, "false"},
    {"canary-seeds", "KORVANE_CANARY_SEEDS", &config::canarySeeds, Kind::kText, ""},
    {"proxy-listen", "KORVANE_PROXY_LISTEN", &config::proxyListen, Kind::kText, ""},
    {"allow-internal-egress", "KORVANE_ALLOW_INTERNAL_EGRESS", &config::allowInternalEgress, Kind::kStrict, "false"},
    {"url-reputation", "KORVANE_URL_REPUTATION", &config::urlRepSnapshot, Kind::kText, ""},
    {"url-protected-brands", "KORVANE_URL_PROTECTED_BRANDS", &config::urlProtectedBrands, Kind::kText, ""},
    {"trifecta", "KORVANE_TRIFECTA", &config::trifectaEnabled, Kind::kSwitch, "true"},
    {"trifecta-ttl", "KORVANE_TRIFECTA_TTL", &config::trifectaTTL, Kind::kDuration, "30m0s"},
    {"trifecta-egress-tools", "KORVANE_TRIFECTA_EGRESS_TOOLS", &config::trifectaEgressTools, Kind::kText, ""},
    {"trifecta-trusted-origins", "KORVANE_TRIFECTA_TRUSTED_ORIGINS", &config::trifectaTrustedHosts, Kind::kText, ""},
    {"trifecta-redis-addr", "KORVANE_TRIFECTA_REDIS_ADDR", &config::trifectaRedisAddr, Kind::kText, ""},
    {"cloak-store", "KORVANE_CLOAK_STORE", &config::cloakStore, Kind::kText, "@cloak-secrets.json"},
    {"cloak-key", "KORVANE_CLOAK_KEY", &config::cloakKey, Kind::kText, "@korvane-cloak.key"},
    {"no-cloak", "KORVANE_NO_CLOAK", &config::noCloak, Kind::kSwitch, "false"},
    {"audit-signing-key", "KORVANE_AUDIT_SIGNING_KEY", &config::auditSigningKeyFile, Kind::kText, "@korvane-audit.key"},
    {"audit-checkpoint-interval", "KORVANE_AUDIT_CHECKPOINT_INTERVAL", &config::auditCheckpointInterval, Kind::kDuration, "1h0m0s"},
    {"no-audit-checkpoints", "KORVANE_NO_AUDIT_CHECKPOINTS", &config::noAuditCheckpoints, Kind::kSwitch, "false"},
    {"sign-receipts", "KORVANE_SIGN_RECEIPTS", &config::signReceipts, Kind::kSwitch, "false"},
    {"policy-store", "KORVANE_POLICY_STORE", &config::policyStoreDir, Kind::kText, "@policy-store"},
    {"operator-tokens", "KORVANE_OPERATOR_TOKENS", &config::operatorTokens, Kind::kText, ""},
    {"insecure-operator-open", "KORVANE_OPERATOR_OPEN", &config::operatorOpen, Kind::kStrict, "false"},
    {"connection-file", "KORVANE_CONNECTION_FILE", &config::connectionFile, Kind::kText, "@connection.json"},
    {"prober-command", "KORVANE_PROBER_COMMAND", &config::proberCommand, Kind::kText, ""},
    {"operator-jwks-url", "KORVANE_OPERATOR_JWKS_URL", &config::operatorJWKSURL, Kind::kText, ""},
    {"operator-jwt-issuer", "KORVANE_OPERATOR_JWT_ISSUER", &config::operatorJWTIssuer, Kind::kText, ""},
    {"operator-jwt-audience", "KORVANE_OPERATOR_JWT_AUDIENCE", &config::operatorJWTAudience, Kind::kText, ""},
    {"suggestions", "KORVANE_SUGGESTIONS", &config::suggestionsDir, Kind::kText, "@suggestions"},
    {"no-traffic-suggestions", "KORVANE_NO_TRAFFIC_SUGGESTIONS", &config::noTrafficSuggestions, Kind::kSwitch, "false"},
    {"traffic-suggestion-interval", "KORVANE_TRAFFIC_SUGGESTION_INTERVAL", &config::trafficSuggestionInterval, Kind::kDuration, "1h0m0s"},
    {"traffic-suggestion-min-denies", "KORVANE_TRAFFIC_SUGGESTION_MIN_DENIES", &config::trafficSuggestionMinDenies, Kind::kInt, "5"},
    {"traffic-suggestion-window", "KORVANE_TRAFFIC_SUGGESTION_WINDOW", &config::trafficSuggestionWindow, Kind::kDuration, "24h0m0s"},
    {"control-plane-url", "KORVANE_CONTROL_PLANE_URL", &config::controlPlaneURL, Kind::kText, ""},
    {"enrollment-token", "KORVANE_ENROLLMENT_TOKEN", &config::enrollmentToken, Kind::kText, ""},
    {"node-name", "KORVANE_NODE_NAME", &config::nodeName, Kind::kText, ""},
    {"salt-file", "KORVANE_SALT_FILE", &config::saltFile, Kind::kText, "@korvane-salt"},
    {"node-operator-token-file", "KORVANE_NODE_OPERATOR_TOKEN_FILE", &config::nodeOpTokenFile, Kind::kText, "@korvane-operator-token"},
    {"agent-token-file", "KORVANE_AGENT_TOKEN_FILE", &config::agentTokenFile, Kind::kText, "@korvane-agent-token"},
    {"policy-sync-interval", "KORVANE_POLICY_SYNC_INTERVAL", &config::syncInterval, Kind::kDuration, "15s"},
    {"telemetry-flush-interval", "KORVANE_TELEMETRY_FLUSH_INTERVAL", &config::telemetryFlush, Kind::kDuration, "10s"},
    {"model-upstream", "KORVANE_MODEL_UPSTREAM", &config::modelUpstream, Kind::kText, ""},
    {"mcp-upstream", "KORVANE_MCP_UPSTREAM", &config::mcpUpstream, Kind::kText, ""},
    {"memory-upstream", "KORVANE_MEMORY_UPSTREAM", &config::memoryUpstream, Kind::kText, ""},
    {"mcp-credential", "KORVANE_MCP_CREDENTIAL", &config::mcpCredential, Kind::kText, ""},
    {"memory-credential", "KORVANE_MEMORY_CREDENTIAL", &config::memoryCredential, Kind::kText, ""},
    {"event-log", "KORVANE_EVENT_LOG", &config::eventLogPath, Kind::kText, "@events.jsonl"},
    {"postgres-dsn", "KORVANE_POSTGRES_DSN", &config::postgresDSN, Kind::kText, ""},
    {"tenant-id", "KORVANE_TENANT_ID", &config::tenantID, Kind::kText, ""},
    {"manifest-verify-key", "KORVANE_MANIFEST_VERIFY_KEY", &config::manifestVerifyKey, Kind::kText, ""},
    {"auth-mode", "KORVANE_AUTH_MODE", &config::authMode, Kind::kText, "token"},
    {"auth-tokens", "KORVANE_AUTH_TOKENS", &config::authTokens, Kind::kText, ""},
    {"insecure-dev-auth", "KORVANE_INSECURE_DEV_AUTH", &config::insecureDevAuth, Kind::kSwitch, "false"},
    {"jwt-key", "KORVANE_JWT_KEY", &config::jwtKey, Kind::kText, ""},
    {"jwt-jwks-url", "KORVANE_JWT_JWKS_URL", &config::jwtJWKSURL, Kind::kText, ""},
    {"jwt-issuer", "KORVANE_JWT_ISSUER", &config::jwtIssuer, Kind::kText, ""},
    {"jwt-audience", "KORVANE_JWT_AUDIENCE", &config::jwtAudience, Kind::kText, ""},
    {"jwt-principal-claim", "KORVANE_JWT_PRINCIPAL_CLAIM", &config::jwtPrincipalClaim, Kind::kText, "sub"},
    {"tls-cert", "KORVANE_TLS_CERT", &config::tlsCert, Kind::kText, ""},
    {"tls-key", "KORVANE_TLS_KEY", &config::tlsKey, Kind::kText, ""},
    {"tls-client-ca", "KORVANE_TLS_CLIENT_CA", &config::tlsClientCA, Kind::kText, ""},
    {"admin-listen", "KORVANE_ADMIN_LISTEN", &config::adminListen, Kind::kText, ":9090"},
    {"open-dashboard", "KORVANE_OPEN_DASHBOARD", &config::openDashboard, Kind::kSwitch, "false"},
    {"admin-tls-cert", "KORVANE_ADMIN_TLS_CERT", &config::adminTLSCert, Kind::kText, ""},
    {"admin-tls-key", "KORVANE_ADMIN_TLS_KEY", &config::adminTLSKey, Kind::kText, ""},
    {"admin-tls-self-signed", "KORVANE_ADMIN_TLS_SELF_SIGNED", &config::adminTLSSelfSign, Kind::kStrict, "false"},
    {"approver-tokens", "KORVANE_APPROVER_TOKENS", &config::approverTokens, Kind::kText, ""},
    {"escalation-timeout", "KORVANE_ESCALATION_TIMEOUT", &config::escalationTimeout, Kind::kDuration, "1m0s"},
    {"upstream-timeout", "KORVANE_UPSTREAM_TIMEOUT", &config::upstreamTimeout, Kind::kDuration, "30s"},
};

// The field's value as text ("true", "1h0m0s", "5").
std::string fieldText(const config& c, const Field& field) {
  // Has one overload for each alternative of Field. std::visit needs them all, so a new field type
  // without an overload fails to compile.
  struct Reader {
    const config& c;
    std::string operator()(std::string config::*m) const { return c.*m; }
    std::string operator()(bool config::*m) const { return c.*m ? "true" : "false"; }
    std::string operator()(base::Duration config::*m) const { return (c.*m).String(); }
    std::string operator()(std::int64_t config::*m) const { return std::to_string(c.*m); }
  };
  // The visitor receives the member pointer, not a value, and applies it to the config it holds.
  return std::visit(Reader{c}, field);
}

// Replaces the "@" with the state directory: "@events.jsonl" under "/home/u/.korvane" gives
// "/home/u/.korvane/events.jsonl". This is plain concatenation, so `state` must already be clean
// and have no trailing slash.
std::string expectedDefault(const Setting& s, const std::string& state) {
  std::string def = s.def;
  if (def.starts_with("@")) return state + "/" + def.substr(1);
  return def;
}

// A value of the variable that must change the setting from its default, and the setting's
// value then; likewise for the command line.
std::pair<std::string, std::string> envProbe(const Setting& s) {
  // The first of the pair goes into the variable, the second is what fieldText must then print.
  switch (s.kind) {
    // The leading blank has to survive, which shows that text is not trimmed; the flag name makes
    // each value unique, so a variable read into the wrong text field is noticed.
    case Kind::kText: return {std::string(" env:") + s.flag, std::string(" env:") + s.flag};
    // Only the exact word "true" turns a strict switch on. Each strict row defaults to false, so
    // this is a change from the default.
    case Kind::kStrict: return {"true", "true"};
    case Kind::kSwitch:
      // "off" is not one of the accepted true words and so reads as false, which is the change
      // needed where the default is true. " Yes " covers trimming and lower-casing in one value.
      return std::string_view(s.def) == "true" ? std::pair<std::string, std::string>{"off", "false"}
                                                : std::pair<std::string, std::string>{" Yes ", "true"};
    // Blanks around a duration are trimmed. No row has 7s as its default, so the value can only
    // come from the variable.
    case Kind::kDuration: return {" 7s ", "7s"};
    // The environment reader accepts a sign and surrounding blanks, giving 42.
    case Kind::kInt: return {" +42 ", "42"};
  }
  // Each Kind returns inside the switch; this return only gives the function a value on the path
  // after it.
  return {};
}

// Like envProbe, but in the syntax of the command line, which differs from that of the
// environment.
std::pair<std::string, std::string> argProbe(const Setting& s) {
  switch (s.kind) {
    case Kind::kText: return {std::string("arg:") + s.flag, std::string("arg:") + s.flag};
    // The two kinds of switch differ only in how their variable is read; as flags they take the
    // same boolean words, among them "1" and "F".
    case Kind::kStrict:
    case Kind::kSwitch:
      return std::string_view(s.def) == "true" ? std::pair<std::string, std::string>{"F", "false"}
                                                : std::pair<std::string, std::string>{"1", "true"};
    // The duration is printed back in normal form, so 1h2m comes out with its zero seconds.
    case Kind::kDuration: return {"1h2m", "1h2m0s"};
    // Integer flags accept a base prefix: 0x10 is 16. The environment reader would refuse the same
    // text.
    case Kind::kInt: return {"0x10", "16"};
  }
  return {};
}

TEST(ConfigTest, EverySettingHasItsDefaultVariableAndFlag) {
  // Pins the number of rows, so that adding or dropping one here is a deliberate step. The usage
  // test compares the same rows with the flags that are really registered.
  ASSERT_EQ(std::size(kSettings), 70u);
  const std::string state = "/home/u/.korvane";

  // Defaults: nothing set but HOME.
  config defaults = mustParse({}, {{"HOME", "/home/u"}});
  // With only HOME set, the "@" defaults resolve below /home/u/.korvane and the others are the
  // built-in values.
  for (const Setting& s : kSettings) {
    EXPECT_EQ(fieldText(defaults, s.field), expectedDefault(s, state)) << s.flag;
  }
  // A policy path that is merely the default must not count as chosen by the user.
  EXPECT_FALSE(defaults.policyExplicit);

  // Every variable at once.
  Vars vars = {{"HOME", "/home/u"}};
  // All variables are set in a single parse, so a setting that picks up its neighbour's text
  // variable shows the neighbour's flag name.
  for (const Setting& s : kSettings) vars[s.env] = envProbe(s).first;
  config from_env = mustParse({}, vars);
  for (const Setting& s : kSettings) {
    EXPECT_EQ(fieldText(from_env, s.field), envProbe(s).second) << s.env;
  }

  // Every flag at once, over the variables: the command line wins.
  Args args;
  // The "-name=value" form is needed for the switches: in Go's flag syntax a switch takes no
  // separate value, so in "-trifecta F" the "F" would be the first plain word and would end the
  // parsing.
  for (const Setting& s : kSettings) args.push_back("-" + std::string(s.flag) + "=" + argProbe(s).first);
  // `vars` is passed again, so each flag has to beat a variable that holds a different value.
  config from_args = mustParse(args, vars);
  for (const Setting& s : kSettings) {
    EXPECT_EQ(fieldText(from_args, s.field), argProbe(s).second) << s.flag;
  }
}

TEST(ConfigTest, UsageListsEveryFlagInNameOrderWithDefaults) {
  const std::string usage = usageFor({{"HOME", "/home/u"}});
  // A wrong header is fatal here because the block splitting below relies on this layout.
  ASSERT_TRUE(usage.starts_with("Usage of quellor:\n"));
  // Split into one block per flag: "  -name type" and the indented help lines.
  std::vector<std::string> names;
  std::map<std::string, std::string> blocks;
  // The pieces are views into `usage`, which outlives the loop; what is kept is copied into
  // strings.
  for (std::string_view line : base::Split(usage, "\n")) {
    if (line.starts_with("  -")) {
      // Skips the two blanks and the dash. The name runs to the next blank, as in "  -listen
      // string"; a switch has no type word, so find returns npos and substr takes the rest of the
      // line.
      std::string_view head = line.substr(3);
      names.emplace_back(head.substr(0, head.find(' ')));
      blocks[names.back()] = std::string(line);
    } else if (!names.empty()) {
      // Help lines start with four blanks and a tab, so they fail the "  -" test and join the
      // block of the flag before them. The header comes before the first name and is skipped.
      blocks[names.back()] += "\n" + std::string(line);
    }
  }
  std::vector<std::string> want;
  for (const Setting& s : kSettings) want.emplace_back(s.flag);
  // Only the expected names are sorted. `names` keeps the printed order, so the comparison checks
  // the order as well as the set, and would also show a flag listed twice.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  for (const Setting& s : kSettings) {
    // For a flag missing from the usage, operator[] creates an empty block, and the starts_with
    // check below then fails instead of the lookup.
    const std::string& block = blocks[s.flag];
    // Both kinds of switch print no type word after the name.
    const char* type = s.kind == Kind::kText       ? " string"
                       : s.kind == Kind::kDuration ? " duration"
                       : s.kind == Kind::kInt      ? " int"
                                                   : "";
    EXPECT_TRUE(block.starts_with("  -" + std::string(s.flag) + type + "\n    \t")) << block;
    const std::string def = expectedDefault(s, "/home/u/.korvane");
    std::string shown;
    // Text defaults are shown in quotes, and an empty one is not shown at all.
    if (s.kind == Kind::kText && !def.empty()) shown = " (default " + base::Quote(def) + ")";
    // Other kinds are shown unquoted. A switch that defaults to false shows nothing, while
    // trifecta shows "(default true)". The duration and integer rows all have non-zero defaults,
    // so each of them must show one.
    if (s.kind != Kind::kText && def != "false") shown = " (default " + def + ")";
    if (shown.empty()) {
      EXPECT_EQ(block.find("(default"), std::string::npos) << block;
    } else {
      // The default closes the flag's help text, so it is looked for at the end of the block and
      // not just somewhere in it.
      EXPECT_TRUE(block.ends_with(shown)) << block;
    }
  }
}

TEST(ConfigTest, UsageNeverShowsCredentials) {
  // Variables become flag defaults, and usage prints defaults, so a credential set this way could
  // end up on the screen. Each credential here contains the word SECRET, which lets one search
  // cover all four; the listen address is there as an ordinary default that must still appear.
  const Vars vars = {{"HOME", "/home/u"},
                     {"KORVANE_ENROLLMENT_TOKEN", "enroll-SECRET-1"},
                     {"KORVANE_MCP_CREDENTIAL", "Authorization: Bearer SECRET-2"},
                     {"KORVANE_MEMORY_CREDENTIAL", "X-Api-Key: SECRET-3"},
                     {"KORVANE_POSTGRES_DSN", "postgres://u:SECRET-4@db/k"},
                     {"KORVANE_LISTEN", ":1234"}};
  const std::string usage = usageFor(vars);
  EXPECT_EQ(usage.find("SECRET"), std::string::npos) << usage;
  // Other defaults from the environment are still shown, and the credentials still apply.
  EXPECT_NE(usage.find("(default \":1234\")"), std::string::npos);
  // Hiding a value in the usage must not lose it: the parsed config still carries the credentials.
  config c = mustParse({}, vars);
  EXPECT_EQ(c.enrollmentToken, "enroll-SECRET-1");
  EXPECT_EQ(c.postgresDSN, "postgres://u:SECRET-4@db/k");
  // The same holds for the usage printed with a command-line error.
  std::string out;
  // A bad flag prints the usage by another path than -h, so that text is captured and searched
  // too.
  ASSERT_FALSE(
      parseConfig({"-bogus"}, fakeEnv(vars), [&](std::string_view t) { out += t; }).has_value());
  EXPECT_TRUE(out.starts_with("flag provided but not defined: -bogus\nUsage of quellor:\n"));
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
}

TEST(ConfigTest, EnvironmentReadersByKind) {
  // `get` returns the field as text, so one table can hold settings of four different types.
  struct Case {
    Vars vars;
    std::function<std::string(const config&)> get;
    std::string want;
    const char* what;
  };
  // Each of these four helpers turns a member pointer into a getter for the table. The inner
  // lambda copies `m`, since it is called long after the helper has returned.
  auto b = [](bool config::*m) { return [m](const config& c) { return std::string(c.*m ? "true" : "false"); }; };
  auto s = [](std::string config::*m) { return [m](const config& c) { return c.*m; }; };
  auto d = [](base::Duration config::*m) { return [m](const config& c) { return (c.*m).String(); }; };
  auto n = [](std::int64_t config::*m) { return [m](const config& c) { return std::to_string(c.*m); }; };
  // The variables follow rules that are easy to get wrong. KORVANE_TRIFECTA=on turns the feature
  // off, because only true, 1 and yes count as true. A lone "0" is a valid duration, but "30"
  // lacks a unit and falls back. 2562048h is 9223372800000000000 ns, just above the largest signed
  // 64-bit number, 9223372036854775807, so the default stays. For integers "010" is ten, not octal
  // eight, and 9223372036854775808 is one too large.
  const Case cases[] = {
      // Strict switches: exactly "true".
      {{{"KORVANE_NO_INJECTION_SCAN", "TRUE"}}, b(&config::noInjectionScan), "false", "strict TRUE"},
      {{{"KORVANE_NO_INJECTION_SCAN", " true"}}, b(&config::noInjectionScan), "false", "strict blank"},
      {{{"KORVANE_NO_INJECTION_SCAN", "1"}}, b(&config::noInjectionScan), "false", "strict 1"},
      {{{"KORVANE_INSECURE_OPERATOR_OPEN", "true"}}, b(&config::operatorOpen), "false", "not its variable"},
      {{{"KORVANE_OPERATOR_OPEN", "true"}}, b(&config::operatorOpen), "true", "operator open"},
      // Switches: true, 1 or yes in any case with blanks; any other non-blank value is false.
      {{{"KORVANE_NO_CLOAK", "TRUE"}}, b(&config::noCloak), "true", "switch TRUE"},
      {{{"KORVANE_NO_CLOAK", " yes "}}, b(&config::noCloak), "true", "switch yes"},
      {{{"KORVANE_NO_CLOAK", "1"}}, b(&config::noCloak), "true", "switch 1"},
      {{{"KORVANE_TRIFECTA", "on"}}, b(&config::trifectaEnabled), "false", "switch on"},
      {{{"KORVANE_TRIFECTA", "false"}}, b(&config::trifectaEnabled), "false", "switch false"},
      {{{"KORVANE_TRIFECTA", "  \t"}}, b(&config::trifectaEnabled), "true", "switch blank"},
      {{{"KORVANE_TRIFECTA", ""}}, b(&config::trifectaEnabled), "true", "switch empty"},
      // Text: used untrimmed once not blank.
      {{{"KORVANE_LISTEN", " :8181"}}, s(&config::listen), " :8181", "text untrimmed"},
      {{{"KORVANE_LISTEN", "   "}}, s(&config::listen), ":8080", "text blank"},
      {{{"KORVANE_EVENT_LOG", ""}, {"KORVANE_HOME", "/k"}}, s(&config::eventLogPath), "/k/events.jsonl", "event log empty"},
      {{{"KORVANE_EVENT_LOG", " \n"}, {"KORVANE_HOME", "/k"}}, s(&config::eventLogPath), "/k/events.jsonl", "event log blank"},
      // Durations: trimmed, with units only.
      {{{"KORVANE_AUDIT_CHECKPOINT_INTERVAL", "30"}}, d(&config::auditCheckpointInterval), "1h0m0s", "no unit"},
      {{{"KORVANE_AUDIT_CHECKPOINT_INTERVAL", "30s"}}, d(&config::auditCheckpointInterval), "30s", "seconds"},
      {{{"KORVANE_AUDIT_CHECKPOINT_INTERVAL", "\t1.5h "}}, d(&config::auditCheckpointInterval), "1h30m0s", "trimmed"},
      {{{"KORVANE_AUDIT_CHECKPOINT_INTERVAL", " "}}, d(&config::auditCheckpointInterval), "1h0m0s", "blank"},
      {{{"KORVANE_TRIFECTA_TTL", "0"}}, d(&config::trifectaTTL), "0s", "lone zero"},
      {{{"KORVANE_TRIFECTA_TTL", "-5m"}}, d(&config::trifectaTTL), "-5m0s", "negative"},
      {{{"KORVANE_UPSTREAM_TIMEOUT", "2562048h"}}, d(&config::upstreamTimeout), "30s", "overflow"},
      // Integers: plain decimal only in the environment.
      {{{"KORVANE_TRAFFIC_SUGGESTION_MIN_DENIES", "0x10"}}, n(&config::trafficSuggestionMinDenies), "5", "hex"},
      {{{"KORVANE_TRAFFIC_SUGGESTION_MIN_DENIES", "010"}}, n(&config::trafficSuggestionMinDenies), "10", "leading zero"},
      {{{"KORVANE_TRAFFIC_SUGGESTION_MIN_DENIES", "1_0"}}, n(&config::trafficSuggestionMinDenies), "5", "underscore"},
      {{{"KORVANE_TRAFFIC_SUGGESTION_MIN_DENIES", "-3"}}, n(&config::trafficSuggestionMinDenies), "-3", "negative"},
      {{{"KORVANE_TRAFFIC_SUGGESTION_MIN_DENIES", "9223372036854775808"}}, n(&config::trafficSuggestionMinDenies), "5", "overflow"},
      {{{"KORVANE_TRAFFIC_SUGGESTION_MIN_DENIES", "2.0"}}, n(&config::trafficSuggestionMinDenies), "5", "fraction"},
  };
  // Each row is parsed with only its own variables, so nothing carries over from one row to the
  // next.
  for (const Case& c : cases) {
    EXPECT_EQ(c.get(mustParse({}, c.vars)), c.want) << c.what;
  }
  // The command line reads base prefixes the environment refuses.
  EXPECT_EQ(mustParse({"-traffic-suggestion-min-denies", "0x10"}, {}).trafficSuggestionMinDenies, 16);
  // 0b11 is binary for 3.
  EXPECT_EQ(mustParse({"-traffic-suggestion-min-denies=0b11"}, {}).trafficSuggestionMinDenies, 3);
}

TEST(ConfigTest, ReaderFunctions) {
  // "B" holds a real word with blanks around it, while "BL" holds nothing but blanks. "NONE" is
  // left out on purpose, to stand for an unset variable.
  const Environ e = fakeEnv({{"T", " x "}, {"B", " blank "}, {"BL", "  "}, {"Y", "YES"},
                             {"D", " 90s "}, {"BAD", "90"}, {"I", " 12 "}, {"IX", "0x1"}});
  // Trimming only decides whether the value counts as blank; the value itself is returned with its
  // blanks.
  EXPECT_EQ(env(e, "T", "d"), " x ");
  EXPECT_EQ(env(e, "BL", "d"), "d");
  EXPECT_EQ(env(e, "NONE", "d"), "d");
  EXPECT_TRUE(envBool(e, "Y", false));
  // A non-blank word that is not a true word gives false even when the default is true; two
  // blanks, in the case after it, keep the default.
  EXPECT_FALSE(envBool(e, "B", true));
  EXPECT_TRUE(envBool(e, "BL", true));
  EXPECT_FALSE(envBool(e, "NONE", false));
  EXPECT_EQ(durationEnv(e, "D", base::kSecond), base::kSecond * 90);
  EXPECT_EQ(envDuration(e, "D", base::kSecond), base::kSecond * 90);
  // "90" has no unit, so it does not parse and the default of one second is returned without an
  // error.
  EXPECT_EQ(durationEnv(e, "BAD", base::kSecond), base::kSecond);
  EXPECT_EQ(envDuration(e, "BL", base::kSecond), base::kSecond);
  EXPECT_EQ(intEnv(e, "I", 5), 12);
  // Hexadecimal is refused here, although the flag for the same setting would accept it.
  EXPECT_EQ(intEnv(e, "IX", 5), 5);
  EXPECT_EQ(intEnv(e, "NONE", 5), 5);

  using L = std::vector<std::string>;
  // The pieces are " a", " b ", "", "c", "a" and " ". Trimming empties the third and the last,
  // which are dropped; the second "a" stays.
  EXPECT_EQ(splitList(" a, b ,,c,a , "), (L{"a", "b", "c", "a"}));
  EXPECT_EQ(splitList(""), L{});
  // Separators with only blanks between them give an empty list, not a list of empty strings.
  EXPECT_EQ(splitList(" , ,"), L{});
  EXPECT_EQ(splitList("one"), L{"one"});
}

TEST(ConfigTest, StateDirectory) {
  struct Case {
    Vars vars;
    std::string want;
  };
  // KORVANE_HOME wins over HOME once it has something left after trimming. A trailing slash on
  // HOME, or HOME being the root, must not produce a double slash. An unset, empty or blank HOME
  // falls through to the relative directory.
  const Case cases[] = {
      {{{"KORVANE_HOME", " /srv/k "}, {"HOME", "/home/u"}}, "/srv/k"},
      {{{"KORVANE_HOME", "  "}, {"HOME", "/home/u/"}}, "/home/u/.korvane"},
      {{{"HOME", "/"}}, "/.korvane"},
      {{{"HOME", " "}}, ".korvane"},
      {{{"HOME", ""}}, ".korvane"},
      {{}, ".korvane"},
  };
  for (const Case& c : cases) EXPECT_EQ(korvaneStateDir(fakeEnv(c.vars)), c.want);

  // Without a home directory the defaults follow the relative state directory.
  config c = mustParse({}, {});
  EXPECT_EQ(c.eventLogPath, ".korvane/events.jsonl");
  EXPECT_EQ(c.policyStoreDir, ".korvane/policy-store");
  EXPECT_EQ(c.agentTokenFile, ".korvane/korvane-agent-token");
  // KORVANE_HOME is trimmed; joined paths are cleaned.
  c = mustParse({}, {{"KORVANE_HOME", " /srv//k/./ "}});
  // After trimming, "/srv//k/./" is joined with the file name, and the join removes the double
  // slash and the "." element.
  EXPECT_EQ(c.cloakKey, "/srv/k/korvane-cloak.key");
}

TEST(ConfigTest, PathHelpersCleanLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A ".." cancels the element before it; what is left over depends on the kind of path.
  // "a/b/../../.." uses up both names and keeps one "..", since a relative path may climb above
  // its start, whereas "/../a" drops it, since nothing lies above the root.
  const Case cases[] = {
      {"", "."},         {".", "."},         {"/", "/"},          {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},  {"a/../b", "b"},    {"../a/..", ".."},   {"/../a", "/a"},
      {"a/b/../../..", ".."}, {"./", "."},  {"abc/def/..", "abc"}, {"/a/b/c/../../d", "/a/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  // The join comes before the cleaning, so "a/../b" collapses to "b" and the second element can
  // climb out of the first.
  EXPECT_EQ(joinPath("a/", "../b"), "b");
  // With no elements left the result stays empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(ConfigTest, CommandLineAndPolicyExplicit) {
  // Parsing stops at the first word that is no flag.
  config c = mustParse({"-listen", ":7000", "serve", "-admin-listen", ":7001"}, {});
  // "serve" ends the flags, so -listen before it applies, while -admin-listen after it is not read
  // and keeps its default.
  EXPECT_EQ(c.listen, ":7000");
  EXPECT_EQ(c.adminListen, ":9090");

  // An empty value on the command line really clears the setting, where an empty variable would
  // leave the default in place.
  EXPECT_EQ(mustParse({"-event-log="}, {{"KORVANE_EVENT_LOG", "/x.jsonl"}}).eventLogPath, "");
  // The last use of a repeated flag wins. One or two dashes and both ways of giving the value are
  // mixed here on purpose.
  EXPECT_EQ(mustParse({"-listen=:1", "--listen", ":2"}, {}).listen, ":2");

  struct Case {
    Args args;
    Vars vars;
    bool want;
  };
  // What counts is that a policy was given, not what it says: "-policy=" is explicit although the
  // path is empty. A blank variable counts as not set.
  const Case cases[] = {
      {{"-policy="}, {}, true},
      {{"-policy", "/p.yaml"}, {}, true},
      {{}, {{"KORVANE_POLICY", "/p.yaml"}}, true},
      {{}, {{"KORVANE_POLICY", " \t"}}, false},
      {{}, {}, false},
      {{"-grants=/g.yaml"}, {}, false},
      {{"word", "-policy=/p.yaml"}, {}, false},  // after parsing stopped
  };
  for (const Case& k : cases) {
    EXPECT_EQ(mustParse(k.args, k.vars).policyExplicit, k.want) << base::Join(k.args, " ");
  }
}

TEST(ConfigTest, AHelpFlagAfterTheFlagsStoppedIsStillHelp) {
  // Help is looked for among all the words left after parsing stopped, not just the next one, and
  // in each spelling with one or two dashes.
  for (const Args& args : {Args{"audit", "-h"}, Args{"audit", "list", "--help"},
                           Args{"-listen", ":1", "x", "-help"}, Args{"x", "--h"}}) {
    std::string out;
    base::Result<config> r = parseConfig(args, fakeEnv({}), [&](std::string_view t) { out += t; });
    ASSERT_FALSE(r.has_value()) << base::Join(args, " ");
    EXPECT_TRUE(base::Is(r.error(), ErrHelp)) << base::Join(args, " ");
    EXPECT_TRUE(out.starts_with("Usage of quellor:\n")) << out;
  }
  // After "--", and as a flag's value, it is a plain word.
  EXPECT_EQ(mustParse({"audit", "--", "-h"}, {}).listen, ":8080");
  // A flag that needs a value takes the next word whatever it looks like, so this "-h" becomes the
  // node name and no help request is seen.
  EXPECT_EQ(mustParse({"-node-name", "-h"}, {}).nodeName, "-h");
}

TEST(ConfigTest, ParseErrorsAreGoTexts) {
  struct Case {
    Args args;
    std::string message;
  };
  // The flag syntax is narrower than the environment's in one place: "yes" is an error for
  // -no-cloak but true in KORVANE_NO_CLOAK. A bad value also fails the parse here, where a bad
  // variable quietly gives the default.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-trifecta-ttl=10"}, "invalid value \"10\" for flag -trifecta-ttl: parse error"},
      {{"-traffic-suggestion-min-denies=1e3"},
       "invalid value \"1e3\" for flag -traffic-suggestion-min-denies: parse error"},
      {{"-no-cloak=yes"}, "invalid boolean value \"yes\" for -no-cloak: parse error"},
      {{"---listen=x"}, "bad flag syntax: ---listen=x"},
  };
  for (const Case& c : cases) {
    std::string out;
    base::Result<config> r = parseConfig(c.args, fakeEnv({}), [&](std::string_view t) { out += t; });
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // The output has the error line first and then the usage, whose first entry is -admin-listen
    // because flags are listed by name. The message in the returned error is the same line without
    // its newline.
    EXPECT_TRUE(out.starts_with(c.message + "\nUsage of quellor:\n  -admin-listen string\n")) << out;
  }
}

TEST(ConfigDeathTest, LoadConfigExitStatuses) {
  const Environ e = fakeEnv({});
  // EXPECT_EXIT runs the call in a child process, so ending the process does not end the test run.
  // The pattern is matched against what the child wrote on standard error.
  EXPECT_EXIT(loadConfig({"-nope"}, e), testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of quellor:\n  -admin-listen string\n");
  EXPECT_EXIT(loadConfig({"-escalation-timeout", "soon"}, e), testing::ExitedWithCode(2),
              "^invalid value \"soon\" for flag -escalation-timeout: parse error\n");
  EXPECT_EXIT(loadConfig({"--help"}, e), testing::ExitedWithCode(0),
              "^Usage of quellor:\n  -admin-listen string\n");
  EXPECT_EXIT(loadConfig({"-h"}, e), testing::ExitedWithCode(0), "upstream-timeout duration");
  // Help after the word that ended the flags is still help: no node starts.
  EXPECT_EXIT(loadConfig({"audit", "-h"}, e), testing::ExitedWithCode(0),
              "^Usage of quellor:\n  -admin-listen string\n");
  // On success loadConfig must return and write nothing, as the "^$" pattern demands. The child
  // then reports through its own status: 3 means the listen address was read, 4 that it was not.
  // Neither is a status loadConfig uses to end the process.
  EXPECT_EXIT(
      {
        config c = loadConfig({"-listen=:1"}, e);
        std::exit(c.listen == ":1" ? 3 : 4);
      },
      testing::ExitedWithCode(3), "^$");
}

TEST(ConfigTest, FixTimerPeriods) {
  // Two periods come from flags and one from a variable, as the repair looks at the final value
  // and not at where it came from.
  config c = mustParse({"-audit-checkpoint-interval=0", "-policy-sync-interval=-2s"},
                       {{"KORVANE_TELEMETRY_FLUSH_INTERVAL", "0s"}});
  // The warnings come in a fixed order and quote the rejected value, which therefore has to be
  // formatted before it is overwritten.
  EXPECT_EQ(fixTimerPeriods(c),
            (std::vector<std::string>{
                "-audit-checkpoint-interval must be positive (got 0s); using the default 1h0m0s",
                "-policy-sync-interval must be positive (got -2s); using the default 15s",
                "-telemetry-flush-interval must be positive (got 0s); using the default 10s"}));
  // The config itself is changed in place, to the built-in defaults. The traffic suggestion
  // interval was already positive, so it keeps its hour and gets no warning.
  EXPECT_EQ(c.auditCheckpointInterval, base::kHour);
  EXPECT_EQ(c.syncInterval, base::kSecond * 15);
  EXPECT_EQ(c.telemetryFlush, base::kSecond * 10);
  EXPECT_EQ(c.trafficSuggestionInterval, base::kHour);

  // 1ns is the smallest positive duration and must pass unchanged, so the limit lies exactly at
  // zero.
  c = mustParse({"-traffic-suggestion-interval=1ns", "-trifecta-ttl=0", "-upstream-timeout=0"}, {});
  EXPECT_TRUE(fixTimerPeriods(c).empty());
  EXPECT_EQ(c.trafficSuggestionInterval, base::kNanosecond);
  // Settings where zero has a meaning of their own are left alone.
  EXPECT_EQ(c.trifectaTTL, base::Duration(0));
  EXPECT_EQ(c.upstreamTimeout, base::Duration(0));

  c = mustParse({"-traffic-suggestion-interval=-1h"}, {});
  EXPECT_EQ(fixTimerPeriods(c),
            std::vector<std::string>{"-traffic-suggestion-interval must be positive (got -1h0m0s); "
                                     "using the default 1h0m0s"});
}

// A temporary directory removed at the end, with the umask set for the test.
class DirsTest : public testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template must be a writable array. Fixing
  // the umask at 022 keeps the directory modes independent of the shell that started the tests.
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_umask_ = ::umask(022);
  }
  // The umask belongs to the whole process, so it has to be put back or the tests that follow
  // would inherit it.
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(root_);
  }
  // Gives the permission bits with the setuid, setgid and sticky bits, but without the file type.
  // A path that cannot be read gives 0, which matches none of the expected modes.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // False both for a missing path and for one that is not a directory.
  static bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string root_;
  // The mask in force before SetUp, returned by umask when it sets the new one.
  mode_t old_umask_ = 0;
};

TEST_F(DirsTest, DefaultsCreateTheStateDirectoryAndItsTwoSubdirectories) {
  // The state directory does not exist yet, so it has to be created as the missing parent of the
  // policy store.
  config c = mustParse({}, {{"KORVANE_HOME", root_ + "/state"}});
  ASSERT_TRUE(ensureConfigDirs(c).has_value());
  for (const char* dir : {"/state", "/state/policy-store", "/state/suggestions"}) {
    EXPECT_TRUE(isDir(root_ + dir)) << dir;
    EXPECT_EQ(modeOf(root_ + dir), 0700u) << dir;
  }
  std::vector<std::string> entries;
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/state")) {
    entries.push_back(entry.path().filename());
  }
  std::sort(entries.begin(), entries.end());
  // Exactly two entries: the directories for the state files are made, but none of the files.
  EXPECT_EQ(entries, (std::vector<std::string>{"policy-store", "suggestions"}));
  // A second start finds everything in place.
  EXPECT_TRUE(ensureConfigDirs(c).has_value());
}

TEST_F(DirsTest, NewDirectoriesAre0700WhateverTheUmaskAndExistingKeepTheirMode) {
  ::umask(0277);  // would leave mkdir's 0700 as 0500
  ASSERT_EQ(::mkdir((root_ + "/kept").c_str(), 0755), 0);
  // Under this umask mkdir turns 0755 into 0500, so the mode is set again with chmod, which
  // ignores the umask.
  ASSERT_EQ(::chmod((root_ + "/kept").c_str(), 0755), 0);
  // The lines below override each path that defaults to the state directory. "unused" must then
  // never be created, which the last check confirms.
  config c = mustParse({}, {{"KORVANE_HOME", root_ + "/unused"}});
  // A missing directory inside an existing one: "store" gets 0700, while its parent keeps 0755.
  c.policyStoreDir = root_ + "/kept/store";
  c.suggestionsDir = root_ + "/kept";
  // Two levels are missing. With "logs" left at 0500, an ordinary user could not create "deep"
  // inside it, so each level needs its mode before the next one is made.
  c.eventLogPath = root_ + "/logs/deep/events.jsonl";
  c.cloakStore = "bare-name.json";  // no directory part: nothing to create
  c.cloakKey = root_ + "/logs/deep/../deep/cloak.key";  // the same directory, cleaned
  c.auditSigningKeyFile = root_ + "/keys/audit.key";
  // An empty path names no file, so there is no directory to create for it.
  c.saltFile = "";
  // Shares its directory with the audit key and the agent token, so the later ones find it already
  // there.
  c.nodeOpTokenFile = root_ + "/keys/op";
  c.agentTokenFile = root_ + "/keys/agent";
  c.connectionFile = "";
  ASSERT_TRUE(ensureConfigDirs(c).has_value());
  EXPECT_EQ(modeOf(root_ + "/kept"), 0755u);
  for (const char* dir : {"/kept/store", "/logs", "/logs/deep", "/keys"}) {
    EXPECT_EQ(modeOf(root_ + dir), 0700u) << dir;
  }
  EXPECT_FALSE(isDir(root_ + "/unused"));
}

TEST_F(DirsTest, FileInTheWayStopsWithCreateError) {
  // A regular file where a directory is needed; mkdir cannot replace it or create anything below
  // it.
  ASSERT_TRUE(base::WriteFileMode(root_ + "/blocker", "x", 0600).has_value());
  config c = mustParse({}, {{"KORVANE_HOME", root_ + "/state"}});
  c.suggestionsDir = root_ + "/blocker/suggestions";
  base::Status st = ensureConfigDirs(c);
  ASSERT_FALSE(st.has_value());
  // The outer part names the directory that was wanted, the inner part the parent at which
  // creation failed.
  EXPECT_EQ(st.error().message(), "create " + root_ + "/blocker/suggestions: mkdir " + root_ +
                                      "/blocker: not a directory");
  // The policy store came first and stays; the state directory of the files after it is not
  // reached.
  EXPECT_TRUE(isDir(root_ + "/state/policy-store"));
  // Now the state directory itself is the file, so the first directory in the order, the policy
  // store, is already the one reported.
  c = mustParse({}, {{"KORVANE_HOME", root_ + "/blocker"}});
  st = ensureConfigDirs(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "create " + root_ + "/blocker/policy-store: mkdir " + root_ +
                                      "/blocker: not a directory");
}

}  // namespace
}  // namespace korvane::cmd
