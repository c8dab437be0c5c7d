#include "net/header.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>
#include <utility>

#include "base/strings.h"

namespace korvane::net {
namespace {

// The kind of every byte (header_detail::NameByte) by table, as every lookup of a name given at
// run time walks the name.
using header_detail::kLower;
using header_detail::kNotToken;
using header_detail::kUpper;
using detail::CopyInto;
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
//
// A name known to be canonical (nearly every one: a literal, a parsed field's, another map's) is
// handed on in line; only the others go through the walk, out of line, so that an operation
// given a known name costs no frame of its own.
template <class F>
[[gnu::noinline]] decltype(auto) WithWalkedName(std::string_view name, F&& f) {
  if (IsCanonical(name)) return f(name);
  if (name.size() <= kStackName) {
    char stack[kStackName];
    CaseInto(name, stack);
    return f(std::string_view(stack, name.size()));
  }
  std::string heap(name);
  CaseInto(name, heap.data());
  return f(std::string_view(heap));
}

template <class F>
inline decltype(auto) WithCanonical(HeaderName given, F&& f) {
  if (given.canonical()) return f(given.view());
  return WithWalkedName(given.view(), std::forward<F>(f));
}

// The most entries a cleared map keeps: more than a request normally carries, few enough that a
// one-off request with hundreds of headers does not pin them.
constexpr std::size_t kMaxSpareFields = 32;

// The entries a header map makes room for at its first field: a message's usual count, so the
// vectors rarely grow while it is filled.
constexpr std::size_t kFirstFields = 8;

// The entries of maps that went away, kept for the next new maps of the same thread (see
// Header::MakeRoom). A request's own maps - its upstream request's, that request's answer's - are
// made and dropped in the same order every time, so the oldest entries kept are handed out first:
// each map then meets its names again in the same places.
struct KeptEntries {
  std::vector<HeaderField> fields;
  std::vector<std::uint32_t> order;
  std::uint32_t replay = 0;  // as Header::replay_
};
// The most maps' entries a thread keeps, and the most room a kept name or value holds on to (a
// larger one, a long token or cookie, is freed with its map).
constexpr std::size_t kKeptMaps = 4;
constexpr std::size_t kKeptRoom = 256;

struct ThreadEntries;
// The thread's kept entries: null until a map of the thread first takes some, and again once the
// thread's objects are being destroyed. Being trivially destructible it can be read by a map that
// goes away however late, which then frees its entries as usual.
thread_local ThreadEntries* thread_entries = nullptr;
thread_local bool thread_entries_gone = false;

struct ThreadEntries {
  ThreadEntries() { thread_entries = this; }
  ~ThreadEntries() {
    thread_entries = nullptr;
    thread_entries_gone = true;
  }
  std::array<KeptEntries, kKeptMaps> kept;  // a ring: `count` entries from `first` on
  std::size_t first = 0;
  std::size_t count = 0;
};

ThreadEntries* TakingThreadEntries() {
  if (thread_entries != nullptr || thread_entries_gone) return thread_entries;
  thread_local ThreadEntries entries;
  return &entries;
}

// The bytes at `p` as a number whose most significant byte is the first.
std::uint64_t Big64(const char* p) {
  const std::uint64_t v = base::Load64(p);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}
std::uint64_t Big32(const char* p) {
  const std::uint32_t v = base::Load32(p);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}

// The n < 8 bytes at `p` as the leading bytes of a number, zeros after them. The loads overlap
// rather than run past the name.
std::uint64_t ShortPrefix(const char* p, std::size_t n) {
  if (n >= 4) return (Big32(p) << 32) | (Big32(p + n - 4) << (8 * (8 - n)));
  if (n == 0) return 0;
  const auto at = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return (at(0) << 56) | (at(n / 2) << (56 - 8 * (n / 2))) | (at(n - 1) << (56 - 8 * (n - 1)));
}

// OrderKey is the first 16 bytes of a name as two numbers (zeros after a shorter name): a smaller
// key is a name earlier in byte order, and only names with equal keys (the same first 16 bytes)
// need their bytes compared.
struct OrderKey {
  std::uint64_t high;
  std::uint64_t low;
};
OrderKey KeyOf(std::string_view name) {
  const char* p = name.data();
  const std::size_t n = name.size();
  if (n < 8) return {ShortPrefix(p, n), 0};
  return {Big64(p), n >= 16 ? Big64(p + 8) : n == 8 ? 0 : Big64(p + n - 8) << (8 * (16 - n))};
}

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
    CopyInto(one_, value);
    count_ = 1;
    return;
  }
  push_back(std::string(value));
}

