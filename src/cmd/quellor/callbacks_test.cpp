/*
 * Tests the daemon's callbacks by running them against real stores, files, signals and threads,
 * with mocks nowhere in use. Policy tests follow a SIGHUP or a commit through the store's change
 * callback into the installer and on to the data plane, then compare the engine in force, the
 * store's version and the log. Timer tests check which ticks run, how stopping behaves, and the
 * signed checkpoints a timer appends. Connection tests send changes through a persistence hook and
 * read the resulting file back. The fixtures share a fresh temporary directory per set-up and a
 * captured log, which tests compare line by line, so the wording of messages is part of what is
 * checked.
 */
#include "cmd/quellor/callbacks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auditlog/checkpoint.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "crypto/ed25519.h"
#include "events/sink.h"
#include "json/document.h"
#include "policy/engine.h"
#include "quellor/quellor.h"

namespace korvane::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Collects the messages a logger writes, without the "korvane <date> <time> " stamp.
struct CapturedLog {
  // The sink holds `this`, so a CapturedLog must stay at one address for as long as its logger may
  // write.
  CapturedLog() {
    logger.SetSink([this](std::string_view line) {
      // The stamp is 28 characters: 8 for "korvane ", 10 for the date, a space, 8 for the time and
      // a space. The min() matters for a shorter line, where substr(28) would throw; such a line
      // is kept as an empty message.
      std::string message(line.substr(std::min<std::size_t>(line.size(), 28)));
      if (!message.empty() && message.back() == '\n') message.pop_back();
      std::lock_guard<std::mutex> guard(mu);
      lines.push_back(std::move(message));
    });
  }
  // Hands out a copy made under the lock, so a test can compare it while other threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mu);
    return lines;
  }
  std::string All() {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }
  base::Logger logger;
  std::mutex mu;
  // Guarded by mu. Tests clear it directly, without the lock, only at points where no other thread
  // is logging.
  std::vector<std::string> lines;
};

// Waits (generously) for `done`; false when it never held.
template <typename Pred>
bool Eventually(Pred done) {
  // The deadline is looked at only after a failed try, so `done` runs at least once. A call to
  // `done` that blocks is not cut short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Drops events, so a data plane can be built without any event storage behind it.
class NullSink : public events::Sink {
 public:
  base::Status Close() override { return {}; }
  base::Status Emit(const events::Event&) override { return {}; }
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new ID keeps directories apart even within one test: SighupReloadCases calls SetUp again
    // for each case, under the same test name.
    dir_ = ::testing::TempDir() + "/cmd_callbacks_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + base::NewID();
    ASSERT_TRUE(base::MkdirAll(dir_, 0700));
  }
  // remove_all accepts a path that is already gone, so a test may call this by hand before the
  // framework does.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be read gives the text "<missing>" instead of a failure, so a comparison
  // reports it as an ordinary mismatch.
  static std::string Read(const std::string& path) {
    base::Result<std::string> r = base::ReadFile(path);
    return r ? *r : "<missing>";
  }
  static void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::WriteFileMode(path, text, 0644));
  }
  // The mask drops the file type bits: 0100600 becomes 0600. EXPECT is used because ASSERT needs a
  // function returning void; when stat fails, the zeroed struct gives mode 0.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

// ---- policy: SIGHUP reloads, refreshes and the change callback ----

const std::string kSeed = "id: seed\ndefault_decision: allow\n";

class PolicyTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Opening an empty directory with the seed makes version 1, the number the expectations below
    // count from.
    base::Result<policystore::Opened> opened =
        policystore::Store::Open(Path("store"), kSeed, policy::Grants{});
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    quellor::Config qc;
    qc.Sink = std::make_shared<NullSink>();
    // The data plane logs to its own capture, so its messages cannot disturb the exact comparisons
    // made on log_.
    qc.Logger = &quiet_.logger;
    // An engine the store never held, to tell whether anything was installed.
    qc.Engine = MustParse("marker");
    q_ = quellor::Quellor::New(qc);
    installer_ = std::make_shared<EngineInstaller>(q_, log_.logger);
    // Registered after Open, so the seed has not reached the data plane: "marker" stays in force
    // until a commit or a refresh installs something.
    store_->SetOnChange(installer_->Callback());
  }
  static policy::EnginePtr MustParse(const std::string& id) {
    base::Result<policy::EnginePtr> e = policy::Parse("id: " + id + "\ndefault_decision: deny\n");
    EXPECT_TRUE(e);
    return e ? *e : nullptr;
  }
  // Asks the data plane itself, not the installer, so the tests see the engine that is really in
  // force.
  std::string Installed() const { return policy::PolicyID(q_->currentEngine()); }

  // Declared before the store and the data plane because members are destroyed in reverse order,
  // and q_ was given a pointer to quiet_.logger.
  CapturedLog log_, quiet_;
  std::unique_ptr<policystore::Store> store_;
  std::shared_ptr<quellor::Quellor> q_;
  std::shared_ptr<EngineInstaller> installer_;
  config cfg_;
};

