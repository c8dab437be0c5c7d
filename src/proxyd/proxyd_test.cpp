/*
 * Runs the proxy on loopback against real sockets, scripted upstreams and the curl program, and
 * checks what clients, upstreams and the decider each get to see. Most tests build a ProxyFixture,
 * send a raw request or start curl, and then compare the answer with the requests that
 * RecordingDecider kept. The servers work while the test thread waits, so data shared between them
 * sits behind a mutex or an atomic. Tunnel tests start an upstream before the client connects, and
 * then wait for SlotsInUse to fall to 0, because a slot is given back some time after the client
 * has seen its answer.
 */
#include "proxyd/proxyd.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/testing/test_pki.h"
#include "net/tls.h"
#include "proxyd/proxyd_testutil.h"

namespace korvane::proxyd {
namespace {

using namespace std::chrono_literals;
using testing::CurlResult;
using testing::ProxyAuthHeader;
using testing::Raw;
using testing::RawUpstream;
using testing::RunCurl;
using testing::Serving;
using testing::WaitFor;

// RecordingDecider keeps every request it judged and answers with `decide`.
class RecordingDecider final : public Decider {
 public:
  // The request is recorded before it is judged, so denied requests appear in Seen as well.
  // `decide_` runs with `mu_` held: a callback that called Seen or SetDecide on this object would
  // deadlock. With no callback set, the connection is allowed.
  Decision AuthorizeConnection(const net::Cancellation&, const Request& request) override {
    std::lock_guard lock(mu_);
    seen_.push_back(request);
    return decide_ ? decide_(request) : Decision{true, "", ""};
  }
  // Takes effect from the next judged request, so a test can change the answer while the proxy is
  // serving.
  void SetDecide(std::function<Decision(const Request&)> fn) {
    std::lock_guard lock(mu_);
    decide_ = std::move(fn);
  }
  // Returns a copy, so a test can index the result while the proxy goes on appending to the
  // original.
  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards both `seen_` and `decide_`.
  std::mutex mu_;
  std::vector<Request> seen_;
  std::function<Decision(const Request&)> decide_;
};

constexpr std::string_view kUser = "sess-1";
constexpr std::string_view kPassword = "pa:ss";  // a password holding ":" reaches the check whole

// ProxyFixture serves the proxy on loopback; every name of the tests resolves to loopback.
struct ProxyFixture {
  // `extra` is there for limits such as IdleTimeout or MaxConns; a Decider, Auth or Resolver set
  // in it is overwritten below. The constructor uses EXPECT because the fatal ASSERT macros return
  // from the function, which a constructor does not allow.
  explicit ProxyFixture(Config extra = {}) {
    decider = std::make_shared<RecordingDecider>();
    Config cfg = std::move(extra);
    cfg.Decider = decider;
    // Only the password is checked. Whatever user name comes with it is accepted and turns up as
    // the Session of the judged request, while the Principal is always "agent-7".
    cfg.Auth = std::make_shared<AuthenticatorFunc>(
        [](std::string user, std::string password) -> asio::awaitable<AuthResult> {
          if (password != kPassword) co_return AuthResult{};
          co_return AuthResult{"agent-7", user, true};
        });
    // A name that is not in this map fails to resolve; the tests use "nowhere.test" for that.
    // "multi.test" has two addresses and "mapped.test" an IPv4 address in its IPv6-mapped form, to
    // show which address gets judged.
    cfg.Resolver = std::make_shared<testing::MapResolver>(std::map<std::string, std::vector<std::string>>{
        {"up.test", {"127.0.0.1"}},
        {"tls.test", {"127.0.0.1"}},
        {"multi.test", {"127.0.0.1", "127.0.0.2"}},
        {"mapped.test", {"::ffff:127.0.0.1"}},
    });
    auto made = Server::New(std::move(cfg));
    EXPECT_TRUE(made.has_value());
    proxy = *made;
    serving = std::make_unique<Serving>(proxy->Handler(), proxy->ServerOptions());
  }
  unsigned short port() const { return serving->port; }
  std::string ProxyURL() const {
    // The ":" of the password is written as %3A, since a bare one in the user part of a URL would
    // be ambiguous; curl decodes it to "pa:ss" before it builds the header.
    return "http://" + std::string(kUser) + ":" + "pa%3Ass@127.0.0.1:" + std::to_string(port());
  }
  // Connect sends a CONNECT for `target` (plus `extra` bytes right behind it) on a new raw
  // connection and reads the answer's head into `head`.
  std::unique_ptr<Raw> Connect(const std::string& target, std::string& head,
                               std::string_view extra = {}) {
    auto raw = std::make_unique<Raw>(port());
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                      "\r\nProxy-Authorization: " + ProxyAuthHeader(kUser, kPassword) + "\r\n\r\n";
    // `extra` goes out in the same send as the head, so the proxy may receive both in one read,
    // before it has answered.
    req += extra;
    raw->Send(req);
    // Tunnel bytes that arrive together with the answer may end up in `head` too. Callers that go
    // on to read the tunnel therefore keep what follows the 39 bytes of the 200 answer and append
    // to it.
    raw->ReadUntil(head, "\r\n\r\n");
    return raw;
  }
  // Members are destroyed in reverse order: `serving` goes first, while the proxy whose handler it
  // runs and the decider still exist.
  std::shared_ptr<RecordingDecider> decider;
  std::shared_ptr<Server> proxy;
  std::unique_ptr<Serving> serving;
};

// Reads until the connection ends, so the request must ask for "Connection: close"; otherwise this
// waits for the full 5 seconds. The result of the read is dropped, and a timeout shows as an
// answer that does not match.
std::string ReadAnswer(Raw& raw) {
  std::string out;
  raw.ReadToEnd(out, 5000ms);
  return out;
}

// An empty Config lacks both collaborators and gets the Decider message, which fixes the order of
// the checks: Decider first, then Authenticator.
TEST(ProxydNew, RefusesMissingCollaborators) {
  auto none = Server::New(Config{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "proxyd: no Decider configured; the proxy would forward everything");
  Config no_auth;
  no_auth.Decider = std::make_shared<RecordingDecider>();
  auto missing = Server::New(no_auth);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "proxyd: no Authenticator configured; requests could not be attributed to an agent");
  // A wrapper around a null function is enough here, because New looks for the presence of an
  // Authenticator and no request is served. No Resolver is set either, so that one is optional.
  no_auth.Auth = std::make_shared<AuthenticatorFunc>(nullptr);
  auto ok = Server::New(no_auth);
  ASSERT_TRUE(ok);
  // Limits left unset are filled in by New and can be read back through config(). ServerOptions
  // then derives the header timeout from the read-header default and the write timeout from the
  // idle default.
  EXPECT_EQ((*ok)->config().DialTimeout, DefaultDialTimeout);
  EXPECT_EQ((*ok)->config().IdleTimeout, DefaultIdleTimeout);
  EXPECT_EQ((*ok)->config().MaxConns, DefaultMaxConns);
  net::ServerOptions so = (*ok)->ServerOptions();
  EXPECT_EQ(so.read_header_timeout, std::chrono::steady_clock::duration(DefaultReadHeaderTimeout));
  EXPECT_EQ(so.write_timeout, std::chrono::steady_clock::duration(DefaultIdleTimeout));
}

TEST(ProxydHelpers, SplitHostPortAndParseBasic) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::string error;
  };
  // The default port 443 applies only when there is no port part: "h.example" gives 443, but "h:"
  // is an error. An unbracketed "::1" is taken whole as a host instead of being split at a colon.
  // Ports run from 1 to 65535 in plain digits, so "0", "65536" and "+80" are refused. ":80" passes
  // with an empty host, so a caller that needs a host has to check for it.
  const std::vector<Case> cases = {
      {"h.example", "h.example", 443, ""},
      {"h.example:8443", "h.example", 8443, ""},
      {"[::1]:8443", "::1", 8443, ""},
      {"[::1]", "::1", 443, ""},
      {"::1", "::1", 443, ""},
      {":80", "", 80, ""},
      {"", "", 0, "empty host"},
      {"h:0", "", 0, "bad port \"0\""},
      {"h:65536", "", 0, "bad port \"65536\""},
      {"h:+80", "", 0, "bad port \"+80\""},
      {"h:", "", 0, "bad port \"\""},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.text, 443);
    // On failure the text of the error is compared too, since it quotes the port as it was
    // written.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->first, c.host) << c.text;
    EXPECT_EQ(got->second, c.port) << c.text;
  }
  std::string user, password;
  // The split is at the first colon: "u:p:q" gives user "u" and password "p:q". The input is the
  // part after the scheme word, and a leading space in it is refused, not trimmed.
  EXPECT_TRUE(parseBasic(base::kBase64Std.EncodeToString("u:p:q"), user, password));
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p:q");
  EXPECT_FALSE(parseBasic(base::kBase64Std.EncodeToString("nocolon"), user, password));
  EXPECT_FALSE(parseBasic("!!!", user, password));
  EXPECT_FALSE(parseBasic(" " + base::kBase64Std.EncodeToString("u:p"), user, password));
}

