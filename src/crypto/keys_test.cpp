#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/pem.h"
#include "crypto/testing/python_oracle.h"
#include "crypto/testing/test_pki.h"

namespace korvane::crypto {
namespace {

using testing::RunPython;

Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

// Keys made by Python, one "name=hex" line each.
const std::map<std::string, std::string>& PythonKeys() {
  static const std::map<std::string, std::string> keys = [] {
    auto out = RunPython(R"(
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519, x25519
from cryptography.hazmat.primitives import serialization as s
def spki(k): return k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex()
def pkcs8(k): return k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex()
def trad(k): return k.private_bytes(s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption()).hex()
r = rsa.generate_private_key(65537, 2048)
print("rsa_spki=" + spki(r)); print("rsa_pkcs8=" + pkcs8(r)); print("rsa_pkcs1priv=" + trad(r))
print("rsa_pkcs1pub=" + r.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.PKCS1).hex())
n = r.public_key().public_numbers()
print("rsa_n=" + n.n.to_bytes((n.n.bit_length()+7)//8, "big").hex())
for name, curve in (("p256", ec.SECP256R1()), ("p384", ec.SECP384R1()), ("p521", ec.SECP521R1())):
    k = ec.generate_private_key(curve)
    print(name + "_spki=" + spki(k)); print(name + "_pkcs8=" + pkcs8(k)); print(name + "_sec1=" + trad(k))
    nums = k.public_key().public_numbers()
    size = (curve.key_size + 7) // 8
    print(name + "_x=" + nums.x.to_bytes(size, "big").hex()); print(name + "_y=" + nums.y.to_bytes(size, "big").hex())
print("k1_spki=" + spki(ec.generate_private_key(ec.SECP256K1())))
e = ed25519.Ed25519PrivateKey.generate()
print("ed_spki=" + spki(e)); print("ed_pkcs8=" + pkcs8(e))
print("ed_raw=" + e.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())
print("x25519_spki=" + spki(x25519.X25519PrivateKey.generate()))
)",
                         {});
    std::map<std::string, std::string> m;
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return m;
    }
    std::size_t at = 0;
    while (at < out->size()) {
      std::size_t nl = out->find('\n', at);
      if (nl == std::string::npos) nl = out->size();
      std::string line = out->substr(at, nl - at);
      std::size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
      at = nl + 1;
    }
    return m;
  }();
  return keys;
}

Bytes Key(const std::string& name) {
  auto it = PythonKeys().find(name);
  if (it == PythonKeys().end()) {
    ADD_FAILURE() << "python gave no " << name;
    return {};
  }
  return Hex(it->second);
}

TEST(PublicKeyTest, ParsesPythonPkixKeysAndReencodesThemExactly) {
  struct Case {
    std::string name;
    KeyKind kind;
    EcCurve curve;
    int bits;
  };
  const std::vector<Case> cases = {
      {"rsa_spki", KeyKind::kRsa, EcCurve::kNone, 2048},
      {"p256_spki", KeyKind::kEc, EcCurve::kP256, 256},
      {"p384_spki", KeyKind::kEc, EcCurve::kP384, 384},
      {"p521_spki", KeyKind::kEc, EcCurve::kP521, 521},
      {"ed_spki", KeyKind::kEd25519, EcCurve::kNone, 256},
      {"x25519_spki", KeyKind::kOther, EcCurve::kNone, 0},
  };
  for (const auto& c : cases) {
    Bytes der = Key(c.name);
    auto k = ParsePkixPublicKey(der);
    ASSERT_TRUE(k) << c.name << ": " << k.error().message();
    EXPECT_EQ(k->kind(), c.kind) << c.name;
    EXPECT_EQ(k->curve(), c.curve) << c.name;
    if (c.kind != KeyKind::kOther) {
      EXPECT_EQ(k->bits(), c.bits) << c.name;
    }
    EXPECT_EQ(k->MarshalPkix().value(), der) << c.name;
    auto from_pem = ParsePublicKeyPem("comment\n" + EncodePem("PUBLIC KEY", der));
    ASSERT_TRUE(from_pem) << c.name;
    EXPECT_TRUE(from_pem->Equal(*k)) << c.name;
  }
}

TEST(PublicKeyTest, RefusedInputs) {
  Bytes trailing = Key("rsa_spki");
  trailing.push_back(0);
  Bytes truncated = Key("p256_spki");
  truncated.resize(truncated.size() - 1);
  struct Case {
    std::string name;
    bool pkcs1;
    Bytes der;
  };
  const std::vector<Case> cases = {
      {"PKCS #1 given as PKIX", false, Key("rsa_pkcs1pub")},
      {"PKIX given as PKCS #1", true, Key("rsa_spki")},
      {"trailing byte", false, trailing},
      {"truncated", false, truncated},
      {"secp256k1 is not a supported curve", false, Key("k1_spki")},
      {"empty", false, {}},
      {"empty PKCS #1", true, {}},
      {"a private key", false, Key("p256_pkcs8")},
  };
  for (const auto& c : cases) {
    auto k = c.pkcs1 ? ParsePkcs1PublicKey(c.der) : ParsePkixPublicKey(c.der);
    EXPECT_FALSE(k) << c.name << " kind " << (k ? int(k->kind()) : -1);
  }
  EXPECT_FALSE(ParsePublicKeyPem("no pem at all"));
  EXPECT_FALSE(ParsePublicKeyPem(EncodePem("PUBLIC KEY", ByteView("garbage"))));
}

TEST(PublicKeyTest, Pkcs1PublicKeyAndPemFallback) {
  auto k = ParsePkcs1PublicKey(Key("rsa_pkcs1pub"));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->kind(), KeyKind::kRsa);
  EXPECT_EQ(k->MarshalPkix().value(), Key("rsa_spki"));
  // The PEM label is not what decides the form.
  auto pem = ParsePublicKeyPem(EncodePem("WHATEVER", Key("rsa_pkcs1pub")));
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_TRUE(pem->Equal(*k));
}

