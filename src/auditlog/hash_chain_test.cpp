#include "auditlog/hash_chain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "auditlog/internal.h"
#include "auditlog/testing_util.h"
#include "base/files.h"
#include "base/log.h"
#include "crypto/hash.h"

namespace korvane::auditlog {
namespace {

using testing::JoinLines;
using testing::Slurp;
using testing::SplitLines;
using testing::Spit;
using testing::TempDir;
using testing::TestEvent;

std::unique_ptr<HashChainSink> MustOpen(const std::string& path) {
  auto sink = Open(path);
  EXPECT_TRUE(sink) << sink.error().message();
  return sink ? std::move(*sink) : nullptr;
}

// Writes n events e0..e(n-1) to a fresh log and returns its lines.
std::vector<std::string> WriteLog(const std::string& path, int n) {
  auto sink = MustOpen(path);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(sink->Emit(TestEvent("e" + std::to_string(i))));
  EXPECT_TRUE(sink->Close());
  return SplitLines(Slurp(path));
}

std::string Sha(const std::string& s) { return crypto::Sha256Hex(s); }

TEST(HashChainTest, FirstRecordHasNoLinkAndEachNextLinksToTheLineBefore) {
  TempDir dir;
  std::string path = dir.Join("state/logs/audit.jsonl");
  auto lines = WriteLog(path, 3);
  ASSERT_EQ(lines.size(), 3u);
  std::string text = Slurp(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(lines[0], *events::MarshalEvent(TestEvent("e0")));
  EXPECT_EQ(lines[0].find("prev_hash"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with(R"(,"prev_hash":")" + Sha(lines[0]) + "\"}")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"(,"prev_hash":")" + Sha(lines[1]) + "\"}")) << lines[2];
  // Byte for byte the record's own JSON with the link in it.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    events::Event want = TestEvent("e" + std::to_string(i));
    if (i > 0) want.prev_hash = Sha(lines[i - 1]);
    EXPECT_EQ(lines[i], *events::MarshalEvent(want)) << "line " << i;
  }

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  ASSERT_EQ(::stat(dir.Join("state/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(HashChainTest, CallersEventIsNotChanged) {
  TempDir dir;
  auto sink = MustOpen(dir.Join("a.jsonl"));
  ASSERT_TRUE(sink->Emit(TestEvent("x")));
  events::Event e = TestEvent("y");
  e.prev_hash = "caller-supplied";
  ASSERT_TRUE(sink->Emit(e));
  EXPECT_EQ(e.prev_hash, "caller-supplied");
  auto lines = SplitLines(Slurp(dir.Join("a.jsonl")));
  EXPECT_TRUE(lines[1].ends_with(R"("prev_hash":")" + Sha(lines[0]) + "\"}"));
}

TEST(HashChainTest, ChainContinuesAcrossRestarts) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto lines = WriteLog(path, 2);
  auto sink = MustOpen(path);
  ChainState state = sink->ChainState();
  EXPECT_EQ(state.event_count, 2);
  EXPECT_EQ(state.chain_head, Sha(lines[1]));
  ASSERT_TRUE(sink->Emit(TestEvent("e2")));
  ASSERT_TRUE(sink->Close());
  lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with(R"("prev_hash":")" + Sha(lines[1]) + "\"}"));
  auto replay = ReplayForRebuild(path);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->size(), 3u);
}

