/*
 * Exercises decoding and writing end to end through three nested record types. YAML text goes
 * through Decode into a Policy, whose fields or exact error message are then checked, and Marshal
 * output is compared byte for byte. The last test joins both directions by reading back what was
 * written. The record declarations below drive all of this: their key order fixes the expected
 * output and their type names appear in the expected errors.
 */
#include "yaml/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::yaml {
namespace testrec {

// A small policy-shaped schema: nested records, lists of records, maps of lists, an optional flag.
struct Match {
  std::vector<std::string> targets;
  double ood_min = 0;
  // Optional, so that an explicit false stays distinct from a key that was never given.
  std::optional<bool> trifecta_armed;
  std::map<std::string, std::vector<std::string>> attributes;
  // Memberwise equality, here and in the two records below, lets the round-trip test compare whole
  // policies.
  bool operator==(const Match&) const = default;
};

struct Rule {
  std::string id;
  Match when;
  std::string decision;
  std::vector<std::string> owasp;
  bool operator==(const Rule&) const = default;
};

struct Policy {
  std::string version;
  std::string id;
  std::int64_t limit = 0;
  std::vector<Rule> rules;
  bool operator==(const Policy&) const = default;
};

// The pointer only selects the overload and is never read; the codec passes null. The function
// sits in the namespace of Match because argument-dependent lookup searches there.
const Record<Match>& YamlRecord(const Match*) {
  // Built on the first call and shared afterwards. Field returns a reference to the temporary
  // Record, which is copied into r before the temporary dies.
  static const Record<Match> r = Record<Match>("policy.Match")
                                     .Field("targets", &Match::targets)
                                     .Field("ood_min", &Match::ood_min)
                                     .Field("trifecta_armed", &Match::trifecta_armed)
                                     .Field("attributes", &Match::attributes);
  return r;
}

// The overload for Match is declared above, so it can be found when the codec for the member when
// is chosen.
const Record<Rule>& YamlRecord(const Rule*) {
  static const Record<Rule> r = Record<Rule>("policy.Rule")
                                    .Field("id", &Rule::id)
                                    .Field("when", &Rule::when)
                                    .Field("decision", &Rule::decision)
                                    .Field("owasp", &Rule::owasp);
  return r;
}

// The key order here is the order Marshal writes: version, id, limit, rules.
const Record<Policy>& YamlRecord(const Policy*) {
  static const Record<Policy> r = Record<Policy>("policy.Policy")
                                      .Field("version", &Policy::version)
                                      .Field("id", &Policy::id)
                                      .Field("limit", &Policy::limit)
                                      .Field("rules", &Policy::rules);
  return r;
}

}  // namespace testrec

namespace {

using testrec::Policy;
using testrec::Rule;

TEST(DecodeTest, FillsNestedRecords) {
  Policy p;
  // The hexadecimal limit 0x10 must arrive as 16, and r2 leaves out all keys but id so that its
  // other members show their defaults.
  auto st = Decode(
      "version: 1\n"
      "id: p1\n"
      "limit: 0x10\n"
      "rules:\n"
      "  - id: r1\n"
      "    when:\n"
      "      targets: [a, \"b\"]\n"
      "      ood_min: 1\n"
      "      trifecta_armed: false\n"
      "      attributes:\n"
      "        k2: [x]\n"
      "        k1: []\n"
      "    decision: deny\n"
      "  - id: r2\n",
      p);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.version, "1");  // any scalar reads into a string as its text
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.limit, 16);
  // Fatal on mismatch, because the lines below index rules 0 and 1.
  ASSERT_EQ(p.rules.size(), 2u);
  EXPECT_EQ(p.rules[0].when.targets, (std::vector<std::string>{"a", "b"}));
  // The text 1 resolves to an integer, which the double codec widens.
  EXPECT_EQ(p.rules[0].when.ood_min, 1.0);
  EXPECT_EQ(p.rules[0].when.trifecta_armed, std::optional<bool>(false));
  // The key k1 counts too: an empty list is a value, not an absence.
  EXPECT_EQ(p.rules[0].when.attributes.size(), 2u);
  EXPECT_EQ(p.rules[0].decision, "deny");
  EXPECT_EQ(p.rules[1].id, "r2");
  EXPECT_FALSE(p.rules[1].when.trifecta_armed.has_value());
}

