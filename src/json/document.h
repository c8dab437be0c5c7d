// Package json: the node's one JSON parser and writer.
//
// document.h: parsing. `Parse` turns a text into a `Document` that owns a copy of the text and a flat
// tape of nodes; a `View` is a small handle on one node. Every value keeps its exact source bytes
// (`raw()`), numbers keep their text until asked for, strings are decoded on demand (invalid UTF-8 and
// lone surrogate escapes become U+FFFD, one per bad byte), object members stay in source order and a
// lookup by key matches the decoded key exactly, the last duplicate winning. The document also tells
// whether any object in it repeated a key (`HasRepeatedKey`), for callers that refuse such texts.
#ifndef KORVANE_JSON_DOCUMENT_H_
#define KORVANE_JSON_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::json {

// Every parse failure is or wraps ErrSyntax (the message names the fault and its byte offset).
inline const base::Error ErrSyntax = base::Error::Fixed("json: syntax error");

// Nesting deeper than this many arrays/objects is refused.
inline constexpr int kMaxDepth = 10000;

enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

namespace internal {
// One tape entry. Containers are followed by their contents; `next` is the index just past the
// subtree. An object's contents alternate key (a string node) and value.
struct Node {
  std::uint32_t begin;  // offset of the first byte of the value
  std::uint32_t end;    // offset just past the last byte
  std::uint32_t next;   // containers: index past the subtree; scalars: unused
  std::uint32_t meta;   // kind in the low 4 bits, then flags; containers: count << 4
};
inline constexpr std::uint32_t kFlagEscapes = 1u << 4;   // string holds a backslash
inline constexpr std::uint32_t kFlagNonAscii = 1u << 5;  // string holds a byte >= 0x80
inline constexpr std::uint32_t kFlagFloat = 1u << 4;     // number has a fraction or exponent
}  // namespace internal

class Document;

// A View is a borrowed handle on one value of a Document; it stays valid while the Document lives
// and is not moved-from. Copying a View is free.
class View {
 public:
  View() = default;

