// hostport.h: "host:port" texts split and joined as Go's net package does, with its error texts,
// so that destinations written by clients are read the way the rest of the system describes them.
#ifndef KORVANE_NET_HOSTPORT_H_
#define KORVANE_NET_HOSTPORT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::net {

// The causes SplitHostPort reports, wrapped in an error whose text is Go's
// "address <text>: <cause>" (e.g. "address example.com: missing port in address").
inline const base::Error ErrMissingPort = base::Error::Fixed("missing port in address");
inline const base::Error ErrTooManyColons = base::Error::Fixed("too many colons in address");

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // as written; may be empty ("host:") and is not checked to be numeric
};

// SplitHostPort splits "host:port", "[host]:port" or "[host%zone]:port" (Go's net.SplitHostPort).
// An IPv6 literal must be in brackets. Fails with "missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address" or "unexpected ']' in address",
// each prefixed by "address " + the text + ": ".
base::Result<HostPort> SplitHostPort(std::string_view hostport);

// JoinHostPort joins host and port, bracketing a host that contains ":" ("[::1]:443").
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace korvane::net

#endif  // KORVANE_NET_HOSTPORT_H_
