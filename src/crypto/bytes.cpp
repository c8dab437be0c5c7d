#include "crypto/bytes.h"

#include <fmt/format.h>

namespace korvane::crypto {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of the byte taken as a rune: the character itself follows only when it is printable.
base::Error InvalidByte(unsigned char c) {
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return base::Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return base::Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch));
}

}  // namespace

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

base::Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexValue(static_cast<unsigned char>(text[j - 1]));
    int b = HexValue(static_cast<unsigned char>(text[j]));
    if (a < 0) return std::unexpected(InvalidByte(static_cast<unsigned char>(text[j - 1])));
    if (b < 0) return std::unexpected(InvalidByte(static_cast<unsigned char>(text[j])));
    out.push_back(static_cast<std::uint8_t>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    unsigned char last = static_cast<unsigned char>(text[j - 1]);
    if (HexValue(last) < 0) return std::unexpected(InvalidByte(last));
    return base::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace korvane::crypto
