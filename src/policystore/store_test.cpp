/*
 * Runs the policy store against real directories and compares what its calls return with the
 * bytes, modes and names of the files they leave behind. The fixture holds the directory path that
 * its helpers share, and opening that path again builds an independent store which knows nothing
 * but what the disk holds. Several tests edit the history or the version files between two
 * openings to stand for crashes and other writers. The later tests cover the change callback,
 * commits from several threads, commits built from a stale version, and two processes writing to
 * one directory.
 */
#include "policystore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "crypto/hash.h"

namespace korvane::policystore {
namespace {

// Stored byte for byte as version 1, so tests compare files, digests and returned text with this
// string directly.
const std::string kSeed = "id: seed\ndefault_decision: allow\n";

// An id line is enough for a text to pass validation, and a different id makes the text, and so
// its digest, different.
std::string PolicyText(const std::string& id, const std::string& extra = "") {
  return "id: " + id + "\n" + extra;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique per run: two copies of the suite may run at once (two checkouts, repeated runs).
    dir_ = ::testing::TempDir() + "/policystore_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + base::NewID();
    // The path is cleared but not created, so the first Open in a test has to make the directory
    // itself.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reports a failure without ending the test, because a fatal gtest assertion cannot be used in a
  // function that returns a value; the caller then gets null. Each call builds a separate Store
  // with its own mutex and its own view of the history. The seed matters only while the directory
  // holds no versions.
  std::unique_ptr<Store> MustOpen(const std::string& seed = kSeed, policy::Grants grants = {}) {
    base::Result<Opened> o = Store::Open(dir_, seed, std::move(grants), FixedClock());
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message());
    return o ? std::move(o->store) : nullptr;
  }
  // Returns the same instant on each call, so a history line can be compared in full: 1700000000
  // seconds and 123456000 nanoseconds at offset 3600 are written as 2023-11-14T22:13:20.123456Z.
  static Clock FixedClock() {
    // A clock in another zone: the store must write UTC.
    return [] { return base::Time::FromUnix(1700000000, 123456000, 3600); };
  }
  // Turns a failed read into a marker text, which keeps an absent file distinct from an empty one
  // and lets a test assert absence with a plain comparison.
  std::string Read(const std::string& name) {
    base::Result<std::string> r = base::ReadFile(dir_ + "/" + name);
    return r ? *r : "<missing>";
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // The helpers read this at each call, so a test that changes the path must do so before it opens
  // a store.
  std::string dir_;
};

TEST_F(StoreTest, OpenSeedsANewDirectory) {
  // Adds two missing levels, so Open must create the parents as well.
  dir_ += "/nested/store";
  base::Result<Opened> o = Store::Open(dir_, kSeed, {}, FixedClock());
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_TRUE(o->seeded);
  EXPECT_TRUE(Exists(dir_));
  Store& s = *o->store;
  EXPECT_EQ(s.CurrentVersion(), 1);
  EXPECT_EQ(s.CurrentYAML(), kSeed);
  EXPECT_EQ(Read("v00001.yaml"), kSeed);
  // Pins the whole file: the six keys in their order, the time in UTC and the closing line feed
  // that the next append relies on.
  EXPECT_EQ(Read("history.jsonl"),
            "{\"version\":1,\"author\":\"system\",\"reason\":\"seed from boot policy\","
            "\"at\":\"2023-11-14T22:13:20.123456Z\",\"parent\":0,\"sha256\":\"" +
                crypto::Sha256Hex(kSeed) + "\"}\n");
  // POSIX reads the umask only by setting it, so it is set to 0 and put back at once.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(Mode(dir_), 0750 & ~umask_now);
  // The version file is expected to have exactly this mode whatever the umask, while the directory
  // and the history lose the masked bits. With umask 077 the directory is 0700 and the history
  // 0600, but this file stays 0640.
  EXPECT_EQ(Mode(dir_ + "/v00001.yaml"), 0640u);
  EXPECT_EQ(Mode(dir_ + "/history.jsonl"), 0640 & ~umask_now);
  base::Result<policy::EnginePtr> e = s.CurrentEngine();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->PolicyID(), "seed");
}

TEST_F(StoreTest, ReopenIgnoresTheSeed) {
  {
    // The store is destroyed at the end of this block, so the next Open can learn of version 2
    // from the disk alone.
    auto s = MustOpen();
    ASSERT_TRUE(s->Commit(PolicyText("two"), "op", "r").has_value());
  }
  base::Result<Opened> o = Store::Open(dir_, PolicyText("other"), {}, FixedClock());
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->seeded);
  EXPECT_EQ(o->store->CurrentVersion(), 2);
  EXPECT_EQ(o->store->CurrentYAML(), PolicyText("two"));
  EXPECT_EQ(o->store->History().size(), 2u);
  // A store that holds versions does not even look at the seed.
  EXPECT_TRUE(Store::Open(dir_, "not: [valid", {}, nullptr).has_value());
}

