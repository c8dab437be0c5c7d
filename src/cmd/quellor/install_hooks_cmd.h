// install_hooks_cmd.h: the `install-hooks` subcommand, which registers the hook command in one
// coding agent's settings file under the user's home directory, and the data-plane probe it uses
// to warn when no node would answer the hook.
#ifndef KORVANE_CMD_QUELLOR_INSTALL_HOOKS_CMD_H_
#define KORVANE_CMD_QUELLOR_INSTALL_HOOKS_CMD_H_

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/quellor/config.h"

namespace korvane::cmd {

// runInstallHooks runs `install-hooks` with the arguments after the subcommand's name (the flag
// -agent: claude, codex or cursor), the absolute path of the running executable and the user's
// home directory. It fails on a flag error (the parser's output is discarded), extra arguments,
// a missing or unknown agent and when the installer refuses or cannot write the file. A node that
// does not answer is only warned about.
base::Status runInstallHooks(const std::vector<std::string>& args, const std::string& exe_path,
                             const std::string& home, std::ostream& out, std::ostream& err);
// The same, reading the environment through `vars`.
base::Status runInstallHooks(const std::vector<std::string>& args, const Environ& vars,
                             const std::string& exe_path, const std::string& home, std::ostream& out,
                             std::ostream& err);

// dataPlaneReachable reports whether a TCP connection to the host of the URL `raw` opens within
// `timeout` (the connection is closed at once; no HTTP is spoken).
bool dataPlaneReachable(std::string_view raw, std::chrono::steady_clock::duration timeout);

// dataPlaneDialAddress is the "host:port" dataPlaneReachable dials for `raw`: the URL's host with
// its port, or with 443 for https and 80 otherwise; nothing for a text that does not parse or has
// no host.
std::optional<std::string> dataPlaneDialAddress(std::string_view raw);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_INSTALL_HOOKS_CMD_H_
