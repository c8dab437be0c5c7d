// flags.h: the command-line flag parser of the daemon and the subcommands. It reads what users type
// exactly as Go's flag package does (one or two dashes, "=" or next-argument values, switches that
// never take the next argument, parsing that stops at the first non-flag, "-" or after "--") and
// writes Go's error lines and usage text, so scripts and habits made against it keep working.
#ifndef KORVANE_CMD_QUELLOR_FLAGS_H_
#define KORVANE_CMD_QUELLOR_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace korvane::cmd {

// What Parse does after a parse error: return it, or end the process (status 2, or 0 after a help
// request) once the error line and the usage text are written.
enum class ErrorHandling { kContinueOnError, kExitOnError };

// ErrHelp is returned by Parse when -h or -help was given and no such flag is defined.
inline const base::Error ErrHelp = base::Error::Fixed("flag: help requested");

// The causes ParseInt wraps (Go's strconv.ErrSyntax and strconv.ErrRange).
inline const base::Error ErrSyntax = base::Error::Fixed("invalid syntax");
inline const base::Error ErrRange = base::Error::Fixed("value out of range");

// ParseInt reads a signed integer as Go's strconv.ParseInt(text, base, bit_size) does. Base 0
// takes the base from the prefix: "0x"/"0X" 16, "0o"/"0O" or a bare leading "0" 8, "0b"/"0B" 2,
// else 10, and allows underscores between digits (and after a prefix) as Go literals do; bases 2
// to 36 take plain digits. bit_size 0 means 64. Fails with "strconv.ParseInt: parsing "x": invalid
// syntax" (wrapping ErrSyntax) or "...: value out of range" (wrapping ErrRange).
base::Result<std::int64_t> ParseInt(std::string_view text, int base, int bit_size);

// FlagSet is a set of named flags bound to variables, parsed from an argument list. Define every
// flag before Parse; a name defined twice is a programming error and aborts.
class FlagSet {
 public:
  // Receives everything the set writes (error lines, usage text).
  using Output = std::function<void(std::string_view)>;

  // One defined flag as the usage text shows it.
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the default as text: Go's form of the value given at definition
    bool hide_default = false;
    std::variant<std::string*, bool*, base::Duration*, std::int64_t*> target;
  };

  // `name` is the heading's program name ("Usage of NAME:"). Output goes to standard error.
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores `def` in `*p` at once; Parse overwrites it when the flag is given.
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);
  void Duration(base::Duration* p, std::string name, base::Duration def, std::string usage);
  void Int(std::int64_t* p, std::string name, std::int64_t def, std::string usage);

  // HideDefault makes the usage text never print this flag's default (for secrets that the
  // environment may hold). An undefined name is ignored.
  void HideDefault(std::string_view name);

  // SetOutput sends the set's output to `out`; an empty function discards it.
  void SetOutput(Output out);
  // The writer in force (never empty: a discarding one when output is off).
  const Output& output() const { return out_; }

  // SetUsage replaces the usage printer that runs on an error or a help request (Go's
  // FlagSet.Usage); it writes through output(), typically a heading and then PrintDefaults().
  // An empty function restores the default "Usage of NAME:" heading with the flag list.
  void SetUsage(std::function<void()> usage);

  // Parse reads flags from `args` (the arguments after the program or subcommand name) until the
  // first non-flag argument, a lone "-", or "--" (which is consumed). On an error it writes the
  // error line and the usage text to the output, then returns the error (ErrHelp for -h/-help)
  // or, with kExitOnError, ends the process.
  base::Status Parse(const std::vector<std::string>& args);

  // The arguments left when parsing stopped.
  const std::vector<std::string>& Args() const { return args_; }

  // IsSet reports whether Parse met the flag on the command line.
  bool IsSet(std::string_view name) const;

  // Lookup returns the defined flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;

  // PrintDefaults writes DefaultsText() to the output.
  void PrintDefaults();
  // DefaultsText is the flag list of the usage text: per flag, in name order, "  -name type",
  // then a line feed, four blanks and a tab (a tab alone for a one-letter switch), the usage and
  // " (default ...)" unless the default is the type's zero value or hidden.
  std::string DefaultsText() const;
  // UsageText is the default usage: "Usage of NAME:\n" (or "Usage:\n" without a name) and the
  // flag list.
  std::string UsageText() const;

  const std::string& Name() const { return name_; }

 private:
  void define(Flag flag);
  void usage();
  // Writes `message` and a line feed, then the usage, and returns it as the error.
  base::Error failf(std::string message);
  // Parses the flag at the front of args_: true when one was consumed; an error, or neither when
  // parsing is done.
  base::Result<bool> parseOne();

  std::string name_;
  ErrorHandling handling_;
  Output out_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
};

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_FLAGS_H_
