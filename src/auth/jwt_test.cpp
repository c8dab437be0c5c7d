// The JWT authenticator with a fixed key, checked against tokens minted by PyJWT
// (testdata/gen_vectors.py), never by our own signing code.
#include "auth/jwt.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/internal.h"
#include "auth/testutil.h"
#include "base/format.h"
#include "base/time.h"

namespace korvane::auth {
namespace {

using testutil::Outcome;
using testutil::RunAuthenticate;
using testutil::Vectors;

class JWTTest : public ::testing::Test {
 protected:
  // The authenticator for the key named `key` of the vectors.
  std::shared_ptr<JWTAuthenticator> Load(const std::string& key, std::string issuer, std::string audience,
                                         std::string claim = "") {
    std::string path = dir_.Write(key + ".key", Vectors::Get().Key(key));
    auto a = LoadJWTAuthenticator({path, std::move(issuer), std::move(audience), std::move(claim)});
    EXPECT_TRUE(a) << key << ": " << a.error().message();
    return a ? *a : nullptr;
  }
  std::shared_ptr<JWTAuthenticator> LoadStrict(const std::string& key) {
    return Load(key, Vectors::Get().Issuer(), Vectors::Get().Audience());
  }
  static base::Result<Identity> Present(JWTAuthenticator& a, const std::string& token) {
    return RunAuthenticate(a, *testutil::BearerRequest(token));
  }

