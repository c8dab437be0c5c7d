/*
 * Checks the JSON parser from its public side: which texts it accepts or refuses and with what
 * message, what a View gives back for bytes, strings, numbers and keys, and how a Document behaves
 * when moved, borrowed or destroyed late. The usual shape is a local table of cases and a loop
 * that parses the input and asserts success before using it, because a failed Result has no
 * Document to read. Two tests go below the public side through json/internal.h: one switches the
 * string scan between its AVX2 and SSE2 forms, the other runs the repeated-key search with a hash
 * of its own. Views borrow the tape and text, so the Document stays alive while they are read.
 */
#include "json/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/internal.h"

namespace korvane::json {
namespace {

using ::testing::HasSubstr;

// The inputs are const char*, so Parse goes through its inline overload to the string_view form,
// the one that copies the text. Besides one value of each kind, the table has a signed zero, a
// capital exponent and white space before, between and after the tokens.
TEST(ParseTest, AcceptsValuesWithTheirKinds) {
  struct Case {
    const char* input;
    Kind kind;
  } cases[] = {
      {"null", Kind::kNull},       {"true", Kind::kTrue},      {"false", Kind::kFalse},
      {"0", Kind::kNumber},        {"-0", Kind::kNumber},      {"-12.5e+3", Kind::kNumber},
      {"1E-2", Kind::kNumber},     {"\"\"", Kind::kString},    {"[]", Kind::kArray},
      {"{}", Kind::kObject},       {" \t\r\n[ 1 ,2 ] \n", Kind::kArray},
      {R"({"a" : {"b":[{}]}})", Kind::kObject},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a document.
    ASSERT_TRUE(doc) << c.input << ": " << doc.error().message();
    EXPECT_EQ(doc->root().kind(), c.kind) << c.input;
    EXPECT_TRUE(Valid(c.input)) << c.input;
  }
}

// A text that stops too early is reported as an unexpected end, while a wrong byte is named: `1.`
// gives the first message and `1.x` the second. `01` and `0x10` fail after the number, not in it,
// because 0 is already a complete value and the next byte counts as text following it.
TEST(ParseTest, RefusesMalformedText) {
  struct Case {
    // A std::string can hold a zero byte: the explicit lengths 5 and 4 in the table keep the zero
    // at which a C string would stop. It also selects the Parse overload that takes a std::string.
    std::string input;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"1 2", "invalid character '2' after top-level value (offset 2)"},
      {"{} x", "after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "after array element"},
      {"{\"a\" 1}", "after object key"},
      {"{\"a\":1 \"b\":2}", "after object key:value pair"},
      {"{,}", "looking for beginning of object key string"},
      {"{\"a\":1,}", "looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal"},
      {std::string("\"a\0b\"", 5), "in string literal"},
      {"\"\\x\"", "in string escape code"},
      {"\"\\u12g4\"", "in \\u hexadecimal character escape"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"01", "after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "after decimal point in numeric literal"},
      {".5", "looking for beginning of value"},
      {"+1", "looking for beginning of value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+x", "in exponent of numeric literal"},
      {"0x10", "after top-level value"},
      {"NaN", "looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "in literal null (expecting 'l')"},
      {"\f1", "looking for beginning of value"},
      {"\xc2\xa0" "1", "looking for beginning of value"},
      {std::string("[1]\0", 4), "after top-level value"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_FALSE(doc) << c.input;
    EXPECT_THAT(doc.error().message(), HasSubstr(c.message)) << c.input;
    // The message varies with the fault, so the kind of error is tested by identity through
    // base::Is, which must hold even when ErrSyntax is wrapped.
    EXPECT_TRUE(base::Is(doc.error(), ErrSyntax)) << c.input;
    EXPECT_FALSE(Valid(c.input)) << c.input;
  }
}

// With kMaxDepth at 10000, depth 10000 parses and 10001 is refused, for arrays and objects alike.
// The depths far past the limit must end in the same ordinary error.
TEST(ParseTest, NestingLimit) {
  struct Case {
    int depth;
    bool object;
    bool ok;
  } cases[] = {
      {10000, false, true}, {10001, false, false}, {100000, false, false},
      {10000, true, true},  {10001, true, false},  {1000000, true, false},
  };
  for (const auto& c : cases) {
    std::string text;
    // Depth 2 gives `[[1]]` or `{"k":{"k":1}}`. The innermost 1 is a scalar and adds no level, so
    // c.depth is the exact nesting.
    for (int i = 0; i < c.depth; ++i) text += c.object ? "{\"k\":" : "[";
    text += "1";
    for (int i = 0; i < c.depth; ++i) text += c.object ? "}" : "]";
    auto doc = Parse(text);
    EXPECT_EQ(doc.has_value(), c.ok) << c.depth;
    if (!c.ok) {
      EXPECT_THAT(doc.error().message(), HasSubstr("exceeded max depth"));
    }
  }
  // An empty container counts as a level too.
  EXPECT_FALSE(Parse(std::string(9999, '[') + "[[]]" + std::string(9999, ']')));
  // 9999 outer brackets plus `[]` make exactly 10000 levels; the refused text above has one pair
  // more and reaches 10001.
  EXPECT_TRUE(Parse(std::string(9999, '[') + "[]" + std::string(9999, ']')));
}

// The blanks in the text are uneven, so a value written out again in a tidy form would not match:
// `[1, 2 ,` and `{ }` must come back byte for byte.
TEST(ViewTest, RawBytesOfNestedValues) {
  const char* text = R"( {"x" : [1, 2 ,{"y":"z\n"}] , "n":1.0, "m":1, "s" : "a\u0062" , "e":{ }} )";
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  View root = doc->root();
  // The text has one space at each end, which belongs to no value; dropping those two bytes leaves
  // the root object.
  EXPECT_EQ(root.raw(), std::string_view(text).substr(1, std::string_view(text).size() - 2));
  EXPECT_EQ(root.size(), 5u);
  EXPECT_EQ(root.Find("x")->raw(), R"([1, 2 ,{"y":"z\n"}])");
  EXPECT_EQ(root.Find("n")->raw(), "1.0");
  EXPECT_FALSE(root.Find("n")->IsInteger());
  EXPECT_EQ(root.Find("m")->raw(), "1");
  EXPECT_TRUE(root.Find("m")->IsInteger());
  EXPECT_EQ(root.Find("s")->raw(), R"("a\u0062")");
  EXPECT_EQ(root.Find("s")->GetString(), "ab");
  EXPECT_EQ(root.Find("e")->raw(), "{ }");

  std::vector<std::string> elements;
  // The range carries the document pointer and two tape indexes, so it does not depend on the
  // temporary optional that Find returned.
  for (View e : root.Find("x")->Elements()) elements.emplace_back(e.raw());
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "2", R"({"y":"z\n"})"}));
  std::vector<std::string> keys;
  for (View::Member m : root.Members()) keys.push_back(m.key.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "n", "m", "s", "e"}));
}

