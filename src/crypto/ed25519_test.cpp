/*
 * Tests Ed25519 keys, signing and verification. The first RFC 8032 vector fixes the exact bytes,
 * and a run of Python's cryptography package shows that each side accepts the other's signatures.
 * The remaining tests start from the same vector and change one thing at a time, to show that bad
 * keys, lengths and signatures are refused.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "crypto/bytes.h"
#include "crypto/testing/python_oracle.h"

namespace korvane::crypto {
namespace {

using testing::RunPython;

Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46"
    "bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519Test, Rfc8032Test1) {
  auto key = Ed25519PrivateKey::FromSeed(Hex(kRfcSeed));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(HexEncode(key->PublicKey()), kRfcPublic);
  // This vector signs the empty message. Ed25519 signatures are deterministic, so the result can
  // be compared byte for byte.
  auto sig = key->Sign("");
  ASSERT_TRUE(sig);
  EXPECT_EQ(HexEncode(*sig), kRfcSignature);
  EXPECT_TRUE(Ed25519Verify(Hex(kRfcPublic), "", Hex(kRfcSignature)));
  EXPECT_EQ(HexEncode(key->PrivateKeyBytes()), std::string(kRfcSeed) + std::string(kRfcPublic));
  EXPECT_EQ(HexEncode(key->Seed()), kRfcSeed);
}

TEST(Ed25519Test, PrivateKeyFormRefusesMismatchAndBadLengths) {
  auto good = Ed25519PrivateKey::FromPrivateKey(Hex(std::string(kRfcSeed) + std::string(kRfcPublic)));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(HexEncode(good->PublicKey()), kRfcPublic);

  Bytes mismatched = Hex(std::string(kRfcSeed) + std::string(kRfcPublic));
  // Byte 63 is the last of the public half. The seed is untouched, so a key is still derived and
  // it is the comparison of the halves that fails.
  mismatched[63] ^= 1;
  auto bad = Ed25519PrivateKey::FromPrivateKey(mismatched);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrEd25519KeyMismatch));

  // 32 is the length of a bare seed, which this form must not take for a whole key; 63 and 65 are
  // the neighbours of 64.
  for (std::size_t n : {0u, 32u, 63u, 65u}) {
    EXPECT_FALSE(Ed25519PrivateKey::FromPrivateKey(Bytes(n, 1))) << n;
  }
  // The reverse mix-up is covered by 64: a full private key is not accepted as a seed.
  for (std::size_t n : {0u, 31u, 33u, 64u}) EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Bytes(n, 1))) << n;
}

TEST(Ed25519Test, OurSignaturesVerifyInPythonAndTheirsHere) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key);
  const std::string message = "{\"schema\":\"x\",\"n\":1}";
  auto sig = key->Sign(message);
  ASSERT_TRUE(sig);
  // The arguments are our public key, the message and our signature, in hex. Python's verify
  // raises on a bad signature, so the script reaches its print only if ours was accepted. It then
  // prints its own new public key and its signature of the same message.
  auto out = RunPython(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey, Ed25519PrivateKey
pub = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1]))
pub.verify(bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[2]))
k = Ed25519PrivateKey.generate()
from cryptography.hazmat.primitives import serialization as s
raw = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
print(raw.hex(), k.sign(bytes.fromhex(sys.argv[2])).hex())
)",
                       {HexEncode(key->PublicKey()), HexEncode(message), HexEncode(*sig)});
  ASSERT_TRUE(out) << out.error().message();
  auto space = out->find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_TRUE(Ed25519Verify(Hex(out->substr(0, space)), message, Hex(out->substr(space + 1))));
}

TEST(Ed25519Test, VerifyRefusals) {
  Bytes pub = Hex(kRfcPublic);
  Bytes sig = Hex(kRfcSignature);
  Bytes flipped_sig = sig;
  flipped_sig[10] ^= 0x40;
  // The changed bytes may or may not decode to a curve point; verification has to be false in both
  // cases.
  Bytes other_pub = pub;
  other_pub[0] ^= 1;
  struct Case {
    std::string name;
    Bytes pub;
    std::string message;
    Bytes sig;
  };
  // Apart from the first case the message stays empty, as the vector requires, so each case would
  // verify but for its one change. The 63-byte and 65-byte signatures and the 31-byte key fail on
  // length alone, while the flipped bit and the other message get as far as the signature check.
  const std::vector<Case> cases = {
      {"tampered message", pub, "x", sig},
      {"tampered signature", pub, "", flipped_sig},
      {"truncated signature", pub, "", Bytes(sig.begin(), sig.end() - 1)},
      {"long signature", pub, "", [&] { Bytes s = sig; s.push_back(0); return s; }()},
      {"empty signature", pub, "", {}},
      {"short public key", Bytes(pub.begin(), pub.end() - 1), "", sig},
      {"other public key", other_pub, "", sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.message, c.sig)) << c.name;
}

}  // namespace
}  // namespace korvane::crypto