TEST(ProxydCredentials, RefusalsAnswer407WithoutAskingTheDecider) {
  ProxyFixture fx;
  // The decider denies, so a request that slipped past the credential check would answer 403 and
  // not 407, and would be recorded as well.
  fx.decider->SetDecide([](const Request&) { return Decision{false, "no", ""}; });
  // The lower-case "basic" entry carries valid credentials, so it is the scheme word alone that
  // gets it refused. "pa" is the beginning of the real password, which shows that a matching
  // prefix is not enough.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"absent", ""},
      {"scheme word in lower case", "basic " + base::kBase64Std.EncodeToString("sess-1:pa:ss")},
      {"not base64", "Basic ***"},
      {"no colon", "Basic " + base::kBase64Std.EncodeToString("sess-1")},
      {"wrong password", ProxyAuthHeader(kUser, "pa")},
      {"bearer", "Bearer pa:ss"},
  };
  for (const auto& [name, header] : cases) {
    Raw raw(fx.port());
    std::string req = "CONNECT up.test:443 HTTP/1.1\r\nHost: up.test:443\r\n";
    if (!header.empty()) req += "Proxy-Authorization: " + header + "\r\n";
    req += "Connection: close\r\n\r\n";
    raw.Send(req);
    std::string answer = ReadAnswer(raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 407 ")) << name << ": " << answer;
    EXPECT_NE(answer.find("Proxy-Authenticate: Basic realm=\"korvane\"\r\n"), std::string::npos) << name;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nproxy authentication required\n")) << name;
  }
  // None of the refused requests may have reached the decider, whatever was wrong with their
  // credentials.
  EXPECT_TRUE(fx.decider->Seen().empty());
  // The same request with good credentials reaches the decider, the password whole.
  std::string head;
  // 403 is the decider's denial, so this request got through the credential check that answered
  // 407 above.
  auto raw = fx.Connect("up.test:443", head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403 ")) << head;
  ASSERT_EQ(fx.decider->Seen().size(), 1u);
  EXPECT_EQ(fx.decider->Seen()[0].Principal, "agent-7");
  EXPECT_EQ(fx.decider->Seen()[0].Session, "sess-1");
}

TEST(ProxydTargets, ConnectAndPlainTargetsAreJudgedAsWritten) {
  ProxyFixture fx;
  // Denying keeps the test from needing upstreams: 403 means the target was parsed, resolved and
  // judged, while 400 and 502 must come before the decider is asked.
  fx.decider->SetDecide([](const Request&) { return Decision{false, "", ""}; });
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // checked when non-empty
    bool asked;
    std::string host;
    int port;
    std::string scheme, ip, url;
  };
  const std::vector<Case> cases = {
      {"CONNECT", "up.test", 403, "", true, "up.test", 443, "https", "127.0.0.1", "up.test:443"},
      {"CONNECT", "[::1]:8443", 403, "", true, "::1", 8443, "https", "::1", "[::1]:8443"},
      {"CONNECT", "127.0.0.1:9", 403, "", true, "127.0.0.1", 9, "https", "127.0.0.1", "127.0.0.1:9"},
      {"CONNECT", "multi.test:443", 403, "", true, "multi.test", 443, "https", "127.0.0.1", "multi.test:443"},
      {"CONNECT", "mapped.test:443", 403, "", true, "mapped.test", 443, "https", "127.0.0.1", "mapped.test:443"},
      {"CONNECT", "up.test:0", 400, "bad CONNECT target\n", false},
      {"CONNECT", "up.test:65536", 400, "bad CONNECT target\n", false},
      {"CONNECT", "up.test:abc", 400, "bad CONNECT target\n", false},
      {"CONNECT", "up.test:", 400, "bad CONNECT target\n", false},
      {"CONNECT", "[::1]:x", 400, "bad CONNECT target\n", false},
      {"CONNECT", "nowhere.test:443", 502, "destination could not be resolved\n", false},
      {"GET", "/x", 400, "proxy requires an absolute URI\n", false},
      {"GET", "https://up.test/x", 400, "bad request target\n", false},
      {"GET", "http://nowhere.test/x", 502, "destination could not be resolved\n", false},
      {"GET", "http://up.test/x?q=1", 403, "", true, "up.test", 80, "http", "127.0.0.1", "http://up.test/x?q=1"},
      {"POST", "HTTP://up.test:8080/y", 403, "", true, "up.test", 8080, "http", "127.0.0.1", "http://up.test:8080/y"},
  };
  for (const auto& c : cases) {
    // The decider's list grows over all the cases, so each case compares with the length from just
    // before its own request.
    std::size_t before = fx.decider->Seen().size();
    Raw raw(fx.port());
    raw.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: up.test\r\nProxy-Authorization: " +
             ProxyAuthHeader(kUser, kPassword) + "\r\nConnection: close\r\n\r\n");
    std::string answer = ReadAnswer(raw);
    const std::string what = c.method + " " + c.target;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << what << ": " << answer;
    if (!c.body.empty()) EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << what << ": " << answer;
    auto seen = fx.decider->Seen();
    // This must be fatal: if nothing was added, seen.back() would be the request of an earlier
    // case, or would not exist at all.
    ASSERT_EQ(seen.size(), before + (c.asked ? 1 : 0)) << what;
    if (!c.asked) continue;
    const Request& r = seen.back();
    EXPECT_EQ(r.Host, c.host) << what;
    EXPECT_EQ(r.Port, c.port) << what;
    EXPECT_EQ(r.Scheme, c.scheme) << what;
    EXPECT_EQ(r.IP.String(), c.ip) << what;
    EXPECT_EQ(r.Method, c.method) << what;
    EXPECT_EQ(r.URL, c.url) << what;
  }
}

