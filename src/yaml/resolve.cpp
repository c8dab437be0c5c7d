/*
 * Turns the text and tag of a scalar node into a typed value, and prints doubles back as text.
 * Resolve settles null nodes, quoted text and explicit tags, and hands the rest to ResolvePlain,
 * which tries null, bool, special floats, timestamp, signed integer, unsigned integer and decimal
 * float in that order and falls back to string. The order decides the type where spellings
 * overlap: 017 is the integer 15, while 08 is not octal and falls through to the float 8. The
 * parsing helpers share no state and report a misfit by returning false; Resolve alone turns that
 * into an error.
 */
#include "yaml/resolve.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace korvane::yaml {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseUint(s, 0, 64) without sign handling; underscores already removed.
bool ParseUnsignedBase0(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with a character after it, so a bare 0x is read as octal and fails on
    // the x. OR with 0x20 folds the letter to lower case, which lets 0X1F pass like 0x1F.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For a plain 0 this leaves nothing to read; the loop does not run and the result is 0.
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    // Letters map to 10 through 35, so this one test rejects any digit the base lacks, such as the
    // 8 in 08.
    if (d >= base) return false;
    // Checked before multiplying, because unsigned arithmetic wraps silently. With n at
    // 1844674407370955161 in base 10, a next digit of 5 gives exactly the 64-bit maximum and
    // passes, while 6 lowers the quotient to 1844674407370955160 and fails.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base)) {
      return false;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = n;
  return true;
}

// Go's strconv.ParseInt(s, 0, 64).
bool ParseSignedBase0(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t u;
  if (!ParseUnsignedBase0(s, u)) return false;
  // This is the magnitude of INT64_MIN and one more than INT64_MAX, hence the different
  // comparisons for the two signs.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (neg) {
    if (u > kLimit) return false;
    // The magnitude 2^63 does not fit int64_t, so it cannot be cast and negated like the smaller
    // ones.
    out = u == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
  } else {
    if (u >= kLimit) return false;
    out = static_cast<std::int64_t>(u);
  }
  return true;
}

// Returns i unchanged when no digit stands there; callers compare the two to require at least one
// digit.
std::size_t SkipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = SkipDigits(s, i + 1);
    // A leading point needs digits after it, so a lone point fails, while the other branch accepts
    // 1. with an empty fraction.
    if (j == i + 1) return false;
    i = j;
  } else {
    std::size_t j = SkipDigits(s, i);
    if (j == i) return false;
    i = j;
    if (i < s.size() && s[i] == '.') i = SkipDigits(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t j = SkipDigits(s, i);
    if (j == i) return false;
    i = j;
  }
  return i == s.size();
}

// Converts a text already known to be a well-formed decimal float. Overflow fails (Go's ParseFloat
// reports a range error and yaml.v3 then keeps the text as a string); underflow gives the tiny value.
bool ToDouble(std::string_view s, double& out) {
  std::string_view body = s;
  // from_chars takes a leading minus but no plus.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc() && ptr == body.data() + body.size()) {
    out = v;
    return true;
  }
  // from_chars has one error code for too large and too small, so strtod tells them apart: 1e400
  // becomes infinity and is refused, 1e-400 becomes 0 and is kept.
  if (ec != std::errc::result_out_of_range) return false;
  std::string copy(body);
  errno = 0;
  v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

// Stops after max_digits digits and leaves i just past them. A longer run is not an error here: in
// 2024-01-023 the day reads as 02 and the leftover 3 then fails as a separator.
bool ReadNumber(std::string_view s, std::size_t& i, int max_digits, int& out) {
  std::size_t start = i;
  int n = 0;
  while (i < s.size() && IsDigit(s[i]) && static_cast<int>(i - start) < max_digits) {
    n = n * 10 + (s[i] - '0');
    ++i;
  }
  out = n;
  return i > start;
}

// The month must be 1 to 12, since it indexes the table. February has 28 days in 1900 but 29 in
// 2000, which is divisible by 400.
int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

