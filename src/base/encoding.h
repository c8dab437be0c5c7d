// encoding.h: hexadecimal, base64 (standard and URL alphabets, padded and raw) and base32 with
// Go's encoding/* rules, so that keys, signatures and encoded payloads are accepted and rejected
// exactly where Go would.
//
// Decoding fails (never guesses) on a character outside the alphabet, wrong or missing padding and
// trailing data, with Go's messages ("illegal base64 data at input byte 4"). As in Go, padded
// decoders skip '\r' and '\n', and bits left over in the last character are not checked.
#ifndef KORVANE_BASE_ENCODING_H_
#define KORVANE_BASE_ENCODING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

inline const Error ErrHexLength = Error::Fixed("encoding/hex: odd length hex string");

// HexEncode writes two lower-case digits per byte.
std::string HexEncode(std::string_view data);
// HexEncodeInto writes the 2 * data.size() digits of HexEncode(data) at `out`.
void HexEncodeInto(char* out, std::string_view data);

// HexDecode reads hexadecimal in either case. Fails with "encoding/hex: invalid byte: U+0067 'g'"
// on a non-hex character (reported before a length problem) and ErrHexLength on an odd length.
Result<std::string> HexDecode(std::string_view text);

// A base64 or base32 alphabet with or without '=' padding (Go's *base64.Encoding and
// *base32.Encoding).
class BaseNEncoding {
 public:
  constexpr BaseNEncoding(std::string_view alphabet, bool padded, int bits)
      : alphabet_(alphabet), padded_(padded), bits_(bits) {
    decode_.fill(0xFF);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      decode_[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
  }

  // EncodeToString encodes `data` (with trailing '=' when padded).
  std::string EncodeToString(std::string_view data) const;
  void Encode(std::string& out, std::string_view data) const;

  // DecodeString decodes `text`; fails with "illegal base64 data at input byte N" (or base32).
  Result<std::string> DecodeString(std::string_view text) const;

  std::size_t EncodedLen(std::size_t n) const;

 private:
  Result<std::string> Decode64(std::string_view text) const;
  Result<std::string> Decode32(std::string_view text) const;

  std::string_view alphabet_;
  bool padded_;
  int bits_;  // 6 for base64, 5 for base32
  std::array<std::uint8_t, 256> decode_{};
};

inline constexpr std::string_view kBase64StdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr std::string_view kBase32StdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Go's base64.StdEncoding, URLEncoding, RawStdEncoding, RawURLEncoding, base32.StdEncoding and
// base32.StdEncoding.WithPadding(base32.NoPadding).
inline constexpr BaseNEncoding kBase64Std{kBase64StdAlphabet, true, 6};
inline constexpr BaseNEncoding kBase64URL{kBase64URLAlphabet, true, 6};
inline constexpr BaseNEncoding kBase64RawStd{kBase64StdAlphabet, false, 6};
inline constexpr BaseNEncoding kBase64RawURL{kBase64URLAlphabet, false, 6};
inline constexpr BaseNEncoding kBase32Std{kBase32StdAlphabet, true, 5};
inline constexpr BaseNEncoding kBase32RawStd{kBase32StdAlphabet, false, 5};

}  // namespace korvane::base

#endif  // KORVANE_BASE_ENCODING_H_
