/*
 * Checks scalar typing through ResolvePlain and Resolve, the older boolean spellings, and the
 * printing of doubles. Tables of text and expected result cover the boundaries between types, and
 * separate cases check the stored values and exact error messages. Nodes are built by hand with a
 * small helper, so the YAML parser takes no part.
 */
#include "yaml/resolve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::yaml {
namespace {

// Near misses stand beside accepted spellings to pin the boundaries: nULL and tRUE are strings
// because case variants are listed, not folded, and 08 is a float because it fails as octal. Dates
// that do not exist, such as 2024-02-30, fall back to strings.
TEST(ResolveTest, PlainScalarTypes) {
  struct Case {
    const char* text;
    Type type;
  } cases[] = {
      {"", Type::kNull},          {"~", Type::kNull},          {"null", Type::kNull},
      {"Null", Type::kNull},      {"NULL", Type::kNull},       {"nULL", Type::kString},
      {"true", Type::kBool},      {"True", Type::kBool},       {"TRUE", Type::kBool},
      {"false", Type::kBool},     {"False", Type::kBool},      {"FALSE", Type::kBool},
      {"tRUE", Type::kString},    {"yes", Type::kString},      {"no", Type::kString},
      {"on", Type::kString},      {"off", Type::kString},      {"y", Type::kString},
      {"0", Type::kInt},          {"-12", Type::kInt},         {"+7", Type::kInt},
      {"1_000", Type::kInt},      {"0x1F", Type::kInt},        {"0o17", Type::kInt},
      {"017", Type::kInt},        {"0b101", Type::kInt},       {"-0x10", Type::kInt},
      {"18446744073709551615", Type::kInt},
      {"1.5", Type::kFloat},      {".5", Type::kFloat},        {"-.5", Type::kFloat},
      {"1e3", Type::kFloat},      {"1.", Type::kFloat},        {"08", Type::kFloat},
      {"1_000.5", Type::kFloat},  {".inf", Type::kFloat},      {"-.Inf", Type::kFloat},
      {"+.INF", Type::kFloat},    {".nan", Type::kFloat},      {".NaN", Type::kFloat},
      {"1e400", Type::kString},   {"inf", Type::kString},      {"nan", Type::kString},
      {"-.nan", Type::kString},   {".", Type::kString},        {"1.2.3", Type::kString},
      {"0x", Type::kString},      {"12e", Type::kString},      {"-", Type::kString},
      {"1:20", Type::kString},    {"abc", Type::kString},      {"<<", Type::kString},
      {"2024-01-02", Type::kTimestamp},
      {"2024-1-2", Type::kTimestamp},
      {"2024-01-02T10:00:00Z", Type::kTimestamp},
      {"2024-01-02t10:00:00.5+02:00", Type::kTimestamp},
      {"2024-01-02 10:00:00", Type::kTimestamp},
      {"2024-01-02T10:00:00", Type::kString},
      {"2024-02-30", Type::kString},
      {"2024-13-01", Type::kString},
  };
  for (const auto& c : cases) {
    // The text is printed in quotes so that a failure on the empty entry can be recognised.
    EXPECT_EQ(ResolvePlain(c.text).type, c.type) << "'" << c.text << "'";
  }
}

// A right type does not prove a right value, so each case reads the member that belongs to its
// type.
TEST(ResolveTest, PlainScalarValues) {
  EXPECT_TRUE(ResolvePlain("TRUE").b);
  EXPECT_FALSE(ResolvePlain("False").b);
  EXPECT_EQ(ResolvePlain("0x1F").i, 31);
  EXPECT_EQ(ResolvePlain("0o17").i, 15);
  EXPECT_EQ(ResolvePlain("017").i, 15);
  EXPECT_EQ(ResolvePlain("0b101").i, 5);
  EXPECT_EQ(ResolvePlain("-1_000").i, -1000);
  // The lowest int64_t has a magnitude that no positive int64_t can hold, which makes it a case of
  // its own in the parser.
  EXPECT_EQ(ResolvePlain("-9223372036854775808").i, std::numeric_limits<std::int64_t>::min());
  Scalar big = ResolvePlain("18446744073709551615");
  EXPECT_TRUE(big.is_uint);
  EXPECT_EQ(big.u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ResolvePlain("08").f, 8.0);
  EXPECT_EQ(ResolvePlain("1e3").f, 1000.0);
  EXPECT_EQ(ResolvePlain("-.5").f, -0.5);
  // Underflow is accepted as zero, unlike the overflow of 1e400, which the type table expects to
  // stay a string.
  EXPECT_EQ(ResolvePlain("1e-400").f, 0.0);
  EXPECT_EQ(ResolvePlain("-.Inf").f, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(ResolvePlain(".nan").f));
}

// From here on this function hides the struct of the same name within the namespace, so later
// tests hold results with auto. The defaults give an untagged plain scalar.
Node Scalar(const char* value, Style style = Style::kPlain, const char* tag = "") {
  Node n;
  n.kind = Kind::kScalar;
  n.style = style;
  n.tag = tag;
  n.value = value;
  return n;
}

TEST(ResolveTest, QuotedScalarsAreStringsAndTagsDecide) {
  // Each of these except 1.5, 1 and true would be null as a plain scalar; quoting must win over
  // every one of them.
  for (const char* v : {"true", "1", "1.5", "null", "~", ""}) {
    auto r = Resolve(Scalar(v, Style::kQuoted));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, Type::kString) << v;
  }
  EXPECT_EQ(Resolve(Scalar("1", Style::kPlain, "!!str"))->type, Type::kString);
  // The text 1 resolves to an integer first and is then converted to the float the tag asks for.
  EXPECT_EQ(Resolve(Scalar("1", Style::kPlain, "!!float"))->f, 1.0);
  EXPECT_EQ(Resolve(Scalar("x", Style::kPlain, "!local"))->type, Type::kOther);
  // The tag wins over the quotes, and the line break inside the data is skipped before its length
  // is checked.
  auto bin = Resolve(Scalar("aGVs\nbG8=", Style::kQuoted, "!!binary"));
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->text, "hello");

  auto bad = Resolve(Scalar("abc", Style::kPlain, "!!int"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "yaml: cannot decode !!str `abc` as a !!int");
  // Four characters pass the length check, so it is the asterisk that makes this fail.
  auto bad64 = Resolve(Scalar("a*b=", Style::kPlain, "!!binary"));
  ASSERT_FALSE(bad64.has_value());
  EXPECT_EQ(bad64.error().message(), "yaml: !!binary value contains invalid base64 data");
}

TEST(ResolveTest, OldBoolSpellings) {
  bool b = false;
  EXPECT_TRUE(OldBool("yes", b));
  EXPECT_TRUE(b);
  // b still holds true from the call before, so the check that follows proves that OFF writes it.
  EXPECT_TRUE(OldBool("OFF", b));
  EXPECT_FALSE(b);
  EXPECT_FALSE(OldBool("yEs", b));
  EXPECT_FALSE(OldBool("true", b));
}

TEST(FormatFloatTest, GoShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.7, "0.7"},         {1.5, "1.5"},        {1, "1"},           {-2, "-2"},
      {0, "0"},             {-0.0, "-0"},        {100000, "100000"}, {123456, "123456"},
      {1e6, "1e+06"},       {1234567, "1.234567e+06"},               {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {1.5e-7, "1.5e-07"}, {1e21, "1e+21"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},   {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text);
}

}  // namespace
}  // namespace korvane::yaml
