// The operator's subcommands against the files and the admin server of a real node: `audit
// verify` on logs the daemon wrote, `policy` beside a running daemon that commits too, `cloak` in
// an empty working directory and `connect` to the node's connection route.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "auditlog/checkpoint.h"
#include "base/files.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "harness.h"
#include "json/document.h"
#include "json/record.h"

namespace korvane::e2e {
namespace {

// Runs the quellor binary as an operator would and compares its exit status, output and files with
// exact expected text. The Quellor helper runs one subcommand to its end, while MustStartReady and
// StopCleanly bracket the life of a daemon whose state directory the subcommands then read or
// share. The audit test needs the daemon stopped first, because the closing checkpoint is written
// by the orderly stop; the policy and connect tests need it running. The small file and JSON
// helpers return visible marker text on failure, so that a broken read shows up in the comparison
// that uses it.
const std::string kPolicy = R"(version: "1.0"
id: e2e-ops
name: operator subcommands
default_decision: allow
rules:
  - id: no-delete
    when:
      action_types: [tool_call]
      targets: [delete_repo]
    decision: deny
    reason: destructive
)";

// kPolicy under another id, with one more rule denying `target`.
std::string PolicyWith(const std::string& id, const std::string& target) {
  // The added rule is plain text appended to the end, so kPolicy has to finish with its rules list
  // and a newline. PolicyWith("e2e-ops-hup", "fetch") gives that id and a second rule, no-fetch,
  // that denies the target fetch.
  std::string text = kPolicy;
  // The 11 characters replaced are exactly "id: e2e-ops". A change to the id in kPolicy needs the
  // same change here, or find returns npos and replace throws.
  text.replace(text.find("id: e2e-ops"), 11, "id: " + id);
  return text + "  - id: no-" + target + "\n    when:\n      targets: [" + target +
         "]\n    decision: deny\n    reason: off\n";
}

// The three escaped bytes are the UTF-8 form of a long dash. The space after \x94 matters, since a
// hex escape swallows every hex digit that follows it.
const std::string kNote =
    "NOTE: an already-running daemon does not pick this up live \xE2\x80\x94 restart it to enforce "
    "this version.\n";

// An unreadable file gives a marker instead of a test failure, so the caller's comparison prints
// the marker where the contents were expected.
std::string RawFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text ? *text : std::string("<unreadable>");
}

// Empty pieces are dropped, so the newline that ends a file does not count as one more line and an
// empty file gives an empty vector.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(text, "\n")) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> FileLines(const std::string& path) { return Lines(RawFile(path)); }

// Puts back the newline that Lines took off each line, so a file without blank lines that is
// split, edited in one place and joined again differs only in that place.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Looks only at the top level of the object. Values that are not strings come back as their raw
// JSON text, so callers compare the number 7 with "7" and the boolean true with "true".
std::string JsonString(const std::string& text, std::string_view key) {
  base::Result<json::Document> doc = json::Parse(std::string_view(text));
  if (!doc) return "<not JSON>";
  std::optional<json::View> v = doc->root().Find(key);
  if (!v) return "<absent>";
  return v->is_string() ? v->GetString() : std::string(v->raw());
}

// GoogleTest's ASSERT macros work only in functions returning void, so this one records the
// failure itself and returns null. Callers have to assert on the pointer before using it.
std::unique_ptr<Daemon> MustStartReady(DaemonOptions options) {
  base::Result<std::unique_ptr<Daemon>> d = Daemon::Start(std::move(options));
  if (!d) {
    ADD_FAILURE() << "quellor did not start: " << d.error().message();
    return nullptr;
  }
  base::Status ready = (*d)->WaitReady();
  if (!ready) {
    ADD_FAILURE() << ready.error().message();
    return nullptr;
  }
  return std::move(*d);
}

// A failed ASSERT_TRUE leaves only this function, not the test that called it. The check has to
// stay fatal here, because the next line dereferences the status.
void StopCleanly(Daemon& d) {
  std::optional<ExitStatus> st = d.Stop(60s);
  ASSERT_TRUE(st) << "quellor did not stop within a minute; the log:\n" << d.Transcript();
  EXPECT_TRUE(st->Is(0)) << st->String() << "; the log:\n" << d.Transcript();
}

