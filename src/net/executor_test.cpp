#include "net/executor.h"

#include <sched.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/error.h"

namespace korvane::net {
namespace {

template <typename T>
T RunOn(Executor& ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex.Get(), std::move(aw), asio::use_future).get();
}

TEST(ExecutorTest, ThreadsSurviveExceptionsEscapingHandlers) {
  // One thread: if the throw ended it, nothing posted afterwards would ever run.
  Executor ex(1);
  ex.Start();
  for (int i = 0; i < 3; ++i) {
    asio::post(ex.Context(), [] { throw std::length_error("field value too large"); });
    asio::post(ex.Context(), [] { throw 42; });  // not even a std::exception
  }
  std::promise<void> ran;
  asio::post(ex.Context(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ex.Stop();
  ex.Join();
}

TEST(ExecutorTest, DrainWaitsForACallIntoAnotherContextToCompleteBack) {
  // A coroutine here awaits an operation on another context. Its completion comes back here after
  // Drain has begun; Stop would abandon it (and a context freed under it is a use-after-free).
  Executor here(2), there(1);
  here.Start();
  there.Start();
  std::atomic<bool> resumed{false};
  std::promise<void> waiting;
  asio::co_spawn(
      here.Get(),
      [&]() -> asio::awaitable<void> {
        waiting.set_value();
        co_await asio::co_spawn(
            there.Get(),
            []() -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
              co_await t.async_wait(asio::use_awaitable);
            },
            asio::use_awaitable);
        resumed = true;
      },
      asio::detached);
  waiting.get_future().wait();
  here.Drain(std::chrono::seconds(20));
  EXPECT_TRUE(resumed);

  // Work that is never let go holds the drain only until its limit.
  Executor held(1);
  held.Start();
  auto guard = asio::make_work_guard(held.Context());
  const auto start = std::chrono::steady_clock::now();
  held.Drain(std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(held.Context().stopped());
}

// A handler abandoned on one context can own I/O objects of another, as a connection served on
// one thread holds its server, whose listener lives on the first context. Destroying the executor
// must destroy every such handler while all the contexts' services still exist.
TEST(ExecutorTest, AbandonedHandlersMayOwnAnotherContextsSockets) {
  auto exec = std::make_unique<Executor>(2);
  exec->Start();
  const auto siblings = Siblings(exec->Get());
  ASSERT_EQ(siblings.size(), 2u);
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(
      exec->Context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto timer = std::make_shared<asio::steady_timer>(siblings[1], std::chrono::hours(1));
  timer->async_wait([listener, timer](boost::system::error_code) {});
  listener.reset();
  timer.reset();
  exec.reset();  // the wait is abandoned, and with it the last hold on the listener
}

TEST(OffloadTest, RunsOffTheIoThreadAndResumesOnIt) {
  Executor ex(1);
  ex.Start();
  struct Seen {
    std::thread::id before, inside, after;
    int value = 0;
  };
  auto seen = RunOn(ex, []() -> asio::awaitable<Seen> {
    Seen s;
    s.before = std::this_thread::get_id();
    s.value = co_await Offload([&s] {
      s.inside = std::this_thread::get_id();
      return 42;
    });
    s.after = std::this_thread::get_id();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.inside, seen.before);
  EXPECT_EQ(seen.after, seen.before);  // one I/O thread: resumed on it
}

TEST(ExecutorTest, DefaultThreadCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(UsableCPUs(), static_cast<unsigned>(CPU_COUNT(&saved)));
  // Narrowed to one CPU (as `taskset -c N` would), the default executor gets one I/O thread.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(UsableCPUs(), 1u);
  EXPECT_EQ(Executor().Threads(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

TEST(OffloadTest, OffloadIfRunsSmallWorkInPlace) {
  Executor ex(1);
  ex.Start();
  struct Seen {
    std::thread::id before, inline_, pooled;
    int sum = 0;
  };
  auto seen = RunOn(ex, []() -> asio::awaitable<Seen> {
    Seen s;
    s.before = std::this_thread::get_id();
    s.sum += co_await OffloadIf(false, [&s] {
      s.inline_ = std::this_thread::get_id();
      return 1;
    });
    s.sum += co_await OffloadIf(true, [&s] {
      s.pooled = std::this_thread::get_id();
      return 2;
    });
    co_await OffloadIf(false, [] {});  // void work
    co_return s;
  }());
  EXPECT_EQ(seen.sum, 3);
  EXPECT_EQ(seen.inline_, seen.before);
  EXPECT_NE(seen.pooled, seen.before);
}

TEST(OffloadTest, CarriesResultsVoidAndExceptions) {
  Executor ex(2);
  ex.Start();
  auto failed = RunOn(ex, []() -> asio::awaitable<base::Result<int>> {
    co_return co_await Offload([]() -> base::Result<int> { return base::Fail("db: down"); });
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "db: down");

  std::atomic<int> ran{0};
  RunOn(ex, [&]() -> asio::awaitable<int> {
    co_await Offload([&] { ran = 1; });
    co_return 0;
  }());
  EXPECT_EQ(ran.load(), 1);

  auto caught = RunOn(ex, []() -> asio::awaitable<std::string> {
    try {
      co_await Offload([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  }());
  EXPECT_EQ(caught, "boom");
}

TEST(CancellationTest, WaitForEndsOnCancelOrTimeout) {
  Executor ex(2);
  ex.Start();
  Cancellation c;
  auto waiting = asio::co_spawn(ex.Get(), c.WaitFor(std::chrono::hours(1)), asio::use_future);
  std::thread canceller([c]() mutable { c.Cancel(); });
  EXPECT_TRUE(waiting.get());
  canceller.join();
  EXPECT_TRUE(c.Cancelled());
  // Already cancelled: completes at once.
  EXPECT_TRUE(RunOn(ex, c.WaitFor(std::chrono::hours(1))));

  Cancellation never;
  EXPECT_FALSE(RunOn(ex, never.WaitFor(std::chrono::milliseconds(1))));
  EXPECT_FALSE(never.Cancelled());
}

TEST(CancellationTest, CancelRacingTheStartOfAWaitIsNeverLost) {
  // A cancel landing between the registration and the start of the wait, handled on another
  // I/O thread, must still end the wait.
  Executor ex(4);
  ex.Start();
  for (int i = 0; i < 2000; ++i) {
    Cancellation c;
    auto waiting = asio::co_spawn(ex.Get(), c.WaitFor(std::chrono::hours(1)), asio::use_future);
    if (i % 2 == 1) std::this_thread::yield();
    c.Cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << i;
    EXPECT_TRUE(waiting.get());
  }
}

TEST(CancellationTest, CallbacksRunOnceAndRegistrationsUnregister) {
  Cancellation c;
  int first = 0, second = 0;
  auto reg1 = c.OnCancel([&] { ++first; });
  {
    auto reg2 = c.OnCancel([&] { ++second; });
  }  // dropped before the cancel
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  int late = 0;
  auto reg3 = c.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // registered after the fact: runs at once
}

// Reset tells whether Cancel had already taken the callback (it may still be running), so that its
// owner knows when no other thread can be in it any more.
TEST(CancellationTest, ResetTellsWhetherCancelTookTheCallback) {
  {
    Cancellation c;
    auto reg = c.OnCancel([] {});
    EXPECT_FALSE(reg.Reset());  // removed unrun
    EXPECT_FALSE(reg.Reset());  // nothing left
    c.Cancel();
  }
  {
    Cancellation c;
    int ran = 0;
    auto reg = c.OnCancel([&] { ++ran; });
    std::thread([c]() mutable { c.Cancel(); }).join();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(reg.Reset());
    EXPECT_FALSE(reg.Reset());
  }
  {
    Cancellation c;
    c.Cancel();
    int ran = 0;
    auto reg = c.OnCancel([&] { ++ran; });  // ran at once, nothing registered
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(reg.Reset());
  }
  Cancellation::Registration none;
  EXPECT_FALSE(none.Reset());
}

// A cancellation is reusable only while nothing else holds its state and it has not fired, also
// when the holder that went away used it on another thread.
TEST(CancellationTest, ReusableOnlyWhenAloneAndUnfired) {
  using detail::CancellationAccess;
  Cancellation c;
  EXPECT_TRUE(CancellationAccess::Reusable(c));
  {
    Cancellation copy = c;
    EXPECT_FALSE(CancellationAccess::Reusable(c));
  }
  EXPECT_TRUE(CancellationAccess::Reusable(c));
  {
    auto reg = c.OnCancel([] {});
    EXPECT_FALSE(CancellationAccess::Reusable(c));
  }
  EXPECT_TRUE(CancellationAccess::Reusable(c));
  std::thread([copy = c]() mutable {
    auto reg = copy.OnCancel([] {});
  }).join();
  EXPECT_TRUE(CancellationAccess::Reusable(c));
  std::thread([copy = c]() mutable { copy.Cancel(); }).join();
  EXPECT_FALSE(CancellationAccess::Reusable(c));  // fired on the other thread
}

}  // namespace
}  // namespace korvane::net
