// The daemon's component builders: token files read back by the real token authenticator, every
// agent authentication mode (JWKS from a key-set server on loopback), the manifest components and
// the durable sinks against the PostgreSQL that scripts/services.sh starts, and the fatal lines,
// checked in child processes.
#include "cmd/quellor/builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "db/postgres.h"
#include "json/document.h"
#include "net/executor.h"
#include "net/header.h"
#include "net/server.h"
#include "plainpolicy/plainpolicy.h"
#include "policy/policy.h"
#include "yaml/node.h"

// The auth package's committed JWT vectors (tokens, keys, JWKS members), read from the source tree.
namespace {
// KORVANE_SOURCE_DIR wins when set and not empty, otherwise the root is cut out of __FILE__. With
// /w/src/cmd/quellor/builders_test.cpp the part before "/src/cmd/quellor/" is /w, which gives
// /w/src/auth/testdata. A move of this file to another directory has to be followed in that search
// string.
std::string AuthTestdata() {
  const char* root = std::getenv("KORVANE_SOURCE_DIR");
  if (root != nullptr && *root != '\0') return std::string(root) + "/src/auth/testdata";
  // Run by hand: the source tree this file is in.
  const std::string here = __FILE__;
  return here.substr(0, here.rfind("/src/cmd/quellor/")) + "/src/auth/testdata";
}
}  // namespace
// Defined ahead of the two auth includes, because a header sees just the macros defined above its
// #include. It expands to a call, so the environment is read at the point of use and not at
// compile time.
#define KORVANE_AUTH_TESTDATA AuthTestdata()
#include "auth/jwt.h"
#include "auth/testutil.h"

