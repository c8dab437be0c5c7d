// The prober runner with the real `sh`, and the traffic-suggestion timer.
#include "cmd/quellor/operator_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/time.h"
#include "control/miner.h"
#include "control/suggestions.h"
#include "events/event.h"
#include "net/executor.h"

namespace korvane::cmd {
namespace {

using namespace std::chrono_literals;

// Drives ProberRunner::Run with real shell commands, and the traffic timer with a fake event
// source, then judges each by its returned value, the queue and the captured log. A prober test
// gets a fresh directory, log and queue, so artifacts written by one command cannot leak into the
// next test. The child's side is seen from outside: through output that a failing run logs, and
// through /proc for processes that should be dead. The bound below only caps waits on other
// threads or processes; a passing test does not normally use it up.
constexpr auto kPatience = 60s;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/korvane-prober-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A logger whose lines the test reads.
struct Captured {
  base::Logger logger;
  std::mutex mu;
  std::vector<std::string> lines;
  Captured() {
    logger.SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    // Joined without a separator: each line arrives with its own line feed, which the tests'
    // expected strings include.
    for (const std::string& l : lines) out += l;
    return out;
  }
};

// Holds no single quote, so the tests can put it between single quotes in a shell command; printf
// '%s' then writes it out unchanged.
constexpr const char* kArtifact =
    R"({"id":"exploit-1","title":"t","attack_type":"prompt-injection","outcome":"succeeded",)"
    R"("target_agent":"agent-1","suggested_rule":{"id":"r","when":{"targets":["evil"]},)"
    R"("decision":"deny"}})";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitForFile(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // The shell creates the redirect's target before echo writes to it, so existence alone is not
  // enough: the line feed shows that the number is complete, and std::stoi would throw on an empty
  // file.
  while (!std::filesystem::exists(path) || ReadFile(path).find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Live (not zombie) processes whose process group is `pgid`.
std::vector<int> LiveMembers(int pgid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty, no ')' is found
    // and the entry is skipped.
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last one: "42 (a) b) S 1 40" leaves "S 1 40", which gives state S, parent 1
    // and group 40.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    // A killed process stays listed as a zombie until its parent reaps it; counting it would make
    // a dead group look alive.
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

TEST(ProberRunnerTest, ASuccessfulRunReloadsTheArtifactsAndCountsPending) {
  TempDir dir;
  Captured log;
  auto queue = control::NewQueue();
  control::Suggestion traffic;
  traffic.id = "traffic-0000000000000000";
  traffic.source = std::string(control::kSourceTrafficPattern);
  queue->Add(traffic);

  ProberRunner empty("true", queue, dir.path(), log.logger);
  base::Result<int> none = empty.Run(net::Cancellation());
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 1);  // the traffic suggestion is pending too

  const std::string write = "printf '%s' '" + std::string(kArtifact) + "' > " + dir.File("a.json");
  ProberRunner prober(write, queue, dir.path(), log.logger);
  base::Result<int> found = prober.Run(net::Cancellation());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Both runners share the queue: the traffic suggestion from before plus the artifact just
  // written.
  EXPECT_EQ(*found, 2);
  ASSERT_TRUE(queue->Get("exploit-1").has_value());
  EXPECT_EQ(queue->Get("exploit-1")->principal, "agent-1");
  const std::string all = log.All();
  EXPECT_NE(all.find("dashboard test run complete: 1 pending finding(s)\n"), std::string::npos);
  EXPECT_NE(all.find("dashboard test run complete: 2 pending finding(s)\n"), std::string::npos);
}

TEST(ProberRunnerTest, AFailingCommandReloadsNothing) {
  TempDir dir;
  Captured log;
  auto queue = control::NewQueue();
  // The command writes an artifact and then fails: the queue must not take it.
  const std::string cmd = "printf '%s' '" + std::string(kArtifact) + "' > " + dir.File("a.json") +
                          "; echo out; echo err >&2; echo more; exit 2";
  ProberRunner prober(cmd, queue, dir.path(), log.logger);
  base::Result<int> got = prober.Run(net::Cancellation());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "test run failed: exit status 2");
  // Run returns before LoadArtifacts when the command fails, even though a valid artifact is
  // already on disk.
  EXPECT_TRUE(queue->List().empty());
  // Standard output and error share one pipe, in the order written.
  EXPECT_NE(log.All().find("prober run failed: exit status 2\nout\nerr\nmore\n"), std::string::npos)
      << log.All();
}

// A run whose command left a grandchild holding the output pipe ends as soon as it is cancelled,
// and nothing of its process group survives; Shutdown does the same to a run in progress.
TEST(ProberRunnerTest, CancellingKillsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* command;
    bool by_shutdown;
    const char* error;
  };
  // In the first case the shell exits 0 by itself while sleep keeps the pipe open, so the wait
  // status is a success and Run has to turn it into "run cancelled". In the second the shell is
  // still in `wait` when SIGKILL hits it, so its own status gives the error. `$$` is the shell's
  // pid, which is also the group's id because the shell is spawned as leader of a new group.
  const Case cases[] = {
      {"grandchild holds the pipe", "sleep 300 & echo $$ > %s; exit 0", false,
       "test run failed: run cancelled"},
      {"shutdown", "sleep 300 & echo $$ > %s; wait", true, "test run failed: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Captured log;
    const std::string pgid_file = dir.File("pgid");
    char command[256];
    std::snprintf(command, sizeof command, c.command, pgid_file.c_str());
    ProberRunner prober(command, control::NewQueue(), dir.path(), log.logger);
    net::Cancellation cancel;
    // Run blocks until the command is over, so it needs its own thread while this one cancels it.
    auto run = std::async(std::launch::async, [&] { return prober.Run(cancel); });
    ASSERT_TRUE(WaitForFile(pgid_file));
    const int pgid = std::stoi(ReadFile(pgid_file));
    // Shows that there is something to kill; otherwise the empty group checked at the end would
    // prove nothing.
    EXPECT_FALSE(LiveMembers(pgid).empty());
    if (c.by_shutdown) {
      prober.Shutdown();
    } else {
      cancel.Cancel();
    }
    ASSERT_EQ(run.wait_for(kPatience), std::future_status::ready);  // not the sleep's 300 s
    base::Result<int> got = run.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    // Run waits for the shell only. Other group members die from the same signal but may take a
    // moment to go, hence the polling.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!LiveMembers(pgid).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(LiveMembers(pgid).empty());
  }
}

// The child sees the node's environment without the six credential variables, and only its three
// standard descriptors: none of the node's own, whether opened close-on-exec or not.
TEST(ProberRunnerTest, TheChildGetsNoCredentialsAndNoDescriptors) {
  for (std::string_view name : kProberHiddenVariables) {
    ::setenv(std::string(name).c_str(), "secret-value", 1);
  }
  ::setenv("KORVANE_PROBER_TEST_KEEP", "kept", 1);
  ::setenv("KORVANE_MODEL_KEY_NOT", "kept-too", 1);
  TempDir dir;
  const int leaked_file = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC
  const int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // Above the standard three, so that a leak would show up as an extra entry in the child's list.
  ASSERT_GE(leaked_file, 3);
  ASSERT_GE(leaked_socket, 3);

  Captured log;
  // The failing exit is deliberate: output is logged only for a failed run. /proc/self is `ls`
  // itself, which inherits what the shell was given.
  ProberRunner prober("env; echo FDS; ls -l /proc/self/fd; exit 1", control::NewQueue(),
                      dir.path(), log.logger);
  ASSERT_FALSE(prober.Run(net::Cancellation()).has_value());
  ::close(leaked_file);
  ::close(leaked_socket);
  for (std::string_view name : kProberHiddenVariables) ::unsetenv(std::string(name).c_str());

  const std::string out = log.All();
  EXPECT_EQ(out.find("secret-value"), std::string::npos) << out;
  EXPECT_NE(out.find("\nKORVANE_PROBER_TEST_KEEP=kept\n"), std::string::npos) << out;
  // Extends a hidden name, so it would be lost if names were matched by prefix instead of as a
  // whole.
  EXPECT_NE(out.find("\nKORVANE_MODEL_KEY_NOT=kept-too\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nPATH="), std::string::npos) << out;

  // "lr-x------ 1 root root 64 ... 0 -> /dev/null": descriptor and target of each line.
  std::map<int, std::string> fds;
  std::istringstream lines(out.substr(out.find("FDS\n") + 4));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor is the word just before the arrow: "... 0 -> /dev/null" gives key 0 and value
    // "/dev/null". Lines without an arrow, such as the total, were skipped above.
    const std::size_t space = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << out;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
  EXPECT_EQ(fds[2], fds[1]);
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    // The one `ls` itself opens to read the directory.
    EXPECT_TRUE(target.starts_with("/proc/") && target.ends_with("/fd")) << fd << " -> " << target;
  }
  // Three standard descriptors and the directory that `ls` has open.
  EXPECT_LE(fds.size(), 4u) << out;
}

TEST(ProberRunnerTest, OnlyTheLast64KiBOfOutputIsLogged) {
  TempDir dir;
  Captured log;
  // Writes 5 + 200000 + 3 = 200008 bytes, well over the 65536 kept, so the tail has to be trimmed
  // and BEGIN lost.
  ProberRunner prober("printf BEGIN; head -c 200000 /dev/zero | tr '\\0' a; printf END; exit 1",
                      control::NewQueue(), dir.path(), log.logger);
  ASSERT_FALSE(prober.Run(net::Cancellation()).has_value());
  const std::string out = log.All();
  const std::string head = "prober run failed: exit status 1\n";
  const std::size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos);
  const std::string tail = out.substr(at + head.size());
  ASSERT_EQ(tail.size(), kProberOutputCap + 1);  // and the line's final line feed
  EXPECT_TRUE(tail.ends_with("aaaEND\n"));
  EXPECT_EQ(tail.find("BEGIN"), std::string::npos);
  // The kept 65536 bytes are 65533 times 'a' and then END, so the first other letter is at index
  // 65533.
  EXPECT_EQ(tail.find_first_not_of('a'), kProberOutputCap - 3);
}

TEST(ProberRunnerTest, AShellThatCannotStartIsAFailedRun) {
  const char* path = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  Captured log;
  // The empty directory name is never used: the lookup of `sh` fails before any child starts, and
  // a failed run loads nothing.
  ProberRunner prober("true", control::NewQueue(), "", log.logger);
  base::Result<int> got = prober.Run(net::Cancellation());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "test run failed: exec: \"sh\": executable file not found in $PATH");
}

