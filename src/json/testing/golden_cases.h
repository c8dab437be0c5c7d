// The writer's golden table: the exact text the node writes for strings and numbers. Shared by the
// tests of every package that writes JSON (events, audit lines, telemetry) so the cases live in one
// place.
#ifndef KORVANE_JSON_TESTING_GOLDEN_CASES_H_
#define KORVANE_JSON_TESTING_GOLDEN_CASES_H_

#include <string_view>

namespace korvane::json::testing {

using namespace std::string_view_literals;

// A string value and the JSON text (quotes included) it is written as.
struct StringCase {
  std::string_view name;
  std::string_view input;
  std::string_view want;
};

inline constexpr StringCase kStringCases[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain", "hello world"sv, R"("hello world")"sv},
    {"quote and backslash", "a\"b\\c"sv, R"("a\"b\\c")"sv},
    {"slash kept", "a/b"sv, R"("a/b")"sv},
    {"short control escapes", "\b\f\n\r\t"sv, R"("\b\f\n\r\t")"sv},
    {"nul", "\x00"sv, R"("\u0000")"sv},
    {"other controls", "\x01" "\x0b" "\x1f"sv, R"("\u0001\u000b\u001f")"sv},
    {"space kept", " "sv, R"(" ")"sv},
    {"del kept", "\x7f"sv, "\"\x7f\""sv},
    {"html characters", "<a href=\"x\">&</a>"sv, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"sv},
    {"line and paragraph separators", "a\u2028b\u2029c"sv, R"("a\u2028b\u2029c")"sv},
    {"neighbour of the separators kept", "\u2027\u202a"sv, "\"\u2027\u202a\""sv},
    {"two-byte utf-8 kept", "caf\u00e9"sv, "\"caf\u00e9\""sv},
    {"three-byte utf-8 kept", "\u65e5\u672c"sv, "\"\u65e5\u672c\""sv},
    {"four-byte utf-8 kept", "\U0001F600"sv, "\"\U0001F600\""sv},
    {"replacement character kept", "\ufffd"sv, "\"\ufffd\""sv},
    {"invalid byte", "a\xff" "b"sv, R"("a\ufffdb")"sv},
    {"lone continuation byte", "\x80"sv, R"("\ufffd")"sv},
    {"truncated two-byte", "a\xc3"sv, R"("a\ufffd")"sv},
    {"truncated three-byte is two bad bytes", "\xe2\x82" "x"sv, R"("\ufffd\ufffdx")"sv},
    {"overlong slash", "\xc0\xaf"sv, R"("\ufffd\ufffd")"sv},
    {"encoded surrogate", "\xed\xa0\x80"sv, R"("\ufffd\ufffd\ufffd")"sv},
    {"above U+10FFFF", "\xf4\x90\x80\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd")"sv},
    {"invalid among escapes", "<\xfe>"sv, R"("\u003c\ufffd\u003e")"sv},
};

// A 64-bit float and the number text it is written as.
struct NumberCase {
  std::string_view name;
  double input;
  std::string_view want;
};

inline constexpr NumberCase kNumberCases[] = {
    {"zero", 0.0, "0"sv},
    {"negative zero", -0.0, "-0"sv},
    {"one", 1.0, "1"sv},
    {"hundred", 100.0, "100"sv},
    {"million", 1e6, "1000000"sv},
    {"negative fraction", -2.5, "-2.5"sv},
    {"sum of tenths", 0.1 + 0.2, "0.30000000000000004"sv},
    {"small plain fraction", 1.2345e-5, "0.000012345"sv},
    {"smallest plain", 1e-6, "0.000001"sv},
    {"below plain range", 1e-7, "1e-7"sv},
    {"negative below plain range", -1.5e-10, "-1.5e-10"sv},
    {"largest power of ten in plain", 1e20, "100000000000000000000"sv},
    {"just below exponent range", 9.999999999999999e20, "999999999999999900000"sv},
    {"exponent range starts", 1e21, "1e+21"sv},
    {"big integer float", 12345678901234567890.0, "12345678901234567000"sv},
    {"smallest subnormal", 5e-324, "5e-324"sv},
    {"largest finite", 1.7976931348623157e308, "1.7976931348623157e+308"sv},
    {"fraction with integer part", 123456789.125, "123456789.125"sv},
    {"latency", 0.842, "0.842"sv},
};

}  // namespace korvane::json::testing

#endif  // KORVANE_JSON_TESTING_GOLDEN_CASES_H_
