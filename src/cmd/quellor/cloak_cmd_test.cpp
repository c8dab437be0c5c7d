#include "cmd/quellor/cloak_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "cloaking/vault.h"

namespace korvane::cmd {
namespace {

// Every case runs in an empty working directory of its own, where `cloak` keeps its files by
// default; KORVANE_HOME points elsewhere to show that the state directory is not used.
class CloakCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "cloak-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ + "/work";
    home_ = root_ + "/home";
    ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
    vars_["KORVANE_HOME"] = home_;
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }

  struct Ran {
    base::Status status;
    std::string out, err;
    std::string Error() const { return status ? "<success>" : status.error().message(); }
  };
  Ran Cloak(const std::vector<std::string>& args, std::string input = "") {
    std::map<std::string, std::string> vars = vars_;
    Environ environ = [vars](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(std::string(key));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    agenthook::StringReader in(std::move(input));
    std::ostringstream out, err;
    Ran r;
    r.status = runCloak(args, environ, in, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The names in a directory, sorted.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // What a placeholder resolves to in the vault of the working directory's files.
  static std::string Resolve(const std::string& name, const std::string& store = "cloak-secrets.json",
                             const std::string& key = "korvane-cloak.key") {
    auto vault = cloaking::Vault::Open(store, key);
    if (!vault) return "<open failed: " + vault.error().message() + ">";
    return (*vault)->Resolve(cloaking::Placeholder(name)).text;
  }
  static std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    return text ? *text : "<unreadable>";
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string root_, work_, home_;
  std::filesystem::path previous_;
  std::map<std::string, std::string> vars_;
};

constexpr std::string_view kPrompt = "paste the value, then EOF (Ctrl-D / Ctrl-Z):\n";

TEST_F(CloakCmdTest, NoArgumentsIsTheUsageAndTouchesNothing) {
  Ran r = Cloak({});
  EXPECT_EQ(r.Error(),
            "usage: quellor cloak add|list|remove [-cloak-store path] [-cloak-key path] <name>  "
            "(flags MUST come before <name>)");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Entries(work_).empty());
  EXPECT_TRUE(Entries(home_).empty());
}

TEST_F(CloakCmdTest, ListOnANewVaultCreatesTheKeyInTheWorkingDirectory) {
  Ran r = Cloak({"list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "(no secrets registered)\n");
  EXPECT_EQ(r.err, "");
  // Only the key: listing writes no store. The state directory is not the default.
  EXPECT_EQ(Entries(work_), std::vector<std::string>{"korvane-cloak.key"});
  EXPECT_TRUE(Entries(home_).empty());
  EXPECT_EQ(Mode(work_ + "/korvane-cloak.key"), 0600);
  std::string key = Read(work_ + "/korvane-cloak.key");
  while (!key.empty() && (key.back() == '\n')) key.pop_back();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

  // The key is reused, never replaced.
  const std::string before = Read(work_ + "/korvane-cloak.key");
  ASSERT_TRUE(Cloak({"list"}).status);
  EXPECT_EQ(Read(work_ + "/korvane-cloak.key"), before);
}

TEST_F(CloakCmdTest, AddStoresThePipedValueSealedAndShowsOnlyThePlaceholder) {
  // Only the trailing line breaks go: the leading blank and the trailing blank and tab stay.
  const std::string kValue = " sk-live-7f3a\tq9 \t";
  Ran r = Cloak({"add", "openai"}, kValue + "\r\n\r\n\n");
  ASSERT_TRUE(r.status) << r.Error();
  // The store written is named: by default it is the working directory's, not the node's.
  const std::string kStoreLine = "store: " + work_ + "/cloak-secrets.json\n";
  EXPECT_EQ(r.out, "registered @@SECRET:openai@@ (value stored sealed; never echoed)\n" + kStoreLine);
  EXPECT_EQ(r.err, kPrompt);
  EXPECT_EQ(Resolve("openai"), kValue);
  EXPECT_EQ(Entries(work_), (std::vector<std::string>{"cloak-secrets.json", "korvane-cloak.key"}));
  EXPECT_EQ(Read("cloak-secrets.json").find("sk-live"), std::string::npos);

  // A second name, then the first one again with a new value: replaced, same line.
  ASSERT_TRUE(Cloak({"add", "github"}, "ghp_abc").status);
  r = Cloak({"add", "openai"}, "sk-live-second\n");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "registered @@SECRET:openai@@ (value stored sealed; never echoed)\n" + kStoreLine);
  EXPECT_EQ(Resolve("openai"), "sk-live-second");

  r = Cloak({"list", "ignored", "words"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "@@SECRET:github@@\n@@SECRET:openai@@\n");
  for (const std::string& text : {r.out, r.err, Read("cloak-secrets.json")}) {
    EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
    EXPECT_EQ(text.find("ghp_abc"), std::string::npos) << text;
  }

  r = Cloak({"remove", "github"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "removed @@SECRET:github@@\n");
  EXPECT_EQ(Cloak({"list"}).out, "@@SECRET:openai@@\n");
}

TEST_F(CloakCmdTest, FromFileTakesTheWholeFileAndPromptsNothing) {
  ASSERT_TRUE(base::WriteFileMode(root_ + "/value", "\n  line one\nline two  \n\r\n", 0600));
  Ran r = Cloak({"add", "-from-file", root_ + "/value", "multi"}, "stdin is not read");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Resolve("multi"), "\n  line one\nline two  ");

  r = Cloak({"add", "-from-file", root_ + "/missing", "x"});
  EXPECT_EQ(r.Error().rfind("read value: open " + root_ + "/missing: ", 0), 0u) << r.Error();
}

TEST_F(CloakCmdTest, EnvironmentAndFlagsNameTheFiles) {
  const std::string state = home_ + "/vault";
  vars_["KORVANE_CLOAK_STORE"] = state + "/secrets.json";
  vars_["KORVANE_CLOAK_KEY"] = state + "/master.key";
  Ran added = Cloak({"add", "db"}, "pw-from-env\n");
  ASSERT_TRUE(added.status) << added.Error();
  EXPECT_EQ(added.out, "registered @@SECRET:db@@ (value stored sealed; never echoed)\nstore: " +
                           state + "/secrets.json\n");
  EXPECT_EQ(Resolve("db", state + "/secrets.json", state + "/master.key"), "pw-from-env");
  EXPECT_EQ(Mode(state), 0700);
  EXPECT_TRUE(Entries(work_).empty());

  // Flags win over the variables; both dashes work.
  Ran r = Cloak({"list", "--cloak-store", root_ + "/other.json", "-cloak-key=" + root_ + "/other.key"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "(no secrets registered)\n");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/other.key"));
  // A blank variable counts as unset.
  vars_["KORVANE_CLOAK_STORE"] = "  ";
  vars_["KORVANE_CLOAK_KEY"] = "";
  ASSERT_TRUE(Cloak({"list"}).status);
  EXPECT_TRUE(std::filesystem::exists(work_ + "/korvane-cloak.key"));
}

TEST_F(CloakCmdTest, ArgumentAndValueErrors) {
  const std::string kAddUsage =
      "usage: quellor cloak add [flags] <name>  (value read from stdin, or -from-file; flags MUST "
      "come before <name>)";
  const std::string kRemoveUsage =
      "usage: quellor cloak remove [flags] <name>  (flags MUST come before <name>)";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Flag parsing stops at the name, so a flag after it is a second positional argument.
      {{"add", "n", "-from-file", "/etc/hostname"}, "v", kAddUsage},
      {{"add"}, "v", kAddUsage},
      {{"add", "a", "b"}, "v", kAddUsage},
      {{"remove"}, "", kRemoveUsage},
      {{"remove", "a", "b"}, "", kRemoveUsage},
      {{"remove", "never-added"}, "", "cloaking: no such secret"},
      {{"add", "blank"}, "\r\n\n\r", "empty value"},
      {{"add", "blank"}, "", "empty value"},
      {{"add", "a@@b"}, "v", "cloaking: invalid secret name"},
      {{"add", ""}, "v", "cloaking: invalid secret name"},
      {{"frob"}, "", "unknown cloak subcommand \"frob\" (want add | list | remove)"},
      {{"LIST"}, "", "unknown cloak subcommand \"LIST\" (want add | list | remove)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Cloak(c.args, c.input);
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(r.out, "");
  }
  // Some of them opened the vault (the key exists) but none stored anything.
  EXPECT_EQ(Entries(work_), std::vector<std::string>{"korvane-cloak.key"});
}

// What can be refused without the vault is refused before it is opened, so that a mistyped word
// or a help request leaves no key file behind.
TEST_F(CloakCmdTest, RefusalsThatNeedNoVaultCreateNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"frob"},   {"LIST"},       {"-h"},       {"--help"},
      {"add"},    {"add", "a", "b"}, {"remove"}, {"remove", "-h"},
      {"add", "-cloak-store", "", "x"},  // a vault in memory: the value would be lost on exit
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Ran r = Cloak(args, "value");
    EXPECT_FALSE(r.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Entries(work_).empty());
    EXPECT_TRUE(Entries(home_).empty());
  }
  EXPECT_EQ(Cloak({"add", "-cloak-store", "", "x"}, "value").Error(),
            "-cloak-store is empty: there is no store to write the change to");
}

TEST_F(CloakCmdTest, FlagErrorsAreWrittenByTheParserBeforeTheVaultIsOpened) {
  Ran r = Cloak({"list", "-bogus"});
  EXPECT_EQ(r.Error(), "flag provided but not defined: -bogus");
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of cloak:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  -cloak-key string\n    \tvault master key path (must match the running "
                       "node's -cloak-key) (default \"korvane-cloak.key\")\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  -from-file string\n    \tread the value from this file instead of stdin "
                       "(add only)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(Entries(work_).empty());

  r = Cloak({"add", "-h"});
  EXPECT_EQ(r.Error(), "flag: help requested");
  EXPECT_EQ(r.err.rfind("Usage of cloak:\n", 0), 0u) << r.err;
  EXPECT_TRUE(Entries(work_).empty());
}

TEST_F(CloakCmdTest, AnUnusableKeyFileIsRefusedAndKept) {
  ASSERT_TRUE(base::WriteFileMode(work_ + "/korvane-cloak.key", "not a key\n", 0600));
  Ran r = Cloak({"add", "x"}, "value");
  EXPECT_EQ(r.Error().rfind("open vault: cloaking: key: ", 0), 0u) << r.Error();
  EXPECT_EQ(Read(work_ + "/korvane-cloak.key"), "not a key\n");
  EXPECT_EQ(r.err, "");  // refused before the value is asked for
}

}  // namespace
}  // namespace korvane::cmd
