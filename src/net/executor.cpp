#include "net/executor.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "base/log.h"
#include "net/strand.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvane::net {

unsigned UsableCPUs() {
  // The affinity mask is what this process may run on (taskset, cgroup cpusets); more threads than
  // that only take turns on the same cores and hand work to each other through the kernel.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// ContextGroup is kept in each context of an Executor: the contexts of that Executor, this one
// among them. Its presence is what marks a context as run by one thread.
class ContextGroup final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextGroup(asio::execution_context& owner) : service(owner) {}
  void shutdown() override {}
  std::vector<asio::io_context*> members;
};

// The context the calling thread runs and its group (set by the Executor's threads): asking the
// context's service registry takes its lock, and the request path asks on every exchange.
thread_local const asio::execution_context* this_thread_context = nullptr;
thread_local const ContextGroup* this_thread_group = nullptr;

const ContextGroup* GroupOf(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (&ctx == this_thread_context) return this_thread_group;
  // A sibling of this thread's context (the client's home context, asked about on every
  // exchange made from another thread of the same Executor) shares this thread's group.
  if (this_thread_group != nullptr) {
    for (const asio::io_context* member : this_thread_group->members) {
      if (member == &ctx) return this_thread_group;
    }
  }
  if (!asio::has_service<ContextGroup>(ctx)) return nullptr;
  return &asio::use_service<ContextGroup>(ctx);
}

}  // namespace

Executor::Executor(unsigned threads) : threads_(threads != 0 ? threads : UsableCPUs()) {
  contexts_.reserve(threads_);
  std::vector<asio::io_context*> members;
  for (unsigned i = 0; i < threads_; ++i) {
    // One thread each: the scheduler then keeps what a handler posts on its own thread's queue.
    contexts_.push_back(std::make_unique<IoContext>(1));
    members.push_back(contexts_.back().get());
  }
  for (auto& ctx : contexts_) asio::make_service<ContextGroup>(*ctx).members = members;
}

Executor::~Executor() {
  Stop();
  Join();
  // A handler still pending on one context can own I/O objects of another (a connection holds its
  // server, whose listeners live on the first context). So every context's pending handlers are
  // destroyed first, while all the contexts' services still exist; only then do the contexts go.
  for (auto& ctx : contexts_) ctx->Shutdown();
}

void Executor::Start() {
  if (started_) return;
  started_ = true;
  workers_.reserve(threads_);
  for (auto& ctx : contexts_) {
    work_.push_back(asio::make_work_guard(*ctx));
    workers_.emplace_back([context = ctx.get()] {
      this_thread_context = context;
      this_thread_group = &asio::use_service<ContextGroup>(*context);
      while (true) {
        try {
          context->run();
          return;  // stopped
        } catch (...) {
          // The handler that threw is gone; everything else queued is still there to run.
          base::Logf("executor: exception escaped an I/O handler: %s",
                     ExceptionText(std::current_exception()));
        }
      }
    });
  }
}

void Executor::Stop() {
  work_.clear();
  for (auto& ctx : contexts_) ctx->stop();
}

bool Executor::AllStopped() const {
  for (const auto& ctx : contexts_) {
    if (!ctx->stopped()) return false;
  }
  return true;
}

void Executor::Drain(std::chrono::milliseconds limit) {
  work_.clear();
  // A context marks itself stopped when the last of its work is finished.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (started_ && !AllStopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Stop();
  Join();
}

std::vector<asio::any_io_executor> Siblings(const asio::any_io_executor& ex) {
  std::vector<asio::any_io_executor> out{ex};
  const ContextGroup* group = GroupOf(ex);
  if (group == nullptr) return out;
  const asio::execution_context* own = &asio::query(ex, asio::execution::context);
  for (asio::io_context* member : group->members) {
    if (member != own) out.push_back(member->get_executor());
  }
  return out;
}

bool SingleThreaded(const asio::any_io_executor& ex) { return GroupOf(ex) != nullptr; }

std::size_t ContextIndex(const asio::any_io_executor& ex) {
  const ContextGroup* group = GroupOf(ex);
  if (group == nullptr) return 0;
  const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
  for (std::size_t i = 0; i < group->members.size(); ++i) {
    if (group->members[i] == ctx) return i;
  }
  return 0;
}

bool SameExecutor(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  const ContextGroup* ga = GroupOf(a);
  const ContextGroup* gb = GroupOf(b);
  return ga != nullptr && gb != nullptr && ga->members.front() == gb->members.front();
}

bool SameContext(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  if (!a || !b) return false;
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

void Executor::Join() {
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

std::string ExceptionText(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(std::max(8u, 2 * UsableCPUs()));
  return pool;
}

struct Cancellation::Registration::State {
  mutable std::mutex mu;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

Cancellation::Cancellation() : state_(std::make_shared<Registration::State>()) {}

void Cancellation::Cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool Cancellation::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool Cancellation::Unshared() const {
  if (state_.use_count() != 1) return false;
  // No copy and no registration holds the state, so no other thread can reach it any more and the
  // lock has nothing to guard against. Each holder that went away released its count after its
  // last use of the state; the fence makes those uses visible here, as the lock would.
  std::atomic_thread_fence(std::memory_order_acquire);
  return !state_->cancelled && state_->callbacks.empty();
}

Cancellation::Registration Cancellation::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

Cancellation::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Cancellation::Registration& Cancellation::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Cancellation::Registration::~Registration() { Reset(); }

bool Cancellation::Registration::Reset() {
  if (!state_) return false;
  bool taken;
  {
    std::lock_guard lock(state_->mu);
    auto& cbs = state_->callbacks;
    // Only Cancel takes a callback out while its registration lives.
    taken = std::erase_if(cbs, [&](const auto& entry) { return entry.first == id_; }) == 0;
  }
  state_.reset();
  id_ = 0;
  return taken;
}

namespace {

// CancelWaiter is what a WaitFor shares with its cancel callback. Cancel may run on any
// thread, before the wait starts or while it runs, and after the waiting coroutine has resumed
// and dropped its registration, so every use of the timer is under the lock. A cancel that
// comes before the wait starts leaves the flag for the start to see, so it is never lost.
struct CancelWaiter {
  explicit CancelWaiter(const asio::any_io_executor& e) : timer(e) {}
  std::mutex mu;
  bool fired = false;
  asio::steady_timer timer;
};

// StartCancelWait starts the wait under the lock. (A named initiation object rather than a
// lambda inside the co_await expression: g++ 12 mishandles lambda temporaries there.)
struct StartCancelWait {
  CancelWaiter* w;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    std::lock_guard lock(w->mu);
    if (w->fired) w->timer.expires_at(asio::steady_timer::time_point::min());
    w->timer.async_wait(std::forward<Handler>(handler));
  }
};

}  // namespace

asio::awaitable<bool> Cancellation::WaitFor(std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<CancelWaiter>(ex);
  w->timer.expires_after(timeout);
  Registration reg = OnCancel([w] {
    std::lock_guard lock(w->mu);
    w->fired = true;
    w->timer.cancel();
  });
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const StartCancelWait start{w.get()};
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  reg.Reset();
  co_return Cancelled();
}

asio::awaitable<void> Cancellation::Wait() {
  while (true) {
    bool cancelled = co_await WaitFor(std::chrono::hours(24));
    if (cancelled) co_return;
  }
}

}  // namespace korvane::net
