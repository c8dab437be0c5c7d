// Package json: the node's one JSON parser and writer.
//
// writer.h: the one text form. Output is compact; strings escape exactly ", \, the short control
// escapes, other control bytes as \u00xx, <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029, and
// each byte that is not valid UTF-8 as \ufffd; everything else is written as its UTF-8 bytes. Numbers
// are the shortest text that reads back to the same 64-bit value, plain between 1e-6 and 1e21, in
// exponent form (1e-7, 1e+21) outside.
#ifndef KORVANE_JSON_WRITER_H_
#define KORVANE_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/document.h"

namespace korvane::json {

// Writing NaN or an infinity fails with an error that is or wraps this; the message is
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
inline const base::Error ErrUnsupportedValue = base::Error::Fixed("json: unsupported value");

// AppendQuoted appends `text` as a JSON string (quotes included).
void AppendQuoted(std::string& out, std::string_view text);
// AppendDouble appends the number form of `v`; fails on NaN and infinities, leaving `out` unchanged.
base::Status AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

struct ViewWriteOptions;

// Writer streams one JSON text into a string it does not own, placing commas and colons itself. The
// caller is responsible for a well-formed sequence of calls (every Begin closed, a Key before each
// member value).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  void BeginObject() {
    Open('{');
    need_comma_ = false;
  }
  void EndObject() {
    Close('}');
    need_comma_ = true;
  }
  void BeginArray() {
    Open('[');
    need_comma_ = false;
  }
  void EndArray() {
    Close(']');
    need_comma_ = true;
  }
  // The key of the next object member.
  void Key(std::string_view key);
  void String(std::string_view v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Fails on NaN and infinities (ErrUnsupportedValue); nothing is written then.
  base::Status Double(double v);
  void Bool(bool v) {
    if (v) {
      Token("true");
    } else {
      Token("false");
    }
    need_comma_ = true;
  }
  void Null() {
    Token("null");
    need_comma_ = true;
  }
  // Inserts `json`, which must be one well-formed JSON text, verbatim; an empty text writes null.
  void Raw(std::string_view json) {
    Separate();
    if (json.empty()) {
      out_->append("null");
    } else {
      out_->append(json);
    }
    need_comma_ = true;
  }

  std::string& out() { return *out_; }

 private:
  friend base::Status WriteView(Writer& w, View v, const ViewWriteOptions& options);
  // Writes a string member key or value whose source is the content of a JSON string literal
  // (escapes still in it); false, with nothing written, when it holds an escape the parser never
  // lets through.
  bool RequotedString(std::string_view content, bool key);
  void Separate() {
    if (need_comma_) out_->push_back(',');
  }
  // The comma when one is due, then `c`; written in place (a call of push_back each costs more than
  // the byte).
  void Open(char c) {
    const bool comma = need_comma_;
    const std::size_t old = out_->size();
    out_->resize_and_overwrite(old + 2, [&](char* buf, std::size_t) {
      buf[old] = ',';
      buf[old + comma] = c;
      return old + comma + 1;
    });
  }
  void Close(char c) {
    const std::size_t old = out_->size();
    out_->resize_and_overwrite(old + 1, [&](char* buf, std::size_t) {
      buf[old] = c;
      return old + 1;
    });
  }
  // The comma when one is due, then `text`.
  template <std::size_t N>
  void Token(const char (&text)[N]) {
    const bool comma = need_comma_;
    const std::size_t old = out_->size();
    out_->resize_and_overwrite(old + N, [&](char* buf, std::size_t) {
      buf[old] = ',';
      std::memcpy(buf + old + comma, text, N - 1);
      return old + comma + N - 1;
    });
  }
  std::string* out_;
  bool need_comma_ = false;
};

// How WriteView re-encodes a parsed value.
struct ViewWriteOptions {
  // Members of every object sorted by key bytes, with only the last of duplicate keys kept.
  bool sort_keys = false;
  // Numbers re-read as 64-bit floats and written in the number form above (1.0 -> 1, 100.50 -> 100.5);
  // otherwise the source text is kept.
  bool numbers_as_double = false;
};

// WriteView writes a parsed value in the text form: whitespace dropped, strings re-escaped (decoded
// first, so bad bytes become U+FFFD). Fails only when `numbers_as_double` is set and a number is out
// of the double range. Does not recurse.
base::Status WriteView(Writer& w, View v, const ViewWriteOptions& options = {});

// SortedJSON returns the value written with sorted keys and numbers as doubles: the compact form that
// decoding into a generic value and encoding it again produces.
base::Result<std::string> SortedJSON(View v);

}  // namespace korvane::json

#endif  // KORVANE_JSON_WRITER_H_