// One run of a `quellor` subcommand to its end.
RunResult Quellor(std::vector<std::string> args, std::map<std::string, std::string> env,
                  std::string working_dir = "", std::optional<std::string> input = std::nullopt) {
  // A program that cannot be run, or does not end within the 60 seconds, is recorded as a failure
  // and the caller gets a default RunResult, so the test goes on to its own checks. A subcommand
  // that ends with a non-zero status is no failure here; the tests judge the status themselves.
  SpawnOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.working_dir = std::move(working_dir);
  options.stdin_data = std::move(input);
  base::Result<RunResult> r = Run(QuellorBinary(), std::move(options), 60s);
  if (!r) {
    ADD_FAILURE() << "quellor did not run to its end: " << r.error().message();
    return RunResult{};
  }
  return std::move(*r);
}

// ---- audit verify ----

TEST(OperatorTest, AuditVerifyOnTheDaemonsLog) {
  TempDir home;
  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicy));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy};
  // Two runs, each with its boot checkpoint and the closing one of its orderly stop.
  int tool = 0;
  // The counter lives outside the loop, so the records name tool-0 to tool-5 across both runs and
  // a target tells its position in the log. Options are passed by value, so the second run starts
  // on the same home directory and extends the first run's log.
  for (int run = 0; run < 2; ++run) {
    std::unique_ptr<Daemon> d = MustStartReady(options);
    ASSERT_TRUE(d);
    for (int i = 0; i < 3; ++i) {
      base::Result<HttpResponse> r = d->Hook("tool-" + std::to_string(tool++), d->AgentToken());
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200) << r->body;
    }
    StopCleanly(*d);
  }
  const std::string log = home.File("events.jsonl");
  const std::string checkpoints = log + ".checkpoints.jsonl";
  const std::string key = home.File("korvane-audit.key");
  base::Result<std::vector<auditlog::Checkpoint>> marks = auditlog::LoadCheckpoints(checkpoints);
  ASSERT_TRUE(marks) << marks.error().message();
  // Two runs with two checkpoints each make four, at event counts 0, 3, 3 and 6: the second boot
  // signs the same three records that the first stop signed. The cases below index marks by these
  // positions.
  ASSERT_EQ(marks->size(), 4u);
  ASSERT_EQ(FileLines(log).size(), 6u);
  const std::map<std::string, std::string> env = {{"KORVANE_HOME", home.path()}};
  // The ids differ from run to run, so the expected lines are built from the checkpoints loaded
  // above and not from fixed text.
  auto ok_line = [&](std::size_t i) {
    return "  OK       checkpoint=" + (*marks)[i].checkpoint_id +
           " event_count=" + std::to_string((*marks)[i].event_count) + " status=verified\n";
  };
  const std::string kChain = "  chain intact: every record connects to the one before it\n";
  // The number is the log's records minus the event count of the last checkpoint that verified: 0
  // for the intact log, 5 - 3 = 2 once the last record is cut away, and 6 when there is no
  // checkpoint at all.
  auto uncovered = [](int n) {
    return "  " + std::to_string(n) +
           " event(s) after the last verified checkpoint, not yet covered by a signature\n";
  };

  {
    SCOPED_TRACE("the intact log, from the state directory's defaults");
    RunResult r = Quellor({"audit", "verify"}, env);
    EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
    EXPECT_EQ(r.out, "verifying hash chain: " + log + "\n" + kChain + "verifying 4 signed checkpoint(s): " +
                         checkpoints + "\n" + ok_line(0) + ok_line(1) + ok_line(2) + ok_line(3) +
                         uncovered(0) + "OK: chain intact, all checkpoints verified\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ((*marks)[0].event_count, 0);
    EXPECT_EQ((*marks)[1].event_count, 3);
    EXPECT_EQ((*marks)[2].event_count, 3);
    EXPECT_EQ((*marks)[3].event_count, 6);
  }

  // The damaged copies live beside the originals, named by flags.
  TempDir scratch;
  const std::string copy = scratch.File("events.jsonl");
  const std::string copy_key = scratch.File("audit.key");
  // One flag is written with a single dash and the other with two, so both spellings have to be
  // accepted. The checkpoint file is not named: it is expected beside the log, under the log's
  // name plus .checkpoints.jsonl.
  auto verify_copy = [&] {
    return Quellor({"audit", "verify", "-event-log", copy, "--audit-signing-key", copy_key}, env);
  };
  // Every damage case calls this first, so that it starts from whole copies and sees only its own
  // damage. The ASSERTs inside leave the lambda, not the test.
  auto reset = [&] {
    ASSERT_TRUE(WriteText(copy, RawFile(log)));
    ASSERT_TRUE(WriteText(copy + ".checkpoints.jsonl", RawFile(checkpoints)));
    ASSERT_TRUE(WriteText(copy_key, RawFile(key)));
  };
  {
    SCOPED_TRACE("one middle record edited");
    reset();
    std::vector<std::string> lines = FileLines(copy);
    // The search text is 17 characters long, the length replaced below, and tool-X is as long as
    // tool-2, so the record stays well-formed JSON of the same size and only the chain can give
    // the edit away.
    const std::size_t at = lines[2].find("\"target\":\"tool-2\"");
    ASSERT_NE(at, std::string::npos) << lines[2];
    lines[2].replace(at, 17, "\"target\":\"tool-X\"");
    ASSERT_TRUE(WriteText(copy, JoinLines(lines)));
    RunResult r = verify_copy();
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_EQ(r.out, "verifying hash chain: " + copy + "\n");
    EXPECT_EQ(r.err,
              "audit verify: HASH CHAIN BROKEN \xE2\x80\x94 the log shows signs of tampering: "
              "auditlog: corrupt or tampered log: line 4: chain broken (record edited, inserted, "
              "deleted, or reordered)\n");
  }
  {
    SCOPED_TRACE("the first checkpoint's signature changed");
    reset();
    std::vector<std::string> lines = FileLines(copy + ".checkpoints.jsonl");
    const std::size_t at = lines[0].find("\"signature\":\"");
    ASSERT_NE(at, std::string::npos) << lines[0];
    // The offset 13 is the length of the search text, so this is the first character of the
    // signature itself. A '0' becomes '1' and any other character becomes '0', so the value is
    // sure to change while its length stays the same.
    char& digit = lines[0][at + 13];
    digit = digit == '0' ? '1' : '0';
    ASSERT_TRUE(WriteText(copy + ".checkpoints.jsonl", JoinLines(lines)));
    RunResult r = verify_copy();
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_EQ(r.out, "verifying hash chain: " + copy + "\n" + kChain +
                         "verifying 4 signed checkpoint(s): " + copy + ".checkpoints.jsonl\n" +
                         "  FAIL     checkpoint=" + (*marks)[0].checkpoint_id +
                         " event_count=0 status=signature-invalid\n" + ok_line(1) + ok_line(2) +
                         ok_line(3) + uncovered(0));
    // The last checkpoint verified, yet the run fails.
    EXPECT_EQ(r.err, "audit verify: checkpoint verification FAILED (latest status: verified)\n");
  }
  {
    SCOPED_TRACE("no checkpoint file");
    reset();
    // An intact chain alone must not pass: without checkpoints nothing is signed, so all 6 records
    // count as uncovered and the run fails with status missing.
    ASSERT_EQ(::unlink((copy + ".checkpoints.jsonl").c_str()), 0);
    RunResult r = verify_copy();
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_EQ(r.out, "verifying hash chain: " + copy + "\n" + kChain +
                         "verifying 0 signed checkpoint(s): " + copy + ".checkpoints.jsonl\n" +
                         uncovered(6));
    EXPECT_EQ(r.err, "audit verify: checkpoint verification FAILED (latest status: missing)\n");
  }
  {
    // Before the closing checkpoint existed, this passed: the last one covered 3 records.
    SCOPED_TRACE("the log's last record cut away after the clean stop");
    reset();
    std::vector<std::string> lines = FileLines(copy);
    // The five records left still link up, so the chain check passes. Only the closing checkpoint,
    // which signed 6 events, shows that one is gone. The last checkpoint that verifies covers 3,
    // which leaves 2 uncovered.
    lines.resize(5);
    ASSERT_TRUE(WriteText(copy, JoinLines(lines)));
    RunResult r = verify_copy();
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_EQ(r.out, "verifying hash chain: " + copy + "\n" + kChain +
                         "verifying 4 signed checkpoint(s): " + copy + ".checkpoints.jsonl\n" +
                         ok_line(0) + ok_line(1) + ok_line(2) + "  FAIL     checkpoint=" +
                         (*marks)[3].checkpoint_id + " event_count=6 status=truncated\n" +
                         uncovered(2));
    EXPECT_EQ(r.err, "audit verify: checkpoint verification FAILED (latest status: truncated)\n");
  }
  {
    SCOPED_TRACE("a key file that holds no key");
    reset();
    ASSERT_TRUE(WriteText(copy_key, "not-hex\n"));
    RunResult r = verify_copy();
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    // The chain needs no key, so it is checked and reported before the key is read; the checkpoint
    // heading never appears.
    EXPECT_EQ(r.out, "verifying hash chain: " + copy + "\n" + kChain);
    EXPECT_EQ(r.err, "audit verify: signing key: signing key " + copy_key +
                         " is not a valid Ed25519 key\n");
    // A key file that cannot be parsed has to stay as it is. Writing a new key over it would leave
    // the node's earlier checkpoints without the key that signed them.
    EXPECT_EQ(RawFile(copy_key), "not-hex\n");
  }
  {
    SCOPED_TRACE("another node's key");
    reset();
    // The copied key has to go first, since LoadOrCreateSigningKey would otherwise load it and the
    // signatures would still match.
    ASSERT_EQ(::unlink(copy_key.c_str()), 0);
    ASSERT_TRUE(auditlog::LoadOrCreateSigningKey(copy_key));
    RunResult r = verify_copy();
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_NE(r.out.find("  FAIL     checkpoint=" + (*marks)[1].checkpoint_id +
                         " event_count=3 status=signature-invalid\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "audit verify: checkpoint verification FAILED (latest status: signature-invalid)\n");
  }
  {
    SCOPED_TRACE("a flag error: the parser's lines, then the dispatcher's");
    RunResult r = Quellor({"audit", "verify", "-event-log"}, env);
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this tests a prefix without searching
    // the whole text. The usage lines between this prefix and the suffix checked below are left
    // open.
    EXPECT_EQ(r.err.rfind("flag needs an argument: -event-log\nUsage of audit verify:\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(base::HasSuffix(r.err, "\naudit verify: flag needs an argument: -event-log\n")) << r.err;
  }
  // Nothing above changed the node's own files.
  base::Result<AuditCheck> audit = CheckAudit(log, key);
  ASSERT_TRUE(audit) << audit.error().message();
  EXPECT_TRUE(audit->report.ok);
}

// ---- policy ----

// The history records of a store directory, checked line by line against the version files.
std::vector<std::string> CheckedHistory(const std::string& store) {
  // The parts of a history line that the tests compare; JsonFields ties each member to its JSON
  // key for json::Unmarshal.
  struct Meta {
    std::int64_t version = 0;
    std::string author, reason;
    std::int64_t parent = 0;
    std::string sha256;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("version", &Meta::version), json::Field("author", &Meta::author),
                        json::Field("reason", &Meta::reason), json::Field("parent", &Meta::parent),
                        json::Field("sha256", &Meta::sha256)};
    }
  };
  std::vector<std::string> out;
  std::set<std::int64_t> seen;
  for (const std::string& line : FileLines(store + "/history.jsonl")) {
    base::Result<Meta> m = json::Unmarshal<Meta>(line);
    // A line that does not parse still takes its place in the result, so the caller's count stays
    // true and the comparison shows the bad text.
    if (!m) {
      out.push_back("<not a record> " + line);
      continue;
    }
    // Two writers that picked their number at the same time would show up here as one version used
    // twice.
    EXPECT_TRUE(seen.insert(m->version).second) << "version " << m->version << " used twice";
    char name[32];
    // Version 7 becomes /v00007.yaml. The longest 64-bit number has 20 characters with its sign,
    // so the name needs at most 28 bytes with its terminator and fits in the buffer.
    std::snprintf(name, sizeof name, "/v%05lld.yaml", static_cast<long long>(m->version));
    // The hash ties a history line to its own file. If one writer's file had replaced another's
    // under the same number, the line would name a text that is no longer there.
    EXPECT_EQ(crypto::Sha256Hex(RawFile(store + name)), m->sha256)
        << "the file of v" << m->version << " is not the text its history line names";
    out.push_back("v" + std::to_string(m->version) + " parent=" + std::to_string(m->parent) + " " +
                  m->author + ": " + m->reason);
  }
  return out;
}

// The store's versions are fixed by the order of the steps: v1 is the daemon's seed, v2 a single
// apply, v3 to v6 four applies at once and v7 the daemon's own reload. A step added or moved
// shifts the numbers checked after it.
TEST(OperatorTest, PolicyApplyBesideARunningDaemonThatCommitsToo) {
  TempDir home;
  const std::string store = home.File("policy-store");
  const std::map<std::string, std::string> env = {{"KORVANE_HOME", home.path()}};
  {
    SCOPED_TRACE("show and history before any store exists");
    for (const std::string word : {"show", "history"}) {
      RunResult r = Quellor({"policy", word}, env);
      EXPECT_TRUE(r.status.Is(1)) << r.status.String();
      EXPECT_EQ(r.err, "policy: no policy store at " + store +
                           " yet (start the daemon once to seed it, or run `quellor policy apply "
                           "<file>` to create one)\n");
    }
    // Commands that only read must not create the store as a side effect.
    EXPECT_FALSE(std::filesystem::exists(store));
  }

  const std::string policy = home.File("policy.yaml");
  ASSERT_TRUE(WriteText(policy, kPolicy));
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-policy", policy};
  // Starting the daemon seeds the store from the -policy file as v1, which is why the first apply
  // below reports v2.
  std::unique_ptr<Daemon> d = MustStartReady(options);
  ASSERT_TRUE(d);
  const std::string cli = home.File("cli.yaml");
  ASSERT_TRUE(WriteText(cli, PolicyWith("e2e-ops-cli", "search")));
  {
    SCOPED_TRACE("one apply while the daemon runs");
    // Here the flag stands before the file name and in the parallel applies after it, so both
    // orders have to work.
    RunResult r = Quellor({"policy", "apply", "-reason", "from the cli", cli}, env);
    EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
    EXPECT_EQ(r.out, "applied " + cli + " -> policy store v2 (policy \"e2e-ops-cli\") at " + store +
                         "\n" + kNote);
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("four applies at once");
    // All four processes are spawned before any is waited for, so that their commits can overlap.
    // Waiting inside the first loop would turn this into four applies in a row.
    std::vector<std::unique_ptr<Process>> running;
    for (int i = 0; i < 4; ++i) {
      const std::string file = home.File("c" + std::to_string(i) + ".yaml");
      ASSERT_TRUE(WriteText(file, PolicyWith("e2e-ops-c" + std::to_string(i), "t" + std::to_string(i))));
      SpawnOptions so;
      so.args = {"policy", "apply", file, "-reason", "parallel " + std::to_string(i)};
      so.env = env;
      base::Result<std::unique_ptr<Process>> p = Process::Spawn(QuellorBinary(), std::move(so));
      ASSERT_TRUE(p) << p.error().message();
      running.push_back(std::move(*p));
    }
    std::set<std::string> versions;
    for (auto& p : running) {
      std::optional<ExitStatus> st = p->WaitExit(60s);
      ASSERT_TRUE(st && st->Is(0)) << (st ? st->String() : "no exit") << p->Stderr();
      // The exit status can arrive before the last output has been read, so the end of the output
      // is awaited before Stdout is taken.
      ASSERT_TRUE(p->WaitForOutputEnd(10s));
      const std::string out = p->Stdout();
      const std::size_t at = out.find("policy store v");
      ASSERT_NE(at, std::string::npos) << out;
      // The text searched for is 14 characters long, so this takes the one digit after the v. One
      // digit is enough only while the versions here stay below 10.
      versions.insert(out.substr(at + 14, 1));
    }
    // The set ignores the order in which the processes won their turn. Two applies that reported
    // the same version would leave it with fewer than four members.
    EXPECT_EQ(versions, (std::set<std::string>{"3", "4", "5", "6"}));
  }
  {
    SCOPED_TRACE("a refused file changes nothing");
    const std::string history = RawFile(store + "/history.jsonl");
    const std::string bad = home.File("bad.yaml");
    // The appended rule takes the id no-delete, which kPolicy already uses, so the file is
    // readable YAML that fails only on the duplicate id.
    ASSERT_TRUE(WriteText(bad, kPolicy + "  - id: no-delete\n    decision: deny\n"));
    RunResult r = Quellor({"policy", "apply", bad}, env);
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_EQ(r.err, "policy: rejected (store unchanged): policystore: rejected invalid policy: "
                     "policy e2e-ops: duplicate rule id \"no-delete\"\n");
    EXPECT_EQ(RawFile(store + "/history.jsonl"), history);
  }
  {
    SCOPED_TRACE("the daemon commits after the others: a changed -policy file and SIGHUP");
    ASSERT_TRUE(WriteText(policy, PolicyWith("e2e-ops-hup", "fetch")));
    // The position is taken before the signal, so that the match can come only from lines logged
    // after it.
    const std::size_t mark = d->process().LineCount();
    ASSERT_TRUE(d->process().Signal(SIGHUP));
    // The daemon last committed v1 itself; reaching v7 with its next commit shows that it takes
    // the number from the shared store and not from its own memory.
    EXPECT_TRUE(d->process().WaitForMatch(Logged("policy -> v7 by sighup: policy file reload"), 30s, mark))
        << d->Transcript();
    base::Result<HttpResponse> r = d->Hook("fetch", d->AgentToken());
    ASSERT_TRUE(r) << r.error().message();
    // The policy allows by default, so a refusal of fetch can come only from the rule just
    // reloaded. The applies before it changed the store but not what the running daemon enforces.
    EXPECT_EQ(r->status, 403) << r->body;
    base::Result<HttpResponse> status = d->http().Get(d->AdminURL("/status"));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(JsonString(status->body, "policy_version"), "7") << status->body;
  }

  std::vector<std::string> history = CheckedHistory(store);
  ASSERT_EQ(history.size(), 7u) << ::testing::PrintToString(history);
  EXPECT_EQ(history[0], "v1 parent=0 system: seed from boot policy");
  EXPECT_EQ(history[1], "v2 parent=1 cli: from the cli");
  // Which of the four applies came first is open, so the reason is matched as a pattern. The
  // parent is not open: v4 must name 3 and v5 must name 4, or a commit was built on an outdated
  // head.
  for (int v = 3; v <= 6; ++v) {
    EXPECT_TRUE(Matches(history[v - 1], "v" + std::to_string(v) + " parent=" + std::to_string(v - 1) +
                                            " cli: parallel [0-3]"))
        << history[v - 1];
  }
  EXPECT_EQ(history[6], "v7 parent=6 sighup: policy file reload");
  // The store keeps the applied file byte for byte, whether the command line or the daemon
  // committed it.
  EXPECT_EQ(RawFile(store + "/v00002.yaml"), RawFile(cli));
  EXPECT_EQ(RawFile(store + "/v00007.yaml"), RawFile(policy));

  {
    SCOPED_TRACE("show and history read the shared store");
    RunResult r = Quellor({"policy", "show"}, env);
    EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
    EXPECT_EQ(r.out, "policy store: " + store + "\nversion:      v7\npolicy id:    e2e-ops-hup\n---\n" +
                         RawFile(policy));
    // The environment is empty here, so the store can be found only through the flag.
    r = Quellor({"policy", "history", "-policy-store", store}, {});
    EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ    )";
    EXPECT_TRUE(Matches(lines[0], "v1    " + kTime + " author=system       parent=0    seed from boot policy"))
        << lines[0];
    EXPECT_TRUE(Matches(lines[1], "v2    " + kTime + " author=cli          parent=1    from the cli"))
        << lines[1];
    EXPECT_TRUE(Matches(lines[6], "v7    " + kTime + " author=sighup       parent=6    policy file reload"))
        << lines[6];
  }
  StopCleanly(*d);
  // The second start has to come up at v7, the version the first one left behind, without adding a
  // version for a policy file whose text is already the latest.
  std::unique_ptr<Daemon> again = MustStartReady(options);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->process().WaitForMatch(
      Logged("policy store " + store + " at v7 (policy \"e2e-ops-hup\")"), 30s))
      << again->Transcript();
  StopCleanly(*again);
}

