/*
 * Tests the verifiers against signatures made by Python, and the test signers against Python's
 * verifiers. One Python run supplies the keys, signing inputs and signatures, which are cached as
 * named hex strings and looked up by prefix, such as RS256_sig or rsa_spki. The table tests send
 * each case through a single dispatcher and check which error comes back, not just that one does.
 * Other tests cover salt length, leading zeros and an RSA exponent of one.
 */
#include "crypto/signature.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/testing/python_oracle.h"
#include "crypto/testing/test_pki.h"

namespace korvane::crypto {
namespace {

using testing::RunPython;

// The input must be valid hex, since value() does not return normally on a failed decode.
Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

// Splits name=value lines at the first '='. A line without one is skipped, and a repeated name
// keeps its last value. For "a=1\nb=2" the first line ends at 3 and the next starts at 4.
std::map<std::string, std::string> Lines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    // RunPython strips the final line break, so the last line ends at the end of the text.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    at = nl + 1;
  }
  return m;
}

// Real JWTs from PyJWT: the signing input and the decoded signature of each, with the key.
const std::map<std::string, std::string>& PythonTokens() {
  // Initialised once per process. The script makes new keys on each run, so keys and signatures
  // match only when they come from the same run.
  static const std::map<std::string, std::string> m = [] {
    // The names printed here are the ones Get and KeyOf look up, so both sides must change
    // together. b64 restores the padding JWTs leave out: a 64-byte signature is 86 characters, and
    // -86 % 4 gives the two '=' needed.
    auto out = RunPython(R"(
import jwt, base64
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519, padding
from cryptography.hazmat.primitives import serialization as s, hashes
def spki(k): return k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex()
def b64(x): return base64.urlsafe_b64decode(x + "=" * (-len(x) % 4))
r = rsa.generate_private_key(65537, 2048)
keys = {"rsa": r, "p256": ec.generate_private_key(ec.SECP256R1()), "p384": ec.generate_private_key(ec.SECP384R1()),
        "p521": ec.generate_private_key(ec.SECP521R1()), "ed": ed25519.Ed25519PrivateKey.generate()}
for name, k in keys.items(): print(name + "_spki=" + spki(k))
algs = [("RS256","rsa"),("RS384","rsa"),("RS512","rsa"),("PS256","rsa"),("PS384","rsa"),("PS512","rsa"),
        ("ES256","p256"),("ES384","p384"),("ES512","p521"),("EdDSA","ed")]
for alg, kn in algs:
    tok = jwt.encode({"sub": "agent-7", "iss": "korvane-test"}, keys[kn], algorithm=alg)
    h, p, sig = tok.split(".")
    print(alg + "_input=" + (h + "." + p).encode().hex()); print(alg + "_sig=" + b64(sig).hex())
# PSS with the longest salt: verification must find the salt length itself.
print("PSSMAX_sig=" + r.sign(b"data", padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH), hashes.SHA256()).hex())
)",
                         {});
    if (!out) {
      // ADD_FAILURE is used because ASSERT macros need a void function. The empty map is cached
      // too, so later lookups report their names as missing and Python is not run again.
      ADD_FAILURE() << out.error().message();
      return std::map<std::string, std::string>{};
    }
    return Lines(*out);
  }();
  return m;
}

// A missing name marks the test as failed but returns empty bytes, so the caller carries on.
Bytes Get(const std::string& name) {
  auto it = PythonTokens().find(name);
  if (it == PythonTokens().end()) {
    ADD_FAILURE() << "python gave no " << name;
    return {};
  }
  return Hex(it->second);
}

PublicKey KeyOf(const std::string& name) { return ParsePkixPublicKey(Get(name + "_spki")).value(); }

enum class Alg { kRs, kPs, kEs, kEd };