TEST_F(StoreTest, InvalidSeedWritesNothing) {
  // An empty text, a policy without an id and broken YAML. Open creates the directory before it
  // parses the seed, so the second and third rounds also show that a directory without history
  // still counts as an empty store.
  for (const std::string& seed : {std::string(), std::string("rules: []\n"), std::string("id: [x\n")}) {
    base::Result<Opened> o = Store::Open(dir_, seed, {}, nullptr);
    ASSERT_FALSE(o.has_value()) << seed;
    EXPECT_EQ(o.error().message().rfind("policystore: seed policy invalid: ", 0), 0u)
        << o.error().message();
    EXPECT_FALSE(Exists(dir_));
    EXPECT_FALSE(base::Exists(dir_ + "/v00001.yaml"));
  }
  base::Result<Opened> o = Store::Open(dir_, "", {}, nullptr);
  EXPECT_EQ(o.error().message(), "policystore: seed policy invalid: policy: decode yaml: EOF");
}

TEST_F(StoreTest, SeedIsCheckedWithoutGrants) {
  policy::Grants g;
  g.grants = {{"bot", {"repo-*"}}};
  // The rule id equals the one generated for the grant to "bot". The text is valid alone, and the
  // clash appears once the grants are merged in.
  const std::string clash = "id: p\nrules:\n  - id: grant:bot\n    decision: allow\n";
  base::Result<Opened> o = Store::Open(dir_, clash, g, nullptr);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_TRUE(o->seeded);
  // Open stored the seed without building the merged engine, so a caller learns of the clash here
  // and not from Open.
  base::Result<policy::EnginePtr> e = o->store->CurrentEngine();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "policy p: duplicate rule id \"grant:bot\"");
}

TEST_F(StoreTest, LoadSkipsBadLinesAndNeedsEveryVersionFile) {
  {
    auto s = MustOpen();
    ASSERT_TRUE(s->Commit(PolicyText("two"), "op", "r").has_value());
  }
  std::string history = Read("history.jsonl");
  const std::size_t first_end = history.find('\n') + 1;
  // Puts three lines between the two records: plain text ending in CRLF, an empty line, and JSON
  // that breaks off. Loading must step over them and still reach version 2 behind them.
  history.insert(first_end, "this is not json\r\n\n{\"version\":\r\n");
  ASSERT_TRUE(base::WriteFileMode(dir_ + "/history.jsonl", history, 0640).has_value());
  {
    auto s = MustOpen();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->CurrentVersion(), 2);
    EXPECT_EQ(s->History().size(), 2u);
  }
  // The history still names version 2. Loading must fail rather than fall back to version 1, which
  // would silently bring an older policy into force.
  std::filesystem::remove(dir_ + "/v00002.yaml");
  base::Result<Opened> o = Store::Open(dir_, kSeed, {}, nullptr);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(),
            "policystore: missing version file v2: open " + dir_ +
                "/v00002.yaml: no such file or directory");
}

