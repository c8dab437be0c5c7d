#include "json/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>

#if defined(__x86_64__)
#include <immintrin.h>
#define KORVANE_JSON_AVX2 1
#endif

#include "base/cpu.h"
#include "json/internal.h"

namespace korvane::json {

namespace {

using internal::Node;

constexpr std::uint32_t kMaxCount = (1u << 28) - 1;

std::uint32_t KindBits(Kind k) { return static_cast<std::uint32_t>(k); }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
using internal::Hex4;
using internal::IsHex4;
bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Quotes one byte the way the error messages show it.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Whether the string scan takes its AVX2 form: where the processor has it, unless a test turned
// it off.
base::Avx2Switch& Avx2Flag() {
#if defined(KORVANE_JSON_AVX2)
  static base::Avx2Switch on(true);
#else
  static base::Avx2Switch on(false);
#endif
  return on;
}

class Parser {
 public:
  // `check_keys`: look for repeated keys in every object (see repeated_key()).
  Parser(std::string_view text, std::vector<Node>& nodes, bool check_keys)
      : base_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(base_),
        end_(base_ + text.size()),
        nodes_(nodes),
        check_keys_(check_keys),
        avx2_(Avx2Flag().On()) {}

  base::Status Run();
  // After a successful Run with check_keys: whether some object repeated a decoded key.
  bool repeated_key() const { return repeated_key_; }

 private:
  std::uint32_t Offset(const unsigned char* p) const { return static_cast<std::uint32_t>(p - base_); }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  std::unexpected<base::Error> Error(std::string message) const {
    return base::Fail(base::WrapWithMessage(
        fmt::format("json: {} (offset {})", message, static_cast<std::size_t>(p_ - base_)),
        ErrSyntax));
  }
  // The error for the byte at p_, or for the end of the input.
  std::unexpected<base::Error> Unexpected(std::string_view context) const {
    if (p_ >= end_) return Error("unexpected end of JSON input");
    return Error(fmt::format("invalid character {} {}", QuoteChar(*p_), context));
  }
  // The value parsers answer true, or false with the fault kept in fault_: a bool goes back in a
  // register where a Status goes through memory, and they run once per value.
  bool ParseString();
  // ParseString past its first block: the loop over blocks and escapes, out of line so that the
  // common short string needs no registers saved.
  [[gnu::noinline]] bool ParseStringLong();
  // A fault in a string at `at`, out of line: ParseString then keeps its position in a register.
  [[gnu::cold, gnu::noinline]] bool StringFault(const unsigned char* at, std::string_view context);
  bool ParseNumber();
  bool ParseLiteral(std::string_view word, Kind kind);
  bool Fault(std::unexpected<base::Error> e) {
    fault_ = std::move(e.error());
    return false;
  }
  base::Status Close(std::uint32_t index) {
    Node& n = nodes_[index];
    n.end = Offset(p_);
    n.next = static_cast<std::uint32_t>(nodes_.size());
    return {};
  }
  // Index of the member after the one whose key is at `key`.
  std::uint32_t NextMember(std::uint32_t key) const {
    const Node& value = nodes_[key + 1];
    std::uint32_t kind = value.meta & 0xf;
    bool container = kind == KindBits(Kind::kArray) || kind == KindBits(Kind::kObject);
    return container ? value.next : key + 2;
  }
  // Sets repeated_key_ when the object just closed at `object` repeats a decoded key.
  void CheckKeys(std::uint32_t object) {
    std::uint32_t count = nodes_[object].meta >> 4;
    if (count < 2) return;
    if (count > internal::kPairwiseKeys) return CheckKeysSlow(object, count);
    // The common object: a few plain keys, compared in place. A mask with one bit per (length, first
    // byte) class seen so far keeps most keys from being compared at all.
    struct Key {
      std::uint32_t begin;
      std::uint32_t size;
    } keys[internal::kPairwiseKeys];
    std::uint64_t classes_seen = 0;
    const char* const text = reinterpret_cast<const char*>(base_);
    std::uint32_t key = object + 1;
    for (std::uint32_t n = 0; n < count; ++n, key = NextMember(key)) {
      const Node& k = nodes_[key];
      if (k.meta & kNeedsDecoding) return CheckKeysSlow(object, count);
      std::uint32_t begin = k.begin + 1;
      std::uint32_t size = k.end - k.begin - 2;
      // An empty key's "first byte" is its closing quote, the same for every empty key.
      std::uint64_t bit = std::uint64_t{1} << ((size * 31 + base_[begin]) & 63);
      if (classes_seen & bit) {
        for (std::uint32_t j = 0; j < n; ++j) {
          if (keys[j].size == size && internal::BytesEqual(text + keys[j].begin, text + begin, size)) {
            repeated_key_ = true;
            return;
          }
        }
      }
      classes_seen |= bit;
      keys[n] = Key{begin, size};
    }
  }
  void CheckKeysSlow(std::uint32_t object, std::uint32_t count);
  static constexpr std::uint32_t kNeedsDecoding = internal::kFlagEscapes | internal::kFlagNonAscii;

