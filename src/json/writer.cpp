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

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  const unsigned char* run = p;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  auto flush = [&](const unsigned char* upto) {
    if (upto != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(_mm_min_epu8(v, control), v))));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special)) |
                      static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask != 0) {
        p += internal::CountTrailingZeros(mask);
        goto special_byte;
      }
      p += 16;
    }
#endif
    while (p < end && !kSpecial[*p]) ++p;
    if (p >= end) break;
#if defined(__SSE2__)
  special_byte:
#endif
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = internal::Utf8SequenceLength(p, end);
      if (n == 3 && c == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) {
        flush(p);
        out.append(p[2] == 0xa8 ? "\\u2028" : "\\u2029");
        p += 3;
        run = p;
      } else if (n == 0) {
        flush(p);
        out.append("\\ufffd");
        ++p;
        run = p;
      } else {
        p += n;  // valid UTF-8 stays in the run
      }
      continue;
    }
    flush(p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  flush(end);
  out.push_back('"');
}

base::Status AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) return base::Fail(base::WrapWithMessage("json: unsupported value: NaN", ErrUnsupportedValue));
  if (std::isinf(v)) {
    return base::Fail(base::WrapWithMessage(
        v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf", ErrUnsupportedValue));
  }
  // Shortest round-trip digits come from to_chars in scientific form; the layout is ours.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[24];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);

  char text[48];
  int n = 0;
  if (negative) text[n++] = '-';
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    text[n++] = digits[0];
    if (ndigits > 1) {
      text[n++] = '.';
      for (int i = 1; i < ndigits; ++i) text[n++] = digits[i];
    }
    text[n++] = 'e';
    text[n++] = exp < 0 ? '-' : '+';
    auto r = std::to_chars(text + n, text + sizeof text, exp < 0 ? -exp : exp);
    n = static_cast<int>(r.ptr - text);
  } else if (exp < 0) {
    text[n++] = '0';
    text[n++] = '.';
    for (int i = 0; i < -exp - 1; ++i) text[n++] = '0';
    for (int i = 0; i < ndigits; ++i) text[n++] = digits[i];
  } else if (exp >= ndigits - 1) {
    for (int i = 0; i < ndigits; ++i) text[n++] = digits[i];
    for (int i = 0; i < exp - (ndigits - 1); ++i) text[n++] = '0';
  } else {
    for (int i = 0; i <= exp; ++i) text[n++] = digits[i];
    text[n++] = '.';
    for (int i = exp + 1; i < ndigits; ++i) text[n++] = digits[i];
  }
  out.append(text, static_cast<std::size_t>(n));
  return {};
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

base::Status Writer::Double(double v) {
  if (!std::isfinite(v)) return AppendDouble(*out_, v);
  Separate();
  base::Status s = AppendDouble(*out_, v);
  need_comma_ = true;
  return s;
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
        } else {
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
      } else {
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
