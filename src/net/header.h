// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// header.h: HTTP header names in canonical form and a multi-valued header map keyed by them, so
// "content-type" and "Content-Type" are one header everywhere in the node.
#ifndef KORVANE_NET_HEADER_H_
#define KORVANE_NET_HEADER_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::net {

namespace header_detail {

// What a byte of a header name is: not a token character of RFC 7230 (kNotToken), a lower-case or
// an upper-case letter, or another token character.
enum : unsigned char { kNotToken, kLower, kUpper, kOtherToken };

constexpr unsigned char NameByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return kLower;
  if (c >= 'A' && c <= 'Z') return kUpper;
  if (c >= '0' && c <= '9') return kOtherToken;
  for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == static_cast<unsigned char>(t)) return kOtherToken;
  }
  return kNotToken;
}

// IsCanonical tells whether CanonicalHeaderKey(name) == name, without building the key.
template <class ByteKind>
constexpr bool IsCanonical(std::string_view name, ByteKind kind_of) {
  bool upper = true;
  bool cased = true;
  for (unsigned char c : name) {
    const unsigned char kind = kind_of(c);
    if (kind == kNotToken) return true;  // such a name is kept unchanged
    cased = cased && kind != (upper ? kLower : kUpper);
    upper = c == '-';
  }
  return cased;
}

}  // namespace header_detail

namespace detail {

// CopyInto makes `to` a copy of `from` in the room `to` already has when it is enough: strings
// refilled for every message (a parser's, a connection's) stop allocating, and the copy costs
// less than assign's general replace.
inline void CopyInto(std::string& to, std::string_view from) {
  to.resize_and_overwrite(from.size(), [from](char* p, std::size_t) {
    if (!from.empty()) std::memcpy(p, from.data(), from.size());
    return from.size();
  });
}

}  // namespace detail

// HeaderName is the name a Header operation is given: any string, or a string literal, whose
// canonical form is then known when the program is compiled. Names in code are literals and
// nearly all of them already canonical, so looking one up skips the walk of its bytes.
class HeaderName {
 public:
  template <std::size_t N>
  consteval HeaderName(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
      : name_(literal), canonical_(header_detail::IsCanonical(name_, header_detail::NameByte)) {}
  template <class T>
    requires(!std::is_array_v<T> && std::is_convertible_v<const T&, std::string_view>)
  HeaderName(const T& name)  // NOLINT(google-explicit-constructor)
      : name_(name) {}

  // Canonical is a name the caller has already canonicalised, such as one read from another
  // Header or from a table built with CanonicalHeaderKey: it is not checked again.
  static HeaderName Canonical(std::string_view name) {
    HeaderName n(name);
    n.canonical_ = true;
    return n;
  }

  constexpr std::string_view view() const { return name_; }
  // Known to be canonical; false only means it was not checked.
  constexpr bool canonical() const { return canonical_; }

 private:
  std::string_view name_;
  bool canonical_ = false;
};

// CanonicalHeaderKey returns the canonical form of a header name: the first letter and every
// letter after a hyphen in upper case, all other letters in lower case ("x-forwarded-for" ->
// "X-Forwarded-For"). A name holding a byte that is not valid in a header name (a space, a
// colon, a non-ASCII byte, ...) is returned unchanged, as Go's textproto does.
std::string CanonicalHeaderKey(std::string_view name);

// HeaderValues is the values of one header, in the order they were added: a read-only sequence of
// strings (indexed, iterated, compared with a std::vector<std::string>). Most headers carry one
// value, which is kept in place; only a second one moves them all to a vector of their own.
class HeaderValues {
 public:
  using value_type = std::string;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const std::string&;
  using const_reference = const std::string&;
  using pointer = const std::string*;
  using const_pointer = const std::string*;
  using iterator = const std::string*;
  using const_iterator = const std::string*;

  bool empty() const { return count_ == 0; }
  size_type size() const { return count_; }
  const std::string* data() const { return count_ > 1 ? more_.data() : &one_; }
  const std::string* begin() const { return data(); }
  const std::string* end() const { return data() + count_; }
  const std::string& front() const { return data()[0]; }
  const std::string& back() const { return data()[count_ - 1]; }
  const std::string& operator[](size_type i) const { return data()[i]; }

