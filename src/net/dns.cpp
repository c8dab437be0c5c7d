/*
 * Resolves host names to address lists, in a coroutine form and a blocking form. IP literals are
 * answered on the spot; other names go to a pool thread, since getaddrinfo blocks and cannot be
 * interrupted. Caller and pool thread share a heap state held by shared_ptr, so a lookup that
 * outlasts its caller's deadline can still store its answer there. In the coroutine form the
 * lookup, the deadline and a cancellation compete, and the first to set the answer wins.
 */
#include "net/dns.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::net {

namespace {

using Answer = base::Result<std::vector<Addr>>;

// Guards the function returned by TestResolver; hold it for each access there. Function-local
// statics are built on first use, whatever the order of static initialization elsewhere.
std::mutex& ResolverMu() {
  static std::mutex mu;
  return mu;
}

detail::ResolverFunc& TestResolver() {
  static detail::ResolverFunc fn;
  return fn;
}

base::Error LookupError(const std::string& host, const base::Error& cause) {
  return base::Wrap("lookup " + host + ": ", cause);
}

bool Wanted(const Addr& a, LookupNetwork network) {
  switch (network) {
    case LookupNetwork::kIP4: return a.Is4();
    case LookupNetwork::kIP6: return a.Is6();
    default: return true;
  }
}

// The blocking lookup itself (runs on a pool thread).
Answer SystemLookup(const std::string& host, LookupNetwork network) {
  addrinfo hints{};
  hints.ai_family = network == LookupNetwork::kIP4 ? AF_INET
                    : network == LookupNetwork::kIP6 ? AF_INET6
                                                     : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // These codes mean that the name or a fitting address does not exist, so they share one error
    // callers can test for. Other failures keep the system's text; EAI_SYSTEM means the cause is
    // in errno.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return base::Fail(LookupError(host, ErrNoSuchHost));
    }
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return base::Fail(LookupError(host, base::Error(why)));
  }
  std::vector<Addr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<Addr> addr;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      addr = Addr::FromSlice(std::string_view(reinterpret_cast<const char*>(&sin->sin_addr), 4));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      addr = Addr::FromSlice(std::string_view(reinterpret_cast<const char*>(&sin6->sin6_addr), 16));
      // Unmapping comes before the family check and the duplicate search, so both work on the
      // unmapped form.
      if (addr) addr = addr->Unmap();
    }
    if (addr && Wanted(*addr, network) && std::find(out.begin(), out.end(), *addr) == out.end()) {
      out.push_back(*addr);
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Fail(LookupError(host, ErrNoSuchHost));
  return out;
}

// The test resolver is copied under the lock but called outside it, so a slow one does not hold up
// other lookups. It gets only the host, and its answer is not filtered by network.
Answer RunLookup(const std::string& host, LookupNetwork network) {
  detail::ResolverFunc fn;
  {
    std::lock_guard lock(ResolverMu());
    fn = TestResolver();
  }
  if (!fn) return SystemLookup(host, network);
  Answer a = fn(host);
  if (a && a->empty()) return base::Fail(LookupError(host, ErrNoSuchHost));
  return a;
}

// An IP literal is answered without asking the resolver.
std::optional<Answer> LiteralAnswer(const std::string& host, LookupNetwork network) {
  auto addr = ParseAddr(host);
  if (!addr) return std::nullopt;
  Addr a = addr->Unmap();
  if (!Wanted(a, network)) {
    return Answer(base::Fail(LookupError(host, base::Error("no suitable address found"))));
  }
  return Answer(std::vector<Addr>{a});
}

