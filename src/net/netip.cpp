/*
 * Parses, classifies, orders and prints IP addresses, and builds and compares prefixes. ParseAddr
 * picks the IPv4 or IPv6 reader from the first telling character, and ParsePrefix builds on it;
 * ParseLegacyIPv4 has its own part reader. IPv4 bytes sit behind the ::ffff marker in a 16-byte
 * array, so an IPv4 address and its mapped IPv6 twin hold the same bytes and only the kind tag
 * separates them. Code that works on bits therefore starts 96 bits in for IPv4.
 */
#include "net/netip.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"

namespace korvane::net {


namespace {


base::Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + base::Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + base::Quote(at) + ")";
  return base::Error(std::move(text));
}

// Parses s[off:end] of `in` as four decimal fields into out[0..3] (Go's parseIPv4Fields).
base::Status ParseIPv4Fields(std::string_view in, std::size_t off, std::size_t end,
                             std::uint8_t* out) {
  // The caller passes the whole input with offsets, so an error quotes the full text even when
  // only the IPv4 tail of an IPv6 address is being read.
  const std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, dig_len = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Fires on the digit after a lone 0: "0" passes, "01" fails at the 1.
      if (dig_len == 1 && val == 0) return base::Fail(AddrError(in, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      ++dig_len;
      // Tested after each digit, so val never gets past 2559 and the int cannot overflow.
      if (val > 255) return base::Fail(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Refuses a dot that is first, last or right after another dot, so each stored field has at
      // least one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return base::Fail(AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      // A fourth dot would start a fifth field; stopping here also keeps the writes inside
      // out[0..3].
      if (pos == 3) return base::Fail(AddrError(in, "IPv4 address too long"));
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return base::Fail(AddrError(in, "unexpected character", s.substr(i)));
    }
  }
  // Empty input skips the loop and ends here. The last field has no dot after it, so it is stored
  // outside the loop.
  if (pos < 3) return base::Fail(AddrError(in, "IPv4 address too short"));
  out[3] = static_cast<std::uint8_t>(val);
  return {};
}

base::Result<Addr> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> b{};
  auto st = ParseIPv4Fields(s, 0, s.size(), b.data());
  if (!st) return std::unexpected(st.error());
  return Addr::From4(b);
}

base::Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The first '%' splits off the zone, so a later '%' stays part of the zone text.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return base::Fail(AddrError(in, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" is consumed before the loop, because each pass of the loop demands a digit
  // first.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }
  int i = 0;
  // Each pass reads one hex group at the front of s; i counts the bytes written so far and grows
  // by 2 per group.
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      // off is the index of the current digit, so a fifth digit (off 4) is refused.
      if (off > 3) {
        return base::Fail(AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
      }
      if (acc > 0xFFFF) return base::Fail(AddrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) {
      return base::Fail(AddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // A dot means the digits just read as hex were really the first decimal octet. acc is dropped
    // and the field is read again from its start.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the tail must fill bytes 12 to 15, so exactly six groups must come before it.
      if (ellipsis < 0 && i != 12) {
        return base::Fail(AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return base::Fail(AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      std::size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      auto st = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i);
      if (!st) return std::unexpected(st.error());
      // The IPv4 reader consumed the rest; an s left non-empty would trip the trailing garbage
      // check below.
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return base::Fail(AddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return base::Fail(AddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return base::Fail(AddrError(in, "multiple :: in address", s));
      // Remembers the byte index where the zeros belong; they are filled in after the loop, once
      // the number of later groups is known.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return base::Fail(AddrError(in, "trailing garbage after address", s));
  // Opens the gap for "::". For "1::2", i is 4 and ellipsis 2, so n is 12: bytes 2 and 3 move to
  // 14 and 15, and bytes 2 to 13 become zero. The copy runs from the back because source and
  // target may overlap.
  if (i < 16) {
    if (ellipsis < 0) return base::Fail(AddrError(in, "address string too short"));
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return base::Fail(AddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::From16(ip).WithZone(zone);
}

// Joins bytes 2i and 2i+1, high byte first, so group 0 of fe80::1 is 0xfe80; i must be 0 to 7.
std::uint16_t Group(const std::array<std::uint8_t, 16>& b, int i) {
  return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
}

// Parses one inet_aton part: decimal, octal (leading "0") or hex ("0x"); at most 2^32-1.
std::optional<std::uint64_t> ParseLegacyPart(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    // A bare "0x" becomes empty here and is refused below. A lone "0" misses the octal branch and
    // is read as decimal zero.
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses digits too large for the base, such as the 8 in "08" or an 'a' without "0x".
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Tested per digit, so v stays below 2^36 and a long part cannot wrap the 64-bit value.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

}  // namespace

Addr Addr::From4(const std::array<std::uint8_t, 4>& bytes) {
  Addr a;
  a.kind_ = Kind::kV4;
  // The marker bytes must match those of a mapped IPv6 address: As16 hands them out as they are,
  // and equality compares all 16 bytes.
  a.bytes_[10] = 0xFF;
  a.bytes_[11] = 0xFF;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  return a;
}

// Bytes of the form ::ffff:a.b.c.d are not converted; the result stays IPv6 until Unmap is called.
Addr Addr::From16(const std::array<std::uint8_t, 16>& bytes) {
  Addr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = bytes;
  return a;
}

std::optional<Addr> Addr::FromSlice(std::string_view bytes) {
  if (bytes.size() == 4) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), bytes.data(), 4);
    return From4(b);
  }
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), bytes.data(), 16);
    return From16(b);
  }
  return std::nullopt;
}

Addr Addr::IPv6Loopback() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

bool Addr::Is4In6() const {
  if (kind_ != Kind::kV6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::kV4: return 32;
    case Kind::kV6: return 128;
    default: return 0;
  }
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  // Building a fresh address through From4 is what drops the zone.
  return From4(As4());
}

Addr Addr::WithZone(std::string_view zone) const {
  if (kind_ != Kind::kV6) return *this;
  Addr a = *this;
  a.zone_ = std::string(zone);
  return a;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  std::array<std::uint8_t, 4> out{};
  if (kind_ == Kind::kV4 || Is4In6()) std::copy(bytes_.begin() + 12, bytes_.end(), out.begin());
  return out;
}

bool Addr::IsLoopback() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  // Compares only the bytes, so ::1 with a zone still counts as loopback.
  if (ip.Is6()) return ip.bytes_ == IPv6Loopback().bytes_;
  return false;
}

bool Addr::IsPrivate() const {
  const Addr ip = Unmap();
  if (ip.Is4()) {
    const auto b = ip.As4();
    // The mask keeps the high four bits of the second octet, which accepts 16 to 31: 31 & 0xF0 is
    // 16, while 32 & 0xF0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Clearing the lowest bit lets both fc and fd match, the range fc00::/7.
  if (ip.Is6()) return (ip.bytes_[0] & 0xFE) == 0xFC;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 169 && ip.bytes_[13] == 254;
  // Keeps the top ten bits, so fe80 through febf match.
  if (ip.Is6()) return (Group(ip.bytes_, 0) & 0xFFC0) == 0xFE80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 224 && ip.bytes_[13] == 0 && ip.bytes_[14] == 0;
  // The mask skips the flags nibble and tests the scope nibble: ff02 and ff12 both match.
  if (ip.Is6()) return (Group(ip.bytes_, 0) & 0xFF0F) == 0xFF02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && (Group(bytes_, 0) & 0xFF0F) == 0xFF01;
}

bool Addr::IsMulticast() const {
  const Addr ip = Unmap();
  // A high nibble of 0xE means a first octet of 224 to 239.
  if (ip.Is4()) return (ip.bytes_[12] & 0xF0) == 0xE0;
  if (ip.Is6()) return ip.bytes_[0] == 0xFF;
  return false;
}

bool Addr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == From4({255, 255, 255, 255}))) return false;
  return ip.WithZone("") != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() &&
         !ip.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  if (kind_ == Kind::kInvalid) return "invalid IP";
  if (kind_ == Kind::kV4 || Is4In6()) {
    std::string out = fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    if (kind_ == Kind::kV4) return out;
    out = "::ffff:" + out;
    if (!zone_.empty()) out += "%" + zone_;
    return out;
  }
  int zero_start = -1, zero_end = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && Group(bytes_, j) == 0) ++j;
    // The strict comparison keeps the first of equally long runs. Both bounds start at -1, a
    // length of 0, so the first run of two or more is taken.
    if (j - i >= 2 && j - i > zero_end - zero_start) {
      zero_start = i;
      zero_end = j;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      // Jumps to the first group after the run, which is printed with no colon of its own since
      // "::" already separates it. A run that reaches the end stops the loop.
      i = zero_end;
      if (i >= 8) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    out += fmt::format("{:x}", Group(bytes_, i));
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& other) const {
  // The lengths 0, 32 and 128 differ per kind, so this step alone sorts the zero Addr, IPv4 and
  // IPv6 apart.
  if (auto c = BitLen() <=> other.BitLen(); c != 0) return c;
  if (auto c = bytes_ <=> other.bytes_; c != 0) return c;
  return zone_ <=> other.zone_;
}

base::Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': return ParseIPv4(s);
      case ':': return ParseIPv6(s);
      case '%': return base::Fail(AddrError(s, "missing IPv6 address"));
      default: break;
    }
  }
  return base::Fail(AddrError(s, "unable to parse IP"));
}

