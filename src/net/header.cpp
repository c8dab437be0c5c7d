#include "net/header.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"

namespace korvane::net {
namespace {

// The kind of every byte (header_detail::NameByte) by table, as every lookup of a name given at
// run time walks the name.
using header_detail::kLower;
using header_detail::kNotToken;
using header_detail::kUpper;
constexpr std::array<unsigned char, 256> kNameByte = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = header_detail::NameByte(static_cast<unsigned char>(c));
  return t;
}();

const HeaderValues kNoValues;

// IsCanonical tells whether CanonicalHeaderKey(name) == name, without building the key: most
// names arrive (and are written in code) already canonical.
bool IsCanonical(std::string_view name) {
  return header_detail::IsCanonical(name, [](unsigned char c) { return kNameByte[c]; });
}

// CaseInto writes the canonical casing of `name`, every byte of which is a token character, to
// `out` (name.size() bytes).
void CaseInto(std::string_view name, char* out) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    const unsigned char kind = kNameByte[static_cast<unsigned char>(c)];
    if (upper && kind == kLower) {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && kind == kUpper) {
      c = static_cast<char>(c - 'A' + 'a');
    }
    out[i] = c;
    upper = c == '-';
  }
}

// The longest name canonicalised on the stack; a longer one is built on the heap.
constexpr std::size_t kStackName = 64;

// WithCanonical calls `f` with `name` in canonical form: `name` itself when it already is (most
// names arrive, and are written in code, that way), else its rewrite, on the stack when it fits.
// A lookup then costs no allocation.
template <class F>
decltype(auto) WithCanonical(HeaderName given, F&& f) {
  const std::string_view name = given.view();
  if (given.canonical() || IsCanonical(name)) return f(name);
  if (name.size() <= kStackName) {
    char stack[kStackName];
    CaseInto(name, stack);
    return f(std::string_view(stack, name.size()));
  }
  std::string heap(name);
  CaseInto(name, heap.data());
  return f(std::string_view(heap));
}

// The most entries a cleared map keeps: more than a request normally carries, few enough that a
// one-off request with hundreds of headers does not pin them.
constexpr std::size_t kMaxSpareFields = 32;

// The entries a header map makes room for at its first field: a message's usual count, so the
// vectors rarely grow while it is filled.
constexpr std::size_t kFirstFields = 8;

// Up to this many fields a lookup scans them all, comparing lengths before bytes; beyond it, it
// searches the name order.
constexpr std::size_t kScanFields = 16;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsCanonical(name)) CaseInto(name, out.data());
  return out;
}

void HeaderValues::push_back(std::string value) {
  if (count_ == 0) {
    one_ = std::move(value);
  } else if (count_ == 1) {
    more_.reserve(2);
    more_.push_back(std::move(one_));
    more_.push_back(std::move(value));
    one_.clear();
  } else {
    more_.push_back(std::move(value));
  }
  ++count_;
}

void HeaderValues::append(std::string_view value) {
  if (count_ == 0) {
    one_.assign(value);
    count_ = 1;
    return;
  }
  push_back(std::string(value));
}

void HeaderValues::clear() {
  if (count_ > 1) more_.clear();
  count_ = 0;
}

Header::Header(const Header& other)
    : fields_(other.fields_.begin(), other.fields_.begin() + static_cast<std::ptrdiff_t>(other.size_)),
      order_(other.order_),
      size_(other.size_) {}

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  const std::size_t reused = std::min(fields_.size(), other.size_);
  const auto from = other.fields_.begin();
  std::copy(from, from + static_cast<std::ptrdiff_t>(reused), fields_.begin());
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(reused), from + static_cast<std::ptrdiff_t>(reused),
                 from + static_cast<std::ptrdiff_t>(other.size_));
  order_ = other.order_;
  size_ = other.size_;
  return *this;
}

Header::Header(Header&& other) noexcept
    : fields_(std::move(other.fields_)), order_(std::move(other.order_)), size_(std::exchange(other.size_, 0)) {
  other.fields_.clear();
  other.order_.clear();
}

