// The node daemon seen from outside: the built quellor started as a process on a temporary
// KORVANE_HOME, driven through its ports, its signals and its files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "db/testing/silent_listener.h"
#include "harness.h"
#include "json/document.h"

namespace korvane::e2e {
namespace {

// Allows by default and denies tool_call on delete_repo, so one allowed and one refused call are
// enough to tell that it is in force. The text ends with a newline inside the rules list; the next
// two policies append further items at the same two-space indentation, so nothing may follow the
// list here.
const std::string kPolicyV1 = R"(version: "1.0"
id: e2e-hooks
name: end-to-end hooks
default_decision: allow
rules:
  - id: no-delete
    when:
      action_types: [tool_call]
      targets: [delete_repo]
    decision: deny
    reason: destructive
)";

// The first policy plus a rule against search. Under version 1 search falls through to the default
// and is allowed, under this text it is denied, so the answer to one search call shows which of
// the two the node is enforcing.
const std::string kPolicyV2 = kPolicyV1 + R"(  - id: no-search
    when:
      targets: [search]
    decision: deny
    reason: searching is off
)";

// Valid up to its last rule, whose decision "maybe" the node must refuse. That rule targets
// read_file, which the other rules leave alone: if part of a rejected file were taken over, a
// read_file call could show it.
const std::string kPolicyInvalid = kPolicyV2 + R"(  - id: undecided
    when:
      targets: [read_file]
    decision: maybe
)";

// ---- small helpers ----

::testing::AssertionResult HasLine(Daemon& d, const std::string& pattern, std::string_view what,
                                   Timeout timeout = 30s, std::size_t from = 0) {
  // `from` is a log line index. A caller waiting for the effect of a signal passes the line count
  // taken before sending it, so that a similar line from an earlier step cannot satisfy the wait.
  if (d.process().WaitForMatch(pattern, timeout, from)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no log line " << what << "; the log:\n"
                                       << d.Transcript();
}

::testing::AssertionResult HasMessage(Daemon& d, std::string_view message, Timeout timeout = 30s,
                                      std::size_t from = 0) {
  // Takes the message as plain text and leaves the pattern to Logged. Callers that need wildcards
  // go to HasLine with LogLine instead and must quote the variable parts, such as paths and
  // addresses, themselves.
  return HasLine(d, Logged(message), message, timeout, from);
}

// The string at `path` (object keys) in a JSON text; "" when absent.
std::string JsonString(const std::string& text, std::initializer_list<std::string_view> path) {
  // Text that does not parse gives "" just like a missing key, so a comparison with a non-empty
  // value fails in both cases, and the callers add the body to the failure message to tell them
  // apart.
  base::Result<json::Document> doc = json::Parse(std::string_view(text));
  if (!doc) return {};
  json::View v = doc->root();
  for (std::string_view key : path) {
    std::optional<json::View> next = v.Find(key);
    if (!next) return {};
    v = *next;
  }
  // A value that is not a string comes back as its raw JSON text: a number 2 reads as "2", which
  // is how policy_version can be compared with a string.
  return v.is_string() ? v.GetString() : std::string(v.raw());
}

// Records a failure and returns null instead of using ASSERT, which does not compile in a function
// that returns a value. Each caller therefore has to follow with ASSERT_TRUE on the pointer before
// using it.
std::unique_ptr<Daemon> MustStart(DaemonOptions options) {
  base::Result<std::unique_ptr<Daemon>> d = Daemon::Start(std::move(options));
  if (!d) {
    ADD_FAILURE() << "quellor did not start: " << d.error().message();
    return nullptr;
  }
  return std::move(*d);
}

// When the node starts but does not become ready, the handle is dropped on the way out and the
// caller gets null, the same as for a failed start. Tests that expect an early exit or a partly
// working node use MustStart instead.
std::unique_ptr<Daemon> MustStartReady(DaemonOptions options) {
  std::unique_ptr<Daemon> d = MustStart(std::move(options));
  if (!d) return nullptr;
  base::Status ready = d->WaitReady();
  if (!ready) {
    ADD_FAILURE() << ready.error().message();
    return nullptr;
  }
  return d;
}

// ExpectStoppedCleanly expects the orderly end of a stop (`st`, what Daemon::Stop returned):
// "shutting down" logged after line `mark`, and exit status 0.
void ExpectStoppedCleanly(Daemon& d, const std::optional<ExitStatus>& st, std::size_t mark) {
  // ASSERT leaves this function, not the test that called it. It has to come first because the
  // next line dereferences the optional, which is empty when the wait ran out.
  ASSERT_TRUE(st) << "quellor did not stop within a minute of SIGTERM; the log:\n"
                  << d.Transcript();
  EXPECT_TRUE(st->Is(0)) << st->String() << "; the log:\n" << d.Transcript();
  // IndexOf gives -1 when no line from `mark` on contains the text, so any index from 0 up counts
  // as found.
  EXPECT_GE(d.process().IndexOf("shutting down", mark), 0) << d.Transcript();
}

// StopCleanly sends SIGTERM and expects the orderly end.
void StopCleanly(Daemon& d) {
  // The count must be taken before the signal goes out; taken afterwards, it could already include
  // the "shutting down" line, and the search from the mark would miss it.
  const std::size_t mark = d.process().LineCount();
  std::optional<ExitStatus> st = d.Stop(60s);
  ExpectStoppedCleanly(d, st, mark);
}

// Gives 0 when stat fails, so a missing file fails a comparison with 0600. The mask drops the file
// type but keeps the set-id and sticky bits along with the permissions: a regular file with
// st_mode 0100600 yields 0600, and any extra bit makes the comparison fail.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An unreadable file and an empty one both read as "". The tests compare the result with non-empty
// text, so either case fails there.
std::string RawFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text ? *text : std::string();
}

