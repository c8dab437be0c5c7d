#include "cmd/quellor/operator_tasks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "cmd/quellor/config.h"
#include "cmd/quellor/run_cmd.h"
#include "cmd/quellor/signals.h"
#include "control/miner.h"

extern char** environ;

namespace korvane::cmd {

namespace {

// errnoText is strerror's text with its first letter in lower case, as the node's messages read.
std::string errnoText(int errnum) {
  char buf[128];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// One running child and what may still signal it. Its process group is killed only while the
// child is unreaped: until then its id (and so its group's) cannot belong to anyone else.
struct Child {
  std::mutex mu;  // guards the members below
  pid_t pid = 0;
  bool reaped = false;
  bool killed = false;
  int wake_read = -1;   // becomes readable once the child was killed
  int wake_write = -1;

  ~Child() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  void Kill() {
    std::lock_guard<std::mutex> lock(mu);
    if (!reaped && pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);  // should it have left its group
      killed = true;
    }
    if (wake_write >= 0) {
      ssize_t ignored = ::write(wake_write, "x", 1);
      (void)ignored;
    }
  }
};

// Tail keeps the last `cap` bytes appended to it.
class Tail {
 public:
  explicit Tail(std::size_t cap) : cap_(cap) {}
  void Append(const char* data, std::size_t n) {
    buf_.append(data, n);
    if (buf_.size() > 2 * cap_) buf_.erase(0, buf_.size() - cap_);
  }
  std::string Take() {
    if (buf_.size() > cap_) buf_.erase(0, buf_.size() - cap_);
    return std::move(buf_);
  }

 private:
  const std::size_t cap_;
  std::string buf_;
};

// spawnShell starts `sh` with the pipe's write end as standard output and error, /dev/null as
// standard input, nothing else open, default signals, an empty mask and a group of its own.
base::Result<pid_t> spawnShell(const std::string& sh, const std::string& command,
                               const std::vector<std::string>& environment, int out) {
  std::vector<char*> args = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), nullptr};
  std::vector<char*> vars;
  for (const std::string& v : environment) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    return base::Fail(base::PathError("fork/exec", sh, e));
  }
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return base::Fail(base::PathError("fork/exec", sh, e));
  }
  int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, out, 2);
  // Listening sockets, the audit log, key files: none of the node's descriptors reach the child,
  // whether or not they were opened close-on-exec.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  if (e == 0) e = posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0) e = setChildSignalDefaults(&attr);
  pid_t pid = 0;
  if (e == 0) e = posix_spawn(&pid, sh.c_str(), &actions, &attr, args.data(), vars.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return base::Fail(base::PathError("fork/exec", sh, e));
  return pid;
}

// readOutput collects the child's output until the pipe closes, or until the child is killed:
// then it takes what is already in the pipe and stops, so that a process outside the group that
// still holds the pipe cannot keep the run open. True when it stopped because of a kill.
bool readOutput(int out, int wake, Tail& tail) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;  // nothing sensible to wait on: give up reading
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) {
        tail.Append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno != EINTR && errno != EAGAIN) return false;
    }
    if (fds[1].revents != 0) {
      ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
      ssize_t n;
      while ((n = ::read(out, buf, sizeof buf)) > 0) tail.Append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }
}

// exitError reads a wait status as Go's exec errors do.
base::Status exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Fail(base::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    std::string text = name != nullptr ? name : base::Sprintf("signal %d", WTERMSIG(status));
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return base::Fail("signal: " + text);
  }
  return base::Fail(base::Sprintf("wait status %d", status));
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> list;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) list.emplace_back(*e);
  return list;
}

}  // namespace

std::vector<std::string> proberEnvironment(const std::vector<std::string>& parent) {
  std::vector<std::string> out;
  out.reserve(parent.size());
  for (const std::string& entry : parent) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool hidden = false;
    for (std::string_view h : kProberHiddenVariables) hidden = hidden || h == name;
    if (!hidden) out.push_back(entry);
  }
  return out;
}