std::optional<Addr> ParseLegacyIPv4(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  std::uint64_t parts[4];
  int n = 0;
  while (true) {
    // Checked before the store, so a fifth part is refused instead of written past the array.
    if (n == 4) return std::nullopt;
    const auto dot = s.find('.');
    auto part = ParseLegacyPart(s.substr(0, dot));
    if (!part) return std::nullopt;
    parts[n++] = *part;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  std::uint64_t v = 0;
  // The last part fills all the bytes the earlier ones leave: "127.1" is 127 << 24 | 1, which is
  // 127.0.0.1. A single part needs no check, as ParseLegacyPart already caps it at 32 bits.
  switch (n) {
    case 1:
      v = parts[0];
      break;
    case 2:
      if (parts[0] > 255 || parts[1] >= (1u << 24)) return std::nullopt;
      v = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 255 || parts[1] > 255 || parts[2] >= (1u << 16)) return std::nullopt;
      v = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) return std::nullopt;
        v = (v << 8) | parts[i];
      }
  }
  return Addr::From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

Prefix Prefix::From(const Addr& addr, int bits) {
  Prefix p;
  // The Prefix returned here still has bits_ at -1, which is what IsValid tests.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return p;
  p.addr_ = addr.WithZone("");
  p.bits_ = bits;
  return p;
}