// ---- cloak ----

TEST(OperatorTest, CloakInAnEmptyWorkingDirectory) {
  // The working and state directories are kept apart so that the checks below can tell which of
  // the two a file lands in.
  TempDir work;
  TempDir home;
  const std::map<std::string, std::string> env = {{"KORVANE_HOME", home.path()}};
  // The names are sorted because directory_iterator gives them in no set order.
  auto entries = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  RunResult r = Quellor({"cloak"}, env, work.path());
  EXPECT_TRUE(r.status.Is(1)) << r.status.String();
  EXPECT_EQ(r.err,
            "cloak: usage: quellor cloak add|list|remove [-cloak-store path] [-cloak-key path] "
            "<name>  (flags MUST come before <name>)\n");
  EXPECT_TRUE(entries(work.path()).empty());
  // Neither a mistyped word nor a help request leaves a key file behind.
  for (const std::vector<std::string> args :
       {std::vector<std::string>{"cloak", "frob"}, std::vector<std::string>{"cloak", "-h"}}) {
    r = Quellor(args, env, work.path());
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    // The word after cloak is always read as the subcommand, so -h gets the same answer as a
    // mistyped word and not a help text.
    EXPECT_EQ(r.err, "cloak: unknown cloak subcommand \"" + args[1] +
                         "\" (want add | list | remove)\n");
    EXPECT_TRUE(entries(work.path()).empty());
    EXPECT_TRUE(entries(home.path()).empty());
  }

  // The value starts with a tab and ends with a space, and it is sent on standard input with a
  // Windows line ending after it. It is never a command-line argument.
  const std::string kValue = "\tsk-e2e-53c1 ";
  r = Quellor({"cloak", "add", "model-key"}, env, work.path(), kValue + "\r\n");
  EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
  EXPECT_EQ(r.out, "registered @@SECRET:model-key@@ (value stored sealed; never echoed)\nstore: " +
                       work.File("cloak-secrets.json") + "\n");
  EXPECT_EQ(r.err, "paste the value, then EOF (Ctrl-D / Ctrl-Z):\n");
  // Both files land in the working directory even though KORVANE_HOME points elsewhere, and the
  // state directory stays empty.
  EXPECT_EQ(entries(work.path()), (std::vector<std::string>{"cloak-secrets.json", "korvane-cloak.key"}));
  EXPECT_TRUE(entries(home.path()).empty());
  struct stat st {};
  ASSERT_EQ(::stat(work.File("korvane-cloak.key").c_str(), &st), 0);
  // The mask removes the file type but keeps the special bits, so the mode has to be exactly read
  // and write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  // Only the start of the value is searched for, so a copy that lost its surrounding whitespace
  // would be found as well.
  EXPECT_EQ(RawFile(work.File("cloak-secrets.json")).find("sk-e2e"), std::string::npos);

  r = Quellor({"cloak", "list"}, env, work.path());
  EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
  EXPECT_EQ(r.out, "@@SECRET:model-key@@\n");
  r = Quellor({"cloak", "remove", "nope"}, env, work.path());
  EXPECT_TRUE(r.status.Is(1)) << r.status.String();
  EXPECT_EQ(r.err, "cloak: cloaking: no such secret\n");
  // After a valid subcommand a dash word goes to the flag parser, which prints its usage before
  // the dispatcher repeats the error, as audit verify does.
  r = Quellor({"cloak", "list", "-x"}, env, work.path());
  EXPECT_TRUE(r.status.Is(1)) << r.status.String();
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -x\nUsage of cloak:\n", 0), 0u) << r.err;
  EXPECT_TRUE(base::HasSuffix(r.err, "\ncloak: flag provided but not defined: -x\n")) << r.err;
  r = Quellor({"cloak", "remove", "model-key"}, env, work.path());
  EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
  EXPECT_EQ(r.out, "removed @@SECRET:model-key@@\n");
}