bool IsNodeToken(const std::string& t) { return Matches(t, "[0-9a-f]{64}"); }

// A port that another socket listens on (it accepts and never answers).
using TakenPort = db::testing::SilentListener;
std::string AddressOf(const TakenPort& p) { return LoopbackAddress(p.port()); }

// ---- the harness itself ----

// What every child gets, on both ways of starting one (posix_spawn, and fork for a resource
// limit): only the given environment and PATH, standard input as given, its output captured,
// default signal dispositions and an empty signal mask.
TEST(HarnessTest, ChildrenStartClean) {
  for (const std::optional<rlim_t> limit : {std::optional<rlim_t>(), std::optional<rlim_t>(64)}) {
    SCOPED_TRACE(limit ? "with a descriptor limit" : "without a limit");
    SpawnOptions options;
    // cat sends standard input back on standard output, while everything else goes to standard
    // error, which therefore has four lines: the two variables, the descriptor limit, and the
    // blocked and ignored signal masks. HOME must print as empty, since the parent's environment
    // is not to leak in. Exit status 3 shows that the child's own status is passed on, as neither
    // success nor an ordinary failure would give it.
    options.args = {"-c",
                    "cat; echo \"[$GIVEN][${HOME:-}]\" >&2; ulimit -n >&2; "
                    "grep -E '^Sig(Blk|Ign):' /proc/self/status >&2; exit 3"};
    options.env = {{"GIVEN", "yes"}};
    options.stdin_data = "some input\n";
    options.max_open_files = limit;
    base::Result<RunResult> r = e2e::Run("/bin/sh", options, 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.Is(3)) << r->status.String();
    EXPECT_EQ(r->out, "some input\n");
    ASSERT_EQ(r->lines.size(), 4u) << r->err;
    EXPECT_EQ(r->lines[0], "[yes][]");
    // Without a limit the child inherits whatever the machine sets, so there is no fixed number to
    // compare with.
    if (limit) {
      EXPECT_EQ(r->lines[1], "64");
    }
    // Signals 32 and 33 belong to the C library, which sets them up itself in every program (its
    // posix_spawn hands them over ignored); every other signal must be at its default.
    constexpr std::uint64_t kLibcSignals = 0x180000000;
    for (std::size_t i : {2u, 3u}) {
      const std::size_t tab = r->lines[i].find('\t');
      ASSERT_NE(tab, std::string::npos) << r->lines[i];
      EXPECT_EQ(std::stoull(r->lines[i].substr(tab + 1), nullptr, 16) & ~kLibcSignals, 0u)
          << r->lines[i];
    }
  }
}

// ---- hooks, SIGHUP and shutdown ----

// One hook call and what it must be answered; every call, refused ones included, is one event.
struct HookCall {
  std::string tool;
  // Whether the call carried the agent token. If not, the answer is checked for status 401 alone,
  // and `decision` is then compared just with the logged event.
  bool authenticated;
  std::string decision;  // of the answer and of the event
  std::string rule;      // rule_id of the answer ("" to skip)
};

