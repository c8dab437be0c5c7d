// harness.h: black-box driving of the built `quellor` program for the end-to-end tests.
//
// A Process is one child program started with a clean environment (only what the test gives, plus
// PATH and the sanitizer options of the test's own environment), default signal dispositions and
// an empty signal mask, its standard output and error captured by a reader thread. A Daemon is
// `quellor` run as the node daemon on a KORVANE_HOME of its own with free loopback ports for the
// data plane, the admin server and (on request) the forward proxy. HttpClient makes blocking HTTP
// calls from a private I/O thread. Nothing here uses GoogleTest, so tools can link it too.
#ifndef KORVANE_TESTS_E2E_HARNESS_H_
#define KORVANE_TESTS_E2E_HARNESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auditlog/checkpoint.h"
#include "base/error.h"
#include "events/event.h"
#include "net/header.h"

namespace korvane::net {
class BlockingClient;
}

namespace korvane::e2e {

using Timeout = std::chrono::steady_clock::duration;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// QuellorBinary is the absolute path of the built `quellor` (fixed at build time).
const std::string& QuellorBinary();

// FreeLoopbackPort returns a TCP port of 127.0.0.1 that nothing was bound to at the time of the
// call, from below the kernel's ephemeral range so that no other process's connection or bind to
// port 0 takes it before it is used. 0 when no socket could be made.
int FreeLoopbackPort();

// LoopbackAddress is "127.0.0.1:<port>".
std::string LoopbackAddress(int port);

// TempDir is a fresh directory (mode 0700) under $TMPDIR or /tmp, removed with its content when
// the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvane-e2e-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // File is path() joined with `name`.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// ReadTrimmed is the file's content without surrounding white space; empty when it cannot be read.
std::string ReadTrimmed(const std::string& path);
// WriteText replaces the file's content (mode 0644 when created); false on failure.
bool WriteText(const std::string& path, std::string_view text);

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its status
  int code = 0;
  int signal = 0;  // otherwise: the signal that ended it
  bool Is(int exit_code) const { return exited && code == exit_code; }
  std::string String() const;  // "exit status 1", "killed by signal 9"
};

struct SpawnOptions {
  std::vector<std::string> args;           // the arguments after the program name
  std::map<std::string, std::string> env;  // the child's environment besides PATH
  std::optional<std::string> stdin_data;   // written to standard input, which is then closed;
                                           // without it standard input is /dev/null
  std::optional<rlim_t> max_open_files;    // RLIMIT_NOFILE (soft and hard) set before exec
  std::string working_dir;                 // empty: the test's own
};

// Process is one running child program. Its destructor kills it (SIGKILL) if it still runs,
// reaps it and joins the reader thread.
class Process {
 public:
  // Spawn starts `program` (an absolute or relative path, not looked up in PATH). Fails when the
  // program cannot be started.
  static base::Result<std::unique_ptr<Process>> Spawn(const std::string& program,
                                                      SpawnOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The standard error lines seen so far (without their line feeds); a last line without a line
  // feed appears once the stream ends.
  std::vector<std::string> Lines() const;
  std::size_t LineCount() const;
  // Everything read from standard output / standard error so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // WaitForLine returns the first standard error line at index `from` or later that holds `needle`,
  // waiting up to `timeout`; WaitForMatch the first that the RE2 expression `pattern` matches as a
  // whole. Both give up early once the stream has ended without such a line: std::nullopt.
  std::optional<std::string> WaitForLine(std::string_view needle, Timeout timeout,
                                         std::size_t from = 0) const;
  std::optional<std::string> WaitForMatch(std::string_view pattern, Timeout timeout,
                                          std::size_t from = 0) const;
  // IndexOf is the index of the first line at or after `from` holding `needle`, or -1.
  long IndexOf(std::string_view needle, std::size_t from = 0) const;
  // WaitForOutputEnd waits until both output streams have ended (the process and everything that
  // shares its pipes have exited).
  bool WaitForOutputEnd(Timeout timeout) const;

  // Signal sends `sig`; false when the process has already been reaped.
  bool Signal(int sig);
  // Running is true until the process has ended (it is reaped by this call when it has).
  bool Running();
  // WaitExit waits up to `timeout` for the process to end and returns how it ended; past the
  // time-out it kills the process (SIGKILL), reaps it and returns std::nullopt.
  std::optional<ExitStatus> WaitExit(Timeout timeout);
  // Status is how the process ended, once WaitExit or Running has seen it end.
  std::optional<ExitStatus> Status() const;

 private:
  Process() = default;
  void ReadLoop(int out_fd, int err_fd, int in_fd, std::string input);
  bool Reap(bool block);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::string partial_;
  std::vector<std::string> lines_;
  bool ended_ = false;      // both output streams reached their end
  int wake_[2] = {-1, -1};  // written by the destructor to make the reader quit
  std::optional<ExitStatus> status_;
};

// RunResult is what Run gives back about a program that ran to its end.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  std::vector<std::string> lines;  // standard error lines
};

// Run starts the program and waits up to `timeout` for it to end and for its output to close.
// Fails when it cannot be started or had to be killed at the time-out.
base::Result<RunResult> Run(const std::string& program, SpawnOptions options,
                            Timeout timeout = 60s);

