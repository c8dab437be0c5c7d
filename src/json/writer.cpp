#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/internal.h"

namespace korvane::json {

namespace {

// Bytes that end a run of bytes copied as they are: controls, ", \, <, >, & and every byte >= 0x80
// (which is checked as UTF-8).
constexpr std::array<bool, 256> MakeSpecialTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecialTable();

constexpr char kHex[] = "0123456789abcdef";

// The written form of every ASCII character: itself, or its escape.
struct Escape {
  char text[6];
  unsigned char len;
};
constexpr std::array<Escape, 128> MakeEscapeTable() {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape& e = t[c];
    auto set = [&e](const char* s) {
      e.len = 0;
      while (s[e.len] != '\0') {
        e.text[e.len] = s[e.len];
        ++e.len;
      }
    };
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      e = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}, 6};
    } else {
      e = Escape{{static_cast<char>(c)}, 1};
    }
    switch (c) {
      case '"': set("\\\""); break;
      case '\\': set("\\\\"); break;
      case '\b': set("\\b"); break;
      case '\f': set("\\f"); break;
      case '\n': set("\\n"); break;
      case '\r': set("\\r"); break;
      case '\t': set("\\t"); break;
      default: break;
    }
  }
  return t;
}
constexpr std::array<Escape, 128> kEscape = MakeEscapeTable();

// Output room per input byte in the worst case (a control byte becomes \u00xx), and how much input
// one reservation covers, so that a long string does not reserve six times its size at once.
constexpr std::size_t kMaxOutPerByte = 6;
constexpr std::size_t kChunk = 16 << 10;
// Room beyond the chunk: a sequence or escape begun inside it may end up to 11 bytes past it, and
// quotes, a comma and a colon.
constexpr std::size_t kChunkSlack = 12 * kMaxOutPerByte + 8;

inline char* PutAscii(char* d, unsigned c) {
  const Escape& e = kEscape[c];
  std::memcpy(d, e.text, sizeof e.text);
  return d + e.len;
}

