// Package json: the node's one JSON parser and writer.
//
// record.h: typed records. A record declares its keys once, in order, with a static
// `JsonFields()` returning a tuple of `Field(...)` entries:
//
//   struct Redaction {
//     std::string field;
//     std::string data_class;
//     std::int64_t count = 0;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Field("field", &Redaction::field),
//                         json::Field("data_class", &Redaction::data_class),
//                         json::Field("count", &Redaction::count)};
//     }
//   };
//
// `Marshal` writes the keys in that order; `Unmarshal` reads them back, ignoring unknown keys unless
// asked to be strict. Member types: bool, integers, double, std::string, List<T> (null when never
// set), std::vector<T> (always an array), std::optional<T> (null when empty), std::map<std::string, T>
// (keys sorted), nested records, base::Time (RFC 3339 with up to nine fraction digits), RawJSON and
// Value. Other types plug in by specialising Codec<T>.
#ifndef KORVANE_JSON_RECORD_H_
#define KORVANE_JSON_RECORD_H_

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/document.h"
#include "json/value.h"
#include "json/writer.h"

namespace korvane::json {

// Field options.
inline constexpr unsigned kAlways = 0;
// Leave the key out when the value is empty: "", 0, false, an empty or unset list or map, an empty
// optional, an empty RawJSON. A nested record is never empty.
inline constexpr unsigned kOmitEmpty = 1;

template <typename C, typename M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  unsigned options;
};

// One record key: its JSON name, the member it maps to and its options.
template <typename C, typename M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned options = kAlways) {
  return FieldSpec<C, M>{key, member, options};
}

// A list that remembers whether it was ever set: a default List is written as null, a set one (even
// empty) as an array. Decoding null gives an unset list.
template <typename T>
class List {
 public:
  List() = default;
  List(std::vector<T> items) : items_(std::move(items)), set_(true) {}
  List(std::initializer_list<T> items) : items_(items), set_(true) {}
  // A set list with no elements (written as []).
  static List Empty() { return List(std::vector<T>{}); }

  bool is_set() const { return set_; }
  void Reset() {
    items_.clear();
    set_ = false;
  }
  void push_back(T v) {
    items_.push_back(std::move(v));
    set_ = true;
  }
  std::vector<T>& items() {
    set_ = true;
    return items_;
  }
  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const List&) const = default;

 private:
  std::vector<T> items_;
  bool set_ = false;
};

// A JSON text kept and written verbatim. Empty means absent and is written as null; decoding keeps the
// value's exact source bytes (a JSON null gives the text "null").
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

struct DecodeOptions {
  // Refuse keys that the record does not declare.
  bool strict = false;
  // A key that names no field exactly fills the field whose name equals it regardless of letter
  // case (simple Unicode case folding, as Go's encoding/json matches), so "YAML" fills "yaml".
  bool fold_keys = false;
};

// FoldEqual reports whether `a` and `b` are equal under simple Unicode case folding (each rune
// compared by its lower case of its upper case, so "K", "k" and the Kelvin sign are one letter).
bool FoldEqual(std::string_view a, std::string_view b);

// Decoding state handed through nested codecs: the options and the path of keys for messages.
class DecodeContext {
 public:
  explicit DecodeContext(const DecodeOptions& options) : options_(&options) {}
  const DecodeOptions& options() const { return *options_; }
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  // "json: cannot unmarshal <kind of v> into field "<path>" of type <type>".
  base::Error TypeError(View v, std::string_view type) const;
  base::Error UnknownField(std::string_view key) const;

 private:
  const DecodeOptions* options_;
  std::vector<std::string_view> path_;
};

// Codec<T> says how one member type is written, tested for emptiness and read. Read leaves `out`
// unchanged for a JSON null unless the type has a null form (List, optional, RawJSON, Value).
template <typename T, typename = void>
struct Codec;

template <typename T>
concept Record = requires { T::JsonFields(); };

// ---- scalar codecs ----

template <>
struct Codec<bool> {
  static base::Status Write(Writer& w, bool v) {
    w.Bool(v);
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
  static base::Status Read(View v, bool& out, DecodeContext& ctx) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return base::Fail(ctx.TypeError(v, "bool"));
    out = v.GetBool();
    return {};
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static base::Status Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
  static base::Status Read(View v, T& out, DecodeContext& ctx) {
    if (v.is_null()) return {};
    constexpr std::string_view type = std::is_signed_v<T> ? "signed integer" : "unsigned integer";
    if (!v.is_number()) return base::Fail(ctx.TypeError(v, type));
    if constexpr (std::is_signed_v<T>) {
      base::Result<std::int64_t> i = v.GetInt64();
      if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
        return base::Fail(ctx.TypeError(v, type));
      }
      out = static_cast<T>(*i);
    } else {
      base::Result<std::uint64_t> u = v.GetUint64();
      if (!u || *u > std::numeric_limits<T>::max()) return base::Fail(ctx.TypeError(v, type));
      out = static_cast<T>(*u);
    }
    return {};
  }
};

