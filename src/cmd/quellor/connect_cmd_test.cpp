/*
 * Runs the connect command in-process against a stub node and compares exact error texts, output
 * and request bodies. A test sets up the simulated environment and the node's reply, runs the
 * command through the fixture, then takes the request the node recorded. That last step moves a
 * shared counter, so a run that reached the node has to be followed by it before the next run is
 * examined. Environment changes also outlive a run, so table-driven tests put them back between
 * cases.
 */
#include "cmd/quellor/connect_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agenthook/stub_node_testing.h"
#include "auditlog/testing_util.h"
#include "base/files.h"

namespace korvane::cmd {
namespace {

using agenthook::testing::StubNode;
using agenthook::testing::StubReply;
using agenthook::testing::StubRequest;
using auditlog::testing::Spit;

// The fixture searches output, usage text and errors for this exact string, so it must not occur
// in them by chance.
constexpr std::string_view kKey = "sk-test-9c2f41d7e0";

// Standard input that must not be read.
class UntouchableInput final : public agenthook::Reader {
 public:
  // Failing as well as recording the call means a command that did read would also end with a
  // different error from the one expected.
  base::Result<std::size_t> Read(char*, std::size_t) override {
    read = true;
    return base::Fail("standard input was read");
  }
  // Stays true once set, so each case needs its own instance.
  bool read = false;
};

class ConnectCmdTest : public ::testing::Test {
 protected:
  // The default token file name is relative, so the test moves into its own directory: a
  // korvane-operator-token file where the tests were started would otherwise add an Authorization
  // header. The reply set here fits provider anthropic with its default base URL; a run using
  // another URL needs its own Confirm.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    vars_["KORVANE_ADMIN_URL"] = node_.URL();
    vars_["KORVANE_MODEL_KEY"] = std::string(kKey);
    Confirm("https://api.anthropic.com");
  }
  // The working directory belongs to the whole process, so it is put back while dir_ still exists.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // The node's answer to a connection it took: its view of the connection.
  void Confirm(const std::string& base_url, bool has_key = true) {
    // base_url is inserted without JSON escaping, so it must hold no quotes or backslashes. The
    // provider stays "anthropic" even for ollama or custom runs, because the command checks only
    // has_key and base_url in the answer.
    node_.SetReply({200, std::string(R"({"base_url":")") + base_url + R"(","has_key":)" +
                             (has_key ? "true" : "false") + R"(,"provider":"anthropic"})" + "\n"});
  }

  struct Ran {
    base::Status status;
    std::string out, err;
    // The placeholder makes an unexpected success fail a comparison with an error text, and keeps
    // error() from being called on a good status.
    std::string Error() const { return status ? "<success>" : status.error().message(); }
  };
  Ran Connect(const std::vector<std::string>& args, agenthook::Reader& in) {
    std::map<std::string, std::string> vars = vars_;
    // A missing name gives nullopt while a name set to "" gives an empty string, so tests can tell
    // unset from empty. The real process environment is not consulted.
    Environ environ = [vars](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(std::string(key));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    std::ostringstream out, err;
    Ran r;
    r.status = runConnect(args, environ, in, out, err);
    r.out = out.str();
    r.err = err.str();
    // Whatever happened, the key shows nowhere.
    for (const std::string& text : {r.out, r.err, r.Error()}) {
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
    return r;
  }
  Ran Connect(const std::vector<std::string>& args, std::string input = "") {
    agenthook::StringReader in(std::move(input));
    return Connect(args, in);
  }
  // The one request the node received since the last call (none: an empty method).
  StubRequest Received() {
    // The list is treated as the node's whole history, and seen_ marks how much of it was already
    // handed out. With seen_ at 1 and two entries, the second is returned and seen_ becomes 2;
    // with still one entry, the default request comes back.
    std::vector<StubRequest> all = node_.Requests();
    StubRequest last;
    if (all.size() > seen_) last = all.back();
    EXPECT_LE(all.size(), seen_ + 1) << "more than one request";
    seen_ = all.size();
    return last;
  }
  // Builds the expected body byte for byte, so the fields must stay in the order of
  // connectionRequest::JsonFields: api_key, base_url, provider. Arguments are not escaped.
  static std::string Body(std::string_view key, std::string_view base_url, std::string_view provider) {
    return std::string(R"({"api_key":")") + std::string(key) + R"(","base_url":")" +
           std::string(base_url) + R"(","provider":")" + std::string(provider) + R"("})";
  }

  StubNode node_;
  std::size_t seen_ = 0;
  auditlog::testing::TempDir dir_;
  std::filesystem::path previous_;
  // The environment the command sees. SetUp supplies the admin URL and the key; a test overrides
  // or erases entries before calling Connect.
  std::map<std::string, std::string> vars_;
};

TEST_F(ConnectCmdTest, PostsTheConnectionAndChecksTheAnswer) {
  Ran r = Connect({"-provider", "anthropic", "-token", "op-token"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "connected: anthropic at https://api.anthropic.com (key set; stored on this node only)\n");
  EXPECT_EQ(r.err, "");
  StubRequest req = Received();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/connection");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer op-token");
  EXPECT_EQ(req.body, Body(kKey, "https://api.anthropic.com", "anthropic"));

  // 10 bytes of prefix, 600 of x and 2 of suffix make 612, so the quoted answer is cut to the
  // first 512: the prefix and 502 x's, without the closing quote and brace.
  const std::string long_error = R"({"error":")" + std::string(600, 'x') + R"("})";
  struct Case {
    std::string name;
    StubReply reply;
    std::string error;
  };
  // The 200 replies each miss something confirmsConnection demands: parsable JSON, a true has_key,
  // a matching base_url, a boolean rather than text. They then fall through to the same "node
  // returned" message as other statuses, while 401 has a fixed text that does not quote the
  // answer.
  const std::vector<Case> cases = {
      {"a page that is not JSON", {200, "  <html>welcome</html>\n"}, "node returned 200: <html>welcome</html>"},
      {"has_key false",
       {200, R"({"base_url":"https://api.anthropic.com","has_key":false,"provider":"anthropic"})"},
       R"(node returned 200: {"base_url":"https://api.anthropic.com","has_key":false,"provider":"anthropic"})"},
      {"another base URL",
       {200, R"({"base_url":"https://elsewhere.example","has_key":true})"},
       R"(node returned 200: {"base_url":"https://elsewhere.example","has_key":true})"},
      {"has_key as text", {200, R"({"base_url":"https://api.anthropic.com","has_key":"true"})"},
       R"(node returned 200: {"base_url":"https://api.anthropic.com","has_key":"true"})"},
      {"an empty 200", {200, ""}, "node returned 200: "},
      {"401", {401, R"({"error":"unauthorized"})"},
       "the node rejected the operator credential (pass -token, or KORVANE_OPERATOR_TOKEN)"},
      {"400 over 512 bytes", {400, long_error}, "node returned 400: " + long_error.substr(0, 512)},
      {"405", {405, "Method Not Allowed\n"}, "node returned 405: Method Not Allowed"},
      // A peer that echoes the request does not get the key into the message.
      {"500 echoing the body", {500, Body(kKey, "u", "p")},
       "node returned 500: " + Body("[redacted]", "u", "p")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_.SetReply(c.reply);
    r = Connect({"-provider", "anthropic"});
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(r.out, "");
    // The request must not depend on how the node answers. Taking it here also advances seen_, or
    // the next case would count two requests.
    EXPECT_EQ(Received().body, Body(kKey, "https://api.anthropic.com", "anthropic"));
  }

  const std::string closed = agenthook::testing::ClosedLoopbackURL();
  r = Connect({"-provider", "anthropic", "-admin-url", closed});
  // Only the start is compared, since the rest is the transport's own error text.
  EXPECT_EQ(r.Error().rfind("could not reach the node at " + closed + ": ", 0), 0u) << r.Error();
  // The URL is parsed after the path is appended, so the error quotes the joined text and comes
  // back without the "could not reach" prefix.
  r = Connect({"-provider", "anthropic", "-admin-url", "http://[::1"});
  EXPECT_EQ(r.Error(), "parse \"http://[::1/api/connection\": missing ']' in host");
}

TEST_F(ConnectCmdTest, ChecksBeforeAnyRequestInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string error;
  };
  const std::string kNoKey =
      "no API key found \xE2\x80\x94 set KORVANE_MODEL_KEY, or pass -key-file <path> (or -key-file - "
      "for stdin)";
  // Several rows break more than one rule to fix the order of the checks: with both provider and
  // key missing, the provider is reported. Provider names match exactly, so "Anthropic" and "
  // openai" get no default base URL, and the latter shows up as two spaces in the message.
  const std::vector<Case> cases = {
      {{}, {}, "-provider is required (anthropic | openai | ollama | custom)"},
      {{"-base-url", "http://m"}, {{"KORVANE_MODEL_KEY", ""}}, "-provider is required (anthropic | openai | ollama | custom)"},
      {{"-provider", "custom", "-key-file", "-"}, {}, "-base-url is required for provider custom"},
      {{"-provider", "Anthropic", "-key-file", "-"}, {}, "-base-url is required for provider Anthropic"},
      {{"-provider", " openai", "-key-file", "-"}, {}, "-base-url is required for provider  openai"},
      {{"-provider", "openai"}, {{"KORVANE_MODEL_KEY", ""}}, kNoKey},
      // A blank variable still wins over the file, and gives no key.
      {{"-provider", "openai", "-key-file", "-"}, {{"KORVANE_MODEL_KEY", " \t "}}, kNoKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (const auto& [k, v] : c.vars) vars_[k] = v;
    UntouchableInput in;
    Ran r = Connect(c.args, in);
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_FALSE(in.read);
    EXPECT_EQ(Received().method, "") << "a request was sent";
    // The key is the only variable these cases change; a case that sets another one must have it
    // restored here too.
    vars_["KORVANE_MODEL_KEY"] = std::string(kKey);
  }
}

TEST_F(ConnectCmdTest, KeySources) {
  Spit(dir_.Join("key"), "sk-from-file\n");
  struct Case {
    std::string name;
    std::optional<std::string> env_key;  // nullopt: unset
    std::vector<std::string> args;
    std::string input;
    std::string sent;
  };
  // In the second row standard input holds a different key, so sending sk-env proves the variable
  // took precedence. The last row differs from an unset variable: it is present but empty, and the
  // key file is still used.
  const std::vector<Case> cases = {
      {"the variable, trimmed", "  sk-env \n", {}, "", "sk-env"},
      {"the variable wins over -key-file -", "sk-env", {"-key-file", "-"}, "sk-stdin", "sk-env"},
      {"a key file without its line feed", std::nullopt, {"-key-file", dir_.Join("key")}, "", "sk-from-file"},
      {"standard input", std::nullopt, {"-key-file", "-"}, " sk-stdin \r\n", "sk-stdin"},
      {"an empty variable is unset", "", {"-key-file", dir_.Join("key")}, "", "sk-from-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env_key) {
      vars_["KORVANE_MODEL_KEY"] = *c.env_key;
    } else {
      vars_.erase("KORVANE_MODEL_KEY");
    }
    std::vector<std::string> args = {"-provider", "ollama"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The reply must name ollama's default base URL, or the command would reject the 200.
    Confirm("http://localhost:11434");
    Ran r = Connect(args, c.input);
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_EQ(Received().body, Body(c.sent, "http://localhost:11434", "ollama"));
  }
  vars_.erase("KORVANE_MODEL_KEY");
  // An unreadable key file stops the command with the read error before anything is posted, unlike
  // an unreadable token file, which just means no token.
  Ran r = Connect({"-provider", "ollama", "-key-file", dir_.Join("missing")});
  EXPECT_EQ(r.Error(), "open " + dir_.Join("missing") + ": no such file or directory");
  EXPECT_EQ(Received().method, "");
}

TEST_F(ConnectCmdTest, TokenSourcesAndTheAdminURL) {
  Spit(dir_.Join("korvane-operator-token"), "  tok-in-working-dir\n");
  Spit(dir_.Join("other-token"), "tok-other\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    std::string authorization;  // "" for none
  };
  // The default token file exists throughout, so the last three rows also show that a given
  // -token-file replaces it: when the named file cannot be read or the name is empty, no header is
  // sent.
  const std::vector<Case> cases = {
      {"the working directory's file", {}, {}, "Bearer tok-in-working-dir"},
      {"-token wins", {}, {"-token", "tok-flag"}, "Bearer tok-flag"},
      {"the variable", {{"KORVANE_OPERATOR_TOKEN", "tok-env"}}, {}, "Bearer tok-env"},
      {"the token-file variable", {{"KORVANE_NODE_OPERATOR_TOKEN_FILE", dir_.Join("other-token")}}, {},
       "Bearer tok-other"},
      {"-token-file", {}, {"-token-file", dir_.Join("other-token")}, "Bearer tok-other"},
      {"a missing file", {}, {"-token-file", dir_.Join("missing")}, ""},
      {"a directory", {}, {"-token-file", dir_.path()}, ""},
      {"no file at all", {}, {"-token-file", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> saved = vars_;
    for (const auto& [k, v] : c.vars) vars_[k] = v;
    // An explicit base URL equal to the one in SetUp's reply lets every case succeed without a new
    // Confirm.
    std::vector<std::string> args = {"-provider", "custom", "-base-url", "https://api.anthropic.com"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Connect(args);
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_EQ(r.out, "connected: custom at https://api.anthropic.com (key set; stored on this node only)\n");
    StubRequest req = Received();
    // Checking presence separately tells a missing header from one sent with an empty value.
    EXPECT_EQ(req.headers.Has("Authorization"), !c.authorization.empty());
    EXPECT_EQ(req.headers.Get("Authorization"), c.authorization);
    vars_ = saved;
  }

  // Trailing slashes go; the flag wins over the variable.
  vars_["KORVANE_ADMIN_URL"] = agenthook::testing::ClosedLoopbackURL();
  // The variable points at a closed port, so success alone shows that the flag was used.
  Ran r = Connect({"-provider", "anthropic", "--admin-url=" + node_.URL() + "//"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(Received().target, "/api/connection");
}

TEST_F(ConnectCmdTest, FlagErrorsPrintTheUsageWithoutTheToken) {
  vars_["KORVANE_OPERATOR_TOKEN"] = "tok-secret-env";
  Ran r = Connect({"-bogus"});
  EXPECT_EQ(r.Error(), "flag provided but not defined: -bogus");
  // The admin URL taken from the environment appears as a printed default, which is what would
  // happen to the token if its default were not hidden.
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\n"
                        "usage: quellor connect -provider <name> [-base-url url] [-admin-url url] [-token t]\n"
                        "  the API key comes from KORVANE_MODEL_KEY, -key-file <path>, or -key-file - (stdin)\n"
                        "  -admin-url string\n"
                        "    \tthe node's local admin URL (default \"" +
                            node_.URL() + "\")\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("  -key-file string\n    \tread the API key from this file (\"-\" = stdin); or "
                       "set KORVANE_MODEL_KEY\n"),
            std::string::npos)
      << r.err;
  // The line feed directly after the description leaves no room for a "(default ...)" suffix.
  EXPECT_NE(r.err.find("  -token string\n    \toperator token for the node (omit to auto-read the "
                       "node's local token file)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("tok-secret-env"), std::string::npos) << r.err;
  EXPECT_EQ(Received().method, "");

  // Positional arguments are ignored.
  r = Connect({"-provider", "anthropic", "extra"});
  EXPECT_TRUE(r.status) << r.Error();
}

}  // namespace
}  // namespace korvane::cmd
