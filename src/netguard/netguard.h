// Package netguard: the egress guard. It refuses connection attempts to addresses no agent action
// should reach (instance metadata, link-local, multicast, reserved ranges always; private, loopback
// and test networks unless internal egress is allowed) and reads host texts as addresses, including
// the disguised inet_aton forms ("2852039166", "0xA9FEA9FE", "0251.0376.0251.0376", "169.254.43518").
#ifndef KORVANE_NETGUARD_NETGUARD_H_
#define KORVANE_NETGUARD_NETGUARD_H_

#include <string>
#include <string_view>
#include <utility>

#include "net/netip.h"

namespace korvane::netguard {

// Attempt is one connection attempt as the caller knows it. Only IP takes part in the decision;
// the zero address means no address is known yet.
struct Attempt {
  std::string Host;  // as written
  net::Addr IP;
  int Port = 0;
  std::string Scheme;
  std::string SNI;
};

// Verdict is the guard's answer. The zero Verdict lets the attempt through.
struct Verdict {
  bool Blocked = false;
  std::string Rule;    // "netguard." + the range's rule name; empty when not blocked
  std::string Reason;  // "blocked <addr>: <description>", or the provisional text
  // No address was known, so nothing was decided: the caller must check again once the
  // connection's address is known.
  bool Provisional = false;

  bool operator==(const Verdict&) const = default;
};

// The reason of a provisional verdict.
inline constexpr std::string_view kProvisionalReason =
    "no resolved address; must re-check at connect time";

// Check judges the attempt's address against the fixed table of blocked ranges, first match in
// table order winning. Ranges marked "always" block whatever `allow_internal` says; the others
// only when it is false. An IPv6 address that embeds an IPv4 address (IPv4-compatible ::/96, SIIT
// ::ffff:0:0:0/96, NAT64 64:ff9b::/96 and 64:ff9b:1::/48 with the address in the last 32 bits,
// 6to4 2002::/16, Teredo 2001::/32 with its inverted client address) that its own rows let
// through is judged as that IPv4 address as well; its reason then reads "blocked <v6> (IPv4
// <v4>): ...". An attempt without an address gets a provisional verdict, never a block. Never
// fails.
Verdict Check(const Attempt& attempt, bool allow_internal);

// Normalize turns an IPv4-mapped IPv6 address into its IPv4 address and drops any IPv6 zone; the
// zero address stays zero.
net::Addr Normalize(const net::Addr& addr);

// ParseHostIP reads `host` (white space around it and one pair of IPv6 brackets ignored) as a
// standard IPv4 or IPv6 address, else as one of the inet_aton forms (a single 32-bit integer,
// octal or hexadecimal parts, fewer than four parts). Returns the normalised address and true, or
// false when the text is no address (a name the caller's connection has to resolve).
std::pair<net::Addr, bool> ParseHostIP(std::string_view host);

}  // namespace korvane::netguard

#endif  // KORVANE_NETGUARD_NETGUARD_H_