// The installed id tells apart outcomes that leave the store at version 1. A refresh replaces
// "marker" with the store's "seed", while a rejected reload leaves "marker" untouched.
TEST_F(PolicyTest, SighupReloadCases) {
  // Computed once, under the first case's directory. Later cases get another dir_, but this path
  // and the expected message built from it stay in step.
  const std::string missing = Path("no/such/policy.yaml");
  struct Case {
    std::string name;
    std::string file;  // "" = -policy empty; "<missing>" = a path that does not exist
    std::vector<std::string> lines;
    std::int64_t version;   // the store's version afterwards
    std::string installed;  // the data plane's policy id afterwards
  };
  // In the second case the file differs from the seed only in surrounding white space, so nothing
  // is committed and the store's engine is refreshed. In the third the text differs, so version 2
  // is committed and the change callback writes the one log line; no refresh line follows it.
  const std::vector<Case> cases = {
      {"no -policy", "", {"policy refreshed from store v1"}, 1, "seed"},
      // U+00A0 and U+2003 are Unicode white space too.
      {"white space only", "\n \t" + kSeed + "\u00a0\u2003\n\n", {"policy refreshed from store v1"},
       1, "seed"},
      {"changed and valid", "id: edited\ndefault_decision: deny\n  \n",
       {"policy -> v2 by sighup: policy file reload"}, 2, "edited"},
      {"invalid",
       "id: bad\nrules:\n  - id: r1\n    decision: maybe\n",
       {"policy reload REJECTED, keeping current policy: policystore: rejected invalid policy: "
        "policy bad: rule r1 invalid decision \"maybe\""},
       1, "marker"},
      {"missing path", "<missing>",
       {"policy reload REJECTED, keeping current policy: read " + missing + ": open " + missing +
        ": no such file or directory"},
       1, "marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.policyPath.clear();
    if (c.file == "<missing>") {
      cfg_.policyPath = missing;
    } else if (!c.file.empty()) {
      cfg_.policyPath = Path("policy.yaml");
      Write(cfg_.policyPath, c.file);
    }
    // Runs on the test's own thread, so the log, the store and the data plane can be checked as
    // soon as it returns.
    handleSighup(*store_, cfg_, log_.logger, *installer_);
    EXPECT_EQ(log_.Lines(), c.lines);
    EXPECT_EQ(store_->CurrentVersion(), c.version);
    EXPECT_EQ(Installed(), c.installed);
    if (c.version == 2) {
      // Committed untrimmed, as the file holds it, by "sighup".
      EXPECT_EQ(store_->CurrentYAML(), c.file);
      EXPECT_EQ(store_->History().back().author, "sighup");
      EXPECT_EQ(store_->History().back().reason, "policy file reload");
    }
    // A fresh store and data plane for the next case.
    TearDown();
    // SetUp replaces store_, q_ and installer_, but log_ lives as long as the fixture and has to
    // be emptied separately, or the next case would see this one's lines.
    SetUp();
    log_.lines.clear();
  }
}

// The answer says whether a new version was committed. An empty path and a file matching the
// current version both give false; "id: next" gives true once, which takes the store from version
// 1 to 2.
TEST_F(PolicyTest, ReloadFromFileAnswers) {
  EXPECT_EQ(reloadPolicyFromFile(*store_, ""), false);
  cfg_.policyPath = Path("policy.yaml");
  Write(cfg_.policyPath, kSeed);
  EXPECT_EQ(reloadPolicyFromFile(*store_, cfg_.policyPath), false);
  Write(cfg_.policyPath, "id: next\n");
  EXPECT_EQ(reloadPolicyFromFile(*store_, cfg_.policyPath), true);
  // The same text again is now the current version: nothing more is committed.
  EXPECT_EQ(reloadPolicyFromFile(*store_, cfg_.policyPath), false);
  EXPECT_EQ(store_->CurrentVersion(), 2);
}

TEST_F(PolicyTest, ChangeCallbackLogsCommitsAndRollbacks) {
  ASSERT_TRUE(store_->Commit("id: two\n", "alice", "tighten"));
  EXPECT_EQ(Installed(), "two");
  // A rollback does not rewind the version: it adds version 3 with the text of version 1. The
  // empty reason is filled in as "rollback to v1".
  ASSERT_TRUE(store_->Rollback(1, "bob", ""));
  EXPECT_EQ(Installed(), "seed");
  EXPECT_THAT(log_.Lines(), ElementsAre("policy -> v2 by alice: tighten",
                                        "policy -> v3 by bob: rollback to v1"));
  // The installer keeps the rollback's own number, 3, although the policy is the one from version
  // 1. Engines are ordered by version, not by content.
  EXPECT_EQ(installer_->InstalledVersion(), 3);
}

// Calling the callback directly fixes the arrival order, version 3 before version 2, which would
// otherwise depend on thread timing.
TEST_F(PolicyTest, AnOlderEngineArrivingLateIsNotInstalled) {
  policystore::VersionMeta v3, v2;
  v3.version = 3, v3.author = "a", v3.reason = "r3";
  v2.version = 2, v2.author = "b", v2.reason = "r2";
  installer_->onPolicyChange(MustParse("three"), v3);
  installer_->onPolicyChange(MustParse("two"), v2);
  EXPECT_EQ(Installed(), "three");
  // Each change is still logged.
  EXPECT_THAT(log_.Lines(), ElementsAre("policy -> v3 by a: r3", "policy -> v2 by b: r2"));
  // A refresh of an older store version does not replace it either; one of the same does.
  EXPECT_FALSE(installer_->Install(MustParse("again-two"), 2));
  // The comparison lets an equal version through: with 3 in force, 2 is refused and 3 is installed
  // again. Were equals refused, a refresh could not put the current version's engine back in
  // place.
  EXPECT_TRUE(installer_->Install(MustParse("again-three"), 3));
  EXPECT_EQ(Installed(), "again-three");
}

// Commits and refreshes reach the installer from different threads. Whatever the interleaving, a
// round must end with the data plane and the installer both at the store's newest version.
TEST_F(PolicyTest, ConcurrentCommitsAndRefreshesEndWithTheNewestEngine) {
  cfg_.policyPath.clear();  // every SIGHUP is a refresh from the store
  // The race is at the end of each round: a refresh that compiled an older version while the
  // last commit installed its engine. Many short rounds give it many chances.
  constexpr int kRounds = 20, kCommitters = 2, kRefreshers = 2, kCommits = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> committing{true};
    std::vector<std::thread> threads;
    for (int r = 0; r < kRefreshers; ++r) {
      threads.emplace_back([&] {
        while (committing.load()) handleSighup(*store_, cfg_, log_.logger, *installer_);
      });
    }
    std::vector<std::thread> committers;
    for (int t = 0; t < kCommitters; ++t) {
      // `t` is copied because the loop changes it while the thread runs. The names captured by
      // reference outlive the threads, which are joined before the round ends.
      committers.emplace_back([&, t] {
        for (int i = 0; i < kCommits; ++i) {
          std::string id = "r" + std::to_string(round) + "-t" + std::to_string(t) + "-" +
                           std::to_string(i);
          EXPECT_TRUE(store_->Commit("id: " + id + "\n", "worker", id));
        }
      });
    }
    // The order matters: the committers are joined while `committing` is still true, so refreshes
    // overlap the last commit. Clearing the flag first could end them before the race under test.
    for (std::thread& c : committers) c.join();
    // Refreshes are still running when the last commit returns.
    committing.store(false);
    for (std::thread& r : threads) r.join();
    // Which commit comes last is up to the scheduler, so the expected id is taken from the store.
    // The ASSERTs may return early here because the threads have been joined.
    base::Result<policy::EnginePtr> newest = store_->CurrentEngine();
    ASSERT_TRUE(newest);
    ASSERT_EQ(Installed(), (*newest)->PolicyID());
    ASSERT_EQ(installer_->InstalledVersion(), store_->CurrentVersion());
  }
  // One store serves all rounds: 1 seed + 20 * 2 * 3 commits = 121. Round, thread and index make
  // each id distinct, so no commit repeats an earlier policy.
  EXPECT_EQ(store_->CurrentVersion(), 1 + kRounds * kCommitters * kCommits);
}

