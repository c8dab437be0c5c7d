/*
 * Starts programs under test as child processes, captures what they print, and gives the tests
 * ways to talk to them and check what they leave on disk. Process::Spawn hands the child's pipes
 * to a reader thread, which fills the output buffers and the list of standard error lines under
 * one mutex; the waiting methods sleep on its condition variable until a line matches or the
 * output ends. Daemon builds on that: Start picks a home directory and loopback ports and spawns
 * the node, WaitReady must succeed before requests can be relied on, and Stop ends it. HttpClient
 * carries ordinary requests, RawExchange sends bytes no HTTP client would, and CheckAudit replays
 * the log the node wrote.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "auditlog/hash_chain.h"
#include "base/files.h"
#include "base/strings.h"
#include "json/writer.h"
#include "net/client.h"

extern char** environ;

#ifndef KORVANE_QUELLOR_BINARY
#error "KORVANE_QUELLOR_BINARY must name the built quellor"
#endif

namespace korvane::e2e {

namespace {

// Sanitizer settings of the test's own environment reach the child: they configure the runtime
// the program was built with, not the program.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// The child's environment is built from nothing, so variables of the developer's shell cannot
// change a test. Later writes win: a PATH in `given` replaces the inherited one, which is how a
// test puts its own programs first. The map keeps each name to one entry.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& given) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name : kPassedThrough) {
    if (const char* v = std::getenv(name); v != nullptr) env[name] = v;
  }
  for (const auto& [k, v] : given) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The result points into the strings' own buffers, so `strings` must outlive it and stay unchanged
// until the child has been started. The closing null pointer is what exec uses to find the end of
// argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Setting the descriptor to -1 makes a second call harmless and lets `fd >= 0` mean "still open",
// which Spawn's error paths and ReadLoop's conditions depend on.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// An exit with code 3 gives exited = true and code = 3; a death by SIGKILL gives signal = 9 and
// leaves `exited` as it was initialised, which String() uses to tell the two apart.
ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Reads errno, so call it straight after the failed call, before any clean-up that could overwrite
// it.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

const std::string& QuellorBinary() {
  static const std::string path = KORVANE_QUELLOR_BINARY;
  return path;
}

namespace {

// Whether 127.0.0.1:`port` can be bound right now (0: any port, the kernel's choice, which `port`
// then holds).
bool BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname reads back the port really bound, which matters when `port` was 0. The socket
  // never listens or connects, so closing it frees the port at once for the node to bind.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) port = ntohs(addr.sin_port);
  ::close(fd);
  return ok;
}

}  // namespace

// The ports come from below the kernel's ephemeral range (32768 and up): there no connect() and
// no bind to port 0 of another process of the suite (its fakes, services and clients) can take
// the port between its pick here and the node's own bind. Test processes running at once start
// at random places of the range and walk on from there, so they seldom meet, and never on a port
// one of them holds.
int FreeLoopbackPort() {
  constexpr int kFirst = 20000, kCount = 12000;
  static std::mutex mu;
  // The counter is shared by the whole process and steps on with each try, so successive calls
  // give different ports until the range wraps. With next = 25001 the remainder by 12000 is 1001
  // and the port tried is 21001; the highest possible is 31999.
  static unsigned next = std::random_device{}();
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 500; ++tries) {
    int port = kFirst + static_cast<int>(next++ % kCount);
    if (BindLoopback(port)) return port;
  }
  // After 500 occupied ports the kernel may choose one, this time from its ephemeral range. A
  // result of 0 means that even this bind failed.
  int any = 0;
  return BindLoopback(any) ? any : 0;
}

std::string LoopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                        std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which the destructor and
  // Daemon::Start both take as "no directory".
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec` instead of throwing out of a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

// A missing or unreadable file gives the same empty string as an empty one, so a test can poll for
// a file that the child has not created yet.
std::string ReadTrimmed(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return {};
  return std::string(base::TrimSpace(*text));
}

bool WriteText(const std::string& path, std::string_view text) {
  return base::WriteFileMode(path, text, 0644).has_value();
}

std::string ExitStatus::String() const {
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal);
}

// ---- Process ----

base::Result<std::unique_ptr<Process>> Process::Spawn(const std::string& program,
                                                      SpawnOptions options) {
  // A child that dies while we write its standard input must fail the write, not end the test.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value has no meaning; it gives the static something to initialise, so the signal is set
    // once per process even when threads spawn at the same time.
    return true;
  }();
  (void)sigpipe_ignored;

  // The program path doubles as argv[0]; the options follow from argv[1].
  std::vector<std::string> argv_strings{program};
  for (const std::string& a : options.args) argv_strings.push_back(a);
  std::vector<std::string> env_strings = ChildEnvironment(options.env);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  // Starting at -1 lets the error path below close all six ends, whichever pipe2 call failed.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other children started meanwhile. A stray copy of a write
  // end would hold the pipe open, and ReadLoop would not see the end of output. The copies dup2
  // makes on 0, 1 and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (options.stdin_data && ::pipe2(in, O_CLOEXEC) != 0)) {
    std::string e = Errno("pipe");
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) CloseFd(*fd);
    return base::Fail(e);
  }
  int devnull = -1;
  // Without input the child reads end-of-file at once instead of sharing the test's own standard
  // input.
  if (!options.stdin_data) devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int child_stdin = options.stdin_data ? in[0] : devnull;

  pid_t pid = -1;
  std::string failure;
  if (!options.max_open_files) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&actions, child_stdin, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.working_dir.empty()) {
      ::posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    }
    // Ignored signals and the signal mask survive exec. The test process ignores SIGPIPE from the
    // first Spawn on, so without this reset the child would start with it ignored too.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number rather than reporting through errno, hence strerror(rc)
    // and not Errno().
    if (rc != 0) failure = "posix_spawn " + program + ": " + std::strerror(rc);
  } else {
    // posix_spawn cannot set a resource limit for the child alone, so this case forks; the child
    // makes only async-signal-safe calls before exec.
    const rlimit limit{*options.max_open_files, *options.max_open_files};
    const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    pid = ::fork();
    if (pid == 0) {
      // Failures after the fork show up as an ordinary exit of the child, not as a failed Spawn:
      // 126 when a step of the setup fails, 127 when exec does. The limit already binds the dup2
      // calls below: with a limit of 2, descriptor 2 is out of range and the child exits with 126.
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // The calls for SIGKILL and SIGSTOP fail, as their handling cannot be changed; the results
      // are ignored for that reason.
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(child_stdin, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
        ::_exit(126);
      }
      // This comes before execve, so a relative program path would be looked up from the new
      // directory.
      if (dir != nullptr && ::chdir(dir) != 0) ::_exit(126);
      ::close_range(3, ~0U, 0);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid < 0) failure = Errno("fork");
  }
  // The parent must drop its copies of the child's ends. While it held out[1] or err[1], the reads
  // would never reach end-of-file, and while it held in[0], writing to a dead child would not
  // fail.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(in[0]);
  CloseFd(devnull);
  if (!failure.empty()) {
    CloseFd(out[0]);
    CloseFd(err[0]);
    CloseFd(in[1]);
    return base::Fail(failure);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The wake pipe lets the destructor end ReadLoop while some other process still holds the output
  // pipes. With both ends at -1, ReadLoop and the destructor leave it out.
  if (::pipe2(p->wake_, O_CLOEXEC) != 0) p->wake_[0] = p->wake_[1] = -1;
  // One thread serves all the pipes, so none of them may block it: stuck in a write to a child
  // that is itself stuck writing output, it would never drain that output.
  SetNonBlocking(out[0]);
  SetNonBlocking(err[0]);
  if (in[1] >= 0) SetNonBlocking(in[1]);
  // The thread starts last because it uses wake_. It takes over the three descriptors by value and
  // closes them itself; the Process must stay alive until the thread is joined.
  p->reader_ = std::thread(&Process::ReadLoop, p.get(), out[0], err[0], in[1],
                           options.stdin_data.value_or(std::string()));
  return p;
}

// Runs on the reader thread until both output pipes have ended or the wake pipe fires. Input the
// child has not taken by then is dropped.
void Process::ReadLoop(int out_fd, int err_fd, int in_fd, std::string input) {
  std::size_t written = 0;
  // Input that was given but is empty still has to reach the child as end-of-file, which closing
  // the pipe does.
  if (in_fd >= 0 && input.empty()) CloseFd(in_fd);
  char buf[16384];
  while (out_fd >= 0 || err_fd >= 0) {
    // The poll set is rebuilt each round because pipes close one by one; an index of -1 marks a
    // pipe that is not in it. The wake pipe goes in first, so its index is 0 whenever it exists.
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (wake_[0] >= 0) fds[n++] = {wake_[0], POLLIN, 0};
    const int wake_i = wake_[0] >= 0 ? 0 : -1;
    if (out_fd >= 0) {
      out_i = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_i = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_i = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake_i >= 0 && fds[wake_i].revents != 0) break;
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // A write may take just part of the input. If the pipe holds 65536 bytes and the input is
      // 100000, the first write can take 65536 and a later round sends the remaining 34464.
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Closing after the last byte is what gives the child its end-of-file. An error such as
      // EPIPE, from a child that stopped reading, also closes the pipe and is not reported, since
      // many programs end without reading all their input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) CloseFd(in_fd);
    }
    auto drain = [&](int idx, int& fd, bool is_err) {
      // Any event counts, a hang-up included: data left in the pipe is still read round by round,
      // and the end shows as a read of 0.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
      std::lock_guard lock(mu_);
      if (r <= 0) {
        CloseFd(fd);
        // A last line without a newline would otherwise be missing from lines_.
        if (is_err && !partial_.empty()) {
          lines_.push_back(std::move(partial_));
          partial_.clear();
        }
      } else if (!is_err) {
        out_.append(buf, static_cast<std::size_t>(r));
      } else {
        err_.append(buf, static_cast<std::size_t>(r));
        partial_.append(buf, static_cast<std::size_t>(r));
        // Moves the complete lines out and keeps the rest for the next read. With "ab" left over
        // and "c\nde\nf" arriving, partial_ is "abc\nde\nf"; the lines "abc" and "de" are added,
        // start ends at 7, and "f" remains.
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          lines_.emplace_back(partial_, start, nl - start);
        }
        partial_.erase(0, start);
      }
      cv_.notify_all();
    };
    drain(out_i, out_fd, false);
    drain(err_i, err_fd, true);
  }
  CloseFd(out_fd);
  CloseFd(err_fd);
  CloseFd(in_fd);
  std::lock_guard lock(mu_);
  // Set once nothing more will be added to the buffers, so a waiter that has checked every line
  // and sees ended_ can give up before its time-out.
  ended_ = true;
  cv_.notify_all();
}

// The order matters: the child is killed and reaped, its output is given time to end, the reader
// is woken if it has not, and the wake pipe is closed after the join, because ReadLoop polls it
// until then.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  // The pipes end with the process, unless it left a child of its own holding them.
  if (!WaitForOutputEnd(10s) && wake_[1] >= 0) {
    // The byte's value is irrelevant and nobody reads it; that the pipe became readable is the
    // signal.
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (reader_.joinable()) reader_.join();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

// Returns a copy, since the reader thread may append to the vector as soon as the lock is
// released.
std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Taken before an action and passed as `from` to a later wait, the count limits that wait to lines
// logged after the action.
std::size_t Process::LineCount() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

namespace {
// `lines` and `ended` are references to members guarded by `mu`, read here with the lock held
// except while waiting. `match` runs under that lock too, so it must not call Process methods that
// take it.
template <typename Match>
std::optional<std::string> WaitFor(std::mutex& mu, std::condition_variable& cv,
                                   const std::vector<std::string>& lines, const bool& ended,
                                   std::size_t from, Timeout timeout, Match match) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu);
  // Kept across wake-ups, so a line already rejected is not tested again.
  std::size_t next = from;
  while (true) {
    for (; next < lines.size(); ++next) {
      if (match(lines[next])) return lines[next];
    }
    // Tested after the lines, so a match in the child's last output is still found.
    if (ended) return std::nullopt;
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived just as the deadline passed, so the new ones get a last look.
      for (; next < lines.size(); ++next) {
        if (match(lines[next])) return lines[next];
      }
      return std::nullopt;
    }
  }
}
}  // namespace

std::optional<std::string> Process::WaitForLine(std::string_view needle, Timeout timeout,
                                                std::size_t from) const {
  return WaitFor(mu_, cv_, lines_, ended_, from, timeout,
                 [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

std::optional<std::string> Process::WaitForMatch(std::string_view pattern, Timeout timeout,
                                                 std::size_t from) const {
  const RE2 re(pattern);
  // An invalid pattern returns at once, and the caller cannot tell it from a line that never came.
  if (!re.ok()) return std::nullopt;
  return WaitFor(mu_, cv_, lines_, ended_, from, timeout,
                 [&](const std::string& line) { return RE2::FullMatch(line, re); });
}

// Gives -1 when nothing matches, also when `from` lies past the end. Searching again from the
// first hit plus one shows whether a message was logged twice.
long Process::IndexOf(std::string_view needle, std::size_t from) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

// Waits for the pipes, not the process: a child of the child that inherited them can keep them
// open after the process has exited.
bool Process::WaitForOutputEnd(Timeout timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

// waitpid yields a child's status a single time, so it is stored in status_ and later calls answer
// from there. Without `block`, a child still running makes waitpid return 0, which is not pid_,
// and the result is false.
bool Process::Reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  std::lock_guard lock(mu_);
  status_ = FromWaitStatus(st);
  return true;
}

// Asking also reaps: after a false answer Status() holds a value, which WaitReady relies on when
// it dereferences it.
bool Process::Running() { return !Reap(false); }

std::optional<ExitStatus> Process::WaitExit(Timeout timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    // Running out of time kills the child and returns nullopt, so the process is gone either way.
    // The status of the kill itself stays available from Status().
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      Reap(true);
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::optional<ExitStatus> Process::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

base::Result<RunResult> Run(const std::string& program, SpawnOptions options, Timeout timeout) {
  base::Result<std::unique_ptr<Process>> p = Process::Spawn(program, std::move(options));
  if (!p) return base::Fail(p.error());
  std::optional<ExitStatus> status = (*p)->WaitExit(timeout);
  if (!status)
    return base::Fail(program + " did not end in time; its standard error:\n" + (*p)->Stderr());
  (*p)->WaitForOutputEnd(10s);
  // Read after the wait for the output's end, because the process can exit while its last output
  // is still in the pipes.
  RunResult r;
  r.status = *status;
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  r.lines = (*p)->Lines();
  return r;
}

// ---- HTTP ----

std::pair<std::string, std::string> Bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

HttpClient::HttpClient() {
  net::ClientOptions options;
  options.dial_timeout = std::chrono::seconds(10);
  client_ = std::make_unique<net::BlockingClient>(options);
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(std::string method, std::string url, std::string body,
                                          const Headers& headers, Timeout timeout) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.timeout = timeout;
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  base::Result<net::BufferedResponse> r = client_->Do(std::move(req), 64u << 20);
  if (!r) return base::Fail(r.error());
  HttpResponse out;
  out.status = r->status;
  out.header = std::move(r->header);
  out.body = std::move(r->body);
  return out;
}

base::Result<HttpResponse> HttpClient::Get(std::string url, const Headers& headers,
                                           Timeout timeout) {
  return Do("GET", std::move(url), {}, headers, timeout);
}

base::Result<HttpResponse> HttpClient::Post(std::string url, std::string body,
                                            const Headers& headers, Timeout timeout) {
  // Every body these tests post is JSON; one that says otherwise names its own Content-Type.
  Headers with_type = headers;
  // Header names are compared without regard to case, so a caller's "content-type" also keeps the
  // default from being added.
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return base::EqualFoldASCII(h.first, "Content-Type");
  });
  if (!typed && !body.empty()) with_type.emplace_back("Content-Type", "application/json");
  return Do("POST", std::move(url), std::move(body), with_type, timeout);
}

// ---- Daemon ----

base::Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options) {
  std::unique_ptr<Daemon> d(new Daemon());
  // A home made here is deleted with the Daemon; one passed in is left alone, so a second Daemon
  // can be started on the state of the first.
  if (options.home.empty()) {
    d->owned_home_ = std::make_unique<TempDir>("korvane-home-");
    if (d->owned_home_->path().empty()) return base::Fail(Errno("mkdtemp"));
    d->home_ = d->owned_home_->path();
  } else {
    d->home_ = options.home;
  }
  // Distinct ports, in case the kernel hands the same free port out twice in a row.
  std::set<int> taken;
  // An address from the caller is used as given and not checked against `taken`; the chosen ports
  // are kept apart from one another, with up to 20 further picks.
  auto pick = [&](const std::string& given) {
    if (!given.empty()) return given;
    int port = FreeLoopbackPort();
    for (int tries = 0; taken.count(port) != 0 && tries < 20; ++tries) port = FreeLoopbackPort();
    taken.insert(port);
    return LoopbackAddress(port);
  };
  d->listen_ = pick(options.listen);
  d->admin_listen_ = pick(options.admin_listen);
  if (options.proxy) d->proxy_listen_ = pick(options.proxy_listen);

  SpawnOptions so;
  so.env["KORVANE_HOME"] = d->home_;
  // Precedence follows the order of writing: options.env can replace KORVANE_HOME, while addresses
  // passed through the environment replace what options.env says about them.
  for (const auto& [k, v] : options.env) so.env[k] = v;
  if (options.addresses_in_environment) {
    so.env["KORVANE_LISTEN"] = d->listen_;
    so.env["KORVANE_ADMIN_LISTEN"] = d->admin_listen_;
    if (options.proxy) so.env["KORVANE_PROXY_LISTEN"] = d->proxy_listen_;
  } else {
    so.args = {"-listen", d->listen_, "-admin-listen", d->admin_listen_};
    if (options.proxy) {
      so.args.push_back("-proxy-listen");
      so.args.push_back(d->proxy_listen_);
    }
  }
  for (const std::string& a : options.args) so.args.push_back(a);
  so.max_open_files = options.max_open_files;
  // Start returns as soon as the process exists. It may not be listening yet, so call WaitReady
  // before sending requests.
  base::Result<std::unique_ptr<Process>> p = Process::Spawn(QuellorBinary(), std::move(so));
  if (!p) return base::Fail(p.error());
  d->process_ = std::move(*p);
  return d;
}

// Ends the process explicitly before any member is destroyed, so an owned home is not removed
// under a running node, whatever the order of the members.
Daemon::~Daemon() { process_.reset(); }

std::string Daemon::HomeFile(std::string_view name) const {
  return home_ + "/" + std::string(name);
}

std::string Daemon::DataURL(std::string_view path) const {
  return "http://" + listen_ + std::string(path);
}

std::string Daemon::AdminURL(std::string_view path) const {
  return "http://" + admin_listen_ + std::string(path);
}

// Polls /readyz until it answers 200, and stops early when the process has ended. The deadline is
// checked between attempts, so the last request can overrun it by up to its own 2s.
base::Status Daemon::WaitReady(Timeout timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->Running()) {
      // Lets the reader thread finish, so the transcript in the error includes the node's last
      // words.
      process_->WaitForOutputEnd(5s);
      return base::Fail("quellor ended (" + process_->Status()->String() +
                        ") before it was ready; its log:\n" + Transcript());
    }
    base::Result<HttpResponse> r = http_.Get(AdminURL("/readyz"), {}, 2s);
    if (r && r->status == 200) return {};
    last = r ? "status " + std::to_string(r->status) + " " + r->body : r.error().message();
    std::this_thread::sleep_for(50ms);
  }
  return base::Fail("quellor did not become ready (last /readyz: " + last + "); its log:\n" +
                    Transcript());
}

// Read from the home directory on each call; empty while the file does not exist.
std::string Daemon::AgentToken() const { return ReadTrimmed(HomeFile("korvane-agent-token")); }

std::string Daemon::OperatorToken() const {
  return ReadTrimmed(HomeFile("korvane-operator-token"));
}

base::Result<HttpResponse> Daemon::Hook(std::string_view tool, std::string_view token,
                                        std::string_view arguments_json) {
  std::string body = "{\"tool\":";
  json::AppendQuoted(body, tool);
  body += ",\"arguments\":";
  // Inserted as it stands, so it must be valid JSON by itself, whereas the tool name is quoted and
  // escaped. Tool "read" with arguments {"n":1} gives {"tool":"read","arguments":{"n":1}}.
  body += arguments_json;
  body += "}";
  Headers headers{{"Content-Type", "application/json"}};
  // An empty token sends no Authorization header at all, which lets a test make the call without
  // credentials.
  if (!token.empty()) headers.push_back(Bearer(token));
  return http_.Post(DataURL("/hook/pretooluse"), std::move(body), headers);
}

// An empty result means the node ignored SIGTERM for the whole time-out and was killed. A value
// says just that it ended; the caller has to look at the code. If it had ended before, no signal
// is sent and the earlier status comes back.
std::optional<ExitStatus> Daemon::Stop(Timeout timeout) {
  process_->Signal(SIGTERM);
  std::optional<ExitStatus> st = process_->WaitExit(timeout);
  (void)process_->WaitForOutputEnd(10s);
  return st;
}

std::string Daemon::Transcript() const { return base::Join(process_->Lines(), "\n"); }

// Sends the request byte for byte and returns what arrives up to the end of the response head or
// the peer's close. Part of the body may be included, but the rest is not waited for. One deadline
// covers connecting, sending and receiving.
base::Result<std::string> RawExchange(const std::string& address, std::string_view request,
                                      Timeout timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("address without a port: " + address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return base::Fail("not an IPv4 address: " + address);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Errno("socket"));
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative time-out as "wait for ever".
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  SetNonBlocking(fd);
  std::string failure;
  // On a non-blocking socket EINPROGRESS is the normal answer; the outcome is read from SO_ERROR
  // once the socket turns writable.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    failure = Errno("connect " + address);
  }
  std::size_t sent = 0;
  std::string answer;
  while (failure.empty()) {
    // Waits to write until the whole request is out, and from then on to read.
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, remaining_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = "time-out talking to " + address;
      break;
    }
    if (sent < request.size()) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        failure = "connect " + address + ": " + std::strerror(so_error);
        break;
      }
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error even if no Spawn has yet made the
      // process ignore SIGPIPE.
      ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) failure = Errno("send");
      if (w > 0) sent += static_cast<std::size_t>(w);
      continue;
    }
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A close or reset by the peer is not a failure: the caller gets what had arrived, possibly
    // nothing.
    if (r <= 0) break;
    answer.append(buf, static_cast<std::size_t>(r));
    if (answer.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  if (!failure.empty()) return base::Fail(failure);
  return answer;
}

// Fails when the log cannot be replayed or the key or checkpoints cannot be processed. Success
// does not mean the checkpoints verified: the caller must also look at report.ok.
base::Result<AuditCheck> CheckAudit(const std::string& log_path, const std::string& key_path) {
  base::Result<std::vector<events::Event>> replayed = auditlog::ReplayForRebuild(log_path);
  if (!replayed) return base::Fail(base::Wrap("strict replay: ", replayed.error()));
  base::Result<crypto::Ed25519PrivateKey> key = auditlog::LoadSigningKey(key_path);
  if (!key) return base::Fail(key.error());
  const std::string checkpoints = log_path + ".checkpoints.jsonl";
  base::Result<auditlog::VerificationReport> report =
      auditlog::VerifyCheckpoints(log_path, checkpoints, key->PublicKey());
  if (!report) return base::Fail(base::Wrap("checkpoints: ", report.error()));
  AuditCheck out;
  out.events = std::move(*replayed);
  out.report = std::move(*report);
  // back() on an empty list is undefined, so without checkpoints the count keeps its initial
  // value.
  if (!out.report.results.empty()) {
    out.latest_checkpoint_count = out.report.results.items().back().event_count;
  }
  return out;
}

// The argument is a regular expression, appended after the program name and time stamp. For
// literal text use Logged, which quotes it; otherwise the parentheses of a message would be read
// as a group.
std::string LogLine(std::string_view message_pattern) {
  return "korvane [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
         std::string(message_pattern);
}

std::string Logged(std::string_view message) { return LogLine(RegexQuote(message)); }

std::string RegexQuote(std::string_view text) { return RE2::QuoteMeta(text); }

// The pattern has to cover the whole line; text before or after it makes the match fail.
bool Matches(std::string_view line, std::string_view pattern) {
  return RE2::FullMatch(line, RE2(pattern));
}

}  // namespace korvane::e2e
