/*
 * Pins down how instants and durations are built, normalised, formatted, parsed and compared,
 * using exact expected texts and counts. Most tests walk a table of cases: the input goes through
 * a constructor or parser, and the result is checked as seconds, nanoseconds, offset or text.
 * Parsed times are formatted again and printed durations are parsed again, so the two directions
 * must agree. The tests share no data and can run in any order, but the last one changes the
 * process-wide `TZ` variable and puts it back before it ends.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace korvane::base {
namespace {

TEST(TimeTest, ZeroTimeIsGoZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  // Ties the calendar arithmetic to the constant behind IsZero: converting year 1, January 1 must
  // give exactly -62135596800 seconds.
  EXPECT_TRUE(Time::FromCivil(1, 1, 1, 0, 0, 0, 0).IsZero());
  // The zero instant shown at another offset is still zero; one nanosecond later is not.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_FALSE(zero.Add(kNanosecond).IsZero());
  // The Unix epoch is not the zero time. Code that uses IsZero to mean "unset" therefore still
  // sees second 0 of 1970 as a real value.
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
}

TEST(TimeTest, FormatRFC3339Nano) {
  struct Case {
    Time t;
    std::string nano;
    std::string plain;
  };
  // Trailing fraction zeros go but leading ones stay: 50000000 ns prints ".05" and 120 ns prints
  // ".00000012". The offset shifts the displayed clock, not the instant, so 15:04:05Z reads
  // 08:04:05 at -07:00 and 20:34:05 at +05:30. For times before the epoch the nanoseconds still
  // count forward, so second -1 plus 999999999 ns is one nanosecond before 1970.
  const Case cases[] = {
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1136214245, 0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 500000000), "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 123456789), "2006-01-02T15:04:05.123456789Z",
       "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 1000), "2006-01-02T15:04:05.000001Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 1), "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 50000000), "2006-01-02T15:04:05.05Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 120), "2006-01-02T15:04:05.00000012Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245, 0, -7 * 3600), "2006-01-02T08:04:05-07:00",
       "2006-01-02T08:04:05-07:00"},
      {Time::FromUnix(1136214245, 10, 5 * 3600 + 1800), "2006-01-02T20:34:05.00000001+05:30",
       "2006-01-02T20:34:05+05:30"},
      {Time::FromUnix(-1, 999999999), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 0), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z"},
      {Time::FromCivil(1600, 3, 1, 0, 0, 0, 0), "1600-03-01T00:00:00Z", "1600-03-01T00:00:00Z"},
      // The years that four digits do not hold.
      {Time::FromCivil(0, 1, 1, 0, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {Time::FromCivil(-1, 12, 31, 23, 59, 59, 0), "-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      {Time::FromCivil(10000, 1, 1, 0, 0, 0, 7), "10000-01-01T00:00:00.000000007Z", "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
  }
  // The time carries a one-hour offset, under which the clock would read 16:04:05. Getting
  // 15:04:05 shows that the log stamp ignores the offset, and the 999 ns leave no trace.
  EXPECT_EQ(FormatLogStamp(Time::FromUnix(1136214245, 999, 3600)), "2006/01/02 15:04:05");
}

TEST(TimeTest, FromCivilNormalisesLikeGoDate) {
  EXPECT_EQ(FormatRFC3339(Time::FromCivil(2023, 13, 1, 0, 0, 0, 0)), "2024-01-01T00:00:00Z");
  // Month 0 is the month before January, so the year has to step back as well.
  EXPECT_EQ(FormatRFC3339(Time::FromCivil(2023, 0, 1, 0, 0, 0, 0)), "2022-12-01T00:00:00Z");
  // 2023 is not a leap year, so day 29 of February is one day past the 28th and rolls into March.
  // ParseRFC3339 rejects the same date instead of rolling it.
  EXPECT_EQ(FormatRFC3339(Time::FromCivil(2023, 2, 29, 0, 0, 0, 0)), "2023-03-01T00:00:00Z");
  // One second below zero must borrow through minute, hour, day, month and year.
  EXPECT_EQ(FormatRFC3339(Time::FromCivil(2023, 1, 1, 0, 0, -1, 0)), "2022-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromCivil(2023, 1, 1, 0, 0, 0, -1)),
            "2022-12-31T23:59:59.999999999Z");
  // The fields are wall-clock values in the given zone, so the offset is subtracted to reach the
  // instant: 08:04:05 at -7 h is 15:04:05 UTC.
  EXPECT_EQ(Time::FromCivil(2006, 1, 2, 8, 4, 5, 0, -7 * 3600).Unix(), 1136214245);
  Civil c = Time::FromUnix(1136214245, 7).Fields();
  EXPECT_EQ(c.weekday, 1);  // Monday
  EXPECT_EQ(c.yearday, 2);
  EXPECT_EQ(c.nanosecond, 7);
}

TEST(TimeTest, ParseRFC3339AcceptsGoForms) {
  struct Case {
    std::string in;
    std::int64_t unix;
    int nsec;
    int offset;
    std::string back;  // FormatRFC3339Nano of the result
  };
  // `unix` is the UTC second after the offset is taken off, so the three spellings of 15:04:05Z,
  // 08:04:05-07:00 and 20:34:05+05:30 share one value. Digits past the ninth are cut, and a zero
  // offset of either sign is written back as "Z". Year 0 counts as a leap year: it starts 31622400
  // seconds, or 366 days, before year 1.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000, 0, "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.123456789Z", 1136214245, 123456789, 0, "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.1234567891234Z", 1136214245, 123456789, 0,
       "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.000Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T08:04:05-07:00", 1136214245, 0, -25200, "2006-01-02T08:04:05-07:00"},
      {"2006-01-02T20:34:05+05:30", 1136214245, 0, 19800, "2006-01-02T20:34:05+05:30"},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+23:59", 253402300799 - 86340, 999999999, 86340,
       "9999-12-31T23:59:59.999999999+23:59"},
  };
  for (const Case& c : cases) {
    auto r = ParseRFC3339(c.in);
    // Must be an ASSERT: the lines below read the value through `r`, which holds one only on
    // success.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->Unix(), c.unix) << c.in;
    EXPECT_EQ(r->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(r->Offset(), c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*r), c.back) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // 01:00 at +01:00 is midnight UTC, so this is the zero instant even though its offset is not 0.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T01:00:00+01:00")->IsZero());
}

TEST(TimeTest, ParseRFC3339Rejects) {
  struct Case {
    std::string in;
    std::string message;  // empty: only that it fails
  };
  // Three error shapes are pinned. A syntax mismatch quotes the layout, the text left over and the
  // layout element expected there, so "2006-01-02" fails with "" against "T". A field that reads
  // as a number but is too large names only that field. Text after a complete time is reported as
  // extra.
  const Case cases[] = {
      {"", "parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\""},
      {"bad", "parsing time \"bad\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"bad\" as \"2006\""},
      {"2006-01-02", "parsing time \"2006-01-02\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
      {"2006-01-02T15:04:05", "parsing time \"2006-01-02T15:04:05\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"Z07:00\""},
      {"2006-13-02T15:04:05Z", "parsing time \"2006-13-02T15:04:05Z\": month out of range"},
      {"2023-02-29T15:04:05Z", "parsing time \"2023-02-29T15:04:05Z\": day out of range"},
      {"2006-01-02T24:00:00Z", "parsing time \"2006-01-02T24:00:00Z\": hour out of range"},
      {"2006-01-02T15:04:60Z", "parsing time \"2006-01-02T15:04:60Z\": second out of range"},
      {"2006-01-02T15:04:05Zjunk", "parsing time \"2006-01-02T15:04:05Zjunk\": extra text: \"junk\""},
      {"2006-01-02 15:04:05Z", ""},
      {"2006-01-02t15:04:05Z", ""},
      {"2006-01-02T15:04:05z", ""},
      {"2006-01-02T5:04:05Z", ""},
      {"2006-01-02T15:04:05,5Z", ""},
      {"2006-01-02T15:04:05.Z", ""},
      {"2006-01-02T15:04:05+0700", ""},
      {"2006-01-02T15:04:05+24:00", ""},
      {"2006-01-02T15:04:05+07:60", ""},
      {"+2006-01-02T15:04:05Z", ""},
      {"12006-01-02T15:04:05Z", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    // Rows with an empty message fix only the rejection, so the wording of those errors can change
    // without breaking the test.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(TimeTest, JSONYearRange) {
  EXPECT_TRUE(ValidForJSON(Time()).has_value());
  EXPECT_TRUE(ValidForJSON(Time::FromCivil(0, 1, 1, 0, 0, 0, 0)).has_value());
  EXPECT_TRUE(ValidForJSON(Time::FromCivil(9999, 12, 31, 23, 59, 59, 0)).has_value());
  auto over = ValidForJSON(Time::FromCivil(10000, 1, 1, 0, 0, 0, 0));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_FALSE(ValidForJSON(Time::FromCivil(-1, 12, 31, 0, 0, 0, 0)).has_value());
  // The year is the one in the time's own offset.
  EXPECT_FALSE(ValidForJSON(Time::FromCivil(9999, 12, 31, 23, 0, 0, 0).In(3600)).has_value());
  // Stepping one hour west turns 00:30 on the first day of year 10000 into 23:30 on the last day
  // of 9999, which fits in four digits.
  EXPECT_TRUE(ValidForJSON(Time::FromCivil(10000, 1, 1, 0, 30, 0, 0).In(-3600)).has_value());
  // The same shift at the lower end moves the displayed year from 0 to -1, so the check must fail.
  EXPECT_FALSE(ValidForJSON(Time::FromCivil(0, 1, 1, 0, 30, 0, 0).In(-3600)).has_value());
  // The last nanosecond before year 0 and the first of year 10000.
  EXPECT_FALSE(ValidForJSON(Time::FromCivil(-1, 12, 31, 23, 59, 59, 999999999)).has_value());
  EXPECT_TRUE(ValidForJSON(Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999)).has_value());
}

TEST(TimeTest, ArithmeticAndComparison) {
  Time t = Time::FromUnix(100, 900000000);
  // The nanoseconds overflow and must carry: 900000000 + 200000000 gives one more second and
  // 100000000 left.
  Time u = t.Add(kMillisecond * 200);
  EXPECT_EQ(u.Unix(), 101);
  EXPECT_EQ(u.Nanosecond(), 100000000);
  EXPECT_EQ(u.Sub(t), kMillisecond * 200);
  // The seconds and nanoseconds differ in opposite directions here: -1 s plus 800000000 ns makes
  // -200 ms.
  EXPECT_EQ(t.Sub(u), -kMillisecond * 200);
  Time back = u.Add(-kSecond * 2);
  EXPECT_EQ(back.Unix(), 99);
  EXPECT_EQ(back.Nanosecond(), 100000000);
  EXPECT_TRUE(t.Before(u));
  EXPECT_TRUE(u.After(t));
  // Before is strict, so a time does not come before itself.
  EXPECT_FALSE(t.Before(t));
  // Equal compares the instant; == also the offset.
  EXPECT_TRUE(t.Equal(t.In(3600)));
  EXPECT_FALSE(t == t.In(3600));
  EXPECT_EQ(t.UnixNano(), 100900000000);
  EXPECT_EQ(t.UnixMilli(), 100900);
  // A negative count is split by rounding the seconds down, not toward zero. This keeps the
  // nanosecond part within 0..999999999, which Before relies on when the seconds are equal.
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999999999);
  // Sub saturates instead of wrapping.
  Duration huge = Time::FromCivil(9999, 1, 1, 0, 0, 0, 0).Sub(Time());
  // The span is nearly ten thousand years, while 64-bit nanoseconds reach only about 292, so the
  // result is held at the limit. The next check does the same for the negative limit.
  EXPECT_EQ(huge.Nanoseconds(), INT64_MAX);
  EXPECT_EQ(Time().Sub(Time::FromCivil(9999, 1, 1, 0, 0, 0, 0)).Nanoseconds(), INT64_MIN);
  EXPECT_DOUBLE_EQ((kMillisecond * 1500).Seconds(), 1.5);
  EXPECT_EQ((kSecond * 3).Milliseconds(), 3000);
}

TEST(TimeTest, DurationStringMatchesGo) {
  struct Case {
    Duration d;
    std::string out;
  };
  // Below one second the unit shrinks to ms, µs or ns; from one minute up, the smaller units are
  // written even when zero, as in "24h0m0s". \xC2\xB5 is the micro sign in UTF-8. INT64_MIN has no
  // positive counterpart in 64 signed bits, so its magnitude cannot be obtained by plain signed
  // negation.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1100), "1.1\xC2\xB5s"},
      {kMicrosecond * 250, "250\xC2\xB5s"},
      {kMillisecond * 2200, "2.2s"},
      {kMillisecond * 1500 / 1000, "1.5ms"},
      {kHour * 24, "24h0m0s"},
      {kMinute * 61 + kSecond * 5 + kMillisecond * 500, "1h1m5.5s"},
      {-kMinute * 3, "-3m0s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.String(), c.out);
}

TEST(TimeTest, ParseDurationAcceptsGoForms) {
  struct Case {
    std::string_view in;
    std::int64_t ns;
  };
  // Units may come in any order, and digits may be absent on one side of the point. 2^53 + 1 ns
  // has no exact double, so whole numbers need integer arithmetic. The 0.333...h row falls a hair
  // short of 20 minutes, yet must give 1200000000000 ns, where plain truncation would give one
  // less. A magnitude of 2^63 is accepted only with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSecond.Nanoseconds()},
      {"+5s", 5 * kSecond.Nanoseconds()},
      {"-5s", -5 * kSecond.Nanoseconds()},
      {"0s", 0},
      {"5.6s", 5600 * kMillisecond.Nanoseconds()},
      {"5.s", 5 * kSecond.Nanoseconds()},
      {".5s", 500 * kMillisecond.Nanoseconds()},
      {"100.00100s", 100001 * kMillisecond.Nanoseconds()},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},  // U+00B5 micro sign
      {"12\xCE\xBCs", 12000},  // U+03BC Greek mu
      {"13ms", 13 * kMillisecond.Nanoseconds()},
      {"15m", 15 * kMinute.Nanoseconds()},
      {"16h", 16 * kHour.Nanoseconds()},
      {"10.5s4m", (4 * kMinute + 10 * kSecond + 500 * kMillisecond).Nanoseconds()},
      {"-2m3.4s", -(2 * kMinute + 3 * kSecond + 400 * kMillisecond).Nanoseconds()},
      {"1h2m3s4ms5us6ns", 3723004005006},
      // Fractions beyond nine digits, and beyond what 63 bits hold, lose only precision.
      {"0.3333333333333333333h", 20 * kMinute.Nanoseconds()},
      {"0.100000000000000000000h", 6 * kMinute.Nanoseconds()},
      {"0.830103483285477580700h", (49 * kMinute + 48 * kSecond).Nanoseconds() + 372539827},
      {"9007199254740993ns", (std::int64_t{1} << 53) + 1},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-9223372036854775.808us", INT64_MIN},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->Nanoseconds(), c.ns) << c.in;
  }
  // What String writes reads back.
  for (std::int64_t ns : {std::int64_t{1}, std::int64_t{1500}, std::int64_t{3723004005006},
                          INT64_MAX, INT64_MIN, std::int64_t{-90061000000000}}) {
    // 1500 ns prints with the micro sign, so the parser must accept that spelling, and
    // -90061000000000 ns passes through "-25h1m1s". The two limits show that no precision is lost
    // at either end.
    Result<Duration> d = ParseDuration(Duration(ns).String());
    ASSERT_TRUE(d.has_value()) << ns;
    EXPECT_EQ(d->Nanoseconds(), ns);
  }
}

TEST(TimeTest, ParseDurationErrorsMatchGo) {
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  // Only a lone "0" may omit its unit, so "00" fails. A unit's name includes whatever follows the
  // number, even a space, hence "s " in the error. Overflow is checked on the scaled value, as
  // 3000000h is about 1.08e19 ns, and on the running sum: 9223372036854ms775us808ns has parts that
  // fit but totals 2^63.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      // The time package's own quoting: every byte of a control or non-ASCII character as \xNN.
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"\xEF\xBF\xBD hello \"x\"", "time: invalid duration \"\\xef\\xbf\\xbd hello \\\"x\\\"\""},
      {"1\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      // Overflow.
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775810ns", "time: invalid duration \"9223372036854775810ns\""},
      {"99999999999999999999ns", "time: invalid duration \"99999999999999999999ns\""},
      {"9223372036854776us", "time: invalid duration \"9223372036854776us\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.message) << c.in;
  }
}

TEST(TimeTest, NowAndLocal) {
  Time a = Now();
  Time b = Now();
  EXPECT_EQ(a.Offset(), 0);
  // Equal readings are allowed, since both calls may see the same clock value.
  EXPECT_FALSE(b.Before(a));
  // Rules out a reading still near the epoch or at the zero time.
  EXPECT_GT(a.Unix(), 1600000000);
  // Local uses the zone's offset at that instant.
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may stop being valid once setenv replaces the variable.
  std::string saved = old ? old : "";
  // POSIX zone strings count hours west of UTC, so "UTC-3" lies three hours east and gives an
  // offset of +10800 seconds.
  setenv("TZ", "UTC-3", 1);
  // Makes the C library reread `TZ` before the conversion that depends on it.
  tzset();
  Time local = Time::FromUnix(0, 0).Local();
  // EXPECT rather than ASSERT: a failed ASSERT would return at once and leave the changed `TZ` in
  // place for later tests.
  EXPECT_EQ(local.Offset(), 3 * 3600);
  EXPECT_EQ(FormatRFC3339(local), "1970-01-01T03:00:00+03:00");
  // `old` serves only as a null check here. An unset variable is removed again, not left set to an
  // empty string.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace korvane::base