TEST_F(PolicyTest, WatcherHandlesEachSignalUntilTheQueueCloses) {
  // Must come before the first raise: the default action of SIGHUP ends the process.
  base::Result<std::shared_ptr<SignalQueue>> queue = SignalQueue::Subscribe({SIGHUP});
  ASSERT_TRUE(queue);
  std::thread watcher = startSighupWatcher(*queue, *store_, cfg_, log_.logger, installer_);
  ASSERT_EQ(::raise(SIGHUP), 0);
  // The first signal has to be handled before the second is raised, since pending signals of the
  // same number can merge into one.
  EXPECT_TRUE(Eventually([&] { return log_.Lines().size() == 1; }));
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(Eventually([&] { return log_.Lines().size() == 2; }));
  (*queue)->Close();
  // Closing the queue is what lets the watcher's thread finish; the log is compared after the
  // join, when it can add nothing more.
  watcher.join();
  EXPECT_THAT(log_.Lines(), ElementsAre("policy refreshed from store v1",
                                        "policy refreshed from store v1"));
  EXPECT_EQ(Installed(), "seed");
}

// ---- timers ----

TEST(PeriodicTaskTest, RefusesAPeriodThatIsNotPositive) {
  for (base::Duration d : {base::Duration(), -base::kSecond}) {
    base::Result<std::unique_ptr<PeriodicTask>> t = PeriodicTask::Start(d, [] {});
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().message(), HasSubstr("non-positive"));
  }
}