// One daemon goes through all the steps in order, and each depends on the state the previous one
// left: version 2 is installed first, and the later reloads must all leave it in force. Every hook
// call is noted in `calls`, which after the exit is compared one by one with the audit log. A call
// added anywhere must therefore go through the `call` lambda, or the event counts no longer agree.
TEST(DaemonTest, HookDecisionsSighupReloadsAndOrderlyShutdown) {
  TempDir home;
  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicyV1));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy};
  // The options are passed by copy because the same home and arguments serve the second start at
  // the end of the test.
  std::unique_ptr<Daemon> d = MustStartReady(options);
  ASSERT_TRUE(d);
  Process& p = d->process();
  EXPECT_TRUE(HasMessage(
      *d, "policy store " + home.File("policy-store") + " at v1 (policy \"e2e-hooks\")"));
  const std::string token = d->AgentToken();
  ASSERT_TRUE(IsNodeToken(token)) << token;

  std::vector<HookCall> calls;
  // Notes the expected event, sends the hook call and checks the answer. The ASSERT inside leaves
  // just the lambda, so after a failed request the test carries on with its next step.
  auto call = [&](const std::string& tool, std::string_view with_token, std::string decision,
                  std::string rule) {
    SCOPED_TRACE("hook call for " + tool);
    const bool authenticated = with_token == token;
    // Noted before the request is sent and whatever its outcome, so that the order of `calls` is
    // the order in which the events should appear in the log.
    calls.push_back({tool, authenticated, decision, rule});
    base::Result<HttpResponse> r = d->Hook(tool, with_token);
    ASSERT_TRUE(r) << r.error().message();
    if (!authenticated) {
      EXPECT_EQ(r->status, 401) << r->body;
      return;
    }
    // A denial is status 403 with its fields nested under "korvane"; any other decision is status
    // 200 with the same fields at the top level. That is why the two branches look up different
    // paths.
    if (decision == "deny") {
      EXPECT_EQ(r->status, 403) << r->body;
      EXPECT_EQ(JsonString(r->body, {"korvane", "decision"}), "deny") << r->body;
      if (!rule.empty()) {
        EXPECT_EQ(JsonString(r->body, {"korvane", "rule_id"}), rule) << r->body;
      }
      EXPECT_FALSE(JsonString(r->body, {"korvane", "event_id"}).empty()) << r->body;
    } else {
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
      EXPECT_EQ(JsonString(r->body, {"decision"}), decision) << r->body;
      if (!rule.empty()) {
        EXPECT_EQ(JsonString(r->body, {"rule_id"}), rule) << r->body;
      }
      EXPECT_FALSE(JsonString(r->body, {"event_id"}).empty()) << r->body;
    }
  };
  // A failed request returns its error text in place of a version, so the comparison fails and
  // prints the reason.
  auto policy_version = [&] {
    base::Result<HttpResponse> r = d->http().Get(d->AdminURL("/status"));
    return r ? JsonString(r->body, {"policy_version"}) : r.error().message();
  };

  call("delete_repo", token, "deny", "no-delete");
  call("search", token, "allow", "");
  call("search", "", "deny", "");
  call("search", std::string(64, '0'), "deny", "");

  {
    SCOPED_TRACE("a changed, valid policy file");
    const std::size_t mark = p.LineCount();
    ASSERT_TRUE(WriteText(policy, kPolicyV2));
    ASSERT_TRUE(p.Signal(SIGHUP));
    EXPECT_TRUE(HasMessage(*d, "policy -> v2 by sighup: policy file reload", 30s, mark));
    // The same call was allowed under version 1, so the denial by no-search shows that the new
    // rules are applied, beyond the reload having been logged.
    call("search", token, "deny", "no-search");
    // A changed file has to be reported as a new version and not as a refresh of the stored one;
    // the step with added white space below expects the reverse.
    EXPECT_EQ(p.IndexOf("policy refreshed", mark), -1) << d->Transcript();
    EXPECT_EQ(policy_version(), "2");
  }
  {
    SCOPED_TRACE("a policy file that does not validate");
    const std::size_t mark = p.LineCount();
    ASSERT_TRUE(WriteText(policy, kPolicyInvalid));
    ASSERT_TRUE(p.Signal(SIGHUP));
    EXPECT_TRUE(HasLine(*d,
                        LogLine("policy reload REJECTED, keeping current policy: policystore: "
                                "rejected invalid policy: .*invalid decision.*"),
                        "REJECTED (invalid decision)", 30s, mark));
    // Three calls show that version 2 is still whole: its own rule and the one from version 1
    // still deny, and read_file, named just in the rejected text, still falls to the default.
    call("search", token, "deny", "no-search");
    call("delete_repo", token, "deny", "no-delete");
    call("read_file", token, "allow", "");
    EXPECT_EQ(policy_version(), "2");
  }
  {
    SCOPED_TRACE("a policy file that is gone");
    const std::size_t mark = p.LineCount();
    // The file is removed rather than changed, so the reload fails at reading, before there is any
    // text to validate. The previous policy must stay in force here too.
    ASSERT_EQ(::unlink(policy.c_str()), 0);
    ASSERT_TRUE(p.Signal(SIGHUP));
    EXPECT_TRUE(HasLine(*d,
                        LogLine("policy reload REJECTED, keeping current policy: read " +
                                RegexQuote(policy) + ": .*"),
                        "REJECTED (read failure)", 30s, mark));
    call("search", token, "deny", "no-search");
  }
  {
    SCOPED_TRACE("the current version again, with white space around it");
    const std::size_t mark = p.LineCount();
    // Writes the file anew, since the step before removed it. Blank lines in front and behind must
    // not count as a change: the store stays at version 2 and no "policy -> v3" line appears.
    ASSERT_TRUE(WriteText(policy, "\n\n" + kPolicyV2 + "\n   \n"));
    ASSERT_TRUE(p.Signal(SIGHUP));
    EXPECT_TRUE(HasMessage(*d, "policy refreshed from store v2", 30s, mark));
    EXPECT_EQ(p.IndexOf("policy -> v3", mark), -1) << d->Transcript();
    call("search", token, "deny", "no-search");
    EXPECT_EQ(policy_version(), "2");
  }
  {
    SCOPED_TRACE("SIGTERM, then a second one during the shutdown");
    const std::size_t mark = p.LineCount();
    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_TRUE(HasMessage(*d, "shutting down", 30s, mark));
    // Sent once the shutdown is known to be under way. The result is not checked, because the
    // process may have finished by then; what counts is that the exit status below is still 0 and
    // not death by a signal.
    p.Signal(SIGTERM);
    std::optional<ExitStatus> st = p.WaitExit(60s);
    ASSERT_TRUE(st) << "no exit within a minute; the log:\n" << d->Transcript();
    EXPECT_TRUE(st->Is(0)) << st->String() << "; the log:\n" << d->Transcript();
  }

  const std::string log = home.File("events.jsonl");
  const std::string key = home.File("korvane-audit.key");
  // Read after the process has ended, because the closing checkpoint belongs to the shutdown and
  // the counts below include it.
  base::Result<AuditCheck> audit = CheckAudit(log, key);
  ASSERT_TRUE(audit) << audit.error().message();
  // The steps above make 4 + 1 + 3 + 1 + 1 = 10 calls, two of them without the agent token. The
  // sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(audit->events.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + " (" + calls[i].tool + ")");
    const events::Event& ev = audit->events[i];
    EXPECT_EQ(ev.decision, calls[i].decision);
    if (calls[i].authenticated) {
      EXPECT_EQ(ev.action_type, "tool_call");
      EXPECT_EQ(ev.target, calls[i].tool);
      EXPECT_EQ(ev.principal, "agent");
    } else {
      EXPECT_EQ(ev.principal, "unauthenticated");
    }
  }
  // The boot checkpoint covers the empty log of the first start, the closing one every event of
  // the run: nothing is left uncovered.
  EXPECT_TRUE(audit->report.ok) << audit->report.latest_status;
  EXPECT_EQ(audit->report.checkpoint_count, 2);
  EXPECT_EQ(audit->report.results.items().front().event_count, 0);
  EXPECT_EQ(audit->latest_checkpoint_count, static_cast<std::int64_t>(calls.size()));
  EXPECT_EQ(audit->report.uncovered_events, 0);

  // The next start's boot checkpoint covers the whole run again; the policy file, equal to the
  // store's current version but for white space, raises no banner.
  std::unique_ptr<Daemon> again = MustStartReady(options);
  ASSERT_TRUE(again);
  EXPECT_TRUE(HasMessage(
      *again, "policy store " + home.File("policy-store") + " at v2 (policy \"e2e-hooks\")"));
  EXPECT_EQ(again->AgentToken(), token);
  StopCleanly(*again);
  EXPECT_EQ(again->process().IndexOf("was IGNORED"), -1) << again->Transcript();
  audit = CheckAudit(log, key);
  ASSERT_TRUE(audit) << audit.error().message();
  EXPECT_EQ(audit->events.size(), calls.size());
  EXPECT_TRUE(audit->report.ok) << audit->report.latest_status;
  // Each run adds one checkpoint at boot and one at its end, so two runs make four. The second run
  // made no hook call, and the latest checkpoint therefore still covers the ten events of the
  // first.
  EXPECT_EQ(audit->report.checkpoint_count, 4);
  EXPECT_EQ(audit->latest_checkpoint_count, static_cast<std::int64_t>(calls.size()));
}