namespace korvane::cmd {
namespace {

using namespace std::chrono_literals;
using auth::testutil::RunAuthenticate;
using auth::testutil::TempDir;
using auth::testutil::Vectors;
using ::testing::ExitedWithCode;
using ::testing::MatchesRegex;

// Death tests re-run the test binary in the child: the parent may have I/O and blocking-pool
// threads, which a plain fork would copy in whatever state they are.
void UseThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// The fields here and the text of kStamp describe the same instant. Change one and the other has
// to follow, or the log line comparisons in this file fail.
base::Time FixedNow() { return base::Time::FromCivil(2026, 12, 14, 9, 5, 7, 0); }
// Also pasted unescaped into the patterns of the death tests, so it must stay free of regular
// expression metacharacters.
const std::string kStamp = "korvane 2026/12/14 09:05:07 ";

// A logger with a fixed clock. Lines go to standard error (what death tests read) unless Capture
// is called.
class TestLogger {
 public:
  TestLogger() { logger_.SetClock(&FixedNow); }
  base::Logger& get() { return logger_; }
  // The sink holds a pointer to this object, so the logger must not be used once the TestLogger is
  // gone. Call it before the code under test logs, as earlier lines are not collected.
  void Capture() {
    logger_.SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Returns a copy made under the lock, so a caller can go through the lines while another thread
  // is still logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  base::Logger logger_{2};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The full form of one logged line, with stamp and line feed. Captured lines and the standard
// error of a child process are both compared against it.
std::string Line(std::string_view message) { return kStamp + std::string(message) + "\n"; }

// Despite its name it does not stop the test: an unreadable file is recorded as a non-fatal
// failure and "" is returned, so the caller's own comparison runs next.
std::string ReadOrDie(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular file
// with mode 0600 gives exactly 0600. A path that cannot be examined gives 0, which differs from
// the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Exactly 64 lower-case hex digits. Upper case, a trailing line feed or any other length is
// refused, so callers must pass the token and not the file's text.
bool IsToken(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A loopback TCP port that refuses connections (bound, never listening) or one that completes the
// handshake and then never answers (listening, never accepting), held while the object lives.
class Port {
 public:
  // sin_port stays zero, so the kernel picks a free port in bind, and getsockname then overwrites
  // addr with the real one. That order is needed: before bind there is no port to read.
  explicit Port(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The conditions run from left to right and stop at the first failure. With listen false the
    // socket stays bound but closed to connections, and no other listener can take the port
    // meanwhile.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listen && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Port() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// ---- identifiers, token files, version ---------------------------------------------------------

TEST(NewID, HexFromTheRandomSourceOrIdError) {
  // Two calls in a row must differ, which a generator returning a constant would not manage even
  // if it matched the pattern.
  const std::string a = newID(), b = newID();
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
  // The replacement source reports failure, and newID then falls back to a fixed word. The source
  // is shared by the whole process, so the old one is put back below. The check in between is an
  // EXPECT, so a mismatch cannot skip that step.
  auto previous = base::SetRandomSourceForTesting([](void*, std::size_t) { return false; });
  EXPECT_EQ(newID(), "id-error");
  base::SetRandomSourceForTesting(previous);
}

TEST(LocalToken, ReadCreateOrReplace) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    mode_t mode;
    std::string want_token;  // empty: a new 64-hex token
  };
  // A file that is missing or holds nothing but white space leads to a new token, and one with
  // other text keeps it. Surrounding white space is trimmed from the result, while quotes, colons
  // and equals signs inside stay as written.
  const Case cases[] = {
      {"missing file", std::nullopt, 0, ""},
      {"blank file", " \n\t \r\n", 0600, ""},
      {"empty file", "", 0600, ""},
      {"blank file with a loose mode", "\n", 0644, ""},
      {"token padded by blank lines", "\n\n  tok-hand-written:with=odd\"chars  \n\n", 0644,
       "tok-hand-written:with=odd\"chars"},
      {"node-made token", std::string(64, 'a') + "\n", 0600, std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/korvane-agent-token";
    if (c.content) {
      // A file created under a umask can lose mode bits, for example 0644 becomes 0600 under 077.
      // The chmod that follows sets the case's mode exactly, so the later mode check tests the
      // builder and not the environment.
      ASSERT_TRUE(base::WriteFileMode(path, *c.content, c.mode));
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    auto token = loadOrCreateLocalToken(path);
    ASSERT_TRUE(token) << token.error().message();
    // For a new token the file must hold the token and one line feed, with mode 0600. The blank
    // file that started as 0644 thereby shows that replacing the content tightens the mode too.
    if (c.want_token.empty()) {
      EXPECT_TRUE(IsToken(*token)) << *token;
      EXPECT_EQ(ReadOrDie(path), *token + "\n");
      EXPECT_EQ(ModeOf(path), 0600u);
    } else {
      EXPECT_EQ(*token, c.want_token);
      EXPECT_EQ(ReadOrDie(path), *c.content) << "a file holding a token is left as it is";
      EXPECT_EQ(ModeOf(path), c.mode);
    }
    // The token survives: the next start reads the same one.
    auto again = loadOrCreateLocalToken(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *token);
  }
}

TEST(LocalToken, FailuresWriteNothing) {
  TempDir dir;
  // A directory in the file's place: unreadable as a token, and the write fails as it is.
  const std::string in_place = dir.path() + "/token-dir";
  ASSERT_EQ(::mkdir(in_place.c_str(), 0700), 0);
  // The message names the open step and the path, so the failure is reported as it came and no
  // token is invented in its place.
  auto r = loadOrCreateLocalToken(in_place);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + in_place + ": is a directory");

  // The random source fails: no token made from the fallback id, no file written.
  const std::string path = dir.path() + "/korvane-operator-token";
  auto previous = base::SetRandomSourceForTesting([](void*, std::size_t) { return false; });
  r = loadOrCreateLocalToken(path);
  // Restored before the assertions, because a failing ASSERT leaves the function at once and would
  // leave later tests with a random source that fails.
  base::SetRandomSourceForTesting(previous);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Exists(path));
}

TEST(AgentTokenList, NodeMadeTokenGivesTheThreeLines) {
  TempDir dir;
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string path = dir.path() + "/korvane-agent-token" + std::string(kAgentTokenListSuffix);
  // An existing list with a loose mode is rewritten and tightened.
  ASSERT_TRUE(
      base::WriteFileMode(path, "tokens:\n  - token: \"old\"\n    principal: \"x\"\n", 0644));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(writeAgentTokenList(path, token));
  // The whole text is compared, so the old entry must be gone: the list is written anew and not
  // appended to.
  EXPECT_EQ(ReadOrDie(path), "tokens:\n  - token: \"" + token + "\"\n    principal: \"agent\"\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Whatever a hand-written token holds, the list reads back, through the authenticator that start-up
// builds from it, as one entry: that token, for the principal "agent".
TEST(AgentTokenList, AwkwardTokensStayOneEntry) {
  const std::string tokens[] = {
      "with \"quotes\"",
      "back\\slash\\",
      "line\nbreak",
      "\"\n  - token: \"injected\"\n    principal: \"admin",
      "key: value",
      "#not-a-comment",
      "- leading dash",
      "trailing colon:",
      "tab\there",
      "carriage\rreturn",
      "nul\0byte",
      "bell\a esc\x1b del\x7f",
      "nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9 bom\xef\xbb\xbf",
      "c1\xc2\x9f nbsp\xc2\xa0inside",
      "umlaut \xc3\xbc euro \xe2\x82\xac emoji \xf0\x9f\x98\x80",
      "'single'",
      "&anchor *alias !tag %directive @at `tick` |pipe >fold",
      "{flow: map}",
      "[flow, seq]",
      "null",
      "~",
      "true",
      "1.5e3",
      "---",
      "...",
  };
  for (const std::string& raw : tokens) {
    // The nul literal above cuts the string short; rebuild that one with its NUL byte.
    const std::string token = raw.rfind("nul", 0) == 0 ? std::string("nul\0byte", 8) : raw;
    SCOPED_TRACE(base::Quote(token));
    TempDir dir;
    const std::string path = dir.path() + "/agent.tokens.yaml";
    ASSERT_TRUE(writeAgentTokenList(path, token));
    const std::string text = ReadOrDie(path);
    // The list has three lines: the "tokens:" key, the token and the principal. A line break
    // copied raw from a token such as "line\nbreak" would make a fourth, so the count shows that
    // breaks are escaped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;

    // The text is read twice: first by the YAML parser, to see the structure and the exact value,
    // then by the authenticator, to see what is admitted.
    auto doc = yaml::Parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    const yaml::Node* list = doc->Find("tokens");
    ASSERT_NE(list, nullptr);
    // One of the tokens contains text shaped like a second entry for principal "admin". If it
    // broke out of its quotes, there would be two items here.
    ASSERT_EQ(list->items.size(), 1u);
    ASSERT_NE(list->items[0].Find("token"), nullptr);
    EXPECT_EQ(list->items[0].Find("token")->value, token);
    EXPECT_EQ(list->items[0].Find("principal")->value, "agent");

    auto authn = auth::LoadTokenAuthenticator(path);
    ASSERT_TRUE(authn) << authn.error().message();
    net::Header h;
    // The header is set directly on the request object and does not travel over a connection, so
    // tokens with line breaks or control characters can be presented as well.
    h.Set("X-Korvane-Token", token);
    auto admitted = RunAuthenticate(**authn, *auth::testutil::MakeRequest(h));
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->principal, "agent");
  }
}

TEST(AgentTokenList, RefusesTextYamlCannotHold) {
  TempDir dir;
  const std::string path = dir.path() + "/agent.tokens.yaml";
  // The byte 0xff occurs in no valid UTF-8 text. The call must fail before it creates the file,
  // which the next check confirms.
  EXPECT_FALSE(writeAgentTokenList(path, "bad\xff-utf8"));
  EXPECT_FALSE(base::Exists(path));
}

TEST(BuildVersion, Rule) {
  // An empty version or "(devel)" gives way to the revision when there is one. A real version and
  // a revision are joined, so "v1.2.3" and "0e96c5c" give "v1.2.3+0e96c5c". Without a revision the
  // version is returned as it is, even "(devel)".
  struct Case {
    const char* version;
    const char* revision;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"v1.2.3", "", "v1.2.3"},
      {"(devel)", "", "(devel)"},
      {"", "0e96c5c", "0e96c5c"},
      {"(devel)", "0e96c5c", "0e96c5c"},
      {"v1.2.3", "0e96c5c", "v1.2.3+0e96c5c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildVersionFrom(c.version, c.revision), c.want) << c.version << " / " << c.revision;
  }
}

// ---- fatal and mustListen ----------------------------------------------------------------------

TEST(Fatal, OneLineThenStatusOneWithoutCleanUp) {
  UseThreadsafeDeathTests();
  // The Eq matcher covers the child's complete standard error, so a second line or any extra
  // output fails the test as well as a wrong message does. The logger is not captured here, for
  // the line has to reach that stream.
  EXPECT_EXIT(
      {
        TestLogger log;
        fatalf(log.get(), "policy store init failed: %v", base::Error("disk on fire"));
      },
      ExitedWithCode(1), ::testing::Eq(Line("policy store init failed: disk on fire")));

  // From another thread while the main thread waits: nothing else runs on the way out.
  EXPECT_EXIT(
      {
        struct Noisy {
          // Output from this destructor or from the atexit handler would land in the child's
          // standard error and break the exact match below. That is how the test proves that
          // neither ran.
          ~Noisy() { std::fputs("destructor ran\n", stderr); }
        } noisy;
        std::atexit([] { std::fputs("atexit ran\n", stderr); });
        TestLogger log;
        std::thread worker([&] { fatal(log.get(), "server error: boom"); });
        worker.join();
      },
      ExitedWithCode(1), ::testing::Eq(Line("server error: boom")));
}

// Owns the I/O threads and the servers that run on them. Tests take servers from NewServer and
// leave closing them to TearDown.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { executor_.Start(); }
  void TearDown() override {
    // Servers are closed while the executor still runs, since their remaining work needs its
    // threads. Stopping the executor first could leave CloseAndWait waiting out its ten seconds.
    for (auto& s : servers_) s->CloseAndWait(10s);
    servers_.clear();
    executor_.Stop();
    executor_.Join();
  }
  // The vector holds pointers, so a returned reference stays valid when later calls make the
  // vector grow. The server is not listening yet; the caller does that.
  net::Server& NewServer(net::Handler handler = nullptr) {
    // Without a handler the server gets one that finishes at once and writes nothing, enough for
    // tests that care about the address alone.
    if (!handler) {
      handler = [](net::Request&, net::ResponseWriter&) -> boost::asio::awaitable<void> {
        co_return;
      };
    }
    servers_.push_back(std::make_unique<net::Server>(executor_.Get(), std::move(handler)));
    return *servers_.back();
  }
  net::Executor executor_{2};
  std::vector<std::unique_ptr<net::Server>> servers_;
};

using MustListen = ServerFixture;

TEST_F(MustListen, ReturnsTheBoundAddressOrEndsTheProcess) {
  UseThreadsafeDeathTests();
  TestLogger log;
  // Port 0 asks the system for a free port, and the result must carry the one really bound. The
  // server stays alive in the fixture, so its listener still holds the address when the second
  // mustListen tries it.
  const std::string addr = mustListen(log.get(), NewServer(), "127.0.0.1:0");
  EXPECT_THAT(addr, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_NE(addr, "127.0.0.1:0");
  // The child process binds its own first port, so the line is matched by its form.
  EXPECT_EXIT(
      mustListen(log.get(), NewServer(), addr), ExitedWithCode(1),
      MatchesRegex(kStamp +
                   "listen 127\\.0\\.0\\.1:[0-9]+: listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: "
                   "address already in use\n"));
}

// ---- brokered credentials ----------------------------------------------------------------------

TEST(UpstreamCredentials, Parse) {
  // A credential is split at its first colon and both halves are trimmed, so "Authorization: Basic
  // a:b:c" gives the value "Basic a:b:c". An empty setting means none and adds no entry, but a
  // half that is blank after trimming is an error.
  struct Case {
    const char* name;
    std::string mcp, memory;
    std::map<std::string, std::pair<std::string, std::string>> want;
    std::string error;
  };
  const Case cases[] = {
      {"none", "", "", {}, ""},
      {"both, trimmed",
       "  X-Api-Key :  secret  ",
       "Authorization: Bearer m",
       {{"mcp", {"X-Api-Key", "secret"}}, {"memory", {"Authorization", "Bearer m"}}},
       ""},
      {"value holding colons",
       "Authorization: Basic a:b:c",
       "",
       {{"mcp", {"Authorization", "Basic a:b:c"}}},
       ""},
      {"empty memory adds nothing", "X: 1", "", {{"mcp", {"X", "1"}}}, ""},
      {"no colon", "X-Api-Key secret", "", {}, "mcp-credential must be \"Header: value\""},
      {"leading colon", ":secret", "", {}, "mcp-credential must be \"Header: value\""},
      {"blank value", "X-Api-Key:   ", "", {}, "mcp-credential must be \"Header: value\""},
      {"blank header", "   : v", "", {}, "mcp-credential must be \"Header: value\""},
      {"memory fails", "", "nocolon", {}, "memory-credential must be \"Header: value\""},
      {"mcp is checked first", "bad", "also bad", {}, "mcp-credential must be \"Header: value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg;
    cfg.mcpCredential = c.mcp;
    cfg.memoryCredential = c.memory;
    auto got = parseUpstreamCredentials(cfg);
    // For a bad pair the error names the setting at fault. With both bad, the mcp message is the
    // one expected, which fixes the order of the checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, std::pair<std::string, std::string>> flat;
    // Copied into plain pairs so that the whole map is compared at once: a missing kind, an extra
    // one or a wrong header all show up in the same check.
    for (const auto& [kind, cred] : *got) flat[kind] = {cred.Header, cred.Value};
    EXPECT_EQ(flat, c.want);
  }
}

// ---- agent authenticator and the proxy credential check ----------------------------------------

std::pair<std::string, bool> RunVerify(const quellor::Quellor::ProxyVerify& verify,
                                       std::string credential) {
  // The context belongs to this call, so several threads can run checks at the same time without
  // sharing an event loop.
  boost::asio::io_context io;
  std::optional<std::pair<std::string, bool>> out;
  boost::asio::co_spawn(io, verify(std::move(credential)),
                        [&](std::exception_ptr e, std::pair<std::string, bool> r) {
                          // Rethrown from the completion handler, the exception leaves through
                          // io.run() and reaches the caller. The read of the optional at the end
                          // is therefore reached just when the handler has filled it.
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  io.run();
  return *out;
}

// Compared whole with the error from buildAuth, line feeds included, so a change of wording there
// has to be repeated here.
const char kTrustedHeaderRefusal[] =
    "auth-mode=trusted-header is spoofable (any caller can claim any agent identity) and is "
    "blocked "
    "without -insecure-dev-auth.\n"
    "For a real deployment: set -auth-mode=token and generate an agent token (shown in the "
    "dashboard "
    "under Settings \xe2\x86\x92 Agent Token),\n"
    "or -auth-mode=jwt to use your IdP. Only pass -insecure-dev-auth for local development";
const char kTrustedHeaderWarning[] =
    "WARNING auth-mode=trusted-header: agent identity is SPOOFABLE \xe2\x80\x94 per-agent rules "
    "are "
    "advisory only. Never use in production.";

// A JWKS endpoint on loopback serving the committed RSA key "rsa" as kid "k1".
class AuthFixture : public ServerFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as it starts the executor that the server below is
    // created on.
    ServerFixture::SetUp();
    const std::string body =
        base::Sprintf(R"({"keys":[{"kty":"RSA","use":"sig","kid":"k1","n":%q,"e":%q}]})",
                      Vectors::Get().JwkN("rsa"), Vectors::Get().JwkE("rsa"));
    // The body is captured by value because the local string is gone when the first request
    // arrives. The counter is reached through this.
    net::Server& server = NewServer(
        [this, body](net::Request&, net::ResponseWriter& w) -> boost::asio::awaitable<void> {
          ++jwks_requests_;
          w.Headers().Set("Content-Type", "application/json");
          co_await w.Write(body);
        });
    // Listening on port 0 keeps parallel test runs apart. The returned address already has the
    // host:port form, so it goes straight into the URL.
    auto addr = server.Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    jwks_url_ = "http://" + *addr + "/.well-known/jwks.json";
  }
  std::string jwks_url_;
  // Atomic because the executor's threads increment it while the test thread reads it.
  std::atomic<int> jwks_requests_{0};
  TempDir dir_;
};

TEST_F(AuthFixture, EveryMode) {
  const std::string hmac_key = dir_.Write("hmac.key", Vectors::Get().Key("hmac"));
  const std::string tokens =
      dir_.Write("tokens.yaml", "tokens:\n  - token: \"tok-1\"\n    principal: \"agent-a\"\n");
  // Never created. It serves to provoke read errors and, in the case with a JWKS URL, to show that
  // the key file is not opened: any attempt to read it would make buildAuth fail.
  const std::string missing = dir_.path() + "/never-opened.pem";
  struct Case {
    const char* name;
    std::string mode;
    std::string jwt_key, jwks_url, auth_tokens;
    bool dev_auth;
    std::string want_mode;  // empty: an error is expected
    std::string error;
    std::string credential;  // presented through the proxy check when the mode supports it
    std::string principal;
  };
  // A row that fails leaves want_mode empty and gives the full message. A row without a credential
  // but with a mode, mtls or trusted-header, expects the proxy check to refuse that mode. "Token"
  // is an unknown mode, so names are matched with regard to letter case.
  const Case cases[] = {
      {"jwt without key or url", "jwt", "", "", "", false, "",
       "auth-mode=jwt requires -jwt-key (a static verification key file) or -jwt-jwks-url (a JWKS "
       "endpoint)",
       "", ""},
      {"jwt with a key file", "jwt", hmac_key, "", "", false, "jwt", "",
       Vectors::Get().Token("HS256"), "agent-1"},
      {"jwt with an unreadable key file", "jwt", missing, "", "", false, "",
       "auth: read jwt key " + missing + ": open " + missing + ": no such file or directory", "",
       ""},
      {"jwks wins over a key file", "jwt", missing, jwks_url_, "", false, "jwt", "",
       Vectors::Get().Token("jwks_k1"), "agent-1"},
      {"mtls", "mtls", "", "", "", false, "mtls", "", "", ""},
      {"token without a file", "token", "", "", "", false, "",
       "auth-mode=token requires -auth-tokens (a token file)", "", ""},
      {"token with a file", "token", "", "", tokens, false, "token", "", "tok-1", "agent-a"},
      {"token with a missing file", "token", "", "", missing, false, "",
       "auth: read token file " + missing + ": open " + missing + ": no such file or directory", "",
       ""},
      {"trusted header refused", "trusted-header", "", "", "", false, "", kTrustedHeaderRefusal, "",
       ""},
      {"trusted header for development", "trusted-header", "", "", "", true, "trusted-header", "",
       "", ""},
      {"mode in another letter case", "Token", "", "", tokens, false, "",
       "unknown auth-mode: Token", "", ""},
      {"empty mode", "", "", "", "", false, "", "unknown auth-mode: ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg;
    cfg.authMode = c.mode;
    cfg.jwtKey = c.jwt_key;
    cfg.jwtJWKSURL = c.jwks_url;
    cfg.authTokens = c.auth_tokens;
    cfg.insecureDevAuth = c.dev_auth;
    // The committed tokens were made for this issuer and audience, so the verifier must be told to
    // expect them. Cases without a key or URL keep both empty.
    if (!c.jwt_key.empty() || !c.jwks_url.empty()) {
      cfg.jwtIssuer = Vectors::Get().Issuer();
      cfg.jwtAudience = Vectors::Get().Audience();
    }
    TestLogger log;
    log.Capture();
    // The server and its counter are shared by the cases in the loop, so the check below works on
    // the difference and not on the total.
    const int fetches_before = jwks_requests_;
    auto authn = buildAuth(cfg, log.get());
    if (c.want_mode.empty()) {
      ASSERT_FALSE(authn);
      EXPECT_EQ(authn.error().message(), c.error);
      // A refused configuration is reported through the returned error alone; a log line as well
      // would make the caller report it twice.
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_TRUE(authn) << authn.error().message();
    EXPECT_EQ((*authn)->Mode(), c.want_mode);
    if (c.want_mode == "trusted-header") {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{Line(kTrustedHeaderWarning)});
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    if (!c.jwks_url.empty()) {
      // Mode() is "jwt" for a key file and for a key set alike, so the concrete type is what tells
      // the two apart. The difference of one shows that the keys are fetched while the
      // authenticator is built, not at the first token.
      EXPECT_NE(std::dynamic_pointer_cast<auth::JWKSAuthenticator>(*authn), nullptr);
      EXPECT_EQ(jwks_requests_ - fetches_before, 1);
    }

    auto verify = newProxyCredentialVerifier(*authn);
    if (c.credential.empty()) {
      ASSERT_FALSE(verify);
      EXPECT_EQ(
          verify.error().message(),
          base::Sprintf("auth mode %q cannot verify proxy bearer credentials; use token or jwt",
                        c.want_mode));
      continue;
    }
    ASSERT_TRUE(verify) << verify.error().message();
    EXPECT_EQ(RunVerify(*verify, c.credential), (std::pair<std::string, bool>{c.principal, true}));
    // One added character spoils the token, and the answer is then an empty principal with false.
    // The name of the agent must not leak through next to a refusal.
    EXPECT_EQ(RunVerify(*verify, c.credential + "x"), (std::pair<std::string, bool>{"", false}));
    EXPECT_EQ(RunVerify(*verify, ""), (std::pair<std::string, bool>{"", false}));
  }
}

TEST_F(AuthFixture, JwksFetchFailureIsReturnedUnchanged) {
  // Held until the test ends, so no other program can start listening on the port and turn the
  // expected failure into an answer.
  Port refused(false);
  config cfg;
  cfg.authMode = "jwt";
  cfg.jwtJWKSURL = "http://127.0.0.1:" + std::to_string(refused.port()) + "/jwks.json";
  TestLogger log;
  auto authn = buildAuth(cfg, log.get());
  ASSERT_FALSE(authn);
  // The part after the colon comes from the failed connection, so just the prefix with the URL is
  // fixed.
  EXPECT_THAT(authn.error().message(),
              ::testing::StartsWith("auth: initial JWKS fetch from " + cfg.jwtJWKSURL + ": "));
}

TEST(ProxyVerifier, NeedsAnAuthenticatorAndIsSafeToShare) {
  // A null authenticator must yield an error and not a verifier that would fail at the first
  // connection.
  auto none = newProxyCredentialVerifier(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no data-plane authenticator configured");

  // Many proxy connections check credentials at once through one verifier.
  auto verify = newProxyCredentialVerifier(
      auth::NewTokenAuthenticator({{"tok-a", "agent-a"}, {"tok-b", "agent-b"}}));
  ASSERT_TRUE(verify);
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  // Eight threads make 50 checks each, 400 in total. The token depends on t + i: at i = 0 thread 0
  // presents tok-a and thread 1 tok-b, so results mixed up between concurrent calls would show as
  // a wrong principal.
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const bool a = (t + i) % 2 == 0;
        auto got = RunVerify(*verify, a ? "tok-a" : "tok-b");
        // Threads just count mismatches, and the verdict is given once after the joins, which
        // keeps the output to a single line instead of hundreds.
        if (got != std::pair<std::string, bool>{a ? "agent-a" : "agent-b", true}) ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- manifest verify key -----------------------------------------------------------------------

TEST(ManifestVerifyKey, Load) {
  TempDir dir;
  const std::string hex = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  crypto::Ed25519PublicKeyBytes want;
  auto raw = base::HexDecode(hex);
  ASSERT_TRUE(raw);
  // The 64 digits decode to 32 bytes, which fill the key array exactly. The copy does no bounds
  // check, so the constant must keep that length.
  std::copy(raw->begin(), raw->end(), want.begin());
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can have.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Two digits make one byte, so 62 digits are reported as 31 bytes and 66 as 33. Bad digits and
  // an odd count are caught earlier, by the decoder, and carry its message behind the prefix.
  // White space around the digits is ignored.
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: `want`
  } cases[] = {
      {"hex and a line feed", hex + "\n", ""},
      {"upper case, padded", "  \n" + upper + " \t\n", ""},
      {"62 digits", hex.substr(0, 62), "verify key must be 32 bytes (Ed25519), got 31"},
      {"66 digits", hex + "00", "verify key must be 32 bytes (Ed25519), got 33"},
      {"not hex", "zz" + hex.substr(2),
       "verify key must be hex-encoded: encoding/hex: invalid byte: U+007A 'z'"},
      {"odd length", hex.substr(0, 63),
       "verify key must be hex-encoded: encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = loadManifestVerifyKey(dir.Write("verify.key", c.content));
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, want);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.error);
    }
  }
  const std::string missing = dir.path() + "/absent.key";
  auto key = loadManifestVerifyKey(missing);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "open " + missing + ": no such file or directory");
}

// ---- PostgreSQL: manifests and durable sinks ---------------------------------------------------

TEST(ConnectTimeout, AddedUnlessTheDsnSetsOne) {
  // A DSN in key=value form gets the setting after a space, a URL gets it after "?" or, if it has
  // parameters already, after "&". A timeout that is present stays, even 0. Text that does not
  // parse comes back unchanged, so the later open reports the error on what the user wrote.
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"host=127.0.0.1 dbname=x", "host=127.0.0.1 dbname=x connect_timeout=10"},
      {"host=127.0.0.1 connect_timeout=3", "host=127.0.0.1 connect_timeout=3"},
      {"host=127.0.0.1 password='a b\\' c'",
       "host=127.0.0.1 password='a b\\' c' connect_timeout=10"},
      {"postgresql://u@127.0.0.1/db", "postgresql://u@127.0.0.1/db?connect_timeout=10"},
      {"postgres://u@127.0.0.1/db?sslmode=disable",
       "postgres://u@127.0.0.1/db?sslmode=disable&connect_timeout=10"},
      {"postgresql://127.0.0.1/db?connect_timeout=0",
       "postgresql://127.0.0.1/db?connect_timeout=0"},
      {"postgresql:///db?host=/tmp", "postgresql:///db?host=/tmp&connect_timeout=10"},
      {"host=127.0.0.1 bogus=1", "host=127.0.0.1 bogus=1"},
      {"host='unterminated", "host='unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(withConnectTimeout(c.dsn), c.want) << c.dsn;
}

// Each test gets a schema of its own, reached through search_path in the DSN, so the fixed table
// names do not collide with other test programs on the same server.
class PostgresFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KORVANE_TEST_POSTGRES_DSN");
    ASSERT_TRUE(dsn != nullptr && *dsn != '\0') << "KORVANE_TEST_POSTGRES_DSN is not set";
    base_dsn_ = dsn;
    auto admin = db::Pool::Open(base_dsn_);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    // A fresh id in the name keeps concurrent runs on one server apart.
    schema_ = "korvane_cmd_test_" + base::NewID();
    auto st = admin_->ExecScript("CREATE SCHEMA " + schema_, 10s);
    ASSERT_TRUE(st) << st.error().message();
    // Appended as another key=value setting, so KORVANE_TEST_POSTGRES_DSN has to be in that form
    // and not a URL. The admin pool keeps the base DSN and does not see the schema by default.
    dsn_ = base_dsn_ + " options='-csearch_path=" + schema_ + "'";
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the pool may never have been opened. Dropping
    // with CASCADE takes along whatever tables the builders created.
    if (admin_) {
      (void)admin_->ExecScript("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", 10s);
      (void)admin_->Close();
    }
  }
  // Reads the first column of a result that must have exactly one row, and otherwise gives "<no
  // row>". It goes through the admin pool, so queries have to name the schema in front of the
  // table.
  std::string Scalar(const std::string& sql, std::initializer_list<db::Param> params = {}) {
    auto rows = admin_->Query(sql, params, 10s);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->rows.size() != 1) return "<no row>";
    return rows->rows[0][0].value_or("<null>");
  }

  std::string base_dsn_, dsn_, schema_;
  std::unique_ptr<db::Pool> admin_;
  TempDir dir_;
};

class ManifestsTest : public PostgresFixture {
 protected:
  void SetUp() override {
    PostgresFixture::SetUp();
    // A fixed seed gives the same key pair on each run, so a child process that repeats the set-up
    // signs and verifies with the same keys as the parent.
    std::array<std::uint8_t, crypto::kEd25519SeedSize> seed;
    seed.fill(0x5a);
    key_ = std::make_unique<crypto::Ed25519PrivateKey>(*crypto::Ed25519PrivateKey::FromSeed(seed));
    const auto& pub = key_->PublicKey();
    // The file holds just the public half, in hex, as the builder expects it. The private key
    // stays in the fixture to sign test manifests.
    key_path_ = dir_.Write("manifest.pub", crypto::HexEncode(pub) + "\n");
  }
  policy::PolicyManifest Signed(std::string tenant, std::string agent,
                                std::vector<std::string> tools) {
    policy::PolicyManifest m;
    m.tenant_id = std::move(tenant);
    m.agent_id = std::move(agent);
    m.tools = json::List<std::string>(std::move(tools));
    m.issued_at = 100;
    // Signing comes last because the signature covers the fields as they stand now. A field
    // changed after this call makes the manifest invalid, which the forged manifest in the test
    // below relies on.
    m.signature = crypto::HexEncode(*key_->Sign(*policy::SigningBytes(m)));
    return m;
  }
  // A complete, working configuration. Tests of failures start from it and spoil a single setting,
  // so the resulting line can be put down to that setting.
  config Config() {
    config cfg;
    cfg.manifestVerifyKey = key_path_;
    cfg.postgresDSN = dsn_;
    cfg.tenantID = "tenant-a";
    return cfg;
  }
  std::unique_ptr<crypto::Ed25519PrivateKey> key_;
  std::string key_path_;
};

TEST_F(ManifestsTest, AbsentWithoutAVerifyKey) {
  TestLogger log;
  log.Capture();
  config cfg;
  // The name cannot be resolved, so any use of the database would end in a fatal line. Getting
  // past buildManifests shows that without a verify key the DSN is not touched.
  cfg.postgresDSN = "host=never.invalid";
  Manifests m = buildManifests(cfg, log.get());
  EXPECT_EQ(m.policy, nullptr);
  EXPECT_EQ(m.store, nullptr);
  EXPECT_FALSE(m.key.has_value());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ManifestsTest, HydratesTheTenantsManifests) {
  {
    auto pool = db::Pool::Open(dsn_);
    ASSERT_TRUE(pool);
    // The store takes shared ownership of the pool, hence the conversion from the unique pointer.
    // The block ends with the pool closed, so buildManifests below finds the rows through its own
    // connection.
    std::shared_ptr<db::Pool> shared = std::move(*pool);
    auto seed_store = policy::NewManifestStore(shared);
    ASSERT_TRUE(seed_store) << seed_store.error().message();
    ASSERT_TRUE((*seed_store)->Save(10s, Signed("tenant-a", "agent-1", {"search"})));
    ASSERT_TRUE((*seed_store)->Save(10s, Signed("tenant-b", "agent-2", {"search"})));
    // Saved without complaint: the store does not check signatures, so the refusal has to come
    // when the manifests are loaded.
    policy::PolicyManifest forged = Signed("tenant-a", "agent-3", {"search"});
    forged.tools = json::List<std::string>({"search", "shell"});  // no longer what was signed
    ASSERT_TRUE((*seed_store)->Save(10s, forged));
    (void)shared->Close();
  }
  TestLogger log;
  log.Capture();
  const config cfg = Config();
  Manifests m = buildManifests(cfg, log.get());
  ASSERT_NE(m.policy, nullptr);
  ASSERT_NE(m.store, nullptr);
  ASSERT_TRUE(m.key.has_value());
  EXPECT_EQ(*m.key, key_->PublicKey());
  const policy::ToolCallContext search{"search", {}, {}};
  EXPECT_TRUE(m.policy->AuthorizeToolCall("tenant-a", "agent-1", search).allowed);
  EXPECT_FALSE(m.policy->AuthorizeToolCall("tenant-b", "agent-2", search).allowed)
      << "another tenant";
  // Both the signed and the altered list contain "search", so a refusal here cannot come from the
  // tools and must come from the signature.
  EXPECT_FALSE(m.policy->AuthorizeToolCall("tenant-a", "agent-3", search).allowed)
      << "bad signature";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{Line(
                             "per-agent manifests ENABLED for tenant \"tenant-a\" (verify key " +
                             key_path_ + "; operator holds the private key)")});
  auto listed = m.store->List(10s, "tenant-a");
  ASSERT_TRUE(listed);
  // The store lists agent-1 and the forged agent-3, since it filters by tenant alone. The manifest
  // of tenant-b is left out.
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(ManifestsTest, FatalLines) {
  UseThreadsafeDeathTests();
  // A child process repeats the test from its start and gets ports of its own. The expected lines
  // therefore name no port numbers.
  Port refused(false);
  Port silent(true);
  const std::string refused_dsn = "host=127.0.0.1 port=" + std::to_string(refused.port()) +
                                  " user=korvane dbname=x sslmode=disable";
  const std::string silent_dsn = "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                                 " user=korvane dbname=x sslmode=disable";
  struct Case {
    const char* name;
    // Applied to a fresh copy of the working configuration, so cases do not affect one another.
    std::function<void(config&)> change;
    std::string line_regex;  // the message after the stamp
  };
  const std::string bad_key = dir_.Write("bad.pub", "abcd\n");
  // A malformed DSN fails at the open step, while an unreachable server shows up first at the
  // store's set-up, because opening the pool does not connect. The two silent cases differ in who
  // sets the limit: 2 s from the DSN, or the 10 s added by default, so the last one takes about
  // ten seconds to run.
  const Case cases[] = {
      {"no dsn", [](config& c) { c.postgresDSN.clear(); },
       "-manifest-verify-key requires -postgres-dsn \\(per-agent manifests need the durable "
       "store\\)"},
      {"no tenant", [](config& c) { c.tenantID.clear(); },
       "-manifest-verify-key requires -tenant-id \\(manifests are tenant-scoped\\)"},
      {"bad key", [&](config& c) { c.manifestVerifyKey = bad_key; },
       "manifest verify key: verify key must be 32 bytes \\(Ed25519\\), got 2"},
      {"dsn that does not parse", [](config& c) { c.postgresDSN = "host=127.0.0.1 bogus=1"; },
       "manifest store db open: db: invalid connection string: .*bogus.*"},
      {"server refuses", [&](config& c) { c.postgresDSN = refused_dsn; },
       "manifest store init: manifest_store: apply schema: .*"},
      {"silent server, the DSN's own connect timeout",
       [&](config& c) { c.postgresDSN = silent_dsn + " connect_timeout=2"; },
       "manifest store init: manifest_store: apply schema: db: connect: timeout expired after 2s "
       "\\(connect_timeout\\)"},
      {"silent server, the default connect timeout", [&](config& c) { c.postgresDSN = silent_dsn; },
       "manifest store init: manifest_store: apply schema: db: connect: timeout expired after 10s "
       "\\(connect_timeout\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg = Config();
    c.change(cfg);
    EXPECT_EXIT(
        {
          ::alarm(120);  // a connection that hangs fails the case instead of the whole run
          TestLogger log;
          buildManifests(cfg, log.get());
        },
        ExitedWithCode(1), MatchesRegex(kStamp + c.line_regex + "\n"));
  }
}

TEST_F(ManifestsTest, HydrateFailureIsFatal) {
  UseThreadsafeDeathTests();
  // A table of the right name whose rows cannot be listed.
  ASSERT_TRUE(admin_->ExecScript(
      "CREATE TABLE " + schema_ + ".korvane_manifests (tenant_id TEXT, agent_id TEXT)", 10s));
  // The existing table lets the store's set-up pass, and the missing manifest column then makes
  // the listing fail. That separates this line from the "manifest store init" ones.
  const config cfg = Config();
  EXPECT_EXIT(
      {
        TestLogger log;
        buildManifests(cfg, log.get());
      },
      ExitedWithCode(1),
      MatchesRegex(
          kStamp +
          "manifest hydrate: manifest_store: list: ERROR: column \"manifest\" does not exist.*\n"));
}

// A new id per call lets a test find exactly its own row in the events table.
events::Event SampleEvent() {
  events::Event e;
  e.schema_version = "1.4.0";
  e.event_id = base::NewID();
  e.timestamp = base::Now().UTC();
  e.principal = "agent";
  e.action_type = std::string(events::kActionToolCall);
  e.target = "shell";
  e.decision = std::string(events::kDecisionAllow);
  return e;
}

// Opens the audit log at `path`, makes the next write fail as on a full disk, emits one event and
// runs the closer; exits 0 when all of that went as expected.
[[noreturn]] void CloseAfterAFailedWrite(const std::string& path) {
  // Not captured, so the closer's line goes to the child's standard error, where the caller's
  // pattern looks for it.
  TestLogger log;
  config cfg;
  cfg.eventLogPath = path;
  auto sinks = buildSink(cfg, log.get());
  // Separate exit codes tell the stages apart: 2 when the sink could not be built, 3 when the
  // write succeeded against expectation. The caller accepts just 0.
  if (!sinks) std::_Exit(2);
  ::signal(SIGXFSZ, SIG_IGN);
  // A write past the file size limit normally kills the process with SIGXFSZ. With the signal
  // ignored it fails with "file too large" instead, which the sink can report.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Copying first keeps the hard limit as it was. Lowering that too could not be undone without
  // privileges, and the limit has to be raised again below.
  rlimit full = saved;
  full.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &full);
  // The result is kept and examined after the limit is lifted, so that nothing needs to be written
  // while writes to files still fail.
  const bool emitted = sinks->durable->Emit(SampleEvent()).has_value();
  // Standard error is a file in a death test's child: lift the limit again for the log line.
  ::setrlimit(RLIMIT_FSIZE, &saved);
  if (emitted) std::_Exit(3);
  sinks->close();
  // Ends at once without destructors or exit handlers, so the closer's output is the last thing on
  // standard error.
  std::_Exit(0);
}

class SinksTest : public PostgresFixture {
 protected:
  // Both durable sinks; the PostgreSQL pool's connections carry a name the server can count by.
  config BothSinks(const std::string& log_name) {
    config cfg;
    cfg.eventLogPath = dir_.path() + "/" + log_name;
    // The last setting added is the name that Connections() looks for. The admin pool is opened
    // without it and so does not count itself.
    cfg.postgresDSN = dsn_ + " application_name=" + application_;
    return cfg;
  }
  int Connections() {
    return std::stoi(Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                            {application_}));
  }
  // The server drops a backend shortly after its client closed the connection.
  int ConnectionsOnceSettled() {
    // Polls up to 500 times with 20 ms in between, about ten seconds, and stops early at zero. The
    // final count is returned either way, so a connection left open shows up as a wrong number and
    // not as a hang.
    for (int i = 0; i < 500 && Connections() != 0; ++i) std::this_thread::sleep_for(20ms);
    return Connections();
  }
  // At most 29 characters, below the 63 that PostgreSQL keeps of an application name; a longer one
  // would be cut and the comparison would find nothing.
  const std::string application_ = "korvane_cmd_test_" + base::NewID().substr(0, 12);
};

TEST_F(SinksTest, NoneConfigured) {
  TestLogger log;
  // With neither an event log nor a DSN there is nowhere to record events, and that must be an
  // error and not a sink that drops them.
  auto s = buildSink(config{}, log.get());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no event sink configured: set -event-log and/or -postgres-dsn");
}

TEST_F(SinksTest, AuditLogThenPostgres) {
  TestLogger log;
  log.Capture();
  // The logs directory does not exist in the fresh temporary directory, so opening the audit log
  // has to create it.
  const config cfg = BothSinks("logs/events.jsonl");
  auto s = buildSink(cfg, log.get());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_NE(s->chain, nullptr);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{Line("audit log: jsonl " + cfg.eventLogPath +
                                                        " (hash-chained, tamper-evident)"),
                                                   Line("audit log: postgres")}));
  const events::Event e = SampleEvent();
  ASSERT_TRUE(s->durable->Emit(e));
  // One Emit on the durable sink must reach both places: the chain counts one event, and the table
  // holds one row with the same id.
  EXPECT_EQ(s->chain->ChainState().event_count, 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + schema_ + ".korvane_events WHERE event_id = $1",
                   {e.event_id}),
            "1");
  EXPECT_EQ(Connections(), 1);