TEST(ProxydDenial, BodyAndHeadersWithAndWithoutReasonAndRule) {
  ProxyFixture fx;
  // Each decision is tried with CONNECT and with a plain GET, and both must give the same page.
  // The second one gets the fallback text "blocked by policy", and has_rule false means that no
  // rule header may appear.
  const std::vector<std::tuple<Decision, std::string, bool>> cases = {
      {Decision{false, "egress to up.test is not allowed", "r-7"},
       "Korvane blocked this request.\n\negress to up.test is not allowed\n", true},
      {Decision{false, "", ""}, "Korvane blocked this request.\n\nblocked by policy\n", false},
  };
  for (const auto& [decision, body, has_rule] : cases) {
    fx.decider->SetDecide([d = decision](const Request&) { return d; });
    for (std::string target : {"CONNECT up.test:443", "GET http://up.test/x"}) {
      Raw raw(fx.port());
      raw.Send(target + " HTTP/1.1\r\nHost: up.test\r\nProxy-Authorization: " +
               ProxyAuthHeader(kUser, kPassword) + "\r\nConnection: close\r\n\r\n");
      std::string answer = ReadAnswer(raw);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
      EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(answer.find("X-Korvane-Decision: deny\r\n"), std::string::npos);
      EXPECT_EQ(answer.find("X-Korvane-Rule: r-7\r\n") != std::string::npos, has_rule) << answer;
      // Looks for the bare field name as well. Without a rule the name must be missing altogether,
      // and with one its first occurrence must be the line that holds "r-7".
      EXPECT_EQ(answer.find("X-Korvane-Rule"), has_rule ? answer.find("X-Korvane-Rule: r-7") : std::string::npos);
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
    }
  }
}

// TestTls is a CA made now and server settings with a certificate it issued for "tls.test".
struct TestTls {
  // A step that fails records the failure and returns early, leaving `ca` or `options.tls` unset.
  // The test that builds this object must therefore check Ok() before it uses either of them.
  TestTls() {
    auto made = crypto::testing::TestCa::Create("proxyd test ca");
    EXPECT_TRUE(made);
    if (!made) return;
    ca.emplace(std::move(*made));
    auto cert = ca->IssueServer("tls.test", {"tls.test"});
    EXPECT_TRUE(cert);
    if (!cert) return;
    auto tls = net::TlsServerConfig::FromPem(cert->cert_pem, cert->key_pem);
    EXPECT_TRUE(tls);
    if (tls) options.tls = *tls;
  }
  bool Ok() const { return ca.has_value() && options.tls != nullptr; }
  std::optional<crypto::testing::TestCa> ca;
  // Shared by any server that should present this certificate; one test uses it for the upstream
  // and for the proxy itself.
  net::ServerOptions options;
};