// ---- start-up ----

TEST(DaemonTest, StandaloneSeedOnFirstAndLaterStarts) {
  TempDir home;
  const std::string store = home.File("policy-store");
  const std::string kSeedLine =
      "no authored policy configured: seeding the durable policy store from Recommended";
  DaemonOptions options;
  options.home = home.path();

  // The second start repeats the first on the same home and must log the same seed line, yet the
  // store stays at v1: seeding an already seeded store adds no version.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start) + " without -policy");
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    EXPECT_TRUE(HasMessage(*d, kSeedLine));
    EXPECT_TRUE(
        HasMessage(*d, "policy store " + store + " at v1 (policy \"korvane-recommended\")"));
    // An escalated call is answered with 200, not 403, so the decision field is what tells it from
    // an allowed one.
    base::Result<HttpResponse> held = d->Hook("payment-api", d->AgentToken());
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->status, 200) << held->body;
    EXPECT_EQ(JsonString(held->body, {"decision"}), "escalate") << held->body;
    EXPECT_EQ(JsonString(held->body, {"rule_id"}), "plain:protect:require_approval_irreversible");
    StopCleanly(*d);
  }

  SCOPED_TRACE("a later start naming a different -policy file");
  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicyV1));
  options.args = {"-policy", policy};
  // The store already holds the recommended policy from the two starts before, and it wins over
  // the newly named file. The node must say so in the banner, including the command that would
  // apply the file.
  std::unique_ptr<Daemon> d = MustStartReady(options);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->process().IndexOf(kSeedLine), -1);
  EXPECT_TRUE(HasMessage(*d, "policy store " + store + " at v1 (policy \"korvane-recommended\")"));
  // The banner is one log entry of nine lines; the lines after the first carry no prefix.
  EXPECT_TRUE(HasLine(*d, LogLine(std::string(69, '=')), "the banner's first line"));
  // Copied after the banner's first line has been seen. The remaining lines have no logger prefix,
  // so they are compared as whole lines and not through LogLine.
  std::vector<std::string> lines = d->process().Lines();
  auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has("WARNING: -policy " + policy + " was IGNORED")) << d->Transcript();
  EXPECT_TRUE(has("  Enforcing right now: policy \"korvane-recommended\" at store version v1 (" +
                  store + ")"))
      << d->Transcript();
  EXPECT_TRUE(has("    quellor policy apply " + policy + " -policy-store " + store))
      << d->Transcript();
  // The file's no-delete rule would give 403 here, so status 200 shows which policy is actually
  // applied, independently of what the banner claims.
  base::Result<HttpResponse> r = d->Hook("delete_repo", d->AgentToken());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << "the file's rule must not be in force: " << r->body;
  StopCleanly(*d);
}