// Messages are compared whole, so wording, order and line numbers are all pinned. An unknown field
// carries the line of its key, a type error the line of the offending node. The limit
// 9223372036854775808 is one above the int64 maximum and is refused; its 19 digits are cut to 7 in
// the message, while the 10 characters of 2024-01-02 stay whole. In the last case the unknown key
// bogus is recorded first, yet only the fatal tag error is returned.
TEST(DecodeTest, StrictErrorsCarryLinesAndTypeNames) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"id: p\nrules:\n  - id: r1\n    decison: deny\n",
       "yaml: unmarshal errors:\n  line 4: field decison not found in type policy.Rule"},
      {"id: p\nextra: 1\n", "yaml: unmarshal errors:\n  line 2: field extra not found in type policy.Policy"},
      {"id: a\nversion: x\nid: b\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"id\" already defined at line 1"},
      {"rules:\n- id: r\n  when:\n    attributes:\n      k: []\n      k: [x]\n",
       "yaml: unmarshal errors:\n  line 6: mapping key \"k\" already defined at line 5"},
      {"id: p\nrules: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into []policy.Rule"},
      {"id: [1]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"id: {a: b}\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"limit: abc\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"limit: \"1\"\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1` into int64"},
      {"limit: 1.5\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into int64"},
      {"limit: 9223372036854775808\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"limit: true\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int64"},
      {"rules:\n- when:\n    ood_min: abcdefghijkl\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abcdefg...` into float64"},
      {"rules:\n- when:\n    ood_min: \"0.5\"\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `0.5` into float64"},
      {"rules:\n- when:\n    trifecta_armed: maybe\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `maybe` into bool"},
      {"rules:\n- when:\n    trifecta_armed: \"true\"\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `true` into bool"},
      {"rules:\n- when:\n    trifecta_armed: 2024-01-02\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!timestamp `2024-01-02` into bool"},
      {"rules:\n- when: [a]\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into policy.Match"},
      {"rules:\n- when:\n    attributes: [a]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into map[string][]string"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into policy.Policy"},
      {"just text\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into policy.Policy"},
      // Every error of the document is reported, in document order.
      {"id: p\nbogus: 1\nlimit: x\nrules:\n- id: r\n  nope: 2\n",
       "yaml: unmarshal errors:\n  line 2: field bogus not found in type policy.Policy\n"
       "  line 3: cannot unmarshal !!str `x` into int64\n"
       "  line 6: field nope not found in type policy.Rule"},
      // A standard tag the text does not fit stops the whole decoding.
      {"id: p\nbogus: 1\nlimit: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
  };
  for (const auto& c : cases) {
    // A new Policy per case, since a failed decode can still have filled the fields that were
    // valid.
    Policy p;
    auto st = Decode(c.text, p);
    // Stops here on success, because error() may be read only when the status holds an error.
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().message(), c.error) << c.text;
  }
}

TEST(DecodeTest, EmptyTextIsEndOfInputButBareMarkerIsNull) {
  Policy p;
  // A marker value: any write to id by the calls below would show.
  p.id = "kept";
  // Parse fails on a text with only a comment, so Decode returns before it reaches p.
  auto st = Decode("# nothing here\n", p);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNoDocument));
  // The record decoder returns false for null without recording an error, so the status is success
  // although nothing was written.
  for (const char* text : {"---\n", "~\n", "null"}) {
    auto ok = Decode(text, p);
    ASSERT_TRUE(ok.has_value()) << text;
    EXPECT_EQ(p.id, "kept") << text;
  }
}

TEST(DecodeTest, NullAbsentAndEmptyValues) {
  Policy p;
  // Each null takes its own codec's path: the optional is reset, the string item is refused and so
  // dropped, and the lists under k and owasp are cleared. A null id leaves the string as it was,
  // empty in a new rule.
  ASSERT_TRUE(Decode("rules:\n- when:\n    trifecta_armed: ~\n    targets: [a, ~, b]\n"
                     "    attributes: {k: ~}\n  owasp:\n  id:\n",
                     p)
                  .has_value());
  const Rule& r = p.rules[0];
  EXPECT_FALSE(r.when.trifecta_armed.has_value());  // null is the same as absent
  EXPECT_EQ(r.when.targets, (std::vector<std::string>{"a", "b"}));  // null items are dropped
  ASSERT_EQ(r.when.attributes.count("k"), 1u);  // a null map value is kept, empty
  EXPECT_TRUE(r.owasp.empty());
  EXPECT_EQ(r.id, "");
}