// The hash is ignored for kEd, which leaves the switch and reaches the Ed25519 call.
base::Status Verify(Alg alg, const PublicKey& key, Hash hash, ByteView data, ByteView sig) {
  switch (alg) {
    case Alg::kRs:
      return VerifyRsaPkcs1v15(key, hash, data, sig);
    case Alg::kPs:
      return VerifyRsaPss(key, hash, data, sig);
    case Alg::kEs:
      return VerifyEcdsaJose(key, hash, data, sig);
    case Alg::kEd:
      break;
  }
  return VerifyEd25519(key, data, sig);
}

// The alg field is the prefix for the _input and _sig names, and key is the prefix for _spki.
struct JwtCase {
  std::string alg;
  Alg kind;
  Hash hash;
  std::string key;
};

// The hash in the EdDSA row only fills the field, as Verify does not pass it on.
const std::vector<JwtCase>& JwtCases() {
  static const std::vector<JwtCase> cases = {
      {"RS256", Alg::kRs, Hash::kSha256, "rsa"}, {"RS384", Alg::kRs, Hash::kSha384, "rsa"},
      {"RS512", Alg::kRs, Hash::kSha512, "rsa"}, {"PS256", Alg::kPs, Hash::kSha256, "rsa"},
      {"PS384", Alg::kPs, Hash::kSha384, "rsa"}, {"PS512", Alg::kPs, Hash::kSha512, "rsa"},
      {"ES256", Alg::kEs, Hash::kSha256, "p256"}, {"ES384", Alg::kEs, Hash::kSha384, "p384"},
      {"ES512", Alg::kEs, Hash::kSha512, "p521"}, {"EdDSA", Alg::kEd, Hash::kSha256, "ed"},
  };
  return cases;
}

// Each token must verify as issued, then fail after each of five changes made to copies.
TEST(SignatureTest, VerifiesPyJwtTokensAndRefusesChangedOnes) {
  for (const auto& c : JwtCases()) {
    PublicKey key = KeyOf(c.key);
    Bytes input = Get(c.alg + "_input");
    Bytes sig = Get(c.alg + "_sig");
    auto ok = Verify(c.kind, key, c.hash, input, sig);
    EXPECT_TRUE(ok) << c.alg << ": " << (ok ? "" : ok.error().message());

    Bytes changed_input = input;
    changed_input.back() ^= 1;
    Bytes changed_sig = sig;
    // Flips one bit but keeps the length, so the refusal must come from the signature check
    // itself. For ES256 the index is 64 / 2 = 32, the first byte of s.
    changed_sig[sig.size() / 2] ^= 1;
    Bytes short_sig(sig.begin(), sig.end() - 1);
    Bytes long_sig = sig;
    // One extra byte gives an RS256 signature 257 bytes, which the exact length rule refuses.
    long_sig.push_back(0);
    for (const auto& [what, data, s] :
         {std::tuple{"changed data", changed_input, sig}, std::tuple{"changed signature", input, changed_sig},
          std::tuple{"truncated signature", input, short_sig}, std::tuple{"long signature", input, long_sig},
          std::tuple{"empty signature", input, Bytes{}}}) {
      auto r = Verify(c.kind, key, c.hash, data, s);
      // This must be an ASSERT, because r.error() below may be read only when r holds an error.
      ASSERT_FALSE(r) << c.alg << " " << what;
      EXPECT_TRUE(base::Is(r.error(), ErrVerification)) << c.alg << " " << what << ": " << r.error().message();
    }
  }
}