// A TLS upstream whose certificate is made now; curl checks it through the tunnel.
TEST(ProxydCurl, ConnectTunnelCarriesVerifiedTls) {
  TestTls made;
  ASSERT_TRUE(made.Ok());
  auto& ca = made.ca;
  const net::ServerOptions& options = made.options;
  Serving upstream(
      [](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
        auto st = co_await w.Write("secure " + r.Path());
        (void)st;
      },
      options);
  // The process id in the name keeps test runs at the same time from overwriting each other's
  // file.
  std::string ca_path = "/tmp/proxyd_test_ca_" + std::to_string(getpid()) + ".pem";
  // The temporary stream is destroyed at the end of the statement, so the file is written out
  // before curl opens it.
  std::ofstream(ca_path) << ca->ca().cert_pem;

  ProxyFixture fx;
  const std::string url = "https://tls.test:" + std::to_string(upstream.port) + "/hello";
  // For an https URL behind an HTTP proxy curl sends CONNECT with the name, not an address. The
  // name "tls.test" is therefore looked up in the fixture's map and never by curl itself.
  CurlResult res = RunCurl({"-sS", "--noproxy", "", "--max-time", "20", "-x", fx.ProxyURL(), "--cacert",
                            ca_path, url});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "secure /hello");
  // Another CA: curl refuses the certificate it sees through the tunnel.
  auto other = crypto::testing::TestCa::Create("someone else");
  std::string other_path = ca_path + ".other";
  std::ofstream(other_path) << other->ca().cert_pem;
  CurlResult refused = RunCurl({"-sS", "--noproxy", "", "--max-time", "20", "-x", fx.ProxyURL(),
                                "--cacert", other_path, url});
  EXPECT_NE(refused.exit_code, 0);
  unlink(ca_path.c_str());
  unlink(other_path.c_str());

  auto seen = fx.decider->Seen();
  // Both runs count. The connection is judged before the TLS handshake inside the tunnel begins,
  // so the run in which curl rejects the certificate was still asked about and allowed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "CONNECT");
  EXPECT_EQ(seen[0].Host, "tls.test");
  EXPECT_EQ(seen[0].URL, "tls.test:" + std::to_string(upstream.port));
  EXPECT_EQ(seen[0].Principal, "agent-7");
  EXPECT_EQ(seen[0].Session, "sess-1");
  EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }));
}

// What the upstream of a plain request received.
struct Received {
  std::string method, target, proto, body;
  net::Header headers;
  std::optional<std::uint64_t> length;
};

TEST(ProxydCurl, PlainRequestsAreRewrittenAndAnswersRelayed) {
  std::mutex mu;
  std::vector<Received> got;
  Serving upstream(
      [&](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
        auto body = co_await r.ReadBody(1 << 20);
        Received rec{r.Method(), r.Target(), r.Proto(), body ? *body : "<error>", r.Headers(), r.ContentLength()};
        {
          std::lock_guard lock(mu);
          got.push_back(rec);
        }
        // Two writes with no Content-Length make the server use chunked framing, which the test
        // expects to see again at the client.
        if (r.Path() == "/chunked") {
          auto a = co_await w.Write("first;");
          auto b = co_await w.Write("second");
          (void)a, (void)b;
        } else if (r.Path() == "/head") {
          // Declares 1000 bytes and sends none, which is valid as the answer to a HEAD. A proxy
          // that waited for the body would hang until curl gave up.
          w.Headers().Set("Content-Length", "1000");
          w.WriteHeader(200);
        } else {
          w.Headers().Set("Content-Length", "6");
          w.Headers().Set("X-Up", "yes");
          auto a = co_await w.Write("length");
          (void)a;
        }
      },
      net::ServerOptions{});
  ProxyFixture fx;
  const std::string base = "http://up.test:" + std::to_string(upstream.port);
  const std::vector<std::string> common = {"-sS", "--noproxy", "", "--max-time", "20", "-x", fx.ProxyURL()};
  // Each call is a process of its own that ends before the next one starts, so `got` fills in the
  // order of the calls below.
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = common;
    all.insert(all.end(), args.begin(), args.end());
    return RunCurl(all);
  };

  // A length-framed request body, another Host, the proxy's own headers and one of the client.
  CurlResult length = curl({"-i", "-H", "Host: elsewhere.example", "-H", "Proxy-Connection: keep-alive",
                            "-H", "X-Client: kept", "--data-binary", "hello body", base + "/len?a=1"});
  EXPECT_EQ(length.exit_code, 0) << length.err;
  EXPECT_NE(length.out.find("Content-Length: 6\r\n"), std::string::npos) << length.out;
  EXPECT_NE(length.out.find("X-Up: yes\r\n"), std::string::npos);
  EXPECT_TRUE(length.out.ends_with("\r\n\r\nlength")) << length.out;
  // A chunked request body; a chunked answer.
  CurlResult chunked = curl({"-i", "-H", "Transfer-Encoding: chunked", "--data-binary", "streamed body",
                             base + "/chunked"});
  EXPECT_EQ(chunked.exit_code, 0) << chunked.err;
  EXPECT_NE(chunked.out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked.out;
  // curl removes the chunk framing from the body while the header still shows it, so the two
  // writes appear joined as "first;second".
  EXPECT_TRUE(chunked.out.ends_with("\r\n\r\nfirst;second")) << chunked.out;
  // A HEAD whose answer declares a length it never sends is answered at once.
  CurlResult head = curl({"-I", base + "/head"});
  EXPECT_EQ(head.exit_code, 0) << head.err;
  EXPECT_NE(head.out.find("Content-Length: 1000\r\n"), std::string::npos) << head.out;
  // A request with "Expect: 100-continue": the interim answers go their own ways.
  CurlResult expect = curl({"-H", "Expect: 100-continue", "--data-binary", "after continue", base + "/len"});
  EXPECT_EQ(expect.exit_code, 0) << expect.err;
  EXPECT_EQ(expect.out, "length");

  std::lock_guard lock(mu);
  // Exactly four requests, in order: length-framed, chunked, HEAD and Expect. A retry or a
  // duplicate by the proxy would change the count.
  ASSERT_EQ(got.size(), 4u);
  const Received& a = got[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.target, "/len?a=1");
  EXPECT_EQ(a.proto, "HTTP/1.1");
  // The Host sent upstream comes from the request's URL; the client's "elsewhere.example" is
  // replaced. Otherwise the upstream could be asked for another host than the one that was judged.
  EXPECT_EQ(a.headers.Get("Host"), "up.test:" + std::to_string(upstream.port));
  // The proxy's credentials are meant for the proxy and must not reach the upstream.
  EXPECT_FALSE(a.headers.Has("Proxy-Authorization"));
  EXPECT_FALSE(a.headers.Has("Proxy-Connection"));
  EXPECT_EQ(a.headers.Get("X-Client"), "kept");
  EXPECT_EQ(a.body, "hello body");
  // "hello body" is 10 bytes, so a request that came with a length goes on with the same length.
  EXPECT_EQ(a.length, std::optional<std::uint64_t>(10));
  const Received& b = got[1];
  EXPECT_EQ(b.body, "streamed body");
  // A body that came in chunks goes on in chunks: no length is made up, and Transfer-Encoding
  // appears once, not once from the client and once more from the proxy.
  EXPECT_FALSE(b.length.has_value());
  EXPECT_EQ(b.headers.Values("Transfer-Encoding").size(), 1u);
  EXPECT_EQ(got[2].method, "HEAD");
  EXPECT_EQ(got[3].body, "after continue");
  EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }));
}