  testutil::TempDir dir_;
};

TEST_F(JWTTest, AdmitsEveryAlgorithmWithItsKindOfKey) {
  struct Case {
    const char* key;
    std::vector<const char*> tokens;
  } cases[] = {
      {"hmac", {"HS256", "HS384", "HS512"}},
      {"rsa", {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}},
      {"rsa_pkcs1", {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}},
      {"ec256", {"ES256"}},
      {"ec384", {"ES384"}},
      {"ec521", {"ES512"}},
      {"ed25519", {"EdDSA"}},
  };
  for (const auto& c : cases) {
    auto a = LoadStrict(c.key);
    ASSERT_NE(a, nullptr);
    for (const char* t : c.tokens) {
      auto r = Present(*a, Vectors::Get().Token(t));
      EXPECT_EQ(Outcome(r), "agent-1") << c.key << " " << t;
      if (r) {
        EXPECT_EQ(*r, (Identity{"agent-1", "jwt", ""}));
      }
    }
  }
}

TEST_F(JWTTest, KeyKindDecidesTheAdmittedAlgorithms) {
  struct Case {
    const char* key;
    std::vector<std::string_view> want;
  } cases[] = {
      {"hmac", {"HS256", "HS384", "HS512"}},
      {"rsa", {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}},
      {"rsa_pkcs1", {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}},
      {"ec256", {"ES256", "ES384", "ES512"}},
      {"ec521", {"ES256", "ES384", "ES512"}},
      {"ed25519", {"EdDSA"}},
  };
  for (const auto& c : cases) {
    auto a = LoadStrict(c.key);
    ASSERT_NE(a, nullptr);
    std::vector<std::string_view> got;
    for (JwtAlg alg : a->ValidMethods()) got.push_back(JwtAlgName(alg));
    EXPECT_EQ(got, c.want) << c.key;
  }
}

TEST_F(JWTTest, RefusesTokensThatDoNotHold) {
  struct Case {
    const char* key;
    const char* token;
  } cases[] = {
      {"rsa", "none"},
      {"hmac", "none"},
      {"ec256", "RS256"},      // an algorithm of another key kind
      {"rsa", "ES256"},
      {"ec256", "EdDSA"},
      {"ed25519", "ES256"},
      {"hmac", "RS256"},
      {"ec384", "ES256"},      // right kind, other key
      {"rsa", "rs256_other_key"},
      // HS256 made with the RSA public key's text as the secret (key confusion).
      {"rsa", "hs256_with_rsa_pem_text"},
      {"rsa", "hs256_with_rsa_pem_raw"},
      {"rsa_pkcs1", "hs256_with_rsa_pem_text"},
      {"rsa", "expired"},
      {"rsa", "not_yet_valid"},
      {"rsa", "exp_string"},
      {"rsa", "wrong_issuer"},
      {"rsa", "no_issuer"},
      {"rsa", "wrong_audience"},
      {"rsa", "audience_list_without"},
      {"rsa", "no_audience"},
      {"rsa", "no_sub"},
      {"rsa", "numeric_sub"},
      {"rsa", "empty_sub"},
  };
  std::map<std::string, std::shared_ptr<JWTAuthenticator>> by_key;
  for (const auto& c : cases) {
    auto& a = by_key[c.key];
    if (!a) a = LoadStrict(c.key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Outcome(Present(*a, Vectors::Get().Token(c.token))), "<refused>") << c.key << " " << c.token;
  }
}

TEST_F(JWTTest, ClaimRules) {
  auto strict = LoadStrict("rsa");
  auto open = Load("rsa", "", "");
  auto email = Load("rsa", "", "", "email");
  ASSERT_TRUE(strict && open && email);
  struct Case {
    JWTAuthenticator* a;
    const char* token;
    std::string want;
    std::string delegator;
  } cases[] = {
      {strict.get(), "audience_list", "agent-1", ""},
      {strict.get(), "no_exp", "agent-1", ""},
      {strict.get(), "act_object", "agent-1", "user-7"},
      {strict.get(), "act_string", "agent-1", ""},
      // Without an issuer or audience configured, neither claim is looked at.
      {open.get(), "wrong_issuer", "agent-1", ""},
      {open.get(), "no_audience", "agent-1", ""},
      {open.get(), "expired", "<refused>", ""},
      {email.get(), "email_claim", "dev@example.test", ""},
      {email.get(), "RS256", "<refused>", ""},
  };
  for (const auto& c : cases) {
    auto r = Present(*c.a, Vectors::Get().Token(c.token));
    EXPECT_EQ(Outcome(r), c.want) << c.token;
    if (r) {
      EXPECT_EQ(r->delegator, c.delegator) << c.token;
    }
  }
}

TEST_F(JWTTest, AlteredTokensAreRefused) {
  auto a = LoadStrict("rsa");
  ASSERT_NE(a, nullptr);
  const std::string good = Vectors::Get().Token("RS256");
  const std::size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  std::string flipped = good;
  flipped[dot1 + 5] = flipped[dot1 + 5] == 'A' ? 'B' : 'A';  // one claim byte changed
  std::vector<std::string> cases{
      flipped,
      good.substr(0, dot2),                      // no signature part
      good.substr(0, dot2 + 1),                  // empty signature
      good + ".",                                // four parts
      good.substr(0, dot2) + "." + good.substr(dot2 + 1) + "=",  // padded signature
      "not-a-jwt",
  };
  for (const auto& t : cases) EXPECT_EQ(Outcome(Present(*a, t)), "<refused>") << t;
  net::Header h;
  h.Set("X-Korvane-Token", good);
  EXPECT_EQ(Outcome(RunAuthenticate(*a, *testutil::MakeRequest(h))), "agent-1");
}

TEST(JWTClaimsTest, ExpiryAndNotBeforeAtTheBoundary) {
  // exp is expired from the second it names; nbf is valid from the second it names.
  const std::int64_t b = Vectors::Get().Boundary();
  const std::vector<JwtAlg> rs256{JwtAlg::kRS256};
  struct Case {
    const char* token;
    base::Time now;
    bool admitted;
  } cases[] = {
      {"exp_boundary", base::Time::FromUnix(b, 0), false},
      {"exp_boundary", base::Time::FromUnix(b - 1, 999999999), true},
      {"exp_boundary", base::Time::FromUnix(b + 1, 0), false},
      {"nbf_boundary", base::Time::FromUnix(b, 0), true},
      {"nbf_boundary", base::Time::FromUnix(b - 1, 999999999), false},
  };
  for (const auto& c : cases) {
    auto jwt = internal::ParseJwt(Vectors::Get().Token(c.token), rs256);
    ASSERT_TRUE(jwt) << c.token;
    auto r = internal::CheckClaims(*jwt, {"", "", "sub"}, c.now);
    EXPECT_EQ(r.has_value(), c.admitted) << c.token << " at " << base::FormatRFC3339Nano(c.now);
  }
}

TEST_F(JWTTest, KeyFilesThatAreNoKeyAreRefusedAtLoad) {
  const std::string rsa_pem = Vectors::Get().Key("rsa");
  std::string damaged = rsa_pem;
  damaged.replace(damaged.find('\n') + 1, 4, "!!!!");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank", " \n\t\n"},
      {"certificate", Vectors::Get().Key("certificate")},
      {"private key block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      // Damaged armour must not fall back to being an HMAC secret made of public-key text.
      {"damaged public key", damaged},
      {"unterminated block", rsa_pem.substr(0, rsa_pem.find("-----END"))},
  };
  for (const auto& c : cases) {
    std::string path = dir_.Write("bad.key", c.text);
    auto a = LoadJWTAuthenticator({path, "", "", ""});
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().message(),
              base::Sprintf("auth: jwt key %s is neither a PEM public key nor a non-empty secret", path))
        << c.name;
  }
  std::string missing = dir_.path() + "/absent.key";
  auto a = LoadJWTAuthenticator({missing, "", "", ""});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), base::Sprintf("auth: read jwt key %s: open %s: no such file or directory",
                                               missing, missing));
}

TEST_F(JWTTest, APemBlockAnywhereInTheFileIsTheKey) {
  // Text around the block is skipped, as PEM readers do.
  std::string path = dir_.Write("k.pem", "issued for the test\n" + Vectors::Get().Key("ed25519") + "trailer\n");
  auto a = LoadJWTAuthenticator({path, "", "", ""});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(Outcome(Present(**a, Vectors::Get().Token("EdDSA"))), "agent-1");
}

}  // namespace
}  // namespace korvane::auth