TEST_F(StoreTest, CommitAndRollback) {
  auto s = MustOpen();
  // With the seed as version 1 these become versions 2 to 5, so the next commit is version 6 with
  // parent 5.
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(s->Commit(PolicyText("p" + std::to_string(i)), "op", "r"));

  // The text is stored byte for byte, not re-encoded.
  const std::string text = "# comment\nid:   six   \n";
  base::Result<VersionMeta> m = s->Commit(text, "alice", "why <&>");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->version, 6);
  EXPECT_EQ(m->parent, 5);
  EXPECT_EQ(m->author, "alice");
  EXPECT_EQ(m->sha256, crypto::Sha256Hex(text));
  EXPECT_EQ(m->at.Offset(), 0);
  EXPECT_EQ(Read("v00006.yaml"), text);
  // The JSON writer escapes the angle brackets and the ampersand, so the reason is searched for in
  // its escaped form.
  EXPECT_NE(Read("history.jsonl").find("\"reason\":\"why \\u003c\\u0026\\u003e\""), std::string::npos);
  EXPECT_EQ(s->VersionYAML(6), text);
  EXPECT_FALSE(s->VersionYAML(7).has_value());

  // A rollback moves no pointer back: it appends version 7 with the text of version 2, and its
  // parent is 6, the version current before it.
  base::Result<VersionMeta> rb = s->Rollback(2, "bob", "");
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(rb->version, 7);
  EXPECT_EQ(rb->parent, 6);
  EXPECT_EQ(rb->reason, "rollback to v2");
  EXPECT_EQ(s->CurrentYAML(), PolicyText("p2"));
  EXPECT_EQ(rb->sha256, crypto::Sha256Hex(PolicyText("p2")));
  EXPECT_EQ(s->Rollback(3, "bob", "because")->reason, "because");

  base::Result<VersionMeta> missing = s->Rollback(9, "bob", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "policystore: version 9 not found");
  EXPECT_TRUE(base::Is(missing.error(), ErrVersionNotFound));

  std::vector<VersionMeta> h = s->History();
  // The seed, four commits in the loop, the commented text and two rollbacks make eight; the
  // failed rollback to 9 added no record.
  ASSERT_EQ(h.size(), 8u);
  for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].version, static_cast<std::int64_t>(i + 1));
}

TEST_F(StoreTest, InvalidCommitChangesNothing) {
  auto s = MustOpen();
  int calls = 0;
  s->SetOnChange([&](const policy::EnginePtr&, const VersionMeta&) { ++calls; });
  const std::string before = Read("history.jsonl");
  // An empty text, an unknown key and a default decision that validation refuses. Commit builds
  // the engine before it takes a lock or writes, which is why the history, the files and the
  // callback count must all stay untouched.
  for (const char* bad : {"", "id: p\nbogus: 1\n", "id: p\ndefault_decision: redact\n"}) {
    base::Result<VersionMeta> m = s->Commit(bad, "op", "r");
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().message().rfind("policystore: rejected invalid policy: policy", 0), 0u)
        << m.error().message();
  }
  EXPECT_EQ(s->CurrentVersion(), 1);
  EXPECT_EQ(Read("history.jsonl"), before);
  EXPECT_FALSE(base::Exists(dir_ + "/v00002.yaml"));
  EXPECT_EQ(calls, 0);
}

TEST_F(StoreTest, CommitsAreCheckedWithTheGrants) {
  policy::Grants g;
  g.grants = {{"bot", {"repo-*"}}};
  {
    auto plain = MustOpen();
    // Without grants this text is valid and becomes version 2, which leaves a stored version that
    // the store opened below cannot accept.
    ASSERT_TRUE(plain->Commit("id: p\nrules:\n  - id: grant:bot\n    decision: allow\n", "op", "r"));
  }
  auto s = MustOpen(kSeed, g);
  // A rollback goes through the same validation as a commit, so having been stored once does not
  // exempt a text from the present grants.
  base::Result<VersionMeta> rb = s->Rollback(2, "op", "");
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(rb.error().message(),
            "policystore: rejected invalid policy: policy p: duplicate rule id \"grant:bot\"");
  base::Result<policy::EnginePtr> e = s->EngineForYAML(kSeed);
  ASSERT_TRUE(e.has_value());
  // The seed has no rules of its own, so the first rule can come only from the grant.
  EXPECT_EQ((*e)->policy().rules.front().id, "grant:bot");
  EXPECT_EQ(s->CurrentVersion(), 2);  // EngineForYAML stores nothing
}

