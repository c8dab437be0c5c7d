/*
 * Checks which principal, if any, each authenticator gives for a request, and the exact messages
 * for token files that cannot be loaded. The token and trusted header tests build requests in
 * memory and run the authenticator directly. The certificate tests mostly go through a running TLS
 * server with a Python client, so that handshake failures can be told apart from refusals by the
 * authenticator. Results are compared as text: the principal, or "<refused>".
 */
#include "auth/auth.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/internal.h"
#include "auth/testutil.h"
#include "base/format.h"
#include "crypto/testing/python_oracle.h"
#include "crypto/testing/test_pki.h"
#include "net/executor.h"
#include "net/server.h"
#include "net/tls.h"

namespace korvane::auth {
namespace {

using testutil::MakeRequest;
using testutil::Outcome;
using testutil::RunAuthenticate;

// Uses Add so that a repeated name stays repeated, which the case with two Authorization values
// needs.
net::Header Headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  net::Header h;
  for (const auto& [k, v] : pairs) h.Add(k, v);
  return h;
}

TEST(TokenAuthenticatorTest, ReadsTheBearerTokenAsTheNodeDefinesIt) {
  auto a = NewTokenAuthenticator({{"tok-1", "alice"}});
  // The cases separate a chosen but useless bearer value from one that is not chosen at all.
  // "Bearer" without a blank has 6 characters against the 7 of the prefix, so the token header is
  // used. "Bearer    " has the prefix, trims to nothing and is refused although the other header
  // holds a good token.
  struct Case {
    const char* name;
    net::Header headers;
    std::string want;
  } cases[] = {
      {"bearer", Headers({{"Authorization", "Bearer tok-1"}}), "alice"},
      {"bearer trimmed", Headers({{"Authorization", "Bearer \t tok-1  "}}), "alice"},
      {"blank bearer wins over the token header",
       Headers({{"Authorization", "Bearer    "}, {"X-Korvane-Token", "tok-1"}}), "<refused>"},
      {"lower-case scheme falls back", Headers({{"Authorization", "bearer tok-1"}, {"X-Korvane-Token", "tok-1"}}),
       "alice"},
      {"lower-case scheme alone", Headers({{"Authorization", "bearer tok-1"}}), "<refused>"},
      {"scheme without blank", Headers({{"Authorization", "Bearer"}, {"X-Korvane-Token", "tok-1"}}), "alice"},
      {"other scheme falls back", Headers({{"Authorization", "Basic dG9r"}, {"X-Korvane-Token", " tok-1 "}}),
       "alice"},
      {"only the first Authorization value counts",
       Headers({{"Authorization", "Basic x"}, {"Authorization", "Bearer tok-1"}}), "<refused>"},
      {"token header", Headers({{"X-Korvane-Token", "tok-1"}}), "alice"},
      {"wrong token", Headers({{"Authorization", "Bearer tok-2"}}), "<refused>"},
      {"prefix of the token", Headers({{"Authorization", "Bearer tok-"}}), "<refused>"},
      {"no credential", Headers({}), "<refused>"},
  };
  for (auto& c : cases) {
    auto req = MakeRequest(c.headers);
    auto r = RunAuthenticate(*a, *req);
    EXPECT_EQ(Outcome(r), c.want) << c.name;
    // Compares the whole identity, so the mode and the empty delegator are checked as well as the
    // name.
    if (r) {
      EXPECT_EQ(*r, (Identity{"alice", "token", ""})) << c.name;
    }
  }
  EXPECT_EQ(a->Mode(), "token");
}

TEST(TokenAuthenticatorTest, PicksThePrincipalOfTheMatchingEntryWhereverItLies) {
  std::map<std::string, std::string> pairs;
  // Zero padding makes the map's text order equal the numeric order, so token i is also stored at
  // index i.
  for (int i = 0; i < 1000; ++i) pairs[base::Sprintf("token-%04d", i)] = base::Sprintf("agent-%d", i);
  auto a = NewTokenAuthenticator(pairs);
  // Covers both ends, their neighbours and the middle. A lookup that stopped updating its index,
  // or was off by one, would return another agent's name here.
  for (int i : {0, 1, 499, 998, 999}) {
    auto req = testutil::BearerRequest(base::Sprintf("token-%04d", i));
    EXPECT_EQ(Outcome(RunAuthenticate(*a, *req)), base::Sprintf("agent-%d", i));
  }
  auto req = testutil::BearerRequest("token-1000");
  EXPECT_EQ(Outcome(RunAuthenticate(*a, *req)), "<refused>");
  // With no entries the lookup has to refuse without reading a principal.
  auto empty = NewTokenAuthenticator({});
  EXPECT_EQ(Outcome(RunAuthenticate(*empty, *testutil::BearerRequest("x"))), "<refused>");
}

TEST(TokenFileTest, LoadsAndRefusesFilesWithTheirMessages) {
  testutil::TempDir dir;
  // The cases follow the loader's order of checks. An empty file holds no YAML document and fails
  // in decoding, while "---" is a document without content, decodes, and fails only for lack of
  // tokens. In the last case entry 1 lacks a principal and entry 2 repeats a token; entry 1 is
  // reported because it comes first.
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;  // "%s" stands for the path
  } cases[] = {
      {"empty file", "", "auth: decode token file: EOF"},
      {"only comments", "# nothing\n", "auth: decode token file: EOF"},
      {"document marker only", "---\n", "auth: token file %s defines no tokens"},
      {"empty list", "tokens: []\n", "auth: token file %s defines no tokens"},
      {"unknown entry key",
       "tokens:\n  - token: a\n    principal: b\n    role: admin\n",
       "auth: decode token file: yaml: unmarshal errors:\n  line 4: field role not found in type "
       "auth.TokenEntry"},
      {"unknown top-level key", "tokens:\n  - token: a\n    principal: b\nversion: 2\n",
       "auth: decode token file: yaml: unmarshal errors:\n  line 4: field version not found in type "
       "auth.TokenFile"},
      {"wrong shape", "tokens: abc\n",
       "auth: decode token file: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into "
       "[]auth.TokenEntry"},
      {"missing principal",
       "tokens:\n  - token: a\n    principal: b\n  - token: c\n",
       "auth: token entry 1 missing token or principal"},
      {"empty token", "tokens:\n  - token: \"\"\n    principal: b\n",
       "auth: token entry 0 missing token or principal"},
      {"duplicate names the later entry",
       "tokens:\n  - {token: a, principal: x}\n  - {token: b, principal: y}\n  - {token: a, principal: z}\n",
       "auth: duplicate token at entry 2"},
      {"bad entry before a duplicate",
       "tokens:\n  - {token: a, principal: x}\n  - {token: a}\n  - {token: a, principal: z}\n",
       "auth: token entry 1 missing token or principal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new file name per case keeps the path in each expected message distinct.
    std::string path = dir.Write(base::Sprintf("t%d.yaml", n++), c.text);
    auto a = LoadTokenAuthenticator(path);
    // Stops the test if a file loads, since there would be no error to read below.
    ASSERT_FALSE(a) << c.name;
    std::string want = c.want_error;
    // Puts the real path in place of the two characters "%s"; messages without them are compared
    // unchanged.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(a.error().message(), want) << c.name;
  }
  std::string missing = dir.path() + "/absent.yaml";
  auto a = LoadTokenAuthenticator(missing);
  ASSERT_FALSE(a);
  // The path appears twice, once from the loader's own text and once from the cause it wraps.
  EXPECT_EQ(a.error().message(), base::Sprintf("auth: read token file %s: open %s: no such file or directory",
                                               missing, missing));
}

TEST(TokenFileTest, AdmitsItsTokensAsWritten) {
  testutil::TempDir dir;
  // The form the node writes for its own agent token, plus two tokens of one principal and one
  // with blanks around it, which can never match since presented tokens are trimmed.
  std::string path = dir.Write("tokens.yaml",
                               "tokens:\n"
                               "  - token: \"a1b2\"\n"
                               "    principal: \"agent\"\n"
                               "  - token: second\n"
                               "    principal: agent\n"
                               "  - token: \" padded \"\n"
                               "    principal: ops\n"
                               "  - token: 12345\n"
                               "    principal: numeric\n");
  auto a = LoadTokenAuthenticator(path);
  ASSERT_TRUE(a) << a.error().message();
  // Both spellings of the padded token are refused: each arrives as "padded" after trimming, and
  // its digest differs from that of the stored " padded ". The unquoted number in the file is
  // matched by its text, "12345", and "A1B2" shows that letter case counts.
  struct Case {
    const char* token;
    const char* want;
  } cases[] = {{"a1b2", "agent"},       {"second", "agent"},   {"padded", "<refused>"},
               {" padded ", "<refused>"}, {"12345", "numeric"}, {"A1B2", "<refused>"}};
  for (const auto& c : cases) {
    net::Header h;
    h.Set("X-Korvane-Token", c.token);
    EXPECT_EQ(Outcome(RunAuthenticate(**a, *MakeRequest(h))), c.want) << c.token;
  }
}

TEST(TrustedHeaderAuthenticatorTest, TakesTheClaimedPrincipal) {
  TrustedHeaderAuthenticator a;
  // The second case shows that the header name is matched without regard to case, and the last
  // that a bearer token is no substitute for the header.
  struct Case {
    net::Header headers;
    std::string want;
  } cases[] = {
      {Headers({{"X-Korvane-Principal", "  bob "}}), "bob"},
      {Headers({{"x-korvane-principal", "carol"}}), "carol"},
      {Headers({{"X-Korvane-Principal", " \t "}}), "<refused>"},
      {Headers({{"Authorization", "Bearer bob"}}), "<refused>"},
  };
  for (auto& c : cases) {
    auto r = RunAuthenticate(a, *MakeRequest(c.headers));
    EXPECT_EQ(Outcome(r), c.want);
    if (r) {
      EXPECT_EQ(r->method, "trusted-header");
    }
  }
}

// mTLS over real handshakes: a TLS server that requires client certificates from a test CA, and
// Python's ssl module as the client.
class MTLSTest : public ::testing::Test {
 protected:
  // Builds the CA first, as it issues the server's certificate and is also the CA that client
  // certificates are checked against. The TLS settings must be complete before the server is
  // created with them.
  void SetUp() override {
    auto ca = crypto::testing::TestCa::Create("korvane test client CA");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    auto server_cert = ca_->IssueServer("localhost", {"127.0.0.1"});
    ASSERT_TRUE(server_cert);
    auto tls = net::TlsServerConfig::FromPem(server_cert->cert_pem, server_cert->key_pem);
    ASSERT_TRUE(tls) << tls.error().message();
    // Makes the handshake fail for clients without an acceptable certificate, which the tests
    // expecting Get to fail rely on.
    ASSERT_TRUE((*tls)->RequireClientCertificates(ca_->ca().cert_pem));
    ca_file_ = dir_.Write("ca.pem", ca_->ca().cert_pem);

    executor_.Start();
    net::ServerOptions options;
    options.tls = *tls;
    // The handler captures this and uses auth_, so the server must be closed before the fixture
    // goes away.
    server_ = std::make_unique<net::Server>(
        executor_.Get(),
        [this](net::Request& req, net::ResponseWriter& w) -> boost::asio::awaitable<void> {
          auto id = co_await auth_.Authenticate(req);
          // A refusal is sent as an ordinary reply. Get therefore succeeds with "<refused>" when
          // the authenticator says no, and fails only when the exchange itself breaks down.
          std::string body = Outcome(id);
          if (id) body += "|" + id->method;
          co_await w.Write(body);
        },
        options);
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    port_ = addr->substr(addr->rfind(':') + 1);
  }
  // gtest calls this even when SetUp stopped at a failed assertion, so server_ may still be null.
  // The server is closed while the executor is still running, because its coroutines need the
  // executor to finish.
  void TearDown() override {
    if (server_) server_->CloseAndWait(std::chrono::seconds(30));
    executor_.Stop();
    executor_.Join();
  }

