/*
 * Derives the console URL from the environment or the listen address, probes the node over HTTP,
 * and hands the URL to a separate opener program. The subcommand probes once and reports through
 * its returned status, while the daemon's opener polls on a detached thread and reports through
 * the logger. The overloads without an Environ forward to their counterparts with the real
 * environment. On both paths the opt-out variable is tested before a probe, and a browser is
 * started only after a probe has succeeded.
 */
#include "cmd/quellor/dashboard_cmd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/quellor/flags.h"
#include "cmd/quellor/run_cmd.h"
#include "cmd/quellor/signals.h"
#include "net/client.h"
#include "net/hostport.h"
#include "net/url.h"

// Passed to posix_spawn, so the opener inherits the process's real environment even when its PATH
// lookup used a caller's `vars`.
extern char** environ;

namespace korvane::cmd {
namespace {

constexpr std::string_view kDefaultAdminListen = ":9090";
constexpr std::string_view kFallbackBase = "http://127.0.0.1:9090";
constexpr auto kDashboardProbe = std::chrono::milliseconds(1500);
constexpr auto kOpenerProbe = std::chrono::milliseconds(500);
// A silent node costs up to 650 ms a round (500 probing, 150 pausing), so the 10-second window
// holds about 15 rounds; a refused connection fails sooner and gives more.
constexpr auto kOpenerPause = std::chrono::milliseconds(150);
constexpr base::Duration kOpenerWindow = 10 * base::kSecond;
// Only the status of the readiness answer counts; a longer body is not read.
constexpr std::size_t kReadinessBodyLimit = 64 << 10;

#ifdef __APPLE__
constexpr const char* kBrowserOpener = "open";
#else
constexpr const char* kBrowserOpener = "xdg-open";
#endif

// The value is not interpreted: "0" disables the console just as "1" does.
bool dashboardDisabled(const Environ& vars) {
  return !env(vars, "KORVANE_NO_DASHBOARD", "").empty();
}

// reapInBackground waits for the child on a thread of its own, so that it leaves no zombie while
// nobody waits for it. Without a thread it is waited for here: a blocked caller is better than a
// zombie that lives as long as the daemon.
void reapInBackground(pid_t pid) {
  // The pid is captured by value because the detached thread outlives this call's frame.
  auto reap = [pid] {
    int status = 0;
    // Only an interrupted wait is repeated; another error, such as no such child, ends the loop.
    // The opener's exit status is dropped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    reap();
  }
}

}  // namespace

base::Result<std::string> consoleBaseURL(std::string_view adminListen, bool tlsEnabled) {
  // The split removes IPv6 brackets: "[::]:9090" yields host "::", which is why the wildcard test
  // below has none and why brackets are added again further down.
  base::Result<net::HostPort> hp = net::SplitHostPort(base::TrimSpace(adminListen));
  if (!hp) return base::Fail(hp.error());
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  std::string base_url = tlsEnabled ? "https://" : "http://";
  // Without brackets the host's own colons would run into the port: "::1" and "9091" must become
  // "[::1]:9091".
  if (host.find(':') != std::string::npos) {
    base_url += "[" + host + "]:" + hp->port;
  } else {
    base_url += host + ":" + hp->port;
  }
  return base_url;
}

std::string adminBaseURL() { return adminBaseURL(RealEnviron()); }

std::string adminBaseURL(const Environ& vars) {
  if (std::string url = env(vars, "KORVANE_ADMIN_URL", ""); !url.empty()) {
    return std::string(base::TrimRight(base::TrimSpace(url), "/"));
  }
  // TLS is fixed to false here, so an https node is reached only by naming it in
  // KORVANE_ADMIN_URL.
  base::Result<std::string> base_url =
      consoleBaseURL(env(vars, "KORVANE_ADMIN_LISTEN", std::string(kDefaultAdminListen)), false);
  return base_url ? *base_url : std::string(kFallbackBase);
}

bool adminReachable(std::string_view base_url, std::chrono::steady_clock::duration timeout,
                    AdminCertCheck check) {
  net::ClientOptions options;
  // The dial limit covers connecting only; the overall limit also ends the wait for a node that
  // accepts and then stays silent.
  options.dial_timeout = timeout;
  options.timeout = timeout;
  options.tls.insecure_skip_verify = check == AdminCertCheck::kSkipForOwnNode;
  net::ClientRequest request;
  request.url = std::string(base_url) + "/readyz";
  try {
    net::BlockingClient client(std::move(options));
    base::Result<net::BufferedResponse> answer = client.Do(std::move(request), kReadinessBodyLimit);
    return answer && answer->status == 200;
  } catch (const std::system_error&) {
    return false;  // no thread for the client: as good as no answer
  }
}

base::Status openBrowser(const std::string& target) { return openBrowser(target, RealEnviron()); }

base::Status openBrowser(const std::string& target, const Environ& vars) {
  base::Result<net::Url> parsed = net::Parse(target);
  if (!parsed) return base::Fail(parsed.error());
  // Resolved beforehand because posix_spawn takes a path and does not search PATH itself.
  base::Result<std::string> path = lookPath(kBrowserOpener, vars);
  if (!path) return base::Fail(path.error());

  // The opener must not hold the caller's streams: a hook runner that reads the subcommand's
  // output to its end would otherwise wait for the browser the opener may start.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // These functions return the error number instead of setting errno, hence the checks on `e`.
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    return base::Fail(base::PathError("fork/exec", *path, e));
  }
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    // `actions` is already initialised, so this early return must release it; later failures all
    // pass through the common clean-up below.
    posix_spawn_file_actions_destroy(&actions);
    return base::Fail(base::PathError("fork/exec", *path, e));
  }
  // The first failing step leaves its error in `e`, which skips the remaining steps and the spawn
  // but not the two destroy calls.
  int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors from 3 upwards would otherwise stay open in the browser for as long as it runs,
  // unless marked close-on-exec.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (e == 0) e = setChildSignalDefaults(&attr);
  // argv needs writable strings, so both are local copies. The URL is one argument and passes
  // through no shell, so it needs no quoting.
  std::string name = kBrowserOpener;
  std::string url = target;
  char* argv[] = {name.data(), url.data(), nullptr};
  pid_t pid = 0;
  if (e == 0) e = posix_spawn(&pid, path->c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return base::Fail(base::PathError("fork/exec", *path, e));
  // Success means the opener was started, not that a page was shown.
  reapInBackground(pid);
  return {};
}