  s->close();
  // The chain pointer can still be used after the close, but it must refuse further events.
  EXPECT_FALSE(s->chain->Emit(SampleEvent()));
  EXPECT_EQ(ConnectionsOnceSettled(), 0);
  EXPECT_EQ(log.Lines().size(), 2u) << "a clean close logs nothing";
}

TEST_F(SinksTest, PostgresAloneHasNoChain) {
  TestLogger log;
  log.Capture();
  config cfg;
  cfg.postgresDSN = dsn_;
  auto s = buildSink(cfg, log.get());
  ASSERT_TRUE(s) << s.error().message();
  // The chain is a feature of the log file, so with PostgreSQL alone the pointer is null and
  // callers have to test it.
  EXPECT_EQ(s->chain, nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{Line("audit log: postgres")});
  ASSERT_TRUE(s->durable->Emit(SampleEvent()));
  s->close();
  auto after = s->durable->Emit(SampleEvent());
  ASSERT_FALSE(after);
  // Checked by error identity instead of text, so wrapping the error with more context does not
  // break the test.
  EXPECT_TRUE(base::Is(after.error(), db::ErrPoolClosed)) << after.error().message();
}

TEST_F(SinksTest, OpenErrorsAreReturnedUnchanged) {
  TestLogger log;
  // A regular file stands where the path needs a directory, so the log cannot be opened.
  const std::string file = dir_.Write("plain-file", "x");
  config cfg;
  cfg.eventLogPath = file + "/events.jsonl";
  // The message to expect is taken from a direct call with the same path, so the test proves that
  // buildSink adds nothing and does not depend on the wording.
  auto want = auditlog::Open(cfg.eventLogPath);
  ASSERT_FALSE(want);
  auto s = buildSink(cfg, log.get());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), want.error().message());

  Port refused(false);
  // The log path is usable now, so the PostgreSQL part is what fails. A server that cannot be
  // reached fails the whole build; the daemon does not carry on with the log alone.
  cfg.eventLogPath = dir_.path() + "/events.jsonl";
  cfg.postgresDSN = "host=127.0.0.1 port=" + std::to_string(refused.port()) +
                    " user=korvane dbname=x sslmode=disable";
  s = buildSink(cfg, log.get());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("events: ping postgres: "));
}

