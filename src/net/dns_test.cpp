#include "net/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
using Answer = base::Result<std::vector<Addr>>;

class DnsTest : public ::testing::Test {
 protected:
  // Lookup blocks on a future that only a running I/O thread can complete, so the threads must be
  // up first.
  void SetUp() override { exec_.Start(); }
  void TearDown() override { detail::SetResolverForTesting(nullptr); }

  Answer Lookup(std::string host, std::chrono::steady_clock::duration timeout,
                LookupNetwork network = LookupNetwork::kIP, const Cancellation* cancel = nullptr) {
    // The get() blocks until the coroutine ends, so the object behind `cancel` need only live as
    // long as this call.
    return asio::co_spawn(exec_.Get(), LookupNetIP(std::move(host), timeout, network, cancel),
                          asio::use_future)
        .get();
  }

  Executor exec_{2};
};

TEST_F(DnsTest, LocalhostResolvesToLoopback) {
  auto addrs = Lookup("localhost", 5s);
  ASSERT_TRUE(addrs) << addrs.error().message();
  ASSERT_FALSE(addrs->empty());
  for (const Addr& a : *addrs) {
    EXPECT_TRUE(a.IsLoopback()) << a.String();
    EXPECT_FALSE(a.Is4In6()) << a.String();
  }
  // The IPv4-only request must filter out ::1 where localhost has both addresses.
  auto v4 = Lookup("localhost", 5s, LookupNetwork::kIP4);
  ASSERT_TRUE(v4) << v4.error().message();
  for (const Addr& a : *v4) EXPECT_TRUE(a.Is4());
  auto blocking = LookupNetIPBlocking("localhost", 5s);
  ASSERT_TRUE(blocking) << blocking.error().message();
  EXPECT_FALSE(blocking->empty());
}

TEST_F(DnsTest, LiteralsAnsweredWithoutResolver) {
  std::atomic<int> asked{0};
  detail::SetResolverForTesting([&](const std::string&) -> Answer {
    ++asked;
    return base::Fail("resolver must not be asked");
  });
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {{"10.1.2.3", "10.1.2.3"}, {"::1", "::1"}, {"::ffff:127.0.0.1", "127.0.0.1"},
               {"fe80::1%lo", "fe80::1%lo"}};
  for (const auto& c : cases) {
    auto addrs = Lookup(c.host, 1s);
    ASSERT_TRUE(addrs) << c.host << ": " << addrs.error().message();
    ASSERT_EQ(addrs->size(), 1u);
    EXPECT_EQ((*addrs)[0].String(), c.want);
  }
  // A literal of the wrong family fails, and still without asking the resolver: the count below
  // stays 0.
  EXPECT_FALSE(Lookup("::1", 1s, LookupNetwork::kIP4));
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(DnsTest, UnknownNameIsNoSuchHost) {
  auto addrs = Lookup("no-such-host.invalid", 10s);
  ASSERT_FALSE(addrs);
  EXPECT_TRUE(base::Is(addrs.error(), ErrNoSuchHost)) << addrs.error().message();
  EXPECT_EQ(addrs.error().message(), "lookup no-such-host.invalid: no such host");
}

// A resolver that hangs until released: the caller's deadline must end the wait while the lookup
// thread carries on, and its late answer must go nowhere.
TEST_F(DnsTest, DeadlineEndsWaitWhileLookupFinishesInBackground) {
  std::promise<void> release;
  // A shared future can be copied into the std::function and waited on by both lookups below.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  detail::SetResolverForTesting([released, &finished](const std::string&) -> Answer {
    released.wait();
    finished = true;
    return std::vector<Addr>{Addr::From4({1, 2, 3, 4})};
  });
  auto addrs = Lookup("slow.example", 50ms);
  ASSERT_FALSE(addrs);
  EXPECT_TRUE(base::Is(addrs.error(), ErrLookupTimeout));
  EXPECT_EQ(addrs.error().message(), "lookup slow.example: i/o timeout");
  // Still false because the promise is unset: the deadline alone ended the wait.
  EXPECT_FALSE(finished.load());

  auto blocking = LookupNetIPBlocking("slow.example", 50ms);
  ASSERT_FALSE(blocking);
  EXPECT_TRUE(base::Is(blocking.error(), ErrLookupTimeout));

  release.set_value();
  // Polls for at most 500 x 10ms, about 5 seconds, and stops early once the flag is set.
  for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished.load());
}

TEST_F(DnsTest, CancellationEndsWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  detail::SetResolverForTesting([released](const std::string&) -> Answer {
    released.wait();
    return std::vector<Addr>{};
  });
  Cancellation cancel;
  std::thread canceller([cancel]() mutable {
    std::this_thread::sleep_for(20ms);
    cancel.Cancel();
  });
  // A timeout of 0 sets no deadline, so with the resolver held, only the cancel can end this wait.
  auto addrs = Lookup("slow.example", 0s, LookupNetwork::kIP, &cancel);
  // Joined before the assertions, since a failed ASSERT returns and destroying a joinable thread
  // terminates the process.
  canceller.join();
  release.set_value();
  ASSERT_FALSE(addrs);
  EXPECT_TRUE(base::Is(addrs.error(), ErrLookupCanceled));
}

TEST_F(DnsTest, ResolverErrorsAndEmptyAnswersFail) {
  detail::SetResolverForTesting([](const std::string&) -> Answer { return std::vector<Addr>{}; });
  auto addrs = Lookup("empty.example", 1s);
  ASSERT_FALSE(addrs);
  EXPECT_TRUE(base::Is(addrs.error(), ErrNoSuchHost));
  detail::SetResolverForTesting([](const std::string&) -> Answer { return base::Fail("lookup x: server misbehaving"); });
  addrs = Lookup("bad.example", 1s);
  ASSERT_FALSE(addrs);
  // The text names x, not bad.example: the resolver's error passes through without a second
  // "lookup" prefix.
  EXPECT_EQ(addrs.error().message(), "lookup x: server misbehaving");
}

}  // namespace
}  // namespace korvane::net
