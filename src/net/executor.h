// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// executor.h: the I/O executor (N io_contexts, each run by one thread of its own), the blocking
// pool that runs work which must never stall an I/O thread (libpq, hiredis, getaddrinfo, fsync,
// big scans), and a request-scoped cancellation that a coroutine can await alongside a timer.
#ifndef KORVANE_NET_EXECUTOR_H_
#define KORVANE_NET_EXECUTOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::net {

namespace asio = boost::asio;

// Executor owns the I/O contexts and their threads: one io_context per thread, so that whatever
// runs on a context never runs concurrently with anything else there and needs no strand. A
// server spreads its connections over the contexts (see Siblings) and a request then lives its
// whole life on the one thread that serves its connection, its upstream connections included.
// Construct, then Start(); Stop() makes every Run return; the destructor stops and joins. An
// exception that escapes a handler or an operation is logged and the thread goes on running its
// context: no single request or connection can end the process.
class Executor {
 public:
  // `threads` == 0 means one per CPU this process may run on (UsableCPUs).
  explicit Executor(unsigned threads = 0);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The first context, where what is made at start-up lives (servers' listeners, timers).
  asio::io_context& Context() { return *contexts_.front(); }
  asio::any_io_executor Get() { return contexts_.front()->get_executor(); }
  unsigned Threads() const { return threads_; }

  // Start launches the I/O threads (idempotent). The context keeps running while idle until Stop.
  void Start();
  // Stop asks the context to stop; pending handlers are abandoned. Safe from any thread.
  void Stop();
  // Join waits for the I/O threads to return (never call it from an I/O thread).
  void Join();
  // Drain lets the context run out of work, then stops and joins it: the threads return once
  // nothing is queued here and no operation holds work on this context, which includes one
  // running on another context that still has to complete back here. Past `limit`, whatever is
  // left is abandoned as Stop does. For owners that close their servers first and must not free
  // the context under a peer still finishing a call into it. Never call it from an I/O thread.
  void Drain(std::chrono::milliseconds limit);

 private:
  bool AllStopped() const;

  // An io_context whose services the executor shuts down (every handler still pending on it
  // destroyed) before any context is destroyed: see ~Executor.
  class IoContext : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void Shutdown() { shutdown(); }
  };

  unsigned threads_;
  std::vector<std::unique_ptr<IoContext>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool started_ = false;
};

// Siblings is every context of the Executor whose context `ex` belongs to, as executors, starting
// with `ex`'s own; just `ex` when its context is not one of an Executor's (a test's own
// io_context, the blocking pool).
std::vector<asio::any_io_executor> Siblings(const asio::any_io_executor& ex);

// SingleThreaded tells whether `ex` runs its handlers on one thread only (a context of an
// Executor, or a strand over one), so that they never run concurrently with one another.
bool SingleThreaded(const asio::any_io_executor& ex);

// SameContext tells whether `a` and `b` run their handlers in the same execution context.
bool SameContext(const asio::any_io_executor& a, const asio::any_io_executor& b);

// ContextIndex is the place of `ex`'s context among the contexts of its Executor (0 for the
// first), or 0 when it is not a context of an Executor's.
std::size_t ContextIndex(const asio::any_io_executor& ex);

// UsableCPUs is the number of CPUs in this process's affinity mask (what `taskset` or a cpuset
// leaves it), or the hardware thread count where the mask cannot be read.
unsigned UsableCPUs();

// ExceptionText is the what() of the exception `e` holds, or "unknown exception".
std::string ExceptionText(std::exception_ptr e);

// BlockingPool is the process-wide pool of threads for blocking work, created on first use with
// max(8, 2 x UsableCPUs()) threads.
asio::thread_pool& BlockingPool();

namespace detail {
template <typename R>
using OffloadSignature = void(std::exception_ptr, std::optional<R>);

template <typename R, typename F>
auto OffloadRaw(F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, OffloadSignature<R>>(
      [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(BlockingPool(), [fn = std::move(fn), handler = std::move(handler),
                                    work = std::move(work)]() mutable {
          std::exception_ptr failure;
          std::optional<R> value;
          try {
            value.emplace(fn());
          } catch (...) {
            failure = std::current_exception();
          }
          // Nothing that counts as work on the I/O context may stay behind on this thread: once
          // the completion has run, the context may be gone. The work guard travels with the
          // completion, and the executor used to post is an untracked one.
          auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
          asio::post(ex, [handler = std::move(handler), failure, value = std::move(value),
                          work = std::move(work)]() mutable {
            handler(failure, std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

struct Unit {};
struct CancellationAccess;
}  // namespace detail

// Offload runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor
// with fn's value (a plain value or a base::Result). An exception from fn is rethrown at the
// co_await. fn must not touch objects that only the I/O threads may touch.
template <typename F>
auto Offload(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto wrapped = [fn = std::move(fn)]() mutable {
      fn();
      return detail::Unit{};
    };
    std::optional<detail::Unit> done = co_await detail::OffloadRaw<detail::Unit>(std::move(wrapped));
    (void)done;
    co_return;
  } else {
    std::optional<R> value = co_await detail::OffloadRaw<R>(std::move(fn));
    co_return std::move(*value);
  }
}

// OffloadIf is Offload when `offload` holds; otherwise fn runs right here, on the awaiting
// coroutine's own thread. For work that only takes long on large inputs: the hand-off to the pool
// and back costs two thread wake-ups, more than gating a small answer does.
template <typename F>
auto OffloadIf(bool offload, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  if (offload) co_return co_await Offload(std::move(fn));
  co_return fn();
}

// Cancellation is a shared, thread-safe "stop" flag with callbacks. Copies share one state. The
// server makes one per request and cancels it when the client goes away or the server shuts down.
class Cancellation {
 public:
  Cancellation();

  // Cancel sets the flag and runs every registered callback once (on the calling thread).
  // Idempotent; safe from any thread.
  void Cancel();
  bool Cancelled() const;

  // Registration removes its callback when destroyed. A callback that is already running when
  // the registration goes away still finishes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    // Reset removes the callback now. It returns true when Cancel had already taken the callback
    // to run it (it may be running still, on Cancel's thread), false when it is not running and
    // never will be (removed unrun, or run by OnCancel itself, or there was none).
    bool Reset();

   private:
    friend class Cancellation;
    struct State;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // OnCancel registers `fn` to run on Cancel. If already cancelled, fn runs now (on this thread)
  // and the returned registration is empty.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn);

  // WaitFor completes when the cancellation fires or `timeout` passes, whichever is first, and
  // returns true if it was cancelled. It resumes on the awaiting coroutine's executor.
  asio::awaitable<bool> WaitFor(std::chrono::steady_clock::duration timeout);
  // Wait completes when the cancellation fires.
  asio::awaitable<void> Wait();

 private:
  friend struct detail::CancellationAccess;
  // True when this object alone holds the state (no copy, no registration) and it has not
  // fired: the owner may then reuse it as if it were new.
  bool Unshared() const;

  std::shared_ptr<Registration::State> state_;
};

namespace detail {
struct CancellationAccess {
  static bool Reusable(const Cancellation& c) { return c.Unshared(); }
};
}  // namespace detail

}  // namespace korvane::net

#endif  // KORVANE_NET_EXECUTOR_H_