TEST_F(SinksTest, CloseFailuresAreLoggedAndTheRestStillClosed) {
  UseThreadsafeDeathTests();
  TestLogger log;
  log.Capture();
  const config cfg = BothSinks("events.jsonl");
  auto s = buildSink(cfg, log.get());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->durable->Emit(SampleEvent()));
  ASSERT_TRUE(s->chain->Close());  // so that the closer's own Close of the log fails
  s->close();
  const std::vector<std::string> lines = log.Lines();
  // Two lines come from building the sinks, and the third is the failed close. The size is
  // asserted first because the next check reads index 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], Line("close event sink jsonl " + cfg.eventLogPath + ": close " +
                           cfg.eventLogPath + ": file already closed"));
  EXPECT_EQ(ConnectionsOnceSettled(), 0) << "the PostgreSQL sink is closed after the failure";

  // A write that fails (the disk is full, here a file size limit) leaves the log unable to close
  // cleanly; the closer says so.
  const std::string path = dir_.path() + "/full.jsonl";
  // The leading ".*\n" takes in the start-up line about the audit log, which the child prints as
  // well. Exit code 0 shows that a failed close is logged without ending the process as a fatal
  // error would.
  EXPECT_EXIT(
      CloseAfterAFailedWrite(path), ExitedWithCode(0),
      MatchesRegex(
          ".*\n" + kStamp +
          "close event sink jsonl .*/full\\.jsonl: write .*/full\\.jsonl: file too large\n"));
}