Header::Header(const Header& other)
    : fields_(other.fields_.begin(), other.fields_.begin() + static_cast<std::ptrdiff_t>(other.size_)),
      size_(other.size_),
      index_(other.index_),
      name_lengths_(other.name_lengths_) {
  TakeOrderOf(other);
}

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  const std::size_t reused = std::min(fields_.size(), other.size_);
  const auto from = other.fields_.begin();
  std::copy(from, from + static_cast<std::ptrdiff_t>(reused), fields_.begin());
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(reused), from + static_cast<std::ptrdiff_t>(reused),
                 from + static_cast<std::ptrdiff_t>(other.size_));
  size_ = other.size_;
  index_ = other.index_;
  name_lengths_ = other.name_lengths_;
  replay_ = 0;
  TakeOrderOf(other);
  return *this;
}

Header::Header(Header&& other) noexcept
    : fields_(std::move(other.fields_)),
      order_(std::move(other.order_)),
      order_state_(other.order_state_.load(std::memory_order_relaxed)),
      replay_(std::exchange(other.replay_, 0)),
      size_(std::exchange(other.size_, 0)),
      index_(std::move(other.index_)),
      name_lengths_(std::exchange(other.name_lengths_, 0)) {
  other.fields_.clear();
  other.order_.clear();
  other.index_.clear();
  other.order_state_.store(kOrderReady, std::memory_order_relaxed);
}