  friend bool operator==(const HeaderValues& a, const HeaderValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const HeaderValues& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend class Header;
  void push_back(std::string value);
  // append copies `value`, into the room a value of an earlier message left where there is one.
  void append(std::string_view value);
  // clear keeps the vector's room for the next values.
  void clear() {
    if (count_ > 1) more_.clear();
    count_ = 0;
  }

  std::string one_;                // the value while there is only one
  std::vector<std::string> more_;  // every value once there are two or more; else empty
  size_type count_ = 0;
};

// HeaderField is one header of a Header: its canonical name and its values.
struct HeaderField {
  std::string name;
  HeaderValues values;
};

// Header is a multi-valued map from canonical header name to values, in the order they were
// added. Every operation canonicalises the name it is given. Iteration is in name order, each
// element a HeaderField (`for (const auto& [name, values] : h)`).
//
// A message has a handful of fields: they sit in one vector in the order they arrived, found by
// a scan that compares lengths first, and a vector of their indexes in name order serves
// iteration. A map is mostly filled, then walked once, so that order is sorted by the first walk
// after a change (under a flag, as const walks may run on several threads at once). A map of more
// fields than a lookup scans (kScanFields) also keeps a hash index of its names, so that a
// message of very many fields costs time in proportion to them. Adding a field moves no other
// field or index; there is no node per field. A map that goes away leaves its entries to the next
// new map its thread fills, so a map made for every message (an upstream request, its answer)
// stops allocating as well.
class Header {
 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    using pointer = const HeaderField*;
    using reference = const HeaderField&;