TEST(DecodeTest, BooleansFloatsAndIntsAsYamlV3TakesThem) {
  struct Case {
    const char* value;
    // The quoted 'on' resolves to a string and passes only through the OldBool fallback, which
    // still refuses a quoted true, as the error cases above show.
    bool armed;
  } bools[] = {{"true", true}, {"False", false}, {"yes", true}, {"Off", false}, {"'on'", true}, {"N", false}};
  for (const auto& c : bools) {
    Policy p;
    std::string text = std::string("rules:\n- when:\n    trifecta_armed: ") + c.value + "\n";
    ASSERT_TRUE(Decode(text, p).has_value()) << c.value;
    EXPECT_EQ(p.rules[0].when.trifecta_armed, std::optional<bool>(c.armed)) << c.value;
  }
  struct FloatCase {
    const char* value;
    // Compared exactly, without a tolerance. The texts 7 and 0x10 come in as integers and are
    // converted.
    double f;
  } floats[] = {{"0.7", 0.7}, {".5", 0.5}, {"1e3", 1000}, {"7", 7}, {"-.inf", -INFINITY}, {"0x10", 16}};
  for (const auto& c : floats) {
    Policy p;
    std::string text = std::string("rules:\n- when:\n    ood_min: ") + c.value + "\n";
    ASSERT_TRUE(Decode(text, p).has_value()) << c.value;
    EXPECT_EQ(p.rules[0].when.ood_min, c.f) << c.value;
  }
  Policy p;
  // 1e3 resolves to a float, and the integer codec takes it because truncating 1000.0 changes
  // nothing.
  ASSERT_TRUE(Decode("limit: 1e3\n", p).has_value());
  EXPECT_EQ(p.limit, 1000);
  // Decodes into the same p, so the result also shows that the earlier 1000 is overwritten.
  ASSERT_TRUE(Decode("limit: -1_000\n", p).has_value());
  EXPECT_EQ(p.limit, -1000);
}

TEST(DecodeTest, UnknownKeysCanBeAllowed) {
  Policy p;
  DecodeOptions lax;
  // The unknown key is then skipped together with its value, so the list under extra is never
  // decoded.
  lax.known_fields = false;
  auto st = Decode("id: p\nextra: [1, 2]\n", p, lax);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(p.id, "p");
}

TEST(MarshalTest, WritesEveryFieldInDeclarationOrder) {
  Policy p;
  p.id = "p";
  Rule r;
  r.id = "r1";
  r.decision = "deny";
  r.when.targets = {"files/*"};
  r.when.ood_min = 0.7;
  r.when.trifecta_armed = true;
  r.when.attributes["egress.url_host"] = {"localhost", "127.0.0.1"};
  p.rules.push_back(r);
  // Sets only id, so the output shows how defaults are written: an empty string as "", an empty
  // list as [], an empty map as {} and an unset optional as null. No field is left out.
  Rule r2;
  r2.id = "r2";
  p.rules.push_back(r2);
  EXPECT_EQ(Marshal(p),
            "version: \"\"\n"
            "id: p\n"
            "limit: 0\n"
            "rules:\n"
            "    - id: r1\n"
            "      when:\n"
            "        targets:\n"
            "            - files/*\n"
            "        ood_min: 0.7\n"
            "        trifecta_armed: true\n"
            "        attributes:\n"
            "            egress.url_host:\n"
            "                - localhost\n"
            "                - 127.0.0.1\n"
            "      decision: deny\n"
            "      owasp: []\n"
            "    - id: r2\n"
            "      when:\n"
            "        targets: []\n"
            "        ood_min: 0\n"
            "        trifecta_armed: null\n"
            "        attributes: {}\n"
            "      decision: \"\"\n"
            "      owasp: []\n");
  EXPECT_EQ(Marshal(Policy{}), "version: \"\"\nid: \"\"\nlimit: 0\nrules: []\n");
}

// Uses values whose plain text would read back as something else, so the writer has to quote or
// escape them.
TEST(MarshalTest, RoundTripsAwkwardValues) {
  Policy p;
  p.version = "1.0";
  // Written bare, this would read as null and leave id empty in the copy.
  p.id = "null";
  // The int64 minimum, built by subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal. It checks the lower bound of the integer codec.
  p.limit = -9223372036854775807 - 1;
  Rule r;
  r.id = "*r: #1";
  r.decision = "multi\nline\n";
  // A bare ~ would be read as null and dropped, shortening the list, and the outer spaces of " pad
  // " would be lost without quotes.
  r.owasp = {"", "~", "true", " pad ", "tab\there", "caf\xc3\xa9", "'", "\""};
  r.when.ood_min = 1e-7;
  r.when.trifecta_armed = false;
  // A bare empty key would read as null, and the map decoder skips an entry whose key gives no
  // string.
  r.when.attributes[""] = {};
  r.when.attributes["a: b"] = {"-", "- x"};
  // The same rule twice is fine: uniqueness is checked for keys within one mapping, not for list
  // items.
  p.rules = {r, r};
  std::string text = Marshal(p);
  Policy back;
  auto st = Decode(text, back);
  ASSERT_TRUE(st.has_value()) << st.error().message() << "\n" << text;
  EXPECT_EQ(back, p) << text;
  // Writing the copy again must give identical bytes, which checks that the output depends only on
  // the values.
  EXPECT_EQ(Marshal(back), text);
}

}  // namespace
}  // namespace korvane::yaml