  // The answer to a GET presenting `cert` (none when null), or the client's failure.
  base::Result<std::string> Get(const crypto::testing::IssuedCertificate* cert) {
    // The arguments are the port and the CA file, then optionally the client's certificate and
    // key. The CA file lets the client verify the test server.
    static const std::string kClient =
        "import http.client, ssl, sys\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
        "if len(sys.argv) > 3:\n"
        "    ctx.load_cert_chain(sys.argv[3], sys.argv[4])\n"
        "conn = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[1]), context=ctx, timeout=20)\n"
        "conn.request('GET', '/')\n"
        "print(conn.getresponse().read().decode())\n";
    std::vector<std::string> args{port_, ca_file_};
    // Without a certificate sys.argv has three elements, counting the script itself, so the script
    // skips load_cert_chain and presents nothing.
    if (cert != nullptr) {
      args.push_back(dir_.Write("client.pem", cert->cert_pem));
      args.push_back(dir_.Write("client.key", cert->key_pem));
    }
    return crypto::testing::RunPython(kClient, args);
  }

  testutil::TempDir dir_;
  std::optional<crypto::testing::TestCa> ca_;
  std::string ca_file_;
  // Declared before server_, so it is destroyed after the server that uses it.
  net::Executor executor_{2};
  std::unique_ptr<net::Server> server_;
  std::string port_;
  MTLSAuthenticator auth_;
};

TEST_F(MTLSTest, NamesTheCallerByItsVerifiedCertificate) {
  // The first case also has a DNS name, to show that the common name wins. In "neither" the
  // handshake succeeds, since the CA did issue the certificate, and the refusal comes from the
  // authenticator; its reply carries no mode.
  struct Case {
    const char* name;
    std::string cn;
    std::vector<std::string> dns;
    std::string want;
  } cases[] = {
      {"common name", "agent-a", {"ignored.agents.test"}, "agent-a|mtls"},
      {"first DNS name without a common name", "", {"first.agents.test", "second.agents.test"},
       "first.agents.test|mtls"},
      {"neither", "", {}, "<refused>"},
  };
  for (const auto& c : cases) {
    auto cert = ca_->IssueClient(c.cn, c.dns);
    ASSERT_TRUE(cert) << cert.error().message();
    auto got = Get(&*cert);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(MTLSTest, ClientsWithoutAVerifiedCertificateAreNotAdmitted) {
  // No certificate, or one from another CA: the handshake itself fails.
  EXPECT_FALSE(Get(nullptr));
  auto other = crypto::testing::TestCa::Create("someone else's CA");
  ASSERT_TRUE(other);
  // Uses the common name that the previous test admits, so the issuer is what makes the
  // difference.
  auto stranger = other->IssueClient("agent-a", {});
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(Get(&*stranger));
  // A request that did not arrive over TLS is refused however it looks.
  EXPECT_EQ(Outcome(RunAuthenticate(auth_, *MakeRequest(Headers({{"X-Korvane-Principal", "agent-a"}})))),
            "<refused>");
}

TEST_F(MTLSTest, OnlyATlsRequestWithAVerifiedLeafIsAdmitted) {
  // The server hands the leaf over only after verifying its chain; these requests stand for
  // what it would hand over.
  auto named = ca_->IssueClient("", {"first.agents.test", "second.agents.test"});
  // Issued without a common name, so the accepted case also exercises the fall-back to the first
  // DNS name.
  ASSERT_TRUE(named);
  const auto& der = named->certificate.der();
  const std::string leaf(der.begin(), der.end());
  // Starting from the accepted request, each refused case changes one thing: the TLS flag, the
  // presence of the leaf, or its contents. Bytes that do not parse must end in the ordinary
  // refusal.
  struct Case {
    const char* name;
    bool tls;
    std::string der;
    std::string want;
  } cases[] = {
      {"verified leaf", true, leaf, "first.agents.test"},
      {"leaf without TLS", false, leaf, "<refused>"},
      {"TLS without a leaf", true, "", "<refused>"},
      {"unreadable leaf", true, "not a certificate", "<refused>"},
  };
  for (const auto& c : cases) {
    // Builds the request directly, which allows combinations such as a leaf without TLS that a
    // real handshake would not produce.
    auto req = net::Request::Synthetic("GET", "/", {}, c.tls, c.der);
    EXPECT_EQ(Outcome(RunAuthenticate(auth_, *req)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvane::auth