// Writes code point `r` (a scalar value, decoded from an escape) the way it is written when met as
// UTF-8 bytes.
inline char* PutRune(char* d, unsigned r) {
  if (r < 0x80) return PutAscii(d, r);
  if (r == 0x2028 || r == 0x2029) {
    std::memcpy(d, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
    return d + 6;
  }
  if (r < 0x800) {
    d[0] = static_cast<char>(0xc0 | (r >> 6));
    d[1] = static_cast<char>(0x80 | (r & 0x3f));
    return d + 2;
  }
  if (r < 0x10000) {
    d[0] = static_cast<char>(0xe0 | (r >> 12));
    d[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    d[2] = static_cast<char>(0x80 | (r & 0x3f));
    return d + 3;
  }
  d[0] = static_cast<char>(0xf0 | (r >> 18));
  d[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3f));
  d[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
  d[3] = static_cast<char>(0x80 | (r & 0x3f));
  return d + 4;
}

// Writes the special byte at p (kSpecial) and moves past it. With kFromJson the input is the content
// of a JSON string literal: an escape is decoded and its character written as the text form writes
// it, and a byte that is not UTF-8 becomes U+FFFD itself (decoding gives U+FFFD, which is then
// written as it is). False on an escape the parser rejects.
template <bool kFromJson>
inline bool PutSpecial(const unsigned char*& p, const unsigned char* end, char*& d) {
  const unsigned c = *p;
  if (c < 0x80) {
    if constexpr (kFromJson) {
      if (c == '\\') {
        if (end - p < 2) return false;
        switch (p[1]) {
          case '"':
          case '\\':
          case '/':
            d = PutAscii(d, p[1]);
            p += 2;
            return true;
          case 'b': d = PutAscii(d, '\b'); p += 2; return true;
          case 'f': d = PutAscii(d, '\f'); p += 2; return true;
          case 'n': d = PutAscii(d, '\n'); p += 2; return true;
          case 'r': d = PutAscii(d, '\r'); p += 2; return true;
          case 't': d = PutAscii(d, '\t'); p += 2; return true;
          case 'u': break;
          default: return false;
        }
        if (!internal::IsHex4(p + 2, end)) return false;
        unsigned r = internal::Hex4(p + 2);
        p += 6;
        if (r >= 0xd800 && r < 0xe000) {
          // A high surrogate joins with a following low one; anything else is a lone surrogate.
          if (r < 0xdc00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && internal::IsHex4(p + 2, end)) {
            unsigned r2 = internal::Hex4(p + 2);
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
        d = PutRune(d, r);
        return true;
      }
    }
    d = PutAscii(d, c);
    ++p;
    return true;
  }
  std::size_t n = internal::Utf8SequenceLength(p, end);
  if (n == 0) {
    if constexpr (kFromJson) {
      std::memcpy(d, "\xef\xbf\xbd", 3);
      d += 3;
    } else {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
    }
    ++p;
  } else if (n == 3 && c == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) {
    std::memcpy(d, p[2] == 0xa8 ? "\\u2028" : "\\u2029", 6);
    d += 6;
    p += 3;
  } else {
    // Valid UTF-8 is written as it is; text that has one such character usually has more in a row.
    for (;;) {
      if (end - p >= 4) {
        std::memcpy(d, p, 4);  // a fixed-size copy; d has the room, the bytes past n are overwritten
      } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>(p[i]);
      }
      d += n;
      p += n;
      if (p == end || *p < 0x80 || (*p == 0xe2 && end - p >= 3 && p[1] == 0x80 && (p[2] & 0xfe) == 0xa8)) break;
      n = internal::Utf8SequenceLength(p, end);
      if (n == 0) break;
    }
  }
  return true;
}

// Escapes the bytes from p up to `stop` (or a little past it, to finish a sequence or an escape;
// `end` is the end of the whole input) into d, which has room for kMaxOutPerByte per byte.
template <bool kFromJson>
inline bool EscapeRun(const unsigned char*& p_ref, const unsigned char* stop, const unsigned char* end,
                      char*& d_ref) {
  const unsigned char* p = p_ref;
  char* d = d_ref;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (stop - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The whole block is stored at once; only the part before its first special byte counts.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(_mm_min_epu8(v, control), v))));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(special)) | static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask == 0) {
      p += 16;
      d += 16;
      continue;
    }
    const int skip = internal::CountTrailingZeros(mask);
    p += skip;
    d += skip;
    if (!PutSpecial<kFromJson>(p, end, d)) return false;
  }
#endif
  while (p < stop) {
    if (!kSpecial[*p]) {
      *d++ = static_cast<char>(*p++);
      continue;
    }
    if (!PutSpecial<kFromJson>(p, end, d)) return false;
  }
  p_ref = p;
  d_ref = d;
  return true;
}

// Appends `before` (when not '\0'), the quoted text, then `after` (when not '\0'). Writes straight
// into the string's buffer, one reservation per chunk of input. False (and `out` as it was) only
// with kFromJson, as EscapeRun.
template <bool kFromJson>
bool AppendQuotedImpl(std::string& out, char before, std::string_view text, char after) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  const std::size_t start = out.size();
  bool first = true;
  bool ok = true;
  do {
    const unsigned char* stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kChunk);
    const std::size_t old = out.size();
    const std::size_t room = static_cast<std::size_t>(stop - p) * kMaxOutPerByte + kChunkSlack;
    out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) -> std::size_t {
      char* d = buf + old;
      if (first) {
        if (before != '\0') *d++ = before;
        *d++ = '"';
      }
      if (!EscapeRun<kFromJson>(p, stop, end, d)) {
        ok = false;
        return old;
      }
      if (p >= end) {
        *d++ = '"';
        if (after != '\0') *d++ = after;
      }
      return static_cast<std::size_t>(d - buf);
    });
    if (!ok) {
      out.resize(start);
      return false;
    }
    first = false;
  } while (p < end);
  return true;
}

