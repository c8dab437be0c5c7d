/*
 * Pins down how records described by a JsonFields tuple are written by Marshal and read back by
 * Unmarshal. Item and Record supply fields of many kinds, and most tests compare exact text,
 * decoded values or error messages against them. The marshalling tests write a value, check the
 * text and, where nothing is lost, decode it again and compare. The decoding tests start from
 * handwritten JSON and cover duplicate, unknown, folded and mistyped input, with DecodeOptions
 * switching on folding or strictness. Times and top-level values that are not records have tests
 * of their own.
 */
#include "json/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::json {
namespace {

using ::testing::HasSubstr;

struct Item {
  std::string field;
  std::string data_class;
  std::int64_t count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("field", &Item::field), Field("data_class", &Item::data_class),
                      Field("count", &Item::count)};
  }
  bool operator==(const Item&) const = default;
};

struct Record {
  std::string id;
  std::string session;
  std::int64_t bytes = 0;
  double score = 0;
  double latency = 0;
  bool armed = false;
  std::uint32_t version = 0;
  List<std::string> classes;
  List<std::string> tags;
  List<Item> items;
  std::vector<int> plain;
  std::map<std::string, std::string> labels;
  std::optional<std::string> note;
  RawJSON args;
  Item main;
  // The tuple order is the key order in the output, so moving an entry changes the expected
  // strings below. Entries without kOmitEmpty are written even when zero, as bytes, latency,
  // classes and plain show. The flag does not drop main: the zero record still writes it as an
  // object with its own zero fields.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("id", &Record::id),
        Field("session", &Record::session, kOmitEmpty),
        Field("bytes", &Record::bytes),
        Field("score", &Record::score, kOmitEmpty),
        Field("latency", &Record::latency),
        Field("armed", &Record::armed, kOmitEmpty),
        Field("version", &Record::version, kOmitEmpty),
        Field("classes", &Record::classes),
        Field("tags", &Record::tags, kOmitEmpty),
        Field("items", &Record::items, kOmitEmpty),
        Field("plain", &Record::plain),
        Field("labels", &Record::labels, kOmitEmpty),
        Field("note", &Record::note, kOmitEmpty),
        Field("args", &Record::args, kOmitEmpty),
        Field("main", &Record::main, kOmitEmpty),
    };
  }
  // Compares all members, so a field added to Record joins the round-trip check without further
  // code, provided its type has ==.
  bool operator==(const Record&) const = default;
};

TEST(RecordTest, MarshalFollowsDeclarationOrderAndOmission) {
  struct Case {
    const char* name;
    Record record;
    const char* want;
    // False where omission loses information, so that decoding the text cannot give back an equal
    // record.
    bool round_trips;
  };
  Record full;
  full.id = "e1";
  full.session = "s<1>";
  full.bytes = 42;
  full.score = 0.5;
  // Below 1e-6, so it is written in exponent form, while the 0.5 above stays plain.
  full.latency = 1e-7;
  full.armed = true;
  full.version = 3;
  full.classes = List<std::string>{"pii.email"};
  full.tags = List<std::string>{"a", "b"};
  full.items = List<Item>{Item{"body", "pii.ssn", 2}};
  full.plain = {1, 2};
  // Listed out of order on purpose. The map sorts keys by byte value, so they come out as B
  // (0x42), a (0x61), z (0x7a) and then é, whose first UTF-8 byte is 0xc3.
  full.labels = {{"z", "1"}, {"a", "2"}, {"\u00e9", "3"}, {"B", "4"}};
  full.note = "n";
  // The space after the colon must survive in the output, which shows that raw text is not
  // reformatted.
  full.args = RawJSON{R"({"x": [1,2]})"};
  full.main = Item{"f", "c", -1};
  Record set_but_empty;
  // A set list with no elements is written as [], whereas the unset list in the zero record is
  // written as null.
  set_but_empty.classes = List<std::string>::Empty();
  set_but_empty.tags = List<std::string>::Empty();
  Case cases[] = {
      {"zero record", Record{},
       R"({"id":"","bytes":0,"latency":0,"classes":null,"plain":[],"main":{"field":"","data_class":"","count":0}})", true},
      // An empty list is omitted like an unset one, so `tags` reads back unset.
      {"set but empty lists", set_but_empty,
       R"({"id":"","bytes":0,"latency":0,"classes":[],"plain":[],"main":{"field":"","data_class":"","count":0}})", false},
      {"full", full,
       R"({"id":"e1","session":"s\u003c1\u003e","bytes":42,"score":0.5,"latency":1e-7,"armed":true,"version":3,)"
       R"("classes":["pii.email"],"tags":["a","b"],"items":[{"field":"body","data_class":"pii.ssn","count":2}],)"
       R"("plain":[1,2],"labels":{"B":"4","a":"2","z":"1",)" "\"\u00e9\":\"3\"},"
       R"("note":"n","args":{"x": [1,2]},"main":{"field":"f","data_class":"c","count":-1}})", true},
  };
  for (const auto& c : cases) {
    auto out = Marshal(c.record);
    // A failed ASSERT leaves the whole test, so later cases do not run; it guards the dereference
    // on the next line.
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
    if (!c.round_trips) continue;
    auto back = Unmarshal<Record>(*out);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.record) << c.name;
  }
}

