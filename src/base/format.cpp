/*
 * Turns a Go-style format string and a list of typed arguments into text appended to a caller's
 * string. Append scans the format, collects flags, width and precision into a Directive, and
 * passes it with the next argument to AppendVerb, which writes the value and then pads it in
 * place. Mistakes in the format become visible markers in the output instead of failures. The
 * quoting and float routines serve the verbs and are also callable on their own. Helpers remember
 * where their text starts as an index into the output, since appending may move the buffer.
 */
#include "base/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace korvane::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Printable ASCII other than the two characters Quote escapes.
constexpr bool PlainQuoteByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

void AppendHexRune(std::string& out, char prefix, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Values beyond the Unicode range are turned away before the cast to utf8proc's signed type.
  if (r > kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators land here along with control, format, surrogate, private-use and unassigned code
    // points. That is why U+00A0 is not printable while U+0020 passed the ASCII test above.
    default:
      return false;
  }
}

void AppendQuote(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are copied in one piece. After the run, the byte at i is a quote, a
    // backslash, a control byte, DEL or the start of something non-ASCII.
    std::size_t j = i;
    while (j < s.size() && PlainQuoteByte(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i >= s.size()) break;
    }
    DecodedRune d = DecodeRune(s, i);
    // A malformed byte is reported as kRuneError with width 1. A real U+FFFD occupies three bytes,
    // so it passes this test and is kept as printable. Advancing by one byte makes ED A0 80 come
    // out as three separate \x escapes.
    if (d.width == 1 && d.rune == kRuneError) {
      AppendHexRune(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && IsPrint(r)) {
      // The original bytes are copied, so nothing has to be encoded again.
      out.append(s.data() + i, d.width);
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexRune(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexRune(out, 'u', r, 4);
          } else {
            AppendHexRune(out, 'U', r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

void AppendFloatG(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The shortest round-trip digits in scientific form; C++ writes the exponent as Go does (sign,
  // at least two digits), so that form is used verbatim when Go would choose it.
  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // result has no terminating zero, so later steps work up to `end`.
  char* end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', end - buf));
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is skipped by hand.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  // 123456.7 has exponent 5 and goes on to the plain form; 1e6 has exponent 6 and is kept as
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out.append(buf, end);
    return;
  }
  const char* p = buf;
  // The sign is taken from the text, not from a comparison with zero, so negative zero prints as
  // "-0".
  if (*p == '-') out.push_back(*p++);
  // The shortest form of a double needs at most 17 significant digits.
  char digits[20];
  int nd = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  if (exp < 0) {
    out.append("0.");
    // 0.000123 arrives as 1.23e-04: "0.", then 4 - 1 = 3 zeros, then "123".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // Number of digits before the decimal point. For 100000 the digits are "1" and int_digits is 6,
  // so five zeros follow; for 123456.7 the digits "1234567" are split after the sixth.
  int int_digits = exp + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(int_digits - nd), '0');
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, nd - int_digits);
  }
}

std::string FormatFloatG(double v) {
  std::string out;
  AppendFloatG(out, v);
  return out;
}

namespace format_internal {

namespace {

// One parsed % directive. A width or precision of -1 means it was not given, which differs from an
// explicit precision of 0.
struct Directive {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Type names for the error markers. C++ widths are not kept, so any signed integer is "int" and a
// float shows as "float64".
std::string_view TypeName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString: return "string";
    case FormatArg::Kind::kInt: return "int";
    case FormatArg::Kind::kUint: return "uint";
    case FormatArg::Kind::kDouble: return "float64";
    case FormatArg::Kind::kBool: return "bool";
    case FormatArg::Kind::kError: return "error";
    case FormatArg::Kind::kDuration: return "time.Duration";
  }
  return "?";
}

void AppendUnsigned(std::string& out, std::uint64_t u, int base, bool upper) {
  // 24 characters cover the longest case in use, the 20 decimal digits of the largest 64-bit
  // value.
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof(buf), u, base).ptr;
  if (upper) {
    for (char* p = buf; p < end; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  out.append(buf, end);
}

void AppendSigned(std::string& out, std::int64_t v) {
  if (v < 0) out.push_back('-');
  // The magnitude is computed in unsigned arithmetic, because negating INT64_MIN as a signed value
  // would overflow.
  AppendUnsigned(out, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), 10, false);
}

// The %v text of an argument.
void AppendValue(std::string& out, const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString: out.append(a.string()); break;
    case FormatArg::Kind::kInt: AppendSigned(out, a.int_value()); break;
    case FormatArg::Kind::kUint: AppendUnsigned(out, a.uint_value(), 10, false); break;
    case FormatArg::Kind::kDouble: AppendFloatG(out, a.double_value()); break;
    // The FormatArg constructor stores a bool in the integer member, so it is read back from
    // there.
    case FormatArg::Kind::kBool: out.append(a.int_value() ? "true" : "false"); break;
    case FormatArg::Kind::kError: out.append(a.error().message()); break;
    case FormatArg::Kind::kDuration: out.append(Duration(a.int_value()).String()); break;
  }
}

// Produces text such as "%!d(string=str)". The verb is passed as text because it may be several
// bytes long.
void AppendBadVerb(std::string& out, std::string_view verb, const FormatArg& a) {
  out.append("%!");
  out.append(verb);
  out.push_back('(');
  out.append(TypeName(a));
  out.push_back('=');
  AppendValue(out, a);
  out.push_back(')');
}

// Pads the text written since `start` to the directive's width, counted in runes as Go does. Zero
// padding goes after a leading sign.
void Pad(std::string& out, std::size_t start, const Directive& spec, bool zero_ok) {
  if (spec.width < 0) return;
  std::string_view text(out.data() + start, out.size() - start);
  std::size_t runes = RuneCount(text);
  // Text that already fills the width is left whole, never cut. Returning here also keeps the
  // subtraction below from wrapping.
  if (runes >= static_cast<std::size_t>(spec.width)) return;
  std::size_t fill = spec.width - runes;
  // '-' is tested first, so it wins over '0': zeros on the right would change a number.
  if (spec.minus) {
    out.append(fill, ' ');
  } else if (spec.zero && zero_ok) {
    std::size_t at = start;
    // "-42" at width 5 needs two zeros; inserting them after the sign gives "-0042".
    if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

// Truncates the text written since `start` to `precision` runes.
void Truncate(std::string& out, std::size_t start, int precision) {
  if (precision < 0) return;
  std::size_t i = start;
  // Steps over whole runes, so a multi-byte character is never split. Text shorter than the
  // precision stops the loop at its end and the resize changes nothing.
  for (int n = 0; n < precision && i < out.size(); ++n) i += DecodeRune(out, i).width;
  out.resize(i);
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  // The unsigned loop variable keeps bytes from 0x80 up from becoming negative table indexes.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
}

void AppendFloatVerb(std::string& out, double v, const Directive& spec) {
  // Infinity is left out because AppendFloatG writes its own '+', and signbit also catches
  // negative zero, which already prints a '-'.
  if (spec.plus && !std::signbit(v) && !std::isnan(v) && !std::isinf(v)) out.push_back('+');
  if (spec.verb == 'f') {
    if (std::isnan(v) || std::isinf(v)) {
      AppendFloatG(out, v);
      return;
    }
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed,
                           spec.precision < 0 ? 6 : spec.precision);
    // Fixed notation of a huge value or precision may not fit the buffer; the shortest form is
    // written instead.
    if (r.ec != std::errc()) {
      AppendFloatG(out, v);
      return;
    }
    out.append(buf, r.ptr);
    return;
  }
  if (spec.precision >= 0) {
    // %.Ng: N significant digits, exponent form when the exponent is below -4 or at least N.
    int p = spec.precision == 0 ? 1 : spec.precision;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, p);
    out.append(buf, r.ptr);
    return;
  }
  AppendFloatG(out, v);
}

// Formats one verb with its argument; returns false when the verb does not fit the argument.
bool AppendVerb(std::string& out, const Directive& spec, const FormatArg& a) {
  // Every return of false below happens before anything is written, which the caller relies on
  // when it appends the bad-verb marker in its place.
  std::size_t start = out.size();
  using K = FormatArg::Kind;
  K kind = a.kind();
  bool numeric = false;
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w':
      if (spec.verb == 'w' && kind != K::kError) return false;
      // Of the kinds, %s takes strings, errors and durations; numbers and bools are refused.
      if (spec.verb == 's' && (kind == K::kInt || kind == K::kUint || kind == K::kDouble || kind == K::kBool)) {
        return false;
      }
      if (kind == K::kDouble) {
        AppendFloatVerb(out, a.double_value(), spec);
        numeric = true;
      } else if ((kind == K::kInt || kind == K::kUint)) {
        if (spec.plus && kind == K::kInt && a.int_value() >= 0) out.push_back('+');
        if (spec.plus && kind == K::kUint) out.push_back('+');
        AppendValue(out, a);
        numeric = true;
      } else {
        AppendValue(out, a);
        if (kind == K::kString || kind == K::kError) Truncate(out, start, spec.precision);
      }
      break;
    case 'd':
      if (kind == K::kDuration) {
        // %d shows a duration as its count of nanoseconds, so one microsecond prints 1000, while
        // %v uses its String form.
        AppendSigned(out, a.int_value());
        numeric = true;
        break;
      }
      if (kind != K::kInt && kind != K::kUint) return false;
      if (spec.plus && (kind == K::kUint || a.int_value() >= 0)) out.push_back('+');
      AppendValue(out, a);
      numeric = true;
      break;
    case 'x':
    case 'X': {
      bool upper = spec.verb == 'X';
      if (kind == K::kString) {
        AppendHexBytes(out, a.string(), upper);
      } else if (kind == K::kError) {
        AppendHexBytes(out, a.error().message(), upper);
      } else if (kind == K::kInt) {
        std::int64_t v = a.int_value();
        if (v < 0) out.push_back('-');
        else if (spec.plus) out.push_back('+');
        AppendUnsigned(out, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), 16, upper);
        numeric = true;
      } else if (kind == K::kUint) {
        AppendUnsigned(out, a.uint_value(), 16, upper);
        numeric = true;
      } else {
        return false;
      }
      break;
    }
    case 'q':
      if (kind == K::kString) {
        std::string_view s = a.string();
        // The precision shortens the input before quoting, so the closing quote and the escapes
        // stay whole.
        if (spec.precision >= 0) {
          std::size_t i = 0;
          for (int n = 0; n < spec.precision && i < s.size(); ++n) i += DecodeRune(s, i).width;
          s = s.substr(0, i);
        }
        AppendQuote(out, s);
      } else if (kind == K::kError) {
        AppendQuote(out, a.error().message());
      } else {
        return false;
      }
      break;
    case 'g':
    case 'f':
      if (kind != K::kDouble) return false;
      AppendFloatVerb(out, a.double_value(), spec);
      numeric = true;
      break;
    case 't':
      if (kind != K::kBool) return false;
      AppendValue(out, a);
      break;
    default:
      return false;
  }
  // Zero padding is for finite numbers only: "%08g" of infinity gives "    +Inf", padded with
  // spaces.
  bool finite_number = numeric && !(kind == K::kDouble && !std::isfinite(a.double_value()));
  Pad(out, start, spec, finite_number);
  return true;
}

}  // namespace

