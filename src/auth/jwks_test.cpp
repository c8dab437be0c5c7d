// The JWKS authenticator against a fake key-set endpoint on loopback that counts its requests.
// Tokens come from PyJWT (testdata/gen_vectors.py).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/internal.h"
#include "auth/jwt.h"
#include "auth/testutil.h"
#include "base/format.h"
#include "base/log.h"
#include "net/executor.h"
#include "net/server.h"

namespace korvane::auth {
namespace {

using testutil::Outcome;
using testutil::RunAuthenticate;
using testutil::Vectors;

std::string Jwk(const std::string& kid, const std::string& key, std::string e = "") {
  if (e.empty()) e = Vectors::Get().JwkE(key);
  return base::Sprintf(R"({"kty":"RSA","use":"sig","kid":%q,"n":%q,"e":%q})", kid,
                       Vectors::Get().JwkN(key), e);
}

std::string Jwks(const std::vector<std::string>& keys) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
  return out + "]}";
}

// The fake endpoint: serves `body` with `status`, counts requests, and can hold answers until
// released.
class FakeJwks {
 public:
  FakeJwks() {
    executor_.Start();
    server_ = std::make_unique<net::Server>(
        executor_.Get(), [this](net::Request& req, net::ResponseWriter& w) -> boost::asio::awaitable<void> {
          net::Cancellation gate;
          std::string body;
          int status;
          {
            std::lock_guard lock(mu_);
            ++count_;
            gate = gate_;
            body = body_;
            status = status_;
          }
          cv_.notify_all();
          co_await gate.Wait();
          w.WriteHeader(status);
          co_await w.Write(body);
        });
    auto addr = server_->Listen("127.0.0.1:0");
    if (!addr) throw std::runtime_error(addr.error().message());
    url_ = "http://" + *addr + "/.well-known/jwks.json";
    Release();
  }
  ~FakeJwks() {
    Release();
    server_->CloseAndWait(std::chrono::seconds(30));
    executor_.Stop();
    executor_.Join();
  }

  const std::string& url() const { return url_; }
  void Serve(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Holds every later answer until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    gate_ = net::Cancellation();
  }
  void Release() {
    std::lock_guard lock(mu_);
    gate_.Cancel();
  }
  // Waits until `n` requests have arrived.
  void AwaitCount(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  net::Executor executor_{2};
  std::unique_ptr<net::Server> server_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::string body_;
  int status_ = 200;
  net::Cancellation gate_;
};

class JWKSTest : public ::testing::Test {
 protected:
  // Options with a clock the test moves by hand.
  JWKSOptions Options() {
    JWKSOptions o;
    o.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_.load())); };
    return o;
  }
  std::shared_ptr<JWKSAuthenticator> Make(std::string issuer = "", std::string audience = "") {
    auto a = NewJWKSAuthenticator(jwks_.url(), issuer, audience, "", Options());
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : nullptr;
  }
  static std::string Present(JWKSAuthenticator& a, const char* token) {
    return Outcome(RunAuthenticate(a, *testutil::BearerRequest(Vectors::Get().Token(token))));
  }

  std::atomic<std::int64_t> now_{1000};
  FakeJwks jwks_;
};

TEST_F(JWKSTest, AdmitsRsaTokensOfTheFetchedKeys) {
  jwks_.Serve(Jwks({Jwk("k1", "rsa")}));
  auto a = Make(Vectors::Get().Issuer(), Vectors::Get().Audience());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(jwks_.Count(), 1);
  auto r = RunAuthenticate(*a, *testutil::BearerRequest(Vectors::Get().Token("jwks_k1")));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Identity{"agent-1", "jwt", ""}));
  EXPECT_EQ(a->Mode(), "jwt");
  EXPECT_EQ(Present(*a, "jwks_k1_rs512"), "agent-1");
  // Only RS256/384/512 are admitted, whatever the key.
  EXPECT_EQ(Present(*a, "jwks_k1_ps256"), "<refused>");
  EXPECT_EQ(Present(*a, "none"), "<refused>");
  EXPECT_EQ(Present(*a, "HS256"), "<refused>");
  // Claim rules are those of the fixed-key authenticator.
  EXPECT_EQ(Present(*a, "expired"), "<refused>");      // no kid: tried against k1, then expired
  EXPECT_EQ(Present(*a, "wrong_audience"), "<refused>");
  EXPECT_EQ(Present(*a, "RS256"), "agent-1");          // no kid, signed by k1's key
  EXPECT_EQ(jwks_.Count(), 1);                         // none of this needed a fetch
}