// The first run lasts 25 periods of 20 ms, about 500 ms. If the ticks missed meanwhile were
// queued, they would then run back to back, and that burst is what the count at the end looks for.
TEST(PeriodicTaskTest, TicksThatFallDueDuringASlowRunAreDroppedNotQueued) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(20);
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  Clock::time_point slow_end;
  // The callback refers to locals declared before `task`, so they are destroyed after it even when
  // an assertion returns early.
  auto task = PeriodicTask::Start(20 * base::kMillisecond, [&] {
    std::size_t n;
    {
      std::lock_guard<std::mutex> guard(mu);
      starts.push_back(Clock::now());
      // The run number is read under the lock but acted on outside it. Sleeping with mu held would
      // block the polling below for the whole slow run.
      n = starts.size();
    }
    if (n == 1) {
      // About 25 ticks fall due while this runs.
      std::this_thread::sleep_for(25 * period);
      std::lock_guard<std::mutex> guard(mu);
      slow_end = Clock::now();
    }
  });
  ASSERT_TRUE(task);
  // Six starts are the slow run and five more. Queued ticks would put those five inside one
  // period, above the limit of 3.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(mu);
    return starts.size() >= 6;
  }));
  (*task)->Stop();
  // Destroying the task joins its thread. It must happen before mu is taken below, or a callback
  // waiting for mu would keep the join from ending.
  task->reset();
  std::lock_guard<std::mutex> guard(mu);
  // After the slow run: the one pending tick, then at most the regular ticks of one period.
  int within_a_period = 0;
  // Starts at 1 to leave out the slow run itself, whose start lies before slow_end.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] >= slow_end && starts[i] < slow_end + period) ++within_a_period;
  }
  EXPECT_LE(within_a_period, 3) << "ticks were queued during the slow run";
}