// Pairs valid tokens with a key, hash or scheme that does not fit. Rows with wrong_kind set must
// stop at the key kind check, and the others must pass it and end in ErrVerification. The ES256
// token with a P-384 key has the right 64 bytes, so it fails in the verification itself, while the
// 96-byte ES384 signature checked as ES256 fails on length.
TEST(SignatureTest, RefusesWrongKeyWrongHashWrongScheme) {
  Bytes input_rs = Get("RS256_input");
  struct Case {
    std::string name;
    Alg kind;
    Hash hash;
    std::string key;
    std::string token;
    bool wrong_kind;
  };
  const std::vector<Case> cases = {
      {"RS256 with an EC key", Alg::kRs, Hash::kSha256, "p256", "RS256", true},
      {"ES256 with an RSA key", Alg::kEs, Hash::kSha256, "rsa", "ES256", true},
      {"EdDSA with an EC key", Alg::kEd, Hash::kSha256, "p256", "EdDSA", true},
      {"PS256 with an Ed25519 key", Alg::kPs, Hash::kSha256, "ed", "PS256", true},
      {"RS256 checked as RS384", Alg::kRs, Hash::kSha384, "rsa", "RS256", false},
      {"PS256 checked as PKCS #1 v1.5", Alg::kRs, Hash::kSha256, "rsa", "PS256", false},
      {"RS256 checked as PSS", Alg::kPs, Hash::kSha256, "rsa", "RS256", false},
      {"ES256 with a P-384 key", Alg::kEs, Hash::kSha256, "p384", "ES256", false},
      {"ES384 signature checked as ES256 (length)", Alg::kEs, Hash::kSha256, "p384", "ES384", false},
      {"ES256 with another P-256 key", Alg::kEs, Hash::kSha256, "p256", "ES256", false},
  };
  for (const auto& c : cases) {
    PublicKey key = KeyOf(c.key);
    Bytes input = Get(c.token + "_input");
    Bytes sig = Get(c.token + "_sig");
    // This text must equal the name in the table. Otherwise the row keeps the matching key, the
    // signature verifies and the ASSERT below fails.
    if (c.name == "ES256 with another P-256 key") key = GenerateEcKey(EcCurve::kP256)->Public();
    auto r = Verify(c.kind, key, c.hash, input, sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.wrong_kind ? ErrWrongKeyKind : ErrVerification))
        << c.name << ": " << r.error().message();
  }
}

// With a 2048-bit key and SHA-256 the longest salt is 256 - 32 - 2 = 222 bytes, so a verifier
// fixed to the 32-byte digest length would refuse this signature.
TEST(SignatureTest, PssAcceptsAnySaltLength) {
  EXPECT_TRUE(VerifyRsaPss(KeyOf("rsa"), Hash::kSha256, "data", Get("PSSMAX_sig")));
}

TEST(SignatureTest, RsaSignatureWithLeadingZeroMustKeepItsLength) {
  // A signature whose first byte is zero is still k bytes long; dropping the zero is refused.
  auto key = testing::GenerateRsaKey(1024).value();
  for (int i = 0; i < 2000; ++i) {
    // PKCS #1 v1.5 signing is deterministic, so the message has to change to give a new signature.
    // The first byte is zero for between 1 in 256 and 1 in 128 of them.
    std::string data = "msg" + std::to_string(i);
    Bytes sig = testing::SignRsaPkcs1v15(key, Hash::kSha256, data).value();
    if (sig[0] != 0) continue;
    EXPECT_TRUE(VerifyRsaPkcs1v15(key.Public(), Hash::kSha256, data, sig));
    // Without its zero the signature has the same integer value but 127 bytes instead of 128, so
    // only the length rule can refuse it.
    EXPECT_FALSE(VerifyRsaPkcs1v15(key.Public(), Hash::kSha256, data, Bytes(sig.begin() + 1, sig.end())));
    return;
  }
  ADD_FAILURE() << "no signature with a leading zero byte in 2000 tries";
}

