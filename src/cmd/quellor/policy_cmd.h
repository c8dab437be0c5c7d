// policy_cmd.h: the `policy` subcommand, which commits a policy file to the versioned policy store
// ("apply"), shows the current version ("show") and lists every version ("history"), working on
// the store directory directly. Commits share the store's cross-process lock with a running daemon.
#ifndef KORVANE_CMD_QUELLOR_POLICY_CMD_H_
#define KORVANE_CMD_QUELLOR_POLICY_CMD_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/quellor/config.h"

namespace korvane::cmd {

// runPolicyCmd runs `policy` with the arguments after the subcommand's name: "apply <file>"
// (flags -policy-store and -reason, before or after the file), "show" or "history" (flag
// -policy-store; default: "policy-store" in the state directory). Flag errors are written by the
// parser to `err` and returned. `apply` seeds an empty store with the file (author "system") and
// then commits it (author "cli"); a policy that does not validate changes no version. `show` and
// `history` fail on a directory that holds no store and create nothing there.
base::Status runPolicyCmd(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);
// The same, reading the environment through `vars`.
base::Status runPolicyCmd(const std::vector<std::string>& args, const Environ& vars,
                          std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_POLICY_CMD_H_