// The first run is held inside the callback until `release` is set, so Stop is certain to be
// called while a run is in progress.
TEST(PeriodicTaskTest, StopDoesNotWaitForARunInProgressAndEndsTheTicks) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto task = PeriodicTask::Start(5 * base::kMillisecond, [&] {
    // Only the first run touches the promise, because a second set_value would throw.
    if (runs.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  ASSERT_TRUE(task);
  entered.get_future().wait();
  // Stop runs on another thread so that one which waited for the callback shows up as a timeout
  // here rather than blocking the test before `release` is set.
  auto stopped = std::async(std::launch::async, [&] { (*task)->Stop(); });
  // EXPECT, not ASSERT: an early return would skip release.set_value(), and the destructors would
  // wait for a callback that is still blocked.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  release.set_value();
  task->reset();  // joins
  // Many 5 ms ticks may fall due while the first run is held, yet none of them starts a run once
  // Stop has been called.
  EXPECT_EQ(runs.load(), 1);
}

class CheckpointTimerTest : public TempDirTest {};

TEST_F(CheckpointTimerTest, SignsCheckpointsOfTheLogEveryPeriod) {
  base::Result<std::unique_ptr<auditlog::HashChainSink>> opened = auditlog::Open(Path("events.jsonl"));
  ASSERT_TRUE(opened);
  std::shared_ptr<auditlog::HashChainSink> sink = std::move(*opened);
  events::Event e;
  e.event_id = "ev-1";
  // Emitted before the timer starts, so each checkpoint covers exactly one event, including those
  // signed after the first though the log has not grown.
  ASSERT_TRUE(sink->Emit(e));
  base::Result<crypto::Ed25519PrivateKey> key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);
  config cfg;
  cfg.nodeName = "node-a";
  CapturedLog log;
  const std::string checkpoints = Path("events.jsonl.checkpoints.jsonl");
  auto timer = startCheckpointTimer(10 * base::kMillisecond, sink, checkpoints, *key, cfg,
                                    log.logger);
  ASSERT_TRUE(timer);
  // A load that fails counts as "not yet", since the timer may not have made the file. Two
  // checkpoints show that it repeats.
  ASSERT_TRUE(Eventually([&] {
    base::Result<std::vector<auditlog::Checkpoint>> cps = auditlog::LoadCheckpoints(checkpoints);
    return cps && cps->size() >= 2;
  }));
  // The timer is stopped before the file is read again, which keeps the checkpoints compared below
  // and their number fixed.
  timer->reset();
  base::Result<std::vector<auditlog::Checkpoint>> cps = auditlog::LoadCheckpoints(checkpoints);
  ASSERT_TRUE(cps);
  for (const auditlog::Checkpoint& c : *cps) {
    EXPECT_EQ(c.key_id, "node-a");
    EXPECT_EQ(c.event_count, 1);
  }
  base::Result<auditlog::VerificationReport> report =
      auditlog::VerifyCheckpoints(Path("events.jsonl"), checkpoints, key->PublicKey());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  EXPECT_TRUE(log.Lines().empty()) << log.All();
  // Stopped: nothing more is appended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The 50 ms pause spans five periods, long enough for a timer still running to have added
  // checkpoints.
  EXPECT_EQ(auditlog::LoadCheckpoints(checkpoints)->size(), cps->size());
}

TEST_F(CheckpointTimerTest, AFailedAppendIsLoggedAndTheTimerGoesOn) {
  base::Result<std::unique_ptr<auditlog::HashChainSink>> opened = auditlog::Open(Path("events.jsonl"));
  ASSERT_TRUE(opened);
  std::shared_ptr<auditlog::HashChainSink> sink = std::move(*opened);
  base::Result<crypto::Ed25519PrivateKey> key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);
  Write(Path("plain-file"), "x");
  CapturedLog log;
  // The checkpoint file's directory would have to be made inside a regular file.
  auto timer = startCheckpointTimer(5 * base::kMillisecond, sink, Path("plain-file/cp.jsonl"),
                                    *key, config{}, log.logger);
  ASSERT_TRUE(timer);
  // Three messages mean three failed ticks, so a failure neither ends the timer nor silences later
  // ones.
  ASSERT_TRUE(Eventually([&] { return log.Lines().size() >= 3; }));
  timer->reset();
  for (const std::string& line : log.Lines()) {
    EXPECT_THAT(line, StartsWith("korvane: audit checkpoint: "));
    EXPECT_THAT(line, HasSubstr("plain-file"));
  }
}

// ---- the connection file ----

class ConnectionFileTest : public TempDirTest {
 protected:
  // The path must be set first, as both the key file's path and the hook are made from cfg_. The
  // key file sits beside the connection file: connection.json gives connection.json.key.
  void SetUp() override {
    TempDirTest::SetUp();
    cfg_.connectionFile = Path("connection.json");
    key_path_ = connectionKeyPath(cfg_.connectionFile);
    hook_ = persistConnection(cfg_, log_.logger);
  }
  // A data plane that persists through the hook, as the daemon wires it.
  std::shared_ptr<quellor::Quellor> DataPlane() {
    // Each call builds a data plane with no connection yet, so a test can use one to play a
    // restart of the daemon.
    quellor::Config qc;
    qc.Sink = std::make_shared<NullSink>();
    qc.Logger = &quiet_.logger;
    qc.OnConnectionChange = hook_;
    return quellor::Quellor::New(qc);
  }
  // Empty when no connection can be loaded, whatever the reason.
  std::optional<PersistedConnection> ReadBack() {
    return readConnectionFile(cfg_.connectionFile, key_path_);
  }
  std::string File() { return Read(cfg_.connectionFile); }

  config cfg_;
  std::string key_path_;
  CapturedLog log_, quiet_;
  ConnectionHook hook_;
};

