/*
 * Drives the three hook adapters against a stub HTTP node and compares the requests they send and
 * the answers they print with exact expected text. A typical run feeds one agent document through
 * a Reader, lets the adapter post it, and collects the status and both output streams in a Ran.
 * The node's reply is set before the run and its recorded requests are read afterwards. Requests
 * pile up for the life of one StubNode, so tests index them in call order or compare counts.
 * Failure cases check that standard output stays empty and where the error shows up instead.
 */
#include "agenthook/hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "agenthook/stub_node_testing.h"
#include "net/client.h"

namespace korvane::agenthook {
namespace {

using testing::ClosedLoopbackURL;
using testing::StubNode;
using testing::StubReply;

// Picks the adapter that RunWith calls. The switch there has no default, so a new value needs its
// own case or no adapter runs at all.
enum class Protocol { kClaude, kCodex, kCursor };

// What one adapter call leaves behind. The texts are copies, since the string streams they come
// from end with RunWith.
struct Ran {
  base::Status status;
  std::string out;
  std::string err;
};

// Both streams are new for each call, so out and err hold the output of this run alone even when a
// test makes several runs against one node.
Ran RunWith(Protocol protocol, const Config& config, Reader& in) {
  std::ostringstream out, err;
  Ran r;
  switch (protocol) {
    case Protocol::kClaude:
      r.status = Run(config, in, out, err);
      break;
    case Protocol::kCodex:
      r.status = RunCodex(config, in, out, err);
      break;
    case Protocol::kCursor:
      r.status = RunCursor(config, in, out, err);
      break;
  }
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Overload for a fixed text. The adapter takes its Reader by reference, so the StringReader lives
// here until the run is over.
Ran RunWith(Protocol protocol, const Config& config, std::string input) {
  StringReader in(std::move(input));
  return RunWith(protocol, config, in);
}

// Leaves Token and Principal empty, which selects the principal header with the adapter's own
// default name. Tests that need other credentials set them on the returned copy.
Config ConfigFor(const std::string& endpoint) {
  Config c;
  c.Endpoint = endpoint;
  auto options = std::make_shared<net::ClientOptions>();
  // The default client has no overall time limit, so without this a stuck exchange would hang the
  // test instead of ending in a warning.
  options->timeout = std::chrono::seconds(5);
  c.Client = options;
  return c;
}

// What Claude Code writes before a tool call: the keys the adapter reads and the ones it ignores.
constexpr std::string_view kClaudeDocument =
    R"({"session_id":"sess-1","transcript_path":"/home/u/.claude/projects/p/sess-1.jsonl",)"
    R"("cwd":"/home/u/proj","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"description":"List <files> & more","command":"ls -la","timeout":120000.0,)"
    R"("nested":{"z":1e2,"a":[1.50,-0,12345678901234567890,1e-7,"\u00e9"]}}})";

// "workdir" stands before "command" here, so the expected body, with "command" first, shows that
// keys are sorted. The command is a list, which must pass through as one.
constexpr std::string_view kCodexDocument =
    R"({"session_id":"019a2b","transcript_path":null,"cwd":"/w","hook_event_name":"PreToolUse",)"
    R"("model":"gpt-5-codex","tool_name":"shell","tool_input":{"workdir":"/w","command":["bash","-lc","git status"]}})";

// Cursor gives no tool name and no arguments object; "command" and "cwd" sit at the top level and
// the adapter builds the arguments from them. The "&&" and "<done>" exercise the escaping in the
// request body.
constexpr std::string_view kCursorDocument =
    R"({"conversation_id":"conv-9","generation_id":"gen-3","hook_event_name":"beforeShellExecution",)"
    R"("workspace_roots":["/w"],"command":"rm -rf build && echo <done>","cwd":"/w"})";

TEST(HookTest, ClaudeDocumentBecomesOneRequestWithSortedDoubleArguments) {
  StubNode node;
  node.SetReply({200, R"({"decision":"allow"})"});
  // The two extra slashes must be dropped before the route is appended; otherwise the target
  // checked below would begin with "//".
  Ran r = RunWith(Protocol::kClaude, ConfigFor(node.URL() + "//"), std::string(kClaudeDocument));
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\"}}\n");

  auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/hook/pretooluse");
  EXPECT_EQ(q.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(q.headers.Get("X-Korvane-Session-Id"), "sess-1");
  EXPECT_EQ(q.headers.Get("X-Korvane-Principal"), "claude-code");
  // Without a token the principal header is the whole credential, so no Authorization header may
  // appear, not even an empty one.
  EXPECT_FALSE(q.headers.Has("Authorization"));
  EXPECT_EQ(q.body,
            R"({"tool":"Bash","arguments":{"command":"ls -la","description":"List \u003cfiles\u003e \u0026 more",)"
            R"("nested":{"a":[1.5,-0,12345678901234567000,1e-7,"é"],"z":100},"timeout":120000}})");
}

// Four runs share one node, so requests[0] to requests[3] follow the order of the calls: token,
// named principal, Cursor default, Codex default.
TEST(HookTest, CredentialsAreOneHeaderNeverBoth) {
  StubNode node;
  node.SetReply({200, R"({"decision":"allow"})"});

  Config with_token = ConfigFor(node.URL());
  with_token.Token = "tok-123";
  with_token.Principal = "ignored-with-a-token";
  // The Codex document goes to the Claude Code adapter on purpose of the shared protocol: both use
  // the same keys, so the session id and tool still come out.
  ASSERT_TRUE(RunWith(Protocol::kClaude, with_token, std::string(kCodexDocument)).status);

  Config named = ConfigFor(node.URL());
  named.Principal = "build-bot";
  ASSERT_TRUE(RunWith(Protocol::kCursor, named, std::string(kCursorDocument)).status);
  ASSERT_TRUE(RunWith(Protocol::kCursor, ConfigFor(node.URL()), std::string(kCursorDocument)).status);
  ASSERT_TRUE(RunWith(Protocol::kCodex, ConfigFor(node.URL()), std::string(kCodexDocument)).status);

  auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer tok-123");
  // The token wins although Principal is set as well; sending both would give the node two
  // identities for one request.
  EXPECT_FALSE(requests[0].headers.Has("X-Korvane-Principal"));
  EXPECT_EQ(requests[0].headers.Get("X-Korvane-Session-Id"), "019a2b");
  EXPECT_EQ(requests[0].body, R"({"tool":"shell","arguments":{"command":["bash","-lc","git status"],"workdir":"/w"}})");

  EXPECT_EQ(requests[1].headers.Get("X-Korvane-Principal"), "build-bot");
  EXPECT_FALSE(requests[1].headers.Has("Authorization"));
  EXPECT_EQ(requests[1].headers.Get("X-Korvane-Session-Id"), "conv-9");
  // "Shell" is the adapter's fixed tool name for this hook, as the document carries none.
  EXPECT_EQ(requests[1].body,
            R"({"tool":"Shell","arguments":{"command":"rm -rf build \u0026\u0026 echo \u003cdone\u003e","cwd":"/w"}})");
  EXPECT_EQ(requests[2].headers.Get("X-Korvane-Principal"), "cursor");
  EXPECT_EQ(requests[3].headers.Get("X-Korvane-Principal"), "codex");
}

TEST(HookTest, AbsentKeysSendNullArgumentsAndAnEmptySessionHeader) {
  StubNode node;
  node.SetReply({200, R"({"decision":"allow"})"});
  // A byte-order mark in front decodes like the same document without it.
  ASSERT_TRUE(RunWith(Protocol::kClaude, ConfigFor(node.URL()), "\xEF\xBB\xBF{\"tool_name\":\"Read\"}").status);
  // An explicit null counts as an absent key, not as a value of the wrong type; a string or a list
  // in its place is malformed input, as the fail-open table shows.
  ASSERT_TRUE(RunWith(Protocol::kClaude, ConfigFor(node.URL()), R"({"tool_name":"Read","tool_input":null})").status);
  ASSERT_TRUE(RunWith(Protocol::kCursor, ConfigFor(node.URL()), R"({"command":"ls"})").status);
  auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& q : requests) {
    // The header has to be present even with nothing to put in it. Presence is checked by itself,
    // so that the comparison with an empty value is not left to prove it.
    EXPECT_TRUE(q.headers.Has("X-Korvane-Session-Id"));
    EXPECT_EQ(q.headers.Get("X-Korvane-Session-Id"), "");
  }
  EXPECT_EQ(requests[0].body, R"({"tool":"Read","arguments":null})");
  EXPECT_EQ(requests[1].body, R"({"tool":"Read","arguments":null})");
  // A missing "cwd" is sent as an empty string, so the arguments object for Cursor has the same
  // two keys either way.
  EXPECT_EQ(requests[2].body, R"({"tool":"Shell","arguments":{"command":"ls","cwd":""}})");
}

// Each reply is put to all three adapters, because the same decision is answered differently by
// each. An escalation, for instance, is "ask" for Claude Code and Cursor but a denial for Codex.
TEST(HookTest, DecisionMapping) {
  // The decision sits inside "korvane" with none at the top level, so the adapters must fall back
  // to the nested object to find it and its reason.
  const std::string block_deny =
      R"({"korvane":{"decision":"deny","reason":"secrets leave <here>","policy_id":"p1","rule_id":"r1",)"
      R"("event_id":"e1","data_classes":["secret"],"fail_closed":false}})";
  struct Case {
    int status;
    std::string body;
    // A fragment without a leading comma or closing braces; the loop splices it into the fixed
    // frame.
    std::string claude;  // hookSpecificOutput members after hookEventName
    std::string cursor;  // the whole Cursor answer object
    // Codex's members after hookEventName, where they differ from Claude Code's. Codex runs the tool
    // whose hook answers "allow", "ask" or a denial without a reason (as a failed hook).
    std::optional<std::string> codex = std::nullopt;
  };
  const std::string auth401 = "Korvane authentication failed with HTTP 401; refresh the hook token";
  const std::string auth407 = "Korvane authentication failed with HTTP 407; refresh the hook token";
  // An unset codex field means the same members as Claude Code, while an empty string means none
  // at all. A redact decision is answered as a denial. A reason on an allowed call reaches Claude
  // Code but not Cursor. Codex needs a reason with every denial, so a bare deny or escalate gets
  // "blocked by Korvane policy". Apart from 401 and 407 the status does not decide: the 403 row is
  // judged by its body just as the 200 rows are.
  const std::vector<Case> cases = {
      {200, R"({"decision":"allow"})", R"("permissionDecision":"allow")", R"({"permission":"allow"})", ""},
      {200, R"({"decision":"allow","reason":"fine"})", R"("permissionDecision":"allow","permissionDecisionReason":"fine")",
       R"({"permission":"allow"})", ""},
      {200, R"({"decision":"deny","reason":"no"})", R"("permissionDecision":"deny","permissionDecisionReason":"no")",
       R"({"permission":"deny","user_message":"no","agent_message":"no"})"},
      {200, R"({"decision":"redact","reason":"pii"})", R"("permissionDecision":"deny","permissionDecisionReason":"pii")",
       R"({"permission":"deny","user_message":"pii","agent_message":"pii"})"},
      {200, R"({"decision":"escalate","reason":"needs a human","event_id":"e2"})",
       R"("permissionDecision":"ask","permissionDecisionReason":"needs a human")",
       R"({"permission":"ask","user_message":"needs a human","agent_message":"needs a human"})",
       R"("permissionDecision":"deny","permissionDecisionReason":"needs a human")"},
      {200, R"({"decision":"escalate"})", R"("permissionDecision":"ask")", R"({"permission":"ask"})",
       R"("permissionDecision":"deny","permissionDecisionReason":"blocked by Korvane policy")"},
      {200, R"({"decision":"deny"})", R"("permissionDecision":"deny")", R"({"permission":"deny"})",
       R"("permissionDecision":"deny","permissionDecisionReason":"blocked by Korvane policy")"},
      // The top-level decision wins over the nested one.
      {200, R"({"decision":"allow","korvane":{"decision":"deny","reason":"x"}})", R"("permissionDecision":"allow")",
       R"({"permission":"allow"})", ""},
      // A denial's block object.
      {403, block_deny,
       R"("permissionDecision":"deny","permissionDecisionReason":"secrets leave \u003chere\u003e")",
       R"({"permission":"deny","user_message":"secrets leave \u003chere\u003e","agent_message":"secrets leave \u003chere\u003e"})"},
      // Only the first value of the answer is read.
      {200, "{\"decision\":\"allow\"}\nnot json", R"("permissionDecision":"allow")", R"({"permission":"allow"})", ""},
      // Authentication failures deny whatever the body says.
      {401, R"({"decision":"allow"})", R"("permissionDecision":"deny","permissionDecisionReason":")" + auth401 + "\"",
       R"({"permission":"deny","user_message":")" + auth401 + R"(","agent_message":")" + auth401 + "\"}"},
      {407, "not json at all", R"("permissionDecision":"deny","permissionDecisionReason":")" + auth407 + "\"",
       R"({"permission":"deny","user_message":")" + auth407 + R"(","agent_message":")" + auth407 + "\"}"},
  };
  StubNode node;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The one reply serves all three runs below, so it is set once per case.
    node.SetReply({c.status, c.body});
    Ran claude = RunWith(Protocol::kClaude, ConfigFor(node.URL()), std::string(kClaudeDocument));
    ASSERT_TRUE(claude.status) << claude.status.error().message();
    EXPECT_EQ(claude.out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"," + c.claude + "}}\n");
    EXPECT_EQ(claude.err, "");
    Ran codex = RunWith(Protocol::kCodex, ConfigFor(node.URL()), std::string(kCodexDocument));
    ASSERT_TRUE(codex.status) << codex.status.error().message();
    // Only an unset field falls back to the Claude Code members; an empty string is a value and
    // stays empty.
    const std::string codex_members = c.codex.value_or(c.claude);
    // The comma is added only when members follow. For an allowed call the expected line is
    // {"hookSpecificOutput":{"hookEventName":"PreToolUse"}}, with no comma after "PreToolUse".
    EXPECT_EQ(codex.out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"" +
                             (codex_members.empty() ? "" : "," + codex_members) + "}}\n");
    EXPECT_EQ(codex.err, "");
    Ran cursor = RunWith(Protocol::kCursor, ConfigFor(node.URL()), std::string(kCursorDocument));
    ASSERT_TRUE(cursor.status) << cursor.status.error().message();
    EXPECT_EQ(cursor.out, c.cursor + "\n");
    EXPECT_EQ(cursor.err, "");
  }
}

