#include "cmd/quellor/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"

namespace korvane::cmd {

namespace {

// Written only under the registry's mutex, read by the handler.
std::atomic<int> g_pipe_write{-1};
// The handler stays installed in a child between fork and exec; the child's signals must not reach
// the parent's dispatcher through the inherited pipe.
std::atomic<pid_t> g_owner_pid{0};

extern "C" void OnSignal(int sig) {
  const int saved_errno = errno;
  const int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0 && ::getpid() == g_owner_pid.load(std::memory_order_relaxed)) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    // A full pipe drops the signal: every queue already has plenty unread.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

// The process-wide subscription table. Never destroyed, so a signal arriving while the process
// exits finds it intact.
struct SignalRegistry {
  std::mutex mu;
  int pipe_read = -1;
  std::map<int, std::vector<SignalQueue*>> subscribers;
  std::map<int, struct sigaction> previous;  // disposition before the first subscription

  static SignalRegistry& Get() {
    static SignalRegistry* registry = new SignalRegistry;
    return *registry;
  }

  // Under mu: the pipe and the dispatcher thread, made on first use.
  base::Status StartLocked() {
    if (pipe_read >= 0) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Fail(base::Sprintf("signals: pipe: %s", std::strerror(errno)));
    }
    // The read end blocks: the dispatcher sleeps in read(2).
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    // The dispatcher inherits the creating thread's mask: start it with every signal blocked so
    // the handler never runs on it, then give the caller its own mask back.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread(&SignalRegistry::Dispatch, this, fds[0]).detach();
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      ::close(fds[0]);
      ::close(fds[1]);
      return base::Fail(base::Sprintf("signals: start dispatcher: %s", e.what()));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pipe_read = fds[0];
    g_owner_pid.store(::getpid());
    g_pipe_write.store(fds[1]);
    return {};
  }

  void Dispatch(int fd) {
    unsigned char buf[64];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // the write end is never closed; nothing else ends the loop
      }
      std::lock_guard<std::mutex> guard(mu);
      for (ssize_t i = 0; i < n; ++i) {
        auto it = subscribers.find(buf[i]);
        if (it == subscribers.end()) continue;
        for (SignalQueue* q : it->second) q->Offer(buf[i]);
      }
    }
  }

  // Under mu: drop `q` from `sig`, restoring the old disposition when no queue is left.
  void RemoveLocked(int sig, SignalQueue* q) {
    auto it = subscribers.find(sig);
    if (it == subscribers.end()) return;
    std::erase(it->second, q);
    if (!it->second.empty()) return;
    subscribers.erase(it);
    auto prev = previous.find(sig);
    if (prev != previous.end()) {
      ::sigaction(sig, &prev->second, nullptr);
      previous.erase(prev);
    }
  }
};

base::Result<std::shared_ptr<SignalQueue>> SignalQueue::Subscribe(
    std::initializer_list<int> signals) {
  std::shared_ptr<SignalQueue> q(new SignalQueue());
  SignalRegistry& r = SignalRegistry::Get();
  std::lock_guard<std::mutex> guard(r.mu);
  if (base::Status started = r.StartLocked(); !started) return std::unexpected(started.error());
  for (int sig : signals) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) {
      for (int done : q->signals_) r.RemoveLocked(done, q.get());
      q->signals_.clear();
      return base::Fail(base::Sprintf("signals: cannot subscribe to signal %d", sig));
    }
    if (std::find(q->signals_.begin(), q->signals_.end(), sig) != q->signals_.end()) continue;
    // Listed before the handler goes in, so the first signal already finds its queue (the
    // dispatcher waits for the registry's mutex).
    std::vector<SignalQueue*>& subs = r.subscribers[sig];
    subs.push_back(q.get());
    q->signals_.push_back(sig);
    if (subs.size() > 1) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(sig, &action, &old) != 0) {
      const int err = errno;
      for (int done : q->signals_) r.RemoveLocked(done, q.get());
      q->signals_.clear();
      return base::Fail(base::Sprintf("signals: sigaction %d: %s", sig, std::strerror(err)));
    }
    r.previous[sig] = old;
  }
  return q;
}

SignalQueue::~SignalQueue() {
  SignalRegistry& r = SignalRegistry::Get();
  std::lock_guard<std::mutex> guard(r.mu);
  for (int sig : signals_) r.RemoveLocked(sig, this);
}

void SignalQueue::Offer(int sig) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_ || unread_) return;
    unread_ = sig;
  }
  cv_.notify_one();
}

std::optional<int> SignalQueue::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || unread_.has_value(); });
  if (closed_) return std::nullopt;
  return std::exchange(unread_, std::nullopt);
}

std::optional<int> SignalQueue::WaitFor(base::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::nanoseconds(timeout.Nanoseconds()),
               [this] { return closed_ || unread_.has_value(); });
  if (closed_) return std::nullopt;
  return std::exchange(unread_, std::nullopt);
}

void SignalQueue::Close() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    closed_ = true;
    unread_.reset();
  }
  cv_.notify_all();
}

void ignoreSIGPIPE() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void resetSignalsForChild() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own real-time signals refuse the change; that is fine.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int setChildSignalDefaults(posix_spawnattr_t* attr) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = 0;
  if (int err = posix_spawnattr_getflags(attr, &flags); err != 0) return err;
  if (int err = posix_spawnattr_setsigdefault(attr, &all); err != 0) return err;
  if (int err = posix_spawnattr_setsigmask(attr, &none); err != 0) return err;
  return posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace korvane::cmd