// The layouts yaml.v3 tries with time.Parse: "2006-1-2T15:4:5.999999999Z07:00" (also with a lower-case
// t), "2006-1-2 15:4:5.999999999" and "2006-1-2".
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  int year, month, day;
  // The year needs exactly four digits; the length test guarantees that s[4] exists once i is 4.
  if (s.size() < 5 || !ReadNumber(s, i, 4, year) || i != 4 || s[i] != '-') return false;
  ++i;
  if (!ReadNumber(s, i, 2, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ReadNumber(s, i, 2, day)) return false;
  // The month range comes first so that DaysIn is not reached with an index outside its table.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour, minute, second;
  if (!ReadNumber(s, i, 2, hour) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadNumber(s, i, 2, minute) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadNumber(s, i, 2, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  // A fraction needs a digit after its mark. Otherwise i stays on the mark and the end or zone
  // check below fails.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) i = SkipDigits(s, i + 1);
  // The form with a space takes no zone, while the T form demands one: 2024-01-02T10:00:00 is not
  // a timestamp.
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
    int zh, zm;
    std::size_t h0 = i;
    if (!ReadNumber(s, i, 2, zh) || i - h0 != 2 || i >= s.size() || s[i] != ':') return false;
    ++i;
    std::size_t m0 = i;
    if (!ReadNumber(s, i, 2, zm) || i - m0 != 2) return false;
    return i == s.size() && zh <= 24 && zm <= 59;
  }
  return false;
}

// The value members keep their defaults, which is why a false boolean needs nothing more.
Scalar Make(Type type, std::string_view text) {
  Scalar s;
  s.type = type;
  s.text = std::string(text);
  return s;
}

}  // namespace

std::string_view TagName(Type type) {
  switch (type) {
    case Type::kNull: return "!!null";
    case Type::kBool: return "!!bool";
    case Type::kInt: return "!!int";
    case Type::kFloat: return "!!float";
    case Type::kString: return "!!str";
    case Type::kTimestamp: return "!!timestamp";
    case Type::kBinary: return "!!binary";
    case Type::kOther: return "";
  }
  return "";
}

Scalar ResolvePlain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Make(Type::kNull, text);
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    Scalar s = Make(Type::kBool, text);
    s.b = true;
    return s;
  }
  if (text == "false" || text == "False" || text == "FALSE") return Make(Type::kBool, text);
  const char c = text[0];
  if (c == '.' || c == '+' || c == '-') {
    std::string_view rest = text;
    double sign = 1;
    if (c != '.') {
      rest.remove_prefix(1);
      sign = c == '-' ? -1 : 1;
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
      Scalar s = Make(Type::kFloat, text);
      s.f = sign * std::numeric_limits<double>::infinity();
      return s;
    }
    // Only an unsigned text can be NaN, so -.nan ends up a string.
    if (c == '.' && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) {
      Scalar s = Make(Type::kFloat, text);
      s.f = std::numeric_limits<double>::quiet_NaN();
      return s;
    }
  }
  if (c == '.') {
    // ParseFloat of the text itself: a point, digits, an optional exponent.
    double f;
    if (YamlStyleFloat(text) && ToDouble(text, f)) {
      Scalar s = Make(Type::kFloat, text);
      s.f = f;
      return s;
    }
    // A text led by a point is settled before underscores are removed: .5_0 is a string although
    // 1_000.5 is a float.
    return Make(Type::kString, text);
  }
  if (!(IsDigit(c) || c == '+' || c == '-')) return Make(Type::kString, text);

  if (IsDigit(c) && IsTimestamp(text)) return Make(Type::kTimestamp, text);
  // Underscores are dropped wherever they stand. The first character is a digit or a sign at this
  // point, so plain is never empty and plain[0] is valid.
  std::string plain;
  plain.reserve(text.size());
  for (char ch : text) {
    if (ch != '_') plain.push_back(ch);
  }
  std::int64_t i;
  if (ParseSignedBase0(plain, i)) {
    Scalar s = Make(Type::kInt, text);
    s.i = i;
    return s;
  }
  // Above INT64_MAX: ParseUint, which takes no sign.
  std::uint64_t u;
  // A signed text beyond the int64_t range skips this step, so +18446744073709551615 becomes a
  // float.
  if (plain[0] != '+' && plain[0] != '-' && ParseUnsignedBase0(plain, u)) {
    Scalar s = Make(Type::kInt, text);
    s.u = u;
    s.is_uint = true;
    return s;
  }
  double f;
  if (YamlStyleFloat(plain) && ToDouble(plain, f)) {
    Scalar s = Make(Type::kFloat, text);
    s.f = f;
    return s;
  }
  return Make(Type::kString, text);
}