TEST(HashChainTest, TornTailIsHealedAndTheChainGoesOnFromTheLastWholeLine) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto lines = WriteLog(path, 2);
  std::string whole = JoinLines(lines);
  struct Case {
    std::string name;
    std::string content;
    std::size_t kept_records;
  } cases[] = {
      {"half a record", whole + lines[1].substr(0, 40), 2},
      {"a record without its LF", whole + lines[0], 2},
      {"no LF at all", lines[0].substr(0, 30), 0},
      {"empty file", "", 0},
  };
  for (const auto& c : cases) {
    Spit(path, c.content);
    // Strict replay tolerates the torn last record before the heal.
    auto before = ReplayForRebuild(path);
    if (c.name != "a record without its LF") {
      ASSERT_TRUE(before) << c.name << ": " << before.error().message();
      EXPECT_EQ(before->size(), c.kept_records) << c.name;
    }
    auto sink = MustOpen(path);
    EXPECT_EQ(sink->ChainState().event_count, static_cast<std::int64_t>(c.kept_records)) << c.name;
    ASSERT_TRUE(sink->Emit(TestEvent("after")));
    ASSERT_TRUE(sink->Close());
    auto now = SplitLines(Slurp(path));
    ASSERT_EQ(now.size(), c.kept_records + 1) << c.name;
    for (std::size_t i = 0; i < c.kept_records; ++i) EXPECT_EQ(now[i], lines[i]) << c.name;
    if (c.kept_records == 0) {
      EXPECT_EQ(now[0].find("prev_hash"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(now.back().ends_with(Sha(lines[c.kept_records - 1]) + "\"}")) << c.name;
    }
    auto replay = ReplayForRebuild(path);
    ASSERT_TRUE(replay) << c.name << ": " << replay.error().message();
  }
}

TEST(HashChainTest, DuplicateIdsAreSuppressedAlsoAfterReopen) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  {
    auto sink = MustOpen(path);
    ASSERT_TRUE(sink->Emit(TestEvent("same")));
    ASSERT_TRUE(sink->Emit(TestEvent("same", "allow")));
    ASSERT_TRUE(sink->Emit(TestEvent("")));
    ASSERT_TRUE(sink->Emit(TestEvent("")));
    EXPECT_EQ(sink->ChainState().event_count, 3);
    ASSERT_TRUE(sink->Close());
  }
  auto sink = MustOpen(path);
  ChainState before = sink->ChainState();
  ASSERT_TRUE(sink->Emit(TestEvent("same", "redact")));
  EXPECT_EQ(sink->ChainState().chain_head, before.chain_head);
  ASSERT_TRUE(sink->Emit(TestEvent("")));
  ASSERT_TRUE(sink->Close());
  auto lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("decision":"deny")"), std::string::npos);
}

// Ids of the node's own form (32 lowercase hex digits) are kept apart from every other string,
// also from the same digits in upper case, and stay known across a restart.
TEST(HashChainTest, HexIdsAreToldApartFromLookalikes) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::string next = "0123456789abcdef0123456789abcdee";
  const std::string shorter = hex.substr(1);
  {
    auto sink = MustOpen(path);
    for (const std::string& id : {hex, upper, hex, shorter, upper, next}) {
      ASSERT_TRUE(sink->Emit(TestEvent(id)));
    }
    EXPECT_EQ(sink->ChainState().event_count, 4);
    ASSERT_TRUE(sink->Close());
  }
  auto sink = MustOpen(path);
  for (const std::string& id : {hex, upper, shorter, next}) ASSERT_TRUE(sink->Emit(TestEvent(id)));
  EXPECT_EQ(sink->ChainState().event_count, 4);
  ASSERT_TRUE(sink->Emit(TestEvent(hex.substr(0, 31) + "0")));
  EXPECT_EQ(sink->ChainState().event_count, 5);
  ASSERT_TRUE(sink->Close());
}

// A byte just outside the digits or the letters, or one from 0x80 up, in either half and at
// either end of a half, makes an id of its own: never taken for the hex id whose digit it would
// become if it were read as one, and still known when repeated.
TEST(HashChainTest, BytesBesideTheHexDigitsMakeIdsOfTheirOwn) {
  TempDir dir;
  auto sink = MustOpen(dir.Join("audit.jsonl"));
  struct Lookalike {
    char byte;
    char digit;  // the digit it would pass for, read as a digit or a letter and cut to a nibble
  };
  const Lookalike lookalikes[] = {{'/', 'f'}, {':', 'a'}, {'@', '0'}, {'`', '9'}, {'g', '0'},
                                  {'A', 'a'}, {'F', 'f'}, {'\x80', '0'}, {'\xff', 'f'}};
  std::set<std::string> known;
  for (std::size_t at : {0, 7, 15, 16, 24, 31}) {
    for (const Lookalike& l : lookalikes) {
      std::string hex = "00112233445566778899aabbccddeeff";
      hex[at] = l.digit;
      std::string other = hex;
      other[at] = l.byte;
      for (const std::string& id : {hex, other, hex, other}) {
        ASSERT_TRUE(sink->Emit(TestEvent(id)));
        known.insert(id);
        EXPECT_EQ(sink->ChainState().event_count, static_cast<std::int64_t>(known.size()))
            << "byte " << static_cast<int>(static_cast<unsigned char>(l.byte)) << " at " << at;
      }
    }
  }
  ASSERT_TRUE(sink->Close());
}