// Writes the number form of finite `v` at d (room for 32 bytes); returns the end.
char* PutDouble(char* d, double v) {
  // Shortest round-trip digits come from to_chars in scientific form; the layout is ours.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    *d++ = '-';
    ++p;
  }
  char digits[24];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  // p is at 'e', then a sign and at least two digits.
  const bool exp_negative = p[1] == '-';
  int exp = 0;
  for (const char* q = p + 2; q < end; ++q) exp = exp * 10 + (*q - '0');
  if (exp_negative) exp = -exp;

  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    *d++ = digits[0];
    if (ndigits > 1) {
      *d++ = '.';
      std::memcpy(d, digits + 1, static_cast<std::size_t>(ndigits - 1));
      d += ndigits - 1;
    }
    *d++ = 'e';
    *d++ = exp < 0 ? '-' : '+';
    d = std::to_chars(d, d + 8, exp < 0 ? -exp : exp).ptr;
  } else if (exp < 0) {
    *d++ = '0';
    *d++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *d++ = '0';
    std::memcpy(d, digits, static_cast<std::size_t>(ndigits));
    d += ndigits;
  } else if (exp >= ndigits - 1) {
    std::memcpy(d, digits, static_cast<std::size_t>(ndigits));
    d += ndigits;
    for (int i = 0; i < exp - (ndigits - 1); ++i) *d++ = '0';
  } else {
    std::memcpy(d, digits, static_cast<std::size_t>(exp + 1));
    d += exp + 1;
    *d++ = '.';
    std::memcpy(d, digits + exp + 1, static_cast<std::size_t>(ndigits - exp - 1));
    d += ndigits - exp - 1;
  }
  return d;
}

base::Status UnsupportedDouble(double v) {
  if (std::isnan(v)) return base::Fail(base::WrapWithMessage("json: unsupported value: NaN", ErrUnsupportedValue));
  return base::Fail(base::WrapWithMessage(
      v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf", ErrUnsupportedValue));
}

// Appends `before` (when not '\0') and a number written by put(char*) -> char* in at most 40 bytes.
template <typename Put>
inline void AppendNumber(std::string& out, char before, Put put) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + 41, [&](char* buf, std::size_t) -> std::size_t {
    char* d = buf + old;
    if (before != '\0') *d++ = before;
    return static_cast<std::size_t>(put(d) - buf);
  });
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) { AppendQuotedImpl<false>(out, '\0', text, '\0'); }

base::Status AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return UnsupportedDouble(v);
  AppendNumber(out, '\0', [v](char* d) { return PutDouble(d, v); });
  return {};
}