// ---- seed policy and the banner ----------------------------------------------------------------

TEST(SeedPolicy, RecommendedBaseline) {
  // Built twice and compared, since the seed text has to be the same on each call.
  auto first = recommendedSeedPolicy();
  ASSERT_TRUE(first) << first.error().message();
  auto second = recommendedSeedPolicy();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  auto p = policy::DecodePolicy(*first);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Validate());
  EXPECT_EQ(p->version, "1.0");
  EXPECT_EQ(p->id, "korvane-recommended");
  EXPECT_EQ(p->name, "Korvane Recommended baseline");
  EXPECT_EQ(p->default_decision, "allow");
  EXPECT_EQ(p->on_error, "deny");
  // Turning the policy back into its plain form must give the recommended settings, so nothing is
  // lost or added on the way through the encoded text.
  EXPECT_EQ(plainpolicy::Decompile(*p), plainpolicy::Recommended());
  // Every rule is a plain-language one, protections before actions.
  std::vector<std::string> actions;
  bool seen_action = false;
  for (const policy::Rule& r : p->rules) {
    if (r.id.rfind("plain:action:", 0) == 0) {
      seen_action = true;
      // "plain:action:" has 13 characters, so the rest of the id is the action's name:
      // "plain:action:send_email" with the decision escalate becomes "send_email=escalate".
      actions.push_back(r.id.substr(13) + "=" + r.decision);
    } else {
      EXPECT_EQ(r.id.rfind("plain:protect:", 0), 0u) << r.id;
      // Once an action rule has been seen, a protection rule after it fails here. This fixes the
      // order of the two groups.
      EXPECT_FALSE(seen_action) << r.id;
    }
  }
  // Compared as a list, so the order of the actions counts as well as their decisions.
  EXPECT_EQ(actions, (std::vector<std::string>{"send_email=escalate", "call_payment=deny",
                                               "push_code=escalate", "delete_files=deny"}));
}

