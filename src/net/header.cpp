#include "net/header.h"

#include <array>

#include "base/strings.h"

namespace korvane::net {
namespace {

// What a byte of a header name is: not a token character of RFC 7230 (kNotToken), a lower-case or
// an upper-case letter, or another token character. A table, as every lookup of a name by its
// spelling walks the name.
enum : unsigned char { kNotToken, kLower, kUpper, kOtherToken };
constexpr std::array<unsigned char, 256> kNameByte = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kOtherToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = kOtherToken;
  return t;
}();

bool ValidHeaderNameByte(unsigned char c) { return kNameByte[c] != kNotToken; }

const std::vector<std::string> kNoValues;

// IsCanonical tells whether CanonicalHeaderKey(name) == name, without building the key: most
// names arrive (and are written in code) already canonical.
bool IsCanonical(std::string_view name) {
  bool upper = true;
  bool cased = true;
  for (unsigned char c : name) {
    const unsigned char kind = kNameByte[c];
    if (kind == kNotToken) return true;  // such a name is kept unchanged
    cased = cased && kind != (upper ? kLower : kUpper);
    upper = c == '-';
  }
  return cased;
}

Header::Map::const_iterator Find(const Header::Map& map, std::string_view name) {
  if (IsCanonical(name)) return map.find(name);
  return map.find(CanonicalHeaderKey(name));
}

// The most nodes a cleared map keeps: more than a request normally carries, few enough that a
// one-off request with hundreds of headers does not pin them.
constexpr std::size_t kMaxSpareNodes = 32;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!ValidHeaderNameByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::vector<std::string>& Header::Slot(std::string_view name) {
  std::string key_storage;
  if (!IsCanonical(name)) {
    key_storage = CanonicalHeaderKey(name);
    name = key_storage;
  }
  auto it = map_.lower_bound(name);
  if (it != map_.end() && it->first == name) return it->second;
  if (spare_.nodes.empty()) {
    return map_.emplace_hint(it, std::string(name), std::vector<std::string>())->second;
  }
  Map::node_type node = std::move(spare_.nodes.back());
  spare_.nodes.pop_back();
  node.key().assign(name);
  node.mapped().clear();
  return map_.insert(it, std::move(node))->second;
}

void Header::Clear() {
  while (!map_.empty() && spare_.nodes.size() < kMaxSpareNodes) {
    spare_.nodes.push_back(map_.extract(map_.begin()));
  }
  map_.clear();
}

void Header::Add(std::string_view name, std::string value) {
  Slot(name).push_back(std::move(value));
}

void Header::AddCanonical(std::string name, std::string value) {
  map_[std::move(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = Slot(name);
  values.clear();
  values.push_back(std::move(value));
}

std::string_view Header::Get(std::string_view name) const {
  auto it = Find(map_, name);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = Find(map_, name);
  if (it == map_.end()) return kNoValues;
  return it->second;
}

bool Header::Has(std::string_view name) const { return Find(map_, name) != map_.end(); }

void Header::Del(std::string_view name) {
  auto it = Find(map_, name);
  if (it != map_.end()) map_.erase(it);
}

std::vector<std::string_view> ConnectionTokens(const Header& h) {
  std::vector<std::string_view> out;
  for (std::string_view value : h.Values("Connection")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      out.push_back(item);
    }
  }
  return out;
}

bool ConnectionHas(const Header& h, std::string_view token) {
  for (std::string_view item : ConnectionTokens(h)) {
    if (base::EqualFoldASCII(item, token)) return true;
  }
  return false;
}

bool IsHopByHop(const Header& h, std::string_view name) {
  static constexpr std::array<std::string_view, 8> kFixed = {
      "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",         "Trailer",    "Transfer-Encoding",  "Upgrade"};
  for (std::string_view fixed : kFixed) {
    if (name == fixed) return true;
  }
  return ConnectionHas(h, name);
}

}  // namespace korvane::net