TEST(ViewTest, KeyLookup) {
  // Each value is its member's position, so the value found tells which member matched: `3` for
  // "a" is the third member, not the first.
  auto doc = Parse(R"({"a":1,"A":2,"a":3,"b\u0063":4,"\u00e9":5,"x\ud800":6,"k\u0000":7})");
  ASSERT_TRUE(doc);
  View root = doc->root();
  struct Case {
    // Held as a std::string so that the two-byte key made of k and a zero byte keeps its length.
    // Looking up plain "k" must then find nothing, which shows that the length takes part in the
    // match.
    std::string key;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"a", "3"},  // the last duplicate wins
      {"A", "2"},  // exact, never case-folded
      {"bc", "4"}, {"\u00e9", "5"}, {"x\ufffd", "6"}, {std::string("k\0", 2), "7"},
      {"k", nullptr}, {"B", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = root.Find(c.key);
    if (c.want == nullptr) {
      EXPECT_FALSE(v) << c.key;
    } else {
      ASSERT_TRUE(v) << c.key;
      EXPECT_EQ(v->raw(), c.want) << c.key;
    }
  }
  EXPECT_EQ(root.size(), 7u) << "duplicates are kept as members";
  // An array has no members to search, so Find gives nullopt. The temporary Document lives until
  // the end of the full expression, long enough for the View to read it.
  EXPECT_FALSE(Parse("[1]")->root().Find("a"));
}