// Scripted upstreams: an interim answer first, and answers that break off mid-body.
TEST(ProxydCurl, InterimAnswersSkippedAndCutBodiesReportedCut) {
  struct Case {
    std::string name;
    std::string script;
    int curl_exit;
    std::string body;
  };
  // 18 is curl's exit code for a transfer that ended early. The second script promises 100 bytes
  // and sends 10. The third sends chunks of 10 and 3 bytes but no final zero-size chunk, so the
  // body is incomplete although each chunk is whole. In both cases the bytes that did arrive must
  // still reach the client, and the proxy must not end the answer as if it were complete.
  const std::vector<Case> cases = {
      {"100 Continue first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
       0, "final"},
      {"length-framed body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 18,
       "0123456789"},
      {"chunked body cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n3\r\nabc\r\n", 18,
       "0123456789abc"},
  };
  for (const auto& c : cases) {
    RawUpstream upstream([&](Raw& conn) {
      std::string req;
      conn.ReadUntil(req, "\r\n\r\n");
      conn.Send(c.script);
      // Keeps the upstream connection open for a moment after the last byte, so that the end of
      // the connection comes apart from the data.
      std::this_thread::sleep_for(100ms);
    });
    ProxyFixture fx;
    CurlResult res = RunCurl({"-sS", "--noproxy", "", "--max-time", "20", "-x", fx.ProxyURL(),
                              "http://up.test:" + std::to_string(upstream.port) + "/"});
    EXPECT_EQ(res.exit_code, c.curl_exit) << c.name << ": " << res.err;
    EXPECT_EQ(res.out, c.body) << c.name;
  }
}

// The fields of an upstream answer that concern the upstream connection only (the fixed
// hop-by-hop ones and those its Connection field names) stop at the proxy; a "close" among them
// does not end the client's connection.
TEST(ProxydCurl, HopByHopAnswerFieldsStopAtTheProxy) {
  RawUpstream upstream([&](Raw& conn) {
    std::string req;
    conn.ReadUntil(req, "\r\n\r\n");
    // Two Connection fields name X-Hop and, in lower case, x-other. Both fields must be read and
    // the names matched without regard to case for X-Other to be dropped. X-End is named by
    // neither and has to survive.
    conn.Send(
        "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nConnection: x-other\r\nX-Hop: a\r\n"
        "X-Other: b\r\nKeep-Alive: timeout=5\r\nUpgrade: h2c\r\nTrailer: X-T\r\n"
        "Proxy-Authenticate: Basic realm=\"up\"\r\nX-End: kept\r\nContent-Length: 2\r\n\r\nok");
    std::this_thread::sleep_for(100ms);
  });
  ProxyFixture fx;
  Raw raw(fx.port());
  const std::string get = "GET http://up.test:" + std::to_string(upstream.port) +
                          "/ HTTP/1.1\r\nHost: up.test\r\nProxy-Authorization: " +
                          ProxyAuthHeader(kUser, kPassword) + "\r\n\r\n";
  raw.Send(get);
  std::string answer;
  // Reads up to the two-byte body and not to the end of the connection, because the client's
  // connection is expected to stay open.
  raw.ReadUntil(answer, "\r\n\r\nok");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("X-End: kept\r\n"), std::string::npos) << answer;
  for (const char* hop : {"Connection:", "X-Hop:", "X-Other:", "Keep-Alive:", "Upgrade:", "Trailer:",
                          "Proxy-Authenticate:"}) {
    EXPECT_EQ(answer.find(hop), std::string::npos) << hop << " in " << answer;
  }
  // The client's connection serves its next request.
  raw.Send(get);
  std::string second;
  raw.ReadUntil(second, "\r\n\r\nok");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
}