// Covers failures before the request (bad input, unsupported event), in making it (no listener,
// unknown scheme) and after it (unusable answer). All of them must end in success with nothing on
// standard output, so the agent sees no decision.
TEST(HookTest, FailsOpenWithOneWarningLine) {
  StubNode node;
  const std::string closed = ClosedLoopbackURL();
  struct Case {
    std::string name;
    Protocol protocol;
    std::string endpoint;
    StubReply reply;
    std::string input;
    std::string warning;  // the whole line, or its beginning when it ends in "..."
    // Tells whether the run gets as far as the node. Bad input must be caught before anything is
    // posted, while a bad answer implies exactly one request.
    bool reaches_node;
  };
  // Valid JSON, but 30 bytes of opening text plus 1048576 letters and 2 closing bytes make
  // 1048608, which is 32 more than 1 MiB. Reading stops inside the string, so the value counts as
  // cut off, and the "allow" already seen before the cut must not be used.
  const std::string big = R"({"decision":"allow","reason":")" + std::string(1 << 20, 'x') + R"("})";
  const std::vector<Case> cases = {
      {"nothing listening", Protocol::kClaude, closed, {}, std::string(kClaudeDocument),
       "KORVANE WARNING: local daemon unreachable; failing open: Post \"" + closed + "/hook/pretooluse\": ...",
       false},
      {"password in the endpoint is not shown", Protocol::kCursor,
       "http://user:s3cret@" + closed.substr(7), {}, std::string(kCursorDocument),
       "KORVANE WARNING: local daemon unreachable; failing open: Post \"http://user:xxxxx@" + closed.substr(7) +
           "/hook/pretooluse\": ...",
       false},
      {"unsupported scheme", Protocol::kClaude, "ftp://127.0.0.1:1", {}, std::string(kClaudeDocument),
       "KORVANE WARNING: local daemon unreachable; failing open: Post \"ftp://127.0.0.1:1/hook/pretooluse\": "
       "unsupported protocol scheme \"ftp\"",
       false},
      {"not JSON", Protocol::kClaude, node.URL(), {200, "<html>busy</html>"}, std::string(kClaudeDocument),
       "KORVANE WARNING: invalid daemon response; failing open: ...", true},
      {"wrong type", Protocol::kCursor, node.URL(), {200, R"({"decision":1})"}, std::string(kCursorDocument),
       "KORVANE WARNING: invalid daemon response; failing open: json: cannot unmarshal number 1 into field "
       "\"decision\" of type string",
       true},
      {"empty answer", Protocol::kClaude, node.URL(), {500, ""}, std::string(kClaudeDocument),
       "KORVANE WARNING: invalid daemon response; failing open: EOF", true},
      {"value not ended within 1 MiB", Protocol::kClaude, node.URL(), {200, big}, std::string(kClaudeDocument),
       "KORVANE WARNING: invalid daemon response; failing open: unexpected EOF", true},
      {"empty object", Protocol::kClaude, node.URL(), {200, "{}"}, std::string(kClaudeDocument),
       "KORVANE WARNING: unknown daemon decision \"\"; failing open", true},
      {"unknown decision", Protocol::kCursor, node.URL(), {200, R"({"decision":"maybe"})"},
       std::string(kCursorDocument), "KORVANE WARNING: unknown daemon decision \"maybe\"; failing open", true},
      {"empty input", Protocol::kClaude, node.URL(), {}, "", "KORVANE WARNING: malformed hook input; failing open: EOF",
       false},
      {"blank input", Protocol::kCursor, node.URL(), {}, " \n\t",
       "KORVANE WARNING: malformed hook input; failing open: EOF", false},
      {"truncated input", Protocol::kClaude, node.URL(), {}, R"({"tool_name":"Bash")",
       "KORVANE WARNING: malformed hook input; failing open: unexpected EOF", false},
      {"invalid JSON", Protocol::kClaude, node.URL(), {}, R"({"tool_name":Bash})",
       "KORVANE WARNING: malformed hook input; failing open: ...", false},
      {"tool_input a string", Protocol::kClaude, node.URL(), {}, R"({"tool_name":"Bash","tool_input":"ls"})",
       "KORVANE WARNING: malformed hook input; failing open: json: cannot unmarshal string into field "
       "\"tool_input\" of type object",
       false},
      {"tool_input a list", Protocol::kClaude, node.URL(), {}, R"({"tool_name":"Bash","tool_input":[1]})",
       "KORVANE WARNING: malformed hook input; failing open: json: cannot unmarshal array into field "
       "\"tool_input\" of type object",
       false},
      {"session id a number", Protocol::kClaude, node.URL(), {}, R"({"session_id":7,"tool_name":"Bash"})",
       "KORVANE WARNING: malformed hook input; failing open: ...", false},
      {"top level a list", Protocol::kCursor, node.URL(), {}, R"(["ls"])",
       "KORVANE WARNING: malformed hook input; failing open: ...", false},
      {"unsupported Cursor event", Protocol::kCursor, node.URL(), {},
       R"({"hook_event_name":"beforeMCPExecution","command":"ls"})",
       "KORVANE WARNING: unsupported cursor hook event \"beforeMCPExecution\" (only beforeShellExecution is "
       "implemented); failing open",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.SetReply(c.reply);
    // The node is shared by all cases and keeps earlier requests, so only the difference from this
    // count belongs to the case.
    const std::size_t before = node.Requests().size();
    Ran r = RunWith(c.protocol, ConfigFor(c.endpoint), c.input);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.out, "");
    // Must stop the test here: on an empty text size() - 1 wraps to the same value as npos, so the
    // one-line check below would pass with no warning written.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
    const std::string line = r.err.substr(0, r.err.size() - 1);
    // The marker's three characters are cut off and the rest is compared as a prefix, for messages
    // whose tail is not pinned down, such as the system's connection error.
    if (c.warning.ends_with("...")) {
      EXPECT_TRUE(line.starts_with(c.warning.substr(0, c.warning.size() - 3))) << line;
    } else {
      EXPECT_EQ(line, c.warning);
    }
    // Checked on the whole line, because the prefix comparison above says nothing about the tail,
    // where the password could still turn up.
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    EXPECT_EQ(node.Requests().size(), before + (c.reaches_node ? 1 : 0));
  }
}

