/*
 * Turns the arguments after `policy` into one operation on a store directory: normal output goes
 * to `out`, and failures come back as a base::Status. runPolicyCmd picks a handler by the first
 * argument and hands it the rest. The apply handler parses flags around a file name, reads the
 * file, opens the store with that text, commits and reports. The show and history handlers share
 * openExisting, which must find a store before it opens one. No state survives a call; each run
 * opens the store again from its directory.
 */
#include "cmd/quellor/policy_cmd.h"

#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/quellor/flags.h"
#include "policystore/store.h"

namespace korvane::cmd {

namespace {

constexpr std::string_view kApplyStoreUsage =
    "versioned policy store directory (MUST match the running daemon's -policy-store, or the daemon "
    "never sees this)";
constexpr std::string_view kReadStoreUsage =
    "versioned policy store directory (MUST match the running daemon's -policy-store)";

// Evaluated when the flag is registered, so the result is the flag's default and appears in the
// help text. The order of precedence is therefore -policy-store, then KORVANE_POLICY_STORE, then
// "policy-store" under the state directory.
std::string defaultPolicyStoreDir(const Environ& vars) {
  return env(vars, "KORVANE_POLICY_STORE", joinPath(korvaneStateDir(vars), "policy-store"));
}

// The callback holds `err` by reference, so the stream must outlive the FlagSet. Both callers keep
// the FlagSet local and receive the stream from outside.
void writeTo(FlagSet& fs, std::ostream& err) {
  fs.SetOutput([&err](std::string_view text) { err << text; });
}

// splitLeadingPositional lets the file stand before the flags: the arguments before the first one
// that begins with "-" are positional, the rest go to the flag parser.
struct Split {
  std::vector<std::string> positional;
  std::vector<std::string> flags;
};
// {"a.yaml", "-reason", "x"} splits into positional {"a.yaml"} and flags {"-reason", "x"}. Only
// the leading run is taken: a file named after the flags stays in `flags` and comes back through
// the parser's Args(). Empty `args` give two empty lists.
Split splitLeadingPositional(const std::vector<std::string>& args) {
  Split s;
  std::size_t i = 0;
  while (i < args.size() && !base::HasPrefix(args[i], "-")) s.positional.push_back(args[i++]);
  s.flags.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return s;
}

base::Status runPolicyApply(const std::vector<std::string>& args, const Environ& vars,
                            std::ostream& out, std::ostream& err) {
  FlagSet fs("policy apply", ErrorHandling::kContinueOnError);
  writeTo(fs, err);
  std::string dir, reason;
  fs.String(&dir, "policy-store", defaultPolicyStoreDir(vars), std::string(kApplyStoreUsage));
  fs.String(&reason, "reason", "",
            "reason recorded in the store's audit history (default: a generic CLI-apply note)");
  Split split = splitLeadingPositional(args);
  base::Status parsed = fs.Parse(split.flags);
  // Flushed before the check, so the parser's message is out on the failing path too.
  err.flush();
  if (!parsed) return parsed;
  std::vector<std::string> files = std::move(split.positional);
  // Names from both sides of the flags are counted together: `a.yaml -reason r b.yaml` gives two
  // files and is refused below instead of one being silently ignored.
  files.insert(files.end(), fs.Args().begin(), fs.Args().end());
  if (files.size() != 1) {
    return base::Fail("usage: quellor policy apply [-policy-store DIR] [-reason TEXT] <file>");
  }
  const std::string& file = files[0];

  // Read before the store is opened, so an unreadable file fails without a store directory being
  // created.
  base::Result<std::string> text = base::ReadFile(file);
  if (!text) return base::Fail(base::Errorf("read %s: %w", file, text.error()));
  // An empty store takes the file as its seed (version 1) before the commit below makes it
  // version 2, so the history shows both the creation and the operator's apply.
  base::Result<policystore::Opened> opened = policystore::Store::Open(dir, *text, {});
  // On an empty store an invalid policy fails here, as a bad seed. Once the store has a version,
  // the same file gets as far as Commit and is reported as rejected.
  if (!opened) return base::Fail(base::Errorf("open policy store %s: %w", dir, opened.error()));
  // Borrowed from `opened`, which must stay alive for as long as `store` is used.
  policystore::Store& store = *opened->store;
  // The commit takes the store directory's lock and first reads what other writers (a running
  // daemon) committed, so the new version is numbered after theirs.
  base::Result<policystore::VersionMeta> meta = store.Commit(
      *text, "cli", reason.empty() ? std::string_view("applied via `quellor policy apply`") : reason);
  if (!meta) return base::Fail(base::Wrap("rejected (store unchanged): ", meta.error()));
  // The version is already committed at this point; an error from here on is reported but does not
  // undo it.
  base::Result<policy::EnginePtr> engine = store.CurrentEngine();
  if (!engine) return base::Fail(base::Wrap("compile applied policy: ", engine.error()));
  out << base::Sprintf("applied %s -> policy store v%d (policy %q) at %s\n", file, meta->version,
                       policy::PolicyID(*engine), dir);
  out << "NOTE: an already-running daemon does not pick this up live \xE2\x80\x94 restart it to "
         "enforce this version.\n";
  return {};
}

// openExisting parses the flags of `show` and `history` and opens the store they name, refusing a
// directory without one before anything is created there.
base::Result<std::unique_ptr<policystore::Store>> openExisting(std::string_view name,
                                                               const std::vector<std::string>& args,
                                                               const Environ& vars,
                                                               std::ostream& err, std::string& dir) {
  FlagSet fs(std::string(name), ErrorHandling::kContinueOnError);
  writeTo(fs, err);
  // The parser writes into the caller's `dir`, which lets `show` print the directory that was
  // actually chosen.
  fs.String(&dir, "policy-store", defaultPolicyStoreDir(vars), std::string(kReadStoreUsage));
  base::Status parsed = fs.Parse(args);
  err.flush();
  if (!parsed) return std::unexpected(parsed.error());
  // Checked before the directory is looked at, so stray words are reported even when no store
  // exists there.
  if (!fs.Args().empty()) return base::Fail("unexpected arguments: " + base::Join(fs.Args(), " "));
  if (!policystore::Exists(dir)) {
    return base::Fail(base::Sprintf(
        "no policy store at %s yet (start the daemon once to seed it, or run `quellor policy apply "
        "<file>` to create one)",
        dir));
  }
  // The seed text plays no part here, because Exists has already found a store.
  base::Result<policystore::Opened> opened = policystore::Store::Open(dir, "", {});
  if (!opened) return base::Fail(base::Errorf("open policy store %s: %w", dir, opened.error()));
  // The move is spelled out because a member of a local variable is not moved implicitly on
  // return. The caller becomes the store's owner.
  return std::move(opened->store);
}

base::Status runPolicyShow(const std::vector<std::string>& args, const Environ& vars,
                           std::ostream& out, std::ostream& err) {
  std::string dir;
  base::Result<std::unique_ptr<policystore::Store>> store =
      openExisting("policy show", args, vars, err, dir);
  if (!store) return std::unexpected(store.error());
  // Obtained before the first line is printed, so a policy that does not compile leaves `out`
  // empty.
  base::Result<policy::EnginePtr> engine = (*store)->CurrentEngine();
  if (!engine) return base::Fail(base::Wrap("compile current policy: ", engine.error()));
  out << base::Sprintf("policy store: %s\n", dir);
  out << base::Sprintf("version:      v%d\n", (*store)->CurrentVersion());
  out << base::Sprintf("policy id:    %s\n", policy::PolicyID(*engine));
  // No line feed is added after the stored text, so the output ends exactly where the policy does.
  out << "---\n" << (*store)->CurrentYAML();
  return {};
}

base::Status runPolicyHistory(const std::vector<std::string>& args, const Environ& vars,
                              std::ostream& out, std::ostream& err) {
  std::string dir;
  base::Result<std::unique_ptr<policystore::Store>> store =
      openExisting("policy history", args, vars, err, dir);
  if (!store) return std::unexpected(store.error());
  for (const policystore::VersionMeta& m : (*store)->History()) {
    // The widths are minimums: a longer author pushes the row out and is not cut. A UTC time to
    // the second, such as 2024-01-02T03:04:05Z, has 20 characters and is padded to 24.
    out << base::Sprintf("v%-4d %-24s author=%-12s parent=%-4d %s\n", m.version,
                         base::FormatRFC3339(m.at.UTC()), m.author, m.parent, m.reason);
  }
  return {};
}

}  // namespace

base::Status runPolicyCmd(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
  return runPolicyCmd(args, RealEnviron(), out, err);
}

base::Status runPolicyCmd(const std::vector<std::string>& args, const Environ& vars,
                          std::ostream& out, std::ostream& err) {
  // Must come first: args[0] and begin() + 1 below both need at least one element.
  if (args.empty()) {
    return base::Fail("usage: quellor policy apply <file> | show | history  [-policy-store DIR] ...");
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "apply") return runPolicyApply(rest, vars, out, err);
  if (args[0] == "show") return runPolicyShow(rest, vars, out, err);
  if (args[0] == "history") return runPolicyHistory(rest, vars, out, err);
  return base::Fail(
      base::Sprintf("unknown policy subcommand %q (want apply | show | history)", args[0]));
}

}  // namespace korvane::cmd
