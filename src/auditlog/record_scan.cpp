// The chain readers' per-line check. Decoding a line into an events::Event builds a parse tape
// and copies every member; the readers only need to know whether that decoding would succeed and
// what it would leave in `event_id` and `prev_hash`. This scanner walks the line once and applies
// the same rules the parser and the event's codecs apply, member type by member type, taken from
// Event::JsonFields() so that the two cannot drift apart when the record gains a field.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "auditlog/internal.h"
#include "base/time.h"
#include "json/document.h"

namespace korvane::auditlog::internal {

namespace {

// How a member's value is checked; one per member type of the event and its redactions.
enum class Slot : std::uint8_t {
  kUnknown,  // a key the record does not declare: any value
  kString,
  kTime,
  kInt,
  kFloat,
  kBool,
  kStringList,
  kRedactionList,
};

// Which captured string a member feeds, besides its type check.
enum class Capture : std::uint8_t { kNone, kEventID, kPrevHash };

template <typename M>
constexpr Slot SlotOf() {
  if constexpr (std::is_same_v<M, std::string>) {
    return Slot::kString;
  } else if constexpr (std::is_same_v<M, base::Time>) {
    return Slot::kTime;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return Slot::kInt;
  } else if constexpr (std::is_same_v<M, double>) {
    return Slot::kFloat;
  } else if constexpr (std::is_same_v<M, bool>) {
    return Slot::kBool;
  } else if constexpr (std::is_same_v<M, json::List<std::string>>) {
    return Slot::kStringList;
  } else if constexpr (std::is_same_v<M, json::List<events::Redaction>>) {
    return Slot::kRedactionList;
  } else {
    static_assert(sizeof(M) == 0, "the line scanner has no rule for this member type");
  }
}

struct KeySlot {
  std::string_view key;
  Slot slot;
  Capture capture;
};

template <typename R>
std::vector<KeySlot> SlotsOf() {
  std::vector<KeySlot> out;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<R&>().*(field.member))>;
              Capture capture = Capture::kNone;
              if constexpr (std::is_same_v<R, events::Event>) {
                if constexpr (std::is_same_v<M, std::string>) {
                  if (field.member == &events::Event::event_id) capture = Capture::kEventID;
                  if (field.member == &events::Event::prev_hash) capture = Capture::kPrevHash;
                }
              }
              out.push_back(KeySlot{field.key, SlotOf<M>(), capture});
            }(),
            ...);
      },
      R::JsonFields());
  return out;
}

const std::vector<KeySlot>& EventSlots() {
  static const std::vector<KeySlot> slots = SlotsOf<events::Event>();
  return slots;
}
const std::vector<KeySlot>& RedactionSlots() {
  static const std::vector<KeySlot> slots = [] {
    std::vector<KeySlot> s = SlotsOf<events::Redaction>();
    // Inside a redaction the scanner checks scalars only; a list member would need its own rule.
    for (const KeySlot& k : s) {
      if (k.slot != Slot::kString && k.slot != Slot::kInt) std::abort();
    }
    return s;
  }();
  return slots;
}

// Lines written by the log carry their keys in declaration order, so the search starts just
// after the key found last and usually succeeds at once.
const KeySlot* FindSlot(const std::vector<KeySlot>& slots, std::string_view key,
                        std::size_t& hint) {
  const std::size_t n = slots.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = hint + i < n ? hint + i : hint + i - n;
    if (slots[at].key == key) {
      hint = at + 1 < n ? at + 1 : 0;
      return &slots[at];
    }
  }
  return nullptr;
}

