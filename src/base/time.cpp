#include "base/time.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace korvane::base {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Ymd {
  std::int64_t year;
  int month;
  int day;
};

constexpr Ymd CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysIn(int month, std::int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Writes v (0 <= v < 10^width) as `width` digits at d.
void PutDigits(char* d, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    d[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void AppendDateTime(std::string& out, const Civil& c, char date_sep, char mid) {
  if (c.year >= 0 && c.year <= 9999) {
    // Every event and log line carries a time: the common year's text is laid out in place and
    // appended once.
    char text[19];
    PutDigits(text, c.year, 4);
    text[4] = date_sep;
    PutDigits(text + 5, c.month, 2);
    text[7] = date_sep;
    PutDigits(text + 8, c.day, 2);
    text[10] = mid;
    PutDigits(text + 11, c.hour, 2);
    text[13] = ':';
    PutDigits(text + 14, c.minute, 2);
    text[16] = ':';
    PutDigits(text + 17, c.second, 2);
    out.append(text, sizeof text);
    return;
  }
  AppendDigits(out, c.year, 4);
  out.push_back(date_sep);
  AppendDigits(out, c.month, 2);
  out.push_back(date_sep);
  AppendDigits(out, c.day, 2);
  out.push_back(mid);
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
}

void AppendZone(std::string& out, int offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  int minutes = offset / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

Error ParseError(std::string_view value, std::string_view value_elem, std::string_view layout_elem) {
  std::string msg = "parsing time ";
  msg += Quote(value);
  msg += " as ";
  msg += Quote(kRFC3339Layout);
  msg += ": cannot parse ";
  msg += Quote(value_elem);
  msg += " as ";
  msg += Quote(layout_elem);
  return Error(std::move(msg));
}

Error RangeError(std::string_view value, std::string_view what) {
  std::string msg = "parsing time ";
  msg += Quote(value);
  msg += ": ";
  msg += what;
  msg += " out of range";
  return Error(std::move(msg));
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  int w = sizeof(buf);
  std::uint64_t u = static_cast<std::uint64_t>(ns_);
  bool neg = ns_ < 0;
  if (neg) u = 0 - u;
  auto frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      std::uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](std::uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec, int offset_seconds) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    std::int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    sec += carry;
    nsec -= carry * kNanosPerSecond;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second,
                     std::int64_t nanosecond, int offset_seconds) {
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  std::int64_t y = year + FloorDiv(m0, 12);
  int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  std::int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  std::int64_t secs = days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 +
                      second - offset_seconds;
  return FromUnix(secs, nanosecond, offset_seconds);
}

std::int64_t Time::UnixNano() const {
  std::uint64_t v = static_cast<std::uint64_t>(sec_) * static_cast<std::uint64_t>(kNanosPerSecond) +
                    static_cast<std::uint64_t>(nsec_);
  return static_cast<std::int64_t>(v);
}

std::int64_t Time::UnixMilli() const {
  std::uint64_t v = static_cast<std::uint64_t>(sec_) * 1000u + static_cast<std::uint64_t>(nsec_ / 1000000);
  return static_cast<std::int64_t>(v);
}

Time Time::Local() const {
  std::time_t secs = static_cast<std::time_t>(sec_);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return UTC();
  return In(static_cast<int>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  std::int64_t ns = d.Nanoseconds();
  std::int64_t dsec = ns / kNanosPerSecond;
  std::int64_t nsec = nsec_ + ns % kNanosPerSecond;
  return FromUnix(sec_ + dsec, nsec, offset_);
}

Duration Time::Sub(const Time& u) const {
  __int128 diff = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(diff));
}

Civil Time::Fields() const {
  std::int64_t local = sec_ + offset_;
  std::int64_t days = FloorDiv(local, kSecondsPerDay);
  std::int64_t rem = local - days * kSecondsPerDay;
  Ymd ymd = CivilFromDays(days);
  Civil c{};
  c.year = static_cast<int>(ymd.year);
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  c.yearday = static_cast<int>(days - DaysFromCivil(ymd.year, 1, 1)) + 1;
  return c;
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

Duration Since(const Time& t) { return Now().Sub(t); }

void AppendRFC3339Nano(std::string& out, const Time& t) {
  Civil c = t.Fields();
  AppendDateTime(out, c, '-', 'T');
  if (c.nanosecond != 0) {
    char frac[10];
    frac[0] = '.';
    int v = c.nanosecond;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 10;
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  }
  AppendZone(out, t.Offset());
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(36);
  AppendRFC3339Nano(out, t);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(26);
  AppendDateTime(out, t.Fields(), '-', 'T');
  AppendZone(out, t.Offset());
  return out;
}

Status ValidForJSON(const Time& t) {
  // The year of Fields() alone.
  const int year = static_cast<int>(CivilFromDays(FloorDiv(t.Unix() + t.Offset(), kSecondsPerDay)).year);
  if (year < 0 || year > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  return {};
}

std::string FormatLogStamp(const Time& t) {
  std::string out;
  out.reserve(19);
  AppendDateTime(out, t.UTC().Fields(), '/', ' ');
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  // Fixed-width fields first, in layout order, so the error names the first element that is off.
  struct Field {
    std::size_t pos;
    std::size_t len;
    std::string_view layout;
  };
  static constexpr Field kFields[] = {
      {0, 4, "2006"}, {4, 1, "-"},  {5, 2, "01"}, {7, 1, "-"},  {8, 2, "02"}, {10, 1, "T"},
      {11, 2, "15"},  {13, 1, ":"}, {14, 2, "04"}, {16, 1, ":"}, {17, 2, "05"},
  };
  for (const Field& f : kFields) {
    std::string_view rest = f.pos < s.size() ? s.substr(f.pos) : std::string_view();
    bool ok = s.size() >= f.pos + f.len;
    if (ok) {
      std::string_view part = s.substr(f.pos, f.len);
      ok = f.len == 1 ? part == f.layout : AllDigits(part);
    }
    if (!ok) return Fail(ParseError(text, rest, f.layout));
  }
  int year = Num(s.substr(0, 4));
  int month = Num(s.substr(5, 2));
  int day = Num(s.substr(8, 2));
  int hour = Num(s.substr(11, 2));
  int minute = Num(s.substr(14, 2));
  int second = Num(s.substr(17, 2));
  if (month < 1 || month > 12) return Fail(RangeError(text, "month"));
  if (day < 1 || day > DaysIn(month, year)) return Fail(RangeError(text, "day"));
  if (hour > 23) return Fail(RangeError(text, "hour"));
  if (minute > 59) return Fail(RangeError(text, "minute"));
  if (second > 59) return Fail(RangeError(text, "second"));
  s.remove_prefix(19);

  std::int64_t nsec = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nsec += (s[n] - '0') * scale;
      }
      ++n;
    }
    s.remove_prefix(n);
  }

  int offset = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    bool ok = s.size() >= 6 && (s[0] == '+' || s[0] == '-') && AllDigits(s.substr(1, 2)) &&
              s[3] == ':' && AllDigits(s.substr(4, 2));
    if (!ok) return Fail(ParseError(text, s, "Z07:00"));
    int oh = Num(s.substr(1, 2));
    int om = Num(s.substr(4, 2));
    if (oh > 23 || om > 59) return Fail(RangeError(text, "time zone offset"));
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
    s.remove_prefix(6);
  }
  if (!s.empty()) {
    std::string msg = "parsing time " + Quote(text) + ": extra text: " + Quote(s);
    return Fail(std::move(msg));
  }
  return Time::FromCivil(year, month, day, hour, minute, second, nsec, offset);
}

namespace {

// durationQuote is the time package's own quoting for its error texts (not strconv.Quote): `"`
// and `\` escaped, every byte of a control or non-ASCII character written as \xNN.
std::string durationQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

constexpr std::uint64_t kDurationLimit = std::uint64_t{1} << 63;

// durationUnit is the number of nanoseconds of a unit, or 0 for an unknown one.
std::uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // U+00B5, U+03BC
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + durationQuote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The integer part; more than 2^63 cannot be a duration of any unit.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kDurationLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kDurationLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 63 bits hold only stop adding precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kDurationLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kDurationLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s"
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + durationQuote(orig));
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = durationUnit(unit_name);
    if (unit == 0) {
      return Fail("time: unknown unit " + durationQuote(unit_name) + " in duration " +
                  durationQuote(orig));
    }
    if (v > kDurationLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return invalid();
    }
    d += v;
    if (d > kDurationLimit) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  if (d > kDurationLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace korvane::base
