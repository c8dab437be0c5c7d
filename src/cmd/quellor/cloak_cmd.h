// cloak_cmd.h: the `cloak` subcommand, which registers, lists and removes the named secrets of the
// sealed credential vault from the command line. Secrets are only ever shown by their placeholder;
// a value goes from standard input (or a file) into the sealed store and nowhere else.
#ifndef KORVANE_CMD_QUELLOR_CLOAK_CMD_H_
#define KORVANE_CMD_QUELLOR_CLOAK_CMD_H_

#include <ostream>
#include <string>
#include <vector>

#include "agenthook/hook.h"
#include "base/error.h"
#include "cmd/quellor/config.h"

namespace korvane::cmd {

// readAllInput reads `in` to its end; the reader's error as it is.
base::Result<std::string> readAllInput(agenthook::Reader& in);

// runCloak runs `cloak` with the arguments after the subcommand's name: the action word ("add",
// "list", "remove"), then the flags -cloak-store, -cloak-key and -from-file, then the name. Flag
// errors are written by the parser to `err` (its error line and the usage text) and returned. The
// vault is opened, and its key file created when missing, for every action word once the flags
// parse. `add` reads the value from -from-file or, after a prompt on `err`, from `in` to its end,
// and stores it without its trailing carriage returns and line feeds. Errors: the usage texts,
// "open vault: ...", "read value: ...", "empty value", the vault's own errors unchanged and
// "unknown cloak subcommand ...".
base::Status runCloak(const std::vector<std::string>& args, agenthook::Reader& in, std::ostream& out,
                      std::ostream& err);
// The same, reading the environment through `vars`.
base::Status runCloak(const std::vector<std::string>& args, const Environ& vars,
                      agenthook::Reader& in, std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_CLOAK_CMD_H_