Header& Header::operator=(Header&& other) noexcept {
  if (this == &other) return *this;
  fields_ = std::move(other.fields_);
  order_ = std::move(other.order_);
  size_ = std::exchange(other.size_, 0);
  other.fields_.clear();
  other.order_.clear();
  return *this;
}

std::vector<std::uint32_t>::const_iterator Header::NameOrderAt(std::string_view canonical) const {
  const HeaderField* fields = fields_.data();
  return std::lower_bound(order_.begin(), order_.end(), canonical,
                          [fields](std::uint32_t i, std::string_view n) { return fields[i].name < n; });
}

std::ptrdiff_t Header::Find(std::string_view canonical) const {
  if (size_ <= kScanFields) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (fields_[i].name == canonical) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  const auto at = NameOrderAt(canonical);
  if (at != order_.end() && fields_[*at].name == canonical) return *at;
  return -1;
}

HeaderValues& Header::Slot(HeaderName name) {
  return WithCanonical(name, [this](std::string_view canonical) -> HeaderValues& { return SlotCanonical(canonical); });
}

HeaderValues& Header::SlotCanonical(std::string_view canonical) {
  if (const std::ptrdiff_t i = Find(canonical); i >= 0) return fields_[static_cast<std::size_t>(i)].values;
  if (size_ == fields_.size()) {
    if (fields_.capacity() == 0) {
      fields_.reserve(kFirstFields);
      order_.reserve(kFirstFields);
    }
    fields_.emplace_back();
  }
  order_.insert(NameOrderAt(canonical), static_cast<std::uint32_t>(size_));
  HeaderField& f = fields_[size_++];
  // A map refilled for every message mostly meets its names again in the same places.
  if (f.name != canonical) f.name.assign(canonical);
  f.values.clear();
  return f.values;
}

void Header::Clear() {
  size_ = 0;
  order_.clear();
  if (fields_.size() > kMaxSpareFields) {
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(kMaxSpareFields), fields_.end());
  }
}

void Header::Add(HeaderName name, std::string value) { Slot(name).push_back(std::move(value)); }

void Header::AddCopy(HeaderName name, std::string_view value) { Slot(name).append(value); }

void Header::AddCanonical(std::string_view name, std::string value) {
  SlotCanonical(name).push_back(std::move(value));
}

void Header::Set(HeaderName name, std::string value) {
  HeaderValues& values = Slot(name);
  values.clear();
  values.push_back(std::move(value));
}

std::string_view Header::Get(HeaderName name) const {
  return WithCanonical(name, [this](std::string_view canonical) -> std::string_view {
    const std::ptrdiff_t i = Find(canonical);
    if (i < 0 || fields_[static_cast<std::size_t>(i)].values.empty()) return {};
    return fields_[static_cast<std::size_t>(i)].values.front();
  });
}

const HeaderValues& Header::Values(HeaderName name) const {
  return WithCanonical(name, [this](std::string_view canonical) -> const HeaderValues& {
    const std::ptrdiff_t i = Find(canonical);
    return i < 0 ? kNoValues : fields_[static_cast<std::size_t>(i)].values;
  });
}

bool Header::Has(HeaderName name) const {
  return WithCanonical(name, [this](std::string_view canonical) { return Find(canonical) >= 0; });
}

void Header::Del(HeaderName name) {
  const std::ptrdiff_t found = WithCanonical(name, [this](std::string_view canonical) { return Find(canonical); });
  if (found < 0) return;
  const auto i = static_cast<std::uint32_t>(found);
  const auto last = static_cast<std::uint32_t>(size_ - 1);
  // The last field takes the deleted one's entry, which becomes the first spare.
  order_.erase(std::find(order_.begin(), order_.end(), i));
  if (i != last) {
    std::swap(fields_[i], fields_[last]);
    *std::find(order_.begin(), order_.end(), last) = i;
  }
  --size_;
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

bool HasToken(const std::vector<std::string_view>& tokens, std::string_view token) {
  for (std::string_view item : tokens) {
    if (base::EqualFoldASCII(item, token)) return true;
  }
  return false;
}

bool ConnectionHas(const Header& h, std::string_view token) { return HasToken(ConnectionTokens(h), token); }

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