// Four starts share one home, and before each restart a file is altered by hand. `agent` and `op`
// keep the tokens of the first start, against which the later ones are compared; the operator
// token must survive the changes to the agent's files.
TEST(DaemonTest, TokenFilesAcrossRestarts) {
  TempDir home;
  DaemonOptions options;
  options.home = home.path();
  const std::string agent_file = home.File("korvane-agent-token");
  const std::string list_file = agent_file + ".tokens.yaml";
  const std::string operator_file = home.File("korvane-operator-token");
  // The exact text of the token list for a single agent token. The file is compared byte for byte,
  // so a change of layout on the node's side has to be made here as well.
  auto list_for = [](const std::string& t) {
    return "tokens:\n  - token: \"" + t + "\"\n    principal: \"agent\"\n";
  };
  auto hook_status = [](Daemon& d, const std::string& t) {
    // A request that got no answer gives -1, which is no HTTP status and so matches none of the
    // expected ones.
    base::Result<HttpResponse> r = d.Hook("search", t);
    return r ? r->status : -1;
  };

  std::string agent, op;
  {
    SCOPED_TRACE("first start");
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    agent = d->AgentToken();
    op = d->OperatorToken();
    ASSERT_TRUE(IsNodeToken(agent)) << agent;
    ASSERT_TRUE(IsNodeToken(op)) << op;
    EXPECT_NE(agent, op);
    EXPECT_EQ(RawFile(agent_file), agent + "\n");
    EXPECT_EQ(RawFile(operator_file), op + "\n");
    EXPECT_EQ(RawFile(list_file), list_for(agent));
    EXPECT_EQ(FileMode(agent_file), 0600u);
    EXPECT_EQ(FileMode(operator_file), 0600u);
    EXPECT_EQ(FileMode(list_file), 0600u);
    EXPECT_TRUE(HasMessage(*d, "agent token: auto-generated and saved to " + agent_file +
                                   " — copy this token to your agent's Authorization: Bearer "
                                   "header (shown in the dashboard under Settings → Agent Token)"));
    EXPECT_TRUE(HasMessage(*d, "authentication mode: token"));
    EXPECT_TRUE(HasMessage(*d, "node admin auth: local operator token at " + operator_file +
                                   " (read automatically by `quellor connect` run from this "
                                   "directory; from elsewhere pass -token-file " +
                                   operator_file + " or -token)"));

    EXPECT_EQ(hook_status(*d, agent), 200);
    EXPECT_EQ(hook_status(*d, op), 401) << "the operator token is no agent credential";
    // The admin endpoint that reveals the agent token is asked first without an Authorization
    // header and then with the agent token itself. Both must be refused alike, so an agent
    // credential does not open the operator's side.
    for (const std::string& wrong : {std::string(), agent}) {
      base::Result<HttpResponse> r = d->http().Get(
          d->AdminURL("/api/agent-token"), wrong.empty() ? Headers{} : Headers{Bearer(wrong)});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->body, R"({"error":"operator authentication required"})");
    }
    base::Result<HttpResponse> r = d->http().Get(d->AdminURL("/api/agent-token"), {Bearer(op)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(JsonString(r->body, {"token"}), agent);
    EXPECT_EQ(JsonString(r->body, {"auth_header"}), "Authorization: Bearer " + agent);
    StopCleanly(*d);
  }
  {
    SCOPED_TRACE("restart with a spoiled token list");
    // The list is emptied while the agent token file stays as it was. The start must rebuild the
    // list from that file, otherwise the agent's token would no longer be accepted.
    ASSERT_TRUE(WriteText(list_file, "tokens: []\n"));
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->AgentToken(), agent);
    EXPECT_EQ(d->OperatorToken(), op);
    EXPECT_EQ(RawFile(list_file), list_for(agent));
    EXPECT_EQ(hook_status(*d, agent), 200);
    StopCleanly(*d);
  }
  {
    SCOPED_TRACE("restart with a hand-written token between blank lines");
    // The white space around the token is dropped for use, as the list and the accepted call show,
    // but the hand-written file itself must keep its exact bytes. The token need not look like a
    // generated one, and the earlier generated token stops working.
    const std::string written = "\n\n  hand-written-token  \n\n";
    ASSERT_TRUE(WriteText(agent_file, written));
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    EXPECT_EQ(RawFile(agent_file), written);
    EXPECT_EQ(RawFile(list_file), list_for("hand-written-token"));
    EXPECT_EQ(hook_status(*d, "hand-written-token"), 200);
    EXPECT_EQ(hook_status(*d, agent), 401);
    StopCleanly(*d);
  }
  {
    SCOPED_TRACE("restart with a token file of white space only");
    // White space alone counts as no token: the node generates a new one, overwrites the file with
    // it and accepts it at once.
    ASSERT_TRUE(WriteText(agent_file, " \n\t\n"));
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    const std::string fresh = d->AgentToken();
    EXPECT_TRUE(IsNodeToken(fresh)) << fresh;
    EXPECT_NE(fresh, agent);
    EXPECT_EQ(RawFile(agent_file), fresh + "\n");
    EXPECT_EQ(hook_status(*d, fresh), 200);
    EXPECT_EQ(d->OperatorToken(), op);
    StopCleanly(*d);
  }
}