  const unsigned char* base_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<Node>& nodes_;
  // The open containers, innermost last. Request and answer bodies nest a few levels deep, so the
  // first levels live in the parser itself and only deeper ones cost an allocation.
  class OpenContainers {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(std::uint32_t index) {
      if (size_ < kInline) {
        inline_[size_] = index;
      } else {
        deeper_.push_back(index);
      }
      ++size_;
    }
    std::uint32_t back() const { return size_ <= kInline ? inline_[size_ - 1] : deeper_.back(); }
    void pop_back() {
      if (size_ > kInline) deeper_.pop_back();
      --size_;
    }

   private:
    static constexpr std::size_t kInline = 32;
    std::uint32_t inline_[kInline];
    std::vector<std::uint32_t> deeper_;
    std::size_t size_ = 0;
  };
  OpenContainers stack_;
  bool check_keys_;
  bool avx2_;  // the string scan takes its AVX2 form
  bool repeated_key_ = false;
  base::Error fault_;
  // Scratch for CheckKeys, kept across the objects of one parse; untouched by objects with few
  // plain keys.
  std::string decoded_keys_;
  std::vector<std::string_view> keys_;
  std::vector<std::uint64_t> key_table_;
};

// Objects with many keys or with keys that need decoding. Keys without escapes or bytes >= 0x80 are
// their own decoded form and are compared in place; only the others are decoded.
void Parser::CheckKeysSlow(std::uint32_t object, std::uint32_t count) {
  std::string_view few[internal::kPairwiseKeys];
  std::span<std::string_view> keys;
  if (count <= internal::kPairwiseKeys) {
    keys = std::span<std::string_view>(few, count);
  } else {
    keys_.resize(count);
    keys = std::span<std::string_view>(keys_);
  }
  const char* text = reinterpret_cast<const char*>(base_);
  std::size_t decode_bytes = 0;
  std::uint32_t key = object + 1;
  for (std::uint32_t n = 0; n < count; ++n, key = NextMember(key)) {
    const Node& k = nodes_[key];
    keys[n] = std::string_view(text + k.begin + 1, k.end - k.begin - 2);
    if (k.meta & kNeedsDecoding) decode_bytes += keys[n].size();
  }
  if (decode_bytes != 0) {
    // A source byte decodes to at most 3 bytes (a bad byte becomes U+FFFD; escapes shrink), so with
    // this reserve the buffer never moves and the views into it stay valid.
    decoded_keys_.clear();
    decoded_keys_.reserve(3 * decode_bytes);
    key = object + 1;
    for (std::uint32_t n = 0; n < count; ++n, key = NextMember(key)) {
      if (!(nodes_[key].meta & kNeedsDecoding)) continue;
      std::size_t start = decoded_keys_.size();
      DecodeStringContent(keys[n], decoded_keys_);
      keys[n] = std::string_view(decoded_keys_).substr(start);
    }
  }
  if (internal::AnyRepeated(keys, key_table_)) repeated_key_ = true;
}

#if defined(KORVANE_JSON_AVX2)
// SkipPlain's long strings, 32 bytes a step: from p, where fewer than 32 bytes are left or at the
// first byte that is not plain, whichever comes first; kFlagNonAscii set in `flags` when a byte
// >= 0x80 comes before that.
__attribute__((target("avx2"))) const unsigned char* SkipPlainAvx2(const unsigned char* p, const unsigned char* end,
                                                                  std::uint32_t& flags) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1f);
  // The plain blocks' bytes ORed together: one test of their top bits at the end, not one a block.
  __m256i seen = _mm256_setzero_si256();
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i special = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
    if (mask != 0) {
      const int n = internal::CountTrailingZeros(mask);
      if (static_cast<unsigned>(_mm256_movemask_epi8(v)) & ((1u << n) - 1)) flags |= internal::kFlagNonAscii;
      p += n;
      break;
    }
    seen = _mm256_or_si256(seen, v);
  }
  if (_mm256_movemask_epi8(seen) != 0) flags |= internal::kFlagNonAscii;
  return p;
}
#endif