// The set of known ids grows with the log (here past several doublings of its table), keeps every
// id, the all-zero one and ids equal in one half included, and answers a repeated id before it looks
// at the event: a repeat that would not even marshal still succeeds without a write, while a new id
// whose event is refused stays unknown.
TEST(HashChainTest, KnownIdsSurviveGrowthAndRefusals) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  std::vector<std::string> ids = {std::string(32, '0'), std::string(16, '0') + std::string(16, 'f'),
                                  std::string(16, 'f') + std::string(16, '0')};
  for (int i = 0; i < 20000; ++i) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016x%016x", 0x5eedu, static_cast<unsigned>(i) * 2654435761u);
    ids.push_back(buf);
  }
  const std::int64_t n = static_cast<std::int64_t>(ids.size());
  auto sink = MustOpen(path);
  for (const std::string& id : ids) ASSERT_TRUE(sink->Emit(TestEvent(id)));
  for (const std::string& id : ids) ASSERT_TRUE(sink->Emit(TestEvent(id, "allow")));
  EXPECT_EQ(sink->ChainState().event_count, n);

  events::Event repeat_nan = TestEvent(ids[7]);
  repeat_nan.latency_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(sink->Emit(repeat_nan));
  const std::string fresh = std::string(31, 'a') + "b";
  events::Event fresh_nan = TestEvent(fresh);
  fresh_nan.latency_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(sink->Emit(fresh_nan));
  EXPECT_EQ(sink->ChainState().event_count, n);
  ASSERT_TRUE(sink->Emit(TestEvent(fresh)));
  EXPECT_EQ(sink->ChainState().event_count, n + 1);
  ASSERT_TRUE(sink->Close());

  auto reopened = MustOpen(path);
  for (const std::string& id : ids) ASSERT_TRUE(reopened->Emit(TestEvent(id, "redact")));
  ASSERT_TRUE(reopened->Emit(TestEvent(fresh, "redact")));
  EXPECT_EQ(reopened->ChainState().event_count, n + 1);
  ASSERT_TRUE(reopened->Close());
  EXPECT_EQ(Slurp(path).find(R"("decision":"allow")"), std::string::npos);
  EXPECT_EQ(Slurp(path).find(R"("decision":"redact")"), std::string::npos);
}