    const_iterator() = default;
    reference operator*() const { return fields_[*at_]; }
    pointer operator->() const { return &fields_[*at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --at_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class Header;
    const_iterator(const HeaderField* fields, const std::uint32_t* at) : fields_(fields), at_(at) {}
    const HeaderField* fields_ = nullptr;
    const std::uint32_t* at_ = nullptr;
  };

  Header() = default;
  // A copy holds the fields alone, none of the entries kept for reuse.
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // Add appends a value to the header's values.
  void Add(HeaderName name, std::string value);
  // AddCopy appends a copy of `value`. A cleared map keeps the room of its values, so a map
  // refilled for every message (a parser's, from views into its buffer) stops allocating.
  void AddCopy(HeaderName name, std::string_view value);
  // Set replaces all values of the header with this one.
  void Set(HeaderName name, std::string value);
  // SetCopy is Set with a copy of `value`, made in the room the field's value already has (see
  // AddCopy), so that setting a value the caller keeps allocates nothing. `value` must not be one
  // of this map's own values.
  void SetCopy(HeaderName name, std::string_view value);
  // Get returns the first value, or an empty view when the header is absent.
  std::string_view Get(HeaderName name) const;
  // Values returns every value (empty when the header is absent).
  const HeaderValues& Values(HeaderName name) const;
  bool Has(HeaderName name) const;
  void Del(HeaderName name);
  // Clear removes every header. The entries, with the room of their names and value vectors, are
  // kept for the next Add or Set, so a header map that is cleared and refilled (one per
  // connection) stops allocating.
  void Clear();
  bool Empty() const { return size_ == 0; }
  std::size_t Size() const { return size_; }

  // AddCanonical appends under a name the caller has already canonicalised (no re-check), such
  // as one read from another Header.
  void AddCanonical(std::string_view name, std::string value);

  const_iterator begin() const {
    EnsureOrder();
    return {fields_.data(), order_.data()};
  }
  const_iterator end() const {
    EnsureOrder();
    return {fields_.data(), order_.data() + size_};
  }

 private:
  // What order_ holds: the name order of every field, nothing valid (after a change to a small
  // map), or being sorted by one const walk while others wait for it.
  enum OrderState : std::uint8_t { kOrderReady, kOrderStale, kOrderSorting };

  // EnsureOrder sorts order_ when a change left it stale; const walks on several threads agree on
  // one of them sorting it.
  void EnsureOrder() const {
    if (order_state_.load(std::memory_order_acquire) != kOrderReady) SortOrderOnce();
  }
  void SortOrderOnce() const;
  // SortOrder makes the size_ indexes order_ holds every field's, in name order.
  void SortOrder() const noexcept;
  // Up to this many fields a lookup scans them all, comparing lengths before bytes; beyond it, it
  // looks in the hash index.
  static constexpr std::size_t kScanFields = 16;
  void StaleOrder() { order_state_.store(kOrderStale, std::memory_order_relaxed); }
  // TakeOrderOf gives this map, just given `other`'s fields and index, `other`'s name order when
  // that is ready (another thread may be sorting it), else a stale one.
  void TakeOrderOf(const Header& other);

  // Find returns the index of the field named `canonical` in fields_, or -1. Most names looked up
  // are absent, with a length that no name of the map has: those are told without a call.
  std::ptrdiff_t Find(std::string_view canonical) const {
    if ((name_lengths_ & LengthBit(canonical.size())) == 0) return -1;
    return FindListed(canonical);
  }
  // FindListed is Find for a name whose length bit is set.
  std::ptrdiff_t FindListed(std::string_view canonical) const;
  // The bit of name_lengths_ for a name of `n` bytes.
  static constexpr std::uint64_t LengthBit(std::size_t n) { return std::uint64_t{1} << (n % 64); }
  // The hash index of a map of more than kScanFields fields (empty for a smaller one): open
  // addressing over a power-of-two number of slots, at most half of them used, each 0 or one
  // more than the index of a field in fields_.
  std::size_t IndexSlot(std::string_view canonical) const;
  void IndexAdd(std::uint32_t field);
  void IndexRemove(std::uint32_t field);
  void RebuildIndex();
  HeaderValues& Slot(HeaderName name);
  HeaderValues& SlotCanonical(std::string_view canonical);
  // MakeRoom gives a map without entries those a map that went away left, else room for a
  // message's usual count; KeepEntries leaves this map's entries to a later one as it goes.
  void MakeRoom();
  void KeepEntries();
  // BeginReplay makes the order of this fill, when it is sorted, serve the next (see replay_);
  // else it drops order_'s indexes.
  void BeginReplay();

  // EndReplay makes order_ hold size_ indexes again (a stale order) when it held an earlier
  // fill's (see replay_).
  void EndReplay() const {
    if (replay_ == 0) return;
    order_.resize(size_);  // never more than replay_: no allocation
    replay_ = 0;
  }

  // fields_[0, size_) are the fields in the order they arrived; the entries after them are spare,
  // emptied fields waiting for reuse. order_ holds size_ indexes at all times: every field's, in
  // name order, when order_state_ says it is ready. So sorting it in a const walk allocates
  // nothing (and cannot fail halfway, leaving other walks waiting).
  //
  // The exception is a map being refilled with the names of a fill whose order was sorted (a
  // connection's map, or entries a dropped map left, see MakeRoom; a client sends the same fields
  // in the same order request after request): replay_ is then that fill's field count, order_ holds
  // its name order, the order is stale and fields_[0, size_) bear that fill's names in its places.
  // When the walk finds all replay_ of them again, that order serves without a sort; a field of
  // another name or place, a deletion or a walk of fewer fields ends the replay first.
  std::vector<HeaderField> fields_;
  mutable std::vector<std::uint32_t> order_;
  mutable std::atomic<std::uint8_t> order_state_{kOrderReady};
  mutable std::uint32_t replay_ = 0;
  std::size_t size_ = 0;
  std::vector<std::uint32_t> index_;
  // Bit n % 64 is set when a field with a name of n bytes may be present: a lookup of a name whose
  // bit is clear (most absent ones) scans nothing. A deletion leaves the bit, which costs a scan.
  std::uint64_t name_lengths_ = 0;
};

// ConnectionTokens is every token the Connection fields of a header list, blanks around each
// trimmed (an empty one kept), read once for a caller that asks of them more than once (which of
// a message's fields concern this hop only). The views are into the header's values, which must
// outlive it unchanged. A message lists one token or two: those are held in place, and reading
// them allocates nothing.
class ConnectionTokens {
 public:
  explicit ConnectionTokens(const Header& h);
  bool empty() const { return count_ == 0; }
  // Has tells whether one of the tokens is `token`, without regard to ASCII case.
  bool Has(std::string_view token) const;

 private:
  static constexpr std::size_t kInPlace = 4;
  std::string_view first_[kInPlace];
  std::vector<std::string_view> more_;  // the tokens after the first kInPlace
  std::size_t count_ = 0;
};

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
