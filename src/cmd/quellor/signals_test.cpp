#include "cmd/quellor/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"

extern char** environ;

namespace korvane::cmd {
namespace {

using ::testing::HasSubstr;

constexpr base::Duration kLong = 20 * base::kSecond;

std::shared_ptr<SignalQueue> MustSubscribe(std::initializer_list<int> signals) {
  base::Result<std::shared_ptr<SignalQueue>> q = SignalQueue::Subscribe(signals);
  EXPECT_TRUE(q) << (q ? "" : q.error().message());
  return q ? *q : nullptr;
}

// Signals are dispatched in the order they arrive: once `marker` reached its own queue, every
// signal raised before it has been handed out (or dropped).
void Flush(int marker) {
  auto q = MustSubscribe({marker});
  ASSERT_EQ(::raise(marker), 0);
  ASSERT_EQ(q->WaitFor(kLong), marker);
}

TEST(SignalQueueTest, HoldsOneUnreadSignalAndDropsTheRest) {
  auto q = MustSubscribe({SIGUSR1, SIGUSR2});
  ASSERT_EQ(::raise(SIGUSR2), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::raise(SIGUSR1), 0);
  Flush(SIGWINCH);
  EXPECT_EQ(q->WaitFor(kLong), SIGUSR2);  // the first one, kept
  EXPECT_EQ(q->WaitFor(base::kMillisecond), std::nullopt);  // the others were dropped
  // Once read, the queue takes the next one.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(q->Wait(), SIGUSR1);
}

TEST(SignalQueueTest, EverySubscribedQueueGetsTheSignal) {
  auto a = MustSubscribe({SIGUSR1});
  auto b = MustSubscribe({SIGUSR1, SIGUSR2});
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);  // process-directed, taken by any thread
  EXPECT_EQ(a->WaitFor(kLong), SIGUSR1);
  EXPECT_EQ(b->WaitFor(kLong), SIGUSR1);
  // A queue gone no longer receives; the other still does.
  a.reset();
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(b->WaitFor(kLong), SIGUSR1);
}

TEST(SignalQueueTest, CloseWakesAWaiter) {
  auto q = MustSubscribe({SIGUSR1});
  std::thread closer([&] { q->Close(); });
  EXPECT_EQ(q->Wait(), std::nullopt);
  closer.join();
  // Closed: arriving signals are dropped, and the subscription still catches them.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  Flush(SIGWINCH);
  EXPECT_EQ(q->WaitFor(base::kMillisecond), std::nullopt);
}

TEST(SignalQueueTest, RefusesSignalsThatCannotBeCaught) {
  for (int sig : {SIGKILL, SIGSTOP, 0, NSIG}) {
    base::Result<std::shared_ptr<SignalQueue>> q = SignalQueue::Subscribe({SIGUSR1, sig});
    ASSERT_FALSE(q) << sig;
    EXPECT_THAT(q.error().message(), HasSubstr("cannot subscribe"));
  }
  // The refused subscription left SIGUSR1 as it was.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalQueueDeathTest, TheDefaultActionHoldsOnlyWhileNoQueueIsSubscribed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_DFL);  // whatever the test runner handed down
        auto q = MustSubscribe({SIGHUP});
        ::raise(SIGHUP);
        if (q->WaitFor(kLong) != SIGHUP) std::_Exit(3);
        q.reset();
        ::raise(SIGHUP);  // the default action again: the process ends here
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST(SignalQueueTest, UnsubscribingRestoresThePreviousDisposition) {
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &old), 0);
  ignoreSIGPIPE();
  {
    auto q = MustSubscribe({SIGPIPE});
    struct sigaction during {};
    ::sigaction(SIGPIPE, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_IGN);
  }
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// ---- what children start with ----

// The child's blocked and ignored signals, from the "SigBlk" and "SigIgn" lines of its
// /proc/self/status, without the C library's own signals (32 up to SIGRTMIN): posix_spawn leaves
// those ignored in every child, whatever the attributes ask, and a glibc program takes them back.
std::string ChildSignalState(pid_t pid, int out) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::uint64_t internal = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) internal |= std::uint64_t{1} << (sig - 1);
  std::string lines;
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return "no " + std::string(key) + " in: " + text;
    std::uint64_t mask = std::stoull(text.substr(at + std::strlen(key)), nullptr, 16);
    lines += base::Sprintf("%s %x\n", key, mask & ~internal);
  }
  return lines;
}

const std::string kClean = "SigBlk: 0\nSigIgn: 0\n";

// Runs `cat /proc/self/status` through posix_spawn, with or without the defaults.
std::string SpawnCat(bool defaults) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (defaults && setChildSignalDefaults(&attr) != 0) return "setChildSignalDefaults";
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "cat", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (err != 0) return "posix_spawnp";
  return ChildSignalState(pid, fds[0]);
}

class ChildSignalsTest : public ::testing::Test {
 protected:
  // The parent ignores SIGPIPE and blocks SIGUSR2 in this thread, as a daemon thread may.
  void SetUp() override {
    ::sigaction(SIGPIPE, nullptr, &old_pipe_);
    ignoreSIGPIPE();
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old_mask_);
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  struct sigaction old_pipe_ {};
  sigset_t old_mask_{};
};

TEST_F(ChildSignalsTest, SpawnedChildrenStartWithDefaultsAndNoMask) {
  // Without the attributes the child inherits both; the test would see it.
  EXPECT_NE(SpawnCat(false), kClean);
  EXPECT_EQ(SpawnCat(true), kClean);
}

TEST_F(ChildSignalsTest, ForkedChildrenResetBeforeExec) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    resetSignalsForChild();
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execlp("cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  EXPECT_EQ(ChildSignalState(pid, fds[0]), kClean);
}

}  // namespace
}  // namespace korvane::cmd
