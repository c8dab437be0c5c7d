// The prober-run routes: start one run of the operator's adversarial prober in the background and
// report on it. The run belongs to the node, not to the request: it goes on after the starting
// client has gone, and its outcome is read back through the status route.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "control/api.h"
#include "json/record.h"
#include "net/executor.h"
#include "net/server.h"

namespace korvane::control {

namespace {

constexpr std::string_view kRunInProgress = "a test run is already in progress";
constexpr std::string_view kRunNotStarted = "the test run could not be started";

// Answer records; keys declared in sorted order (the writer keeps declaration order).

struct RunUnavailable {
  bool available = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("available", &RunUnavailable::available)};
  }
};

struct RunStarted {
  std::string status = "running";
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("status", &RunStarted::status)};
  }
};

struct RunStatus {
  bool available = false;
  std::string last_error;
  std::int64_t last_findings = 0;
  bool running = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("available", &RunStatus::available),
                      json::Field("last_error", &RunStatus::last_error),
                      json::Field("last_findings", &RunStatus::last_findings),
                      json::Field("running", &RunStatus::running)};
  }
};

using Runner = std::function<base::Result<int>(net::Cancellation)>;

// runInBackground runs one prober run on a thread of its own: the runner under a cancellation
// that fires once `limit` has passed, then the outcome into the state.
void runInBackground(std::shared_ptr<api::testState> state, Runner runner,
                     std::chrono::nanoseconds limit) {
  std::thread([state = std::move(state), runner = std::move(runner), limit] {
    net::Cancellation cancel;
    // The time limit: a watcher that fires the cancellation unless the run ends first.
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread watcher;
    try {
      watcher = std::thread([done, cancel, limit]() mutable {
        std::unique_lock<std::mutex> lock(done->mu);
        if (!done->cv.wait_for(lock, limit, [&] { return done->done; })) cancel.Cancel();
      });
    } catch (const std::system_error&) {
      // Without a watcher the run has no time limit; a stuck runner keeps "running" set, which
      // the status route shows.
    }

    base::Result<int> found = base::Fail("test run failed: runner did not return");
    try {
      found = runner(cancel);
    } catch (...) {
      found = base::Fail("test run failed: " + net::ExceptionText(std::current_exception()));
    }

    {
      std::lock_guard<std::mutex> lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
    if (watcher.joinable()) watcher.join();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->running = false;
      if (found) {
        state->lastFindings = *found;
      } else {
        state->lastErr = found.error().message();
      }
    }
    cancel.Cancel();
  }).detach();
}

}  // namespace

asio::awaitable<void> api::runTests(net::ResponseWriter& w, net::Request&, const std::string&) {
  if (!d.RunTests) {
    auto answer = writeJSON(w, 200, RunUnavailable{});
    co_await std::move(answer);
    co_return;
  }
  bool busy = false;
  std::chrono::nanoseconds limit{};
  {
    std::lock_guard<std::mutex> lock(tests->mu);
    busy = tests->running;
    if (!busy) {
      tests->running = true;
      tests->lastErr.clear();
      limit = tests->limit;
    }
  }
  if (busy) {
    auto answer = writeError(w, 409, kRunInProgress);
    co_await std::move(answer);
    co_return;
  }
  bool started = true;
  try {
    runInBackground(tests, d.RunTests, limit);
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) {
    // No thread for the run: it never started, so say so rather than answer 202.
    {
      std::lock_guard<std::mutex> lock(tests->mu);
      tests->running = false;
    }
    auto answer = writeError(w, 500, kRunNotStarted);
    co_await std::move(answer);
    co_return;
  }
  auto answer = writeJSON(w, 202, RunStarted{});
  co_await std::move(answer);
}

asio::awaitable<void> api::testStatus(net::ResponseWriter& w, net::Request&, const std::string&) {
  RunStatus status;
  status.available = static_cast<bool>(d.RunTests);
  {
    std::lock_guard<std::mutex> lock(tests->mu);
    status.running = tests->running;
    status.last_findings = tests->lastFindings;
    status.last_error = tests->lastErr;
  }
  auto answer = writeJSON(w, 200, status);
  co_await std::move(answer);
}

}  // namespace korvane::control