#if defined(__SSE2__)
// The 16 bytes at p: bit i of `special` set when byte i is not plain (a quote, a backslash or a
// control byte), of `high` when it is >= 0x80.
struct PlainBlock {
  unsigned special;
  unsigned high;
};
inline PlainBlock ScanPlainBlock(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
  return PlainBlock{static_cast<unsigned>(_mm_movemask_epi8(special)), static_cast<unsigned>(_mm_movemask_epi8(v))};
}
#endif

// The end of the plain bytes of a string (neither a quote, a backslash nor a control byte) from
// p: the first other byte, or `end`. Sets kFlagNonAscii in `flags` when a byte >= 0x80 comes
// before it. `avx2`: a long run goes on 32 bytes a step (where the processor has AVX2).
inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end, std::uint32_t& flags,
                                      bool avx2) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const auto [mask, high] = ScanPlainBlock(p);
    if (mask != 0) {
      int n = internal::CountTrailingZeros(mask);
      if (high & ((1u << n) - 1)) flags |= internal::kFlagNonAscii;
      return p + n;
    }
    if (high) flags |= internal::kFlagNonAscii;
    p += 16;
#if defined(KORVANE_JSON_AVX2)
    // Most strings (keys, short values) end within the first block; a longer one goes on in
    // blocks of 32.
    if (avx2 && end - p >= 32) {
      p = SkipPlainAvx2(p, end, flags);
      if (end - p >= 32) return p;  // at the byte that ends the run
    }
#endif
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = *p;
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c >= 0x80) flags |= internal::kFlagNonAscii;
  }
  return p;
}

bool Parser::StringFault(const unsigned char* at, std::string_view context) {
  p_ = at;
  return Fault(Unexpected(context));
}

[[gnu::always_inline]] inline bool Parser::ParseString() {
#if defined(__SSE2__)
  // Most strings (keys, short values) close within the 16 bytes after the opening quote with only
  // plain bytes before it: their one block settles them, inline in Run.
  if (end_ - p_ > 16) {
    const auto [mask, high] = ScanPlainBlock(p_ + 1);
    if (mask != 0) {
      const int n = internal::CountTrailingZeros(mask);
      if (p_[1 + n] == '"') {
        const std::uint32_t flags = (high & ((1u << n) - 1)) ? internal::kFlagNonAscii : 0;
        const unsigned char* const begin = p_;
        p_ += n + 2;
        nodes_.push_back(Node{Offset(begin), Offset(p_), 0, KindBits(Kind::kString) | flags});
        return true;
      }
    }
  }
#endif
  return ParseStringLong();
}