TEST_F(JWKSTest, AnUnknownKeyIdRefetchesOnceAndRetriesOnce) {
  jwks_.Serve(Jwks({Jwk("k1", "rsa")}));
  auto a = Make();
  ASSERT_NE(a, nullptr);
  // The issuer rotates in k3; a token naming it triggers exactly one fetch.
  jwks_.Serve(Jwks({Jwk("k1", "rsa"), Jwk("k3", "rsa3")}));
  now_ += 10;
  EXPECT_EQ(Present(*a, "jwks_k3"), "agent-3");
  EXPECT_EQ(jwks_.Count(), 2);
  EXPECT_EQ(Present(*a, "jwks_k3"), "agent-3");
  EXPECT_EQ(jwks_.Count(), 2);

  // A key id the endpoint does not publish: one fetch, one more lookup, refused.
  now_ += 10;
  EXPECT_EQ(Present(*a, "jwks_k2"), "<refused>");
  EXPECT_EQ(jwks_.Count(), 3);
  // Within ten seconds of that fetch further misses are refused without fetching.
  jwks_.Serve(Jwks({Jwk("k2", "rsa2")}));
  now_ += 9;
  EXPECT_EQ(Present(*a, "jwks_k2"), "<refused>");
  EXPECT_EQ(jwks_.Count(), 3);
  now_ += 1;
  EXPECT_EQ(Present(*a, "jwks_k2"), "agent-2");
  EXPECT_EQ(jwks_.Count(), 4);
  // The new set replaced the old one whole: k1 and k3 are gone.
  EXPECT_EQ(a->KeyIDs(), std::vector<std::string>{"k2"});
  EXPECT_EQ(Present(*a, "jwks_k1"), "<refused>");
}

TEST_F(JWKSTest, AFailedRefetchKeepsTheCurrentKeys) {
  jwks_.Serve(Jwks({Jwk("k1", "rsa")}));
  auto a = Make();
  ASSERT_NE(a, nullptr);
  const std::string bodies[] = {"oops", Jwks({}), R"({"keys":[{"kty":"EC","kid":"k2","crv":"P-256"}]})"};
  for (const auto& body : bodies) {
    jwks_.Serve(body, 200);
    now_ += 10;
    EXPECT_EQ(Present(*a, "jwks_k2"), "<refused>") << body;
  }
  jwks_.Serve(Jwks({Jwk("k2", "rsa2")}), 503);
  now_ += 10;
  EXPECT_EQ(Present(*a, "jwks_k2"), "<refused>");
  EXPECT_EQ(jwks_.Count(), 5);
  EXPECT_EQ(a->KeyIDs(), std::vector<std::string>{"k1"});
  EXPECT_EQ(Present(*a, "jwks_k1"), "agent-1");
}

TEST_F(JWKSTest, MissesDuringARunningFetchAreRefusedAtOnce) {
  jwks_.Serve(Jwks({Jwk("k1", "rsa")}));
  auto a = Make();
  ASSERT_NE(a, nullptr);
  jwks_.Serve(Jwks({Jwk("k1", "rsa"), Jwk("k2", "rsa2"), Jwk("k3", "rsa3")}));
  now_ += 60;
  jwks_.Hold();

  net::Executor worker(1);
  worker.Start();
  auto first_req = testutil::BearerRequest(Vectors::Get().Token("jwks_k2"));
  std::future<base::Result<Identity>> first =
      boost::asio::co_spawn(worker.Get(), a->Authenticate(*first_req), boost::asio::use_future);
  jwks_.AwaitCount(2);  // the first miss's fetch has reached the endpoint and is held there

  // Another miss, for another key id, while that fetch runs: refused, no second fetch.
  EXPECT_EQ(Present(*a, "jwks_k3"), "<refused>");
  EXPECT_EQ(jwks_.Count(), 2);
  // Known keys keep working meanwhile.
  EXPECT_EQ(Present(*a, "jwks_k1"), "agent-1");

  jwks_.Release();
  auto r = first.get();
  EXPECT_EQ(Outcome(r), "agent-2");
  worker.Stop();
  worker.Join();
  EXPECT_EQ(Present(*a, "jwks_k3"), "agent-3");  // now cached by that one fetch
  EXPECT_EQ(jwks_.Count(), 2);
}

TEST_F(JWKSTest, TokensWithoutKeyIdTryEveryKeyInOrder) {
  jwks_.Serve(Jwks({Jwk("k1", "rsa"), Jwk("k2", "rsa2")}));
  auto a = Make();
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 3; ++i) {  // the same answer every time
    EXPECT_EQ(Present(*a, "jwks_no_kid_rsa1"), "agent-1");
    EXPECT_EQ(Present(*a, "jwks_no_kid_rsa2"), "agent-2");
  }
  jwks_.Serve(Jwks({Jwk("k1", "rsa")}));
  now_ += 10;
  auto b = Make();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Present(*b, "jwks_no_kid_rsa2"), "<refused>");
  EXPECT_EQ(jwks_.Count(), 2);  // a token without a key id never refetches
}