// The waiting side: a timer on a strand, woken early by the lookup's end or a cancellation.
struct Waiter {
  // The strand is needed because a timer must not be used by two threads at once: the wait and the
  // cancel both run there.
  explicit Waiter(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

// What the pool thread and the waiting coroutine share. The answer is set once: by the lookup, by
// the deadline or by a cancellation, whichever comes first.
struct Shared {
  std::mutex mu;
  std::optional<Answer> answer;
  std::shared_ptr<Waiter> waiter;  // cleared when the coroutine stops waiting

  // The first caller wins and later answers are dropped. The cancel is posted to the strand with
  // its own reference to the waiter, which keeps the timer alive until the handler has run.
  void Finish(Answer a) {
    std::lock_guard lock(mu);
    if (answer) return;
    answer = std::move(a);
    if (waiter) {
      asio::post(waiter->strand, [w = waiter] { w->timer.cancel(); });
    }
  }
};

// Runs on the strand, so a posted cancel cannot slip in between the check and the start of the
// wait. An answer that came earlier is caught by the check, as its cancel may already have run
// with nothing to wake.
asio::awaitable<void> WaitOnStrand(std::shared_ptr<Shared> shared, std::shared_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(shared->mu);
    if (shared->answer) co_return;
  }
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

namespace detail {
void SetResolverForTesting(ResolverFunc fn) {
  std::lock_guard lock(ResolverMu());
  TestResolver() = std::move(fn);
}
}  // namespace detail

// A literal is answered even when the cancellation has already been triggered, because that check
// comes first. A zero or negative timeout means no deadline.
asio::awaitable<base::Result<std::vector<Addr>>> LookupNetIP(std::string host,
                                                            std::chrono::steady_clock::duration timeout,
                                                            LookupNetwork network,
                                                            const Cancellation* cancel) {
  if (auto literal = LiteralAnswer(host, network)) co_return std::move(*literal);
  if (cancel != nullptr && cancel->Cancelled()) {
    co_return base::Fail(LookupError(host, ErrLookupCanceled));
  }
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(asio::make_strand(ex));
  auto shared = std::make_shared<Shared>();
  shared->waiter = waiter;
  // The expiry is set before the cancel handler and the lookup are started, while no other thread
  // can reach the timer.
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    waiter->timer.expires_after(timeout);
  } else {
    waiter->timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  Cancellation::Registration registration;
  if (cancel != nullptr) {
    Cancellation c = *cancel;
    registration = c.OnCancel([shared, host] { shared->Finish(base::Fail(LookupError(host, ErrLookupCanceled))); });
  }
  // A timeout or cancellation ends the wait but not the lookup, which keeps its pool thread until
  // getaddrinfo returns.
  asio::post(BlockingPool(), [shared, host, network] { shared->Finish(RunLookup(host, network)); });
  co_await asio::co_spawn(waiter->strand, WaitOnStrand(shared, waiter), asio::use_awaitable);
  registration.Reset();
  // Timeout is the default result: if the wait ended and no answer is stored, the timer ran out.
  Answer result = base::Fail(LookupError(host, ErrLookupTimeout));
  {
    std::lock_guard lock(shared->mu);
    shared->waiter.reset();
    if (shared->answer) {
      // The optional still holds a value after the move, so a later Finish finds it set and does
      // nothing.
      result = std::move(*shared->answer);
    } else {
      shared->answer = result;  // a late answer is dropped
    }
  }
  co_return result;
}

// Blocks the calling thread. A caller on a BlockingPool thread would occupy one pool thread while
// waiting for another.
base::Result<std::vector<Addr>> LookupNetIPBlocking(const std::string& host,
                                                    std::chrono::steady_clock::duration timeout,
                                                    LookupNetwork network) {
  if (auto literal = LiteralAnswer(host, network)) return std::move(*literal);
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto state = std::make_shared<State>();
  // The lookup runs before the lock is taken, so the waiting caller can time out and leave
  // meanwhile. The captured state outlives that caller.
  asio::post(BlockingPool(), [state, host, network] {
    Answer a = RunLookup(host, network);
    std::lock_guard lock(state->mu);
    state->answer = std::move(a);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    // The predicate covers spurious wakeups and an answer stored before the wait began. False
    // means that time ran out with no answer.
    if (!state->cv.wait_for(lock, timeout, [&] { return state->answer.has_value(); })) {
      return base::Fail(LookupError(host, ErrLookupTimeout));
    }
  } else {
    state->cv.wait(lock, [&] { return state->answer.has_value(); });
  }
  return std::move(*state->answer);
}

}  // namespace korvane::net
