#include "yaml/node.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "base/utf8.h"
#include "yaml/resolve.h"

namespace korvane::yaml {

const Node* Node::Find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (const Entry& e : entries) {
    if (e.key.kind == Kind::kScalar && e.key.value == key) return &e.value;
  }
  return nullptr;
}

Node Node::Null() { return Node{}; }

Node Node::String(std::string s) {
  Node n;
  n.kind = Kind::kScalar;
  n.tag = "!!str";
  n.value = std::move(s);
  return n;
}

Node Node::Bool(bool b) {
  Node n;
  n.kind = Kind::kScalar;
  n.value = b ? "true" : "false";
  return n;
}

Node Node::Int(std::int64_t i) {
  Node n;
  n.kind = Kind::kScalar;
  n.value = fmt::format("{}", i);
  return n;
}

Node Node::Float(double d) {
  Node n;
  n.kind = Kind::kScalar;
  n.value = FormatFloat(d);
  return n;
}

Node Node::Sequence() {
  Node n;
  n.kind = Kind::kSequence;
  return n;
}

Node Node::Mapping() {
  Node n;
  n.kind = Kind::kMapping;
  return n;
}

Node& Node::Append(Node item) {
  items.push_back(std::move(item));
  return *this;
}

Node& Node::Add(std::string key, Node value) {
  entries.push_back(Entry{String(std::move(key)), std::move(value)});
  return *this;
}

bool operator==(const Node& a, const Node& b) {
  return a.kind == b.kind && a.style == b.style && a.tag == b.tag && a.value == b.value &&
         a.items == b.items && a.entries == b.entries;
}

bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.value == b.value; }

namespace {

constexpr std::size_t kMaxDepth = 5000;

// Thrown inside the event handler and caught in Parse; never leaves this file.
struct BuildError {
  std::string message;
};

std::string ShortTag(const std::string& tag) {
  static constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.compare(0, kPrefix.size(), kPrefix) == 0) return "!!" + tag.substr(kPrefix.size());
  return tag;
}

// yaml-cpp turns the escapes \N and \_ into the single bytes 0x85 and 0xA0 instead of the UTF-8 of
// U+0085 and U+00A0. The text is valid UTF-8 and every other escape gives whole UTF-8 sequences, so
// a byte that starts no valid sequence came from one of those two escapes.
std::string RepairLatin1Escapes(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 4);
  for (std::size_t i = 0; i < value.size();) {
    const base::DecodedRune r = base::DecodeRune(value, i);
    const auto c = static_cast<unsigned char>(value[i]);
    if (r.rune == base::kRuneError && r.width == 1 && (c == 0x85 || c == 0xA0)) {
      base::EncodeRune(out, c);
    } else {
      out.append(value, i, r.width);
    }
    i += r.width;
  }
  return out;
}

// Refuses text that is not UTF-8, as yaml.v3 does; a byte-order mark of UTF-16 or UTF-32 leaves the
// decoding to yaml-cpp.
base::Status CheckUtf8(std::string_view text) {
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE") ||
      text.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    return {};
  }
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < base::kRuneSelf) {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(text, i);
    if (r.rune == base::kRuneError && r.width == 1) {
      return base::Fail(fmt::format("yaml: line {}: invalid UTF-8: byte 0x{:02X} at offset {}", line, c, i));
    }
    i += r.width;
  }
  return {};
}

// yaml-cpp takes the column of the first property (tag or anchor) of a node that follows "- ", "? "
// or ": " at the start of a line as an indentation level. A block scalar there ("- !!binary |")
// must then be indented past the property, where YAML (and the emitter) indent it past the
// indicator only, so yaml-cpp refuses the text. Indentation within a block scalar is relative, so
// its lines are moved right by the difference; only the content lines change, and they hold no
// node whose position is reported. Each moved block is listed by the 0-based line and column where
// its scalar must begin, for the caller to confirm.
struct MovedBlock {
  int line;
  int column;
};

