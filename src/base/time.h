// time.h: instants and durations with Go's time semantics: a `Time` is an instant to the
// nanosecond plus the zone offset it is shown in, written and read as RFC 3339; a `Duration` is a
// signed count of nanoseconds that prints the way Go's Duration.String does ("24h0m0s", "1.5ms").
//
// Calendar arithmetic is proleptic Gregorian computed here (no timegm), valid for years 0-9999 and
// well beyond.
#ifndef KORVANE_BASE_TIME_H_
#define KORVANE_BASE_TIME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

// Duration is a signed number of nanoseconds (Go's time.Duration).
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t ns) : ns_(ns) {}

  constexpr std::int64_t Nanoseconds() const { return ns_; }
  constexpr std::int64_t Microseconds() const { return ns_ / 1000; }
  constexpr std::int64_t Milliseconds() const { return ns_ / 1000000; }
  // Seconds as a floating-point number, fraction included.
  constexpr double Seconds() const {
    return static_cast<double>(ns_ / 1000000000) +
           static_cast<double>(ns_ % 1000000000) / 1e9;
  }
  // The Go form: "1h2m3.5s", "0s", "1.5ms", "250µs", "7ns", with a leading "-" when negative.
  std::string String() const;

  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(std::int64_t n) const { return Duration(ns_ * n); }
  constexpr Duration operator/(std::int64_t n) const { return Duration(ns_ / n); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }
  constexpr auto operator<=>(const Duration&) const = default;

 private:
  std::int64_t ns_ = 0;
};

constexpr Duration operator*(std::int64_t n, Duration d) { return d * n; }

// ParseDuration reads a duration as Go's time.ParseDuration: an optional sign, then one or more
// decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs" or "μs", "ms", "s",
// "m", "h"), such as "300ms", "-1.5h" or "2h45m"; a lone "0" (signed or not) needs no unit. A
// value beyond the Duration range fails. Errors carry Go's texts: "time: invalid duration \"x\"",
// "time: missing unit in duration \"1\"", "time: unknown unit \"d\" in duration \"1d\"".
Result<Duration> ParseDuration(std::string_view text);

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * 1000000000LL};
inline constexpr Duration kHour{3600 * 1000000000LL};

// The calendar fields of a Time in its own zone offset.
struct Civil {
  int year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
  int nanosecond;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
};

// Time is an instant with nanosecond precision and the zone offset (seconds east of UTC) it is
// shown in. A default-constructed Time is Go's zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  constexpr Time() = default;

  // The instant `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z (`nsec` may lie
  // outside 0..999999999; it is normalised), shown at offset `offset_seconds`.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec, int offset_seconds = 0);
  static Time FromUnixNano(std::int64_t ns) { return FromUnix(0, ns); }

  // The instant at the given wall-clock fields in a zone `offset_seconds` east of UTC. Fields
  // outside their ranges are normalised as Go's time.Date does (month 13 is January next year).
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        std::int64_t nanosecond, int offset_seconds = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  std::int64_t Unix() const { return sec_; }
  // Nanoseconds since the epoch; outside about years 1678-2262 the value wraps (as in Go).
  std::int64_t UnixNano() const;
  std::int64_t UnixMilli() const;
  int Nanosecond() const { return nsec_; }
  int Offset() const { return offset_; }

  Time UTC() const { return In(0); }
  // The same instant at the system time zone's offset for that instant (localtime_r).
  Time Local() const;
  Time In(int offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }

  Time Add(Duration d) const;
  // The duration from `u` to this time, saturated to the Duration range.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const {
    return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_);
  }
  bool After(const Time& u) const { return u.Before(*this); }
  // Equal compares instants; operator== also compares the zone offset.
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool operator==(const Time&) const = default;

  Civil Fields() const;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// Now is the current time from the realtime clock, in UTC (call Local() for the system zone).
Time Now();

// Since is Now().Sub(t).
Duration Since(const Time& t);

// FormatRFC3339Nano writes Go's time.RFC3339Nano form: "2006-01-02T15:04:05.999999999Z07:00" with
// trailing fraction zeros dropped, no fraction at all when it is zero, and "Z" for offset 0.
std::string FormatRFC3339Nano(const Time& t);
void AppendRFC3339Nano(std::string& out, const Time& t);

// FormatRFC3339 writes "2006-01-02T15:04:05Z07:00" (no fraction).
std::string FormatRFC3339(const Time& t);

// ValidForJSON fails with "Time.MarshalJSON: year outside of range [0,9999]" when the year of `t`
// in its own offset cannot be written as four digits; JSON writers check it before formatting.
Status ValidForJSON(const Time& t);

// ParseRFC3339 reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)" as Go's time.Parse with
// time.RFC3339 does for well-formed RFC 3339 text: "T" and "Z" upper-case, one or more fraction
// digits (beyond nine truncated), years 0000-9999, fields range-checked, offsets below 24h. The
// result keeps the parsed offset. Fails with a "parsing time ..." error.
Result<Time> ParseRFC3339(std::string_view text);

// FormatLogStamp writes "2006/01/02 15:04:05" for `t` in UTC.
std::string FormatLogStamp(const Time& t);

}  // namespace korvane::base

#endif  // KORVANE_BASE_TIME_H_