TEST_F(StoreTest, SixDigitVersionNumbers) {
  auto s = MustOpen();
  s.reset();
  // Continue a history whose last version is 99999.
  ASSERT_TRUE(base::WriteFileMode(dir_ + "/v99999.yaml", kSeed, 0640));
  // Jumps from version 1 to 99999; gaps are accepted, since the next number is the highest one in
  // the history plus one.
  ASSERT_TRUE(base::AppendFile(dir_ + "/history.jsonl",
                               "{\"version\":99999,\"author\":\"x\",\"reason\":\"\",\"at\":"
                               "\"2024-01-01T00:00:00Z\",\"parent\":1,\"sha256\":\"\"}\n",
                               0640));
  s = MustOpen();
  base::Result<VersionMeta> m = s->Commit(PolicyText("big"), "op", "r");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 100000);
  // The name format pads to at least five digits and does not cut longer numbers. As text this
  // name sorts before v99999.yaml, which does no harm because the order comes from the version
  // numbers in the records.
  EXPECT_EQ(Read("v100000.yaml"), PolicyText("big"));
}

TEST_F(StoreTest, TornHistoryLineGetsItsOwnLine) {
  {
    auto s = MustOpen();
  }
  // Leaves what a crash in the middle of an append would leave: half a record and no line feed.
  ASSERT_TRUE(base::AppendFile(dir_ + "/history.jsonl", "{\"version\":2,\"auth", 0640));
  auto s = MustOpen();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CurrentVersion(), 1);
  // Loading noted the missing line feed, so this append begins with one. Otherwise the new record
  // would be glued to the fragment and skipped as unreadable at the next load.
  ASSERT_TRUE(s->Commit(PolicyText("two"), "op", "r").has_value());
  const std::string history = Read("history.jsonl");
  EXPECT_NE(history.find("\"auth\n{\"version\":2,"), std::string::npos) << history;
  s.reset();
  s = MustOpen();
  EXPECT_EQ(s->CurrentVersion(), 2);
  EXPECT_EQ(s->History().size(), 2u);
}

TEST_F(StoreTest, CallbackRunsOutsideTheLockAndMayReenter) {
  auto s = MustOpen();
  std::vector<std::int64_t> seen;
  s->SetOnChange([&](const policy::EnginePtr& engine, const VersionMeta& meta) {
    seen.push_back(meta.version);
    // Reads and even a further commit from inside the callback must not deadlock.
    EXPECT_EQ(s->CurrentVersion(), meta.version);
    EXPECT_FALSE(s->History().empty());
    EXPECT_TRUE(s->CurrentEngine().has_value());
    EXPECT_EQ(engine->PolicyID(), meta.version == 2 ? "two" : "three");
    if (meta.version == 2) {
      // The nested commit writes version 3 but does not call the callback itself: its delivery
      // sees that this thread is already delivering, leaves the change pending and returns. The
      // outer loop delivers it after this call ends, so the callback is not nested.
      base::Result<VersionMeta> inner = s->Commit(PolicyText("three"), "cb", "nested");
      EXPECT_TRUE(inner.has_value());
    }
  });
  base::Result<VersionMeta> m = s->Commit(PolicyText("two"), "op", "r");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 2);
  // Both deliveries have finished when the outer Commit returns, though it returns the record of
  // its own version 2.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(s->CurrentVersion(), 3);
}