  Kind kind() const { return static_cast<Kind>(node().meta & 0xf); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kTrue || kind() == Kind::kFalse; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // The value's exact source bytes (a string includes its quotes).
  std::string_view raw() const;

  // True for `true`; false for anything else.
  bool GetBool() const { return kind() == Kind::kTrue; }

  // Numbers. `IsInteger` is true when the text has neither fraction nor exponent (so 1.0 is not).
  bool IsInteger() const { return is_number() && !(node().meta & internal::kFlagFloat); }
  // The number as int64 / uint64: fails when the value is not a number, is not an integer text, or is
  // out of range.
  base::Result<std::int64_t> GetInt64() const;
  base::Result<std::uint64_t> GetUint64() const;
  // The number correctly rounded to a double; fails when it is not a number or out of range (1e400).
  base::Result<double> GetDouble() const;

  // Strings. `GetString` decodes escapes and repairs bad UTF-8 (empty for a non-string).
  std::string GetString() const;
  void AppendString(std::string& out) const;
  // The text between the quotes, undecoded.
  std::string_view StringContent() const;
  // True when the content decodes to itself (no escapes, no bytes that need checking), so
  // StringContent() is the decoded text.
  bool StringIsVerbatim() const {
    return !(node().meta & (internal::kFlagEscapes | internal::kFlagNonAscii));
  }
  // Compares the decoded string with `text`, without allocating in the common case.
  bool StringEquals(std::string_view text) const;

  // Containers: number of elements (array) or members (object, duplicates counted); 0 otherwise.
  std::size_t size() const;

  class ArrayRange;
  class ObjectRange;
  struct Member;
  // Elements of an array in order (empty range for a non-array).
  ArrayRange Elements() const;
  // Members of an object in source order, duplicates included (empty range for a non-object).
  ObjectRange Members() const;
  // The value of the LAST member whose decoded key equals `key` byte for byte; nullopt when the value
  // is not an object or has no such key.
  std::optional<View> Find(std::string_view key) const;

  // Position in the document tape (stable identity of the value within its document).
  std::uint32_t index() const { return index_; }
  const Document* document() const { return doc_; }

 private:
  friend class Document;
  View(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const internal::Node& node() const;
  std::uint32_t next_index() const;

  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct View::Member {
  View key;
  View value;
};

class View::ArrayRange {
 public:
  class iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    View operator*() const { return View(doc_, index_); }
    iterator& operator++();
    iterator operator++(int) {
      iterator copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class ArrayRange;
    iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_ = nullptr;
    std::uint32_t index_ = 0;
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }

 private:
  friend class View;
  ArrayRange(const Document* doc, std::uint32_t first, std::uint32_t last)
      : doc_(doc), first_(first), last_(last) {}
  const Document* doc_;
  std::uint32_t first_;
  std::uint32_t last_;
};

class View::ObjectRange {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Member operator*() const { return Member{View(doc_, index_), View(doc_, index_ + 1)}; }
    iterator& operator++();
    iterator operator++(int) {
      iterator copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class ObjectRange;
    iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_ = nullptr;
    std::uint32_t index_ = 0;
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }

 private:
  friend class View;
  ObjectRange(const Document* doc, std::uint32_t first, std::uint32_t last)
      : doc_(doc), first_(first), last_(last) {}
  const Document* doc_;
  std::uint32_t first_;
  std::uint32_t last_;
};

// A parsed JSON text: the text (its own copy, or the caller's for ParseInPlace) plus the tape.
// Movable; Views into a moved-from document are invalid (Views into the moved-to document made
// after the move are fine).
class Document {
 public:
  Document() = default;
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The top-level value.
  View root() const { return View(this, 0); }
  std::string_view text() const { return src_; }

  // True when some object, at any depth, holds two members whose keys decode to the same text (the
  // decoded form `GetString` gives, compared byte for byte: "a" and "\u0061" are one key, "a" and "A"
  // are two; keys that decode to U+FFFD alike, such as two lone surrogates, count as one). Members in
  // different objects never count. False for a default-constructed document.
  bool HasRepeatedKey() const { return repeated_key_; }

 private:
  friend class View;
  friend base::Result<Document> Parse(std::string text);
  friend base::Result<Document> Parse(std::string_view text);
  friend base::Result<Document> ParseInPlace(std::string_view text);
  // Hands the buffers to this thread's spare slot so the next parse can reuse their pages.
  void Recycle();
  // Parses src_ into nodes_.
  base::Status Run();
  std::string text_;  // the text when the document holds its own
  std::vector<internal::Node> nodes_;
  bool repeated_key_ = false;
  bool borrowed_ = false;  // src_ is the caller's text, not text_
  std::string_view src_;   // the text every View reads
};

// Parse reads exactly one JSON value surrounded by optional whitespace (space, tab, line feed, carriage
// return). Fails (ErrSyntax) on any grammar fault, on text after the value, on an empty input, on
// nesting deeper than kMaxDepth and on inputs of 4 GiB or more. Parsing never recurses. The
// string_view form copies the text (into a buffer reused per thread); the std::string form takes it.
base::Result<Document> Parse(std::string text);
base::Result<Document> Parse(std::string_view text);
inline base::Result<Document> Parse(const char* text) { return Parse(std::string_view(text)); }
// ParseInPlace parses as Parse does but makes no copy: the document reads `text` where it is, so
// `text` must stay unchanged and outlive the document and every View of it.
base::Result<Document> ParseInPlace(std::string_view text);

// Valid reports whether `text` is one well-formed JSON value (same rules as Parse).
bool Valid(std::string_view text);

// FirstValueEnd returns the offset just past the first JSON value of `text` (leading white space
// skipped), or npos when that value does not end within `text` (an empty text included). It only
// finds where the value ends, as a streaming decoder stops reading after one value, so that what
// follows is never looked at; Parse of the prefix then judges the value itself.
std::size_t FirstValueEnd(std::string_view text);

// IsStringLiteral reports whether `token` is exactly one string literal as Parse reads it: a quote,
// then bytes other than a quote, a backslash or a control byte (below 0x20), or the escapes \" \\ \/
// \b \f \n \r \t and \u with four hex digits, then the closing quote as the last byte.
bool IsStringLiteral(std::string_view token);

// PlainStringBytes returns where the bytes from `p` that a string literal holds as they are end:
// the first quote, backslash or control byte (below 0x20), or `end`. `non_ascii` is set to true
// when a byte >= 0x80 comes before it, and left as it was otherwise. It is the parser's own scan,
// for a reader that walks string literals itself.
const unsigned char* PlainStringBytes(const unsigned char* p, const unsigned char* end, bool& non_ascii);

// DecodeStringContent appends the decoded form of a string's content (the bytes between the quotes of
// a well-formed JSON string) to `out`: escapes resolved, surrogate pairs joined, lone surrogates and
// each byte that is not part of valid UTF-8 replaced by U+FFFD.
void DecodeStringContent(std::string_view content, std::string& out);

// ---- inline parts ----

inline const internal::Node& View::node() const { return doc_->nodes_[index_]; }
inline std::uint32_t View::next_index() const {
  Kind k = kind();
  return (k == Kind::kArray || k == Kind::kObject) ? node().next : index_ + 1;
}
inline std::string_view View::raw() const {
  const internal::Node& n = node();
  return doc_->src_.substr(n.begin, n.end - n.begin);
}
inline std::string_view View::StringContent() const {
  if (!is_string()) return {};
  const internal::Node& n = node();
  return doc_->src_.substr(n.begin + 1, n.end - n.begin - 2);
}
inline std::size_t View::size() const {
  Kind k = kind();
  return (k == Kind::kArray || k == Kind::kObject) ? (node().meta >> 4) : 0;
}
inline View::ArrayRange View::Elements() const {
  if (!is_array()) return ArrayRange(doc_, 0, 0);
  return ArrayRange(doc_, index_ + 1, node().next);
}
inline View::ObjectRange View::Members() const {
  if (!is_object()) return ObjectRange(doc_, 0, 0);
  return ObjectRange(doc_, index_ + 1, node().next);
}
inline View::ArrayRange::iterator& View::ArrayRange::iterator::operator++() {
  index_ = View(doc_, index_).next_index();
  return *this;
}
inline View::ObjectRange::iterator& View::ObjectRange::iterator::operator++() {
  index_ = View(doc_, index_ + 1).next_index();
  return *this;
}

}  // namespace korvane::json

#endif  // KORVANE_JSON_DOCUMENT_H_