bool Parser::ParseStringLong() {
  const unsigned char* const begin = p_;
  const unsigned char* p = begin + 1;
  std::uint32_t flags = 0;
  for (;;) {
    p = SkipPlain(p, end_, flags, avx2_);
    if (p >= end_) return StringFault(p, "in string literal");
    unsigned char c = *p;
    if (c == '"') {
      p_ = ++p;
      nodes_.push_back(Node{Offset(begin), Offset(p), 0, KindBits(Kind::kString) | flags});
      return true;
    }
    if (c != '\\') return StringFault(p, "in string literal");
    flags |= internal::kFlagEscapes;
    ++p;
    if (p >= end_) return StringFault(p, "in string escape code");
    switch (internal::SkipEscape(p, end_)) {
      case internal::EscapeStatus::kOk:
        break;
      case internal::EscapeStatus::kBadCode:
        return StringFault(p, "in string escape code");
      case internal::EscapeStatus::kBadHex:
        return StringFault(p, "in \\u hexadecimal character escape");
    }
  }
}

bool Parser::ParseNumber() {
  const unsigned char* begin = p_;
  std::uint32_t flags = 0;
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fault(Unexpected("in numeric literal"));
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    flags = internal::kFlagFloat;
    if (p_ >= end_ || !IsDigit(*p_)) return Fault(Unexpected("after decimal point in numeric literal"));
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    flags = internal::kFlagFloat;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fault(Unexpected("in exponent of numeric literal"));
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  nodes_.push_back(Node{Offset(begin), Offset(p_), 0, KindBits(Kind::kNumber) | flags});
  return true;
}

bool Parser::ParseLiteral(std::string_view word, Kind kind) {
  const unsigned char* begin = p_;
  if (end_ - p_ >= static_cast<std::ptrdiff_t>(word.size()) &&
      std::memcmp(p_, word.data(), word.size()) == 0) {
    p_ += word.size();
  } else {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ >= end_ || *p_ != static_cast<unsigned char>(word[i])) {
        return Fault(Unexpected(fmt::format("in literal {} (expecting '{}')", word, word[i])));
      }
    }
  }
  nodes_.push_back(Node{Offset(begin), Offset(p_), 0, KindBits(kind)});
  return true;
}

base::Status Parser::Run() {
  if (end_ - base_ >= static_cast<std::ptrdiff_t>(0xffffffffu)) {
    return Error("input too large");
  }
  SkipSpace();

value:
  if (p_ >= end_) return Unexpected("looking for beginning of value");
  switch (*p_) {
    case '{':
    case '[': {
      if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return Error("exceeded max depth");
      bool object = *p_ == '{';
      std::uint32_t index = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{Offset(p_), 0, 0, KindBits(object ? Kind::kObject : Kind::kArray)});
      ++p_;
      SkipSpace();
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        Close(index);
        goto after_value;
      }
      stack_.push_back(index);
      if (object) goto key;
      goto value;
    }
    case '"': {
      if (!ParseString()) return base::Fail(std::move(fault_));
      goto after_value;
    }
    case 't': {
      if (!ParseLiteral("true", Kind::kTrue)) return base::Fail(std::move(fault_));
      goto after_value;
    }
    case 'f': {
      if (!ParseLiteral("false", Kind::kFalse)) return base::Fail(std::move(fault_));
      goto after_value;
    }
    case 'n': {
      if (!ParseLiteral("null", Kind::kNull)) return base::Fail(std::move(fault_));
      goto after_value;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      if (!ParseNumber()) return base::Fail(std::move(fault_));
      goto after_value;
    }
    default:
      return Unexpected("looking for beginning of value");
  }

key:
  if (p_ >= end_ || *p_ != '"') return Unexpected("looking for beginning of object key string");
  if (!ParseString()) return base::Fail(std::move(fault_));
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return Unexpected("after object key");
  ++p_;
  SkipSpace();
  goto value;

