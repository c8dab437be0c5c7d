// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// header.h: HTTP header names in canonical form and a multi-valued header map keyed by them, so
// "content-type" and "Content-Type" are one header everywhere in the node.
#ifndef KORVANE_NET_HEADER_H_
#define KORVANE_NET_HEADER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::net {

// CanonicalHeaderKey returns the canonical form of a header name: the first letter and every
// letter after a hyphen in upper case, all other letters in lower case ("x-forwarded-for" ->
// "X-Forwarded-For"). A name holding a byte that is not valid in a header name (a space, a
// colon, a non-ASCII byte, ...) is returned unchanged, as Go's textproto does.
std::string CanonicalHeaderKey(std::string_view name);

// Header is a multi-valued map from canonical header name to values, in the order they were
// added. Every operation canonicalises the name it is given. Iteration is in name order.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Add appends a value to the header's values.
  void Add(std::string_view name, std::string value);
  // Set replaces all values of the header with this one.
  void Set(std::string_view name, std::string value);
  // Get returns the first value, or an empty view when the header is absent.
  std::string_view Get(std::string_view name) const;
  // Values returns every value (empty when the header is absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Clear removes every header. The map's nodes are kept for the next Add or Set, so a header
  // map that is cleared and refilled (one per connection) stops allocating.
  void Clear();
  bool Empty() const { return map_.empty(); }
  std::size_t Size() const { return map_.size(); }

  // AddCanonical appends under a name the caller has already canonicalised (no re-check).
  void AddCanonical(std::string name, std::string value);

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  // Nodes of cleared entries, waiting for reuse. Copies of a Header start with none.
  struct Spare {
    Spare() = default;
    Spare(const Spare&) {}
    Spare(Spare&&) noexcept = default;
    Spare& operator=(const Spare&) { return *this; }
    Spare& operator=(Spare&&) noexcept = default;
    std::vector<Map::node_type> nodes;
  };
  std::vector<std::string>& Slot(std::string_view name);

  Map map_;
  Spare spare_;
};

// ConnectionTokens is every token the Connection fields of `h` list, blanks around each trimmed (an
// empty one kept); the views are into `h`'s values.
std::vector<std::string_view> ConnectionTokens(const Header& h);

// ConnectionHas tells whether any Connection field of `h` lists `token` (case-insensitive).
// Every decision on the Connection fields - closing after the answer, which fields concern
// this hop only - reads this one list.
bool ConnectionHas(const Header& h, std::string_view token);

// IsHopByHop tells whether the field `name` (canonical) of a message whose header is `h` concerns
// one connection only, so that a proxy passes it on to no one (RFC 9110, section 7.6.1):
// Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer,
// Transfer-Encoding, Upgrade, and every name the message's Connection fields list.
bool IsHopByHop(const Header& h, std::string_view name);

}  // namespace korvane::net

#endif  // KORVANE_NET_HEADER_H_