// A fatal start-up step: exactly one line through the logger, exit status 1, no shutdown.
TEST(DaemonTest, FatalStartupStepsLogOneLineAndExitOne) {
  struct Case {
    std::string name;
    // Fills in the options for one case. It runs inside the loop, because the arguments contain
    // the path of a temporary home created anew for each case.
    std::function<void(DaemonOptions&, const std::string& home)> setup;
    std::string message;  // regular expression of the fatal message
    bool admin_before;    // the admin server started before the failing stage
  };
  // Declared ahead of the cases because the first one refers to it, and the port must stay
  // occupied until the node has tried to listen on it.
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::vector<Case> cases = {
      {"-listen taken by another socket",
       [&](DaemonOptions& o, const std::string&) { o.listen = AddressOf(taken); },
       "server error: .*", true},
      {"-auth-mode mtls with only -tls-client-ca",
       [](DaemonOptions& o, const std::string& home) {
         o.args = {"-auth-mode", "mtls", "-tls-client-ca", home + "/ca.pem"};
       },
       RegexQuote("auth-mode=mtls requires -tls-cert, -tls-key, and -tls-client-ca"), false},
      {"a -policy file that cannot be read",
       [](DaemonOptions& o, const std::string& home) {
         o.args = {"-policy", home + "/missing.yaml"};
       },
       "read seed policy .*/missing\\.yaml: .*", false},
      {"an auth mode in another letter case",
       [](DaemonOptions& o, const std::string&) {
         o.args = {"-auth-mode", "Token"};
       },
       RegexQuote("auth init failed: unknown auth-mode: Token"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    DaemonOptions options;
    options.home = home.path();
    c.setup(options, home.path());
    // Started without waiting for readiness, since the process is expected to end by itself before
    // or soon after that point.
    std::unique_ptr<Daemon> d = MustStart(options);
    ASSERT_TRUE(d);
    std::optional<ExitStatus> st = d->process().WaitExit(60s);
    ASSERT_TRUE(st) << "still running after a minute; the log:\n" << d->Transcript();
    // The exit can be noticed before the last output has been read. Without this wait the fatal
    // line, the last thing logged, could be absent from the copy taken below.
    d->process().WaitForOutputEnd(10s);
    EXPECT_TRUE(st->Is(1)) << st->String() << "; the log:\n" << d->Transcript();

    const std::vector<std::string> lines = d->process().Lines();
    const std::string fatal = LogLine(c.message);
    // Both hold the index of the first matching line, with -1 for not seen, so that the order of
    // the two can be compared afterwards. The count is kept separately to catch a fatal message
    // logged twice.
    long fatal_at = -1, admin_at = -1;
    int fatal_count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (Matches(lines[i], fatal)) {
        if (fatal_at < 0) fatal_at = static_cast<long>(i);
        ++fatal_count;
      }
      if (admin_at < 0 &&
          lines[i].find("admin/metrics listening on " + d->admin_listen()) != std::string::npos) {
        admin_at = static_cast<long>(i);
      }
    }
    ASSERT_GE(fatal_at, 0) << "no fatal line; the log:\n" << d->Transcript();
    EXPECT_EQ(fatal_count, 1) << d->Transcript();
    // Lines starting with "korvane " count as logger output, and none may follow the fatal one.
    // Output without that prefix is tolerated.
    for (std::size_t i = static_cast<std::size_t>(fatal_at) + 1; i < lines.size(); ++i) {
      EXPECT_FALSE(lines[i].starts_with("korvane ")) << "logged after the fatal line: " << lines[i];
    }
    EXPECT_EQ(d->process().IndexOf("shutting down"), -1) << d->Transcript();
    if (c.admin_before) {
      EXPECT_GE(admin_at, 0) << d->Transcript();
      EXPECT_LT(admin_at, fatal_at) << d->Transcript();
    }
  }
}

// A SIGTERM sent the moment the node says its last listener is open (or while it is still
// building the stages after the admin server) is the orderly stop, never the default end.
TEST(DaemonTest, SigtermRightAfterTheLastListenerIsAnOrderlyStop) {
  // Repeated because the signal lands at a slightly different moment in each run, and the test is
  // about that narrow span of time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir home;
    DaemonOptions options;
    options.home = home.path();
    options.proxy = true;
    std::unique_ptr<Daemon> d = MustStart(options);
    ASSERT_TRUE(d);
    // Waits for the proxy's own line instead of full readiness, which would let the start-up
    // settle and move the signal past the moment in question.
    ASSERT_TRUE(d->process().WaitForLine("korvane: forward proxy on ", 60s)) << d->Transcript();
    StopCleanly(*d);
  }
}