TEST(HashChainTest, RefusedEventsLeaveLogAndStateUnchanged) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  ASSERT_TRUE(sink->Emit(TestEvent("first")));
  const std::string base_line = *events::MarshalEvent(TestEvent("x"));
  // A summary that makes the second record's line exactly the limit (its prev_hash adds 79 bytes:
  // ,"prev_hash":"<64 hex>").
  const std::size_t at_limit_pad = kMaxLineBytes - base_line.size() - 79 + std::string("run ls").size();

  struct Case {
    std::string name;
    events::Event event;
    std::string want_prefix;
    const base::Error* want_is;
  };
  events::Event nan = TestEvent("nan");
  nan.latency_ms = std::numeric_limits<double>::quiet_NaN();
  events::Event year = TestEvent("year");
  year.timestamp = base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0);
  events::Event big = TestEvent("x");
  big.request_summary = std::string(at_limit_pad + 1, 'a');
  // Over the limit before its link is even added.
  events::Event huge = TestEvent("x");
  huge.request_summary = std::string(at_limit_pad + 100, 'a');
  const std::string huge_size = std::to_string(kMaxLineBytes + 100) + " bytes";
  Case cases[] = {
      {"NaN", nan, "auditlog: marshal: json: unsupported value: NaN", nullptr},
      {"year", year, "auditlog: marshal: Time.MarshalJSON: year outside of range [0,9999]", nullptr},
      {"one byte over the line limit", big, "auditlog: record too large: ", &ErrRecordTooLarge},
      {"over the limit without its link", huge,
       "auditlog: record too large: the line of event \"x\" would be " + huge_size,
       &ErrRecordTooLarge},
      {"random source failed", TestEvent("id-error"), "auditlog: event id is \"id-error\"",
       &events::ErrIDError},
  };
  const std::string before = Slurp(path);
  const ChainState state = sink->ChainState();
  for (const auto& c : cases) {
    auto st = sink->Emit(c.event);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << c.name << ": " << st.error().message();
    if (c.want_is) {
      EXPECT_TRUE(base::Is(st.error(), *c.want_is)) << c.name;
    }
    EXPECT_EQ(Slurp(path), before) << c.name;
    EXPECT_EQ(sink->ChainState().chain_head, state.chain_head) << c.name;
    EXPECT_EQ(sink->ChainState().event_count, state.event_count) << c.name;
  }
  // A refused "id-error" does not block a second one either: both fail loudly.
  EXPECT_FALSE(sink->Emit(TestEvent("id-error")));

  // Exactly at the limit: written, and the log opens again.
  big.request_summary.pop_back();
  auto at_limit = sink->Emit(big);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  ASSERT_TRUE(sink->Close());
  auto lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), kMaxLineBytes);
  auto reopened = MustOpen(path);
  EXPECT_EQ(reopened->ChainState().event_count, 2);
}

TEST(HashChainTest, OpenRefusesALineLongerThanTheLimit) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  Spit(path, std::string(kMaxLineBytes + 1, 'x') + "\n");
  auto sink = Open(path);
  ASSERT_FALSE(sink);
  EXPECT_NE(sink.error().message().find("is longer than 8388607 bytes"), std::string::npos)
      << sink.error().message();
}

TEST(HashChainTest, UndecodableLinesAreSkippedWithOneWarning) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto lines = WriteLog(path, 3);
  Spit(path, lines[0] + "\n{broken\n" + lines[1] + "\n[1]\n" + lines[2] + "\n");
  std::vector<std::string> logged;
  base::DefaultLogger().SetSink([&](std::string_view l) { logged.emplace_back(l); });
  auto sink = MustOpen(path);
  base::DefaultLogger().SetSink(nullptr);
  EXPECT_EQ(sink->ChainState().event_count, 3);
  EXPECT_EQ(sink->ChainState().chain_head, Sha(lines[2]));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("skipped 2 undecodable line(s)"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("first at line 2"), std::string::npos) << logged[0];

  logged.clear();
  base::DefaultLogger().SetSink([&](std::string_view l) { logged.emplace_back(l); });
  auto clean = MustOpen(dir.Join("clean.jsonl"));
  base::DefaultLogger().SetSink(nullptr);
  EXPECT_TRUE(logged.empty());
}

// The file descriptor the process holds open on `path`.
int FdOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

// Puts /dev/full under the open descriptor `fd`, so every write to it fails with ENOSPC: a copy of
// the descriptor it held, for putting the file back.
int PutFullDeviceUnder(int fd) {
  int saved = ::dup(fd);
  EXPECT_GE(saved, 0);
  int full = ::open("/dev/full", O_WRONLY);
  EXPECT_GE(full, 0);
  EXPECT_GE(::dup2(full, fd), 0);
  ::close(full);
  return saved;
}