TEST_F(ConnectionFileTest, TheKeyIsSealedAndReadsBack) {
  hook_("anthropic", "https://api.example/v1?a=1&b=<2>", "sk-secret-123");
  const std::string text = File();
  EXPECT_THAT(text, Not(HasSubstr("sk-secret-123")));
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"api_key":"sealed:v1:[A-Za-z0-9+/]+=*",)"
                        R"("base_url":"https://api.example/v1\?a=1\\u0026b=\\u003c2\\u003e",)"
                        R"("provider":"anthropic"\})"));
  EXPECT_EQ(Mode(cfg_.connectionFile), 0600);
  EXPECT_EQ(Mode(key_path_), 0600);
  // 64 hexadecimal digits make a 32-byte key; trimming allows for a line end after them.
  EXPECT_EQ(base::TrimSpace(Read(key_path_)).size(), 64u);
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();

  std::optional<PersistedConnection> got = ReadBack();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provider, "anthropic");
  EXPECT_EQ(got->base_url, "https://api.example/v1?a=1&b=<2>");
  EXPECT_EQ(got->api_key, "sk-secret-123");
  EXPECT_TRUE(got->had_key);

  // Each write seals afresh (a new nonce) under the same key file.
  const std::string key_file = Read(key_path_);
  hook_("anthropic", "https://api.example/v1?a=1&b=<2>", "sk-secret-123");
  EXPECT_NE(File(), text);
  EXPECT_EQ(Read(key_path_), key_file);
}

TEST_F(ConnectionFileTest, APlainKeyIsWrittenBackSealedAtStartUp) {
  Write(cfg_.connectionFile, R"({"provider":"openai","base_url":"https://o.example","api_key":"sk-plain"})");
  std::optional<PersistedConnection> got = ReadBack();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->api_key, "sk-plain");
  EXPECT_TRUE(got->had_key);
  // Start-up installs what it read; the hook writes the file back sealed.
  DataPlane()->SetConnection(got->provider, got->base_url, got->api_key);
  EXPECT_THAT(File(), Not(HasSubstr("sk-plain")));
  EXPECT_THAT(File(), StartsWith(R"({"api_key":"sealed:v1:)"));
  got = ReadBack();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->api_key, "sk-plain");
  EXPECT_EQ(got->provider, "openai");
}

TEST_F(ConnectionFileTest, ClearingWritesThreeEmptyMembersAndLoadsNothing) {
  auto q = DataPlane();
  q->SetConnection("anthropic", "https://a.example", "sk-1");
  q->SetConnection("", "", "");
  // Clearing keeps the file, with its members empty. Reading it then gives no connection, because
  // a file without a base_url loads nothing.
  EXPECT_EQ(File(), R"({"api_key":"","base_url":"","provider":""})");
  EXPECT_FALSE(ReadBack());
}

TEST_F(ConnectionFileTest, AChangeWithoutAKeyKeepsTheKeyInForce) {
  auto q = DataPlane();
  q->SetConnection("anthropic", "https://a.example", "sk-kept");
  // The empty key means "unchanged" to the data plane, which passes the key in force to the hook.
  // The hook itself keeps nothing: called directly with an empty key, it writes an empty api_key.
  q->SetConnection("anthropic-eu", "https://eu.example", "");
  std::optional<PersistedConnection> got = ReadBack();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provider, "anthropic-eu");
  EXPECT_EQ(got->base_url, "https://eu.example");
  EXPECT_EQ(got->api_key, "sk-kept");
  EXPECT_THAT(File(), Not(HasSubstr("sk-kept")));
}