after_value:
  if (stack_.empty()) {
    SkipSpace();
    if (p_ < end_) return Unexpected("after top-level value");
    return {};
  }
  {
    std::uint32_t top = stack_.back();
    Node& container = nodes_[top];
    if ((container.meta >> 4) >= kMaxCount) return Error("too many elements");
    container.meta += 1u << 4;
    bool object = (container.meta & 0xf) == KindBits(Kind::kObject);
    SkipSpace();
    if (p_ >= end_) return Unexpected("");
    if (*p_ == ',') {
      ++p_;
      SkipSpace();
      if (object) goto key;
      goto value;
    }
    if (*p_ == (object ? '}' : ']')) {
      ++p_;
      Close(top);
      // One repeat settles the answer for the whole document.
      if (object && check_keys_ && !repeated_key_) CheckKeys(top);
      stack_.pop_back();
      goto after_value;
    }
    return Unexpected(object ? "after object key:value pair" : "after array element");
  }
}

void AppendUtf8(std::string& out, unsigned r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    char b[2] = {static_cast<char>(0xc0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3f))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    char b[3] = {static_cast<char>(0xe0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3f)),
                 static_cast<char>(0x80 | (r & 0x3f))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xf0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3f)),
                 static_cast<char>(0x80 | ((r >> 6) & 0x3f)), static_cast<char>(0x80 | (r & 0x3f))};
    out.append(b, 4);
  }
}

std::unexpected<base::Error> NumberError(std::string_view raw, std::string_view what) {
  return base::Fail(fmt::format("json: number {} {}", raw, what));
}

}  // namespace

namespace internal {

bool UseAvx2(bool on) { return Avx2Flag().Set(on); }

bool AnyRepeated(std::span<std::string_view> keys, std::vector<std::uint64_t>& table,
                 std::uint64_t (*hash)(std::string_view)) {
  std::size_t n = keys.size();
  if (n <= kPairwiseKeys) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (keys[i] == keys[j]) return true;
      }
    }
    return false;
  }
  // Open addressing, at most half full. An entry is the hash's high half over (index + 1); 0 is
  // empty. Objects hold fewer than 2^28 members, so the index fits.
  constexpr std::uint64_t kHigh = 0xffffffff00000000u;
  std::size_t mask = std::bit_ceil(2 * n) - 1;
  table.assign(mask + 1, 0);
  // Random keys probe about 1.5 slots each; running far past that means the keys were chosen to
  // collide, and sorting bounds the work at n log n comparisons.
  std::size_t spare_probes = 4 * n;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t h = hash ? hash(keys[i]) : std::hash<std::string_view>{}(keys[i]);
    std::uint64_t tag = h & kHigh;
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
      std::uint64_t entry = table[slot];
      if (entry == 0) {
        table[slot] = tag | (i + 1);
        break;
      }
      if ((entry & kHigh) == tag && keys[(entry & ~kHigh) - 1] == keys[i]) return true;
      if (spare_probes-- == 0) {
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
      }
    }
  }
  return false;
}

}  // namespace internal

namespace {

// Large buffers come straight from the kernel and go back to it when freed, so a fresh 8 MiB body
// would pay a page fault per 4 KiB on every request. Each thread keeps the buffers of the last
// document it destroyed (up to these sizes) for the next parse.
constexpr std::size_t kMaxSpareText = std::size_t{16} << 20;
constexpr std::size_t kMaxSpareNodes = (std::size_t{48} << 20) / sizeof(Node);

// A document can outlive its thread's spare slot (one held in a static or in a thread_local
// constructed earlier is destroyed after it); such a document frees its buffers itself.
thread_local bool spare_gone = false;  // trivially destructible: readable through thread exit

struct Spare {
  std::string text;
  std::vector<Node> nodes;
  ~Spare() { spare_gone = true; }
};
thread_local Spare spare;

Spare* SpareSlot() { return spare_gone ? nullptr : &spare; }


}  // namespace

