#include "cmd/quellor/run_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/quellor/builders.h"
#include "cmd/quellor/config.h"
#include "cmd/quellor/flags.h"
#include "cmd/quellor/signals.h"

extern char** environ;

namespace korvane::cmd {

namespace {

// The local data plane when KORVANE_URL does not name another.
constexpr std::string_view kLocalDataPlane = "http://localhost:8080";
constexpr std::string_view kUsage =
    "usage: quellor run [-url URL] [-proxy host:port] [-session ID] -- <command> [args...]";
// A session id or token holding one of these would change the meaning of the proxy URL
// "http://session:token@host" (another user name, another password, another host).
constexpr std::string_view kURLDelimiters = "@:/";

// The lookup of one variable in an environment list; the first entry of a name wins, as getenv's.
Environ environFrom(const std::vector<std::string>& list) {
  return [&list](std::string_view key) -> std::optional<std::string> {
    for (const std::string& entry : list) {
      if (entry.size() > key.size() && entry[key.size()] == '=' && entry.starts_with(key)) {
        return entry.substr(key.size() + 1);
      }
    }
    return std::nullopt;
  };
}

// agentToken is KORVANE_TOKEN, else the durable token the daemon writes. A missing file is no
// error: the child then runs without a token.
std::string agentToken(const Environ& vars, std::ostream& err) {
  std::string token(base::TrimSpace(vars("KORVANE_TOKEN").value_or("")));
  if (!token.empty()) return token;
  const std::string path =
      env(vars, "KORVANE_AGENT_TOKEN_FILE", joinPath(korvaneStateDir(vars), "korvane-agent-token"));
  base::Result<std::string> content = base::ReadFile(path);
  if (!content) {
    if (!base::Is(content.error(), base::ErrNotExist)) {
      err << base::Sprintf("KORVANE WARNING: cannot read durable agent token %s: %v", path, content.error())
          << '\n';
      err.flush();
    }
    return "";
  }
  return std::string(base::TrimSpace(*content));
}

// isExecutable: a file that is no directory and that this process may execute.
bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

// lookPath finds the program to run: a name holding a "/" as it is, else the first executable of
// that name in PATH (an empty entry meaning the working directory). A program found only through
// a relative PATH entry is refused, so that a file dropped in the working directory cannot stand in
// for a system command.
base::Result<std::string> lookPath(const std::string& name, const Environ& vars) {
  if (name.find('/') != std::string::npos) return name;
  const std::string search = vars("PATH").value_or("");
  std::string_view rest = search;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = joinPath(dir.empty() ? std::string_view(".") : dir, name);
    if (isExecutable(candidate)) {
      if (!candidate.starts_with('/')) {
        return base::Fail(base::Sprintf("exec: %q: cannot run executable found relative to current directory", name));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::Fail(base::Sprintf("exec: %q: executable file not found in $PATH", name));
}

namespace {

// childEnvironment is `parent` without the injected names and without `withheld`, then the injected
// entries in order, so the child sees only the injected values.
std::vector<std::string> childEnvironment(const std::vector<std::string>& parent,
                                          const std::vector<std::pair<std::string, std::string>>& injected,
                                          const std::vector<std::string_view>& withheld) {
  std::vector<std::string> out;
  out.reserve(parent.size() + injected.size());
  for (const std::string& entry : parent) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = std::find(withheld.begin(), withheld.end(), name) != withheld.end();
    for (const auto& [key, value] : injected) replaced = replaced || key == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [key, value] : injected) out.push_back(key + "=" + value);
  return out;
}

// spawn starts `path` with `argv` and `envp`, the process's standard streams and nothing else open,
// every signal at its default disposition and an empty mask.
base::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& envp) {
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& v : envp) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return base::Fail(base::PathError("fork/exec", path, e));
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return base::Fail(base::PathError("fork/exec", path, e));
  }
  int e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (e == 0) e = setChildSignalDefaults(&attr);
  pid_t pid = 0;
  if (e == 0) e = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), vars.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return base::Fail(base::PathError("fork/exec", path, e));
  return pid;
}