TEST(PublicKeyTest, FromJwkComponents) {
  auto rsa = RsaPublicKeyFromComponents(Key("rsa_n"), 65537);
  ASSERT_TRUE(rsa) << rsa.error().message();
  EXPECT_EQ(rsa->MarshalPkix().value(), Key("rsa_spki"));
  // Leading zero bytes of the modulus do not change the key.
  Bytes padded = Key("rsa_n");
  padded.insert(padded.begin(), 0);
  EXPECT_TRUE(RsaPublicKeyFromComponents(padded, 65537)->Equal(*rsa));
  EXPECT_FALSE(RsaPublicKeyFromComponents(Key("rsa_n"), 0));
  EXPECT_FALSE(RsaPublicKeyFromComponents(Bytes{0, 0}, 65537));

  for (auto [name, curve] : {std::pair{"p256", EcCurve::kP256}, std::pair{"p384", EcCurve::kP384},
                             std::pair{"p521", EcCurve::kP521}}) {
    std::string n(name);
    auto ec = EcPublicKeyFromCoordinates(curve, Key(n + "_x"), Key(n + "_y"));
    ASSERT_TRUE(ec) << n << ": " << ec.error().message();
    EXPECT_EQ(ec->MarshalPkix().value(), Key(n + "_spki")) << n;
    Bytes off = Key(n + "_y");
    off.back() ^= 1;
    EXPECT_FALSE(EcPublicKeyFromCoordinates(curve, Key(n + "_x"), off)) << n << " off the curve";
  }
  // P-256 coordinates are not a P-384 point; oversize coordinates are refused.
  EXPECT_FALSE(EcPublicKeyFromCoordinates(EcCurve::kP384, Key("p256_x"), Key("p256_y")));
  EXPECT_FALSE(EcPublicKeyFromCoordinates(EcCurve::kP256, Key("p384_x"), Key("p384_y")));
  EXPECT_FALSE(EcPublicKeyFromCoordinates(EcCurve::kNone, Key("p256_x"), Key("p256_y")));

  auto ed = Ed25519PublicKeyFromBytes(Key("ed_raw"));
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->MarshalPkix().value(), Key("ed_spki"));
  EXPECT_EQ(ed->Ed25519Bytes().value(), Key("ed_raw"));
  EXPECT_FALSE(Ed25519PublicKeyFromBytes(Bytes(31, 0)));
}