TEST_F(JWKSTest, TheInitialFetchMustSucceed) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"only EC keys", R"({"keys":[{"kty":"EC","kid":"e1","crv":"P-256","x":"AA","y":"AA"}]})", 200,
       "JWKS contains no usable RSA signing keys"},
      {"no keys", R"({"keys":[]})", 200, "JWKS contains no usable RSA signing keys"},
      {"null document", "null", 200, "JWKS contains no usable RSA signing keys"},
      {"status", Jwks({Jwk("k1", "rsa")}), 404, "JWKS endpoint returned HTTP 404"},
  };
  for (const auto& c : cases) {
    jwks_.Serve(c.body, c.status);
    auto a = NewJWKSAuthenticator(jwks_.url(), "", "", "", Options());
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().message(), "auth: initial JWKS fetch from " + jwks_.url() + ": " + c.want) << c.name;
  }
  jwks_.Serve("{\"keys\": 5}");
  auto bad = NewJWKSAuthenticator(jwks_.url(), "", "", "", Options());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("auth: initial JWKS fetch from " + jwks_.url() + ": decode: "))
      << bad.error().message();
}

TEST_F(JWKSTest, FetchesAreCappedInSizeAndTime) {
  jwks_.Serve(Jwks({Jwk("k1", "rsa"), Jwk("k2", "rsa2")}));
  JWKSOptions small = Options();
  small.max_body_bytes = 512;
  auto a = NewJWKSAuthenticator(jwks_.url(), "", "", "", small);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "auth: initial JWKS fetch from " + jwks_.url() + ": fetch: http: response body too large");

  // An endpoint that never answers ends in a failure, not a wait without end.
  jwks_.Hold();
  JWKSOptions quick = Options();
  quick.fetch_timeout = std::chrono::milliseconds(300);
  auto b = NewJWKSAuthenticator(jwks_.url(), "", "", "", quick);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("auth: initial JWKS fetch from " + jwks_.url() + ": fetch: "))
      << b.error().message();
  jwks_.Release();

  auto c = NewJWKSAuthenticator("http://127.0.0.1:1/jwks", "", "", "", Options());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("auth: initial JWKS fetch from http://127.0.0.1:1/jwks: fetch: "))
      << c.error().message();
}

TEST_F(JWKSTest, PlainHttpUrlIsLoggedAsAWarning) {
  std::vector<std::string> lines;
  base::DefaultLogger().SetSink([&](std::string_view line) { lines.emplace_back(line); });
  jwks_.Serve(Jwks({Jwk("k1", "rsa")}));
  auto a = Make();
  base::DefaultLogger().SetSink({});
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARNING JWKS URL " + jwks_.url() + " is plain http"), std::string::npos) << lines[0];
}

TEST(JWKSDocumentTest, KeyComponentsAreReadAsTheRulesSay) {
  const auto& v = Vectors::Get();
  const std::vector<JwtAlg> rs256{JwtAlg::kRS256};
  auto verifies = [&](const std::map<std::string, crypto::PublicKey>& keys, const std::string& kid,
                      const char* token) {
    auto it = keys.find(kid);
    if (it == keys.end()) return false;
    auto jwt = internal::ParseJwt(v.Token(token), rs256);
    return jwt && internal::VerifyJwtSignature(*jwt, JWTAuthenticator::Key(it->second));
  };
  // "AQAB" is 01 00 01 = 65537; nine bytes keep their low 64 bits (again 65537); an empty
  // exponent and a zero one are skipped, as are a padded modulus and a non-RSA entry; a later
  // entry under a kid replaces an earlier one.
  auto keys = internal::ParseJwks(Jwks({
      Jwk("plain", "rsa"),
      Jwk("nine", "rsa", "AQAAAAAAAAEAAQ"),
      Jwk("empty-e", "rsa", "X"),  // replaced below with an empty e
      Jwk("zero", "rsa", "AA"),
      R"({"kty":"RSA","kid":"padded","n":")" + v.JwkN("rsa") + R"(=","e":"AQAB"})",
      R"({"kty":"rsa","kid":"lower","n":")" + v.JwkN("rsa") + R"(","e":"AQAB"})",
      Jwk("k1", "rsa2"),
      Jwk("k1", "rsa"),
      R"({"kty":"RSA","kid":"empty-e","n":")" + v.JwkN("rsa") + R"(","e":""})",
  }));
  ASSERT_TRUE(keys) << keys.error().message();
  std::vector<std::string> ids;
  for (const auto& [kid, key] : *keys) ids.push_back(kid);
  EXPECT_EQ(ids, (std::vector<std::string>{"k1", "nine", "plain"}));
  EXPECT_TRUE(verifies(*keys, "plain", "RS256"));
  EXPECT_TRUE(verifies(*keys, "nine", "RS256"));
  EXPECT_TRUE(verifies(*keys, "k1", "RS256"));
  EXPECT_FALSE(verifies(*keys, "k1", "rs256_other_key"));
}

}  // namespace
}  // namespace korvane::auth
