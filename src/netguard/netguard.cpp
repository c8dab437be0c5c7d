#include "netguard/netguard.h"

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
  for (const BlockedRange& r : BlockedRanges()) {
    if (!r.always && allow_internal) continue;
    if (!r.prefix.Contains(ip)) continue;
    Verdict v;
    v.Blocked = true;
    v.Rule = "netguard." + std::string(r.rule);
    v.Reason = "blocked " + ip.String() + ": " + std::string(r.why);
    return v;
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