// Leaves out untouched when it returns false, which includes true and false themselves.
bool OldBool(std::string_view t, bool& out) {
  if (t == "y" || t == "Y" || t == "yes" || t == "Yes" || t == "YES" || t == "on" || t == "On" ||
      t == "ON") {
    out = true;
    return true;
  }
  if (t == "n" || t == "N" || t == "no" || t == "No" || t == "NO" || t == "off" || t == "Off" ||
      t == "OFF") {
    out = false;
    return true;
  }
  return false;
}

// The output is usable only after a true result, since a failure partway leaves the bytes decoded
// so far.
bool DecodeBase64(std::string_view text, std::string& out) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  // Padding counts towards the multiple of four, so unpadded input is refused.
  if (clean.size() % 4 != 0) return false;
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (IsDigit(c)) {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      // Padding: only in the last two places of the text, and nothing but padding after it.
      std::size_t pad = clean.size() - i;
      if (pad > 2) return false;
      for (std::size_t j = i; j < clean.size(); ++j) {
        if (clean[j] != '=') return false;
      }
      // Leftover bits are dropped: the last group of aGVsbG8= carries 18 bits, which make two
      // bytes and 2 spare bits.
      return true;
    } else {
      return false;
    }
    // Emits a byte once eight bits have gathered. For aG the values 26 and 6 give 1670 in 12 bits,
    // and shifting right by 4 yields 104, the letter h. Older bits stay in acc, hence the mask.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

base::Result<Scalar> Resolve(const Node& node) {
  // A null node stays null whatever its tag says.
  if (node.kind == Kind::kNull) return Make(Type::kNull, node.value);
  if (node.kind != Kind::kScalar) return base::Fail("yaml: not a scalar");
  const std::string& tag = node.tag;
  if (tag.empty()) {
    if (node.style == Style::kQuoted) return Make(Type::kString, node.value);
    return ResolvePlain(node.value);
  }
  if (tag == "!!str") return Make(Type::kString, node.value);
  if (tag == "!!binary") {
    Scalar s;
    s.type = Type::kBinary;
    if (!DecodeBase64(node.value, s.text)) {
      return base::Fail("yaml: !!binary value contains invalid base64 data");
    }
    return s;
  }
  Type want;
  if (tag == "!!null") {
    want = Type::kNull;
  } else if (tag == "!!bool") {
    want = Type::kBool;
  } else if (tag == "!!int") {
    want = Type::kInt;
  } else if (tag == "!!float") {
    want = Type::kFloat;
  } else if (tag == "!!timestamp") {
    want = Type::kTimestamp;
  } else {
    return Make(Type::kOther, node.value);
  }
  // The quoting style no longer matters here: a quoted 12 tagged !!int is typed like a plain one.
  Scalar s = ResolvePlain(node.value);
  if (s.type == want) return s;
  // An integer text under !!float is the one mismatch that is converted; is_uint tells which
  // member holds its value.
  if (want == Type::kFloat && s.type == Type::kInt) {
    s.type = Type::kFloat;
    s.f = s.is_uint ? static_cast<double>(s.u) : static_cast<double>(s.i);
    return s;
  }
  return base::Fail(fmt::format("yaml: cannot decode {} `{}` as a {}", TagName(s.type), node.value,
                                TagName(want)));
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits and the decimal exponent, from the scientific form d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars would reject the plus sign that to_chars writes before a non-negative exponent.
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int nd = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  // Exponents from -4 to 5 are written out in full: 123456 has exponent 5 and stays plain, 1e6
  // becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out += '0';
    out += fmt::format("{}", ax);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // For 0.0001 the digits are 1 and dp is -3, so three zeros go between the point and the digit.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    // Zeros fill up to the point: 100000 has the single digit 1 and dp 6, so five are added.
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp), std::string::npos);
  }
  return out;
}

}  // namespace korvane::yaml
