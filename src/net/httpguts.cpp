#include "net/httpguts.h"

#include <algorithm>

namespace korvane::net {

bool ValidHostHeader(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(ch) != std::string_view::npos;
  });
}

}  // namespace korvane::net
