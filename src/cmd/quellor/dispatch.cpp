/*
 * Matches the first process argument exactly against the subcommand words and passes the words
 * after it to that subcommand's run function, with standard input, output and error as it needs
 * them. The returned status goes through finish, which turns a failure into one line on standard
 * error and exit status 1. Only `run` differs, since it brings its own exit code. Each branch
 * flushes std::cout before an error is printed, so buffered output comes ahead of the error line.
 */
#include "cmd/quellor/dispatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "agenthook/hook.h"
#include "cmd/quellor/audit_cmd.h"
#include "cmd/quellor/cloak_cmd.h"
#include "cmd/quellor/connect_cmd.h"
#include "cmd/quellor/daemon.h"
#include "cmd/quellor/dashboard_cmd.h"
#include "cmd/quellor/hook_cmd.h"
#include "cmd/quellor/install_hooks_cmd.h"
#include "cmd/quellor/run_cmd.h"
#include "cmd/quellor/policy_cmd.h"

namespace korvane::cmd {
namespace {

// fail prints a subcommand's error the dispatcher's way: its name, a colon, a blank and the
// message, without the logger's prefix.
int fail(std::string_view name, std::string_view message) {
  // The whole line is built first so that it leaves in a single fwrite, and it is written by
  // length, so a zero byte in the message does not cut it short.
  std::string line(name);
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

int finish(std::string_view name, const base::Status& status) {
  if (!status) return fail(name, status.error().message());
  return 0;
}

// executablePath is the absolute path of the running executable.
base::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  // readlink adds no terminator and cuts a long target without an error. A result that fills the
  // buffer may therefore be incomplete and is refused: 4095 bytes pass, 4096 do not.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return base::Fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// homeDirectory is the user's home directory: $HOME, which must be set.
base::Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

int installHooks(const std::vector<std::string>& rest) {
  // Both paths are resolved before runInstallHooks starts, so a failure of either one returns
  // before that call is made.
  auto exe = executablePath();
  if (!exe) return fail("install-hooks", "resolve executable: " + exe.error().message());
  auto home = homeDirectory();
  if (!home) return fail("install-hooks", "resolve home directory: " + home.error().message());
  base::Status st = runInstallHooks(rest, *exe, *home, std::cout, std::cerr);
  std::cout.flush();
  return finish("install-hooks", st);
}

}  // namespace

int dispatch(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range must stay empty instead of
  // starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    const std::string& word = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (word == "hook") {
      agenthook::FdReader in(0);
      base::Status st = runHook(rest, in, std::cout, std::cerr);
      std::cout.flush();
      return finish("hook", st);
    }
    if (word == "install-hooks") return installHooks(rest);
    if (word == "run") {
      // Only an error of `run` itself is printed; the child's own failure is its exit status.
      RunResult r = runRun(rest, std::cout, std::cerr);
      std::cout.flush();
      if (!r.error) return fail("run", r.error.error().message());
      return r.code;
    }
    if (word == "dashboard") {
      base::Status st = runDashboard(rest, std::cout, std::cerr);
      std::cout.flush();
      return finish("dashboard", st);
    }
    if (word == "cloak") {
      agenthook::FdReader in(0);
      base::Status st = runCloak(rest, in, std::cout, std::cerr);
      std::cout.flush();
      return finish("cloak", st);
    }
    if (word == "policy") {
      base::Status st = runPolicyCmd(rest, std::cout, std::cerr);
      std::cout.flush();
      return finish("policy", st);
    }
    // Both words must match. `audit` alone, or with another second word, falls through to
    // runDaemon, which receives the full argument list including `audit`.
    if (word == "audit" && !rest.empty() && rest[0] == "verify") {
      base::Status st = runAuditVerify({rest.begin() + 1, rest.end()}, std::cout, std::cerr);
      std::cout.flush();
      return finish("audit verify", st);
    }
    if (word == "connect") {
      agenthook::FdReader in(0);
      base::Status st = runConnect(rest, in, std::cout, std::cerr);
      std::cout.flush();
      return finish("connect", st);
    }
  }
  return runDaemon(args);
}

}  // namespace korvane::cmd