TEST(HashChainTest, WriteFailureIsStickyAndTheLogHealsOnReopen) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  ASSERT_TRUE(sink->Emit(TestEvent("e0")));
  int fd = FdOf(path);
  ASSERT_GE(fd, 0);
  // Put a full device under the sink, then give the file back: the failure must stick.
  int saved = -1;
  ASSERT_NO_FATAL_FAILURE(saved = PutFullDeviceUnder(fd));
  auto st = sink->Emit(TestEvent("e1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + path + ": no space left on device");
  ASSERT_GE(::dup2(saved, fd), 0);
  ::close(saved);
  auto again = sink->Emit(TestEvent("e2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), st.error().message());
  EXPECT_EQ(sink->ChainState().event_count, 1);
  auto close = sink->Close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), st.error().message());
  EXPECT_EQ(SplitLines(Slurp(path)).size(), 1u);
}

TEST(HashChainTest, PartlyWrittenLineIsNotFollowedAndIsHealed) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  ASSERT_TRUE(sink->Emit(TestEvent("e0")));
  const std::string first = Slurp(path);
  // The file may grow only 50 more bytes: the next line is cut short (EFBIG), as on a full disk.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  rlimit limit = saved_limit;
  limit.rlim_cur = first.size() + 50;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto st = sink->Emit(TestEvent("e1"));
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + path + ": file too large");
  EXPECT_EQ(Slurp(path).size(), first.size() + 50);
  EXPECT_FALSE(sink->Emit(TestEvent("e2")));  // nothing behind the partial line
  EXPECT_EQ(Slurp(path).size(), first.size() + 50);
  sink.reset();

  auto healed = MustOpen(path);
  EXPECT_EQ(Slurp(path), first);
  EXPECT_EQ(healed->ChainState().event_count, 1);
  ASSERT_TRUE(healed->Emit(TestEvent("e1")));
  ASSERT_TRUE(healed->Close());
  auto replay = ReplayForRebuild(path);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->size(), 2u);
}

TEST(HashChainTest, EmitAfterCloseFails) {
  TempDir dir;
  auto sink = MustOpen(dir.Join("a.jsonl"));
  ASSERT_TRUE(sink->Close());
  auto st = sink->Emit(TestEvent("late"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + dir.Join("a.jsonl") + ": file already closed");
}

TEST(HashChainTest, ConcurrentEmitsFormOneChain) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(sink->Emit(TestEvent("t" + std::to_string(t) + "-" + std::to_string(i))));
        if (i % 10 == 0) {
          ChainState s = sink->ChainState();
          EXPECT_EQ(s.chain_head.empty(), s.event_count == 0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(sink->Close());
  auto replay = ReplayForRebuild(path);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->size(), 800u);
}

// Runs `n` awaited records on `ctx`, each started before any runs, and keeps each one's result.
void SpawnAwaited(boost::asio::io_context& ctx, HashChainSink& sink, const std::string& prefix,
                  int n, std::vector<base::Status>& results,
                  std::function<void(const std::string& id)> after = nullptr) {
  results.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&sink, &results, after, prefix, i]() -> boost::asio::awaitable<void> {
          const events::Event e = TestEvent(prefix + std::to_string(i));
          auto emitting = sink.EmitAwaited(e);
          results[static_cast<std::size_t>(i)] = co_await std::move(emitting);
          if (after) after(e.event_id);
        },
        boost::asio::detached);
  }
}

// Two I/O threads recording at once: every record is on disk when its await returns, resumes on
// its own thread, and the file holds one chain that replays.
TEST(HashChainTest, AwaitedEmitsFromTwoThreadsFormOneChainOnDisk) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  constexpr int kPerThread = 60;
  boost::asio::io_context contexts[2] = {boost::asio::io_context(1), boost::asio::io_context(1)};
  std::vector<base::Status> results[2];
  std::thread::id runner[2];
  std::mutex mu;
  int on_disk = 0;
  int elsewhere = 0;
  for (int t = 0; t < 2; ++t) {
    SpawnAwaited(contexts[t], *sink, "t" + std::to_string(t) + "-", kPerThread, results[t],
                 [&, t](const std::string& id) {
                   const bool found = Slurp(path).find("\"" + id + "\"") != std::string::npos;
                   std::lock_guard lock(mu);
                   on_disk += found;
                   elsewhere += std::this_thread::get_id() != runner[t];
                 });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      runner[t] = std::this_thread::get_id();
      contexts[t].run();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& rs : results) {
    for (const base::Status& st : rs) ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(on_disk, 2 * kPerThread);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(sink->ChainState().event_count, 2 * kPerThread);
  ASSERT_TRUE(sink->Close());
  auto replay = ReplayForRebuild(path);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->size(), static_cast<std::size_t>(2 * kPerThread));
  EXPECT_TRUE(internal::PrefixChainHead(path, 2 * kPerThread));
}