TEST_F(ConnectionFileTest, ReplacesTheFileKeepingItsMode) {
  hook_("p", "https://a.example", "");
  ASSERT_EQ(::chmod(cfg_.connectionFile.c_str(), 0640), 0);
  // The inode number tells replacement from rewriting. A temporary file exists alongside the old
  // one before the rename, so the two cannot share a number.
  struct stat before {};
  ASSERT_EQ(::stat(cfg_.connectionFile.c_str(), &before), 0);
  hook_("p", "https://b.example", "sk-2");
  struct stat after {};
  ASSERT_EQ(::stat(cfg_.connectionFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640);
  // A new file renamed into place, not the old one truncated.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadBack()->base_url, "https://b.example");
}

// The 50 writers also race to create the sealing key. If the surviving file were sealed under a
// key that another writer then replaced, reading it back would fail.
TEST_F(ConnectionFileTest, ConcurrentWritesLeaveOneWholeWrite) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 50; ++i) {
    writers.emplace_back([this, i] {
      hook_("p" + std::to_string(i), "https://u.example/" + std::to_string(i),
            "sk-" + std::to_string(i));
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
  std::optional<PersistedConnection> got = ReadBack();
  ASSERT_TRUE(got);
  // Any writer may come last, so its number is taken from the provider: "p17" gives "17". The URL
  // and key must carry the same number, or parts of two writes were mixed.
  const std::string n = got->provider.substr(1);
  EXPECT_EQ(got->base_url, "https://u.example/" + n);
  EXPECT_EQ(got->api_key, "sk-" + n);
  // No temporary file is left behind.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"connection.json", "connection.json.key"}));
}

// The sealed key is bound to the provider and base_url beside it, so changing either stops it from
// opening, just as damaged bytes or another key do. In each case no connection is loaded, rather
// than one without its key.
TEST_F(ConnectionFileTest, WhatDoesNotOpenLoadsNoConnection) {
  hook_("anthropic", "https://a.example", "sk-secret");
  const std::string good = File();
  const std::string key = Read(key_path_);
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    // `from` has to occur in `s`: find would otherwise return npos, and replace would throw.
    return s.replace(s.find(from), from.size(), to);
  };
  // The opening {"api_key":" is 12 characters long, so the sealed text runs from index 12 to the
  // next quote.
  const std::string sealed = good.substr(12, good.find('"', 12) - 12);
  struct Case {
    std::string name;
    std::string file;
    std::string key_file;  // "" = no key file
  };
  std::string flipped = sealed;
  // A character well inside the text: the last ones may carry padding bits only.
  char& ch = flipped[kSealedKeyPrefix.size() + 20];
  // Swapping in "B" for "A", and "A" for anything else, changes the character whatever it was and
  // keeps the text valid base64. The case therefore fails on its bytes, not on decoding.
  ch = ch == 'A' ? 'B' : 'A';
  const std::vector<Case> cases = {
      {"edited base_url", replace(good, "https://a.example", "https://evil.example"), key},
      {"edited provider", replace(good, "anthropic", "openai"), key},
      {"changed sealed bytes", replace(good, sealed, flipped), key},
      {"not base64", replace(good, sealed, "sealed:v1:***"), key},
      {"too short", replace(good, sealed, "sealed:v1:AAAA"), key},
      {"another key", good, std::string(64, 'a')},
      {"no key file", good, ""},
      {"empty base_url", R"({"api_key":"sk","base_url":"","provider":"p"})", key},
      {"not JSON", "api_key=sk", key},
      {"wrong member type", R"({"api_key":"sk","base_url":7,"provider":"p"})", key},
      {"empty file", "", key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(cfg_.connectionFile, c.file);
    // The key file of the previous case must go first, so that a case with an empty key_file
    // really runs without one.
    std::filesystem::remove(key_path_);
    if (!c.key_file.empty()) Write(key_path_, c.key_file);
    EXPECT_FALSE(ReadBack());
    // Reading never makes a key file.
    EXPECT_EQ(base::Exists(key_path_), !c.key_file.empty());
  }
  std::filesystem::remove(cfg_.connectionFile);
  EXPECT_FALSE(ReadBack());
}

// A hand-edited file is read as the control API reads bodies: a member by its exact name, else by
// one equal to it regardless of case. The start-up write-back never leaves the file holding less
// than it did: a file with more in it than the three members stays as it is.
TEST_F(ConnectionFileTest, AHandEditedFileIsReadByNameRegardlessOfCaseAndNeverShrunk) {
  struct Case {
    std::string name;
    std::string file;
    std::string provider, base_url, key;  // as read
    bool written_back;                    // replaced by the sealed three members at start-up
  };
  // In the two rows that spell the key's name twice, the later member wins. In the fourth,
  // "api-key" is no spelling of api_key, so the key reads as empty; writing that back would lose
  // "sk-5".
  const std::vector<Case> cases = {
      {"names in another case", R"({"Provider":"openai","BASE_URL":"https://o.example","Api_Key":"sk-1"})",
       "openai", "https://o.example", "sk-1", true},
      {"the exact name over another spelling before it",
       R"({"API_KEY":"sk-2","api_key":"sk-3","base_url":"https://o.example","provider":"p"})", "p",
       "https://o.example", "sk-3", false},
      {"another spelling after the exact name wins, as in the control API",
       R"({"api_key":"","Api_Key":"sk-4","base_url":"https://o.example","provider":"p"})", "p",
       "https://o.example", "sk-4", false},
      {"a member the reader does not know",
       R"({"api-key":"sk-5","base_url":"https://o.example","provider":"p"})", "p",
       "https://o.example", "", false},
      {"an extra member beside the three",
       R"({"api_key":"sk-6","base_url":"https://o.example","provider":"p","note":"mine"})", "p",
       "https://o.example", "sk-6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines.clear();
    Write(cfg_.connectionFile, c.file);
    std::optional<PersistedConnection> got = ReadBack();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->provider, c.provider);
    EXPECT_EQ(got->base_url, c.base_url);
    EXPECT_EQ(got->api_key, c.key);
    // `complete` is what lets the hook rewrite the file. Three members are not enough for it: the
    // "api-key" row has three, but one of them is unknown.
    EXPECT_EQ(got->complete, c.written_back);
    // Start-up installs what it read, and the hook runs.
    DataPlane()->SetConnection(got->provider, got->base_url, got->api_key);
    if (c.written_back) {
      EXPECT_THAT(File(), StartsWith(R"({"api_key":"sealed:v1:)"));
      EXPECT_TRUE(log_.Lines().empty()) << log_.All();
    } else {
      // The values given to the hook are the ones the file already holds, so it stays byte for
      // byte the same and a log line says why.
      EXPECT_EQ(File(), c.file);
      EXPECT_THAT(log_.Lines(),
                  ElementsAre("model connection file " + cfg_.connectionFile +
                              " left as it is: it holds members besides api_key, base_url and "
                              "provider"));
    }
    // Whether sealed or left alone, the file must give the same connection at the next start.
    std::optional<PersistedConnection> again = ReadBack();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->api_key, c.key);
    EXPECT_EQ(again->base_url, c.base_url);
  }
  // A change of the connection replaces such a file: it is no write-back of what it holds.
  DataPlane()->SetConnection("p", "https://new.example", "sk-new");
  // The last case left its file with the extra "note" member, so this shows new values replacing a
  // file that the write-back would not touch.
  EXPECT_THAT(File(), StartsWith(R"({"api_key":"sealed:v1:)"));
  EXPECT_EQ(ReadBack()->base_url, "https://new.example");
}

// Only base_url is required. The provider and the key may be absent, and had_key then tells that
// the file held none.
TEST_F(ConnectionFileTest, MissingMembersReadAsEmpty) {
  Write(cfg_.connectionFile, R"({"base_url":"https://a.example"})");
  std::optional<PersistedConnection> got = ReadBack();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provider, "");
  EXPECT_EQ(got->api_key, "");
  EXPECT_FALSE(got->had_key);
}

// An unusable key file is reported, not replaced: a fresh key in its place could not open anything
// sealed under the old one. The exact match on the log also shows that the API key is not in the
// message.
TEST_F(ConnectionFileTest, AnInvalidKeyFileIsRefusedAndKept) {
  Write(key_path_, "not a key\n");
  hook_("p", "https://a.example", "sk-never-logged");
  EXPECT_THAT(log_.Lines(),
              ElementsAre("could not persist model connection: sealing key: key file " + key_path_ +
                          " does not hold a 32-byte hexadecimal key"));
  EXPECT_EQ(Read(key_path_), "not a key\n");
  // Sealing comes before any write to the connection file, so its failure leaves none behind.
  EXPECT_FALSE(base::Exists(cfg_.connectionFile));
  // A connection without a key needs no sealing key.
  hook_("p", "https://a.example", "");
  EXPECT_EQ(File(), R"({"api_key":"","base_url":"https://a.example","provider":"p"})");
}

// The cases fail at different steps. The first has a key to seal and stops at the key file; the
// second has none, skips sealing and gets as far as the temporary file.
TEST_F(ConnectionFileTest, AWriteFailureIsLogged) {
  Write(Path("plain-file"), "x");
  struct Case {
    std::string file;
    std::string key;
    std::string cause;
  };
  const std::vector<Case> cases = {
      // The sealing key's file cannot be read.
      {Path("plain-file/connection.json"), "sk-x",
       "sealing key: open " + Path("plain-file/connection.json.key") + ": not a directory"},
      // The temporary file cannot be made.
      {Path("missing-dir/connection.json"), "", "open " + Path("missing-dir/connection.json.tmp-")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    log_.lines.clear();
    config cfg;
    cfg.connectionFile = c.file;
    persistConnection(cfg, log_.logger)("p", "https://a.example", c.key);
    ASSERT_EQ(log_.Lines().size(), 1u);
    // Only the start is compared, because the temporary file's name goes on after "tmp-" with a
    // part that the test cannot know.
    EXPECT_THAT(log_.Lines()[0], StartsWith("could not persist model connection: " + c.cause));
  }
  EXPECT_THAT(log_.All(), Not(HasSubstr("sk-x")));
}

}  // namespace
}  // namespace korvane::cmd