constexpr std::uint32_t kEscapes = 1;
constexpr std::uint32_t kNonAscii = 2;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The parser's limits: nesting depth, and sizes past which a line is left to the full decoder
// (a container of 2^28 - 1 elements or a 4 GiB text needs a line at least this long).
constexpr std::size_t kMaxDepth = json::kMaxDepth;
constexpr std::size_t kScanLimit = std::size_t{1} << 29;

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool Line(LineFacts& facts);

 private:
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // After a value inside a container: a comma (with the space after it) means another value
  // follows, `close` ends the container; anything else is malformed.
  enum class Next { kMore, kClosed, kBad };
  Next AfterValue(unsigned char close) {
    SkipSpace();
    if (p_ >= end_) return Next::kBad;
    if (*p_ == ',') {
      ++p_;
      SkipSpace();
      return Next::kMore;
    }
    if (*p_ != close) return Next::kBad;
    ++p_;
    return Next::kClosed;
  }
  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  // A string at p_ (on its opening quote); sets its content and flags.
  bool String(std::string_view& content, std::uint32_t& flags);
  bool SkipString() {
    std::string_view content;
    std::uint32_t flags;
    return String(content, flags);
  }
  // A number at p_; `is_float` when it has a fraction or an exponent.
  bool Number(std::string_view& text, bool& is_float);
  // Any value at p_, `depth` containers deep.
  bool AnyValue(std::size_t depth);
  // A member value of the given slot, `depth` containers deep (the value's own container, when it
  // is one, is one deeper).
  bool SlotValue(Slot slot, Capture capture, std::size_t depth, LineFacts& facts);
  bool Object(const std::vector<KeySlot>& slots, std::size_t depth, LineFacts* facts);

  const unsigned char* p_;
  const unsigned char* end_;
  std::string key_;      // decoded key, when it holds escapes or non-ASCII bytes
  std::string decoded_;  // decoded timestamp text
  std::vector<bool> stack_;  // AnyValue's open containers: true for an object
};

bool Scanner::String(std::string_view& content, std::uint32_t& flags) {
  flags = 0;
  const unsigned char* begin = ++p_;
  for (;;) {
    bool non_ascii = false;
    p_ = json::PlainStringBytes(p_, end_, non_ascii);
    if (non_ascii) flags |= kNonAscii;
    if (p_ >= end_) return false;
    unsigned char c = *p_;
    if (c == '"') {
      content = std::string_view(reinterpret_cast<const char*>(begin),
                                 static_cast<std::size_t>(p_ - begin));
      ++p_;
      return true;
    }
    if (c != '\\') return false;
    flags |= kEscapes;
    ++p_;
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i) {
          if (p_ >= end_ || !IsHex(*p_)) return false;
          ++p_;
        }
        break;
      default:
        return false;
    }
  }
}

bool Scanner::Number(std::string_view& text, bool& is_float) {
  const unsigned char* begin = p_;
  is_float = false;
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return false;
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    if (p_ >= end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  text = std::string_view(reinterpret_cast<const char*>(begin),
                          static_cast<std::size_t>(p_ - begin));
  return true;
}

bool Scanner::AnyValue(std::size_t depth) {
  const std::size_t base = stack_.size();
value:
  if (p_ >= end_) return false;
  switch (*p_) {
    case '{':
    case '[': {
      if (depth + (stack_.size() - base) >= kMaxDepth) return false;
      bool object = *p_ == '{';
      ++p_;
      SkipSpace();
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        goto after_value;
      }
      stack_.push_back(object);
      if (object) goto key;
      goto value;
    }
    case '"':
      if (!SkipString()) return false;
      goto after_value;
    case 't':
      if (!Literal("true")) return false;
      goto after_value;
    case 'f':
      if (!Literal("false")) return false;
      goto after_value;
    case 'n':
      if (!Literal("null")) return false;
      goto after_value;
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
      std::string_view text;
      bool is_float;
      if (!Number(text, is_float)) return false;
      goto after_value;
    }
    default:
      return false;
  }

key:
  if (p_ >= end_ || *p_ != '"') return false;
  if (!SkipString()) return false;
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  SkipSpace();
  goto value;

after_value:
  if (stack_.size() == base) return true;
  {
    bool object = stack_.back();
    switch (AfterValue(object ? '}' : ']')) {
      case Next::kMore:
        if (object) goto key;
        goto value;
      case Next::kClosed:
        stack_.pop_back();
        goto after_value;
      case Next::kBad:
        return false;
    }
    return false;
  }
}

// The same acceptance as the json package's View::GetDouble: correctly rounded, with underflow
// rounding to zero and overflow refused.
bool FloatInRange(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && ptr == text.data() + text.size()) return true;
  if (ec == std::errc::result_out_of_range) {
    std::string copy(text);
    double d = std::strtod(copy.c_str(), nullptr);
    return d != HUGE_VAL && d != -HUGE_VAL;
  }
  return false;
}