// ---- connect ----

TEST(OperatorTest, ConnectHandsTheKeyToTheNode) {
  constexpr std::string_view kKey = "sk-e2e-connect-77d0a1";
  TempDir elsewhere;
  DaemonOptions options;
  std::unique_ptr<Daemon> d = MustStartReady(options);
  ASSERT_TRUE(d);
  const std::string admin = "http://" + d->admin_listen();
  // The test starts no model server at this address, so connect has to succeed without one
  // answering.
  const std::string model = "http://127.0.0.1:9/v1";
  // The lambda below captures this map by reference, so a variable added for one case reaches the
  // runs after it until it is erased. KORVANE_HOME is left out, so the working directory decides
  // whether a token file is found.
  std::map<std::string, std::string> env = {{"KORVANE_MODEL_KEY", std::string(kKey)}};
  std::vector<RunResult> runs;
  // Every result is kept in runs, so that the search for the key at the end covers all the
  // invocations, including the refused ones.
  auto connect = [&](std::vector<std::string> args, const std::string& dir) {
    args.insert(args.begin(), "connect");
    runs.push_back(Quellor(args, env, dir));
    return runs.back();
  };

  {
    SCOPED_TRACE("from another directory no token is found: 401");
    // The admin URL ends in a slash here and in the next case, which succeeds, so the slash must
    // not spoil the request path.
    RunResult r = connect({"-provider", "custom", "-base-url", model, "-admin-url", admin + "/"},
                          elsewhere.path());
    EXPECT_TRUE(r.status.Is(1)) << r.status.String();
    EXPECT_EQ(r.err, "connect: the node rejected the operator credential (pass -token, or "
                     "KORVANE_OPERATOR_TOKEN)\n");
  }
  {
    SCOPED_TRACE("from the state directory the node's token file is read");
    RunResult r = connect({"-provider", "custom", "-base-url", model, "-admin-url", admin + "/"},
                          d->home());
    EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
    EXPECT_EQ(r.out, "connected: custom at " + model + " (key set; stored on this node only)\n");
    EXPECT_EQ(r.err, "");
    // Asks the node itself, with the operator's token, what it stored. The answer may say that a
    // key is set but must not contain it.
    base::Result<HttpResponse> view =
        d->http().Get(d->AdminURL("/api/connection"), {Bearer(d->OperatorToken())});
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->status, 200) << view->body;
    EXPECT_EQ(JsonString(view->body, "base_url"), model);
    EXPECT_EQ(JsonString(view->body, "has_key"), "true");
    EXPECT_EQ(JsonString(view->body, "provider"), "custom");
    EXPECT_EQ(view->body.find(kKey), std::string::npos);
  }
  {
    SCOPED_TRACE("from elsewhere with -token-file, the admin URL from the environment");
    env["KORVANE_ADMIN_URL"] = admin;
    // Without -base-url the provider's own default address is used, which the message below
    // reports. The URL from the environment stands in for -admin-url.
    RunResult r = connect({"-provider", "ollama", "-token-file", d->HomeFile("korvane-operator-token")},
                          elsewhere.path());
    EXPECT_TRUE(r.status.Is(0)) << r.status.String() << r.err;
    EXPECT_EQ(r.out, "connected: ollama at http://localhost:11434 (key set; stored on this node only)\n");
    env.erase("KORVANE_ADMIN_URL");
  }
  {
    SCOPED_TRACE("checks before any request");
    // The provider is checked before the base URL, and only custom, of the providers tried here,
    // needs one, since it has no default address.
    RunResult r = connect({"-admin-url", admin}, elsewhere.path());
    EXPECT_TRUE(r.status.Is(1));
    EXPECT_EQ(r.err, "connect: -provider is required (anthropic | openai | ollama | custom)\n");
    r = connect({"-provider", "custom", "-admin-url", admin}, elsewhere.path());
    EXPECT_EQ(r.err, "connect: -base-url is required for provider custom\n");
    r = connect({"-bogus"}, elsewhere.path());
    EXPECT_TRUE(r.status.Is(1));
    EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nusage: quellor connect -provider "
                          "<name> [-base-url url] [-admin-url url] [-token t]\n",
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(base::HasSuffix(r.err, "\nconnect: flag provided but not defined: -bogus\n")) << r.err;
  }
  for (const RunResult& r : runs) {
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
  }
  StopCleanly(*d);
  // The log is searched after the stop, so the lines written during shutdown are covered too.
  EXPECT_EQ(d->Transcript().find(kKey), std::string::npos) << d->Transcript();
}