const Error* Append(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  const Error* wrapped = nullptr;
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Directive spec;
    // Flags may come in any order and repeat. A leading 0 is consumed here, so in "%05d" it sets
    // the zero flag and the width is 5.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = true;
      else if (c == '+') spec.plus = true;
      else break;
    }
    if (i < n && format[i] >= '1' && format[i] <= '9') {
      spec.width = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Growth stops once the value reaches 1000000, so it peaks at 9999999 and cannot overflow
        // an int; further digits are still consumed.
        if (spec.width < 1000000) spec.width = spec.width * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A dot without digits therefore means precision 0.
      spec.precision = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        if (spec.precision < 1000000) spec.precision = spec.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is one rune; only ASCII verbs are meaningful, a multi-byte one is still consumed
    // whole so that it is not split.
    DecodedRune verb = DecodeRune(format, i);
    std::string_view verb_text = format.substr(i, verb.width);
    i += verb.width;
    if (verb.rune == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!");
      out.append(verb_text);
      out.append("(MISSING)");
      continue;
    }
    // The argument counts as used even if the verb turns out not to fit, so it is not reported
    // again as extra.
    const FormatArg& arg = args[next++];
    spec.verb = verb.width == 1 ? static_cast<char>(verb.rune) : '?';
    if (verb.width != 1 || !AppendVerb(out, spec, arg)) {
      AppendBadVerb(out, verb_text, arg);
      continue;
    }
    if (spec.verb == 'w' && wrapped == nullptr && arg.kind() == FormatArg::Kind::kError) {
      // The pointer refers to the caller's own error and is valid only as long as that error
      // lives. Later %w arguments do not replace it.
      wrapped = &arg.error();
    }
  }
  // Also reached after a dangling '%', in which case the unread arguments are listed after the
  // NOVERB marker.
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(TypeName(args[k]));
      out.push_back('=');
      AppendValue(out, args[k]);
    }
    out.push_back(')');
  }
  return wrapped;
}

}  // namespace format_internal

}  // namespace korvane::base
