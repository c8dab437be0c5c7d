// Package yaml: strict YAML reading and a deterministic writer for the node's configuration files
// (policies, grants, token files). Text is read into a small tree of our own, typed the way Go's
// gopkg.in/yaml.v3 types it, decoded strictly into declared records (record.h) and written back in one
// fixed layout (emit.h).
//
// node.h: the tree and the reader.
#ifndef KORVANE_YAML_NODE_H_
#define KORVANE_YAML_NODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::yaml {

// Returned by Parse for a text that holds no document at all (empty, only blanks or only comments).
// Its message is "EOF", the end-of-input error callers of the Go decoder see.
inline const base::Error ErrNoDocument = base::Error::Fixed("EOF");

// The tree budget for aliases: a document whose aliases (and the anchors they copy) would create more
// nodes than this is refused with "yaml: document contains excessive aliasing" instead of expanded.
inline constexpr std::size_t kMaxAliasNodes = 100000;

enum class Kind {
  kNull,      // `~`, `null`, an empty value, or a document that is only `---`
  kScalar,    // any other scalar, kept as its text
  kSequence,
  kMapping,
};

enum class Style {
  kPlain,   // written without quotes: its type comes from its text (see resolve.h)
  kQuoted,  // single- or double-quoted, literal or folded block: always a string unless tagged
};

struct Entry;

// One node of a document. Aliases are resolved into copies, so the tree has no sharing.
struct Node {
  Kind kind = Kind::kNull;
  Style style = Style::kPlain;
  // The explicit tag in short form ("!!str", "!!int", "!custom"), empty when the text gave none.
  std::string tag;
  // The scalar's text after unescaping; empty for null and collections.
  std::string value;
  std::vector<Node> items;     // sequence items, in order
  std::vector<Entry> entries;  // mapping entries, in document order, duplicates kept
  // Position of the node's first character: 1-based line, 1-based byte column; 0 for nodes built
  // in code.
  int line = 0;
  int column = 0;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }

  // The value of the first entry whose key is a scalar with exactly this text, or nullptr (also for a
  // node that is not a mapping). An explicit null value is found; an absent key is not.
  const Node* Find(std::string_view key) const;

  // Builders for trees that are to be written. A string is always written so that it reads back as
  // a string; the other scalars are written as their plain text.
  static Node Null();
  static Node String(std::string s);
  static Node Bool(bool b);
  static Node Int(std::int64_t i);
  static Node Float(double d);
  static Node Sequence();
  static Node Mapping();
  // Appends to a sequence / a mapping (no check for repeated keys).
  Node& Append(Node item);
  Node& Add(std::string key, Node value);
};

struct Entry {
  Node key;
  Node value;
};

bool operator==(const Node& a, const Node& b);  // kind, style, tag, text and children; not positions
bool operator==(const Entry& a, const Entry& b);

// Parse reads the first document of `text` into a tree; later documents are not read. Returns
// ErrNoDocument for a text without a document, and an error "yaml: line N: ..." for malformed text
// (including an alias to an anchor that is still open, and aliases that nest copies more than 5000
// levels deep) and "yaml: document contains excessive aliasing" when the aliases exceed
// kMaxAliasNodes. A document that is only `---` gives a null node. Text that is not UTF-8 (unless it
// starts with a UTF-16 or UTF-32 byte-order mark) is refused as "yaml: line N: invalid UTF-8: byte
// 0xFF at offset K", so every scalar read is UTF-8.
base::Result<Node> Parse(std::string_view text);

}  // namespace korvane::yaml

#endif  // KORVANE_YAML_NODE_H_
