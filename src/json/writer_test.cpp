#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/document.h"
#include "json/testing/golden_cases.h"

namespace korvane::json {
namespace {

TEST(WriterTest, GoldenStrings) {
  for (const auto& c : testing::kStringCases) {
    std::string out;
    AppendQuoted(out, c.input);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The vector loop handles 16 bytes at a time: the same cases must come out the same wherever they sit
// relative to a block boundary and in long runs.
TEST(WriterTest, GoldenStringsAtEveryOffset) {
  for (const auto& c : testing::kStringCases) {
    for (int pad = 0; pad < 20; ++pad) {
      std::string padding(static_cast<std::size_t>(pad), 'x');
      std::string input = padding + std::string(c.input) + padding;
      std::string want = "\"" + padding + std::string(c.want.substr(1, c.want.size() - 2)) + padding + "\"";
      std::string out;
      AppendQuoted(out, input);
      ASSERT_EQ(out, want) << c.name << " pad " << pad;
    }
  }
}

TEST(WriterTest, GoldenNumbers) {
  for (const auto& c : testing::kNumberCases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.input)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
    // The text reads back to the same 64-bit value.
    auto doc = Parse(out);
    ASSERT_TRUE(doc) << c.name;
    auto back = doc->root().GetDouble();
    ASSERT_TRUE(back);
    EXPECT_EQ(std::signbit(*back), std::signbit(c.input)) << c.name;
    EXPECT_EQ(*back, c.input) << c.name;
  }
}

TEST(WriterTest, UnsupportedNumbers) {
  struct Case {
    double input;
    const char* message;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out = "[1";
    Writer w(out);
    base::Status s = w.Double(c.input);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(base::Is(s.error(), ErrUnsupportedValue));
    EXPECT_EQ(out, "[1") << "nothing is written on failure";
  }
}

TEST(WriterTest, IntegersAndStructure) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Key("b");
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.Key("c");
  w.BeginArray();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.Bool(true);
  w.Raw(R"({"x": 1})");
  w.Raw("");
  w.EndArray();
  w.Key("<k>");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":-9223372036854775808,"b":18446744073709551615,"c":[[],{},null,true,{"x": 1},null],"\u003ck\u003e":"v"})");
}

TEST(WriterTest, WriteViewCompactsAndReescapes) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"( { "b" : 1.0 , "a" : [ true , false , null ] } )", R"({"b":1.0,"a":[true,false,null]})"},
      {R"({"k":"\u003c\/x\u00e9\ud83d\ude00"})", "{\"k\":\"\\u003c/x\u00e9\U0001F600\"}"},
      // Decoding already replaced the bad input, and U+FFFD itself is written as its UTF-8 bytes.
      {R"(["\ud800", "a\u0000b"])", "[\"\ufffd\",\"a\\u0000b\"]"},
      {"\"bad \xff byte\"", "\"bad \ufffd byte\""},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"[[[[]]],{}]", "[[[[]]],{}]"},
      {"-0.0e0", "-0.0e0"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    std::string out;
    Writer w(out);
    ASSERT_TRUE(WriteView(w, doc->root()));
    EXPECT_EQ(out, c.want) << c.input;
  }
}

TEST(WriterTest, SortedJSON) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":{"d":[1.0,1E0,100.50,1e21,1e-7],"c":null}})",
       R"({"a":{"c":null,"d":[1,1,100.5,1e+21,1e-7]},"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"\u00e9":1,"z":2,"Z":3,"":4})", "{\"\":4,\"Z\":3,\"z\":2,\"\u00e9\":1}"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {R"(["<&>"])", R"(["\u003c\u0026\u003e"])"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    auto out = SortedJSON(doc->root());
    ASSERT_TRUE(out) << c.input;
    EXPECT_EQ(*out, c.want) << c.input;
  }
  // A number beyond the double range fails, also inside a duplicate that the last one replaces.
  for (const char* input : {"[1e400]", R"({"a":[-1e400],"a":1})"}) {
    auto doc = Parse(input);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(SortedJSON(doc->root())) << input;
  }
}

TEST(WriterTest, WriteViewDeepNestingDoesNotRecurse) {
  std::string text = std::string(10000, '[') + std::string(10000, ']');
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  std::string out;
  Writer w(out);
  ASSERT_TRUE(WriteView(w, doc->root(), {.sort_keys = true, .numbers_as_double = true}));
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace korvane::json