// Forwarder sends every SIGINT and SIGTERM that reaches this process on to the child until it is
// stopped. Stop it before the child is reaped, so that no signal can reach a process that took
// over the child's id.
class Forwarder {
 public:
  explicit Forwarder(pid_t child) {
    base::Result<std::shared_ptr<SignalQueue>> q = SignalQueue::Subscribe({SIGINT, SIGTERM});
    // Without a queue the signals keep their default action: the run is then only less graceful.
    if (!q) return;
    queue_ = std::move(*q);
    try {
      thread_ = std::thread([queue = queue_, child] {
        while (std::optional<int> sig = queue->Wait()) ::kill(child, *sig);
      });
    } catch (const std::system_error&) {
      queue_.reset();  // caught but never forwarded would be worse than the default action
    }
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder() { Stop(); }

  // Stop ends the forwarding and gives the signals back their previous disposition.
  void Stop() {
    if (queue_) queue_->Close();
    if (thread_.joinable()) thread_.join();
    queue_.reset();
  }

 private:
  std::shared_ptr<SignalQueue> queue_;
  std::thread thread_;
};

// syscallError reads "<call>: <cause>", the cause in lower case as the node's other messages.
base::Error syscallError(std::string_view call, int errnum) {
  char buf[128];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(base::Sprintf("%s: %s", call, text));
}

// waitChild waits for the child to end, stops the forwarder, then reaps it: the exit code, or the
// error of a failing wait.
base::Result<int> waitChild(pid_t pid, Forwarder& forwarder) {
  siginfo_t info {};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int wait_errno = errno;
  forwarder.Stop();
  if (rc != 0) return base::Fail(syscallError("waitid", wait_errno));
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return base::Fail(syscallError("wait", errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 255;  // ended by a signal: no exit status of its own
}

}  // namespace

RunResult runRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> list;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) list.emplace_back(*e);
  return runRun(args, list, out, err);
}

RunResult runRun(const std::vector<std::string>& args, const std::vector<std::string>& environ_list,
                 std::ostream& out, std::ostream& err) {
  const Environ vars = environFrom(environ_list);
  FlagSet fs("run", ErrorHandling::kContinueOnError);
  fs.SetOutput({});
  std::string url, proxy, session_flag;
  fs.String(&url, "url", env(vars, "KORVANE_URL", std::string(kLocalDataPlane)), "Korvane data-plane URL");
  fs.String(&proxy, "proxy", "",
            "Korvane forward-proxy address (host:port); when set, session:token credentials are embedded for the child");
  fs.String(&session_flag, "session", "",
            "session id for trifecta continuity and proxy credentials (default: a fresh random id)");
  if (base::Status parsed = fs.Parse(args); !parsed) return {0, std::unexpected(parsed.error())};
  const std::vector<std::string>& command = fs.Args();
  if (command.empty()) return {0, base::Fail(std::string(kUsage))};

  std::string session(base::TrimSpace(session_flag));
  if (session.find_first_of(kURLDelimiters) != std::string::npos) {
    return {0, base::Fail("-session must not contain \"@\", \":\" or \"/\"")};
  }
  if (session.empty()) session = newID();
  const std::string token = agentToken(vars, err);

  std::string node = url;
  while (node.ends_with('/')) node.pop_back();
  std::vector<std::pair<std::string, std::string>> injected = {
      {"ANTHROPIC_BASE_URL", node}, {"OPENAI_BASE_URL", node + "/v1"}, {"KORVANE_URL", node}};
  // The model clients send these as "Authorization: Bearer", which is how the node takes the agent
  // token. The model key is the node's to hold: the parent's never reaches an agent that has a token.
  std::vector<std::string_view> withheld;
  if (!token.empty()) {
    injected.emplace_back("KORVANE_TOKEN", token);
    injected.emplace_back("ANTHROPIC_AUTH_TOKEN", token);
    injected.emplace_back("OPENAI_API_KEY", token);
    withheld.push_back("ANTHROPIC_API_KEY");
  }

  if (!proxy.empty()) {
    if (token.empty()) {
      return {0, base::Fail("run: -proxy requires an agent token (set KORVANE_TOKEN or provision the durable "
                            "agent token file) to build proxy credentials")};
    }
    if (token.find_first_of(kURLDelimiters) != std::string::npos) {
      return {0, base::Fail("token must not contain \"@\", \":\" or \"/\"")};
    }
    std::string_view address = proxy;
    if (address.size() >= 8 && address.starts_with("https://")) address.remove_prefix(8);
    if (address.size() >= 7 && address.starts_with("http://")) address.remove_prefix(7);
    const std::string proxy_url = base::Sprintf("http://%s:%s@%s", session, token, address);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      injected.emplace_back(name, proxy_url);
    }
  }

  std::vector<std::string> names;
  for (const auto& [key, value] : injected) names.push_back(key);
  out << base::Sprintf("korvane run: injecting %s into %s", base::Join(names, ", "), command[0]) << '\n';
  // The child writes to the same standard output directly: this line must be out before it.
  out.flush();

  base::Result<std::string> path = lookPath(command[0], vars);
  base::Result<pid_t> child = path ? spawn(*path, command, childEnvironment(environ_list, injected, withheld))
                                   : base::Result<pid_t>(std::unexpected(path.error()));
  if (!child) return {0, base::Fail(base::Errorf("run: start %s: %w", command[0], child.error()))};

  Forwarder forwarder(*child);
  base::Result<int> code = waitChild(*child, forwarder);
  if (!code) return {0, base::Fail(base::Errorf("run: %w", code.error()))};
  return {*code, {}};
}

}  // namespace korvane::cmd