// A text of its own moves with it (a short one to another place), so src_ is pointed at it anew.
Document::Document(Document&& other) noexcept
    : text_(std::move(other.text_)),
      nodes_(std::move(other.nodes_)),
      repeated_key_(other.repeated_key_),
      borrowed_(other.borrowed_),
      src_(borrowed_ ? other.src_ : std::string_view(text_)) {
  other.src_ = {};
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    Recycle();
    text_ = std::move(other.text_);
    nodes_ = std::move(other.nodes_);
    repeated_key_ = other.repeated_key_;
    borrowed_ = other.borrowed_;
    src_ = borrowed_ ? other.src_ : std::string_view(text_);
    other.src_ = {};
  }
  return *this;
}

Document::~Document() { Recycle(); }

void Document::Recycle() {
  Spare* slot = SpareSlot();
  if (slot == nullptr) return;
  if (text_.capacity() <= kMaxSpareText && text_.capacity() > slot->text.capacity()) {
    slot->text.swap(text_);
  }
  if (nodes_.capacity() <= kMaxSpareNodes && nodes_.capacity() > slot->nodes.capacity()) {
    slot->nodes.swap(nodes_);
  }
}

base::Status Document::Run() {
  if (Spare* slot = SpareSlot()) nodes_.swap(slot->nodes);
  nodes_.clear();
  // Reserving generously costs only address space: pages are touched as nodes are written.
  nodes_.reserve(src_.size() / 4 + 16);
  Parser parser(src_, nodes_, /*check_keys=*/true);
  base::Status s = parser.Run();
  if (s) repeated_key_ = parser.repeated_key();
  return s;
}

// Both build the document in the result itself, which is returned without a move.
base::Result<Document> Parse(std::string text) {
  base::Result<Document> out(std::in_place);
  out->text_ = std::move(text);
  out->src_ = out->text_;
  if (base::Status s = out->Run(); !s) out = std::unexpected(s.error());
  return out;
}

base::Result<Document> ParseInPlace(std::string_view text) {
  base::Result<Document> out(std::in_place);
  out->borrowed_ = true;
  out->src_ = text;
  if (base::Status s = out->Run(); !s) out = std::unexpected(s.error());
  return out;
}

base::Result<Document> Parse(std::string_view text) {
  std::string buffer;
  if (Spare* slot = SpareSlot()) buffer.swap(slot->text);
  buffer.assign(text);
  return Parse(std::move(buffer));
}

bool Valid(std::string_view text) {
  std::vector<Node> nodes;
  nodes.reserve(text.size() / 16 + 16);
  Parser parser(text, nodes, /*check_keys=*/false);
  return parser.Run().has_value();
}

const unsigned char* PlainStringBytes(const unsigned char* p, const unsigned char* end, bool& non_ascii) {
  std::uint32_t flags = 0;
  p = SkipPlain(p, end, flags, Avx2Flag().On());
  if (flags & internal::kFlagNonAscii) non_ascii = true;
  return p;
}

bool IsStringLiteral(std::string_view token) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  const auto* end = p + token.size();
  if (token.size() < 2 || *p != '"') return false;
  for (++p; p < end;) {
    const unsigned char c = *p;
    if (c == '"') return p == end - 1;
    if (c < 0x20) return false;
    if (c != '\\') {
      ++p;
      continue;
    }
    if (++p >= end || internal::SkipEscape(p, end) != internal::EscapeStatus::kOk) return false;
  }
  return false;
}

