#include "netguard/netguard.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace korvane::netguard {
namespace {

struct BlockedRange {
  net::Prefix prefix;
  std::string_view rule;
  std::string_view why;
  bool always;  // blocked even when internal egress is allowed
};

struct RangeRow {
  std::string_view prefix;
  std::string_view rule;
  std::string_view why;
  bool always;
};

// Order matters: the first containing range names the verdict, and fd00:ec2::/32 must come before
// fc00::/7 so the metadata service stays blocked when internal egress is allowed.
constexpr RangeRow kRows[] = {
    {"169.254.0.0/16", "link_local",
     "link-local (includes cloud instance metadata at 169.254.169.254)", true},
    {"fe80::/10", "link_local_v6", "IPv6 link-local", true},
    {"224.0.0.0/4", "multicast", "IPv4 multicast", true},
    {"ff00::/8", "multicast_v6", "IPv6 multicast", true},
    {"0.0.0.0/8", "unspecified", "this-network / unspecified", true},
    {"::/128", "unspecified_v6", "IPv6 unspecified", true},
    {"255.255.255.255/32", "broadcast", "limited broadcast", true},
    {"240.0.0.0/4", "reserved", "reserved for future use", true},
    {"fd00:ec2::/32", "imds_v6", "AWS IPv6 instance metadata service", true},
    {"100::/64", "discard_v6", "IPv6 discard-only", true},
    {"2001:db8::/32", "documentation_v6", "IPv6 documentation range", true},
    {"64:ff9b::/96", "nat64",
     "NAT64 well-known prefix (RFC6052) \u2014 can map to link-local/metadata", true},
    {"10.0.0.0/8", "private", "RFC1918 private", false},
    {"172.16.0.0/12", "private", "RFC1918 private", false},
    {"192.168.0.0/16", "private", "RFC1918 private", false},
    {"fc00::/7", "private_v6", "IPv6 unique-local", false},
    {"fec0::/10", "private_v6", "IPv6 site-local (deprecated, RFC3879)", false},
    {"127.0.0.0/8", "loopback", "loopback", false},
    {"::1/128", "loopback_v6", "IPv6 loopback", false},
    {"100.64.0.0/10", "cgnat", "carrier-grade NAT (RFC6598)", false},
    {"192.0.0.0/24", "ietf_protocol", "IETF protocol assignments", false},
    {"192.0.2.0/24", "test_net", "TEST-NET-1", false},
    {"198.51.100.0/24", "test_net", "TEST-NET-2", false},
    {"203.0.113.0/24", "test_net", "TEST-NET-3", false},
    {"198.18.0.0/15", "benchmarking", "benchmarking (RFC2544)", false},
    {"192.88.99.0/24", "6to4_relay", "6to4 relay anycast (deprecated)", false},
};

const std::vector<BlockedRange>& BlockedRanges() {
  static const std::vector<BlockedRange> ranges = [] {
    std::vector<BlockedRange> out;
    out.reserve(std::size(kRows));
    for (const RangeRow& row : kRows) {
      base::Result<net::Prefix> p = net::ParsePrefix(row.prefix);
      if (!p) {
        // A broken constant table would silently open the guard; refuse to run instead.
        std::string msg = "netguard: bad constant prefix " + std::string(row.prefix) + ": " +
                          p.error().message() + "\n";
        std::fputs(msg.c_str(), stderr);
        std::abort();
      }
      out.push_back(BlockedRange{*p, row.rule, row.why, row.always});
    }
    return out;
  }();
  return ranges;
}

// Parse the table when the program starts, not on the first request.
[[maybe_unused]] const bool kRangesParsed = (BlockedRanges(), true);

// The first range that blocks `ip` under `allow_internal`, or null.
const BlockedRange* FirstBlocking(const net::Addr& ip, bool allow_internal) {
  for (const BlockedRange& r : BlockedRanges()) {
    if (!r.always && allow_internal) continue;
    if (r.prefix.Contains(ip)) return &r;
  }
  return nullptr;
}

net::Addr V4At(const std::array<std::uint8_t, 16>& b, std::size_t at, bool inverted = false) {
  std::array<std::uint8_t, 4> v4{};
  for (std::size_t i = 0; i < 4; ++i) {
    v4[i] = inverted ? static_cast<std::uint8_t>(~b[at + i]) : b[at + i];
  }
  return net::Addr::From4(v4);
}

// EmbeddedIPv4 is the IPv4 address that traffic to an IPv6 address of a transition form
// reaches, or the zero address: IPv4-compatible ::a.b.c.d (but :: and ::1, which are IPv6's
// own), SIIT ::ffff:0:a.b.c.d, NAT64 64:ff9b::a.b.c.d and the local-use 64:ff9b:1::/48 with the
// address in its last 32 bits, 6to4 2002:aabb:ccdd::/48, and Teredo 2001:0::/32, whose client
// address is the last 32 bits inverted.
net::Addr EmbeddedIPv4(const net::Addr& ip) {
  if (!ip.Is6()) return {};
  const std::array<std::uint8_t, 16> b = ip.As16();
  auto zeros = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (zeros(0, 12)) {
    if (zeros(12, 15) && b[15] <= 1) return {};
    return V4At(b, 12);
  }
  if (zeros(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return V4At(b, 12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zeros(4, 12)) return V4At(b, 12);
    if (b[4] == 0x00 && b[5] == 0x01) return V4At(b, 12);
  }
  if (b[0] == 0x20 && b[1] == 0x02) return V4At(b, 2);
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return V4At(b, 12, true);
  return {};
}

Verdict BlockedBy(const BlockedRange& r, std::string address) {
  Verdict v;
  v.Blocked = true;
  v.Rule = "netguard." + std::string(r.rule);
  v.Reason = "blocked " + address + ": " + std::string(r.why);
  return v;
}

}  // namespace

net::Addr Normalize(const net::Addr& addr) {
  if (!addr.IsValid()) return addr;
  return addr.Unmap().WithZone("");
}

Verdict Check(const Attempt& attempt, bool allow_internal) {
  const net::Addr ip = Normalize(attempt.IP);
  if (!ip.IsValid()) {
    Verdict v;
    v.Provisional = true;
    v.Reason = std::string(kProvisionalReason);
    return v;
  }
  if (const BlockedRange* r = FirstBlocking(ip, allow_internal)) return BlockedBy(*r, ip.String());
  // An IPv6 address that carries an IPv4 address to a translator or tunnel reaches that IPv4
  // address, so it is judged as that address too.
  const net::Addr v4 = EmbeddedIPv4(ip);
  if (!v4.IsValid()) return {};
  if (const BlockedRange* r = FirstBlocking(v4, allow_internal)) {
    return BlockedBy(*r, ip.String() + " (IPv4 " + v4.String() + ")");
  }
  return {};
}

std::pair<net::Addr, bool> ParseHostIP(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (h.empty()) return {net::Addr(), false};
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  if (base::Result<net::Addr> a = net::ParseAddr(h)) return {Normalize(*a), true};
  if (std::optional<net::Addr> a = net::ParseLegacyIPv4(h)) return {*a, true};
  return {net::Addr(), false};
}

}  // namespace korvane::netguard