TEST(RecordTest, MarshalRefusesNaN) {
  Record r;
  // latency has no kOmitEmpty, so the writer cannot skip the value and has to refuse it, as JSON
  // has no text for NaN.
  r.latency = std::numeric_limits<double>::quiet_NaN();
  auto out = Marshal(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
}

TEST(RecordTest, UnmarshalRules) {
  // Unknown keys are ignored, the last duplicate wins, keys match exactly, null leaves a scalar alone.
  auto r = Unmarshal<Record>(
      R"({"id":"x","ID":"upper","extra":{"deep":[1]},"bytes":1,"bytes":2,"session":null,)"
      R"("classes":null,"tags":[],"args":null,"main":{"count":5,"other":1},"items":[{"count":1},{}]})");
  ASSERT_TRUE(r) << r.error().message();
  // The later "ID" key must not overwrite this, since matching is by exact case unless folding is
  // on.
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->bytes, 2);
  EXPECT_EQ(r->session, "");
  // null and [] stay distinct on reading: null leaves classes unset, while [] makes tags set but
  // empty.
  EXPECT_FALSE(r->classes.is_set());
  EXPECT_TRUE(r->tags.is_set());
  // A raw field takes null as its text instead of being left alone like the scalar session.
  EXPECT_EQ(r->args.text, "null");
  EXPECT_EQ(r->main.count, 5);
  // The {} element still counts and becomes an Item with default values.
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].count, 1);

  // Raw fields keep the exact bytes.
  auto raw = Unmarshal<Record>(R"({"args" : [ 1.0 , "\u0041" ] })");
  ASSERT_TRUE(raw);
  // The captured text runs from the opening to the closing bracket, without the spaces around the
  // value. Inside, spacing, the form 1.0 and the undecoded escape are all kept.
  EXPECT_EQ(raw->args.text, R"([ 1.0 , "\u0041" ])");

  // Escaped keys match their decoded form.
  auto escaped = Unmarshal<Record>(R"({"\u0069d":"y"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->id, "y");
}

TEST(RecordTest, FoldedKeysFillFieldsOnlyWhenAsked) {
  const std::string text = R"({"ID":"a","Items":[{"DATA_CLASS":"email","count":2}],"note":"n"})";
  Record exact = *Unmarshal<Record>(text);
  // Without folding, "ID" and "Items" are just unknown keys, so they are skipped and the defaults
  // stay.
  EXPECT_EQ(exact.id, "");
  EXPECT_TRUE(exact.items.empty());
  DecodeOptions fold;
  fold.fold_keys = true;
  Record folded = *Unmarshal<Record>(text, fold);
  EXPECT_EQ(folded.id, "a");
  ASSERT_EQ(folded.items.size(), 1u);  // nested records fold too
  EXPECT_EQ(folded.items[0].data_class, "email");
  // An exact key is not shadowed by a folded one, and keys are read in order: the last wins.
  EXPECT_EQ(Unmarshal<Record>(R"({"id":"exact","ID":"folded"})", fold)->id, "folded");
  EXPECT_EQ(Unmarshal<Record>(R"({"ID":"folded","id":"exact"})", fold)->id, "exact");
  // With strict decoding a folded key counts as known.
  DecodeOptions strict_fold = fold;
  strict_fold.strict = true;
  EXPECT_TRUE(Unmarshal<Record>(R"({"Id":"x"})", strict_fold).has_value());
  // Folding evens out letter case only; a longer key that merely starts like a field name is still
  // unknown.
  EXPECT_FALSE(Unmarshal<Record>(R"({"Ident":"x"})", strict_fold).has_value());

  EXPECT_TRUE(FoldEqual("yaml", "YAML"));
  // The two sides differ in byte length, 4 against 6, so unequal sizes alone cannot rule out a
  // match.
  EXPECT_TRUE(FoldEqual("kind", "\xE2\x84\xAAind"));  // the Kelvin sign is a K
  EXPECT_TRUE(FoldEqual("reason", "rea\xC5\xBFon"));   // the long s is an s
  // Both strings must end together: neither a prefix nor a trailing space is accepted.
  EXPECT_FALSE(FoldEqual("yaml", "yam"));
  EXPECT_FALSE(FoldEqual("yaml", "yaml "));
}

