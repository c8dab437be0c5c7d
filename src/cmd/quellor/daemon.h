// The node daemon: what `quellor` runs when its first argument is no subcommand. It builds every
// long-lived component once, in a fixed order of stages, serves the admin server, the data plane
// and the optional forward proxy, runs the background tasks, and on SIGINT or SIGTERM stops in a
// fixed order. A stage that must succeed and fails logs one line and ends the process with status 1
// at once (no shutdown step runs).
#ifndef KORVANE_CMD_QUELLOR_DAEMON_H_
#define KORVANE_CMD_QUELLOR_DAEMON_H_

#include <string>
#include <vector>

namespace korvane::cmd {

// The bootstrap policy a managed node enforces until its first policy sync: deny everything.
inline constexpr std::string_view kManagedBootstrapPolicy =
    "version: \"1.0\"\n"
    "id: \"bootstrap-deny-all\"\n"
    "name: \"Bootstrap \xE2\x80\x94 deny all until first policy sync\"\n"
    "default_decision: deny\n"
    "rules: []\n";

// runDaemon runs the daemon with the command-line arguments that follow the program name and
// returns the process's exit status after an orderly shutdown (0). Flag errors end the process
// with status 2 (0 for a help request); fatal start-up failures end it with status 1.
int runDaemon(const std::vector<std::string>& args);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_DAEMON_H_