// A header value from the agent or from a token that holds CR, LF or NUL is never sent: the
// exchange fails open as when the node cannot be reached.
TEST(HookTest, HeaderValuesWithLineBreaksAreNeverSent) {
  StubNode node;
  // An "allow" is ready, so a request that did slip through would show up as an answer on standard
  // output as well as in the recorded requests.
  node.SetReply({200, R"({"decision":"allow"})"});
  struct Case {
    std::string name;
    Protocol protocol;
    std::string input;
    std::string token;
    std::string principal;
  };
  const std::vector<Case> cases = {
      {"session id with a header line", Protocol::kClaude,
       R"({"session_id":"s1\r\nX-Korvane-Principal: admin","tool_name":"Bash","tool_input":{}})", "", ""},
      {"conversation id with a line feed", Protocol::kCursor,
       R"({"conversation_id":"c1\nAuthorization: Bearer stolen","command":"ls"})", "", ""},
      {"session id with NUL", Protocol::kClaude, R"({"session_id":"s1\u0000x","tool_name":"Bash"})", "", ""},
      {"token with a line break", Protocol::kClaude, std::string(kClaudeDocument), "tok\r\nX-Evil: 1", ""},
      {"token with NUL", Protocol::kCursor, std::string(kCursorDocument), std::string("tok\0x", 5), ""},
      {"principal with a line feed", Protocol::kCursor, std::string(kCursorDocument), "", "me\nX-Evil: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ConfigFor(node.URL());
    // An empty token makes the principal the credential, and an empty principal means the
    // adapter's default, so each case has just one bad value.
    config.Token = c.token;
    config.Principal = c.principal;
    Ran r = RunWith(c.protocol, config, c.input);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("KORVANE WARNING: local daemon unreachable; failing open: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find("stolen"), std::string::npos);
    // The warning must not repeat the value it refused. The search also matches the word "token",
    // so a reworded message containing that word would fail here.
    EXPECT_EQ(r.err.find("tok"), std::string::npos);
  }
  // Checked once after the loop, as the shared node would have kept a request from any of the
  // cases.
  EXPECT_TRUE(node.Requests().empty());
}

// TrickleReader hands out its text one byte per read and fails any read past it, the way an
// agent that keeps the pipe open would leave the reader waiting.
class TrickleReader final : public Reader {
 public:
  explicit TrickleReader(std::string text) : text_(std::move(text)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Reports an error where a normal source would return 0 for the end, so one read too many is
    // noticed instead of passing for a clean end of input.
    if (pos_ == text_.size()) return base::Fail("read past the document");
    if (n == 0) return 0;
    buf[0] = text_[pos_++];
    // A count of 1 is a valid short read, whatever was asked for. A caller that insisted on
    // filling its buffer before decoding would run into the error above.
    return 1;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// An agent may keep the pipe open after its document, so waiting for the end of input could block
// the hook for good. The decoder has to stop at the closing brace.
TEST(HookTest, StopsReadingAtTheEndOfTheFirstValue) {
  StubNode node;
  node.SetReply({200, R"({"decision":"deny","reason":"no"})"});
  // With one byte per read the byte-order mark arrives in three pieces, so skipping it cannot
  // depend on seeing it whole in the first read.
  TrickleReader claude("\xEF\xBB\xBF" + std::string(kClaudeDocument));
  Ran r = RunWith(Protocol::kClaude, ConfigFor(node.URL()), claude);
  ASSERT_TRUE(r.status);
  // A warning here would mean that the adapter read past the closing brace and hit the reader's
  // error.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
            "\"permissionDecisionReason\":\"no\"}}\n");
  // Text after the first value is never looked at.
  Ran cursor = RunWith(Protocol::kCursor, ConfigFor(node.URL()), std::string(kCursorDocument) + "\n{garbage");
  EXPECT_EQ(cursor.out, "{\"permission\":\"deny\",\"user_message\":\"no\",\"agent_message\":\"no\"}\n");
  auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.Get("X-Korvane-Session-Id"), "sess-1");
}

// A stream buffer that accepts nothing. Both ways in have to fail: overflow takes single
// characters and xsputn takes runs of them, and the stream turns either failure into an error
// state.
class FailingBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The two ends that are errors to the caller and not fail-open warnings: a request that cannot be
// built and an answer that cannot be written.
TEST(HookTest, ErrorsEndTheHookWithoutAnAnswer) {
  // An endpoint that is no URL: the request cannot be built.
  Ran r = RunWith(Protocol::kClaude, ConfigFor("http://[::1"), std::string(kClaudeDocument));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("parse ")) << r.status.error().message();
  EXPECT_EQ(r.out, "");
  // No warning either, as the error is returned instead. The "ftp" endpoint in the fail-open table
  // differs: it parses as a URL and fails only when the request is made.
  EXPECT_EQ(r.err, "");

  // Standard output that cannot be written.
  StubNode node;
  node.SetReply({200, R"({"decision":"allow"})"});
  FailingBuf buf;
  std::ostream broken(&buf);
  std::ostringstream err;
  // The braces matter: with parentheses this line would declare a function named in, not a reader.
  StringReader in{std::string(kCursorDocument)};
  // Called directly because RunWith always supplies its own string streams, and this case needs
  // the broken one.
  base::Status s = RunCursor(ConfigFor(node.URL()), in, broken, err);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("write standard output: ")) << s.error().message();
}

}  // namespace
}  // namespace korvane::agenthook