TEST_F(StoreTest, ConcurrentCommitsLeaveTheHighestInstalled) {
  auto s = MustOpen();
  std::mutex mu;
  std::int64_t installed = 0;
  std::int64_t calls_out_of_order = 0;
  s->SetOnChange([&](const policy::EnginePtr&, const VersionMeta& meta) {
    std::lock_guard<std::mutex> g(mu);
    // Versions may be skipped when a newer one replaces a pending one, so the test checks that
    // they never go backwards and does not count calls.
    if (meta.version < installed) ++calls_out_of_order;
    installed = meta.version;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(s->Commit(PolicyText("t" + std::to_string(t)), "op", "r").has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The seed plus 6 threads with 8 commits each gives 49.
  EXPECT_EQ(s->CurrentVersion(), 49);
  // A commit returns once its version or a newer one has been delivered, so after the joins the
  // highest version must be the installed one.
  EXPECT_EQ(installed, 49);
  EXPECT_EQ(calls_out_of_order, 0);
  std::vector<VersionMeta> h = s->History();
  ASSERT_EQ(h.size(), 49u);
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_EQ(h[i].parent, h[i - 1].version);
}

// A change built from a version commits only while that version is current: another store on the
// same directory (another process) or a plain commit of this one in between makes it fail with
// ErrChanged, writing nothing; built again from the version now current, it commits.
TEST_F(StoreTest, CommitIfCurrentRefusesAChangeBuiltFromAnOlderVersion) {
  auto s = MustOpen();
  Snapshot read = s->Current();
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.yaml, kSeed);

  auto other = MustOpen();
  ASSERT_TRUE(other->Commit(PolicyText("cli"), "cli", "applied"));
  // This store has not looked at the directory since: the read is stale, and only the commit's
  // own look under the lock can tell.
  EXPECT_EQ(s->CurrentVersion(), 1);
  base::Result<VersionMeta> stale = s->CommitIfCurrent(read.version, PolicyText("mine"), "op", "r");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), ErrChanged));
  // The refused change would have become version 3, since the refresh under the lock had raised
  // the current version to 2.
  EXPECT_EQ(Read("v00003.yaml"), "<missing>");
  // The refused commit took the other writer's version in.
  read = s->Current();
  EXPECT_EQ(read.version, 2);
  EXPECT_EQ(read.yaml, PolicyText("cli"));

  ASSERT_TRUE(s->Commit(PolicyText("sighup"), "sighup", "reload"));
  // Version 2 was current until the commit just above made 3, so a writer using this same store
  // object is detected too.
  EXPECT_TRUE(base::Is(s->CommitIfCurrent(2, PolicyText("mine"), "op", "r").error(), ErrChanged));

  base::Result<VersionMeta> m = s->CommitIfCurrent(3, PolicyText("mine"), "op", "r");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->version, 4);
  EXPECT_EQ(m->parent, 3);
  EXPECT_EQ(s->CurrentYAML(), PolicyText("mine"));
  // An invalid text is refused as by Commit, before the version is looked at.
  base::Result<VersionMeta> bad = s->CommitIfCurrent(1, "", "op", "r");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(base::Is(bad.error(), ErrChanged));
  EXPECT_EQ(s->History().size(), 4u);
}

// A daemon and `quellor policy apply` share the directory: two processes, each with its own
// store object and its own view of the history, commit at the same time.
TEST_F(StoreTest, TwoProcessesCommittingLoseNoVersion) {
  auto parent_store = MustOpen();
  ASSERT_TRUE(parent_store);
  constexpr int kEach = 25;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::Result<Opened> o = Store::Open(dir_, kSeed, {}, nullptr);
    // Leaves the child without running the test runner's teardown or exit handlers, which could
    // remove the directory the parent still uses. The exit codes tell a failed open (2) from a
    // failed commit (3).
    if (!o) ::_exit(2);
    for (int i = 0; i < kEach; ++i) {
      if (!o->store->Commit(PolicyText("child" + std::to_string(i)), "cli", "r")) ::_exit(3);
    }
    ::_exit(0);
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(parent_store->Commit(PolicyText("daemon" + std::to_string(i)), "op", "r"));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto s = MustOpen();
  std::vector<VersionMeta> h = s->History();
  // The seed and 25 commits from each process make 51; two writers taking the same number would
  // break the count or the sequence below.
  ASSERT_EQ(h.size(), 1u + 2 * kEach);
  std::set<std::string> texts;
  for (std::size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(h[i].version, static_cast<std::int64_t>(i + 1));
    if (i > 0) {
      EXPECT_EQ(h[i].parent, h[i - 1].version) << i;
    }
    // No version file was overwritten: each still holds the text its record names.
    std::optional<std::string> text = s->VersionYAML(h[i].version);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(crypto::Sha256Hex(*text), h[i].sha256) << h[i].version;
    texts.insert(*text);
  }
  // Each commit used a text of its own, so 51 distinct texts mean that none was lost or stored
  // twice.
  EXPECT_EQ(texts.size(), 1u + 2 * kEach);
  // The parent's own store saw the child's versions when it committed.
  EXPECT_GE(parent_store->CurrentVersion(), kEach + 1);
}

}  // namespace
}  // namespace korvane::policystore
