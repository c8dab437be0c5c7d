// signals.h: how the daemon receives signals, and the signal state its children start with.
//
// A SignalQueue is a queue of capacity 1 subscribed to a set of signals (Go's signal.Notify with a
// channel of one slot). Subscribing installs a handler for those signals from that moment on;
// before it, each keeps whatever disposition it had (for SIGHUP, SIGINT and SIGTERM the default,
// which ends the process). The handler only writes the signal number into a pipe; one dispatcher
// thread reads the pipe and hands the signal to every queue subscribed to it.
//
// Why a handler and not sigwait: sigwait only sees signals that every thread blocks, and a blocked
// mask is inherited by every thread created afterwards, so it would have to be blocked in the main
// thread before the first thread starts. The daemon starts threads (the checkpoint timer, the I/O
// threads, the admin server) long before it subscribes to SIGHUP and SIGINT/SIGTERM, and until then
// those signals must keep their default action; a mask blocked early would instead leave them
// pending and unheard. Dispositions are process-wide and need no mask, so a queue can be subscribed
// at any stage, from any thread, whatever threads exist. Do not block these signals in the daemon's
// threads: a signal is then handled by any thread that does not block it (the dispatcher thread
// itself blocks everything and never runs the handler). A child forked without exec does not
// receive through queues (the dispatcher thread stays behind in the parent); its caught signals
// are dropped until it resets them (resetSignalsForChild) or execs.
#ifndef KORVANE_CMD_QUELLOR_SIGNALS_H_
#define KORVANE_CMD_QUELLOR_SIGNALS_H_

#include <spawn.h>

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace korvane::cmd {

// SignalQueue holds at most one unread signal: a signal that arrives while one is unread is
// dropped. Safe for concurrent use.
class SignalQueue {
 public:
  // Subscribe makes a queue for `signals` (SIGKILL and SIGSTOP cannot be caught and are refused).
  // From this call on, these signals no longer take their default action while any queue is
  // subscribed to them. Fails when a signal cannot be caught or the dispatcher cannot start.
  static base::Result<std::shared_ptr<SignalQueue>> Subscribe(std::initializer_list<int> signals);

  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;
  // Unsubscribes; a signal no other queue is subscribed to gets back the disposition it had before
  // its first subscription.
  ~SignalQueue();

  // Wait blocks until a signal is in the queue and takes it; nullopt once the queue is closed.
  std::optional<int> Wait();
  // WaitFor is Wait giving up after `timeout` (nullopt then too).
  std::optional<int> WaitFor(base::Duration timeout);
  // Close wakes every waiter; Wait and WaitFor answer nullopt from then on and arriving signals
  // are dropped. The subscription stays (the signals are still caught) until the queue is gone.
  void Close();

 private:
  friend struct SignalRegistry;
  SignalQueue() = default;
  // Offer puts `sig` in the queue unless it is closed or holds an unread signal.
  void Offer(int sig);

  std::vector<int> signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> unread_;
  bool closed_ = false;
};

// ignoreSIGPIPE makes a write to a closed pipe or socket fail with EPIPE instead of ending the
// process. The disposition is process-wide, so it holds for threads started before and after.
void ignoreSIGPIPE();

// resetSignalsForChild gives the calling process the default disposition of every signal and an
// empty signal mask. Call it in a child between fork and exec (it is async-signal-safe): exec keeps
// ignored dispositions (SIGPIPE above) and the mask, which a child must not inherit, while the
// caught ones fall back to the default by themselves.
void resetSignalsForChild();

// setChildSignalDefaults asks posix_spawn for the same start: every signal at its default
// disposition (POSIX_SPAWN_SETSIGDEF) and an empty mask (POSIX_SPAWN_SETSIGMASK), keeping the
// attribute's other flags. Returns 0 or the error number of the failing posix_spawnattr call.
// glibc's posix_spawn still leaves its own two internal signals (32 and 33) ignored in the child;
// a glibc program installs them again, and no other signal is affected.
int setChildSignalDefaults(posix_spawnattr_t* attr);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_SIGNALS_H_
