// The entry point of `quellor`: a subcommand word as the first argument runs that subcommand;
// anything else runs the node daemon.
#ifndef KORVANE_CMD_QUELLOR_DISPATCH_H_
#define KORVANE_CMD_QUELLOR_DISPATCH_H_

namespace korvane::cmd {

// dispatch runs the subcommand or the daemon named by the process arguments and returns the exit
// status. A subcommand's error is printed as "<name>: <message>" on standard error (status 1).
int dispatch(int argc, char** argv);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_DISPATCH_H_
