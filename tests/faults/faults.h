// faults.h: what the fault programs add to the end-to-end steps: the project's fake upstreams
// (Node.js scripts under tests/fakes) started as child processes.
#ifndef KORVANE_TESTS_FAULTS_FAULTS_H_
#define KORVANE_TESTS_FAULTS_FAULTS_H_

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/strings.h"
#include "harness.h"
#include "steps.h"

namespace korvane::e2e {

// FindProgram is the first executable `name` on PATH; empty when there is none.
inline std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::Split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// FakeUpstream is one fake of tests/fakes, listening on a loopback port it prints as
// "ready <port>".
class FakeUpstream {
 public:
  // Start runs `node tests/fakes/<script>` with `env`; a failure is reported to the test and
  // gives null.
  static std::unique_ptr<FakeUpstream> Start(const std::string& script,
                                             std::map<std::string, std::string> env = {}) {
    const std::string node = FindProgram("node");
    if (node.empty()) {
      ADD_FAILURE() << "node is not on PATH (scripts/setup installs it)";
      return nullptr;
    }
    SpawnOptions options;
    options.args = {std::string(KORVANE_FAKES_DIR) + "/" + script};
    options.env = std::move(env);
    base::Result<std::unique_ptr<Process>> p = Process::Spawn(node, std::move(options));
    if (!p) {
      ADD_FAILURE() << "cannot start " << script << ": " << p.error().message();
      return nullptr;
    }
    auto fake = std::unique_ptr<FakeUpstream>(new FakeUpstream(std::move(*p)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = fake->process_->Stdout();
      std::size_t at = out.find("ready ");
      std::size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end != std::string::npos) {
        fake->port_ = std::atoi(out.substr(at + 6, end - at - 6).c_str());
        return fake;
      }
      if (!fake->process_->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << script << " did not become ready: " << fake->process_->Stderr();
    return nullptr;
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }

 private:
  explicit FakeUpstream(std::unique_ptr<Process> p) : process_(std::move(p)) {}
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_FAULTS_FAULTS_H_