// Keys are compared a few bytes at a time: two keys of one length that differ in any one byte are
// told apart by the lookup and by the repeated-key check, at every length up to past 16.
TEST(ViewTest, KeysDifferingInOneByte) {
  // For n = 3 and i = 1 the object is `{"kkk":1,"kxk":2}`. Both keys must be found with their own
  // value, so a comparison that skips byte i would show up as a wrong value or a false repeat.
  for (std::size_t n = 1; n <= 20; ++n) {
    const std::string key(n, 'k');
    for (std::size_t i = 0; i < n; ++i) {
      std::string other = key;
      other[i] = 'x';
      auto doc = Parse("{\"" + key + "\":1,\"" + other + "\":2}");
      ASSERT_TRUE(doc) << n << " " << i;
      EXPECT_FALSE(doc->HasRepeatedKey()) << n << " " << i;
      ASSERT_TRUE(doc->root().Find(key)) << n << " " << i;
      EXPECT_EQ(doc->root().Find(key)->raw(), "1") << n << " " << i;
      ASSERT_TRUE(doc->root().Find(other)) << n << " " << i;
      EXPECT_EQ(doc->root().Find(other)->raw(), "2") << n << " " << i;
    }
    // The opposite check: equal keys of the same length must be reported, so a comparison that
    // never matches cannot pass either.
    EXPECT_TRUE(Parse("{\"" + key + "\":1,\"" + key + "\":2}")->HasRepeatedKey()) << n;
  }
}

TEST(ViewTest, StringDecoding) {
  struct Case {
    std::string input;  // the JSON text
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud83d")", "\ufffd"},
      {R"("\ud83dx")", "\ufffdx"},
      {R"("\ude00\ud83d")", "\ufffd\ufffd"},
      {R"("\ud83d\ud83d\ude00")", "\ufffd\U0001F600"},
      {R"("\ud83d\u0041")", "\ufffdA"},
      {R"("\ud83d\n")", "\ufffd\n"},
      {"\"caf\xc3\xa9\"", "caf\u00e9"},
      {"\"a\xff" "b\"", "a\ufffd" "b"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {"\"\xc0\xaf\"", "\ufffd\ufffd"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"\"\xf0\x9f\x98\"", "\ufffd\ufffd\ufffd"},
      {"\"\xf4\x90\x80\x80\"", "\ufffd\ufffd\ufffd\ufffd"},
      {"\"\x7f\"", "\x7f"},
      {"\"0123456789abcdef0123456789\xff\\n\"", "0123456789abcdef0123456789\ufffd\n"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    EXPECT_EQ(doc->root().GetString(), c.want) << c.input;
    // StringEquals must accept exactly what GetString produces, replacement characters included.
    EXPECT_TRUE(doc->root().StringEquals(c.want)) << c.input;
  }
}

// Strings are scanned sixteen bytes a step and one at a time near the end: an escape, a non-ASCII
// byte, a control byte or the end of the text at every place around those edges, in a string
// alone or followed by more text, decodes and flags as it should.
TEST(ViewTest, StringScanEdges) {
  // When ok is false the text must not parse, and decoded and verbatim are not looked at.
  struct Insert {
    std::string text, decoded;
    bool verbatim, ok;
  } inserts[] = {
      {"", "", true, true},
      {"\\n", "\n", false, true},
      {"\xc3\xa9", "\u00e9", false, true},
      {"\xff", "\ufffd", false, true},
      {"\x01", "", false, false},
  };
  // The insert sits at offset before + 1 in the bare string and before + 2 in the array form, so
  // the two forms also shift it against the start of the text.
  for (std::size_t before = 0; before <= 70; ++before) {
    for (std::size_t after : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u}) {
      for (const Insert& in : inserts) {
        const std::string content = std::string(before, 'a') + in.text + std::string(after, 'b');
        const std::string want = std::string(before, 'a') + in.decoded + std::string(after, 'b');
        for (const std::string& text : {"\"" + content + "\"", "[\"" + content + "\",0]"}) {
          auto doc = Parse(text);
          ASSERT_EQ(doc.has_value(), in.ok) << text;
          if (!in.ok) continue;
          // Dereferencing the iterator yields a View by value, which stays usable because doc
          // lives to the end of the loop body.
          const View v = doc->root().is_array() ? *doc->root().Elements().begin() : doc->root();
          EXPECT_EQ(v.GetString(), want) << text;
          EXPECT_EQ(v.StringIsVerbatim(), in.verbatim) << text;
        }
      }
      // Without a closing quote the scan runs into the end of the text and must fail at each
      // length. With before and after both 0 the text is a lone quote.
      EXPECT_FALSE(Parse("\"" + std::string(before, 'a') + std::string(after, 'b'))) << before << " " << after;
    }
  }
}

