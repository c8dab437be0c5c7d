// dns.h: name resolution for outgoing connections. getaddrinfo runs on the blocking pool (never on
// an I/O thread, and never serialised behind other lookups); the caller waits at most until its
// deadline, after which the lookup finishes in the background and its answer is dropped.
#ifndef KORVANE_NET_DNS_H_
#define KORVANE_NET_DNS_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/executor.h"
#include "net/netip.h"

namespace korvane::net {

// Every lookup failure wraps one of these, with the text "lookup <host>: <cause>".
inline const base::Error ErrNoSuchHost = base::Error::Fixed("no such host");
inline const base::Error ErrLookupTimeout = base::Error::Fixed("i/o timeout");
inline const base::Error ErrLookupCanceled = base::Error::Fixed("operation was canceled");

// Which address families a lookup returns.
enum class LookupNetwork { kIP, kIP4, kIP6 };

// LookupNetIP returns the addresses of `host` in the order the system resolver gives them, without
// duplicates (IPv4 answers as IPv4, never mapped). An IP literal (an IPv6 one with or without a
// zone, brackets not accepted) is answered at once without a lookup. `timeout` <= 0 means no
// deadline. `cancel`, when given, ends the wait early with ErrLookupCanceled. Failures: "no such
// host", "i/o timeout" (the deadline passed), or the resolver's own error text; an empty answer
// is "no such host".
asio::awaitable<base::Result<std::vector<Addr>>> LookupNetIP(
    std::string host, std::chrono::steady_clock::duration timeout,
    LookupNetwork network = LookupNetwork::kIP, const Cancellation* cancel = nullptr);

namespace detail {
// Replaces the system resolver for names (not literals) until reset with an empty function; tests
// use it to stand in for a slow or failing DNS server.
using ResolverFunc = std::function<base::Result<std::vector<Addr>>(const std::string& host)>;
void SetResolverForTesting(ResolverFunc fn);
}  // namespace detail

// LookupNetIPBlocking is LookupNetIP for callers that are not coroutines (start-up code): it waits
// on the calling thread, which must not be an I/O thread.
base::Result<std::vector<Addr>> LookupNetIPBlocking(const std::string& host,
                                                    std::chrono::steady_clock::duration timeout,
                                                    LookupNetwork network = LookupNetwork::kIP);

}  // namespace korvane::net

#endif  // KORVANE_NET_DNS_H_