// Lines appended but not yet written are not in the chain state a checkpoint signs; a synchronous
// Emit writes them with its own, and the awaiting records then find theirs written.
TEST(HashChainTest, SynchronousEmitWritesThePendingLinesBeforeIt) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  ASSERT_TRUE(sink->Emit(TestEvent("first")));
  const ChainState before = sink->ChainState();
  boost::asio::io_context ctx(1);
  std::vector<base::Status> results;
  SpawnAwaited(ctx, *sink, "a", 3, results);
  std::optional<ChainState> while_pending;
  base::Status sync;
  boost::asio::post(ctx, [&] {
    // The three records have their places and wait for the pass to end.
    while_pending = sink->ChainState();
    sync = sink->Emit(TestEvent("sync"));
  });
  ctx.run();
  ASSERT_TRUE(while_pending);
  EXPECT_EQ(while_pending->event_count, before.event_count);
  EXPECT_EQ(while_pending->chain_head, before.chain_head);
  ASSERT_TRUE(sync) << sync.error().message();
  for (const base::Status& st : results) EXPECT_TRUE(st) << st.error().message();
  const std::vector<std::string> lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lines[1 + i].find("\"a" + std::to_string(i) + "\""), std::string::npos);
  }
  EXPECT_NE(lines[4].find("\"sync\""), std::string::npos);
  EXPECT_EQ(sink->ChainState().event_count, 5);
  EXPECT_EQ(sink->ChainState().chain_head, Sha(lines[4]));
  ASSERT_TRUE(sink->Close());
  EXPECT_TRUE(ReplayForRebuild(path));
}

// A write that fails fails every record whose line it held and every one after it, awaited or
// not; the chain state stays that of the lines written.
TEST(HashChainTest, FailedGroupWriteFailsEveryRecordInItAndAfter) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  ASSERT_TRUE(sink->Emit(TestEvent("e0")));
  const std::string before = Slurp(path);
  int fd = FdOf(path);
  ASSERT_GE(fd, 0);
  int saved = -1;
  ASSERT_NO_FATAL_FAILURE(saved = PutFullDeviceUnder(fd));
  boost::asio::io_context ctx(1);
  std::vector<base::Status> held, later;
  SpawnAwaited(ctx, *sink, "held", 4, held);
  ctx.run();
  ASSERT_GE(::dup2(saved, fd), 0);
  ::close(saved);
  ctx.restart();
  SpawnAwaited(ctx, *sink, "later", 2, later);
  ctx.run();
  const std::string want = "write " + path + ": no space left on device";
  for (const auto* rs : {&held, &later}) {
    for (const base::Status& st : *rs) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), want);
    }
  }
  auto sync = sink->Emit(TestEvent("sync"));
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), want);
  EXPECT_EQ(sink->ChainState().event_count, 1);
  EXPECT_EQ(Slurp(path), before);
  auto close = sink->Close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), want);
}

// Threads racing with the same ids: each id is recorded once, whichever thread wins, and the
// chain stays whole.
TEST(HashChainTest, ConcurrentRepeatsOfOneIdAreRecordedOnce) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto sink = MustOpen(path);
  constexpr int kIds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i);  // the node's own id form
        // Every other id also in a form the packed table does not take.
        std::string text = i % 2 ? std::string(id) : "id-" + std::to_string(i);
        ASSERT_TRUE(sink->Emit(TestEvent(text, t % 2 ? "allow" : "deny")));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink->ChainState().event_count, kIds);
  ASSERT_TRUE(sink->Close());
  auto replay = ReplayForRebuild(path);
  ASSERT_TRUE(replay) << replay.error().message();
  ASSERT_EQ(replay->size(), static_cast<std::size_t>(kIds));
  std::set<std::string> ids;
  for (const events::Event& e : *replay) ids.insert(e.event_id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kIds));
}