// The string scan's two forms (SSE2: 16 bytes a step; AVX2: a first block of 16, then 32 a step)
// give the same answers: a byte that ends or interrupts the plain run at every place across
// several blocks of each, the text ending at every distance after it, and a non-ASCII byte right
// past the closing quote (in the block that found the quote) leaving the string verbatim.
TEST(ViewTest, StringScanFormsAgree) {
  // The error message is part of the comparison, so the two scan forms must agree on the named
  // byte and its offset as well as on the decoded value.
  struct Scan {
    bool ok = false;
    std::string value, error;
    bool verbatim = false;
    bool operator==(const Scan&) const = default;
  };
  // The result owns its strings, because the document and the Views into it are gone once the
  // lambda returns.
  auto scan = [](const std::string& text) {
    Scan out;
    auto doc = Parse(text);
    out.ok = doc.has_value();
    if (!doc) {
      out.error = doc.error().message();
      return out;
    }
    const View v = doc->root().is_array() ? *doc->root().Elements().begin() : doc->root();
    out.value = v.GetString();
    out.verbatim = v.StringIsVerbatim();
    return out;
  };
  struct Insert {
    std::string text;
    bool plain;  // a string holding it is verbatim
  } inserts[] = {{"", true},         {"\\n", false},   {"\\u00e9", false}, {"\xc3\xa9", false}, {"\xff", false},
                 {"\x80", false},    {"\x01", false},  {"\x1f", false},    {"\x7f", true},      {"\"", true}};
  // The two vectors run in parallel: plain[i] belongs to texts[i]. 101 prefixes, 10 inserts, 10
  // suffix lengths and 3 forms make 30300 texts, built once so that both passes scan the same
  // ones.
  std::vector<std::string> texts;
  std::vector<bool> plain;
  for (std::size_t before = 0; before <= 100; ++before) {
    for (const Insert& in : inserts) {
      for (std::size_t after : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u}) {
        const std::string content = std::string(before, 'a') + in.text + std::string(after, 'b');
        // The array form places the bytes `c3 a9` just after the first string, three bytes past
        // its closing quote. The third form has no closing quote, so it parses only when the
        // insert is itself a quote and nothing follows it.
        for (const std::string& text :
             {"\"" + content + "\"", "[\"" + content + "\",\"\xc3\xa9\"]", "\"" + content}) {
          texts.push_back(text);
          plain.push_back(in.plain);
        }
      }
    }
  }
  std::vector<Scan> avx2;
  // The returned flag is kept for the last line, which passes it back. The checks in between are
  // EXPECTs, so a mismatch does not leave the test before that call.
  const bool had_avx2 = internal::UseAvx2(true);
  for (const std::string& text : texts) avx2.push_back(scan(text));
  internal::UseAvx2(false);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Scan sse2 = scan(texts[i]);
    EXPECT_EQ(sse2, avx2[i]) << texts[i];
    // Only the array form is held against the table, as there a non-ASCII byte lies beyond the
    // closing quote and must not clear the verbatim state. Inserts that make the text invalid,
    // such as `\x1f` or the quote, drop out through ok.
    if (sse2.ok && texts[i][0] == '[') {
      EXPECT_EQ(sse2.verbatim, plain[i]) << texts[i];
    }
  }
  internal::UseAvx2(had_avx2);
}

