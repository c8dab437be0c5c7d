// Reads arbitrary bytes as what a forward-proxy client controls before any connection is made:
// the CONNECT authority or absolute-URI request target, and the Proxy-Authorization credentials.
// A destination that splits must have a port in range (an empty host is the decider's to refuse); a request target that parses
// must reprint to a target that parses to the same host; credentials that decode hold no ":" in
// the user name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "net/netip.h"
#include "net/url.h"
#include "proxyd/proxyd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int default_port : {443, 80}) {
    auto split = proxyd::splitHostPort(text, default_port);
    if (split) {
      CHECK(split->second >= 1 && split->second <= 65535);
    }
  }
  if (auto target = net::ParseRequestURI(text)) {
    if (text.find('#') == std::string_view::npos) {
      auto again = net::ParseRequestURI(target->String());
      CHECK(again.has_value());
      CHECK(again->host == target->host);
    }
  }
  std::string user;
  std::string password;
  if (proxyd::parseBasic(text, user, password)) CHECK(user.find(':') == std::string::npos);
  // Hosts in the classic inet_aton forms must land on the same address as their plain form.
  if (auto legacy = net::ParseLegacyIPv4(text)) {
    auto plain = net::ParseAddr(legacy->String());
    CHECK(plain.has_value());
    CHECK(*plain == *legacy);
    auto back = net::ParseLegacyIPv4(legacy->String());
    CHECK(back.has_value());
    CHECK(*back == *legacy);
  }
  return 0;
}
