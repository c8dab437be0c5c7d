/*
 * Adapts the text-based hex codec of the base package to this package's byte types, passing a
 * decoding error on unchanged.
 */
#include "crypto/bytes.h"

#include "base/encoding.h"

namespace korvane::crypto {

std::string HexEncode(ByteView data) {
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

base::Result<Bytes> HexDecode(std::string_view text) {
  base::Result<std::string> decoded = base::HexDecode(text);
  if (!decoded) return std::unexpected(decoded.error());
  return Bytes(decoded->begin(), decoded->end());
}

}  // namespace korvane::crypto
