#include "yaml/node.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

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
    if (tag == "?") {
      n.style = Style::kPlain;
    } else if (tag == "!") {
      n.style = Style::kQuoted;
      CheckClosed(mark);
    } else {
      n.tag = ShortTag(tag);
    }
    n.value = value;
    Complete(std::move(n), anchor, 1, 1);
  }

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

  void Charge(std::size_t nodes) {
    alias_nodes_ += nodes;
    if (alias_nodes_ > kMaxAliasNodes) throw BuildError{"yaml: document contains excessive aliasing"};
  }

  void Open(Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    Frame f{Node{}, anchor, 1, 1, false};
    f.node.kind = kind;
    Place(f.node, mark);
    if (tag != "?" && tag != "!") f.node.tag = ShortTag(tag);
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
  Node root_;
  bool done_ = false;
};

}  // namespace

base::Result<Node> Parse(std::string_view text) {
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
  return builder.TakeRoot();
}

}  // namespace korvane::yaml