// Builds a signature that is mathematically right for e = 1, so the exponent rule is what has to
// refuse it.
TEST(SignatureTest, RsaExponentOneIsRefused) {
  // With e = 1 the "signature" is the padded digest itself: anyone could forge it.
  auto real = ParsePkixPublicKey(Get("rsa_spki")).value();
  // The script builds the padded block for a 256-byte modulus: 2 leading bytes, 202 of 0xff, a
  // zero, then 51 of digest info. It starts with a zero byte, so it is below n, and raising it to
  // the power 1 leaves it unchanged.
  auto n_out = RunPython(R"(
import sys, hashlib
from cryptography.hazmat.primitives import serialization as s
k = s.load_der_public_key(bytes.fromhex(sys.argv[1]))
n = k.public_numbers().n; size = (n.bit_length() + 7) // 8
digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(b"forged").digest()
em = b"\x00\x01" + b"\xff" * (size - 3 - len(digest_info)) + b"\x00" + digest_info
print(n.to_bytes(size, "big").hex() + " " + em.hex())
)",
                         {HexEncode(real.MarshalPkix().value())});
  ASSERT_TRUE(n_out) << n_out.error().message();
  auto sp = n_out->find(' ');
  auto weak = RsaPublicKeyFromComponents(Hex(n_out->substr(0, sp)), 1);
  // Building the key must succeed, so that the refusal below is known to come from the verifier.
  ASSERT_TRUE(weak) << weak.error().message();
  // The message must equal the bytes hashed in the script.
  EXPECT_FALSE(VerifyRsaPkcs1v15(*weak, Hash::kSha256, "forged", Hex(n_out->substr(sp + 1))));
}

TEST(SignatureTest, TestSignersProduceWhatPythonAccepts) {
  auto rsa = testing::GenerateRsaKey(2048).value();
  auto p256 = GenerateEcKey(EcCurve::kP256).value();
  auto p521 = GenerateEcKey(EcCurve::kP521).value();
  auto ed = testing::GenerateEd25519Key().value();
  const std::string data = "header.payload";
  std::vector<std::string> args = {HexEncode(data)};
  // Appends a key and its signature, so after the data at index 0 keys have odd indexes and
  // signatures even ones. The script reads by those positions, so the order of the add calls
  // matters. A failed ASSERT leaves only this lambda, not the test.
  auto add = [&](const PrivateKey& k, base::Result<Bytes> sig) {
    ASSERT_TRUE(sig) << sig.error().message();
    args.push_back(HexEncode(k.Public().MarshalPkix().value()));
    args.push_back(HexEncode(*sig));
  };
  add(rsa, testing::SignRsaPkcs1v15(rsa, Hash::kSha384, data));
  add(rsa, testing::SignRsaPss(rsa, Hash::kSha256, data));
  add(p256, testing::SignEcdsaJose(p256, Hash::kSha256, data));
  add(p521, testing::SignEcdsaJose(p521, Hash::kSha512, data));
  add(ed, testing::SignEd25519(ed, data));
  // A failed verify raises in Python, which makes RunPython return an error, so "ok" is printed
  // only when all five pass. The asserted lengths are 2 * 32 = 64 and 2 * 66 = 132.
  auto out = RunPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s, hashes
from cryptography.hazmat.primitives.asymmetric import padding, ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
a = sys.argv[1:]; data = bytes.fromhex(a[0])
def k(i): return s.load_der_public_key(bytes.fromhex(a[i]))
def sig(i): return bytes.fromhex(a[i])
k(1).verify(sig(2), data, padding.PKCS1v15(), hashes.SHA384())
k(3).verify(sig(4), data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
def jose(i, h):
    raw = sig(i); half = len(raw) // 2
    return encode_dss_signature(int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big"))
assert len(sig(6)) == 64 and len(sig(8)) == 132
k(5).verify(jose(6, 0), data, ec.ECDSA(hashes.SHA256()))
k(7).verify(jose(8, 0), data, ec.ECDSA(hashes.SHA512()))
k(9).verify(sig(10), data)
print("ok")
)",
                       args);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ok");
  // An RSA key is refused by the kind check before anything is signed.
  EXPECT_FALSE(testing::SignEcdsaJose(rsa, Hash::kSha256, data));
}

}  // namespace
}  // namespace korvane::crypto
