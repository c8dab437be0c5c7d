#include "cmd/quellor/cloak_cmd.h"

#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cloaking/vault.h"
#include "cmd/quellor/config.h"
#include "cmd/quellor/flags.h"

namespace korvane::cmd {

namespace {

constexpr std::string_view kUsage =
    "usage: quellor cloak add|list|remove [-cloak-store path] [-cloak-key path] <name>  (flags MUST "
    "come before <name>)";
constexpr std::string_view kRemoveUsage =
    "usage: quellor cloak remove [flags] <name>  (flags MUST come before <name>)";
constexpr std::string_view kAddUsage =
    "usage: quellor cloak add [flags] <name>  (value read from stdin, or -from-file; flags MUST come "
    "before <name>)";

// readValue is the secret for `add`: the whole file when one is named, else standard input to its
// end after a prompt. Only trailing line breaks go, so a value keeps any blanks it was given.
base::Result<std::string> readValue(const std::string& from_file, agenthook::Reader& in,
                                    std::ostream& err) {
  base::Result<std::string> raw;
  if (!from_file.empty()) {
    raw = base::ReadFile(from_file);
  } else {
    err << "paste the value, then EOF (Ctrl-D / Ctrl-Z):\n";
    err.flush();
    raw = readAllInput(in);
  }
  if (!raw) return std::unexpected(base::Wrap("read value: ", raw.error()));
  raw->resize(base::TrimRight(*raw, "\r\n").size());
  return raw;
}

}  // namespace

base::Result<std::string> readAllInput(agenthook::Reader& in) {
  std::string all;
  char buf[16 * 1024];
  for (;;) {
    base::Result<std::size_t> n = in.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return all;
    all.append(buf, *n);
  }
}

base::Status runCloak(const std::vector<std::string>& args, agenthook::Reader& in, std::ostream& out,
                      std::ostream& err) {
  return runCloak(args, RealEnviron(), in, out, err);
}

base::Status runCloak(const std::vector<std::string>& args, const Environ& vars,
                      agenthook::Reader& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) return base::Fail(std::string(kUsage));
  const std::string& action = args[0];

  FlagSet fs("cloak", ErrorHandling::kContinueOnError);
  fs.SetOutput([&err](std::string_view text) { err << text; });
  std::string store_path, key_path, from_file;
  fs.String(&store_path, "cloak-store", env(vars, "KORVANE_CLOAK_STORE", "cloak-secrets.json"),
            "sealed credential store path (must match the running node's -cloak-store)");
  fs.String(&key_path, "cloak-key", env(vars, "KORVANE_CLOAK_KEY", "korvane-cloak.key"),
            "vault master key path (must match the running node's -cloak-key)");
  fs.String(&from_file, "from-file", "", "read the value from this file instead of stdin (add only)");
  base::Status parsed = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  err.flush();
  if (!parsed) return parsed;
  const std::vector<std::string>& rest = fs.Args();

  // Everything that can be refused without the vault is refused before it is opened: opening
  // makes the key file (and its directory) when there is none.
  if (action != "list" && action != "remove" && action != "add") {
    return base::Fail(
        base::Sprintf("unknown cloak subcommand %q (want add | list | remove)", action));
  }
  if (action == "remove" && rest.size() != 1) return base::Fail(std::string(kRemoveUsage));
  if (action == "add" && rest.size() != 1) return base::Fail(std::string(kAddUsage));
  // An empty store path is a vault in memory only: a change to it would be lost on exit.
  if (action != "list" && store_path.empty()) {
    return base::Fail("-cloak-store is empty: there is no store to write the change to");
  }

  base::Result<std::unique_ptr<cloaking::Vault>> vault = cloaking::Vault::Open(store_path, key_path);
  if (!vault) return base::Fail(base::Wrap("open vault: ", vault.error()));

  if (action == "list") {
    const std::vector<std::string> names = (*vault)->List();
    if (names.empty()) out << "(no secrets registered)\n";
    for (const std::string& name : names) out << cloaking::Placeholder(name) << '\n';
    return {};
  }
  if (action == "remove") {
    if (base::Status removed = (*vault)->Remove(rest[0]); !removed) return removed;
    out << "removed " << cloaking::Placeholder(rest[0]) << '\n';
    return {};
  }
  base::Result<std::string> value = readValue(from_file, in, err);
  if (!value) return std::unexpected(value.error());
  if (value->empty()) return base::Fail("empty value");
  if (base::Status added = (*vault)->Add(rest[0], *value); !added) return added;
  out << "registered " << cloaking::Placeholder(rest[0]) << " (value stored sealed; never echoed)\n";
  // The default store is a name in the working directory, not the node's: say which one this was.
  out << "store: " << absolutePath(store_path) << '\n';
  return {};
}

}  // namespace korvane::cmd