// The integer cases step across the type limits: 9223372036854775808 no longer fits int64 but fits
// uint64, and 18446744073709551616 fits neither yet still converts to a double. `1.0` and `1e2`
// are whole in value but not integer texts, so both integer getters refuse them. A double that is
// too large fails, while `1e-400` rounds to 0 and succeeds.
TEST(ViewTest, Numbers) {
  struct Case {
    const char* input;
    bool integer;
    bool int64_ok;
    std::int64_t int64;
    bool uint64_ok;
    std::uint64_t uint64;
    bool double_ok;
    double dbl;
  } cases[] = {
      {"0", true, true, 0, true, 0, true, 0},
      {"-0", true, true, 0, true, 0, true, -0.0},
      {"9223372036854775807", true, true, INT64_MAX, true, 9223372036854775807u, true, 9.223372036854775807e18},
      {"-9223372036854775808", true, true, INT64_MIN, false, 0, true, -9.223372036854775808e18},
      {"9223372036854775808", true, false, 0, true, 9223372036854775808u, true, 9.223372036854775808e18},
      {"18446744073709551615", true, false, 0, true, UINT64_MAX, true, 1.8446744073709552e19},
      {"18446744073709551616", true, false, 0, false, 0, true, 1.8446744073709552e19},
      {"-1", true, true, -1, false, 0, true, -1},
      {"1.0", false, false, 0, false, 0, true, 1},
      {"1e2", false, false, 0, false, 0, true, 100},
      {"0.1", false, false, 0, false, 0, true, 0.1},
      {"2.2250738585072011e-308", false, false, 0, false, 0, true, 2.2250738585072011e-308},
      {"1e400", false, false, 0, false, 0, false, 0},
      {"-1e400", false, false, 0, false, 0, false, 0},
      {"1e-400", false, false, 0, false, 0, true, 0},
      {"123456789012345678901234567890", true, false, 0, false, 0, true, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    View v = doc->root();
    EXPECT_EQ(v.IsInteger(), c.integer) << c.input;
    auto i = v.GetInt64();
    EXPECT_EQ(i.has_value(), c.int64_ok) << c.input;
    // The mismatch in success is already reported above; this guard only keeps a failed result
    // from being dereferenced.
    if (i && c.int64_ok) {
      EXPECT_EQ(*i, c.int64) << c.input;
    }
    auto u = v.GetUint64();
    EXPECT_EQ(u.has_value(), c.uint64_ok) << c.input;
    if (u && c.uint64_ok) {
      EXPECT_EQ(*u, c.uint64) << c.input;
    }
    auto d = v.GetDouble();
    EXPECT_EQ(d.has_value(), c.double_ok) << c.input;
    if (d && c.double_ok) {
      EXPECT_EQ(*d, c.dbl) << c.input;
    }
  }
  // Digits inside quotes are a string, and no getter converts it.
  EXPECT_FALSE(Parse("\"1\"")->root().GetInt64());
}

TEST(ParseTest, RepeatedKeys) {
  struct Case {
    std::string input;
    bool repeated;
  } cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"\u0061":2})", true},
      {R"({"\u0061":1,"\u0061":2})", true},
      {R"({"a/b":1,"a\/b":2})", true},
      {R"({"":1,"":2})", true},
      {R"({"a":1,"b":2,"a":3})", true},
      {R"({"a":{"x":1,"y":[2]},"a":3})", true},
      {"{\"caf\xc3\xa9\":1,\"caf\\u00e9\":2}", true},
      {R"({"\ud83d\ude00":1,"😀":2})", true},
      // Bad bytes and lone surrogates decode to U+FFFD, one per bad byte, and compare as that.
      {R"({"\ud800":1,"\udc00":2})", true},
      {R"({"\ud800":1,"\ufffd":2})", true},
      {"{\"\xff\":1,\"\xfe\":2}", true},
      {"{\"\xff\":1,\"\xef\xbf\xbd\":2}", true},
      {"{\"\xe2\x82\":1,\"\xff\":2}", false},
      {"{\"\xe2\x82\":1,\"\\ufffd\\ufffd\":2}", true},
      {"{\"" + std::string(70, 'x') + "\":1,\"" + std::string(80, 'x') + "\":2}", false},
      {"{\"" + std::string(70, 'x') + "\":1,\"" + std::string(70, 'x') + "\":2}", true},
      {"{\"" + std::string(20, 'x') + "a\":1,\"" + std::string(20, 'x') + "b\":2}", false},
      {R"({"a":1,"A":2})", false},
      {R"({"a":1,"a ":2,"ab":3,"b":4})", false},
      {R"({"a\u0000":1,"a":2})", false},
      {R"({"\u00e9":1,"e\u0301":2})", false},  // never normalised
      {R"({"a":{"a":1}})", false},
      {R"([{"a":1},{"a":2}])", false},
      {R"({"a":[{"a":1}],"b":{"a":2}})", false},
      {R"({"a":"a","b":"a"})", false},
      {R"({"x":[1,{"y":[{"k":1,"k":2}]}]})", true},
      {R"([[], {}, [{"q":{"r":{"s":1,"\u0073":2}}}]])", true},
      {R"({"a":{"b":1},"c":{"b":2},"d":{"b":3,"e":{"b":4}}})", false},
      {"{}", false},
      {"[]", false},
      {R"({"a":1})", false},
      {R"("a")", false},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    EXPECT_EQ(doc->HasRepeatedKey(), c.repeated) << c.input;
    // The answer is stored as a flag in the document, so a move has to carry it along with the
    // tape.
    Document moved = std::move(*doc);
    EXPECT_EQ(moved.HasRepeatedKey(), c.repeated) << c.input;
  }
  EXPECT_FALSE(Document().HasRepeatedKey());

  // Past 16 members keys go through the hash table: the repeat is found wherever it sits,
  // whatever its spelling, and many distinct keys are not mistaken for one.
  auto object = [](int n, const std::string& extra) {
    // Builds key0 to key(n-1) and then extra, so the object has n + 1 members: 15 gives 16 members
    // and 16 gives 17, either side of the switch to the table. A comma is written after each
    // numbered member, so extra must not be empty.
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + extra + "}";
  };
  struct Large {
    std::string input;
    bool repeated;
  } large[] = {
      {object(15, R"("key14":0)"), true},
      {object(15, R"("last":0)"), false},
      {object(16, R"("last":0)"), false},
      {object(16, R"("key0":0)"), true},
      {object(17, R"("key3":0)"), true},
      {object(100000, R"("last":0)"), false},
      {object(100000, R"("key99999":0)"), true},
      {object(100000, R"("k\u0065y500":0)"), true},
      {object(20, R"("KEY1":0)"), false},
      {"[" + object(3, R"("x":{"key2":1,"key2":2})") + "]", true},
      {object(10, R"("k\u0065y4":0)"), true},
      {object(30, R"("k\u0065y31":0)"), false},
      {object(30, R"("k\u0065y29":0)"), true},
  };
  for (const auto& c : large) {
    auto doc = Parse(c.input);
    // Some inputs exceed a megabyte, so a failure prints only the first 80 bytes.
    ASSERT_TRUE(doc) << c.input.substr(0, 80);
    EXPECT_EQ(doc->HasRepeatedKey(), c.repeated) << c.input.substr(0, 80);
  }
}

