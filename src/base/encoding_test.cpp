/*
 * Holds the hexadecimal, base64 and base32 codecs to exact output text, decoded bytes and error
 * messages. Encoders are compared with literals and a slow bytewise reference, then their output
 * goes back through the decoders. Decoding failures sit in tables whose base64 and base32 messages
 * include the input offset, so code that still rejects bad input but reports another position
 * fails here too.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvane::base {
namespace {

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Two lower-case digits a byte, written out one byte at a time.
std::string ReferenceHex(std::string_view data) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned char so that a byte above 0x7F cannot give a negative index: 0xAB gives 0xAB
  // >> 4 = 10, 'a', and 0xAB & 0xF = 11, 'b'.
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

TEST(EncodingTest, HexEncodeMatchesBytewiseDigits) {
  // Every byte value at every position of a 16-byte block, and every length around the block
  // and two-block sizes (ids and digests), so both the blocks and the tail after them are held
  // to the same digits.
  const std::string all = AllBytes();
  for (std::size_t shift = 0; shift < 16; ++shift) {
    // Rotating by shift puts byte value b at index (b - shift) mod 256, so the 16 shifts take each
    // value through all 16 block positions: 0x20 is at index 32 for shift 0 and 17 for shift 15.
    const std::string data = all.substr(shift) + all.substr(0, shift);
    EXPECT_EQ(HexEncode(data), ReferenceHex(data)) << "shift " << shift;
  }
  for (std::size_t n = 0; n <= 50; ++n) {
    const std::string data = all.substr(256 - n);
    EXPECT_EQ(HexEncode(data), ReferenceHex(data)) << "length " << n;
    // One guard character stands on each side of the 2 * n digits, so a write before the start or
    // past the end replaces a '#' and fails the comparison.
    std::string into(2 * n + 2, '#');
    HexEncodeInto(into.data() + 1, data);
    EXPECT_EQ(into, "#" + ReferenceHex(data) + "#") << "length " << n;
  }
}

TEST(EncodingTest, HexRoundTripAndErrors) {
  // The explicit length is needed because the first byte is NUL, where a plain C string would
  // already end.
  EXPECT_EQ(HexEncode(std::string("\x00\x7F\xAB\xFF", 4)), "007fabff");
  EXPECT_EQ(*HexDecode("007fABff"), std::string("\x00\x7F\xAB\xFF", 4));
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_EQ(*HexDecode(HexEncode(AllBytes())), AllBytes());
  // Every length from the string's inline room to past its first heap block: two digits a byte.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string data = AllBytes().substr(200, n);
    const std::string hex = HexEncode(data);
    ASSERT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(*HexDecode(hex), data);
  }
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // bad character wins over odd length
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
      {" 0", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const Case& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The message was compared above; this checks the identity, which a plain error with the same
  // words would not have.
  EXPECT_TRUE(Is(HexDecode("abc").error(), ErrHexLength));
}

TEST(EncodingTest, Base64Encode) {
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the
  // standard and URL alphabets differ. The fourth leaves a partial group, which shows the padding.
  const std::string data("\xFB\xFF\xBF\x00", 4);
  EXPECT_EQ(kBase64Std.EncodeToString(data), "+/+/AA==");
  EXPECT_EQ(kBase64URL.EncodeToString(data), "-_-_AA==");
  EXPECT_EQ(kBase64RawStd.EncodeToString(data), "+/+/AA");
  EXPECT_EQ(kBase64RawURL.EncodeToString(data), "-_-_AA");
  EXPECT_EQ(kBase64Std.EncodeToString(""), "");
  EXPECT_EQ(kBase64Std.EncodeToString("f"), "Zg==");
  EXPECT_EQ(kBase64Std.EncodeToString("fo"), "Zm8=");
  EXPECT_EQ(kBase64Std.EncodeToString("foo"), "Zm9v");
  EXPECT_EQ(kBase64RawStd.EncodeToString("fo"), "Zm8");
  for (const BaseNEncoding* enc : {&kBase64Std, &kBase64URL, &kBase64RawStd, &kBase64RawURL,
                                   &kBase32Std, &kBase32RawStd}) {
    // The lengths 0, 37, 74, 111, 148, 185 and 222 leave every remainder modulo 3 and modulo 5, so
    // each size of final group is tried for both base64 and base32.
    for (std::size_t n = 0; n <= 256; n += 37) {
      std::string in = AllBytes().substr(0, n);
      std::string text = enc->EncodeToString(in);
      EXPECT_EQ(text.size(), enc->EncodedLen(n));
      auto back = enc->DecodeString(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
      EXPECT_EQ(*back, in);
    }
  }
}

TEST(EncodingTest, Base64DecodeMatchesGo) {
  struct Case {
    const BaseNEncoding* enc;
    std::string in;
    bool ok;
    std::string out;  // decoded bytes, or the error message
  };
  // Offsets depend on the kind of failure: a group that ends without its padding is reported at
  // its start ("QQ" at 0), padding cut short at the end of the input ("QQ=" at 3). In "QR==" the
  // 12 bits 010000 010001 give 01000001, 'A', and the last four are dropped.
  const Case cases[] = {
      {&kBase64Std, "Zm9vYmFy", true, "foobar"},
      {&kBase64Std, "Zm9vYg==", true, "foob"},
      {&kBase64Std, "Zm9v\r\nYmE=\n", true, "fooba"},  // line breaks are skipped
      {&kBase64Std, "Zm9vYg=\n=", true, "foob"},
      {&kBase64Std, "QR==", true, "A"},                 // unused bits are not checked (as Go)
      {&kBase64Std, "", true, ""},
      {&kBase64Std, "QQ", false, "illegal base64 data at input byte 0"},   // missing padding
      {&kBase64Std, "QQ=", false, "illegal base64 data at input byte 3"},
      {&kBase64Std, "Q===", false, "illegal base64 data at input byte 1"},
      {&kBase64Std, "QQ=A", false, "illegal base64 data at input byte 2"},
      {&kBase64Std, "QQ==QQ==", false, "illegal base64 data at input byte 4"},  // data after padding
      {&kBase64Std, "Zm9v!mFy", false, "illegal base64 data at input byte 4"},
      {&kBase64Std, "-_-_AA==", false, "illegal base64 data at input byte 0"},  // URL alphabet
      {&kBase64Std, "Z m9v", false, "illegal base64 data at input byte 1"},
      {&kBase64URL, "-_-_AA==", true, std::string("\xFB\xFF\xBF\x00", 4)},
      {&kBase64URL, "+/+/AA==", false, "illegal base64 data at input byte 0"},
      {&kBase64RawStd, "QQ", true, "A"},
      {&kBase64RawStd, "QUI", true, "AB"},
      {&kBase64RawStd, "QQ==", false, "illegal base64 data at input byte 2"},  // no padding allowed
      {&kBase64RawStd, "Q", false, "illegal base64 data at input byte 0"},
      {&kBase64RawURL, "-_-_AA", true, std::string("\xFB\xFF\xBF\x00", 4)},
  };
  for (const Case& c : cases) {
    auto r = c.enc->DecodeString(c.in);
    // Must stop the test on a mismatch, since the branches below read either the value or the
    // error. PrintToString keeps line breaks in the input visible.
    ASSERT_EQ(r.has_value(), c.ok) << testing::PrintToString(c.in);
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << testing::PrintToString(c.in);
    } else {
      EXPECT_EQ(r.error().message(), c.out) << testing::PrintToString(c.in);
    }
  }
}

TEST(EncodingTest, Base32MatchesGo) {
  // 'f' is 01100110, split into 01100 = 12, 'M', and 110 filled up with zeros to 11000 = 24, 'Y';
  // six '=' complete the group of eight.
  EXPECT_EQ(kBase32Std.EncodeToString("f"), "MY======");
  EXPECT_EQ(kBase32Std.EncodeToString("foob"), "MZXW6YQ=");
  EXPECT_EQ(kBase32Std.EncodeToString("foobar"), "MZXW6YTBOI======");
  EXPECT_EQ(kBase32RawStd.EncodeToString("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(kBase32Std.EncodeToString(AllBytes()).substr(0, 40), "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYY");
  struct Case {
    const BaseNEncoding* enc;
    std::string in;
    bool ok;
    std::string out;
  };
  // Data after padding is reported at the first '=' here (byte 2), not after the padded group as
  // in the base64 table. Lower-case letters are outside the alphabet and are rejected.
  const Case cases[] = {
      {&kBase32Std, "MZXW6YTBOI======", true, "foobar"},
      {&kBase32Std, "MZXW6\r\nYQ=", true, "foob"},
      {&kBase32Std, "MY======", true, "f"},
      {&kBase32Std, "MY=====", false, "illegal base32 data at input byte 7"},
      {&kBase32Std, "MZXW6", false, "illegal base32 data at input byte 0"},
      {&kBase32Std, "M1======", false, "illegal base32 data at input byte 1"},
      {&kBase32Std, "M=======", false, "illegal base32 data at input byte 1"},
      {&kBase32Std, "MZX=====", false, "illegal base32 data at input byte 3"},  // 3 characters hold no whole byte
      {&kBase32Std, "mzxw6===", false, "illegal base32 data at input byte 0"},
      {&kBase32Std, "MY======MY======", false, "illegal base32 data at input byte 2"},
      {&kBase32RawStd, "MZXW6YQ", true, "foob"},
      {&kBase32RawStd, "MY", true, "f"},
      {&kBase32RawStd, "MY======", false, "illegal base32 data at input byte 2"},
      {&kBase32RawStd, "MZX", false, "illegal base32 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto r = c.enc->DecodeString(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << testing::PrintToString(c.in);
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << testing::PrintToString(c.in);
    } else {
      EXPECT_EQ(r.error().message(), c.out) << testing::PrintToString(c.in);
    }
  }
}

}  // namespace
}  // namespace korvane::base