bool IntInRange(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool Scanner::SlotValue(Slot slot, Capture capture, std::size_t depth, LineFacts& facts) {
  if (slot == Slot::kUnknown) return AnyValue(depth);
  if (p_ >= end_) return false;
  // Every typed member takes null and keeps what it held (a list goes back to unset).
  if (*p_ == 'n') return Literal("null");
  switch (slot) {
    case Slot::kString:
    case Slot::kTime: {
      if (*p_ != '"') return false;
      std::string_view content;
      std::uint32_t flags;
      if (!String(content, flags)) return false;
      if (slot == Slot::kTime) {
        std::string_view text = content;
        if (flags != 0) {
          decoded_.clear();
          json::DecodeStringContent(content, decoded_);
          text = decoded_;
        }
        return base::ParseRFC3339(text).has_value();
      }
      if (capture != Capture::kNone) {
        std::string& out = capture == Capture::kEventID ? facts.event_id : facts.prev_hash;
        if (flags == 0) {
          out.assign(content);
        } else {
          out.clear();
          json::DecodeStringContent(content, out);
        }
      }
      return true;
    }
    case Slot::kInt:
    case Slot::kFloat: {
      if (*p_ != '-' && !IsDigit(*p_)) return false;
      std::string_view text;
      bool is_float;
      if (!Number(text, is_float)) return false;
      if (slot == Slot::kInt) return !is_float && IntInRange(text);
      return FloatInRange(text);
    }
    case Slot::kBool:
      if (*p_ == 't') return Literal("true");
      if (*p_ == 'f') return Literal("false");
      return false;
    case Slot::kStringList:
    case Slot::kRedactionList: {
      if (*p_ != '[') return false;
      ++p_;
      SkipSpace();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      for (;;) {
        if (p_ >= end_) return false;
        if (*p_ == 'n') {
          if (!Literal("null")) return false;
        } else if (slot == Slot::kStringList) {
          if (*p_ != '"' || !SkipString()) return false;
        } else {
          if (*p_ != '{' || !Object(RedactionSlots(), depth + 1, nullptr)) return false;
        }
        const Next next = AfterValue(']');
        if (next != Next::kMore) return next == Next::kClosed;
      }
    }
    case Slot::kUnknown:
      break;
  }
  return false;
}

// An object at p_ (on its brace) whose members are checked by `slots`; `depth` counts the
// containers around it.
bool Scanner::Object(const std::vector<KeySlot>& slots, std::size_t depth, LineFacts* facts) {
  if (depth >= kMaxDepth) return false;
  LineFacts unused;
  LineFacts& out = facts != nullptr ? *facts : unused;
  ++p_;
  SkipSpace();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  std::size_t hint = 0;
  for (;;) {
    if (p_ >= end_ || *p_ != '"') return false;
    std::string_view key;
    std::uint32_t flags;
    if (!String(key, flags)) return false;
    if (flags != 0) {
      key_.clear();
      json::DecodeStringContent(key, key_);
      key = key_;
    }
    const KeySlot* slot = FindSlot(slots, key, hint);
    SkipSpace();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    SkipSpace();
    bool ok = slot != nullptr ? SlotValue(slot->slot, slot->capture, depth + 1, out)
                              : AnyValue(depth + 1);
    if (!ok) return false;
    const Next next = AfterValue('}');
    if (next != Next::kMore) return next == Next::kClosed;
  }
}

bool Scanner::Line(LineFacts& facts) {
  SkipSpace();
  if (p_ >= end_) return false;
  if (*p_ == 'n') {
    // A JSON null decodes as an event that keeps every member as it was.
    if (!Literal("null")) return false;
  } else if (*p_ == '{') {
    if (!Object(EventSlots(), 0, &facts)) return false;
  } else {
    return false;  // any other value is not an event (whether or not it is well-formed JSON)
  }
  SkipSpace();
  return p_ == end_;
}

}  // namespace

bool ScanRecordLine(std::string_view line, LineFacts& facts) {
  facts.event_id.clear();
  facts.prev_hash.clear();
  if (line.size() >= kScanLimit) {
    events::Event scratch;
    if (!DecodeLine(line, scratch)) return false;
    facts.event_id = std::move(scratch.event_id);
    facts.prev_hash = std::move(scratch.prev_hash);
    return true;
  }
  return Scanner(line).Line(facts);
}

}  // namespace korvane::auditlog::internal