// Keys chosen to collide in the hash table must still be told apart, by the sorting fallback.
TEST(ParseTest, RepeatedKeysUnderCollidingHash) {
  // One hash value for all keys makes them compete for the same place, so only comparing the keys
  // themselves can tell them apart.
  auto collide = [](std::string_view) -> std::uint64_t { return 7; };
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("k" + std::to_string(i));
  std::vector<std::uint64_t> table;
  // The views point into names, which must stay unchanged while keys is in use.
  std::vector<std::string_view> keys(names.begin(), names.end());
  EXPECT_FALSE(internal::AnyRepeated(keys, table, collide));
  // The keys are filled in again before each call, so no check depends on the order in which the
  // previous call left them. The added "k0" repeats the very first of 1000 names.
  keys.assign(names.begin(), names.end());
  keys.push_back("k0");
  EXPECT_TRUE(internal::AnyRepeated(keys, table, collide));
  keys.assign(names.begin(), names.begin() + 20);
  keys.push_back("k19");  // found while probing, before the fallback
  EXPECT_TRUE(internal::AnyRepeated(keys, table, collide));
}

TEST(ParseTest, LargeFlatDocument) {
  std::string text = "[";
  // The comma goes before each element but the first, giving `["s0","s1",...]` with no trailing
  // comma, which the parser would refuse.
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  text += "]";
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().size(), 100000u);
  int n = 0;
  for (View e : doc->root().Elements()) {
    // Stopping at the first wrong element leaves its index in n, so the check below reports one
    // position instead of a long run of failures.
    if (e.GetString() != "s" + std::to_string(n)) break;
    ++n;
  }
  EXPECT_EQ(n, 100000);
}

}  // namespace
}  // namespace korvane::json

