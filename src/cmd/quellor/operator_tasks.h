// operator_tasks.h: the daemon's own code on the operator's side of a standalone node: the prober
// runner behind the console's test button, and the timer that mines recent traffic for
// suggested rules.
#ifndef KORVANE_CMD_QUELLOR_OPERATOR_TASKS_H_
#define KORVANE_CMD_QUELLOR_OPERATOR_TASKS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "cmd/quellor/callbacks.h"
#include "control/suggestions.h"
#include "events/event.h"
#include "net/executor.h"

namespace korvane::cmd {

// The variables that carry the node's credentials; a prober child never sees them.
inline constexpr std::string_view kProberHiddenVariables[] = {
    "KORVANE_MCP_CREDENTIAL", "KORVANE_MEMORY_CREDENTIAL", "KORVANE_ENROLLMENT_TOKEN",
    "KORVANE_POSTGRES_DSN",   "KORVANE_MODEL_KEY",         "KORVANE_TRIFECTA_REDIS_ADDR"};

// The most output of a prober run that is kept (its last bytes).
inline constexpr std::size_t kProberOutputCap = 64 * 1024;

// How one shell command ended: its error (none for exit status 0) and the tail of its output.
struct ShellOutcome {
  base::Status error;
  std::string output;  // the last kProberOutputCap bytes of standard output and error, interleaved
};

// ProberRunner runs the operator's prober command (`-prober-command`) for the control API, one
// run at a time. The command runs as `sh -c <command>` in the node's working directory with:
// standard input /dev/null; standard output and error on one pipe; no other descriptor of the
// node; every signal at its default and an empty mask; a process group of its own; the node's
// environment without kProberHiddenVariables. Cancelling a run, or Shutdown, kills the whole
// group, so a process it left behind holding the pipe cannot keep the run alive.
class ProberRunner {
 public:
  // `logger` must outlive the runner.
  ProberRunner(std::string command, std::shared_ptr<control::Queue> queue,
               std::string suggestions_dir, base::Logger& logger);
  ProberRunner(const ProberRunner&) = delete;
  ProberRunner& operator=(const ProberRunner&) = delete;

  // Run is one test run (the control API's RunTests): runs the command; when it fails (it cannot
  // start, exits non-zero, is killed or cancelled) logs "prober run failed: %v\n%s" with the error
  // and the output's tail and returns "test run failed: %v"; otherwise reloads the artifacts of
  // the suggestions directory into the queue, logs "dashboard test run complete: %d pending
  // finding(s)" and returns the number of pending suggestions of every source.
  base::Result<int> Run(net::Cancellation cancel);

  // Shutdown kills the process group of a run in progress; a run started afterwards is killed as
  // soon as it starts. Safe from any thread.
  void Shutdown();

 private:
  const std::string command_;
  const std::shared_ptr<control::Queue> queue_;
  const std::string suggestions_dir_;
  base::Logger& logger_;
  net::Cancellation shutdown_;
};

// runShellCommand runs `sh -c <command>` as ProberRunner describes, with `environment`
// ("NAME=value" entries) as the child's whole environment, until its output pipe closes and it
// has ended, or until `cancel` fires (then its group is killed and what it wrote so far kept).
// Errors read as Go's exec ones: "exit status 2", "signal: killed", a start failure.
ShellOutcome runShellCommand(const std::string& command, const std::vector<std::string>& environment,
                             net::Cancellation cancel);

// proberEnvironment is `parent` without the entries of kProberHiddenVariables.
std::vector<std::string> proberEnvironment(const std::vector<std::string>& parent);

// startTrafficSuggestionTimer scans `recent()` every `period` (the first scan one period after the
// start) with ScanTrafficForSuggestions into `queue`, with the current time, `min_denies` and
// `window`. A scan that queued suggestions logs "korvane: traffic-derived suggestion(s): %d new
// candidate rule(s) queued for review"; one whose queue cap dropped older ones logs
// "korvane: traffic-derived suggestion(s): cap of 1000 reached, %d older one(s) dropped". Fails
// as PeriodicTask::Start (a period that is not positive). `logger` must outlive the timer.
base::Result<std::unique_ptr<PeriodicTask>> startTrafficSuggestionTimer(
    base::Duration period, std::function<std::vector<events::Event>()> recent,
    std::shared_ptr<control::Queue> queue, std::int64_t min_denies, base::Duration window,
    base::Logger& logger);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_OPERATOR_TASKS_H_