events::Event Denial(const std::string& target) {
  events::Event e;
  e.decision = "deny";
  e.rule_id = "R";
  e.target = target;
  e.principal = "agent";
  e.timestamp = base::Now();
  return e;
}

// The first scan comes one period after the start; stopping the timer ends its task.
TEST(TrafficTimerTest, FirstScanOnePeriodAfterStartAndStopEndsIt) {
  Captured log;
  auto queue = control::NewQueue();
  std::atomic<int> scans{0};
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point first_scan;
  const auto period = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // The callback refers to locals of this test, so the timer has to end before they do.
  auto timer = startTrafficSuggestionTimer(
      base::Duration(std::chrono::nanoseconds(period).count()),
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        // fetch_add returns the count before the increment, so only the first scan sees 0 and
        // records its time.
        if (scans.fetch_add(1) == 0) first_scan = std::chrono::steady_clock::now();
        cv.notify_all();
        // Five equal denials just reach the minimum of 5 passed below, and their fresh timestamps
        // lie within the one-hour window. They share rule and target, so they yield one
        // suggestion.
        return std::vector<events::Event>(5, Denial("T"));
      },
      queue, 5, base::kHour, log.logger);
  ASSERT_TRUE(timer.has_value()) << timer.error().message();
  {
    std::unique_lock<std::mutex> lock(mu);
    // The count rises at the start of a scan, before its result is queued or logged, so a count of
    // one would be too early to check results.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return scans.load() >= 2; }));
  }
  // The start time was taken before the timer was created, so a slow machine can only lengthen the
  // gap; no upper limit is checked.
  EXPECT_GE(first_scan - started, period);
  ASSERT_EQ(queue->List().size(), 1u);
  EXPECT_EQ(queue->List()[0].id, control::trafficSuggestionID("R", "T"));
  const std::string all = log.All();
  EXPECT_NE(all.find("korvane: traffic-derived suggestion(s): 1 new candidate rule(s) queued for "
                     "review\n"),
            std::string::npos);
  // The second scan found nothing new and logged nothing.
  EXPECT_EQ(all.find("queued for review", all.find("queued for review") + 1), std::string::npos);

  (*timer)->Stop();
  timer->reset();  // returns only once the task has ended

  // A period of zero is refused at the start, so no timer comes back.
  EXPECT_FALSE(startTrafficSuggestionTimer(base::Duration(0), [] { return std::vector<events::Event>{}; },
                                           queue, 5, base::kHour, log.logger)
                   .has_value());
}

}  // namespace
}  // namespace korvane::cmd
