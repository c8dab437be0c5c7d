// The prober-run routes over real HTTP: one run at a time, its outcome on the status route, a run
// that outlives the request and the client that started it, and the time limit's cancellation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "control/api.h"
#include "control/testing.h"
#include "json/document.h"
#include "net/executor.h"

namespace korvane::control {
namespace {

using testing::Fixture;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// Gate is a runner the test steers: each call reports itself, then waits until the test lets it
// return its next outcome.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int released = 0;
  base::Result<int> outcome = 0;

  std::function<base::Result<int>(net::Cancellation)> Runner() {
    return [this](net::Cancellation) -> base::Result<int> {
      std::unique_lock<std::mutex> lock(mu);
      const int me = ++calls;
      cv.notify_all();
      cv.wait(lock, [&] { return released >= me; });
      return outcome;
    };
  }
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return calls >= n; });
  }
  void Release(base::Result<int> next) {
    std::lock_guard<std::mutex> lock(mu);
    outcome = std::move(next);
    ++released;
    cv.notify_all();
  }
};

std::string Status(Fixture& fx) { return fx.Get("/api/tests/status").body; }

// WaitIdle polls the status route until no run is in progress and returns that answer.
std::string WaitIdle(Fixture& fx) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  std::string body = Status(fx);
  while (body.find("\"running\":true") != std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    body = Status(fx);
  }
  return body;
}

TEST(TestRunRoutesTest, WithoutARunnerBothRoutesSayUnavailable) {
  Fixture fx;
  fx.Start();
  testing::Response run = fx.Post("/api/tests/run", "");
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, "{\"available\":false}\n");
  testing::Response status = fx.Get("/api/tests/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(status.body,
            "{\"available\":false,\"last_error\":\"\",\"last_findings\":0,\"running\":false}\n");
}

// One run at a time; the status route follows a success, then a failure (which keeps the last
// count), then a new start (which clears the error); no evidence is written by any of it.
TEST(TestRunRoutesTest, OneRunAtATimeAndItsOutcome) {
  Gate gate;
  Fixture fx;
  fx.deps.RunTests = gate.Runner();
  fx.Start();

  EXPECT_EQ(Status(fx),
            "{\"available\":true,\"last_error\":\"\",\"last_findings\":0,\"running\":false}\n");
  testing::Response first = fx.Post("/api/tests/run", "not even JSON");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"status\":\"running\"}\n");
  ASSERT_TRUE(gate.WaitCalls(1));
  testing::Response second = fx.Post("/api/tests/run", "");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"a test run is already in progress\"}\n");
  EXPECT_EQ(Status(fx),
            "{\"available\":true,\"last_error\":\"\",\"last_findings\":0,\"running\":true}\n");

  gate.Release(7);
  EXPECT_EQ(WaitIdle(fx),
            "{\"available\":true,\"last_error\":\"\",\"last_findings\":7,\"running\":false}\n");

  ASSERT_EQ(fx.Post("/api/tests/run", "").status, 202);
  ASSERT_TRUE(gate.WaitCalls(2));
  gate.Release(base::Fail("test run failed: exit status 2"));
  EXPECT_EQ(WaitIdle(fx),
            "{\"available\":true,\"last_error\":\"test run failed: exit status 2\","
            "\"last_findings\":7,\"running\":false}\n");

  ASSERT_EQ(fx.Post("/api/tests/run", "").status, 202);
  ASSERT_TRUE(gate.WaitCalls(3));
  EXPECT_EQ(Status(fx),
            "{\"available\":true,\"last_error\":\"\",\"last_findings\":7,\"running\":true}\n");
  gate.Release(0);
  EXPECT_EQ(WaitIdle(fx),
            "{\"available\":true,\"last_error\":\"\",\"last_findings\":0,\"running\":false}\n");
  EXPECT_EQ(gate.calls, 3);
  EXPECT_TRUE(fx.Evidence().empty());
}

// Two starts sent at once: exactly one is accepted.
TEST(TestRunRoutesTest, ConcurrentStartsGiveOne202AndOne409) {
  Gate gate;
  Fixture fx;
  fx.deps.RunTests = gate.Runner();
  fx.Start();
  int statuses[2] = {0, 0};
  std::thread a([&] { statuses[0] = fx.Post("/api/tests/run", "").status; });
  std::thread b([&] { statuses[1] = fx.Post("/api/tests/run", "").status; });
  a.join();
  b.join();
  EXPECT_EQ(std::min(statuses[0], statuses[1]), 202);
  EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
  ASSERT_TRUE(gate.WaitCalls(1));
  gate.Release(1);
  EXPECT_NE(WaitIdle(fx).find("\"last_findings\":1"), std::string::npos);
  EXPECT_EQ(gate.calls, 1);
}

// The client that starts a run hangs up at once; the run still goes on to its end.
TEST(TestRunRoutesTest, ARunOutlivesTheClientThatStartedIt) {
  Gate gate;
  Fixture fx;
  fx.deps.RunTests = gate.Runner();
  fx.Start();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const std::string& hostport = fx.address();
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(hostport.find(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "POST /api/tests/run HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              std::string(testing::kOperatorToken) +
                              "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(gate.WaitCalls(1));
  ::close(fd);  // the starting client is gone while its run goes on

  EXPECT_NE(Status(fx).find("\"running\":true"), std::string::npos);
  gate.Release(3);
  EXPECT_EQ(WaitIdle(fx),
            "{\"available\":true,\"last_error\":\"\",\"last_findings\":3,\"running\":false}\n");
}

// A run that passes its time limit has its cancellation fired; a runner honouring it ends the run,
// whose error the status route shows.
TEST(TestRunRoutesTest, TheTimeLimitCancelsTheRun) {
  Fixture fx;
  fx.deps.RunTests = [](net::Cancellation cancel) -> base::Result<int> {
    struct Fired {
      std::mutex mu;
      std::condition_variable cv;
      bool fired = false;
    };
    auto f = std::make_shared<Fired>();  // the callback may still be finishing when we return
    net::Cancellation::Registration reg = cancel.OnCancel([f] {
      std::lock_guard<std::mutex> lock(f->mu);
      f->fired = true;
      f->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(f->mu);
    if (!f->cv.wait_for(lock, kPatience, [&] { return f->fired; })) return 99;
    return base::Fail("test run failed: signal: killed");
  };
  auto a = std::make_shared<api>(fx.deps);
  a->tests->limit = 50ms;
  net::Handler run = a->auth(&api::runTests), status = a->auth(&api::testStatus);
  fx.Serve([a, run, status](net::Request& r, net::ResponseWriter& w) {
    return r.Path() == "/api/tests/run" ? run(r, w) : status(r, w);
  });

  ASSERT_EQ(fx.Post("/api/tests/run", "").status, 202);
  EXPECT_EQ(WaitIdle(fx),
            "{\"available\":true,\"last_error\":\"test run failed: signal: killed\","
            "\"last_findings\":0,\"running\":false}\n");
}

}  // namespace
}  // namespace korvane::control
