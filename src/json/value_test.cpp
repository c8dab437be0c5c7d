/*
 * Tests the JSON value by parsing text, converting it and comparing the text written back, and by
 * building values in code. The cases cover duplicate keys, number types at the edges of their
 * ranges, verbatim text and very deep nesting.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <string>

#include "json/document.h"

namespace korvane::json {
namespace {

// The parsed document is destroyed on return, so tests using this also depend on the Value owning
// its data.
Value FromText(const std::string& text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc) << text;
  auto v = Value::FromView(doc->root());
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(ValueTest, RoundTripThroughText) {
  struct Case {
    const char* input;
    const char* want;
    const char* want_sorted;
  } cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi <b>"}],"stream":false,"n":null})",
       R"({"model":"m","messages":[{"role":"user","content":"hi \u003cb\u003e"}],"stream":false,"n":null})",
       R"({"messages":[{"content":"hi \u003cb\u003e","role":"user"}],"model":"m","n":null,"stream":false})"},
      {R"([1, -2, 1.5, 18446744073709551615, 1e400000000000000000000, 2e308])", nullptr, nullptr},
      {R"([1.0, 1e2, -9223372036854775808, 18446744073709551615, 36893488147419103232])",
       "[1,100,-9223372036854775808,18446744073709551615,36893488147419103000]", nullptr},
      {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_TRUE(doc);
    auto v = Value::FromView(doc->root());
    // A null `want` marks input whose conversion must fail. In the case before the last,
    // 36893488147419103232 becomes a double, whose 17 shortest digits are padded with zeros to
    // 36893488147419103000.
    if (c.want == nullptr) {
      EXPECT_FALSE(v) << c.input << " holds a number out of range";
      continue;
    }
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(*v->ToJSON(), c.want);
    if (c.want_sorted) {
      EXPECT_EQ(*v->ToJSON(true), c.want_sorted);
    }
  }
}

// 1.0 stays a double although its value is whole: the spelling decides, not the value.
TEST(ValueTest, NumberTypes) {
  Value v = FromText("[1, -1, 18446744073709551615, 1.0, 1e30]");
  const auto& a = v.AsArray();
  EXPECT_EQ(a[0].type(), Value::Type::kInt);
  EXPECT_EQ(a[1].type(), Value::Type::kInt);
  EXPECT_EQ(a[2].type(), Value::Type::kUint);
  EXPECT_EQ(a[3].type(), Value::Type::kDouble);
  EXPECT_EQ(a[4].AsDouble(), 1e30);
}

TEST(ValueTest, BuildAndLookup) {
  Value v;
  v.Set("z", "last");
  // The const char* constructor matters here: without it "s" would convert to bool.
  v.Set("a", Value::Array{1, 2.5, true, nullptr, "s"});
  v.Set("raw", Value::Raw(R"({"kept":  "verbatim"})"));
  v.Set("z", 7);  // replaces in place
  // `nested` points into v's member vector, so it is used before anything else is added to v.
  Value& nested = v.Set("o", Value::Object{});
  nested.Set("k", std::uint64_t{18446744073709551615u});
  EXPECT_EQ(*v.ToJSON(), R"({"z":7,"a":[1,2.5,true,null,"s"],"raw":{"kept":  "verbatim"},"o":{"k":18446744073709551615}})");
  ASSERT_NE(v.Find("z"), nullptr);
  EXPECT_EQ(v.Find("z")->AsInt(), 7);
  EXPECT_EQ(v.Find("Z"), nullptr);

  Value dup = FromText(R"({"k":1,"K":2,"k":3})");
  EXPECT_EQ(dup.Find("k")->AsInt(), 3);
  EXPECT_EQ(dup.Find("K")->AsInt(), 2);

  Value bad = Value::Array{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(bad.ToJSON());
}

// 10000 levels go far past the 32 frames WriteStack holds in place, so writing crosses into spill_
// and back.
TEST(ValueTest, DeepValueConvertsAndWrites) {
  std::string text = std::string(10000, '[') + std::string(10000, ']');
  Value v = FromText(text);
  EXPECT_EQ(*v.ToJSON(), text);
}

}  // namespace
}  // namespace korvane::json