// Strict replay over a 5-record log and the ways it can be tampered with.
TEST(ReplayTest, FindsEveryKindOfTampering) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  const auto lines = WriteLog(path, 5);
  auto edit = [](std::string line) {
    line.replace(line.find(R"("decision":"deny")"), 17, R"("decision":"allow")");
    return line;
  };
  const std::string broken =
      "auditlog: corrupt or tampered log: line %d: chain broken (record edited, inserted, "
      "deleted, or reordered)";
  auto broken_at = [&](int n) { return base::Sprintf(broken, n); };
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(std::vector<std::string>)> mutate;
    std::string want_error;  // empty: replay succeeds
    std::size_t want_events;
  } cases[] = {
      {"intact", [](auto l) { return l; }, "", 5},
      {"edited record 2", [&](auto l) { l[1] = edit(l[1]); return l; }, broken_at(3), 0},
      {"edited last record (only checkpoints see it)",
       [&](auto l) { l[4] = edit(l[4]); return l; }, "", 5},
      {"deleted first record", [](auto l) { l.erase(l.begin()); return l; }, broken_at(1), 0},
      {"deleted middle record", [](auto l) { l.erase(l.begin() + 2); return l; }, broken_at(3), 0},
      {"inserted copy", [](auto l) { l.insert(l.begin() + 2, l[0]); return l; }, broken_at(3), 0},
      {"reordered", [](auto l) { std::swap(l[1], l[2]); return l; }, broken_at(2), 0},
      {"empty lines count in the numbering",
       [&](auto l) { l[3] = edit(l[3]); l.insert(l.begin(), ""); l.insert(l.begin() + 2, ""); return l; },
       broken_at(7), 0},
      {"undecodable middle line",
       [](auto l) { l[2] = "{not json"; return l; },
       "auditlog: corrupt or tampered log: line 3: json: ", 0},
      {"undecodable last line is a torn record",
       [](auto l) { l[4] = l[4].substr(0, 20); return l; }, "", 4},
      {"undecodable last line followed by empty lines",
       [](auto l) { l[4] = "{"; l.push_back(""); l.push_back(""); return l; }, "", 4},
  };
  for (const auto& c : cases) {
    Spit(path, JoinLines(c.mutate(lines)));
    auto r = ReplayForRebuild(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.want_events) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrCorruptLog)) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.want_error)) << c.name << ": " << r.error().message();
    }
  }
  EXPECT_TRUE(ReplayForRebuild(dir.Join("missing.jsonl")));
}

TEST(PrefixChainHeadTest, CountsRecordsAndReportsBreaks) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto lines = WriteLog(path, 4);
  // Empty lines are not records: positions count only the others.
  Spit(path, "\n" + lines[0] + "\n\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n");
  EXPECT_EQ(*internal::PrefixChainHead(path, 2), Sha(lines[1]));
  EXPECT_EQ(*internal::PrefixChainHead(path, 4), Sha(lines[3]));
  EXPECT_EQ(*internal::PrefixChainHead(dir.Join("missing"), 0), "");
  auto missing = internal::PrefixChainHead(dir.Join("missing"), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  auto truncated = internal::PrefixChainHead(path, 5);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(base::Is(truncated.error(), internal::ErrTruncated));

  std::string edited = lines[1];
  edited.replace(edited.find("deny"), 4, "DENY");
  Spit(path, lines[0] + "\n" + edited + "\n" + lines[2] + "\n{x\n");
  EXPECT_EQ(*internal::PrefixChainHead(path, 2), Sha(edited));  // an edited last record passes
  auto broken = internal::PrefixChainHead(path, 3);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "auditlog: corrupt or tampered log: chain broken before reaching position 3");
  Spit(path, lines[0] + "\n" + lines[1] + "\n{x\n");
  auto unparseable = internal::PrefixChainHead(path, 3);
  ASSERT_FALSE(unparseable);
  EXPECT_EQ(unparseable.error().message(), "auditlog: corrupt or tampered log: line 3 unparseable");
  // Truncation is judged before the walk: a short log is "truncated" even past a break.
  auto short_log = internal::PrefixChainHead(path, 9);
  ASSERT_FALSE(short_log);
  EXPECT_TRUE(base::Is(short_log.error(), internal::ErrTruncated));
}

