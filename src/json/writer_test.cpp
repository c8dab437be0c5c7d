#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/testing/golden_cases.h"
#include "json/testing/legacy_writer.h"
#include "json/value.h"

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

namespace korvane::json {
namespace {

// ---- The writer against its former form ----

namespace differential {

// The text the former writer gave for a value: its string and number forms, composed as the
// writer composes them.
void LegacyWrite(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::kNull: out += "null"; return;
    case Value::Type::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Type::kInt: out += std::to_string(v.AsInt()); return;
    case Value::Type::kUint: out += std::to_string(v.AsUint()); return;
    case Value::Type::kDouble: ASSERT_TRUE(testing::legacy::AppendDouble(out, v.AsDouble())); return;
    case Value::Type::kString: testing::legacy::AppendQuoted(out, v.AsString()); return;
    case Value::Type::kRaw: out += v.AsRaw().empty() ? "null" : v.AsRaw(); return;
    case Value::Type::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        LegacyWrite(e, out);
      }
      out += ']';
      return;
    }
    case Value::Type::kObject: {
      out += '{';
      bool first = true;
      for (const Value::Member& m : v.AsObject()) {
        if (!first) out += ',';
        first = false;
        testing::legacy::AppendQuoted(out, m.key);
        out += ':';
        LegacyWrite(m.value, out);
      }
      out += '}';
      return;
    }
  }
}

// What the former WriteView gave: strings decoded, then quoted; number texts kept.
void LegacyWriteView(View v, std::string& out) {
  switch (v.kind()) {
    case Kind::kNull: out += "null"; return;
    case Kind::kTrue: out += "true"; return;
    case Kind::kFalse: out += "false"; return;
    case Kind::kNumber: out += v.raw(); return;
    case Kind::kString: testing::legacy::AppendQuoted(out, v.GetString()); return;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (View e : v.Elements()) {
        if (!first) out += ',';
        first = false;
        LegacyWriteView(e, out);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      out += '{';
      bool first = true;
      for (View::Member m : v.Members()) {
        if (!first) out += ',';
        first = false;
        testing::legacy::AppendQuoted(out, m.key.GetString());
        out += ':';
        LegacyWriteView(m.value, out);
      }
      out += '}';
      return;
    }
  }
}

// Strings that reach every branch of the escaping: runs longer and shorter than a vector block,
// every ASCII special, valid and broken UTF-8, U+2028/U+2029 and their near misses.
std::string RandomText(std::mt19937& rng) {
  static const char* kPieces[] = {
      "a", "plain words ", "0123456789abcdef", "\"", "\\", "/", "<", ">", "&", "\b", "\f", "\n", "\r",
      "\t", std::string_view("\0", 1).data(), "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe6\x97\xa5",
      "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaa", "\xe2\x80", "\xc3", "\xff",
      "\x80", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xef\xbf\xbd"};
  std::string s;
  const int parts = static_cast<int>(rng() % 24);
  for (int i = 0; i < parts; ++i) {
    const std::size_t k = rng() % (sizeof kPieces / sizeof *kPieces);
    if (k == 14) {
      s.push_back('\0');
    } else if (rng() % 8 == 0) {
      s.push_back(static_cast<char>(rng() & 0xff));  // any byte at all
    } else {
      s += kPieces[k];
    }
  }
  if (rng() % 16 == 0) s += std::string(rng() % 70000, 'x');  // more than one reservation chunk
  return s;
}

double RandomDouble(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: {
      std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return std::isfinite(d) ? d : 0.5;
    }
    case 1: return static_cast<double>(static_cast<std::int32_t>(rng()));
    case 2: return static_cast<double>(rng() % 100000) / 1000.0;
    case 3: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100);
    case 4: return -std::ldexp(1.0, static_cast<int>(rng() % 2100) - 1074);
    default: return std::pow(10.0, static_cast<int>(rng() % 50) - 25) * (rng() % 2 ? 1 : -1);
  }
}

Value RandomValue(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 3 ? 7 : 9)) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    case 2: return Value(static_cast<std::int64_t>((static_cast<std::uint64_t>(rng()) << 32) | rng()));
    case 3: return Value(static_cast<std::uint64_t>((static_cast<std::uint64_t>(rng()) << 32) | rng()));
    case 4: return Value(RandomDouble(rng));
    case 5:
    case 6: return Value(RandomText(rng));
    case 7: {
      Value::Array a;
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) a.push_back(RandomValue(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Value::Object o;
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
        o.push_back(Value::Member{RandomText(rng), RandomValue(rng, depth + 1)});
      }
      return Value(std::move(o));
    }
  }
}