TEST(RecordTest, UnmarshalErrors) {
  struct Case {
    const char* input;
    bool strict;
    // A fragment that the message must contain. Nested paths join names with dots and carry no
    // array index, as in "items.count", and a map adds its key, as in "labels.k". The numeric
    // cases sit just past the limits: 9223372036854775808 is 2^63, one above the largest signed
    // 64-bit value, and 4294967296 is 2^32, one above the largest 32-bit unsigned.
    const char* message;
  } cases[] = {
      {R"({"bytes":"1"})", false, R"(json: cannot unmarshal string into field "bytes" of type signed integer)"},
      {R"({"bytes":1.5})", false, R"(cannot unmarshal number 1.5 into field "bytes")"},
      {R"({"bytes":9223372036854775808})", false, R"(into field "bytes")"},
      {R"({"version":-1})", false, R"(into field "version" of type unsigned integer)"},
      {R"({"version":4294967296})", false, R"(into field "version")"},
      {R"({"id":1})", false, R"(cannot unmarshal number 1 into field "id" of type string)"},
      {R"({"armed":"true"})", false, R"(field "armed" of type bool)"},
      {R"({"score":"x"})", false, R"(field "score" of type float64)"},
      {R"({"score":1e999})", false, R"(field "score" of type float64)"},
      {R"({"classes":"a"})", false, R"(field "classes" of type array)"},
      {R"({"classes":[1]})", false, R"(field "classes" of type string)"},
      {R"({"items":[{"count":"x"}]})", false, R"(into field "items.count")"},
      {R"({"main":[]})", false, R"(cannot unmarshal array into field "main" of type object)"},
      {R"({"labels":{"k":1}})", false, R"(into field "labels.k" of type string)"},
      {R"([])", false, R"(json: cannot unmarshal array into value of type object)"},
      {R"({"id":"x","bogus":1})", true, R"(json: unknown field "bogus")"},
      {R"({"main":{"bogus":1}})", true, R"(json: unknown field "main.bogus")"},
      {R"({"id":"x"} x)", false, "after top-level value"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Record>(c.input, DecodeOptions{.strict = c.strict});
    ASSERT_FALSE(r) << c.input;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.input;
  }
  // The same input fails in the table above with strict set; by default the unknown key is
  // ignored.
  EXPECT_TRUE(Unmarshal<Record>(R"({"id":"x","bogus":1})"));
  // A top-level null is accepted for a record, unlike the top-level array in the table.
  EXPECT_TRUE(Unmarshal<Record>("null"));
}

struct Stamped {
  base::Time at;
  // The flag is set here so that the zero-time case can show it does not suppress a time.
  static constexpr auto JsonFields() { return std::tuple{Field("at", &Stamped::at, kOmitEmpty)}; }
};

// Fractions are written without trailing zeros: 120000000 ns gives .12, 1 ns needs all nine
// digits, and 0 ns gives no fraction at all.
TEST(RecordTest, Times) {
  struct Case {
    base::Time at;
    const char* want;
  } cases[] = {
      {base::Time::FromUnix(1700000000, 0), R"({"at":"2023-11-14T22:13:20Z"})"},
      {base::Time::FromUnix(1700000000, 120000000), R"({"at":"2023-11-14T22:13:20.12Z"})"},
      {base::Time::FromUnix(1700000000, 1), R"({"at":"2023-11-14T22:13:20.000000001Z"})"},
      {base::Time(), R"({"at":"0001-01-01T00:00:00Z"})"},  // a zero time is not empty
  };
  for (const auto& c : cases) {
    auto out = Marshal(Stamped{c.at});
    ASSERT_TRUE(out) << c.want;
    EXPECT_EQ(*out, c.want);
    auto back = Unmarshal<Stamped>(*out);
    ASSERT_TRUE(back) << c.want;
    EXPECT_TRUE(back->at.Equal(c.at)) << c.want;
  }
  // A string is the right JSON kind but must also parse as a time; the number below fails earlier,
  // on its kind.
  EXPECT_FALSE(Unmarshal<Stamped>(R"({"at":"yesterday"})"));
  auto wrong = Unmarshal<Stamped>(R"({"at":5})");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr(R"(field "at" of type time)"));
}

TEST(RecordTest, TopLevelTypes) {
  EXPECT_EQ(*Marshal(std::vector<std::string>{"<", "b"}), R"(["\u003c","b"])");
  EXPECT_EQ(*Marshal(List<int>{}), "null");
  // Keys come out sorted although b is given first, and the unset and empty lists keep their null
  // and [] forms as map values.
  EXPECT_EQ(*Marshal(std::map<std::string, List<int>>{{"b", {}}, {"a", List<int>::Empty()}}),
            R"({"a":[],"b":null})");
  // Duplicate keys follow the record rule: b is 1 first and ends as 3.
  auto m = Unmarshal<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
  // Value takes JSON of no fixed shape, here an array mixing a number and a string, and gives back
  // the same text.
  auto v = Unmarshal<Value>(R"({"k":[1,"x"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->ToJSON(), R"({"k":[1,"x"]})");
}

}  // namespace
}  // namespace korvane::json