namespace {
// Whether a and b agree on the first `bits` bits of their own family's form.
bool SameLeadingBits(const Addr& a, const Addr& b, int bits) {
  const auto x = a.As16(), y = b.As16();
  const int offset = a.Is4() ? 96 : 0;
  for (int i = offset; i < offset + bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}
}  // namespace

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  const int offset = addr_.Is4() ? 96 : 0;
  for (int i = offset + bits_; i < 128; ++i) b[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  // Rebuilt through From4 to keep the IPv4 kind; From16 would turn it into a mapped IPv6 address.
  if (addr_.Is4()) return From(Addr::From4({b[12], b[13], b[14], b[15]}), bits_);
  return From(Addr::From16(b), bits_);
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty()) return false;
  if (ip.BitLen() == 0 || ip.BitLen() != addr_.BitLen()) return false;
  return SameLeadingBits(addr_, ip, bits_);
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || addr_.BitLen() != other.addr_.BitLen()) return false;
  return SameLeadingBits(addr_, other.addr_, std::min(bits_, other.bits_));
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

base::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return base::Fail("netip.ParsePrefix(" + base::Quote(s) + "): " + std::string(msg));
  };
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return fail(ip.error().message());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bits_text = s.substr(slash + 1);
  const std::string bad_bits = "bad bits after slash: " + base::Quote(bits_text);
  if (bits_text.empty()) return fail(bad_bits);
  // Stops "08", "+8" and "-1" while a lone "0" passes; a single character that is no digit is
  // caught in the loop.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) return fail(bad_bits);
  if (bits_text.size() > 18) return fail(bad_bits);  // beyond what a 64-bit Atoi reads
  std::int64_t bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return fail(bad_bits);
    bits = bits * 10 + (c - '0');
  }
  // Compared while still 64 bits wide, so the cast to int below cannot lose anything.
  if (bits > ip->BitLen()) return fail("prefix length out of range");
  return Prefix::From(*ip, static_cast<int>(bits));
}

}  // namespace korvane::net
