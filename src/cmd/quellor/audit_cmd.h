// audit_cmd.h: the `audit verify` subcommand, which checks the audit log's hash chain and then
// every signed checkpoint of it against the public half of the node's audit signing key.
#ifndef KORVANE_CMD_QUELLOR_AUDIT_CMD_H_
#define KORVANE_CMD_QUELLOR_AUDIT_CMD_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/quellor/config.h"

namespace korvane::cmd {

// runAuditVerify runs `audit verify` with the arguments after "audit verify": the flags
// -event-log and -audit-signing-key (defaults: the daemon's files in the state directory);
// positional arguments are ignored. Flag errors are written by the parser to `err` and returned.
// It prints its progress and one line per checkpoint on `out` and stops at the first failing
// stage: a broken chain ("HASH CHAIN BROKEN ..."), the key ("signing key: ..."), an unreadable
// checkpoint file ("checkpoint verification: ...") or a checkpoint that does not verify, or none at
// all ("checkpoint verification FAILED (latest status: ...)").
base::Status runAuditVerify(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err);
// The same, reading the environment through `vars`.
base::Status runAuditVerify(const std::vector<std::string>& args, const Environ& vars,
                            std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_AUDIT_CMD_H_