ShellOutcome runShellCommand(const std::string& command,
                             const std::vector<std::string>& environment,
                             net::Cancellation cancel) {
  ShellOutcome outcome;
  base::Result<std::string> sh = lookPath("sh", RealEnviron());
  if (!sh) {
    outcome.error = std::unexpected(sh.error());
    return outcome;
  }
  auto child = std::make_shared<Child>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    outcome.error = base::Fail("pipe: " + errnoText(errno));
    return outcome;
  }
  child->wake_read = wake[0];
  child->wake_write = wake[1];
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.error = base::Fail("pipe: " + errnoText(errno));
    return outcome;
  }
  base::Result<pid_t> pid = spawnShell(*sh, command, environment, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    outcome.error = std::unexpected(pid.error());
    return outcome;
  }
  {
    std::lock_guard<std::mutex> lock(child->mu);
    child->pid = *pid;
  }
  // Runs at once when the cancellation has already fired.
  net::Cancellation::Registration on_cancel = cancel.OnCancel([child] { child->Kill(); });

  Tail tail(kProberOutputCap);
  const bool cut = readOutput(pipe_fds[0], child->wake_read, tail);
  ::close(pipe_fds[0]);

  // Wait without reaping, so that a cancellation meanwhile can still kill the group.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int wait_errno = errno;
  bool killed;
  {
    std::lock_guard<std::mutex> lock(child->mu);
    child->reaped = true;
    killed = child->killed;
  }
  on_cancel.Reset();
  outcome.output = tail.Take();
  if (rc != 0) {
    outcome.error = base::Fail("waitid: " + errnoText(wait_errno));
    return outcome;
  }
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(*pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) {
    outcome.error = base::Fail("wait: " + errnoText(errno));
    return outcome;
  }
  outcome.error = exitError(status);
  // The shell ended well, but the run was cut short and its group killed: not a success.
  if (outcome.error && (cut || killed)) outcome.error = base::Fail("run cancelled");
  return outcome;
}

ProberRunner::ProberRunner(std::string command, std::shared_ptr<control::Queue> queue,
                           std::string suggestions_dir, base::Logger& logger)
    : command_(std::move(command)),
      queue_(std::move(queue)),
      suggestions_dir_(std::move(suggestions_dir)),
      logger_(logger) {}

void ProberRunner::Shutdown() { shutdown_.Cancel(); }

base::Result<int> ProberRunner::Run(net::Cancellation cancel) {
  // Either the run's own cancellation or the node's shutdown ends it.
  net::Cancellation stop;
  net::Cancellation::Registration by_run = cancel.OnCancel([stop]() mutable { stop.Cancel(); });
  net::Cancellation::Registration by_shutdown =
      shutdown_.OnCancel([stop]() mutable { stop.Cancel(); });

  ShellOutcome ran = runShellCommand(command_, proberEnvironment(processEnvironment()), stop);
  if (!ran.error) {
    logger_.Printf("prober run failed: %v\n%s", ran.error.error(), ran.output);
    return base::Fail(base::Sprintf("test run failed: %v", ran.error.error()));
  }
  queue_->LoadArtifacts(suggestions_dir_);
  const int pending = static_cast<int>(queue_->PendingCount());
  logger_.Printf("dashboard test run complete: %d pending finding(s)", pending);
  return pending;
}

base::Result<std::unique_ptr<PeriodicTask>> startTrafficSuggestionTimer(
    base::Duration period, std::function<std::vector<events::Event>()> recent,
    std::shared_ptr<control::Queue> queue, std::int64_t min_denies, base::Duration window,
    base::Logger& logger) {
  return PeriodicTask::Start(period, [recent = std::move(recent), queue = std::move(queue),
                                      min_denies, window, &logger] {
    const control::TrafficAdded scan = control::ScanTrafficForSuggestions(
        recent(), queue.get(), base::Now(), min_denies, window);
    if (scan.added > 0) {
      logger.Printf(
          "korvane: traffic-derived suggestion(s): %d new candidate rule(s) queued for review",
          scan.added);
    }
    if (scan.dropped > 0) {
      logger.Printf("korvane: traffic-derived suggestion(s): cap of %d reached, %d older one(s) "
                    "dropped",
                    static_cast<int>(control::kMaxTrafficSuggestions), scan.dropped);
    }
  });
}

}  // namespace korvane::cmd