TEST(PrivateKeyTest, ParsesEveryFormAndMatchesItsPublicKey) {
  struct Case {
    std::string name;
    std::string pem_type;
    std::string public_name;
    KeyKind kind;
  };
  const std::vector<Case> cases = {
      {"rsa_pkcs8", "PRIVATE KEY", "rsa_spki", KeyKind::kRsa},
      {"rsa_pkcs1priv", "RSA PRIVATE KEY", "rsa_spki", KeyKind::kRsa},
      {"p256_pkcs8", "PRIVATE KEY", "p256_spki", KeyKind::kEc},
      {"p256_sec1", "EC PRIVATE KEY", "p256_spki", KeyKind::kEc},
      {"p384_sec1", "EC PRIVATE KEY", "p384_spki", KeyKind::kEc},
      {"p521_pkcs8", "PRIVATE KEY", "p521_spki", KeyKind::kEc},
      {"ed_pkcs8", "PRIVATE KEY", "ed_spki", KeyKind::kEd25519},
  };
  auto other = ParsePkixPublicKey(Key("p384_spki")).value();
  for (const auto& c : cases) {
    auto pub = ParsePkixPublicKey(Key(c.public_name)).value();
    auto k = ParsePrivateKeyDer(Key(c.name));
    ASSERT_TRUE(k) << c.name << ": " << k.error().message();
    EXPECT_EQ(k->kind(), c.kind) << c.name;
    EXPECT_TRUE(k->Matches(pub)) << c.name;
    EXPECT_TRUE(k->Public().Equal(pub)) << c.name;
    if (c.public_name != "p384_spki") {
      EXPECT_FALSE(k->Matches(other)) << c.name;
    }
    // openssl ecparam -genkey writes an "EC PARAMETERS" block first: it is skipped.
    std::string pem = EncodePem("EC PARAMETERS", Bytes{6, 8, 42, 134, 72, 206, 61, 3, 1, 7}) +
                      EncodePem(c.pem_type, Key(c.name));
    auto from_pem = ParsePrivateKeyPem(pem);
    ASSERT_TRUE(from_pem) << c.name << ": " << from_pem.error().message();
    EXPECT_TRUE(from_pem->Matches(pub)) << c.name;
  }
  // The explicit-form parsers refuse the other forms.
  EXPECT_FALSE(ParsePkcs1PrivateKey(Key("rsa_pkcs8")));
  EXPECT_FALSE(ParsePkcs8PrivateKey(Key("rsa_pkcs1priv")));
  EXPECT_FALSE(ParseEcPrivateKey(Key("rsa_pkcs1priv")));
  EXPECT_FALSE(ParsePrivateKeyDer(ByteView("not a key")));
  EXPECT_FALSE(ParsePrivateKeyPem(EncodePem("PUBLIC KEY", Key("rsa_spki"))));
}

TEST(PrivateKeyTest, OurPkcs8LoadsInPython) {
  auto key = GenerateEcKey(EcCurve::kP256).value();
  auto pem = key.PemPkcs8().value();
  auto out = RunPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s
k = s.load_pem_private_key(sys.argv[1].encode(), None)
print(k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())
)",
                       {pem});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, HexEncode(key.Public().MarshalPkix().value()));
  EXPECT_EQ(key.curve(), EcCurve::kP256);
}

TEST(PrivateKeyTest, EmptyHandlesFail) {
  PrivateKey none;
  EXPECT_FALSE(none.MarshalPkcs8());
  EXPECT_FALSE(none.Public().MarshalPkix());
  EXPECT_FALSE(PublicKey().Equal(PublicKey()));
  EXPECT_FALSE(GenerateEcKey(EcCurve::kNone));
}

}  // namespace
}  // namespace korvane::crypto