template <>
struct Codec<double> {
  static base::Status Write(Writer& w, double v) { return w.Double(v); }
  static bool IsEmpty(double v) { return v == 0; }
  static base::Status Read(View v, double& out, DecodeContext& ctx) {
    if (v.is_null()) return {};
    if (!v.is_number()) return base::Fail(ctx.TypeError(v, "float64"));
    base::Result<double> d = v.GetDouble();
    if (!d) return base::Fail(ctx.TypeError(v, "float64"));
    out = *d;
    return {};
  }
};

template <>
struct Codec<std::string> {
  static base::Status Write(Writer& w, const std::string& v) {
    w.String(v);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static base::Status Read(View v, std::string& out, DecodeContext& ctx) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::Fail(ctx.TypeError(v, "string"));
    out.clear();
    v.AppendString(out);
    return {};
  }
};

template <>
struct Codec<RawJSON> {
  static base::Status Write(Writer& w, const RawJSON& v) {
    w.Raw(v.text);
    return {};
  }
  static bool IsEmpty(const RawJSON& v) { return v.empty(); }
  static base::Status Read(View v, RawJSON& out, DecodeContext&) {
    out.text.assign(v.raw());
    return {};
  }
};

template <>
struct Codec<Value> {
  static base::Status Write(Writer& w, const Value& v) { return v.Write(w); }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static base::Status Read(View v, Value& out, DecodeContext& ctx) {
    base::Result<Value> r = Value::FromView(v);
    if (!r) return base::Fail(ctx.TypeError(v, "value"));
    out = std::move(*r);
    return {};
  }
};

// A time is written in RFC 3339 with the fraction's trailing zeros dropped, in its own zone offset
// ("Z" for UTC); a year outside 0-9999 fails. Reading fails with the time parser's error.
template <>
struct Codec<base::Time> {
  static base::Status Write(Writer& w, const base::Time& v) {
    base::Status s = base::ValidForJSON(v);
    if (!s) return s;
    // Formatted in a buffer kept per thread: every event carries a time, and a fresh string for
    // each would be an allocation per record.
    // The text holds digits, "-", ":", "T", ".", "Z" and "+" only, none of which is escaped:
    // it is quoted here, not scanned for escapes.
    thread_local std::string text;
    text.assign(1, '"');
    base::AppendRFC3339Nano(text, v);
    text.push_back('"');
    w.Raw(text);
    return {};
  }
  static bool IsEmpty(const base::Time&) { return false; }
  static base::Status Read(View v, base::Time& out, DecodeContext& ctx) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::Fail(ctx.TypeError(v, "time"));
    base::Result<base::Time> t = base::ParseRFC3339(v.GetString());
    if (!t) return std::unexpected(t.error());
    out = *t;
    return {};
  }
};

// ---- composite codecs ----

