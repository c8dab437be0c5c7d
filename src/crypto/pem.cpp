#include "crypto/pem.h"

#include <cstdint>

namespace korvane::crypto {
namespace {

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

struct Line {
  std::string_view line;
  std::string_view rest;
};

// The first LF or CRLF terminated line without trailing blanks and tabs, and what follows it.
Line GetLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(j)};
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64 as Go's StdEncoding decodes it: CR and LF are ignored anywhere (blanks and
// tabs were removed by the caller), padding is required, and nothing but line breaks may follow it.
std::optional<Bytes> DecodeBase64(std::string_view body) {
  std::string chars;
  chars.reserve(body.size());
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(chars[i + k]);
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace

PemDecoded DecodePem(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (std::size_t at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return {std::nullopt, data};
    }

    Line type_line = GetLine(rest);
    rest = type_line.rest;
    if (!type_line.line.ends_with(kPemEndOfLine)) continue;
    std::string_view type = type_line.line.substr(0, type_line.line.size() - kPemEndOfLine.size());

    PemBlock block;
    block.type = std::string(type);
    bool ran_out = false;
    for (;;) {
      if (rest.empty()) {
        ran_out = true;
        break;
      }
      Line l = GetLine(rest);
      std::size_t colon = l.line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(TrimSpace(l.line.substr(0, colon)))] =
          std::string(TrimSpace(l.line.substr(colon + 1)));
      rest = l.rest;
    }
    if (ran_out) return {std::nullopt, data};

    std::size_t end_index;
    std::size_t end_trailer_index;
    // Without headers the END line may follow at once, with no line break before it.
    if (block.headers.empty() && rest.starts_with(kPemEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kPemEnd.size() - 1;
    } else {
      end_index = rest.find(kPemEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kPemEnd.size();
    }

    std::string_view end_trailer = rest.substr(end_trailer_index);
    std::size_t end_trailer_len = type.size() + kPemEndOfLine.size();
    if (end_trailer.size() < end_trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(end_trailer_len);
    end_trailer = end_trailer.substr(0, end_trailer_len);
    if (!end_trailer.starts_with(type) || !end_trailer.ends_with(kPemEndOfLine)) continue;
    if (!GetLine(rest_of_end_line).line.empty()) continue;

    std::optional<Bytes> body = DecodeBase64(rest.substr(0, end_index));
    if (!body) continue;
    block.bytes = std::move(*body);
    // kPemEnd less its leading LF: the END line may have had none.
    std::string_view after = GetLine(rest.substr(end_index + kPemEnd.size() - 1)).rest;
    return {std::move(block), after};
  }
}

std::vector<PemBlock> DecodeAllPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  for (;;) {
    PemDecoded d = DecodePem(text);
    if (!d.block) return blocks;
    blocks.push_back(std::move(*d.block));
    text = d.rest;
  }
}

std::string EncodePem(std::string_view type, ByteView der) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    std::uint32_t n = (der[i] << 16) | (der[i + 1] << 8) | der[i + 2];
    b64.push_back(kAlphabet[(n >> 18) & 63]);
    b64.push_back(kAlphabet[(n >> 12) & 63]);
    b64.push_back(kAlphabet[(n >> 6) & 63]);
    b64.push_back(kAlphabet[n & 63]);
  }
  if (std::size_t left = der.size() - i; left > 0) {
    std::uint32_t n = der[i] << 16;
    if (left == 2) n |= der[i + 1] << 8;
    b64.push_back(kAlphabet[(n >> 18) & 63]);
    b64.push_back(kAlphabet[(n >> 12) & 63]);
    b64.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    b64.push_back('=');
  }
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += "-----BEGIN ";
  out += type;
  out += "-----\n";
  for (std::size_t at = 0; at < b64.size(); at += 64) {
    out.append(b64, at, 64);
    out.push_back('\n');
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

}  // namespace korvane::crypto
