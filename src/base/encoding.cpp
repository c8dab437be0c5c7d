#include "base/encoding.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/utf8.h"

namespace korvane::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  // Go's "%#U" of the byte as a rune: U+XXXX, then the character in quotes when printable.
  std::string msg = "encoding/hex: invalid byte: " + Sprintf("U+%04X", static_cast<unsigned>(c));
  if (IsPrint(c)) {
    msg += " '";
    EncodeRune(msg, c);
    msg += "'";
  }
  return Error(std::move(msg));
}

Error Corrupt(int bits, std::size_t at) {
  return Error(Sprintf("illegal base%d data at input byte %d", bits == 6 ? 64 : 32, at));
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// The two digits of every byte value, so each byte is one table read and one two-byte store: ids
// and digests are encoded for every request.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    t[2 * c] = kHexDigits[c >> 4];
    t[2 * c + 1] = kHexDigits[c & 0xF];
  }
  return t;
}();

void HexEncodeInto(char* out, std::string_view data) {
  const char* in = data.data();
  std::size_t n = data.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time (an id is one block, a digest two): each nibble becomes its digit by
  // adding '0', and 'a' - '0' - 10 more where it is above 9.
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_digit), letters);
  };
  for (; n >= 16; n -= 16, in += 16, out += 32) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
    const __m128i low = _mm_and_si128(bytes, low_nibble);
    // Interleaved high before low: the digits in the order they are read.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(high, low)));
  }
#endif
  for (; n > 0; --n, ++in, out += 2) {
    std::memcpy(out, &kHexPairs[2 * static_cast<unsigned char>(*in)], 2);
  }
}

std::string HexEncode(std::string_view data) {
  std::string out;
  // The size the callback returns is the string's: GCC 12 hands it the new capacity as `n`.
  out.resize_and_overwrite(data.size() * 2, [&](char* buf, std::size_t) {
    HexEncodeInto(buf, data);
    return data.size() * 2;
  });
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    unsigned char p = static_cast<unsigned char>(text[j - 1]);
    unsigned char q = static_cast<unsigned char>(text[j]);
    int a = HexValue(p);
    int b = HexValue(q);
    if (a < 0) return Fail(InvalidHexByte(p));
    if (b < 0) return Fail(InvalidHexByte(q));
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    unsigned char last = static_cast<unsigned char>(text[j - 1]);
    if (HexValue(last) < 0) return Fail(InvalidHexByte(last));
    return Fail(ErrHexLength);
  }
  return out;
}

std::size_t BaseNEncoding::EncodedLen(std::size_t n) const {
  if (bits_ == 6) return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
  return padded_ ? (n + 4) / 5 * 8 : (n * 8 + 4) / 5;
}

std::string BaseNEncoding::EncodeToString(std::string_view data) const {
  std::string out;
  Encode(out, data);
  return out;
}

void BaseNEncoding::Encode(std::string& out, std::string_view data) const {
  std::size_t base = out.size();
  out.resize(base + EncodedLen(data.size()));
  char* dst = out.data() + base;
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  const char* a = alphabet_.data();
  if (bits_ == 6) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      std::uint32_t v = std::uint32_t{src[i]} << 16 | std::uint32_t{src[i + 1]} << 8 | src[i + 2];
      *dst++ = a[v >> 18 & 0x3F];
      *dst++ = a[v >> 12 & 0x3F];
      *dst++ = a[v >> 6 & 0x3F];
      *dst++ = a[v & 0x3F];
    }
    std::size_t rem = n - i;
    if (rem == 0) return;
    std::uint32_t v = std::uint32_t{src[i]} << 16;
    if (rem == 2) v |= std::uint32_t{src[i + 1]} << 8;
    *dst++ = a[v >> 18 & 0x3F];
    *dst++ = a[v >> 12 & 0x3F];
    if (rem == 2) {
      *dst++ = a[v >> 6 & 0x3F];
      if (padded_) *dst++ = '=';
    } else if (padded_) {
      *dst++ = '=';
      *dst++ = '=';
    }
    return;
  }
  // base32: 5 bytes -> 8 characters; a short last block gives ceil(bits/5) characters.
  for (std::size_t i = 0; i < n; i += 5) {
    std::size_t take = n - i < 5 ? n - i : 5;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; ++k) v = v << 8 | (k < take ? src[i + k] : 0);
    std::size_t chars = (take * 8 + 4) / 5;
    for (std::size_t k = 0; k < chars; ++k) *dst++ = a[v >> (35 - 5 * k) & 0x1F];
    if (padded_) {
      for (std::size_t k = chars; k < 8; ++k) *dst++ = '=';
    }
  }
}