TEST(DaemonTest, TakenAdminListenIsOnlyLogged) {
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  DaemonOptions options;
  options.admin_listen = AddressOf(taken);
  // Started without the readiness wait, as the admin port belongs to the other socket. The log
  // lines and then the retried hook call take the place of that wait.
  std::unique_ptr<Daemon> d = MustStart(options);
  ASSERT_TRUE(d);
  EXPECT_TRUE(HasLine(*d, LogLine("admin server error: .*"), "admin server error"));
  ASSERT_TRUE(HasLine(*d, LogLine("quellor listening on " + RegexQuote(d->listen()) + " .*"),
                      "the data plane's listening line"));
  // The data plane listens right after its line.
  int status = -1;
  std::string last;
  // The line is logged just before the port opens, so the first attempts may be refused. Up to 200
  // tries with 50 ms between them allow about ten seconds, plus the time of the requests; `last`
  // keeps the latest answer for the failure message.
  for (int i = 0; i < 200 && status != 200; ++i) {
    base::Result<HttpResponse> r = d->Hook("search", d->AgentToken());
    status = r ? r->status : -1;
    last = r ? r->body : r.error().message();
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200) << last << "\n" << d->Transcript();
  StopCleanly(*d);
}

TEST(DaemonTest, UnreachableRedisIsBoundedByHydration) {
  TakenPort silent;
  ASSERT_NE(silent.port(), 0);
  const struct {
    std::string name;
    std::string address;
  } cases[] = {
      {"nothing listens", LoopbackAddress(FreeLoopbackPort())},
      {"a peer that never answers", AddressOf(silent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions options;
    options.args = {"-trifecta-redis-addr", c.address};
    // Becoming ready is itself part of the check: a Redis that does not answer may delay the start
    // but must not hold it up for good. The hook call below then shows that decisions are made on
    // local state.
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    EXPECT_TRUE(HasLine(*d,
                        LogLine("korvane: trifecta redis hydrate: .* \\(continuing with local-only "
                                "state\\)"),
                        "the hydrate line"));
    EXPECT_TRUE(HasMessage(*d, "korvane: lethal-trifecta tracking ENABLED, Redis-backed at " +
                                   c.address +
                                   " (tenant=\"\") — cross-replica session state sharing is on"));
    base::Result<HttpResponse> r = d->Hook("search", d->AgentToken());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    StopCleanly(*d);
  }
}

// ---- the dispatcher ----

TEST(DaemonTest, WordsThatAreNoSubcommandRunTheDaemon) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"audit"}, std::vector<std::string>{"audit", "list"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    DaemonOptions options;
    options.args = args;
    options.addresses_in_environment = true;  // flag parsing stops at the first word
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    StopCleanly(*d);
  }
}

