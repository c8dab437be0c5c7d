// Parses arbitrary bytes as a URL and as a request target; whatever parses must print to text that
// parses again to the same fields, and printing that gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "net/url.h"

namespace {

using namespace korvane;

void CheckReprints(const net::Url& u) {
  const std::string printed = u.String();
  auto again = net::Parse(printed);
  if (!again) std::fprintf(stderr, "printed %s: %s\n", printed.c_str(), again.error().message().c_str());
  CHECK(again.has_value());
  CHECK(again->scheme == u.scheme);
  CHECK(again->opaque == u.opaque);
  CHECK(again->user == u.user);
  CHECK(again->host == u.host);
  CHECK(again->path == u.path);
  CHECK(again->omit_host == u.omit_host);
  CHECK(again->force_query == u.force_query);
  CHECK(again->raw_query == u.raw_query);
  CHECK(again->fragment == u.fragment);
  CHECK(again->String() == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = net::Parse(text)) CheckReprints(*u);
  // A request target has no fragment, so a "#" stays in its query or opaque text, where printing
  // keeps it as it stands and a reparse reads a fragment: only texts without one are compared.
  if (text.find('#') == std::string_view::npos) {
    if (auto r = net::ParseRequestURI(text)) CheckReprints(*r);
  }
  return 0;
}
