/*
 * Checks that `install-hooks` writes the right settings file for each agent, reports it in exact
 * words, and leaves the file alone when it refuses. The fixture supplies a temporary home
 * directory and a listening stub node; Install runs the subcommand with them, and Read fetches a
 * file back for comparison. Since the node listens by default, the unreachable-node warning
 * appears only in the test that points KORVANE_URL at a closed port. The last test calls the
 * URL-to-address step and the TCP probe directly, without the fixture.
 */
#include "cmd/quellor/install_hooks_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agenthook/stub_node_testing.h"
#include "base/files.h"

namespace korvane::cmd {
namespace {

using agenthook::testing::ClosedLoopbackURL;
using agenthook::testing::StubNode;

// Passed in as the path of the running executable. It need not exist for the tests to hold; it is
// looked for as text in the written hook command.
constexpr const char* kExe = "/opt/korvane/bin/quellor";

class InstallHooksCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/install-hooks-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The subcommand takes the home directory as an argument, so pointing it here keeps the tests
    // away from the real settings of whoever runs them.
    home_ = tmpl;
    vars_["KORVANE_URL"] = node_.URL();
  }
  void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

  struct Ran {
    base::Status status;
    std::string out, err;
  };
  // Builds the environment from a copy of vars_ alone; a key that is not in the map reads as
  // unset, whatever the real environment holds.
  Ran Install(const std::vector<std::string>& args) {
    std::map<std::string, std::string> vars = vars_;
    Environ environ = [vars](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(std::string(key));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    std::ostringstream out, err;
    Ran r;
    r.status = runInstallHooks(args, environ, kExe, home_, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  std::string Read(const std::string& rel) {
    auto r = base::ReadFile(home_ + "/" + rel);
    // A file that cannot be read yields a marker instead of failing, so a comparison with expected
    // content fails visibly and an empty file is not mistaken for an absent one.
    return r ? *r : "<missing>";
  }

  StubNode node_;  // something listening where KORVANE_URL points
  std::string home_;
  std::map<std::string, std::string> vars_;
};

TEST_F(InstallHooksCmdTest, InstallsEachAgentAndSaysSo) {
  // The typed " Claude " is reported as "claude": the output uses the trimmed, lower-case name.
  Ran claude = Install({"-agent", " Claude "});
  ASSERT_TRUE(claude.status) << claude.status.error().message();
  EXPECT_EQ(claude.out, "Hook installed for claude (" + home_ +
                            "/.claude/settings.json).\n"
                            "The console opens when a new session starts. Set KORVANE_NO_DASHBOARD=1 to stop that.\n"
                            "Restart the agent for this to take effect.\n");
  EXPECT_EQ(claude.err, "");
  // Kept whole, so that the second installation can be compared with it byte for byte; a
  // duplicated entry or a changed layout would show up there.
  const std::string settings = Read(".claude/settings.json");
  EXPECT_NE(settings.find("\"PreToolUse\""), std::string::npos);
  EXPECT_NE(settings.find("\"--if-running\""), std::string::npos);

  // Installing again writes nothing and says the same.
  Ran again = Install({"--agent=claude"});
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.out, claude.out);
  EXPECT_EQ(Read(".claude/settings.json"), settings);

  Ran codex = Install({"-agent", "codex"});
  ASSERT_TRUE(codex.status);
  // The line about the console belongs to claude alone, the one agent that also gets a
  // session-start entry.
  EXPECT_EQ(codex.out, "Hook installed for codex (" + home_ +
                           "/.codex/hooks.json).\nRestart the agent for this to take effect.\n");
  Ran cursor = Install({"-agent", "CURSOR"});
  ASSERT_TRUE(cursor.status);
  EXPECT_EQ(cursor.out, "Hook installed for cursor (" + home_ +
                            "/.cursor/hooks.json).\nRestart the agent for this to take effect.\n");
  // The stored command joins the executable's path with the arguments that the `hook` subcommand
  // parses, so a renamed flag or subcommand has to change on both sides.
  EXPECT_NE(Read(".cursor/hooks.json").find("\"/opt/korvane/bin/quellor hook --agent cursor\""), std::string::npos);
}

// The exact text on both streams matters here: the success message stays complete on standard
// output, and the warning goes to the error stream with the URL as it was configured.
TEST_F(InstallHooksCmdTest, UnreachableNodeIsAWarningOnly) {
  const std::string closed = ClosedLoopbackURL();
  vars_["KORVANE_URL"] = closed;
  Ran r = Install({"-agent", "codex"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, "Hook installed for codex (" + home_ +
                       "/.codex/hooks.json).\nRestart the agent for this to take effect.\n");
  EXPECT_EQ(r.err, "\nWARNING: no Korvane daemon is answering at " + closed +
                       ".\n"
                       "Until one is, every tool call passes through UNENFORCED \xE2\x80\x94 the hook fails\n"
                       "open on purpose, so a stopped daemon cannot break your agent.\n"
                       "Start one with:  korvane up\n");
}

TEST_F(InstallHooksCmdTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // " Gemini" keeps its leading space in the message because the error quotes the raw flag value.
  // "now" is rejected although the agent is valid, since extra arguments are checked first.
  const std::vector<Case> cases = {
      {{}, "--agent is required (supported: claude, codex, cursor)"},
      {{"-agent", " Gemini"}, R"(unsupported agent " Gemini" (supported: claude, codex, cursor))"},
      {{"-agent", "codex", "now"}, "unexpected arguments: now"},
      {{"-force"}, "flag provided but not defined: -force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Ran r = Install(c.args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  // A refusal ends the subcommand with the installer's error, the file untouched.
  ASSERT_TRUE(base::MkdirAll(home_ + "/.claude", 0700));
  // The JSON is well formed, but "hooks" is an array where an object is needed, so the installer
  // has nowhere to put its entry.
  ASSERT_TRUE(base::WriteFileMode(home_ + "/.claude/settings.json", R"({"hooks":[]})", 0644));
  Ran refused = Install({"-agent", "claude"});
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message(), R"(Claude settings "hooks" must be a JSON object (left unchanged))");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(Read(".claude/settings.json"), R"({"hooks":[]})");

  // A SessionStart that no entry can join: the PreToolUse entry is not written either, so the
  // file that is said to be left unchanged is.
  for (const std::string file : {R"({"hooks":{"SessionStart":null}})",
                                 R"({"hooks":{"PreToolUse":[],"SessionStart":{"startup":1}}})"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(base::WriteFileMode(home_ + "/.claude/settings.json", file, 0644));
    Ran half = Install({"-agent", "claude"});
    ASSERT_FALSE(half.status);
    EXPECT_EQ(half.status.error().message(),
              R"(Claude settings hook "SessionStart" must be a JSON array (left unchanged))");
    EXPECT_EQ(half.out, "");
    EXPECT_EQ(Read(".claude/settings.json"), file);
  }
}

TEST(DataPlaneReachableTest, DialsTheURLsHostAndDefaultPort) {
  struct Case {
    std::string raw;
    std::optional<std::string> address;
  };
  // Any scheme other than https gets port 80, as ws shows, and the scheme is compared without
  // regard to case. An IPv6 host keeps its brackets when the port is added. Text without a scheme,
  // such as "localhost:8080", gives no address even though it looks like one.
  const std::vector<Case> cases = {
      {"https://node.example", "node.example:443"},
      {"HTTPS://node.example", "node.example:443"},
      {"http://node.example", "node.example:80"},
      {"ws://node.example", "node.example:80"},
      {"http://node.example:", "node.example:80"},
      {"  http://127.0.0.1:9090/x  ", "127.0.0.1:9090"},
      {"http://[::1]", "[::1]:80"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"127.0.0.1:8080", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(dataPlaneDialAddress(c.raw), c.address);
  }

  StubNode node;
  // Far more generous than the subcommand's own 1.5 seconds, so a busy machine does not turn a
  // listening node into a failure.
  const auto timeout = std::chrono::seconds(10);
  EXPECT_TRUE(dataPlaneReachable(node.URL(), timeout));
  EXPECT_FALSE(dataPlaneReachable(ClosedLoopbackURL(), timeout));
  // A bare host and port names no host to dial, even where something listens.
  EXPECT_FALSE(dataPlaneReachable(node.URL().substr(7), timeout));
}

}  // namespace
}  // namespace korvane::cmd