Result<std::string> BaseNEncoding::DecodeString(std::string_view text) const {
  return bits_ == 6 ? Decode64(text) : Decode32(text);
}

Result<std::string> BaseNEncoding::Decode64(std::string_view src) const {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < src.size()) {
    // One quantum of up to four characters, following Go's decodeQuantum step by step so that
    // the same inputs fail at the same byte.
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool trailing = false;
    std::size_t trailing_at = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded_) return Fail(Corrupt(6, si - j));
        dlen = j;
        break;
      }
      unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      std::uint8_t v = decode_[in];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(static_cast<char>(in))) {
        --j;
        continue;
      }
      if (!padded_ || in != '=') return Fail(Corrupt(6, si - 1));
      if (j < 2) return Fail(Corrupt(6, si - 1));
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(Corrupt(6, src.size()));
        if (src[si] != '=') return Fail(Corrupt(6, si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) {
        trailing = true;
        trailing_at = si;
      }
      dlen = j;
      break;
    }
    std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                        std::uint32_t{dbuf[2]} << 6 | dbuf[3];
    char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    out.append(bytes, dlen - 1);
    if (trailing) return Fail(Corrupt(6, trailing_at));
  }
  return out;
}

Result<std::string> BaseNEncoding::Decode32(std::string_view text) const {
  // Go strips line breaks before decoding base32, so positions count the remaining bytes.
  std::string stripped;
  stripped.reserve(text.size());
  for (char c : text) {
    if (!IsNewline(c)) stripped.push_back(c);
  }
  std::string_view src = stripped;
  const std::size_t olen = src.size();
  std::string out;
  out.reserve(olen / 8 * 5 + 5);
  bool end = false;
  while (!src.empty() && !end) {
    std::uint8_t dbuf[8] = {};
    std::size_t dlen = 8;
    for (std::size_t j = 0; j < 8;) {
      if (src.empty()) {
        if (padded_) return Fail(Corrupt(5, olen - src.size() - j));
        dlen = j;
        end = true;
        // A raw text cut after 1, 3 or 6 characters cannot hold whole bytes.
        if (dlen == 1 || dlen == 3 || dlen == 6) return Fail(Corrupt(5, olen - 1));
        break;
      }
      unsigned char in = static_cast<unsigned char>(src[0]);
      src.remove_prefix(1);
      if (padded_ && in == '=' && j >= 2 && src.size() < 8) {
        if (src.size() + j < 8 - 1) return Fail(Corrupt(5, olen));
        for (std::size_t k = 0; k < 8 - 1 - j; ++k) {
          if (src.size() > k && src[k] != '=') return Fail(Corrupt(5, olen - src.size() + k - 1));
        }
        dlen = j;
        end = true;
        if (dlen == 1 || dlen == 3 || dlen == 6) return Fail(Corrupt(5, olen - src.size() - 1));
        src.remove_prefix(std::min(src.size(), 8 - 1 - j));
        break;
      }
      dbuf[j] = decode_[in];
      if (dbuf[j] == 0xFF) return Fail(Corrupt(5, olen - src.size() - 1));
      ++j;
    }
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 5 | dbuf[k];
    std::size_t nbytes = dlen * 5 / 8;
    for (std::size_t k = 0; k < nbytes; ++k) out.push_back(static_cast<char>(v >> (32 - 8 * k)));
  }
  // Go stops at the first padding; anything after a padded quantum fails there.
  if (end && !src.empty()) return Fail(Corrupt(5, olen - src.size()));
  return out;
}

}  // namespace korvane::base
