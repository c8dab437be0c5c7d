// run_cmd.h: the `run` subcommand, which starts an agent program with its traffic pointed at the
// node: the base-URL variables of the model clients, the agent token and, on request, forward-proxy
// settings carrying session:token credentials are put in the child's environment. It forwards
// SIGINT and SIGTERM to the child and ends with the child's exit status.
#ifndef KORVANE_CMD_QUELLOR_RUN_CMD_H_
#define KORVANE_CMD_QUELLOR_RUN_CMD_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/quellor/config.h"

namespace korvane::cmd {

// What `run` ends with: the process's exit code, or an error for the dispatcher to print (the
// code is then 0 and unused).
struct RunResult {
  int code = 0;
  base::Status error;
};

// runRun runs `run` with the arguments after the subcommand's name: flags -url, -proxy and
// -session, then the command (after "--" or from the first non-flag argument). It prints which
// variables it injects on `out`, a warning about an unreadable agent token file on `err`, and runs
// the command with the process's own standard input, output and error. The code is the child's
// exit status, 255 when the child was ended by a signal. Errors: a flag error (the parser's own
// output is discarded), no command, a -session or a proxy token holding "@", ":" or "/", -proxy
// without an agent token, a command that cannot be started, and a failing wait.
RunResult runRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same with `environ` ("NAME=value" entries) as the process environment: the variables read
// and the base of the child's environment.
RunResult runRun(const std::vector<std::string>& args, const std::vector<std::string>& environ,
                 std::ostream& out, std::ostream& err);

// lookPath finds a program to start: a name holding a "/" as it is, else the first executable of
// that name in the PATH of `vars`. A program found only through a relative PATH entry (or an empty
// one, the working directory) is refused. Errors read as Go's exec.LookPath ones:
// `exec: "name": executable file not found in $PATH`.
base::Result<std::string> lookPath(const std::string& name, const Environ& vars);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_RUN_CMD_H_
