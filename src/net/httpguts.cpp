/*
 * Byte-level checks on header values: one scans a host value against a fixed ASCII set, the other
 * cuts a Content-Type at its first semicolon and trims it before comparing.
 */
#include "net/httpguts.h"

#include <algorithm>

#include "base/strings.h"

namespace korvane::net {

bool ValidHostHeader(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(ch) != std::string_view::npos;
  });
}

bool MediaTypeIs(std::string_view content_type, std::string_view media) {
  // Without a semicolon, find gives npos and substr keeps the whole value.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return base::EqualFoldASCII(base::Trim(type, " \t"), media);
}

}  // namespace korvane::net
