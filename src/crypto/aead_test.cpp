/*
 * Checks the AES-GCM wrapper in three ways: against Python's cryptography package in both
 * directions, against a published vector, and by feeding it altered or wrongly sized input. The
 * fixture draws a new random key and nonce for each test, so those tests compare round trips and
 * errors, while the vector test pins exact bytes.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/testing/python_oracle.h"

namespace korvane::crypto {
namespace {

using testing::RunPython;

// For hex that is known to be good: value() on a failed decode throws instead of returning an
// error.
Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

class AesGcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = RandomBytes(32).value();
    nonce_ = RandomBytes(12).value();
    gcm_ = AesGcm::New(key_).value();
  }
  Bytes key_, nonce_;
  // Optional because AesGcm has no public default constructor; SetUp fills it before each test
  // body runs.
  std::optional<AesGcm> gcm_;
};

TEST_F(AesGcmTest, SealedByUsOpensInPythonAndTheReverse) {
  const std::string value = "sk-live-0123456789";
  const std::string aad = "openai_key";
  auto sealed = gcm_->Seal(nonce_, value, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), value.size() + AesGcm::kTagSize);
  // The arguments are key, nonce, sealed bytes and additional data, all in hex. The script prints
  // four hex fields: the text it decrypted, a new nonce, and two values sealed under that nonce,
  // one of them empty.
  auto out = RunPython(R"(
import sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
g = AESGCM(bytes.fromhex(sys.argv[1]))
n = bytes.fromhex(sys.argv[2]); aad = bytes.fromhex(sys.argv[4])
plain = g.decrypt(n, bytes.fromhex(sys.argv[3]), aad)
n2 = os.urandom(12)
print(plain.hex(), n2.hex(), g.encrypt(n2, b"from python", aad).hex(), g.encrypt(n2, b"", aad).hex())
)",
                       {HexEncode(key_), HexEncode(nonce_), HexEncode(*sealed), HexEncode(aad)});
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    std::size_t sp = out->find(' ', at);
    // At the last field find returns npos, so the count is larger than what remains and substr
    // takes the rest; the loop then ends. Two spaces give three fields.
    parts.push_back(out->substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], HexEncode(value));
  auto opened = gcm_->Open(Hex(parts[1]), Hex(parts[2]), aad);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "from python");
  // Sealed empty text is a bare 16-byte tag, the shortest input Open can accept.
  auto empty = gcm_->Open(Hex(parts[1]), Hex(parts[3]), aad);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(AesGcmTest, OpenRefusesAnyChange) {
  const std::string aad = "name";
  Bytes sealed = gcm_->Seal(nonce_, "secret value", aad).value();
  Bytes other_nonce = nonce_;
  other_nonce[0] ^= 1;
  // A valid cipher under an unrelated random key, so its refusal comes from the tag check and not
  // from the key size.
  AesGcm other_key = AesGcm::New(RandomBytes(32).value()).value();
  struct Case {
    std::string name;
    const AesGcm* gcm;
    Bytes nonce;
    Bytes sealed;
    std::string aad;
  };
  // Alters a copy, so each case starts from the same good value. "secret value" is 12 bytes and
  // seals to 28: index 0 is ciphertext and index 27 the last byte of the tag.
  auto flip = [&](std::size_t i) {
    Bytes s = sealed;
    s[i] ^= 0x80;
    return s;
  };
  // The cut value still has 27 bytes, so Open takes the last 16 as a tag and fails on
  // authentication. The 15-byte and empty inputs are refused before OpenSSL is called. Callers see
  // the same error for both kinds.
  const std::vector<Case> cases = {
      {"ciphertext bit", &*gcm_, nonce_, flip(0), aad},
      {"tag bit", &*gcm_, nonce_, flip(sealed.size() - 1), aad},
      {"other additional data", &*gcm_, nonce_, sealed, "other"},
      {"other nonce", &*gcm_, other_nonce, sealed, aad},
      {"other key", &other_key, nonce_, sealed, aad},
      {"tag cut", &*gcm_, nonce_, Bytes(sealed.begin(), sealed.end() - 1), aad},
      {"shorter than a tag", &*gcm_, nonce_, Bytes(15, 0), aad},
      {"empty", &*gcm_, nonce_, {}, aad},
  };
  for (const auto& c : cases) {
    auto r = c.gcm->Open(c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrMessageAuthentication)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  }
}

TEST_F(AesGcmTest, BadKeyAndNonceSizes) {
  auto k = AesGcm::New(Bytes(31, 0));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "crypto/aes: invalid key size 31");
  EXPECT_FALSE(AesGcm::New(Bytes(16, 0)));  // AES-128 keys are not this cipher
  // The sizes include both neighbours of 12, so a check that merely set a minimum or a maximum
  // would be caught.
  for (std::size_t n : {0u, 8u, 11u, 13u, 16u}) {
    EXPECT_FALSE(gcm_->Seal(Bytes(n, 0), "x", "")) << n;
    EXPECT_FALSE(gcm_->Open(Bytes(n, 0), Bytes(20, 0), "")) << n;
  }
}

TEST(AesGcmVectorTest, KnownAnswer) {
  // NIST GCM test case 14 (AES-256, zero key and nonce, one zero block).
  auto gcm = AesGcm::New(Bytes(32, 0)).value();
  auto sealed = gcm.Seal(Bytes(12, 0), Bytes(16, 0), "");
  ASSERT_TRUE(sealed);
  // The first 32 hex digits are the ciphertext block and the last 32 the tag, so this pins their
  // order as well as their values.
  EXPECT_EQ(HexEncode(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

}  // namespace
}  // namespace korvane::crypto
