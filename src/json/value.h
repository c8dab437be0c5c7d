// Package json: the node's one JSON parser and writer.
//
// value.h: `Value`, an owned, mutable JSON value for building documents in code and for holding a
// decoded generic value. Objects keep their members in insertion order; lookup takes the last member
// with an exactly equal key.
#ifndef KORVANE_JSON_VALUE_H_
#define KORVANE_JSON_VALUE_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/document.h"
#include "json/writer.h"

namespace korvane::json {

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject, kRaw };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value();  // null
  Value(std::nullptr_t);
  Value(bool v);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I v);
  Value(double v);
  Value(std::string v);
  Value(std::string_view v);
  Value(const char* v);
  Value(Array v);
  Value(Object v);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  // A value written verbatim as `json` (which must be well-formed; empty writes null).
  static Value Raw(std::string json);

  Type type() const;
  bool is_null() const { return type() == Type::kNull; }
  bool is_number() const { return type() == Type::kInt || type() == Type::kUint || type() == Type::kDouble; }

  // Accessors: the caller checks type() first; a wrong type is a programming error (std::get throws).
  bool AsBool() const;
  std::int64_t AsInt() const;
  std::uint64_t AsUint() const;
  // Any number as a double.
  double AsDouble() const;
  const std::string& AsString() const;
  const std::string& AsRaw() const;
  const Array& AsArray() const;
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();

  // The value of the last member named exactly `key`; nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets `key`: replaces the last member so named, or appends one. Turns a null into an object.
  Value& Set(std::string key, Value v);
  // Appends to an array. Turns a null into an array.
  Value& Append(Value v);

  // FromView copies a parsed value. Integer texts become kInt, or kUint above the int64 range, or
  // kDouble beyond both; other numbers kDouble. Fails on a number out of the double range. Does not
  // recurse.
  static base::Result<Value> FromView(View v);

  // Write emits the value in the text form; `sort_keys` sorts every object's members by key bytes
  // keeping only the last of duplicates. Fails on NaN or infinities (ErrUnsupportedValue).
  base::Status Write(Writer& w, bool sort_keys = false) const;
  base::Result<std::string> ToJSON(bool sort_keys = false) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct RawText {
    std::string text;
    bool operator==(const RawText&) const = default;
  };
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object,
               RawText>
      v_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool v) : v_(v) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
inline Value::Value(I v) {
  if constexpr (std::is_signed_v<I>) {
    v_ = static_cast<std::int64_t>(v);
  } else {
    v_ = static_cast<std::uint64_t>(v);
  }
}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(Array v) : v_(std::move(v)) {}
inline Value::Value(Object v) : v_(std::move(v)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::Raw(std::string json) {
  Value v;
  v.v_ = RawText{std::move(json)};
  return v;
}
inline Value::Type Value::type() const { return static_cast<Type>(v_.index()); }
inline bool Value::AsBool() const { return std::get<bool>(v_); }
inline std::int64_t Value::AsInt() const { return std::get<std::int64_t>(v_); }
inline std::uint64_t Value::AsUint() const { return std::get<std::uint64_t>(v_); }
inline const std::string& Value::AsString() const { return std::get<std::string>(v_); }
inline const std::string& Value::AsRaw() const { return std::get<RawText>(v_).text; }
inline const Value::Array& Value::AsArray() const { return std::get<Array>(v_); }
inline Value::Array& Value::AsArray() { return std::get<Array>(v_); }
inline const Value::Object& Value::AsObject() const { return std::get<Object>(v_); }
inline Value::Object& Value::AsObject() { return std::get<Object>(v_); }

inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace korvane::json

#endif  // KORVANE_JSON_VALUE_H_