// Uses Run and not Daemon, because each of these command lines has to end by itself. Wrong flags
// exit with 2 and requests for help with 0, and in both cases the usage text is expected on
// standard error.
TEST(DaemonTest, DaemonFlagErrorsExitTwoWithUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-no-such-flag"}, 2},
      {{"--bogus=1"}, 2},
      {{"-listen"}, 2},                // a missing value
      {{"-trifecta-ttl", "soon"}, 2},  // a value that does not parse
      {{"-traffic-suggestion-min-denies", "x"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
      // A word that is no subcommand ends the flags, but a help flag after it is still help.
      {{"audit", "-h"}, 0},
      {{"audit", "list", "--help"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    TempDir home;
    SpawnOptions options;
    options.args = c.args;
    // An empty home given to the process makes side effects visible: if any stage of the daemon
    // had run and written something there, the emptiness check at the end would fail.
    options.env = {{"KORVANE_HOME", home.path()}};
    base::Result<RunResult> r = e2e::Run(QuellorBinary(), options, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.Is(c.status)) << r->status.String() << "\n" << r->err;
    // The usage text names every flag; nothing of the daemon started.
    EXPECT_NE(r->err.find("-admin-listen"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("-trifecta-redis-addr"), std::string::npos) << r->err;
    for (const std::string& line : r->lines) {
      EXPECT_FALSE(Matches(line, LogLine(".*"))) << "daemon log line: " << line;
    }
    EXPECT_FALSE(base::Exists(home.File("policy-store")));
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

// ---- descriptor exhaustion ----

// Opens a TCP connection to a loopback address without waiting for it; -1 when no socket is left.
int ConnectLater(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  // Non-blocking, so connect returns while the handshake is still pending and the test can open
  // hundreds of connections without waiting for a node that no longer accepts. The outcome of
  // connect is ignored on purpose. The caller owns the descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Runs the node with 64 descriptors, holds 100 idle connections on each of its three ports, then
// lets go and expects all three to answer again. Results are collected while the node runs but
// judged after it has stopped, an order the sanitizer case further down relies on.
TEST(DaemonTest, DescriptorExhaustionIsSurvived) {
  constexpr rlim_t kLimit = 64;
  // Above the limit for each port alone, and 300 connections in total. The test process holds all
  // of these itself, so its own limit must be higher than that.
  constexpr int kPerPort = 100;
  DaemonOptions options;
  options.proxy = true;
  options.max_open_files = kLimit;
  std::unique_ptr<Daemon> d = MustStartReady(options);
  ASSERT_TRUE(d);
  ASSERT_TRUE(HasLine(*d,
                      LogLine("korvane: forward proxy on " + RegexQuote(d->proxy_listen()) + " .*"),
                      "the proxy line"));
  // Fetched before the connections are opened, so that the later hook calls need nothing further
  // from the node than an answer.
  const std::string token = d->AgentToken();

  std::vector<int> idle;
  for (const std::string& address : {d->listen(), d->admin_listen(), d->proxy_listen()}) {
    for (int i = 0; i < kPerPort; ++i) {
      int fd = ConnectLater(address);
      ASSERT_GE(fd, 0) << "the test itself ran out of descriptors";
      idle.push_back(fd);
    }
  }
  // While every descriptor is taken, accepting fails over and over; the node must ride it out.
  // (A fixed dwell: there is no event to wait for.)
  std::this_thread::sleep_for(3s);
  // Taken before the connections are closed, so it tells whether the node lived through the
  // shortage itself, apart from whether it recovered afterwards.
  const bool survived = d->process().Running();
  for (int fd : idle) ::close(fd);

  // Connections the node had accepted now end; new requests on every port are served again.
  auto eventually = [&](const std::function<bool(std::string&)>& attempt) {
    // Retries every 100 ms for up to 60 seconds, since the node first has to work off the closed
    // connections. It gives up early when the process has ended, and the failure carries what the
    // last attempt saw.
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && d->process().Running()) {
      if (attempt(last)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << last;
  };
  ::testing::AssertionResult data_plane = eventually([&](std::string& last) {
    base::Result<HttpResponse> r = d->Hook("search", token);
    last = r ? std::to_string(r->status) + " " + r->body : r.error().message();
    return r && r->status == 200;
  });
  ::testing::AssertionResult admin = eventually([&](std::string& last) {
    base::Result<HttpResponse> r = d->http().Get(d->AdminURL("/healthz"), {}, 5s);
    last = r ? std::to_string(r->status) + " " + r->body : r.error().message();
    return r && r->status == 200 && r->body == "ok\n";
  });
  ::testing::AssertionResult proxy = eventually([&](std::string& last) {
    // Without proxy credentials the forward proxy answers 407.
    base::Result<std::string> r = RawExchange(
        d->proxy_listen(),
        "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\n\r\n", 5s);
    // Any response starting with 407 will do: it shows that the proxy accepted the connection,
    // read the request and answered, without needing a reachable target.
    last = r ? *r : r.error().message();
    return r && r->starts_with("HTTP/1.1 407");
  });
  // The node is stopped and its whole log read before anything is judged: the sanitizer's end
  // described below can come at any moment, up to the stop itself, while the node takes the
  // connections still queued on its ports.
  const std::size_t mark = d->process().LineCount();
  std::optional<ExitStatus> st = d->Stop(60s);
  // The checks below search the log and print it, so the output has to be complete, including
  // whatever was written during the stop.
  d->process().WaitForOutputEnd(10s);
#ifdef KORVANE_E2E_SANITIZED
  // UBSan's vptr check reads an object's type through a pipe of its own; with no descriptor left
  // it takes every polymorphic object for a bad one and ends the program. That is the sanitizer's
  // limit, not the node's.
  if (d->process().IndexOf("invalid vptr") >= 0) {
    // GTEST_SKIP returns from the test at once. It stands before the first EXPECT on the results,
    // so a run ended by the sanitizer is reported as skipped and not as failed.
    GTEST_SKIP() << "UBSan's vptr check cannot run without free descriptors; this case needs a "
                    "build without -fsanitize=vptr. The log:\n"
                 << d->Transcript();
  }
#endif
  EXPECT_TRUE(survived) << d->Transcript();
  EXPECT_TRUE(data_plane) << "data plane\n" << d->Transcript();
  EXPECT_TRUE(admin) << "admin server\n" << d->Transcript();
  EXPECT_TRUE(proxy) << "forward proxy\n" << d->Transcript();
  // Called directly and not through StopCleanly, because the node has already been stopped above;
  // the mark taken before that stop is passed along with its result.
  ExpectStoppedCleanly(*d, st, mark);
}

}  // namespace
}  // namespace korvane::e2e