std::size_t LeadingSpaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// The header of a block scalar after indicators and properties: returns the property's column and
// the indicator's, or false.
bool TaggedBlockHeader(std::string_view line, std::size_t& indicator, std::size_t& property,
                       int& explicit_indent) {
  std::size_t pos = LeadingSpaces(line);
  bool have_indicator = false;
  while (pos + 1 < line.size() && (line[pos] == '-' || line[pos] == '?' || line[pos] == ':') &&
         line[pos + 1] == ' ') {
    indicator = pos;
    have_indicator = true;
    pos = pos + 1 + LeadingSpaces(line.substr(pos + 1));
  }
  if (!have_indicator || pos >= line.size() || (line[pos] != '!' && line[pos] != '&')) return false;
  property = pos;
  for (int props = 0; pos < line.size() && (line[pos] == '!' || line[pos] == '&'); ++props) {
    if (props == 2) return false;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    const std::size_t blanks = LeadingSpaces(line.substr(pos));
    if (blanks == 0) return false;
    pos += blanks;
  }
  if (pos >= line.size() || (line[pos] != '|' && line[pos] != '>')) return false;
  ++pos;
  explicit_indent = 0;
  for (int k = 0; k < 2 && pos < line.size(); ++k, ++pos) {
    const char c = line[pos];
    if (c >= '1' && c <= '9' && explicit_indent == 0) {
      explicit_indent = c - '0';
    } else if (c != '+' && c != '-') {
      break;
    }
  }
  const std::size_t blanks = LeadingSpaces(line.substr(pos));
  pos += blanks;
  return pos == line.size() || (blanks > 0 && line[pos] == '#');
}

std::string MoveTaggedBlocks(std::string_view text, std::vector<MovedBlock>& moved) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto content = [](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::vector<std::size_t> shift(lines.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t indicator = 0, property = 0;
    int explicit_indent = 0;
    if (!TaggedBlockHeader(content(lines[i]), indicator, property, explicit_indent)) continue;
    // The block's lines: those indented at least as far as its content, and blank lines among them.
    std::size_t indent = indicator + static_cast<std::size_t>(explicit_indent);
    std::size_t j = i + 1;
    if (explicit_indent == 0) {
      while (j < lines.size() && LeadingSpaces(content(lines[j])) == content(lines[j]).size()) ++j;
      if (j == lines.size()) continue;
      indent = LeadingSpaces(content(lines[j]));
      if (indent <= indicator) continue;  // an empty block
    }
    std::size_t last = i;
    for (j = i + 1; j < lines.size(); ++j) {
      const std::string_view line = content(lines[j]);
      const std::size_t spaces = LeadingSpaces(line);
      if (spaces == line.size()) {
        if (spaces >= indent) shift[j] = property - indicator;
        continue;
      }
      if (spaces < indent) break;
      shift[j] = property - indicator;
      last = j;
    }
    if (last == i) continue;
    moved.push_back(MovedBlock{static_cast<int>(i), static_cast<int>(property)});
    i = last;
  }
  if (moved.empty()) return {};
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(shift[i], ' ');
    out.append(lines[i]);
  }
  return out;
}