namespace internal {
template <typename T>
base::Status ReadArray(View v, std::vector<T>& out, DecodeContext& ctx) {
  std::vector<T> items;
  items.reserve(v.size());
  for (View e : v.Elements()) {
    T item{};
    base::Status s = Codec<T>::Read(e, item, ctx);
    if (!s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}
template <typename T>
base::Status WriteArray(Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) {
    base::Status s = Codec<T>::Write(w, item);
    if (!s) return s;
  }
  w.EndArray();
  return {};
}
}  // namespace internal

template <typename T>
struct Codec<std::vector<T>> {
  static base::Status Write(Writer& w, const std::vector<T>& v) { return internal::WriteArray(w, v); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static base::Status Read(View v, std::vector<T>& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return base::Fail(ctx.TypeError(v, "array"));
    return internal::ReadArray(v, out, ctx);
  }
};

template <typename T>
struct Codec<List<T>> {
  static base::Status Write(Writer& w, const List<T>& v) {
    if (!v.is_set()) {
      w.Null();
      return {};
    }
    return internal::WriteArray(w, v.items());
  }
  static bool IsEmpty(const List<T>& v) { return v.empty(); }
  static base::Status Read(View v, List<T>& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.Reset();
      return {};
    }
    if (!v.is_array()) return base::Fail(ctx.TypeError(v, "array"));
    std::vector<T> items;
    base::Status s = internal::ReadArray(v, items, ctx);
    if (!s) return s;
    out = List<T>(std::move(items));
    return {};
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static base::Status Write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return Codec<T>::Write(w, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static base::Status Read(View v, std::optional<T>& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T item{};
    base::Status s = Codec<T>::Read(v, item, ctx);
    if (!s) return s;
    out = std::move(item);
    return {};
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static base::Status Write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [key, item] : v) {  // std::map orders keys by their bytes
      w.Key(key);
      base::Status s = Codec<T>::Write(w, item);
      if (!s) return s;
    }
    w.EndObject();
    return {};
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static base::Status Read(View v, std::map<std::string, T>& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return base::Fail(ctx.TypeError(v, "object"));
    std::map<std::string, T> items;
    for (View::Member m : v.Members()) {
      std::string key = m.key.GetString();
      T item{};
      ctx.Push(key);
      base::Status s = Codec<T>::Read(m.value, item, ctx);
      ctx.Pop();
      if (!s) return s;
      items.insert_or_assign(std::move(key), std::move(item));  // the last duplicate wins
    }
    out = std::move(items);
    return {};
  }
};

template <Record T>
struct Codec<T> {
  static base::Status Write(Writer& w, const T& v) {
    w.BeginObject();
    base::Status status;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (!status) return;
                const auto& member = v.*(field.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if ((field.options & kOmitEmpty) && Codec<M>::IsEmpty(member)) return;
                w.Key(field.key);
                status = Codec<M>::Write(w, member);
              }(),
              ...);
        },
        T::JsonFields());
    if (!status) return status;
    w.EndObject();
    return {};
  }
  static bool IsEmpty(const T&) { return false; }
  static base::Status Read(View v, T& out, DecodeContext& ctx) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::Fail(ctx.TypeError(v, "object"));
    std::string decoded;
    for (View::Member m : v.Members()) {
      std::string_view key;
      if (m.key.StringIsVerbatim()) {
        key = m.key.StringContent();
      } else {
        decoded.clear();
        m.key.AppendString(decoded);
        key = decoded;
      }
      bool matched = false;
      base::Status status;
      // Fills the first field whose name `same` accepts for this key.
      auto fill = [&](auto same) {
        std::apply(
            [&](const auto&... field) {
              (
                  [&] {
                    if (matched || !same(field.key)) return;
                    matched = true;
                    auto& member = out.*(field.member);
                    using M = std::remove_cvref_t<decltype(member)>;
                    ctx.Push(field.key);
                    status = Codec<M>::Read(m.value, member, ctx);
                    ctx.Pop();
                  }(),
                  ...);
            },
            T::JsonFields());
      };
      fill([&](std::string_view name) { return name == key; });
      if (!matched && ctx.options().fold_keys) {
        fill([&](std::string_view name) { return FoldEqual(name, key); });
      }
      if (!status) return status;
      if (!matched && ctx.options().strict) return base::Fail(ctx.UnknownField(key));
    }
    return {};
  }
};

// ---- entry points ----

// MarshalTo appends the JSON text of `v` to `out`. Fails only on NaN or infinities.
template <typename T>
base::Status MarshalTo(std::string& out, const T& v) {
  Writer w(out);
  return Codec<T>::Write(w, v);
}

// Marshal returns the JSON text of `v`. Fails only on NaN or infinities.
template <typename T>
base::Result<std::string> Marshal(const T& v) {
  std::string out;
  base::Status s = MarshalTo(out, v);
  if (!s) return std::unexpected(s.error());
  return out;
}

// UnmarshalInto decodes `v` into `out`, which keeps the members the value does not name.
template <typename T>
base::Status UnmarshalInto(View v, T& out, const DecodeOptions& options = {}) {
  DecodeContext ctx(options);
  return Codec<T>::Read(v, out, ctx);
}

// Unmarshal decodes a parsed value into a new T. Fails on a wrong JSON type (the message names the
// key) and, when strict, on an unknown key.
template <typename T>
base::Result<T> Unmarshal(View v, const DecodeOptions& options = {}) {
  T out{};
  base::Status s = UnmarshalInto(v, out, options);
  if (!s) return std::unexpected(s.error());
  return out;
}

// Unmarshal parses `text` and decodes it; parse failures are returned as Parse reports them.
template <typename T>
base::Result<T> Unmarshal(std::string_view text, const DecodeOptions& options = {}) {
  base::Result<Document> doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return Unmarshal<T>(doc->root(), options);
}

}  // namespace korvane::json

#endif  // KORVANE_JSON_RECORD_H_
