/*
 * Checks the YAML writer in two ways: by comparing its output character for character with
 * expected text, and by parsing that output and comparing the values. The early tests build small
 * trees and pin down quoting, indentation, key forms and base64. The later ones send strings, tags
 * and floating-point numbers through Emit, Parse and decoding, and the string and tag tests also
 * emit the parsed tree again to see that the text is stable. The tests share no state, so they can
 * run in any order.
 */
#include "yaml/emit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yaml/record.h"

namespace korvane::yaml {
namespace {

// The value sits under a one-letter key of the root mapping, so the expected text starts with "s:"
// and the lines of a literal block are indented by 4.
std::string EmitValue(const std::string& s) { return Emit(Node::Mapping().Add("s", Node::String(s))); }

// The quote style shows which step decided. Double quotes on "true" or "1.5" come from StringPlan,
// because the bare text would not read back as a string. Single quotes on "*star" or "a: b" come
// from Analyze, which finds an indicator in a text that is otherwise a string. Tabs, control
// characters and a blank next to a break rule out single quotes as well, so those values end in
// double quotes with escapes.
TEST(EmitTest, QuotesStringsOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string text;  // what follows "s:" on the line (or lines)
  } cases[] = {
      {"plain", " plain"},
      {"true", " \"true\""},
      {"False", " \"False\""},
      {"1.5", " \"1.5\""},
      {"0x1F", " \"0x1F\""},
      {"null", " \"null\""},
      {"~", " \"~\""},
      {"", " \"\""},
      {"yes", " \"yes\""},
      {"1:20", " \"1:20\""},
      {"2024-01-02", " \"2024-01-02\""},
      {"*star", " '*star'"},
      {"&a", " '&a'"},
      {"!tag", " '!tag'"},
      {"- x", " '- x'"},
      {"-x", " -x"},
      {":", " ':'"},
      {"a: b", " 'a: b'"},
      {"a:b", " a:b"},
      {"a #b", " 'a #b'"},
      {"a#b", " a#b"},
      {"#x", " '#x'"},
      {"it's", " it's"},
      {"'q'", " '''q'''"},
      {"\"q\"", " '\"q\"'"},
      {"@x", " '@x'"},
      {"`x", " '`x'"},
      {"---", " '---'"},
      {"trail ", " 'trail '"},
      {" lead", " ' lead'"},
      {"a\tb", " \"a\\tb\""},
      {"h\xc3\xa9llo", " h\xc3\xa9llo"},
      {"\xf0\x9f\x98\x80", " \"\\U0001F600\""},
      {"a\\b", " a\\b"},
      {"bell\x07", " \"bell\\a\""},
      {"line1\nline2", " |-\n    line1\n    line2"},
      {"line1\n", " |\n    line1"},
      {"a\n\nb", " |-\n    a\n\n    b"},
      {"a\r\nb", " \"a\\r\\nb\""},
      {"a \nb", " \"a \\nb\""},
      {"\nlead", " \"\\nlead\""},
      {"x\xe2\x80\xa8y", " \"x\\Ly\""},
  };
  for (const auto& c : cases) {
    // One newline is added for each case, even for "line1\n": its own final break already puts the
    // writer at column 0, so the closing WriteIndent adds no second one.
    EXPECT_EQ(EmitValue(c.value), "s:" + c.text + "\n") << c.value;
  }
}

TEST(EmitTest, LayoutOfNestedCollections) {
  Node rule = Node::Mapping();
  rule.Add("id", Node::String("r1"));
  Node when = Node::Mapping();
  when.Add("action_types", Node::Sequence().Append(Node::String("tool_call")).Append(Node::String("mcp_call")));
  when.Add("attributes", Node::Mapping().Add("egress.url_host", Node::Sequence().Append(Node::String("localhost"))));
  when.Add("ood_min", Node::Float(0.7));
  when.Add("trifecta_armed", Node::Null());
  when.Add("none", Node::Mapping());
  rule.Add("when", when);
  rule.Add("owasp", Node::Sequence());
  rule.Add("note", Node::String("two\nlines"));
  Node root = Node::Mapping();
  root.Add("id", Node::String("p"));
  root.Add("count", Node::Int(-3));
  root.Add("on", Node::Bool(true));
  root.Add("rules", Node::Sequence().Append(rule).Append(Node::Mapping().Add("id", Node::String("r2"))));
  root.Add("nested", Node::Sequence().Append(Node::Sequence().Append(Node::String("a")).Append(Node::String("b"))));
  // Indentation traced for the first rule: the sequence under "rules" goes from 0 to 4, its item
  // mapping adds 2 for the "- " and stands at 6, and "when" moves to the next multiple of 4, which
  // is 8. The lists below it then stand at 12 and 16. The literal text of "note" also starts from
  // 6 and lands on 8.
  EXPECT_EQ(Emit(root),
            "id: p\n"
            "count: -3\n"
            "\"on\": true\n"
            "rules:\n"
            "    - id: r1\n"
            "      when:\n"
            "        action_types:\n"
            "            - tool_call\n"
            "            - mcp_call\n"
            "        attributes:\n"
            "            egress.url_host:\n"
            "                - localhost\n"
            "        ood_min: 0.7\n"
            "        trifecta_armed: null\n"
            "        none: {}\n"
            "      owasp: []\n"
            "      note: |-\n"
            "        two\n"
            "        lines\n"
            "    - id: r2\n"
            "nested:\n"
            "    - - a\n"
            "      - b\n");
}

TEST(EmitTest, RootScalarsAndEmptyCollections) {
  EXPECT_EQ(Emit(Node::Null()), "null\n");
  EXPECT_EQ(Emit(Node::String("x")), "x\n");
  EXPECT_EQ(Emit(Node::String("")), "\"\"\n");
  EXPECT_EQ(Emit(Node::Sequence()), "[]\n");
  EXPECT_EQ(Emit(Node::Mapping()), "{}\n");
  // The first key of an item shares the line of its dash: after "-" the column is 1 and the line
  // still counts as indentation, so WriteIndent pads to 2 instead of breaking.
  EXPECT_EQ(Emit(Node::Sequence().Append(Node::String("a")).Append(Node::Mapping().Add("k", Node::Int(1)))),
            "- a\n- k: 1\n");
}

TEST(EmitTest, KeysThatNeedQuotingOrTheLongForm) {
  EXPECT_EQ(Emit(Node::Mapping().Add("a: b", Node::Int(1))), "'a: b': 1\n");
  EXPECT_EQ(Emit(Node::Mapping().Add("", Node::Int(1))), "\"\": 1\n");
  // A key whose text has a line break cannot be a simple key, so it takes the "? " form and may
  // stay a literal block.
  EXPECT_EQ(Emit(Node::Mapping().Add("a\nb", Node::Int(1))), "? |-\n    a\n    b\n: 1\n");
  // A simple key may have at most 128 bytes of tag and text together; 130 is over that limit
  // without any line break.
  std::string long_key(130, 'k');
  EXPECT_EQ(Emit(Node::Mapping().Add(long_key, Node::Int(1))), "? " + long_key + "\n: 1\n");
}

TEST(EmitTest, InvalidUtf8IsWrittenAsBinary) {
  // Two bytes leave a base64 group one byte short: FF FE gives the 6-bit values 63, 63 and 56,
  // written as "//4", and one "=" fills the group.
  EXPECT_EQ(EmitValue("\xff\xfe"), "s: !!binary //4=\n");
}

// Every awkward string must read back as the same string wherever it stands: as a value, as a key,
// as a sequence item, and as a value deep inside sequence-item mappings (where block scalars are
// indented by a non-multiple of four).
TEST(EmitTest, AwkwardStringsReadBackEqual) {
  // The NUL string passes its length, since a plain C string would end at the NUL. The BOM literal
  // is split because "b" would otherwise be read as another hex digit of the escape. Sixty FF
  // bytes become 80 base64 characters, more than one line of 70, so they exercise a tagged literal
  // block; the 200-character string exercises the long key form.
  std::vector<std::string> values = {
      "true", "false", "True", "1.5", "-1", "0x1F", "1e3", ".inf", ".nan", "null", "~", "", "yes", "No",
      "on", "1:20", "2024-01-02", "2024-01-02 10:00:00", "*star", "&anchor", "!tag", "|pipe", ">gt",
      "%pct", "@at", "`tick", "?", "? q", "-", "- dash", "-dash", ":", ": colon", "a: b", "a:b", "a #b",
      "#hash", "a#b", "'single'", "\"double\"", "it's", "say \"hi\"", "back\\slash", "{brace}",
      "[bracket]", "a, b", "---", "...", "trail ", " lead", "  ", " ", "a\tb", "\t", "tab\t",
      "line1\nline2", "line1\n", "line1\n\n", "\n", "\n\n", "\nlead", " \nx", "x\n ", "a \nb",
      "a\r\nb", "\r", "cr\rcr", "multi\n  indented\n\tline\n", "h\xc3\xa9llo w\xc3\xb6rld",
      "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 emoji", "nel\xc2\x85x", "nbsp\xc2\xa0x",
      "ls\xe2\x80\xa8ps\xe2\x80\xa9", "\xef\xbb\xbf" "bom", std::string("nul\0x", 5), "\x01\x1f\x7f",
      "\xff\xfe", "caf\xc3", std::string(200, 'x'), std::string(70, 'y') + "\n" + std::string(70, 'z'),
      "<<", "=", "!!str", "x: |\n  y", std::string(60, '\xff'), "caf\xc3" + std::string(80, 'x')};
  for (const std::string& v : values) {
    // The "after" entry follows the string directly, so a block scalar that took in the next line
    // would show up as a wrong or absent "b".
    Node item = Node::Mapping().Add("a", Node::String(v)).Add("b", Node::String("after"));
    Node root = Node::Mapping();
    root.Add("value", Node::String(v));
    // None of the strings equals one of the four fixed keys, so the root has five distinct entries
    // and this one is at index 1.
    root.Add(v, Node::String("as key"));
    root.Add("items", Node::Sequence().Append(Node::String(v)).Append(item));
    root.Add("deep", Node::Sequence().Append(Node::Mapping().Add("m", item)));
    root.Add("end", Node::String(v));
    std::string text = Emit(root);
    auto back = Parse(text);
    ASSERT_TRUE(back.has_value()) << "value " << testing::PrintToString(v) << "\n" << text << back.error().message();
    // Decodes a node and also requires its resolved type to be string or binary, so a bare true or
    // 1.5 fails even if the decoder would accept its text. A null node gives a marker string,
    // which makes the comparison fail with a readable message.
    auto str = [&](const Node* n) {
      std::string out = "<missing>";
      DecodeContext ctx({});
      if (n == nullptr || !Codec<std::string>::Decode(*n, out, ctx)) return std::string("<not a string>");
      auto r = Resolve(*n);
      if (!r || (r->type != Type::kString && r->type != Type::kBinary)) return std::string("<not a string>");
      return out;
    };
    const std::string ctx = testing::PrintToString(v) + "\n" + text;
    EXPECT_EQ(str(back->Find("value")), v) << ctx;
    ASSERT_EQ(back->entries.size(), 5u) << ctx;
    // The key is taken by position and decoded, because for bytes that are not UTF-8 its text in
    // the document is base64.
    EXPECT_EQ(str(&back->entries[1].key), v) << ctx;
    const Node* items = back->Find("items");
    ASSERT_TRUE(items != nullptr && items->items.size() == 2) << ctx;
    EXPECT_EQ(str(&items->items[0]), v) << ctx;
    EXPECT_EQ(str(items->items[1].Find("a")), v) << ctx;
    EXPECT_EQ(str(items->items[1].Find("b")), "after") << ctx;
    const Node* deep = back->Find("deep");
    ASSERT_TRUE(deep != nullptr && deep->items.size() == 1) << ctx;
    EXPECT_EQ(str(deep->items[0].Find("m")->Find("a")), v) << ctx;
    EXPECT_EQ(str(deep->items[0].Find("m")->Find("b")), "after") << ctx;
    EXPECT_EQ(str(back->Find("end")), v) << ctx;
    // The writer is a function of the value: writing what was read gives the same text.
    EXPECT_EQ(Emit(*back), text) << ctx;
  }
}

// Tags are kept where the text does not already say them, and written in a form the reader takes.
TEST(EmitTest, KeepsTagsTheTextDoesNotImply) {
  auto tagged = [](std::string tag, std::string value) {
    Node n;
    n.kind = Kind::kScalar;
    n.tag = std::move(tag);
    n.value = std::move(value);
    return n;
  };
  // The node is taken by value, so the tag is set on the lambda's own copy.
  auto collection = [](Node n, std::string tag) {
    n.tag = std::move(tag);
    return n;
  };
  // "!!float 1" keeps its tag because bare 1 resolves to another type, while "!!int 1" loses it.
  // "!thing true" stays unquoted because the tag already gives the type, but an empty text is
  // quoted so that it does not read as a null. A tag with an empty suffix, or without a leading
  // "!", takes the verbatim form.
  struct Case {
    Node node;
    std::string text;  // what follows "s:"
  } cases[] = {
      {tagged("!!float", "1"), " !!float 1"},
      {tagged("!!int", "1"), " 1"},
      {tagged("!!int", "abc"), " !!int abc"},
      {tagged("!!int", ""), " !!int \"\""},
      {tagged("!!set", "x"), " !!set x"},
      {tagged("!thing", "true"), " !thing true"},
      {tagged("!thing", ""), " !thing \"\""},
      {tagged("urn:x", "v"), " !<urn:x> v"},
      {tagged("!!", "v"), " !<tag:yaml.org,2002:> v"},
      {tagged("!!binary", ""), " !!binary \"\""},
      // Not base64 text: written as the bytes it holds, never as escapes of no character.
      {tagged("!!binary", "\xf7\xbf\xbf\xbf"), " !!binary 97+/vw=="},
      {collection(Node::Sequence().Append(Node::String("a")), "!set"), " !set\n    - a"},
      {collection(Node::Mapping().Add("k", Node::Int(1)), "!obj"), " !obj\n    k: 1"},
      {collection(Node::Mapping(), "!obj"), " !obj {}"},
      {collection(Node::Sequence().Append(Node::String("a")), "!!seq"), "\n    - a"},
  };
  for (const Case& c : cases) {
    const std::string text = Emit(Node::Mapping().Add("s", c.node));
    EXPECT_EQ(text, "s:" + c.text + "\n");
    auto back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text << back.error().message();
    EXPECT_EQ(Emit(*back), text);
    const Node* s = back->Find("s");
    ASSERT_NE(s, nullptr);
    // Tags are compared just where the expected text shows one; "!!int" on 1 and "!!seq" on a
    // sequence are dropped by design.
    if (c.text.find('!') != std::string::npos) EXPECT_EQ(s->tag, c.node.tag) << text;
  }
  // As a sequence item, a tagged collection starts on the next line.
  Node item = collection(Node::Mapping().Add("k", Node::Int(1)), "!obj");
  const std::string text = Emit(Node::Sequence().Append(item).Append(Node::String("z")));
  EXPECT_EQ(text, "- !obj\n  k: 1\n- z\n");
  auto back = Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->items[0].tag, "!obj");
  EXPECT_EQ(back->items[0].Find("k")->value, "1");
}

TEST(EmitTest, NumbersReadBackEqual) {
  // The values cover exponents in both directions, the smallest subnormal double, and 0.1 + 0.2,
  // which needs 17 significant digits to read back.
  for (double d : {0.7, 1e6, 1.5e-7, -2.0, 123456.0, 1e21, 5e-324, 0.1 + 0.2}) {
    auto back = Parse(Emit(Node::Float(d)));
    ASSERT_TRUE(back.has_value());
    double out = 0;
    DecodeContext ctx({});
    ASSERT_TRUE(Codec<double>::Decode(*back, out, ctx));
    // Exact equality is intended: a tolerance would hide digits lost in the text.
    EXPECT_EQ(out, d);
  }
}

}  // namespace
}  // namespace korvane::yaml