// The prefix walk written plainly, one count at a time over the whole file in memory.
base::Result<std::string> ReferencePrefixHead(const std::string& path, std::int64_t n) {
  if (n == 0) return std::string();
  std::vector<std::string> records;
  for (auto& l : SplitLines(Slurp(path))) {
    if (!l.empty()) records.push_back(l);
  }
  if (static_cast<std::int64_t>(records.size()) < n) return base::Fail(internal::ErrTruncated);
  std::string head;
  for (std::int64_t i = 0; i < n; ++i) {
    auto e = events::UnmarshalEvent(records[i]);
    if (!e) return base::Fail(base::Errorf("%w: line %d unparseable", ErrCorruptLog, i + 1));
    if (e->prev_hash != head) {
      return base::Fail(base::Errorf("%w: chain broken before reaching position %d", ErrCorruptLog, n));
    }
    head = Sha(records[i]);
  }
  return head;
}

// The one-pass walk gives, for every count, exactly what a walk of its own would.
TEST(PrefixChainHeadTest, OnePassAgreesWithSeparateWalks) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  auto lines = WriteLog(path, 6);
  std::string edited = lines[3];
  edited.replace(edited.find("deny"), 4, "DENY");
  std::vector<std::vector<std::string>> logs = {
      lines,
      {lines[0], lines[1], lines[2], edited, lines[4], lines[5]},
      {lines[0], lines[1], "{", lines[3]},
      {lines[0], "", lines[2], lines[1], "", lines[3]},
  };
  std::vector<std::int64_t> counts = {3, 0, 6, 1, 7, 4, 3, -1, 5, 2};
  for (std::size_t k = 0; k < logs.size(); ++k) {
    Spit(path, JoinLines(logs[k]));
    auto all = internal::ChainHeadsAt(path, counts);
    ASSERT_EQ(all.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      auto want = ReferencePrefixHead(path, counts[i]);
      ASSERT_EQ(all[i].has_value(), want.has_value()) << "log " << k << " count " << counts[i];
      if (want) {
        EXPECT_EQ(*all[i], *want) << "log " << k << " count " << counts[i];
      } else {
        EXPECT_EQ(all[i].error().message(), want.error().message())
            << "log " << k << " count " << counts[i];
      }
    }
  }
}

// The walk reads the log in blocks of several MiB: records cut by a block's end, and a record
// longer than a whole block, are walked like any other.
TEST(PrefixChainHeadTest, RecordsAcrossAndBeyondReadBlocks) {
  TempDir dir;
  std::string path = dir.Join("audit.jsonl");
  {
    auto sink = MustOpen(path);
    for (int i = 0; i < 12000; ++i) {
      events::Event e = TestEvent("e" + std::to_string(i));
      e.request_summary = std::string(300 + i % 700, 's');
      if (i == 7000) e.request_summary = std::string(6 << 20, 'L');
      ASSERT_TRUE(sink->Emit(e));
    }
    ASSERT_TRUE(sink->Close());
  }
  // Every record of this log links, so the head after n records is the digest of the n-th line.
  std::vector<std::string> lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), 12000u);
  std::vector<std::int64_t> counts = {1, 4096, 6999, 7000, 7001, 11999, 12000, 12001};
  auto all = internal::ChainHeadsAt(path, counts);
  ASSERT_EQ(all.size(), counts.size());
  for (std::size_t i = 0; i + 1 < counts.size(); ++i) {
    ASSERT_TRUE(all[i]) << "count " << counts[i] << ": " << all[i].error().message();
    EXPECT_EQ(*all[i], Sha(lines[counts[i] - 1])) << "count " << counts[i];
  }
  ASSERT_FALSE(all.back());
  EXPECT_TRUE(base::Is(all.back().error(), internal::ErrTruncated));
}

}  // namespace
}  // namespace korvane::auditlog