void DecodeStringContent(std::string_view content, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(content.data());
  const unsigned char* end = p + content.size();
  out.reserve(out.size() + content.size());
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p != '\\' && *p < 0x80) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    if (*p == '\\') {
      if (end - p < 2) {  // not well-formed; keep the byte
        out.push_back('\\');
        ++p;
        continue;
      }
      unsigned char e = p[1];
      p += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (!IsHex4(p, end)) {
            out.append("\\u");
            break;
          }
          unsigned r = Hex4(p);
          p += 4;
          if (r >= 0xd800 && r < 0xe000) {
            // A high surrogate joins with a following low one; anything else is a lone surrogate.
            if (r < 0xdc00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && IsHex4(p + 2, end)) {
              unsigned r2 = Hex4(p + 2);
              if (r2 >= 0xdc00 && r2 < 0xe000) {
                r = 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00);
                p += 6;
              } else {
                r = 0xfffd;
              }
            } else {
              r = 0xfffd;
            }
          }
          AppendUtf8(out, r);
          break;
        }
        default: out.push_back(static_cast<char>(e)); break;
      }
      continue;
    }
    std::size_t n = internal::Utf8SequenceLength(p, end);
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
}

base::Result<std::int64_t> View::GetInt64() const {
  if (!is_number()) return base::Fail("json: value is not a number");
  std::string_view text = raw();
  if (!IsInteger()) return NumberError(text, "is not an integer");
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return NumberError(text, "out of range");
  return v;
}

base::Result<std::uint64_t> View::GetUint64() const {
  if (!is_number()) return base::Fail("json: value is not a number");
  std::string_view text = raw();
  if (!IsInteger()) return NumberError(text, "is not an integer");
  if (text.front() == '-') {
    if (text == "-0") return std::uint64_t{0};
    return NumberError(text, "out of range");
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return NumberError(text, "out of range");
  return v;
}

base::Result<double> View::GetDouble() const {
  if (!is_number()) return base::Fail("json: value is not a number");
  std::string_view text = raw();
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && ptr == text.data() + text.size()) return v;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an error (an underflow
    // rounds to zero, as strtod and Go's ParseFloat do).
    std::string copy(text);
    double d = std::strtod(copy.c_str(), nullptr);
    if (d != HUGE_VAL && d != -HUGE_VAL) return d;
  }
  return NumberError(text, "out of range");
}

std::string View::GetString() const {
  std::string out;
  AppendString(out);
  return out;
}

void View::AppendString(std::string& out) const {
  if (!is_string()) return;
  if (StringIsVerbatim()) {
    out.append(StringContent());
  } else {
    DecodeStringContent(StringContent(), out);
  }
}

bool View::StringEquals(std::string_view text) const {
  if (!is_string()) return false;
  if (StringIsVerbatim()) return StringContent() == text;
  std::string decoded;
  DecodeStringContent(StringContent(), decoded);
  return decoded == text;
}

std::optional<View> View::Find(std::string_view key) const {
  std::optional<View> found;
  if (!is_object()) return found;
  // Keys that are their own decoded form (nearly all) are compared in place, without a call per
  // member.
  const char* const text = doc_->src_.data();
  const std::uint32_t last = node().next;
  for (std::uint32_t i = index_ + 1; i < last; i = View(doc_, i + 1).next_index()) {
    const internal::Node& k = doc_->nodes_[i];
    if (k.meta & (internal::kFlagEscapes | internal::kFlagNonAscii)) {
      if (View(doc_, i).StringEquals(key)) found = View(doc_, i + 1);
      continue;
    }
    const std::size_t size = k.end - k.begin - 2;
    if (size == key.size() && internal::BytesEqual(text + k.begin + 1, key.data(), size)) {
      found = View(doc_, i + 1);
    }
  }
  return found;
}

std::size_t FirstValueEnd(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A number or literal: a literal ends right after its last letter, whatever follows.
    for (std::string_view literal : {"null", "true", "false"}) {
      if (text.substr(i).starts_with(literal)) return i + literal.size();
    }
    auto part = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             c == '+' || c == '-' || c == '.';
    };
    while (i < text.size() && part(text[i])) ++i;
    return i;
  }
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace korvane::json