TEST(ProxydTunnel, BytesBehindConnectReachTheUpstreamFirst) {
  std::mutex mu;
  std::string received;
  RawUpstream upstream([&](Raw& conn) {
    std::string in;
    // The upstream answers only once it has seen "LATE", so whatever the proxy forwarded earlier
    // is already in `in`. `received` is stored before "pong" is sent, which means it is set by the
    // time the client reads "pong".
    conn.ReadUntil(in, "LATE");
    {
      std::lock_guard lock(mu);
      received = in;
    }
    conn.Send("pong");
  });
  ProxyFixture fx;
  std::string head;
  auto raw = fx.Connect("up.test:" + std::to_string(upstream.port), head, "EARLY");
  // The head is exactly 39 bytes with its blank line and no other header fields; what follows
  // belongs to the tunnel.
  ASSERT_EQ(head.substr(0, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::string rest = head.substr(39);
  raw->Send("LATE");
  raw->ReadUntil(rest, "pong");
  // Nothing but the upstream's bytes may follow the head.
  EXPECT_EQ(rest, "pong");
  raw->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(received, "EARLYLATE");
}

// Pattern is `n` bytes, from position `from`, of a stream in which every position has a value of
// its own (for each `salt`): a piece dropped, repeated or moved shows.
std::string Pattern(std::size_t from, std::size_t n, std::uint64_t salt) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t at = (from + i) ^ (salt << 40);
    out[i] = static_cast<char>((at * 0x9E3779B97F4A7C15ull) >> 56);
  }
  return out;
}

// FirstDifference is the first position where `got` and `want` differ (their common length
// when one is a prefix of the other), or npos when they are equal.
std::size_t FirstDifference(const std::string& got, const std::string& want) {
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return std::string::npos;
  return static_cast<std::size_t>(g - got.begin());
}

// A bulk download (with pauses on both sides, so the proxy's reads run dry and its writes wait)
// and an upload at the same time: both arrive whole and in order, and each end reaches the
// other side.
TEST(ProxydTunnel, BulkTransfersArriveWholeAndInOrderBothWays) {
  // 24 MiB go down in 96 pieces of 256 KiB, while 3 MiB go up in 48 sends of 64 KiB.
  constexpr std::size_t kDown = 24u << 20, kUp = 3u << 20, kPiece = 256u << 10;
  std::mutex mu;
  std::string uploaded;
  RawUpstream upstream([&](Raw& conn) {
    // Reading has a thread of its own so that the upload moves during the download. Read
    // afterwards, the upload would sit in the buffers, and the two directions would never be busy
    // together.
    std::thread reader([&] {
      std::string in;
      conn.ReadToEnd(in, 20000ms);
      std::lock_guard lock(mu);
      uploaded = std::move(in);
    });
    for (std::size_t at = 0; at < kDown; at += kPiece) {
      if (!conn.Send(Pattern(at, kPiece, 1))) break;
      // A pause after each 3 MiB, that is after every 12 pieces, leaves the proxy with nothing to
      // read for a while.
      if ((at + kPiece) % (3u << 20) == 0) std::this_thread::sleep_for(30ms);
    }
    // Ends only the sending direction. The client sees the end of the download, and the reader can
    // still take in the rest of the upload.
    conn.CloseWrite();
    reader.join();
  });
  ProxyFixture fx;
  std::string got;
  auto raw = fx.Connect("up.test:" + std::to_string(upstream.port), got);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // Removes the head but keeps any download bytes that came with it; the size check below would
  // miss them.
  got.erase(0, 39);
  std::thread sender([&] {
    for (std::size_t at = 0; at < kUp; at += 65536) {
      if (!raw->Send(Pattern(at, 65536, 2))) return;
    }
    raw->CloseWrite();
  });
  // The client stops for 30 ms after about every 4 MiB, so the proxy's writes toward it have to
  // wait.
  std::size_t next_pause = 4u << 20;
  bool ended = false;
  while (!ended) {
    long n = raw->ReadSome(got, 10000ms);
    // 0 and -1 count as the end of the connection. -2 leaves the loop with `ended` still false, so
    // a read that stalls fails the test and does not loop forever.
    ended = n == 0 || n == -1;
    if (n == -2) break;
    if (got.size() >= next_pause) {
      std::this_thread::sleep_for(30ms);
      next_pause += 4u << 20;
    }
  }
  sender.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), kDown);
  EXPECT_EQ(FirstDifference(got, Pattern(0, kDown, 1)), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(uploaded.size(), kUp);
  EXPECT_EQ(FirstDifference(uploaded, Pattern(0, kUp, 2)), std::string::npos);
}