// The content of a string literal with every escape the parser accepts, surrogates paired and lone.
std::string RandomLiteral(std::mt19937& rng) {
  static const char* kPieces[] = {
      "abc", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001F", "\\u003c",
      "\\u003E", "\\u0026", "\\u0041", "\\u00e9", "\\u00E9", "\\u65e5", "\\u2028", "\\u2029", "\\ud83d\\ude00",
      "\\uD83D\\uDE00", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\ud800\\ud800", "\xc3\xa9", "\xe2\x80\xa8",
      "\xff", "\xc3", "\xed\xa0\x80", "<&>", "0123456789abcdef0123"};
  std::string s;
  for (int i = static_cast<int>(rng() % 16); i > 0; --i) s += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
  return s;
}

// Text of exactly `size` bytes cut from random pieces, so that sequences and escapes are cut short
// at the end (and, at a chunk's edge, split across it) as well as whole.
std::string DenseText(std::mt19937& rng, std::size_t size, bool literal) {
  std::string s;
  while (s.size() < size) s += literal ? RandomLiteral(rng) : RandomText(rng).substr(0, 64);
  s.resize(size);
  return s;
}

}  // namespace differential

// Over 10,000 generated values the writer gives byte for byte what its former form gave, both for
// owned values and for parsed text re-encoded through WriteView.
TEST(WriterTest, SameOutputAsTheFormerWriter) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 12000; ++i) {
    Value v = differential::RandomValue(rng, 0);
    std::string want;
    differential::LegacyWrite(v, want);
    std::string got;
    Writer w(got);
    ASSERT_TRUE(v.Write(w));
    ASSERT_EQ(got, want) << "value " << i;

    auto doc = Parse(want);
    ASSERT_TRUE(doc) << want;
    std::string view_want;
    differential::LegacyWriteView(doc->root(), view_want);
    std::string view_got;
    Writer vw(view_got);
    ASSERT_TRUE(WriteView(vw, doc->root()));
    ASSERT_EQ(view_got, view_want) << "value " << i;
  }
  for (int i = 0; i < 10000; ++i) {
    const std::string content = differential::RandomLiteral(rng);
    const std::string text = "{\"" + content + "\":[\"" + content + "\",1.50]}";
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << text;
    std::string want;
    differential::LegacyWriteView(doc->root(), want);
    std::string got;
    Writer w(got);
    ASSERT_TRUE(WriteView(w, doc->root()));
    ASSERT_EQ(got, want) << text;
  }
}

// Every length across the last bytes of a string (which go through a copy with room to read past
// them) and across the reservation chunks of long strings, with specials and cut sequences packed
// at the ends: the same text as the former writer, for plain text and for string literals
// re-encoded from parsed JSON.
TEST(WriterTest, SameOutputAsTheFormerWriterAtEveryLength) {
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (std::size_t n = (16 << 10) - 40; n <= (16 << 10) + 120; ++n) sizes.push_back(n);
  sizes.push_back((32 << 10) + 7);
  for (std::size_t n : sizes) {
    const std::string text = differential::DenseText(rng, n, /*literal=*/false);
    std::string want;
    testing::legacy::AppendQuoted(want, text);
    std::string got;
    AppendQuoted(got, text);
    ASSERT_EQ(got, want) << "length " << n;

    std::string literal = differential::DenseText(rng, n, /*literal=*/true);
    // A cut escape is not a literal the parser takes: drop the cut part.
    auto doc = Parse("\"" + literal + "\"");
    while (!doc && !literal.empty()) {
      literal.pop_back();
      doc = Parse("\"" + literal + "\"");
    }
    ASSERT_TRUE(doc) << "length " << n;
    std::string view_want;
    differential::LegacyWriteView(doc->root(), view_want);
    std::string view_got;
    Writer w(view_got);
    ASSERT_TRUE(WriteView(w, doc->root()));
    ASSERT_EQ(view_got, view_want) << "literal of length " << literal.size();
  }
}

// A long string is escaped one reservation chunk (16 KiB) at a time; a sequence that begins just
// before a chunk's end is finished past it, wherever the block loop has got to by then (the
// sequences straddling block ends in the prefix shift where that is).
TEST(WriterTest, SequencesAcrossChunkEnds) {
  constexpr std::size_t kChunk = 16 << 10;
  const std::string_view kPieces[] = {"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xe2\x80\xa8",
                                      "\xf0\x9f\x98", "\xc3\x01\"", "<&>\\\n"};
  for (std::size_t shift = 0; shift < 32; ++shift) {
    std::string prefix;
    for (std::size_t left = shift; left > 0;) {
      const std::size_t step = std::min<std::size_t>(left, 3);
      prefix += std::string(31, 'x') + std::string(kPieces[step - 1]);  // step + 1 bytes from the 32nd
      left -= step;
    }
    for (std::size_t back = 1; back <= 12; ++back) {
      for (std::string_view piece : kPieces) {
        const std::string text = prefix + std::string(kChunk - back - prefix.size(), 'x') + std::string(piece) +
                                 std::string(50, 'y');
        std::string want;
        testing::legacy::AppendQuoted(want, text);
        std::string got;
        AppendQuoted(got, text);
        ASSERT_EQ(got, want) << "shift " << shift << " back " << back;
      }
    }
  }
}

}  // namespace
}  // namespace korvane::json
