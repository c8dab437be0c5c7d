/*
 * Runs the `hook` subcommand in process against a stub HTTP node and checks its status, its two
 * output streams and the credentials the node received. The fixture gives a test its own temporary
 * state directory, a node that allows the call and a map of variables, which Hook turns into the
 * environment runHook reads. A test first changes the map, the token files or the node's reply,
 * then calls Hook, then looks at LastCredential or the request list. Because the hook also
 * succeeds when it fails open, a true status alone does not show that the node was asked.
 */
#include "cmd/quellor/hook_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agenthook/stub_node_testing.h"
#include "base/files.h"

namespace korvane::cmd {
namespace {

using agenthook::testing::StubNode;
using agenthook::testing::StubReply;

// Hook's default input. The codex runs use it too, since they differ from the claude runs in the
// expected output and not in the document.
constexpr std::string_view kClaudeDocument =
    R"({"session_id":"s-1","hook_event_name":"PreToolUse","cwd":"/w","tool_name":"Bash","tool_input":{"command":"ls"}})";
// The cursor runs need their own document: the command sits at the top level here, not under
// tool_input, and the event has another name.
constexpr std::string_view kCursorDocument =
    R"({"conversation_id":"c-1","hook_event_name":"beforeShellExecution","command":"ls","cwd":"/w"})";

class HookCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/hook-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    state_ = tmpl;
    // Keeps the token lookup inside the temporary directory: without KORVANE_AGENT_TOKEN_FILE, the
    // durable token is read from state_ + "/korvane-agent-token".
    vars_["KORVANE_HOME"] = state_;
    node_.SetReply({200, R"({"decision":"allow","reason":"ok"})"});
    vars_["KORVANE_URL"] = node_.URL();
  }
  void TearDown() override { std::system(("rm -rf '" + state_ + "'").c_str()); }