#include <optional>
#include <thread>

namespace korvane::json {
namespace {

// A document destroyed after its thread's spare buffers (here: held by a thread_local made before
// the first parse on that thread) must free its own buffers instead of handing them over.
TEST(DocumentLifetime, OutlivesTheThreadsSpareBuffers) {
  // The optional lets the holder be constructed empty, before any document exists on the thread.
  struct Holder {
    std::optional<Document> doc;
  };
  // A new thread guarantees that no earlier parse has set up its spare buffers. join waits for the
  // thread to end, so the late destruction happens within this test.
  std::thread([] {
    // Objects with thread storage are destroyed in reverse order of construction. This one is
    // constructed before Parse runs, so it goes after buffers that Parse creates, and its document
    // is then destroyed with no spare slot left. Moving this line below Parse would lose that
    // order.
    static thread_local Holder holder;
    auto parsed = Parse(std::string_view(R"({"a":[1,2,3],"b":"text"})"));
    ASSERT_TRUE(parsed);
    holder.doc.emplace(std::move(*parsed));
  }).join();
}

// A document that reads the caller's text: its Views point into that text, it stays so through
// moves, and a document of its own text keeps valid Views across a move of a short text (which
// moves to another place).
TEST(DocumentLifetime, InPlaceReadsTheCallersTextAndOwnTextFollowsMoves) {
  const std::string body = R"({"k":"v","n":[1,{"x":"\u0041"}]})";
  auto parsed = ParseInPlace(body);
  ASSERT_TRUE(parsed);
  Document moved = std::move(*parsed);
  Document assigned;
  // Both the move constructor and the move assignment are exercised. Neither may point the text at
  // the document's own string, which a borrowed document does not use.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.text().data(), body.data());
  std::optional<View> k = assigned.root().Find("k");
  ASSERT_TRUE(k);
  // The value starts at offset 5 of `{"k":"v"`, counting its quote, and equal pointers prove that
  // the bytes were not copied.
  EXPECT_EQ(k->raw().data(), body.data() + 5);
  EXPECT_EQ(assigned.root().Find("n")->raw(), R"([1,{"x":"\u0041"}])");

  EXPECT_FALSE(ParseInPlace(std::string_view(body).substr(0, body.size() - 1)));
  // A string literal has static storage, so it outlives the document as ParseInPlace requires.
  auto repeated = ParseInPlace(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->HasRepeatedKey());

  // The short text is 10 bytes and can sit inside the std::string object, so a move changes its
  // address; the one with 200 letters needs a heap buffer, which a move can hand over. The
  // document's view of its text must be right in both cases.
  for (std::string text : {std::string(R"({"s":"ab"})"), R"({"s":")" + std::string(200, 'b') + R"("})"}) {
    auto own = Parse(text);
    ASSERT_TRUE(own);
    Document a = std::move(*own);
    Document b;
    b = std::move(a);
    EXPECT_EQ(b.text(), text);
    // Six bytes, `{"s":"`, come before the value and two, `"}`, after it, hence the start at 6 and
    // the length less 8.
    EXPECT_EQ(b.root().Find("s")->GetString(), text.substr(6, text.size() - 8));
  }
}

// The end is counted from the start of the text, skipped white space included: two blanks and the
// seven bytes of `[1,[2]]` give 9. Brackets inside a string do not count, and an escaped quote
// does not close it. Unfinished containers and strings give npos, as do texts with no value at
// all.
TEST(FirstValueEndTest, StopsRightAfterTheFirstValue) {
  constexpr std::size_t npos = std::string_view::npos;
  struct Case {
    std::string_view text;
    std::size_t end;
  } cases[] = {
      {R"({"a":"}]\"{"} {"b":1})", 13},  // brackets and an escaped quote inside a string
      {" \n[1,[2]]x", 9},
      {R"("s\"t" tail)", 6},
      {"null{", 4},
      {"-1.5e3 2", 6},
      {"", npos},
      {" \t ", npos},
      {R"({"a":[1,2)", npos},
      {R"("open)", npos},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstValueEnd(c.text), c.end) << c.text;
}

}  // namespace
}  // namespace korvane::json
