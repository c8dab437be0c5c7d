/*
 * Registers the hook command in the chosen agent's settings file, then tells the user whether
 * anything accepts connections at the data-plane URL. runInstallHooks parses the flag, picks the
 * file and installer by agent name, and prints its success text only after the installer has
 * succeeded. The probe comes last and affects nothing but the warning: dataPlaneReachable turns
 * the URL into a host and port through dataPlaneDialAddress, resolves it and tries the addresses
 * in turn with connectWithin. One deadline is shared by all these attempts.
 */
#include "cmd/quellor/install_hooks_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agenthook/install.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/quellor/flags.h"
#include "net/hostport.h"
#include "net/url.h"

namespace korvane::cmd {

namespace {

constexpr std::string_view kLocalDataPlane = "http://localhost:8080";
// The budget for the whole probe, not for each address: a name that resolves to several addresses
// does not multiply the wait.
constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);

// connectWithin opens a TCP connection to one resolved address, giving up at `deadline`.
bool connectWithin(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and poll can enforce the deadline; a blocking
  // connect could wait for the system's much longer timeout.
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // Only an interrupted poll goes round again, and the time left is computed afresh, so repeated
    // signals cannot extend the wait.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.9 ms left counts as expired. Stopping here also keeps a
      // negative timeout, which means wait forever, away from poll.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        // A writable socket means the attempt has ended, not that it succeeded. A refused
        // connection also wakes poll, and SO_ERROR tells the two apart.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> dataPlaneDialAddress(std::string_view raw) {
  base::Result<net::Url> url = net::Parse(base::TrimSpace(raw));
  if (!url || url->host.empty()) return std::nullopt;
  if (!url->Port().empty()) return url->host;
  return net::JoinHostPort(url->Hostname(), url->scheme == "https" ? "443" : "80");
}

bool dataPlaneReachable(std::string_view raw, std::chrono::steady_clock::duration timeout) {
  const std::optional<std::string> address = dataPlaneDialAddress(raw);
  if (!address) return false;
  base::Result<net::HostPort> hp = net::SplitHostPort(*address);
  if (!hp) return false;
  // Taken before the name lookup, so time spent resolving is deducted from what remains for
  // connecting.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // Stops at the first address that accepts. A name such as localhost may resolve to both IPv6 and
  // IPv4 while the node listens on just one of them, so a single refusal does not settle the
  // answer.
  for (const addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    ok = connectWithin(*ai, deadline);
  }
  ::freeaddrinfo(found);
  return ok;
}

base::Status runInstallHooks(const std::vector<std::string>& args, const std::string& exe_path,
                             const std::string& home, std::ostream& out, std::ostream& err) {
  return runInstallHooks(args, RealEnviron(), exe_path, home, out, err);
}

base::Status runInstallHooks(const std::vector<std::string>& args, const Environ& vars,
                             const std::string& exe_path, const std::string& home, std::ostream& out,
                             std::ostream& err) {
  FlagSet fs("install-hooks", ErrorHandling::kContinueOnError);
  fs.SetOutput({});
  std::string agent;
  fs.String(&agent, "agent", "", "agent whose hooks should be installed (claude, codex, cursor)");
  if (base::Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return base::Fail("unexpected arguments: " + base::Join(fs.Args(), " "));

  // The normalized name selects the installer and appears in the success line; the
  // unsupported-agent error quotes the text as typed.
  const std::string name = base::ToLower(base::TrimSpace(agent));
  if (name.empty()) return base::Fail("--agent is required (supported: claude, codex, cursor)");
  std::string path;
  base::Result<bool> installed;
  if (name == "codex") {
    path = joinPath(home, ".codex/hooks.json");
    installed = agenthook::InstallCodex(path, exe_path);
  } else if (name == "claude") {
    path = joinPath(home, ".claude/settings.json");
    // Both entries go into one file: one that would refuse the second gets neither.
    if (base::Status fits = agenthook::CheckClaudeSessionStart(path); !fits) return fits;
    installed = agenthook::InstallClaude(path, exe_path);
    // Runs only if the first entry went in, so an error from InstallClaude is kept and reported
    // below.
    if (installed) installed = agenthook::InstallClaudeSessionStart(path, exe_path);
  } else if (name == "cursor") {
    path = joinPath(home, ".cursor/hooks.json");
    installed = agenthook::InstallCursor(path, exe_path);
  } else {
    return base::Fail(base::Sprintf("unsupported agent %q (supported: claude, codex, cursor)", agent));
  }
  // Tests for an error, not for the bool inside: whatever that value is, the user sees the same
  // success text, as when the hook was already installed.
  if (!installed) return base::Fail(installed.error());

  out << base::Sprintf("Hook installed for %s (%s).", name, path) << '\n';
  if (name == "claude") {
    out << "The console opens when a new session starts. Set KORVANE_NO_DASHBOARD=1 to stop that.\n";
  }
  out << "Restart the agent for this to take effect.\n";
  out.flush();

  // The file is already written by now, so a silent node leaves the status a success. The
  // installation is valid without a running daemon, and the user just needs to know that calls are
  // not enforced yet.
  const std::string url = env(vars, "KORVANE_URL", std::string(kLocalDataPlane));
  if (!dataPlaneReachable(url, kProbeTimeout)) {
    err << '\n'
        << base::Sprintf("WARNING: no Korvane daemon is answering at %s.", url) << '\n'
        << "Until one is, every tool call passes through UNENFORCED \xE2\x80\x94 the hook fails\n"
        << "open on purpose, so a stopped daemon cannot break your agent.\n"
        << "Start one with:  korvane up\n";
    err.flush();
  }
  return {};
}

}  // namespace korvane::cmd
