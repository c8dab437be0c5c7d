/*
 * Splits an address at its last colon into host and port, and joins the two again with brackets
 * where the host itself has colons. Each refusal goes through AddrFail, which names the address in
 * the text and wraps the cause, so a caller can still match it with base::Is.
 */
#include "net/hostport.h"

namespace korvane::net {

namespace {
// An empty address gets no prefix, so splitting "" reports the bare cause.
std::unexpected<base::Error> AddrFail(std::string_view addr, const base::Error& why) {
  std::string text = why.message();
  if (!addr.empty()) text = "address " + std::string(addr) + ": " + text;
  return base::Fail(base::WrapWithMessage(std::move(text), why));
}
std::unexpected<base::Error> AddrFail(std::string_view addr, std::string_view why) {
  return AddrFail(addr, base::Error(std::string(why)));
}
}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  const auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrFail(hostport, ErrMissingPort);
  std::size_t j = 0, k = 0;
  std::string_view host;
  // Reading the first character is in range, since a colon was found above.
  if (hostport[0] == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return AddrFail(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrFail(hostport, ErrMissingPort);
    if (end + 1 != i) {
      // Either "]" is not followed by a colon, or the colon after it is not the last one.
      if (hostport[end + 1] == ':') return AddrFail(hostport, ErrTooManyColons);
      return AddrFail(hostport, ErrMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The searches for stray brackets start past the valid pair: "[::1]:80" gives i = 5, j = 1, k
    // = 5. Without brackets both stay 0 and the whole text is searched.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrFail(hostport, ErrTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrFail(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrFail(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out.push_back('[');
    out.append(host);
    out.append("]:");
  } else {
    out.append(host);
    out.push_back(':');
  }
  out.append(port);
  return out;
}

}  // namespace korvane::net
