// hook_cmd.h: the `hook` subcommand, the command the coding agents run before a tool call or a
// shell command. It reads its connection settings from flags and the environment and hands the
// agent's document to the adapter of that agent's hook protocol.
#ifndef KORVANE_CMD_QUELLOR_HOOK_CMD_H_
#define KORVANE_CMD_QUELLOR_HOOK_CMD_H_

#include <ostream>
#include <string>
#include <vector>

#include "agenthook/hook.h"
#include "base/error.h"
#include "cmd/quellor/config.h"

namespace korvane::cmd {

// runHook runs `hook` with the arguments after the subcommand's name: flags -agent (claude,
// codex, cursor), -url, -token and -principal. It fails on a flag error (the parser's own output
// is discarded), on extra arguments, on a missing or unknown agent and when the adapter fails
// (an -url that is no URL, standard output that cannot be written); every way of failing open is
// success.
base::Status runHook(const std::vector<std::string>& args, agenthook::Reader& in, std::ostream& out,
                     std::ostream& err);
// The same, reading the environment through `vars`.
base::Status runHook(const std::vector<std::string>& args, const Environ& vars, agenthook::Reader& in,
                     std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_HOOK_CMD_H_
