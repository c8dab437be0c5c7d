/*
 * Feeds short YAML texts to Parse and compares the resulting tree, or the error message, with what
 * is expected. Tests share no fixture or state, so each can be read and changed alone.
 * Table-driven tests stream the input text into their assertions, which tells the failing row. A
 * result is asserted to hold a value, or an error, before the test goes on to use it.
 */
#include "yaml/node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::yaml {
namespace {

TEST(ParseTest, TextWithoutDocumentIsEndOfInput) {
  for (const char* text : {"", "   \n\n", "# only a comment\n", "\n# one\n  # two\n"}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(base::Is(r.error(), ErrNoDocument)) << text;
    EXPECT_EQ(r.error().message(), "EOF");
  }
}

TEST(ParseTest, BareDocumentMarkerAndNullsGiveNullNode) {
  for (const char* text : {"---", "---\n", "~", "null\n", "--- ~\n", "NULL"}) {
    auto r = Parse(text);
    // The right-hand side of << is evaluated only when the assertion fails, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_TRUE(r->IsNull()) << text;
  }
}

TEST(ParseTest, ExplicitNullIsFoundAbsentKeyIsNot) {
  auto r = Parse("a:\nb: ~\nc: null\nd: x\n");
  ASSERT_TRUE(r.has_value());
  for (const char* key : {"a", "b", "c"}) {
    const Node* v = r->Find(key);
    // Find returns the address of the entry's value even when that value is a null node, so a
    // non-null pointer here means only that the key is present.
    ASSERT_NE(v, nullptr) << key;
    EXPECT_TRUE(v->IsNull()) << key;
  }
  EXPECT_EQ(r->Find("d")->value, "x");
  EXPECT_EQ(r->Find("e"), nullptr);
}

TEST(ParseTest, PositionsAreOneBased) {
  auto r = Parse("a: 1\nb:\n  c: x\n  d:\n    - y\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->entries[0].key.line, 1);
  EXPECT_EQ(r->entries[0].key.column, 1);
  EXPECT_EQ(r->entries[0].value.column, 4);
  const Node& b = r->entries[1].value;
  ASSERT_TRUE(b.IsMapping());
  EXPECT_EQ(b.entries[0].key.line, 3);
  EXPECT_EQ(b.entries[0].key.column, 3);
  const Node& d = b.entries[1].value;
  ASSERT_TRUE(d.IsSequence());
  EXPECT_EQ(d.items[0].line, 5);
  // The item's position is that of "y", not of its dash: four spaces, the dash and a blank put it
  // at 0-based column 6, reported as 7.
  EXPECT_EQ(d.items[0].column, 7);
}

TEST(ParseTest, KeepsStyleAndTag) {
  auto r = Parse("p: 1\nd: \"1\"\ns: '1'\nl: |\n  1\nf: >-\n  1\nt: !!str 1\nc: !thing x\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Find("p")->style, Style::kPlain);
  // Block scalars count as quoted because yaml-cpp gives them the same "!" tag as quoted ones.
  // Without this, the text "1" under "l" would be typed like the plain "1" under "p".
  for (const char* key : {"d", "s", "l", "f"}) EXPECT_EQ(r->Find(key)->style, Style::kQuoted) << key;
  EXPECT_EQ(r->Find("l")->value, "1\n");
  EXPECT_EQ(r->Find("f")->value, "1");
  EXPECT_EQ(r->Find("t")->tag, "!!str");
  EXPECT_EQ(r->Find("t")->value, "1");
  EXPECT_EQ(r->Find("c")->tag, "!thing");
}

// A tagged or anchored block scalar right after "- ", "? " or ": " is indented past the indicator
// only (the emitter writes long non-UTF-8 strings so), and a text that merely looks like one inside
// another scalar is left as it is.
TEST(ParseTest, TaggedBlockScalarsAfterIndicators) {
  // In the first row the indicator is at column 0 and the tag at column 2, so Parse moves the
  // content right by 2, from two spaces to four, before yaml-cpp reads it. In the two look-alike
  // rows the next line has two spaces, no more than the indicator's column 2, so the block counts
  // as empty and nothing is moved.
  struct Case {
    std::string text;
    std::vector<std::string> values;  // the scalars of the document in order (keys included)
    std::string first_tag;
  } cases[] = {
      {"- !!binary |\n  AAAA\n  AAAA\n", {"AAAA\nAAAA\n"}, "!!binary"},
      {"- !!str |\n  abc\n  def\n- x\n", {"abc\ndef\n", "x"}, "!!str"},
      {"- !!str >\n  a\n  b\n", {"a b\n"}, "!!str"},
      {"- !!str |-\n  a\n\n   b\n\n- c\n", {"a\n\n b", "c"}, "!!str"},
      {"- !!str | # note\n  abc\n", {"abc\n"}, "!!str"},
      {"- !!str |2\n    abc\n", {"  abc\n"}, "!!str"},
      {"- &a !!str |-\n  abc\n- *a\n", {"abc", "abc"}, "!!str"},
      {"- !!str &a |-\n  abc\n- *a\n", {"abc", "abc"}, "!!str"},
      {"- &a |-\n  abc\n- *a\n", {"abc", "abc"}, ""},
      {"- - !thing |\n    abc\n  - d\n", {"abc\n", "d"}, "!thing"},
      {"k:\n    - !!binary |\n      AAAA\n    - z\nn: 1\n", {"k", "AAAA\n", "z", "n", "1"}, ""},
      {"? !!str |\n  long\n: v\n", {"long\n", "v"}, "!!str"},
      {"? k\n: !!str |\n  v\n", {"k", "v\n"}, ""},
      {"- !!str |\r\n  abc\r\n- x\r\n", {"abc\n", "x"}, "!!str"},
      {"\xEF\xBB\xBF- !!str |\n  abc\n", {"abc\n"}, "!!str"},
      {"- !!str |\n- x\n", {"", "x"}, "!!str"},
      // Header look-alikes inside other scalars stay text.
      {"a: |\n  - !!str |\n  x\n", {"a", "- !!str |\nx\n"}, ""},
      {"a: \"x\n  - !!str |\n  y\"\n", {"a", "x - !!str | y"}, ""},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << r.error().message();
    std::vector<std::string> values;
    // The marker tells "no scalar seen yet" from a first scalar without a tag, whose tag is the
    // empty string; a later tag therefore cannot replace it.
    std::string first_tag = "<none>";
    // The lambda receives itself as an argument in order to recurse, and needs the written return
    // type because it calls itself before one could be deduced. Visiting each key before its value
    // keeps document order.
    auto walk = [&](auto& self, const Node& n) -> void {
      if (n.IsScalar()) {
        if (first_tag == "<none>") first_tag = n.tag;
        values.push_back(n.value);
      }
      for (const Node& item : n.items) self(self, item);
      for (const Entry& e : n.entries) {
        self(self, e.key);
        self(self, e.value);
      }
    };
    walk(walk, *r);
    EXPECT_EQ(values, c.values) << c.text;
    EXPECT_EQ(first_tag, c.first_tag) << c.text;
  }
  // Positions after a moved block are those of the text as written.
  auto r = Parse("- !!str |\n  abc\n- x\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->items[0].line, 1);
  EXPECT_EQ(r->items[0].column, 3);
  EXPECT_EQ(r->items[1].line, 3);
  EXPECT_EQ(r->items[1].column, 3);
}

TEST(ParseTest, RefusesTextThatIsNotUtf8) {
  struct Case {
    // A std::string, not a C string, because the UTF-16 rows contain zero bytes and give their
    // length of 12 explicitly.
    std::string text;
    // Offsets count bytes from 0 over the whole text: in the second row "a: b\n" takes 5 bytes and
    // "c: caf" 6, which puts 0xC3 at 11. The surrogate row has another message because its
    // byte-order mark skips the byte check, and the scalar is refused only after decoding.
    std::string error;  // empty: the text reads
  } cases[] = {
      {"a: \xff\n", "yaml: line 1: invalid UTF-8: byte 0xFF at offset 3"},
      {"a: b\nc: caf\xc3\n", "yaml: line 2: invalid UTF-8: byte 0xC3 at offset 11"},
      {"a: \xc0\xaf\n", "yaml: line 1: invalid UTF-8: byte 0xC0 at offset 3"},         // overlong
      {"a: \xed\xa0\x80\n", "yaml: line 1: invalid UTF-8: byte 0xED at offset 3"},     // surrogate
      {"a: \xf4\x90\x80\x80\n", "yaml: line 1: invalid UTF-8: byte 0xF4 at offset 3"}, // > U+10FFFF
      {"# \x80\na: 1\n", "yaml: line 1: invalid UTF-8: byte 0x80 at offset 2"},
      {"a: caf\xc3\xa9 \xf0\x9f\x98\x80\n", ""},
      {"\xEF\xBB\xBF" "a: 1\n", ""},
      {std::string("\xFF\xFE" "a\0:\0 \0x\0\n\0", 12), ""},  // UTF-16LE
      // UTF-16 with an unpaired surrogate.
      {std::string("\xFF\xFE" "a\0:\0 \0\x00\xDB\n\0", 12), "yaml: line 1: invalid Unicode character"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// yaml-cpp reads \N and \_ as single Latin-1 bytes; they are U+0085 and U+00A0.
TEST(ParseTest, NextLineAndNoBreakSpaceEscapesAreUtf8) {
  auto r = Parse("a: \"x\\Ny\\_z\\xe9\"\n");
  ASSERT_TRUE(r.has_value());
  // The bytes 0x85 and 0xA0 are re-encoded as two bytes each, while \xe9 already arrives as the
  // valid pair C3 A9 and is copied unchanged.
  EXPECT_EQ(r->Find("a")->value, "x\xc2\x85y\xc2\xa0z\xc3\xa9");
}

TEST(ParseTest, RepeatedKeysAreKeptForTheDecoderToRefuse) {
  auto r = Parse("a: 1\na: 2\n");
  ASSERT_TRUE(r.has_value());
  // Checked through entries because Find stops at the first match and would hide the second "a".
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[1].key.line, 2);
}

TEST(ParseTest, ReadsOnlyTheFirstDocument) {
  auto r = Parse("a: 1\n---\nb: [unclosed\n");
  // The unclosed bracket in the second document would be an error if the parser went past the
  // first.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Find("a")->value, "1");
  EXPECT_EQ(r->Find("b"), nullptr);
}

TEST(ParseTest, MalformedTextReportsLine) {
  struct Case {
    const char* text;
    const char* prefix;
  } cases[] = {
      {"a: 1\nb: [1, 2\n", "yaml: line "},
      {"a: 1\n  b: 2\n", "yaml: line 2: "},
      {"a: *missing\n", "yaml: line 1: "},
      {"a: \"unterminated\n", "yaml: line 1: "},
      {"a: 'unterminated\nb: 1\n", "yaml: line 1: "},
      {"a: \"ends in escape\\\"\n", "yaml: line 1: "},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind with position 0 tests for a prefix; the rest of the message may be yaml-cpp's own
    // wording.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.text << " -> " << r.error().message();
  }
}

TEST(ParseTest, AliasesExpandIntoCopies) {
  auto r = Parse("base: &b\n  x: 1\n  y: [a, b]\nuse: *b\nlist: [*b, *b]\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Node* use = r->Find("use");
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(*use, *r->Find("base"));
  ASSERT_EQ(r->Find("list")->items.size(), 2u);
  EXPECT_EQ(r->Find("list")->items[1].Find("y")->items[1].value, "b");
}

TEST(ParseTest, RefusesExcessiveAliasing) {
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level holds nine aliases to the one before, so subtree sizes run 10, 91, 820, 7381,
  // 66430. Aliases and anchored copies are both charged: the total is 83020 after the aliases in
  // a4, and storing a4 itself takes it past 100000.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  auto r = Parse(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "yaml: document contains excessive aliasing");
}

TEST(ParseTest, RefusesAnAliasInsideItsOwnAnchor) {
  auto r = Parse("a: &x [1, *x]\n");
  ASSERT_FALSE(r.has_value());
  // An anchor can be looked up only once its node is complete, so *x finds nothing while the
  // sequence is still open.
  EXPECT_EQ(r.error().message(), "yaml: line 1: anchor 'x' value contains itself");
}

TEST(ParseTest, DeepNestingIsAnErrorNotACrash) {
  std::string text(100000, '[');
  auto r = Parse(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("yaml: ", 0), 0u);

  // Aliases that nest copies of deep anchors inside each other, within the node budget.
  std::string chain = "a0: &a0 " + std::string(400, '[') + std::string(400, ']') + "\n";
  // Each link adds 400 levels. At the alias in a12 the stack holds 401 frames and a11 is 4800
  // high, together 5201, over the limit of 5000. The nodes charged by then are 62400, so the depth
  // check fires before the alias budget does.
  for (int i = 1; i <= 14; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(400, '[') + "*a" +
             std::to_string(i - 1) + std::string(400, ']') + "\n";
  }
  auto deep = Parse(chain);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("aliases nest deeper than 5000 levels"), std::string::npos)
      << deep.error().message();
}

}  // namespace
}  // namespace korvane::yaml