// A proxy served over TLS cannot hand its connections' bytes to the kernel: their tunnels are
// copied through the proxy's own buffers. curl speaks TLS to the proxy and, inside the tunnel, to
// a TLS upstream; a large upload and a large download both arrive whole.
TEST(ProxydCurl, TunnelsOfATlsProxyConnectionCarryBulkBodiesWhole) {
  constexpr std::size_t kDown = 6u << 20, kUp = 2u << 20;
  TestTls made;
  ASSERT_TRUE(made.Ok());
  auto& ca = made.ca;
  const net::ServerOptions& options = made.options;
  const std::string download = Pattern(0, kDown, 3);
  const std::string upload = Pattern(0, kUp, 4);
  Serving upstream(
      [&](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
        auto body = co_await r.ReadBody(4u << 20);
        // The upstream checks the upload itself and reports in the first line of its answer, so a
        // single curl output proves both directions.
        const bool whole = body && *body == upload;
        auto st = co_await w.Write((whole ? "whole\n" : "broken\n") + download);
        (void)st;
      },
      options);
  const std::string dir = "/tmp/proxyd_test_tls_" + std::to_string(getpid());
  // mkdir fails if the directory already exists, so the test never writes into leftovers of
  // another run.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/ca.pem") << ca->ca().cert_pem;
  std::ofstream(dir + "/up.bin", std::ios::binary) << upload;

  ProxyFixture fx;
  net::ServerOptions proxy_options = fx.proxy->ServerOptions();
  proxy_options.tls = options.tls;
  fx.serving = std::make_unique<Serving>(fx.proxy->Handler(), proxy_options);
  const std::string proxy_url = "https://" + std::string(kUser) + ":pa%3Ass@127.0.0.1:" +
                                std::to_string(fx.port());
  const std::string url = "https://tls.test:" + std::to_string(upstream.port) + "/bulk";
  // "--proxy-insecure" skips the check of the proxy's certificate, which is issued for "tls.test"
  // while the proxy is addressed as 127.0.0.1. The upstream's certificate inside the tunnel is
  // still checked, against "--cacert".
  CurlResult res = RunCurl({"-sS", "--noproxy", "", "--max-time", "60", "-x", proxy_url,
                            "--proxy-insecure", "--cacert", dir + "/ca.pem", "--data-binary",
                            "@" + dir + "/up.bin", url});
  // The files are removed before the checks, so a fatal failure below leaves nothing behind.
  std::remove((dir + "/ca.pem").c_str());
  std::remove((dir + "/up.bin").c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(res.exit_code, 0) << res.err;
  ASSERT_TRUE(res.out.starts_with("whole\n")) << res.out.substr(0, 16);
  // Skips the six bytes of "whole\n".
  const std::string got = res.out.substr(6);
  EXPECT_EQ(got.size(), kDown);
  EXPECT_EQ(FirstDifference(got, download), std::string::npos);
  ASSERT_EQ(fx.decider->Seen().size(), 1u);
  EXPECT_EQ(fx.decider->Seen()[0].Method, "CONNECT");
  EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }));
}

// A write that waits on a peer which has stopped reading ends the tunnel within the idle limit,
// even while bytes keep arriving the other way (so the tunnel is never idle).
TEST(ProxydTunnel, AWriteWaitingOnAStalledPeerEndsTheTunnel) {
  struct Case {
    const char* name;
    bool client_stalls;  // else the upstream stops reading
  };
  const Case cases[] = {{"client stops reading", true}, {"upstream stops reading", false}};
  Config cfg;
  // Six times the 50 ms between trickled bytes, so a timer that restarts on traffic in either
  // direction would never run out; the stalled write needs a limit of its own.
  cfg.IdleTimeout = 300ms;
  ProxyFixture fx(cfg);
  for (const Case& c : cases) {
    std::atomic<bool> stop{false};
    // `flood` sends until a send fails, `trickle` a byte every 50 ms; neither reads.
    auto flood = [&](Raw& conn) {
      const std::string piece(1 << 16, 'f');
      // At most 16384 pieces of 64 KiB, 1 GiB in all: far more than socket buffers hold, so a peer
      // that does not read makes the sender wait.
      for (int i = 0; i < 16384 && !stop; ++i) {
        if (!conn.Send(piece)) return;
      }
    };
    auto trickle = [&](Raw& conn) {
      while (!stop && conn.Send("t")) std::this_thread::sleep_for(50ms);
    };
    RawUpstream upstream([&](Raw& conn) {
      if (!c.client_stalls) {
        trickle(conn);
        return;
      }
      // When the client is the one that stalls, the upstream keeps draining the trickle. That
      // direction stays alive, and the blocked write toward the client is what must end the
      // tunnel.
      std::thread reader([&] {
        std::string in;
        while (!stop) {
          long n = conn.ReadSome(in, 100ms);
          if (n == 0 || n == -1) return;
          in.clear();
        }
      });
      flood(conn);
      reader.join();
    });
    std::string head;
    auto raw = fx.Connect("up.test:" + std::to_string(upstream.port), head);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << c.name << ": " << head;
    std::thread client([&] { c.client_stalls ? trickle(*raw) : flood(*raw); });
    // Wait for the slot to be taken first; otherwise the wait for 0 could succeed before the
    // tunnel had started.
    EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 1; }, 2000ms)) << c.name;
    EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }, 4000ms)) << c.name;
    // Set before the join, so the client's loop also ends when the tunnel did not, and a failed
    // case does not hang the test.
    stop = true;
    client.join();
  }
}

TEST(ProxydTunnel, CapacityRefusesWhileTheDecisionStandsAndFreesTheSlot) {
  RawUpstream upstream([](Raw& conn) {
    std::string in;
    conn.ReadToEnd(in, 20000ms);
  });
  Config cfg;
  cfg.MaxConns = 1;
  ProxyFixture fx(cfg);
  const std::string target = "up.test:" + std::to_string(upstream.port);
  std::string head1;
  // Stays open while the second client tries, because the upstream only reads and never closes by
  // itself. With MaxConns at 1 that uses up the capacity.
  auto first = fx.Connect(target, head1);
  ASSERT_TRUE(head1.starts_with("HTTP/1.1 200 Connection Established")) << head1;
  EXPECT_EQ(fx.proxy->SlotsInUse(), 1);
  std::string head2;
  auto second = fx.Connect(target, head2);
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 503 ")) << head2;
  std::string rest = head2;
  // The body may have come with the head or may still be on its way; starting from `head2` covers
  // both.
  second->ReadUntil(rest, "proxy at capacity\n");
  EXPECT_NE(rest.find("proxy at capacity\n"), std::string::npos);
  // The decider is asked before the capacity is checked, so the connection that got 503 was judged
  // too.
  EXPECT_EQ(fx.decider->Seen().size(), 2u);  // both allowed, both judged
  first->Close();
  // The slot comes back only after the proxy notices the close, so the third client must wait for
  // it or it could get 503 as well.
  EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }));
  std::string head3;
  auto third = fx.Connect(target, head3);
  EXPECT_TRUE(head3.starts_with("HTTP/1.1 200 Connection Established")) << head3;
}