// Builds the tree from yaml-cpp's events. yaml-cpp reports an untagged plain scalar with the tag
// "?" and an untagged quoted or block scalar with "!"; that is the only place the style survives.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") bom_ = 3;
  }
  bool done() const { return done_; }
  Node TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_name_ = name; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n;
    Place(n, mark);
    Complete(std::move(n), anchor, 1, 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw BuildError{fmt::format("yaml: line {}: anchor '{}' value contains itself", mark.line + 1,
                                   open_names_[anchor])};
    }
    Charge(it->second.count);
    // yaml-cpp bounds the nesting of the text, but aliases nest copies inside copies; the tree is
    // walked recursively, so its depth is bounded here.
    if (stack_.size() + it->second.height > kMaxDepth) {
      throw BuildError{fmt::format("yaml: line {}: aliases nest deeper than {} levels", mark.line + 1,
                                   kMaxDepth)};
    }
    Node copy = it->second.node;
    Complete(std::move(copy), YAML::NullAnchor, it->second.count, it->second.height);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n;
    n.kind = Kind::kScalar;
    Place(n, mark);
    scalar_marks_.emplace(mark.line, mark.column);
    if (tag == "?") {
      n.style = Style::kPlain;
    } else if (tag == "!") {
      n.style = Style::kQuoted;
      CheckClosed(mark);
    } else {
      n.tag = ShortTag(tag);
    }
    n.value = base::ValidUTF8(value) ? value : RepairLatin1Escapes(value);
    RequireUtf8(mark, n.value);
    RequireUtf8(mark, n.tag);
    Complete(std::move(n), anchor, 1, 1);
  }

  // Whether a scalar event began at this 0-based line and column.
  bool ScalarAt(int line, int column) const { return scalar_marks_.count({line, column}) != 0; }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Kind::kSequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Kind::kMapping, mark, tag, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Node node;
    YAML::anchor_t anchor;
    std::size_t count;   // nodes in this subtree so far, the node itself included
    std::size_t height;  // levels in this subtree so far, the node itself included
    bool have_key;      // mapping: the last entry still waits for its value
  };
  struct Anchored {
    Node node;
    std::size_t count;
    std::size_t height;
  };

  void Place(Node& n, const YAML::Mark& mark) {
    n.line = mark.line + 1;
    n.column = mark.column + 1;
  }

  // yaml-cpp takes a quoted scalar that is still open at the end of the text (after a line break)
  // as ending there; the text is malformed, so look for the closing quote ourselves. Marks count
  // bytes after any byte-order mark.
  void CheckClosed(const YAML::Mark& mark) {
    std::size_t i = static_cast<std::size_t>(mark.pos) + bom_;
    if (mark.pos < 0 || i >= text_.size()) return;
    const char quote = text_[i];
    if (quote != '"' && quote != '\'') return;
    for (++i; i < text_.size(); ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;
          continue;
        }
        return;
      }
    }
    throw BuildError{fmt::format("yaml: line {}: found unexpected end of stream", mark.line + 1)};
  }

  // Text given with a UTF-16 or UTF-32 byte-order mark is decoded by yaml-cpp, which passes
  // unpaired surrogates through; such text is refused like text that is not UTF-8.
  static void RequireUtf8(const YAML::Mark& mark, std::string_view s) {
    if (!base::ValidUTF8(s)) {
      throw BuildError{fmt::format("yaml: line {}: invalid Unicode character", mark.line + 1)};
    }
  }

  void Charge(std::size_t nodes) {
    alias_nodes_ += nodes;
    if (alias_nodes_ > kMaxAliasNodes) throw BuildError{"yaml: document contains excessive aliasing"};
  }

  void Open(Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    Frame f{Node{}, anchor, 1, 1, false};
    f.node.kind = kind;
    Place(f.node, mark);
    if (tag != "?" && tag != "!") f.node.tag = ShortTag(tag);
    RequireUtf8(mark, f.node.tag);
    if (anchor != YAML::NullAnchor) open_names_[anchor] = pending_name_;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Complete(std::move(f.node), f.anchor, f.count, f.height);
  }

  void Complete(Node n, YAML::anchor_t anchor, std::size_t count, std::size_t height) {
    if (anchor != YAML::NullAnchor) {
      // The anchored subtree is kept as a copy for later aliases; nested anchors copy again, so the
      // copies are charged to the same budget as the aliases.
      Charge(count);
      anchors_[anchor] = Anchored{n, count, height};
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return;
    }
    Frame& top = stack_.back();
    top.count += count;
    top.height = std::max(top.height, height + 1);
    if (top.node.kind == Kind::kSequence) {
      top.node.items.push_back(std::move(n));
    } else if (!top.have_key) {
      top.node.entries.push_back(Entry{std::move(n), Node{}});
      top.have_key = true;
    } else {
      top.node.entries.back().value = std::move(n);
      top.have_key = false;
    }
  }

  std::string_view text_;
  std::size_t bom_ = 0;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::map<YAML::anchor_t, std::string> open_names_;
  std::string pending_name_;
  std::size_t alias_nodes_ = 0;
  std::set<std::pair<int, int>> scalar_marks_;
  Node root_;
  bool done_ = false;
};

}  // namespace

namespace {

base::Result<Node> ParseWith(std::string_view text, const std::vector<MovedBlock>& moved) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder(text);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return base::Fail(ErrNoDocument);
  } catch (const BuildError& e) {
    return base::Fail(e.message);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail("yaml: " + e.msg);
    return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  if (!builder.done()) return base::Fail("yaml: incomplete document");
  for (const MovedBlock& m : moved) {
    if (!builder.ScalarAt(m.line, m.column)) return base::Fail("yaml: moved block scalar not found");
  }
  return builder.TakeRoot();
}

}  // namespace

base::Result<Node> Parse(std::string_view text) {
  auto utf8 = CheckUtf8(text);
  if (!utf8) return std::unexpected(utf8.error());
  // Marks on the first line count bytes after a byte-order mark, so the blocks are looked for after it.
  const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::vector<MovedBlock> moved;
  std::string rewritten = MoveTaggedBlocks(text.substr(bom), moved);
  if (!moved.empty()) {
    rewritten.insert(0, text.substr(0, bom));
    // A line that only looked like a block header (inside a quoted scalar, say) has no scalar at
    // its place; then, or when the moved text does not read, the text is read as it stands.
    auto tree = ParseWith(rewritten, moved);
    if (tree) return tree;
  }
  return ParseWith(text, {});
}

}  // namespace korvane::yaml