void AppendInt(std::string& out, std::int64_t v) {
  AppendNumber(out, '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
}

void AppendUint(std::string& out, std::uint64_t v) {
  AppendNumber(out, '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
}

void Writer::Key(std::string_view key) {
  AppendQuotedImpl<false>(*out_, need_comma_ ? ',' : '\0', key, ':');
  need_comma_ = false;
}

void Writer::String(std::string_view v) {
  AppendQuotedImpl<false>(*out_, need_comma_ ? ',' : '\0', v, '\0');
  need_comma_ = true;
}

bool Writer::RequotedString(std::string_view content, bool key) {
  if (!AppendQuotedImpl<true>(*out_, need_comma_ ? ',' : '\0', content, key ? ':' : '\0')) return false;
  need_comma_ = !key;
  return true;
}

void Writer::Int(std::int64_t v) {
  AppendNumber(*out_, need_comma_ ? ',' : '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
  need_comma_ = true;
}

void Writer::Uint(std::uint64_t v) {
  AppendNumber(*out_, need_comma_ ? ',' : '\0', [v](char* d) { return std::to_chars(d, d + 24, v).ptr; });
  need_comma_ = true;
}

base::Status Writer::Double(double v) {
  if (!std::isfinite(v)) return UnsupportedDouble(v);
  AppendNumber(*out_, need_comma_ ? ',' : '\0', [v](char* d) { return PutDouble(d, v); });
  need_comma_ = true;
  return {};
}

namespace {

struct Frame {
  bool object = false;
  bool sorted = false;
  View::ArrayRange::iterator array_it{}, array_end{};
  View::ObjectRange::iterator object_it{}, object_end{};
  std::vector<std::pair<std::string, View>> members;  // sorted objects only
  std::size_t pos = 0;
};

// Fails when `v` holds a number beyond the double range anywhere; used for members that sorting drops
// as earlier duplicates, which a decoder reading numbers as doubles still has to read.
base::Status CheckDoubles(View v) {
  std::vector<View> stack{v};
  while (!stack.empty()) {
    View cur = stack.back();
    stack.pop_back();
    if (cur.is_number()) {
      base::Result<double> d = cur.GetDouble();
      if (!d) return std::unexpected(d.error());
    } else if (cur.is_array()) {
      for (View e : cur.Elements()) stack.push_back(e);
    } else if (cur.is_object()) {
      for (View::Member m : cur.Members()) stack.push_back(m.value);
    }
  }
  return {};
}

}  // namespace

base::Status WriteView(Writer& w, View root, const ViewWriteOptions& options) {
  std::vector<Frame> stack;
  std::string scratch;
  // Writes one value; a container is opened and left on the stack.
  auto emit = [&](View v) -> base::Status {
    switch (v.kind()) {
      case Kind::kNull: w.Null(); return {};
      case Kind::kTrue: w.Bool(true); return {};
      case Kind::kFalse: w.Bool(false); return {};
      case Kind::kNumber:
        if (options.numbers_as_double) {
          base::Result<double> d = v.GetDouble();
          if (!d) return std::unexpected(d.error());
          return w.Double(*d);
        }
        w.Raw(v.raw());
        return {};
      case Kind::kString:
        if (v.StringIsVerbatim()) {
          w.String(v.StringContent());
        } else if (!w.RequotedString(v.StringContent(), /*key=*/false)) {
          scratch.clear();
          v.AppendString(scratch);
          w.String(scratch);
        }
        return {};
      case Kind::kArray: {
        w.BeginArray();
        Frame f;
        View::ArrayRange range = v.Elements();
        f.array_it = range.begin();
        f.array_end = range.end();
        stack.push_back(std::move(f));
        return {};
      }
      case Kind::kObject: {
        w.BeginObject();
        Frame f;
        f.object = true;
        View::ObjectRange range = v.Members();
        if (options.sort_keys) {
          f.sorted = true;
          f.members.reserve(v.size());
          for (View::Member m : range) f.members.emplace_back(m.key.GetString(), m.value);
          std::stable_sort(f.members.begin(), f.members.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          // Of equal keys the last in source order wins: keep the last of each run.
          std::size_t out = 0;
          for (std::size_t i = 0; i < f.members.size(); ++i) {
            if (i + 1 < f.members.size() && f.members[i + 1].first == f.members[i].first) {
              if (options.numbers_as_double) {
                base::Status checked = CheckDoubles(f.members[i].second);
                if (!checked) return checked;
              }
              continue;
            }
            if (out != i) f.members[out] = std::move(f.members[i]);
            ++out;
          }
          f.members.resize(out);
        } else {
          f.object_it = range.begin();
          f.object_end = range.end();
        }
        stack.push_back(std::move(f));
        return {};
      }
    }
    return {};
  };

  base::Status s = emit(root);
  if (!s) return s;
  while (!stack.empty()) {
    Frame& top = stack.back();
    View child;
    if (!top.object) {
      if (top.array_it == top.array_end) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      child = *top.array_it;
      ++top.array_it;
    } else if (top.sorted) {
      if (top.pos == top.members.size()) {
        w.EndObject();
        stack.pop_back();
        continue;
      }
      const auto& m = top.members[top.pos++];
      w.Key(m.first);
      child = m.second;
    } else {
      if (top.object_it == top.object_end) {
        w.EndObject();
        stack.pop_back();
        continue;
      }
      View::Member m = *top.object_it;
      ++top.object_it;
      if (m.key.StringIsVerbatim()) {
        w.Key(m.key.StringContent());
      } else if (!w.RequotedString(m.key.StringContent(), /*key=*/true)) {
        scratch.clear();
        m.key.AppendString(scratch);
        w.Key(scratch);
      }
      child = m.value;
    }
    s = emit(child);  // may grow the stack: `top` is not used after this
    if (!s) return s;
  }
  return {};
}

base::Result<std::string> SortedJSON(View v) {
  std::string out;
  Writer w(out);
  base::Status s = WriteView(w, v, ViewWriteOptions{.sort_keys = true, .numbers_as_double = true});
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace korvane::json
