// netip.h: IP addresses and prefixes with the parsing and printing rules of Go's net/netip, so that
// an address is read, compared and written exactly as the rest of the system expects: strict
// dotted decimal for IPv4, IPv6 with zones and embedded IPv4, IPv4-mapped IPv6 kept distinct.
//
// The lenient reader of the old inet_aton forms ("2130706433", "0177.0.0.1", "0x7f.1", "127.1") is
// a separate function, ParseLegacyIPv4, for code that must recognise addresses disguised that way.
#ifndef KORVANE_NET_NETIP_H_
#define KORVANE_NET_NETIP_H_

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::net {

// Addr is an IPv4 or IPv6 address (the latter possibly with a zone), or the zero Addr, which is
// neither. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is an IPv6 address: Is4In6 reports it
// and Unmap turns it into the IPv4 address.
class Addr {
 public:
  // The zero Addr: not valid, prints as "invalid IP".
  Addr() = default;

  static Addr From4(const std::array<std::uint8_t, 4>& bytes);
  static Addr From16(const std::array<std::uint8_t, 16>& bytes);
  // FromSlice makes an IPv4 address from 4 bytes or an IPv6 address from 16; any other length
  // gives std::nullopt.
  static std::optional<Addr> FromSlice(std::string_view bytes);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // Is4In6 reports an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // BitLen is 32 for IPv4, 128 for IPv6, 0 for the zero Addr.
  int BitLen() const;

  // Unmap returns the IPv4 address of an IPv4-mapped IPv6 address (the zone is dropped) and any
  // other address unchanged.
  Addr Unmap() const;
  // WithZone returns the address with the zone replaced; IPv4 and the zero Addr take no zone.
  Addr WithZone(std::string_view zone) const;
  const std::string& Zone() const { return zone_; }

  // The 16-byte form (IPv4 as ::ffff:a.b.c.d) and, for IPv4 or mapped addresses, the 4 bytes.
  std::array<std::uint8_t, 16> As16() const { return bytes_; }
  std::array<std::uint8_t, 4> As4() const;

  // Predicates, as Go's netip (an IPv4-mapped address is judged as its IPv4 address by all but
  // IsUnspecified and IsInterfaceLocalMulticast).
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;
  bool IsGlobalUnicast() const;

  // String: dotted decimal for IPv4; RFC 5952 for IPv6 (longest run of two or more zero groups
  // compressed, lower-case hex), "::ffff:a.b.c.d" for a mapped address, "%zone" appended;
  // "invalid IP" for the zero Addr.
  std::string String() const;

  // Order: the zero Addr, then IPv4, then IPv6; within a family by bytes, then by zone.
  std::strong_ordering operator<=>(const Addr& other) const;
  bool operator==(const Addr& other) const = default;

 private:
  enum class Kind : std::uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 kept in the last four bytes of ::ffff:0:0/96
  std::string zone_;
};

// ParseAddr parses "a.b.c.d" (exactly four decimal fields, each 0-255 without a leading zero) or
// an IPv6 address (with an optional embedded IPv4 tail and an optional "%zone"). Errors read as
// Go's: `ParseAddr("1.2.3"): IPv4 address too short`.
base::Result<Addr> ParseAddr(std::string_view s);

// ParseLegacyIPv4 reads the forms of the classic inet_aton: after dropping one trailing ".", one
// to four parts separated by "."; each part decimal, octal (a leading "0") or hexadecimal
// ("0x"/"0X"), at most 2^32-1; one part is the whole address, a.b is a.(24 bits), a.b.c is
// a.b.(16 bits), a.b.c.d four bytes. Returns std::nullopt for anything else (a host name, a part
// out of range, more than four parts). Plain dotted decimal is accepted too ("1.2.3.4").
std::optional<Addr> ParseLegacyIPv4(std::string_view s);

// Prefix is an address and a prefix length ("10.0.0.0/8"). The address is kept as written;
// Masked clears the bits after the prefix.
class Prefix {
 public:
  Prefix() = default;
  // Returns the zero (invalid) Prefix when bits is outside 0..addr.BitLen(). The zone is dropped.
  static Prefix From(const Addr& addr, int bits);

  bool IsValid() const { return bits_ >= 0; }
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  Prefix Masked() const;
  // Contains reports whether `ip` lies in the prefix. An address of the other family, an address
  // with a zone and an IPv4-mapped address against an IPv4 prefix are never contained (as in Go);
  // unmap and drop the zone first when that is wanted.
  bool Contains(const Addr& ip) const;
  // Overlaps reports whether the two prefixes share any address (same family only).
  bool Overlaps(const Prefix& other) const;
  // "addr/bits", or "invalid Prefix".
  std::string String() const;
  bool operator==(const Prefix& other) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// ParsePrefix parses "addr/bits" (bits in decimal without sign or leading zero). The address need
// not be masked. Errors read as Go's: `netip.ParsePrefix("1.2.3.4"): no '/'`.
base::Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace korvane::net

#endif  // KORVANE_NET_NETIP_H_