Header& Header::operator=(Header&& other) noexcept {
  if (this == &other) return *this;
  fields_ = std::move(other.fields_);
  order_ = std::move(other.order_);
  order_state_.store(other.order_state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  replay_ = std::exchange(other.replay_, 0);
  size_ = std::exchange(other.size_, 0);
  index_ = std::move(other.index_);
  name_lengths_ = std::exchange(other.name_lengths_, 0);
  other.fields_.clear();
  other.order_.clear();
  other.index_.clear();
  other.order_state_.store(kOrderReady, std::memory_order_relaxed);
  return *this;
}

void Header::TakeOrderOf(const Header& other) {
  if (other.order_state_.load(std::memory_order_acquire) == kOrderReady) {
    order_ = other.order_;
    order_state_.store(kOrderReady, std::memory_order_relaxed);
  } else {
    // Lookups do not use the order, so this one is left to the first walk.
    order_.assign(size_, 0);
    StaleOrder();
  }
}

void Header::SortOrderOnce() const {
  std::uint8_t expected = kOrderStale;
  if (order_state_.compare_exchange_strong(expected, kOrderSorting, std::memory_order_acquire)) {
    SortOrder();
    order_state_.store(kOrderReady, std::memory_order_release);
    return;
  }
  // Another walk is sorting it: a few hundred instructions at most.
  while (order_state_.load(std::memory_order_acquire) != kOrderReady) std::this_thread::yield();
}

void Header::SortOrder() const noexcept {
  if (replay_ != 0) {
    // Every field of the earlier fill is back in its place: its order is this fill's.
    if (size_ == replay_) {
      replay_ = 0;
      return;
    }
    EndReplay();
  }
  // The most fields sorted by an insertion sort on their OrderKey; a larger map is sorted by whole
  // names, in n log n steps however many fields an agent sends.
  constexpr std::size_t kSortKeyed = kScanFields + 1;
  const std::size_t n = size_;
  const HeaderField* fields = fields_.data();
  std::uint32_t* order = order_.data();  // size_ entries already
  if (n > kSortKeyed) {
    std::iota(order, order + n, 0u);
    std::sort(order, order + n, [fields](std::uint32_t a, std::uint32_t b) { return fields[a].name < fields[b].name; });
    return;
  }
  // An insertion sort on the names' first bytes, which tell nearly all names apart without a call
  // to compare them.
  std::array<OrderKey, kSortKeyed> keys;
  for (std::size_t i = 0; i < n; ++i) keys[i] = KeyOf(fields[i].name);
  const auto before = [&keys, fields](std::uint32_t a, std::uint32_t b) {
    if (keys[a].high != keys[b].high) return keys[a].high < keys[b].high;
    if (keys[a].low != keys[b].low) return keys[a].low < keys[b].low;
    return fields[a].name < fields[b].name;
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    std::size_t j = i;
    for (; j > 0 && before(i, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = i;
  }
}

std::size_t Header::IndexSlot(std::string_view canonical) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(canonical) & mask;
  while (index_[at] != 0 && !base::EqualShort(fields_[index_[at] - 1].name, canonical)) at = (at + 1) & mask;
  return at;
}

void Header::IndexAdd(std::uint32_t field) {
  if (2 * size_ > index_.size()) {
    RebuildIndex();
    return;
  }
  index_[IndexSlot(fields_[field].name)] = field + 1;
}

void Header::IndexRemove(std::uint32_t field) {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = IndexSlot(fields_[field].name);
  index_[at] = 0;
  // The entries after it in its run may have passed over it: each is put again where a lookup
  // now finds it.
  for (at = (at + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
    const std::uint32_t moved = index_[at];
    index_[at] = 0;
    index_[IndexSlot(fields_[moved - 1].name)] = moved;
  }
}

void Header::RebuildIndex() {
  index_.assign(std::bit_ceil(4 * size_), 0);
  for (std::uint32_t i = 0; i < size_; ++i) index_[IndexSlot(fields_[i].name)] = i + 1;
}

std::ptrdiff_t Header::FindListed(std::string_view canonical) const {
  if (size_ <= kScanFields) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (base::EqualShort(fields_[i].name, canonical)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  const std::uint32_t at = index_[IndexSlot(canonical)];
  return at == 0 ? -1 : static_cast<std::ptrdiff_t>(at - 1);
}

HeaderValues& Header::Slot(HeaderName name) {
  return WithCanonical(name, [this](std::string_view canonical) -> HeaderValues& { return SlotCanonical(canonical); });
}

void Header::MakeRoom() {
  if (ThreadEntries* t = TakingThreadEntries(); t != nullptr && t->count > 0) {
    KeptEntries& kept = t->kept[t->first];
    t->first = (t->first + 1) % kKeptMaps;
    --t->count;
    // Swapped, not moved: what this map had (an order_ vector's room) is freed with the slot.
    fields_.swap(kept.fields);
    order_.swap(kept.order);
    replay_ = std::exchange(kept.replay, 0);
    if (replay_ != 0) StaleOrder();
    if (!fields_.empty()) return;
  }
  fields_.reserve(kFirstFields);
  order_.reserve(kFirstFields);
}

Header::~Header() {
  if (fields_.capacity() != 0) KeepEntries();
}

void Header::KeepEntries() {
  ThreadEntries* t = thread_entries;
  if (t == nullptr || t->count == kKeptMaps) return;
  // The entries are kept as a cleared map keeps them (their values are emptied when they are
  // reused), without the room of large names and values.
  if (fields_.size() > kMaxSpareFields) {
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(kMaxSpareFields), fields_.end());
  }
  bool renamed = false;
  for (HeaderField& f : fields_) {
    HeaderValues& v = f.values;
    if (f.name.capacity() > kKeptRoom) {
      std::string().swap(f.name);
      renamed = true;
    }
    if (v.one_.capacity() > kKeptRoom) std::string().swap(v.one_);
    if (v.more_.capacity() > 0) {
      v.clear();
      std::vector<std::string>().swap(v.more_);
    }
  }
  // The order of a map last walked (or of a fill it replays) serves a map refilled the same way,
  // unless a name it sorted is gone.
  if (renamed) {
    replay_ = 0;
    order_.clear();
  } else {
    BeginReplay();
  }
  KeptEntries& kept = t->kept[(t->first + t->count) % kKeptMaps];
  ++t->count;
  kept.fields = std::move(fields_);
  kept.order = std::move(order_);
  kept.replay = std::exchange(replay_, 0);
}

void Header::BeginReplay() {
  if (replay_ == 0 && size_ > 0 && size_ <= fields_.size() && size_ <= kMaxSpareFields &&
      order_state_.load(std::memory_order_relaxed) == kOrderReady) {
    replay_ = static_cast<std::uint32_t>(size_);
  }
  if (replay_ == 0) order_.clear();
}

HeaderValues& Header::SlotCanonical(std::string_view canonical) {
  if (const std::ptrdiff_t i = Find(canonical); i >= 0) return fields_[static_cast<std::size_t>(i)].values;
  if (size_ == fields_.size()) {
    if (fields_.capacity() == 0) MakeRoom();
    if (size_ == fields_.size()) fields_.emplace_back();
  }
  const auto index = static_cast<std::uint32_t>(size_);
  HeaderField& f = fields_[size_];
  name_lengths_ |= LengthBit(canonical.size());
  // A map refilled for every message mostly meets its names again in the same places.
  const bool same_name = base::EqualShort(f.name, canonical);
  if (!same_name) CopyInto(f.name, canonical);
  f.values.clear();
  if (replay_ == 0 || !same_name || index >= replay_) {
    EndReplay();
    order_.push_back(index);
    StaleOrder();
  }
  ++size_;
  if (size_ > kScanFields) IndexAdd(index);
  return f.values;
}

void Header::Clear() {
  // The order of this fill serves the next one while it brings the same names in the same places.
  BeginReplay();
  size_ = 0;
  name_lengths_ = 0;
  index_.clear();
  order_state_.store(replay_ != 0 ? kOrderStale : kOrderReady, std::memory_order_relaxed);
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

void Header::SetCopy(HeaderName name, std::string_view value) {
  HeaderValues& values = Slot(name);
  values.clear();
  values.append(value);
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
  EndReplay();
  const auto i = static_cast<std::uint32_t>(found);
  const auto last = static_cast<std::uint32_t>(size_ - 1);
  // The last field takes the deleted one's place, which becomes the first spare.
  order_.pop_back();
  StaleOrder();
  if (!index_.empty()) {
    IndexRemove(i);
    if (i != last) index_[IndexSlot(fields_[last].name)] = i + 1;
  }
  if (i != last) std::swap(fields_[i], fields_[last]);
  --size_;
  if (size_ <= kScanFields) index_.clear();
}

namespace {

// AnyConnectionToken calls `f` with each token the Connection fields of `h` list, blanks around it
// trimmed (an empty one kept), until `f` returns true; it tells whether one did.
template <class F>
bool AnyConnectionToken(const Header& h, F&& f) {
  for (std::string_view value : h.Values("Connection")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (f(item)) return true;
    }
  }
  return false;
}

}  // namespace

ConnectionTokens::ConnectionTokens(const Header& h) {
  AnyConnectionToken(h, [this](std::string_view item) {
    if (count_ < kInPlace) {
      first_[count_] = item;
    } else {
      more_.push_back(item);
    }
    ++count_;
    return false;
  });
}

bool ConnectionTokens::Has(std::string_view token) const {
  for (std::size_t i = 0; i < std::min(count_, kInPlace); ++i) {
    if (base::EqualFoldASCII(first_[i], token)) return true;
  }
  for (std::string_view item : more_) {
    if (base::EqualFoldASCII(item, token)) return true;
  }
  return false;
}

// Asked of every request, whose client may well send a Connection field: the tokens are matched as
// they are found, not gathered first.
bool ConnectionHas(const Header& h, std::string_view token) {
  return AnyConnectionToken(h, [token](std::string_view item) { return base::EqualFoldASCII(item, token); });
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