// With a short idle limit: traffic in either direction keeps a tunnel; silence both ways ends it.
TEST(ProxydTunnel, IdleLimitCountsBothDirectionsAndHalfCloseKeepsTheOtherWay) {
  Config cfg;
  cfg.IdleTimeout = 300ms;
  // A one-way download that lasts four idle limits, one piece every 100 ms.
  RawUpstream download([](Raw& conn) {
    // 12 pieces 100 ms apart take 1200 ms, against a limit of 300 ms. The client sends nothing
    // meanwhile, so the tunnel lives only if traffic in one direction counts for both.
    for (int i = 0; i < 12; ++i) {
      if (!conn.Send(std::string(1000, static_cast<char>('a' + i)))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Silent both ways.
  RawUpstream silent([](Raw& conn) {
    std::string in;
    conn.ReadToEnd(in, 10000ms);
  });
  // Answers once the client has finished sending (a half-close), after a pause.
  RawUpstream after_eof([](Raw& conn) {
    std::string in;
    // Returns when the client's half-close has been passed on by the proxy. The 150 ms of silence
    // that follow stay under the idle limit.
    conn.ReadToEnd(in, 10000ms);
    std::this_thread::sleep_for(150ms);
    conn.Send("answer to " + in + ":" + std::string(200000, 'z'));
  });
  ProxyFixture fx(cfg);

  std::string got;
  auto raw = fx.Connect("up.test:" + std::to_string(download.port), got);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  got.erase(0, 39);
  EXPECT_TRUE(raw->ReadToEnd(got, 10000ms));
  EXPECT_EQ(got.size(), 12000u);
  // The last piece is 'a' + 11, which is 'l'; finding it at byte 11000 shows that the download ran
  // to its end.
  EXPECT_EQ(got.substr(11000), std::string(1000, 'l'));

  std::string head;
  auto quiet = fx.Connect("up.test:" + std::to_string(silent.port), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  std::string none = head.substr(39);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiet->ReadToEnd(none, 5000ms));  // ended by the proxy
  EXPECT_TRUE(none.empty());
  // The upstream would stay silent for 10 seconds, so an end within 4 seconds comes from the
  // proxy's 300 ms limit and not from the other side.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);

  std::string answer;
  auto half = fx.Connect("up.test:" + std::to_string(after_eof.port), answer);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  answer.erase(0, 39);
  half->Send("question");
  half->CloseWrite();
  EXPECT_TRUE(half->ReadToEnd(answer, 10000ms));
  // The answer quotes the question, so one comparison shows that the client's bytes arrived before
  // its half-close and that the other direction still carried 200000 bytes after it.
  EXPECT_EQ(answer, "answer to question:" + std::string(200000, 'z'));
  EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }));
}

// A client that stops in the middle of its head, or stops reading a large answer, loses its
// connection and its slot within the bounds.
TEST(ProxydBounds, StalledClientsLoseTheirConnection) {
  Config cfg;
  cfg.IdleTimeout = 300ms;
  cfg.ReadHeaderTimeout = 300ms;
  std::atomic<bool> upstream_gave_up{false};
  RawUpstream flood([&](Raw& conn) {
    std::string req;
    // A plain request brings a head to read. In a tunnel the client sends nothing, so this gives
    // up after 200 ms and the flood starts without an HTTP answer.
    conn.ReadUntil(req, "\r\n\r\n", 200ms);
    const std::string piece(1 << 16, 'x');
    if (req.starts_with("GET")) {
      // 1073741824 is 16384 times 65536, exactly what the loop below would send, so the answer
      // never ends before the client's stall is noticed.
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    }
    for (int i = 0; i < 16384; ++i) {
      if (!conn.Send(piece)) break;
    }
    upstream_gave_up = true;
  });
  ProxyFixture fx(cfg);

  {
    Raw slow(fx.port());
    // The head stops inside the Host field, so the request never becomes complete, and
    // ReadHeaderTimeout is the limit that has to end the connection.
    slow.Send("CONNECT up.test:443 HTTP/1.1\r\nHost: up");
    std::string in;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.ReadToEnd(in, 5000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
  }
  for (std::string kind : {"tunnel", "plain"}) {
    // The flag is shared by both rounds and would otherwise still be true from the first one.
    upstream_gave_up = false;
    Raw raw(fx.port());
    const std::string target = "up.test:" + std::to_string(flood.port);
    if (kind == "tunnel") {
      raw.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: " +
               ProxyAuthHeader(kUser, kPassword) + "\r\n\r\n");
    } else {
      raw.Send("GET http://" + target + "/big HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: " +
               ProxyAuthHeader(kUser, kPassword) + "\r\n\r\n");
    }
    // The client reads nothing; the proxy's writes toward it stall and time out.
    EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 1; }, 5000ms)) << kind;
    EXPECT_TRUE(WaitFor([&] { return fx.proxy->SlotsInUse() == 0; }, 10000ms)) << kind;
    // Ending the client's side is not enough: the upstream's sends must fail too, which shows that
    // the proxy let go of that connection as well.
    EXPECT_TRUE(WaitFor([&] { return upstream_gave_up.load(); }, 10000ms)) << kind;
  }
}

}  // namespace
}  // namespace korvane::proxyd
