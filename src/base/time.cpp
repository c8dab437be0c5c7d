/*
 * Converts between seconds since 1970, calendar fields and text, and does the arithmetic on times
 * and durations. A time is held as UTC seconds, nanoseconds and a zone offset; FromUnix brings the
 * nanoseconds into 0 to 999999999, and FromCivil, Add and Now go through it. Formatting adds the
 * offset, splits the sum into days and seconds of the day, and turns the days into a date. Time
 * parsing checks the text's shape, then its ranges, and hands the fields to FromCivil. Duration
 * parsing works on unsigned magnitudes and applies the sign last.
 */
#include "base/time.h"

#include <array>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/format.h"

namespace korvane::base {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day falls at their end: January and February
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years and keeps yoe
  // within 0 to 399: year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // March is month 0 here, and (153 * month + 2) / 5 is the number of days before it: April gives
  // 155 / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Ymd {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, again in years that begin in March; January and February get their
// calendar year back at the end.
constexpr Ymd CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. For 1970-01-01 doe is 135080, so (135080 - 92
  // + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);

// The local seconds (Unix time plus zone offset) of 0000-01-01T00:00:00 and 10000-01-01T00:00:00:
// the times between them are those whose year JSON can carry.
constexpr std::int64_t kYear0Local = DaysFromCivil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kYear10000Local = DaysFromCivil(10000, 1, 1) * kSecondsPerDay;

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysIn(int month, std::int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Division in C++ rounds toward zero, which would put the second before 1970 on day 0. Rounding
// down gives day -1 and leaves 86399 as the second of that day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Pads to `width` digits, not counting the minus sign: -5 at width 4 becomes "-0005". Negating as
// unsigned also works for the smallest int64.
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

// The two digits of every value 0-99, so a field is one table read and one two-byte store.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int v = 0; v < 100; ++v) {
    t[2 * v] = static_cast<char>('0' + v / 10);
    t[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// Writes v (0 <= v < 100) as two digits at d.
void PutTwoDigits(char* d, int v) { std::memcpy(d, &kDigitPairs[2 * v], 2); }

bool FourDigitYear(const Civil& c) { return c.year >= 0 && c.year <= 9999; }

// Writes the 19 characters of a date and time of a four-digit year at d.
void PutDateTime(char* d, const Civil& c, char date_sep, char mid) {
  PutTwoDigits(d, c.year / 100);
  PutTwoDigits(d + 2, c.year % 100);
  d[4] = date_sep;
  PutTwoDigits(d + 5, c.month);
  d[7] = date_sep;
  PutTwoDigits(d + 8, c.day);
  d[10] = mid;
  PutTwoDigits(d + 11, c.hour);
  d[13] = ':';
  PutTwoDigits(d + 14, c.minute);
  d[16] = ':';
  PutTwoDigits(d + 17, c.second);
}
constexpr std::size_t kDateTimeSize = 19;

// Writes the fraction of a second (0 <= nanos < 10^9) as '.' and up to nine digits, trailing zeros
// dropped, at d, and returns its size: 0 for a whole second.
std::size_t PutFraction(char* d, int nanos) {
  if (nanos == 0) return 0;
  d[0] = '.';
  // Pairs are cut from the top: 123456789 gives 12, 34, 56, 78 and then 9. All ten characters are
  // written before zeros are dropped, so `d` needs room for ten even if the result is ".5".
  PutTwoDigits(d + 1, nanos / 10000000);
  PutTwoDigits(d + 3, nanos / 100000 % 100);
  PutTwoDigits(d + 5, nanos / 1000 % 100);
  PutTwoDigits(d + 7, nanos / 10 % 100);
  d[9] = static_cast<char>('0' + nanos % 10);
  std::size_t n = 10;
  while (d[n - 1] == '0') --n;
  return n;
}
constexpr std::size_t kMaxFractionSize = 10;

// The calendar and clock fields of `local` seconds (Unix time plus zone offset), all of Civil but
// the weekday and the day of the year.
Civil DateAndClock(std::int64_t local, int nanosecond) {
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t rem = local - days * kSecondsPerDay;
  const Ymd ymd = CivilFromDays(days);
  Civil c{};
  c.year = static_cast<int>(ymd.year);
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanosecond;
  return c;
}

void AppendDateTime(std::string& out, const Civil& c, char date_sep, char mid) {
  if (FourDigitYear(c)) {
    // Every event and log line carries a time: the common year's text is laid out in place and
    // appended once.
    char text[kDateTimeSize];
    PutDateTime(text, c, date_sep, mid);
    out.append(text, sizeof text);
    return;
  }
  // Years outside 0 to 9999 do not fit the fixed layout: 10000 takes five digits.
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
  // Seconds that do not make a whole minute are dropped. An offset of -19800 is -330 minutes and
  // prints as "-05:30".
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

// Does no checks of its own: callers pass two or four characters that AllDigits has accepted, so
// the int cannot overflow.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// The text is written backwards from the end of the buffer, smallest unit first, so its length
// need not be known beforehand. The longest result, "-2562047h47m16.854775808s", takes 25 of the
// 32 bytes.
std::string Duration::String() const {
  char buf[32];
  int w = sizeof(buf);
  std::uint64_t u = static_cast<std::uint64_t>(ns_);
  bool neg = ns_ < 0;
  if (neg) u = 0 - u;
  // Writes the lowest `prec` digits without trailing zeros, and the point if a digit was written,
  // then returns what lies above them. For 1500 and prec 3 it writes ".5" and returns 1.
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
    // From one second up, seconds are printed even when zero, and minutes and hours once they are
    // reached: 5400 seconds gives "1h30m0s".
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
  // A nanosecond part out of range is carried into the seconds, rounding down: 0 s and -1 ns
  // become -1 s and 999999999 ns.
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
  // Months out of range roll over into the year: month 13 of 2023 is January 2024, and month 0 is
  // December 2022.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  std::int64_t y = year + FloorDiv(m0, 12);
  int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  // The day is added to the first of the month, so day 0 is the last day of the month before.
  // Clock fields out of range carry over through the sum below, and the offset is subtracted there
  // because the fields are local time.
  std::int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  std::int64_t secs = days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 +
                      second - offset_seconds;
  return FromUnix(secs, nanosecond, offset_seconds);
}

std::int64_t Time::UnixNano() const {
  // Unsigned arithmetic wraps where signed overflow would be undefined. The result is exact for
  // roughly the years 1678 to 2261; times far outside them give a wrapped value.
  std::uint64_t v = static_cast<std::uint64_t>(sec_) * static_cast<std::uint64_t>(kNanosPerSecond) +
                    static_cast<std::uint64_t>(nsec_);
  return static_cast<std::int64_t>(v);
}

std::int64_t Time::UnixMilli() const {
  // nsec_ counts forward from sec_, so times before 1970 round down: -1 s and 999999999 ns give
  // -1000 + 999 = -1.
  std::uint64_t v = static_cast<std::uint64_t>(sec_) * 1000u + static_cast<std::uint64_t>(nsec_ / 1000000);
  return static_cast<std::int64_t>(v);
}

Time Time::Local() const {
  std::time_t secs = static_cast<std::time_t>(sec_);
  std::tm tm{};
  // The offset is the one in force at this instant, so it can differ between summer and winter. A
  // time localtime_r cannot represent falls back to UTC.
  if (localtime_r(&secs, &tm) == nullptr) return UTC();
  return In(static_cast<int>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  std::int64_t ns = d.Nanoseconds();
  // Splitting the duration first keeps the nanosecond sum between -999999999 and 1999999998, and
  // FromUnix carries the rest into the seconds.
  std::int64_t dsec = ns / kNanosPerSecond;
  std::int64_t nsec = nsec_ + ns % kNanosPerSecond;
  return FromUnix(sec_ + dsec, nsec, offset_);
}

Duration Time::Sub(const Time& u) const {
  // The 128-bit product cannot overflow; the result is then clamped to the int64 range, about 292
  // years either way. Offsets play no part.
  __int128 diff = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(diff));
}

Civil Time::Fields() const {
  const std::int64_t local = sec_ + offset_;
  Civil c = DateAndClock(local, nsec_);
  // The weekday sum adds 7 because % keeps the sign of a negative day: day -1 gives (-1 + 7 + 4) %
  // 7 = 3, a Wednesday.
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  c.yearday = static_cast<int>(days - DaysFromCivil(CivilFromDays(days).year, 1, 1)) + 1;
  return c;
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

// Both ends come from the wall clock, so the result can be negative after the clock is set back.
Duration Since(const Time& t) { return Now().Sub(t); }

void AppendRFC3339Nano(std::string& out, const Time& t) {
  const Civil c = DateAndClock(t.Unix() + t.Offset(), t.Nanosecond());
  if (FourDigitYear(c) && t.Offset() == 0) {
    // Every event carries a UTC time: its whole text is laid out in place and appended once.
    char text[kDateTimeSize + kMaxFractionSize + 1];
    PutDateTime(text, c, '-', 'T');
    std::size_t n = kDateTimeSize + PutFraction(text + kDateTimeSize, c.nanosecond);
    text[n++] = 'Z';
    out.append(text, n);
    return;
  }
  AppendDateTime(out, c, '-', 'T');
  char frac[kMaxFractionSize];
  const std::size_t frac_size = PutFraction(frac, c.nanosecond);
  out.append(frac, frac_size);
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
  // A time of the years 0-9999 is told by its seconds alone, with no calendar worked out; for
  // another the year is worked out as Fields() does.
  const std::int64_t local = t.Unix() + t.Offset();
  if (local >= kYear0Local && local < kYear10000Local) return {};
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
    // The error quotes everything from the failing field onward, or an empty text when the input
    // ends before it.
    std::string_view rest = f.pos < s.size() ? s.substr(f.pos) : std::string_view();
    bool ok = s.size() >= f.pos + f.len;
    if (ok) {
      std::string_view part = s.substr(f.pos, f.len);
      // One-character fields are separators and must match exactly, so a lower-case 't' is
      // refused; the others need digits.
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
  // The month is checked before the day because DaysIn uses it as an index into its table.
  if (month < 1 || month > 12) return Fail(RangeError(text, "month"));
  if (day < 1 || day > DaysIn(month, year)) return Fail(RangeError(text, "day"));
  if (hour > 23) return Fail(RangeError(text, "hour"));
  if (minute > 59) return Fail(RangeError(text, "minute"));
  if (second > 59) return Fail(RangeError(text, "second"));
  s.remove_prefix(19);

  std::int64_t nsec = 0;
  // A point with no digit after it is left in place, and the zone check below then reports it.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Nine digits count and later ones are read but dropped, without rounding: ".25" gives 2 *
      // 100000000 + 5 * 10000000 = 250000000.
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

// 2^63 is one more than the largest positive duration but the magnitude of the smallest negative
// one, so it is allowed until the sign is looked at.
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

// Adds up pairs of number and unit in nanoseconds: "1h30m" takes two passes, 3600000000000 and
// then 1800000000000. Units may come in any order, and one leading sign covers the whole text.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + durationQuote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The integer part; more than 2^63 cannot be a duration of any unit.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying so that v * 10 cannot wrap; the test after the addition catches
      // the last digit.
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
        // Digits past the limit are still consumed, so that the unit is found after them.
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
    // The unit runs up to the next digit or point; a space would count as part of its name and
    // make it unknown.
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
    // For "1.5h", f is 5 and scale 10, so 5 * (3600000000000 / 10) = 1800000000000 is added to the
    // whole hour.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return invalid();
    }
    d += v;
    if (d > kDurationLimit) return invalid();
  }
  // Exactly 2^63 is accepted with a minus sign, as the smallest int64, and refused on the next
  // line without one.
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  if (d > kDurationLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace korvane::base