base::Status runDashboard(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
  return runDashboard(args, RealEnviron(), out, err);
}

base::Status runDashboard(const std::vector<std::string>& args, const Environ& vars,
                          std::ostream& out, std::ostream& err) {
  // With this mode a bad flag comes back as a status instead of ending the process.
  FlagSet fs("dashboard", ErrorHandling::kContinueOnError);
  fs.SetOutput({});
  bool if_running = false;
  bool print = false;
  fs.Bool(&if_running, "if-running", false,
          "exit quietly with success when no Korvane console is answering");
  fs.Bool(&print, "print", false, "print the console URL instead of opening a browser");
  if (base::Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return base::Fail("unexpected arguments: " + base::Join(fs.Args(), " "));

  const std::string base_url = adminBaseURL(vars);
  const std::string console = base_url + "/app/";
  // Must stay ahead of the opt-out and the probe, or printing would depend on both.
  if (print) {
    out << console << '\n';
    out.flush();
    return {};
  }
  if (dashboardDisabled(vars)) return {};
  // Uses the default certificate check, so a node with an untrusted certificate counts as not
  // answering.
  if (adminReachable(base_url, kDashboardProbe)) {
    if (base::Status opened = openBrowser(console, vars); !opened) {
      err << base::Sprintf("KORVANE: open %s to see the console (%v)", console, opened.error())
          << '\n';
      err.flush();
    }
    return {};
  }
  if (if_running) return {};
  return base::Fail(base::Sprintf(
      "no Korvane console is answering at %s \xE2\x80\x94 start the daemon first", base_url));
}

void openDashboardWhenReady(const std::string& base_url, base::Duration pollFor,
                            base::Logger& logger) {
  openDashboardWhenReady(base_url, pollFor, logger, RealEnviron());
}

void openDashboardWhenReady(const std::string& base_url, base::Duration pollFor,
                            base::Logger& logger, const Environ& vars) {
  if (dashboardDisabled(vars)) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(pollFor.Nanoseconds());
  const std::string console = base_url + "/app/";
  // The deadline is tested only between rounds, so the last round may overrun it by up to about
  // 650 ms. A window of zero or less makes no probe and goes straight to the log line.
  while (std::chrono::steady_clock::now() < deadline) {
    // The base is the node's own admin address; with -admin-tls-self-signed its certificate is
    // made at every start and no trust store knows it. The browser still checks it.
    if (adminReachable(base_url, kOpenerProbe, AdminCertCheck::kSkipForOwnNode)) {
      // The function returns whether or not the browser started, so a failed start is logged once
      // and not retried.
      if (base::Status opened = openBrowser(console, vars); !opened) {
        logger.Printf("KORVANE: open %s to see the console (%v)", console, opened.error());
      }
      return;
    }
    std::this_thread::sleep_for(kOpenerPause);
  }
  logger.Printf(
      "KORVANE: admin server did not become ready within %s; not opening the console "
      "automatically (open it with: quellor dashboard)",
      pollFor);
}

void startConsoleOpener(const std::string& adminListen, bool tlsEnabled, base::Logger& logger) {
  base::Result<std::string> base_url = consoleBaseURL(adminListen, tlsEnabled);
  if (!base_url) {
    logger.Printf("KORVANE: -open-dashboard: could not parse -admin-listen %q: %v", adminListen,
                  base_url.error());
    return;
  }
  try {
    // The URL is copied into the thread, but the logger is held by reference and must outlive the
    // detached thread.
    std::thread([url = *base_url, &logger] { openDashboardWhenReady(url, kOpenerWindow, logger); })
        .detach();
  } catch (const std::system_error& e) {
    logger.Printf("KORVANE: -open-dashboard: could not start the console opener: %s", e.what());
  }
}

}  // namespace korvane::cmd