TEST(OperatorTest, ConnectToASelfSignedAdminServer) {
  constexpr std::string_view kKey = "sk-e2e-tls-0b9e";
  DaemonOptions options;
  options.args = {"-admin-tls-self-signed"};
  base::Result<std::unique_ptr<Daemon>> started = Daemon::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  Daemon& d = **started;
  // The admin server speaks only TLS, which the harness's client does not accept from a
  // self-signed server: the data plane, which starts after it, tells when the node is up.
  base::Status up = base::Fail("not tried");
  // With a pause of 100 ms after each failed try, 600 tries wait for at least a minute. The status
  // starts as a failure so that the loop is entered, and an empty one means success.
  for (int i = 0; i < 600 && !up; ++i) {
    base::Result<HttpResponse> r = d.http().Get(d.DataURL("/healthz"), {}, 2s);
    if (r && r->status == 200) {
      up = {};
    } else {
      // A daemon that has already exited ends the test at once with its log, instead of using up
      // the remaining tries.
      ASSERT_TRUE(d.process().Running()) << d.Transcript();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(up) << d.Transcript();

  const std::string admin = "https://" + d.admin_listen();
  const std::map<std::string, std::string> env = {{"KORVANE_MODEL_KEY", std::string(kKey)}};
  const std::vector<std::string> args = {"connect", "-provider", "openai", "-admin-url", admin,
                                         "-token-file", d.HomeFile("korvane-operator-token")};
  RunResult refused = Quellor(args, env);
  EXPECT_TRUE(refused.status.Is(1)) << refused.status.String();
  // Only the start is compared, because the rest carries the details of the failed connection. The
  // unverified certificate has to end the run before any success is reported.
  EXPECT_EQ(refused.err.rfind("connect: could not reach the node at " + admin + ": ", 0), 0u)
      << refused.err;

  // The arguments are otherwise the same, so the certificate check alone separates the refused run
  // from the accepted one.
  std::vector<std::string> insecure = args;
  insecure.push_back("-insecure-skip-verify");
  RunResult accepted = Quellor(insecure, env);
  EXPECT_TRUE(accepted.status.Is(0)) << accepted.status.String() << accepted.err;
  EXPECT_EQ(accepted.out, "connected: openai at https://api.openai.com (key set; stored on this node only)\n");
  for (const RunResult* r : {&refused, &accepted}) {
    EXPECT_EQ(r->out.find(kKey), std::string::npos);
    EXPECT_EQ(r->err.find(kKey), std::string::npos);
  }
  StopCleanly(d);
}

}  // namespace
}  // namespace korvane::e2e
