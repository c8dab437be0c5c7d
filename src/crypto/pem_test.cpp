#include "crypto/pem.h"

#include <gtest/gtest.h>

namespace korvane::crypto {
namespace {

// "hello" is aGVsbG8= in base64.
struct DecodeCase {
  std::string name;
  std::string input;
  bool found;
  std::string type;
  std::string body;
  std::string rest;
};

TEST(PemTest, DecodeFollowsGoRules) {
  const std::vector<DecodeCase> cases = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", true, "X", "hello", ""},
      {"text before and after", "junk\n-----BEGIN X-----\naGVsbG8=\n-----END X-----\nmore", true, "X",
       "hello", "more"},
      {"no final line break", "-----BEGIN X-----\naGVsbG8=\n-----END X-----", true, "X", "hello", ""},
      {"CRLF lines", "-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\nz", true, "X", "hello",
       "z"},
      {"blanks in body and after END", "-----BEGIN X-----\n aGVs bG8= \t\n-----END X-----  \n", true, "X",
       "hello", ""},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", true, "X", "", ""},
      {"type with spaces", "-----BEGIN RSA PUBLIC KEY-----\naGVsbG8=\n-----END RSA PUBLIC KEY-----\n",
       true, "RSA PUBLIC KEY", "hello", ""},
      {"END of another type", "-----BEGIN X-----\naGVsbG8=\n-----END Y-----\n", false, "", "", ""},
      {"garbage after END", "-----BEGIN X-----\naGVsbG8=\n-----END X----- junk\n", false, "", "", ""},
      {"missing padding", "-----BEGIN X-----\naGVsbG8\n-----END X-----\n", false, "", "", ""},
      {"not base64", "-----BEGIN X-----\naGV*bG8=\n-----END X-----\n", false, "", "", ""},
      {"no END", "-----BEGIN X-----\naGVsbG8=\n", false, "", "", ""},
      {"BEGIN not at line start", "x-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", false, "", "", ""},
      {"bad block skipped for the next",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\naGVsbG8=\n-----END B-----\n", true,
       "B", "hello", ""},
      {"nothing", "no pem here", false, "", "", ""},
  };
  for (const auto& c : cases) {
    PemDecoded d = DecodePem(c.input);
    ASSERT_EQ(d.block.has_value(), c.found) << c.name;
    if (!c.found) {
      EXPECT_EQ(d.rest, c.input) << c.name;
      continue;
    }
    EXPECT_EQ(d.block->type, c.type) << c.name;
    EXPECT_EQ(std::string(d.block->bytes.begin(), d.block->bytes.end()), c.body) << c.name;
    EXPECT_EQ(d.rest, c.rest) << c.name;
  }
}

TEST(PemTest, Headers) {
  PemDecoded d = DecodePem(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info : AES-128-CBC,00\n\n"
      "aGVsbG8=\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_TRUE(d.block);
  EXPECT_EQ(d.block->headers.size(), 2u);
  EXPECT_EQ(d.block->headers["Proc-Type"], "4,ENCRYPTED");
  EXPECT_EQ(d.block->headers["DEK-Info"], "AES-128-CBC,00");
  EXPECT_EQ(std::string(d.block->bytes.begin(), d.block->bytes.end()), "hello");
}

TEST(PemTest, EncodeRoundTripsInLinesOf64) {
  Bytes der(100);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  std::string pem = EncodePem("CERTIFICATE", der);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  std::size_t first = pem.find('\n') + 1;
  EXPECT_EQ(pem.find('\n', first) - first, 64u);
  std::string two = pem + EncodePem("X", Bytes{1, 2});
  std::vector<PemBlock> blocks = DecodeAllPem(two);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].bytes, der);
  EXPECT_EQ(blocks[1].type, "X");
  EXPECT_EQ(blocks[1].bytes, (Bytes{1, 2}));
  EXPECT_EQ(EncodePem("X", Bytes{}), "-----BEGIN X-----\n-----END X-----\n");
  EXPECT_EQ(EncodePem("X", ByteView("hello")), "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n");
}

}  // namespace
}  // namespace korvane::crypto