  struct Ran {
    base::Status status;
    std::string out, err;
  };
  Ran Hook(const std::vector<std::string>& args, std::string_view input = kClaudeDocument) {
    // The lambda holds its own copy of the map and answers nullopt for a missing key, so variables
    // set in the shell that runs the tests cannot change a result.
    std::map<std::string, std::string> vars = vars_;
    Environ environ = [vars](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(std::string(key));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    agenthook::StringReader in{std::string(input)};
    std::ostringstream out, err;
    Ran r;
    r.status = runHook(args, environ, in, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // The credential headers of the last request the node received.
  std::string LastCredential() {
    auto requests = node_.Requests();
    if (requests.empty()) return "<no request>";
    const auto& h = requests.back().headers;
    // Both headers are joined into one string, so an equality check on one of them also proves
    // that the other was not sent.
    std::string s;
    if (h.Has("Authorization")) s += "Authorization=" + std::string(h.Get("Authorization"));
    if (h.Has("X-Korvane-Principal")) s += "Principal=" + std::string(h.Get("X-Korvane-Principal"));
    return s;
  }

  // GoogleTest builds a new fixture object for each test, so the request list starts empty and the
  // counts below cover one test's runs.
  StubNode node_;
  std::string state_;
  std::map<std::string, std::string> vars_;
};

TEST_F(HookCmdTest, ArgumentErrorsEndWithoutOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The unsupported-agent message quotes the flag as typed, with its capital and trailing space,
  // although matching uses the trimmed lower-case name. Extra arguments are reported before the
  // agent is looked at, and a help request is an error like the others.
  const std::vector<Case> cases = {
      {{}, "--agent is required (supported: claude, codex, cursor)"},
      {{"-agent", "  "}, "--agent is required (supported: claude, codex, cursor)"},
      {{"--agent=Gemini "}, R"(unsupported agent "Gemini " (supported: claude, codex, cursor))"},
      {{"-agent", "claude", "extra", "words"}, "unexpected arguments: extra words"},
      {{"-agent", "claude", "-nope"}, "flag provided but not defined: -nope"},
      {{"-h"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Ran r = Hook(c.args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // The URL is not checked while the flags are parsed; the adapter rejects it. The request check
  // that follows covers the table's runs as well, so no argument error reached the node.
  Ran bad_url = Hook({"-agent", "claude", "-url", "http://[::1"});
  ASSERT_FALSE(bad_url.status);
  EXPECT_TRUE(bad_url.status.error().message().starts_with("parse ")) << bad_url.status.error().message();
  EXPECT_TRUE(node_.Requests().empty());
}

TEST_F(HookCmdTest, AgentSelectsProtocolAndDefaultPrincipal) {
  // The name is trimmed and lower-cased before it is matched, so " Claude " selects claude.
  Ran claude = Hook({"-agent", " Claude "});
  ASSERT_TRUE(claude.status) << claude.status.error().message();
  EXPECT_EQ(claude.out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\","
            "\"permissionDecisionReason\":\"ok\"}}\n");
  EXPECT_EQ(claude.err, "");
  EXPECT_EQ(LastCredential(), "Principal=claude-code");

  // Codex takes an allowance only as the bare event object.
  Ran codex = Hook({"--agent", "codex"});
  ASSERT_TRUE(codex.status) << codex.status.error().message();
  EXPECT_EQ(codex.out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"}}\n");
  EXPECT_EQ(LastCredential(), "Principal=codex");

  Ran cursor = Hook({"-agent=CURSOR"}, kCursorDocument);
  ASSERT_TRUE(cursor.status);
  EXPECT_EQ(cursor.out, "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(LastCredential(), "Principal=cursor");

  // A given principal replaces the per-agent default and is trimmed first: "  ops-bot " is sent as
  // "ops-bot".
  ASSERT_TRUE(Hook({"-agent", "codex", "-principal", "  ops-bot "}).status);
  EXPECT_EQ(LastCredential(), "Principal=ops-bot");

  // -url wins over KORVANE_URL; trailing slashes do not change the route.
  vars_["KORVANE_URL"] = agenthook::testing::ClosedLoopbackURL();
  // Had the closed address been used, the hook would have failed open and still returned success.
  // The fifth request is the real evidence: claude, codex, cursor, codex with a principal, and
  // this run.
  ASSERT_TRUE(Hook({"-agent", "claude", "-url", node_.URL() + "//"}).status);
  auto requests = node_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests.back().target, "/hook/pretooluse");
}

// The steps build on each other: the token file written early stays in place, so each later source
// has to win over it or fall back to it.
TEST_F(HookCmdTest, TokenSources) {
  // No token anywhere: trusted-header authentication.
  ASSERT_TRUE(Hook({"-agent", "claude"}).status);
  EXPECT_EQ(LastCredential(), "Principal=claude-code");

  // The daemon's durable token file, written as the token and a line feed.
  ASSERT_TRUE(base::WriteFileMode(state_ + "/korvane-agent-token", "tok-file\n", 0600));
  // Once a token is found, the principal is not sent, not even one given by flag.
  ASSERT_TRUE(Hook({"-agent", "claude", "-principal", "ignored"}).status);
  EXPECT_EQ(LastCredential(), "Authorization=Bearer tok-file");

  // A blank KORVANE_TOKEN counts as unset.
  vars_["KORVANE_TOKEN"] = "   ";
  ASSERT_TRUE(Hook({"-agent", "claude"}).status);
  EXPECT_EQ(LastCredential(), "Authorization=Bearer tok-file");

  vars_["KORVANE_TOKEN"] = " tok-env ";
  ASSERT_TRUE(Hook({"-agent", "claude"}).status);
  EXPECT_EQ(LastCredential(), "Authorization=Bearer tok-env");

  // KORVANE_TOKEN is just the default of -token, so a given flag replaces it. The value is
  // trimmed, which drops the line feed that could not stand in a header.
  ASSERT_TRUE(Hook({"-agent", "claude", "-token", "  tok-flag\n"}).status);
  EXPECT_EQ(LastCredential(), "Authorization=Bearer tok-flag");

  // A blank -token falls back to the file, found through KORVANE_AGENT_TOKEN_FILE.
  vars_.erase("KORVANE_TOKEN");
  ASSERT_TRUE(base::WriteFileMode(state_ + "/other-token", "  tok-other\n", 0600));
  vars_["KORVANE_AGENT_TOKEN_FILE"] = state_ + "/other-token";
  // The first token file still exists, so getting tok-other shows that KORVANE_AGENT_TOKEN_FILE
  // takes precedence over the state directory.
  ASSERT_TRUE(Hook({"-agent", "claude", "-token", " "}).status);
  EXPECT_EQ(LastCredential(), "Authorization=Bearer tok-other");
}

TEST_F(HookCmdTest, UnreadableTokenFileWarnsAndUsesThePrincipal) {
  ASSERT_TRUE(base::MkdirAll(state_ + "/korvane-agent-token", 0700));  // not a file: reading it fails
  Ran r = Hook({"-agent", "cursor"}, kCursorDocument);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "{\"permission\":\"allow\"}\n");
  const std::string prefix = "KORVANE WARNING: cannot read durable agent token " + state_ +
                             "/korvane-agent-token; trying trusted-header authentication: ";
  // The rest of the line is the system's error text, so just the prefix is compared. The next
  // check finds the first line feed at the very end, which makes the warning a single line.
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  EXPECT_EQ(LastCredential(), "Principal=cursor");
}

TEST_F(HookCmdTest, TokenFileWithAHeaderLineIsNeverSent) {
  // Trimming removes white space at the ends only, so the CR LF inside the content survives into
  // the token. The request must then fail before it is sent: the hook fails open, the node sees
  // nothing, and the warning must not repeat the token.
  ASSERT_TRUE(base::WriteFileMode(state_ + "/korvane-agent-token", "tok\r\nX-Korvane-Principal: admin\n", 0600));
  Ran r = Hook({"-agent", "claude"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("KORVANE WARNING: local daemon unreachable; failing open: ")) << r.err;
  EXPECT_EQ(r.err.find("tok"), std::string::npos);
  EXPECT_TRUE(node_.Requests().empty());
}

TEST_F(HookCmdTest, SlowNodeFailsOpenAfterTheTimeLimit) {
  // The answer is held back for 60 seconds, far beyond the hook's limit of 5. It is a denial, so
  // the empty output also shows that a late decision is not applied.
  node_.SetReply({200, R"({"decision":"deny"})", std::chrono::seconds(60)});
  const auto start = std::chrono::steady_clock::now();
  Ran r = Hook({"-agent", "claude"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("KORVANE WARNING: local daemon unreachable; failing open: ")) << r.err;
  EXPECT_NE(r.err.find("Client.Timeout"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  // The hook gave up on its own time limit, not on the node's answer.
  EXPECT_LT(took, std::chrono::seconds(50));
  // The request did arrive, so the time ran out waiting for the answer and not while connecting,
  // and the hook did not try again.
  EXPECT_EQ(node_.Requests().size(), 1u);
}

}  // namespace
}  // namespace korvane::cmd