TEST(PolicyIgnoredWarning, Banner) {
  const std::string rule(69, '=');
  const std::string want =
      rule +
      "\n"
      "WARNING: -policy /etc/korvane/policy.yaml was IGNORED\n"
      "  Enforcing right now: policy \"korvane-recommended\" at store version v7 "
      "(/var/lib/korvane/policy-store)\n"
      "  The versioned policy store already existed, so it was NOT re-seeded\n"
      "  from -policy \xe2\x80\x94 the store, not the file, is the source of truth once\n"
      "  it has been seeded once. To apply the file's changes, do ONE of:\n"
      "    quellor policy apply /etc/korvane/policy.yaml -policy-store "
      "/var/lib/korvane/policy-store\n"
      "    start with a fresh, empty -policy-store DIR\n" +
      rule;
  // Paths, policy id and version 7 are fixed here and appear in the expected text, the version as
  // "v7". The cases vary just what decides whether there is a banner.
  auto banner = [](bool managed, bool explicit_policy, bool seeded, std::string_view file,
                   std::string_view store) {
    return policyIgnoredWarning(managed, explicit_policy, seeded, "/etc/korvane/policy.yaml",
                                "/var/lib/korvane/policy-store", file, store, "korvane-recommended",
                                7);
  };
  EXPECT_EQ(banner(false, true, false, "id: a\n", "id: b\n"), want);
  struct Case {
    const char* name;
    bool managed, explicit_policy, seeded;
    const char* file;
    const char* store;
  } quiet[] = {
      {"texts equal beyond surrounding white space", false, true, false, "\n  id: a\n\n", "id: a"},
      {"store seeded at this start", false, true, true, "id: a", "id: b"},
      {"managed mode", true, true, false, "id: a", "id: b"},
      {"no explicit -policy", false, false, false, "id: a", "id: b"},
  };
  for (const auto& c : quiet) {
    EXPECT_EQ(banner(c.managed, c.explicit_policy, c.seeded, c.file, c.store), "") << c.name;
  }
  EXPECT_EQ(banner(false, true, false, "id: a", " id: a"), "");
  // Just the ends are trimmed before comparing, so a second space inside the text makes it a
  // different policy and brings the banner back.
  EXPECT_NE(banner(false, true, false, "id: a", "id:  a"), "") << "inner white space counts";
}

}  // namespace
}  // namespace korvane::cmd