struct HttpResponse {
  int status = 0;
  net::Header header;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bearer is the header pair "Authorization: Bearer <token>".
std::pair<std::string, std::string> Bearer(std::string_view token);

// HttpClient makes blocking HTTP/1.1 calls (keep-alive connections reused, no redirects followed).
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Do sends one request and reads the whole answer (at most 64 MiB). Fails on connection errors
  // and when `timeout` passes.
  base::Result<HttpResponse> Do(std::string method, std::string url, std::string body = {},
                                const Headers& headers = {}, Timeout timeout = 30s);
  base::Result<HttpResponse> Get(std::string url, const Headers& headers = {},
                                 Timeout timeout = 30s);
  // Post sends `body` as application/json unless `headers` name a Content-Type.
  base::Result<HttpResponse> Post(std::string url, std::string body, const Headers& headers = {},
                                  Timeout timeout = 30s);

 private:
  std::unique_ptr<net::BlockingClient> client_;
};

struct DaemonOptions {
  // Daemon flags; the harness puts its listen flags before them.
  std::vector<std::string> args;
  // Environment besides KORVANE_HOME and PATH.
  std::map<std::string, std::string> env;
  // KORVANE_HOME; empty: a fresh temporary directory owned by the Daemon.
  std::string home;
  // Listen addresses; empty: 127.0.0.1 with a free port. The proxy listens only with `proxy`.
  std::string listen;
  std::string admin_listen;
  std::string proxy_listen;
  bool proxy = false;
  // Give the addresses as KORVANE_LISTEN, KORVANE_ADMIN_LISTEN and KORVANE_PROXY_LISTEN instead
  // of flags (for command lines whose flag parsing stops early).
  bool addresses_in_environment = false;
  std::optional<rlim_t> max_open_files;
};

// Daemon is `quellor` running as the node daemon.
class Daemon {
 public:
  // Start spawns the daemon; it does not wait for it to be ready.
  static base::Result<std::unique_ptr<Daemon>> Start(DaemonOptions options);
  ~Daemon();

  Process& process() { return *process_; }
  const std::string& home() const { return home_; }
  std::string HomeFile(std::string_view name) const;
  const std::string& listen() const { return listen_; }
  const std::string& admin_listen() const { return admin_listen_; }
  const std::string& proxy_listen() const { return proxy_listen_; }
  // "http://<listen>" + path, and the same for the admin server.
  std::string DataURL(std::string_view path) const;
  std::string AdminURL(std::string_view path) const;

  // WaitReady waits until the admin server's /readyz answers 200; fails with the captured log when
  // the process ends first or `timeout` passes.
  base::Status WaitReady(Timeout timeout = 60s);
  // The tokens the daemon keeps in its home: korvane-agent-token and korvane-operator-token.
  std::string AgentToken() const;
  std::string OperatorToken() const;

  // Hook posts {"tool": tool, "arguments": arguments_json} to /hook/pretooluse with the bearer
  // token (none when empty).
  base::Result<HttpResponse> Hook(std::string_view tool, std::string_view token,
                                  std::string_view arguments_json = "{}");

  // Stop sends SIGTERM and waits for the end (killing at the time-out: std::nullopt), then for
  // the last of its output: the process can be reaped before its last lines are read from the
  // pipe, and a caller reads the log to see how it stopped.
  std::optional<ExitStatus> Stop(Timeout timeout = 30s);

  // Transcript is the captured standard error, for failure messages.
  std::string Transcript() const;

  HttpClient& http() { return http_; }

 private:
  Daemon() = default;
  std::unique_ptr<TempDir> owned_home_;
  std::string home_;
  std::string listen_, admin_listen_, proxy_listen_;
  std::unique_ptr<Process> process_;
  HttpClient http_;
};

// RawExchange connects to `address` (host:port), writes `request` as it is and reads until the end
// of the answer's head (a blank line) or of the connection, up to `timeout`: for peers that the
// HTTP client does not speak to, such as a forward proxy.
base::Result<std::string> RawExchange(const std::string& address, std::string_view request,
                                      Timeout timeout = 30s);

// AuditCheck is what the audit log of a run holds: its events by strict replay and the
// verification of its checkpoints against the public half of the signing key.
struct AuditCheck {
  std::vector<events::Event> events;
  auditlog::VerificationReport report;
  std::int64_t latest_checkpoint_count = -1;  // event_count of the last checkpoint; -1 without one
};
// CheckAudit replays `log_path` strictly and verifies `log_path` + ".checkpoints.jsonl" with the
// key file `key_path`; fails when the replay, the key or the verification fails.
base::Result<AuditCheck> CheckAudit(const std::string& log_path, const std::string& key_path);

// LogLine is the RE2 expression of a whole line of the daemon's logger: "korvane YYYY/MM/DD
// HH:MM:SS " followed by `message_pattern`.
std::string LogLine(std::string_view message_pattern);
// Logged is LogLine of exactly `message`.
std::string Logged(std::string_view message);
// RegexQuote escapes `text` for use inside an RE2 expression.
std::string RegexQuote(std::string_view text);
// Matches reports whether the RE2 expression `pattern` matches the whole of `line`.
bool Matches(std::string_view line, std::string_view pattern);

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_E2E_HARNESS_H_
