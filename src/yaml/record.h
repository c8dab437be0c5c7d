// Package yaml: strict YAML reading and a deterministic writer.
//
// record.h: typed decoding and encoding. A record type declares its keys once, with a Go-style type
// name for messages, and the same declaration decodes strictly (a key the record does not declare, a
// key repeated within one mapping and a value of the wrong type are errors, each with its line) and
// encodes every field in declaration order.
//
//   struct Grant { std::string principal; std::vector<std::string> allow_targets; };
//   const yaml::Record<Grant>& YamlRecord(const Grant*) {   // found by argument-dependent lookup
//     static const yaml::Record<Grant> r = yaml::Record<Grant>("policy.Grant")
//         .Field("principal", &Grant::principal)
//         .Field("allow_targets", &Grant::allow_targets);
//     return r;
//   }
//
// Field types: std::string, bool, int, std::int64_t, double, std::vector<T>, std::map<std::string, T>
// (written in byte order of the keys), std::optional<T> (absent or null both give nullopt and it is
// written as null), yaml::Node (kept as read), and records.
#ifndef KORVANE_YAML_RECORD_H_
#define KORVANE_YAML_RECORD_H_

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "yaml/emit.h"
#include "yaml/node.h"
#include "yaml/resolve.h"

namespace korvane::yaml {

struct DecodeOptions {
  // Refuse keys that the record does not declare (Go's KnownFields(true)). On by default.
  bool known_fields = true;
};

// The state of one decoding: type errors are collected in document order and reported together,
// as yaml.v3 does; a fatal error (a tagged scalar whose text does not fit its tag) stops everything.
class DecodeContext {
 public:
  explicit DecodeContext(DecodeOptions options) : options_(options) {}

  bool known_fields() const { return options_.known_fields; }
  bool failed() const { return fatal_.has_value(); }

  // "line N: cannot unmarshal !!str `abc` into int64" for a node that cannot become `type_name`.
  void TypeError(const Node& node, std::string_view type_name);
  void AddError(std::string message) { errors_.push_back(std::move(message)); }
  void Fatal(base::Error err) {
    if (!fatal_) fatal_ = std::move(err);
  }
  // Resolves a scalar, recording a fatal error on failure.
  std::optional<yaml::Scalar> ResolveScalar(const Node& node);
  // Reports every repeated key of a mapping ("line N: mapping key \"x\" already defined at line M");
  // returns false when there was one.
  bool CheckUniqueKeys(const Node& mapping);

  // The outcome: fatal error, else "yaml: unmarshal errors:\n  line ...\n  line ...", else success.
  base::Status Finish() const;

 private:
  DecodeOptions options_;
  std::vector<std::string> errors_;
  std::optional<base::Error> fatal_;
};

// Codec<T> decodes a node into a T and encodes a T into a node. Decode returns whether it set the
// value (false for a null, which leaves scalars untouched, and after a type error), the way
// yaml.v3's unmarshal does; sequences drop the items for which it returns false.
template <typename T, typename = void>
struct Codec;

template <typename R>
class Record;

template <typename T>
concept HasYamlRecord = requires(const T* p) {
  { YamlRecord(p) } -> std::convertible_to<const Record<T>&>;
};

template <typename R>
class Record {
 public:
  explicit Record(std::string type_name) : type_name_(std::move(type_name)) {}

  // Declares a key and the member it fills; keys are written in the order they are declared.
  template <typename F>
  Record& Field(std::string key, F R::*member) {
    FieldDesc f;
    f.key = std::move(key);
    f.decode = [member](const Node& n, R& obj, DecodeContext& ctx) {
      return Codec<F>::Decode(n, obj.*member, ctx);
    };
    f.encode = [member](const R& obj) { return Codec<F>::Encode(obj.*member); };
    fields_.push_back(std::move(f));
    return *this;
  }

  const std::string& TypeName() const { return type_name_; }

  bool Decode(const Node& n, R& out, DecodeContext& ctx) const {
    if (n.kind == Kind::kNull) return false;
    if (n.kind != Kind::kMapping) {
      if (n.kind == Kind::kScalar && !ctx.ResolveScalar(n)) return false;
      ctx.TypeError(n, type_name_);
      return false;
    }
    if (!ctx.CheckUniqueKeys(n)) return false;
    for (const Entry& e : n.entries) {
      if (ctx.failed()) return false;
      if (e.key.kind == Kind::kSequence || e.key.kind == Kind::kMapping) {
        ctx.TypeError(e.key, "string");
        continue;
      }
      const FieldDesc* f = Find(e.key.value);
      if (f == nullptr || e.key.kind == Kind::kNull) {
        if (ctx.known_fields()) {
          std::string name = e.key.kind == Kind::kNull ? "null" : e.key.value;
          ctx.AddError("line " + std::to_string(e.key.line) + ": field " + name + " not found in type " +
                       type_name_);
        }
        continue;
      }
      f->decode(e.value, out, ctx);
    }
    return true;
  }

  Node Encode(const R& obj) const {
    Node n = Node::Mapping();
    for (const FieldDesc& f : fields_) n.Add(f.key, f.encode(obj));
    return n;
  }

 private:
  struct FieldDesc {
    std::string key;
    std::function<bool(const Node&, R&, DecodeContext&)> decode;
    std::function<Node(const R&)> encode;
  };

  const FieldDesc* Find(std::string_view key) const {
    for (const FieldDesc& f : fields_) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }

  std::string type_name_;
  std::vector<FieldDesc> fields_;
};

// --- codecs -------------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static bool Decode(const Node& n, std::string& out, DecodeContext& ctx) {
    if (n.kind == Kind::kNull) return false;
    if (n.kind != Kind::kScalar) {
      ctx.TypeError(n, TypeName());
      return false;
    }
    auto s = ctx.ResolveScalar(n);
    if (!s) return false;
    // Any scalar reads into a string as its text (yaml.v3 does the same); binary as its bytes.
    out = s->type == Type::kBinary ? s->text : n.value;
    return true;
  }
  static Node Encode(const std::string& v) { return Node::String(v); }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static bool Decode(const Node& n, bool& out, DecodeContext& ctx) {
    if (n.kind == Kind::kNull) return false;
    if (n.kind != Kind::kScalar) {
      ctx.TypeError(n, TypeName());
      return false;
    }
    auto s = ctx.ResolveScalar(n);
    if (!s) return false;
    if (s->type == Type::kBool) {
      out = s->b;
      return true;
    }
    if (s->type == Type::kString && OldBool(s->text, out)) return true;
    ctx.TypeError(n, TypeName());
    return false;
  }
  static Node Encode(bool v) { return Node::Bool(v); }
};

template <typename I>
struct Codec<I, std::enable_if_t<std::is_same_v<I, int> || std::is_same_v<I, std::int64_t>>> {
  static std::string TypeName() { return std::is_same_v<I, int> ? "int" : "int64"; }
  static bool Decode(const Node& n, I& out, DecodeContext& ctx) {
    if (n.kind == Kind::kNull) return false;
    if (n.kind != Kind::kScalar) {
      ctx.TypeError(n, TypeName());
      return false;
    }
    auto s = ctx.ResolveScalar(n);
    if (!s) return false;
    constexpr auto kMin = std::numeric_limits<I>::min();
    constexpr auto kMax = std::numeric_limits<I>::max();
    if (s->type == Type::kInt && !s->is_uint && s->i >= kMin && s->i <= kMax) {
      out = static_cast<I>(s->i);
      return true;
    }
    // A float with an integral value in range (1e3) is taken; a fraction is refused rather than cut.
    if (s->type == Type::kFloat && std::isfinite(s->f) && std::trunc(s->f) == s->f &&
        s->f >= static_cast<double>(kMin) && s->f < -static_cast<double>(kMin)) {
      out = static_cast<I>(s->f);
      return true;
    }
    ctx.TypeError(n, TypeName());
    return false;
  }
  static Node Encode(I v) { return Node::Int(v); }
};

template <>
struct Codec<double> {
  static std::string TypeName() { return "float64"; }
  static bool Decode(const Node& n, double& out, DecodeContext& ctx) {
    if (n.kind == Kind::kNull) return false;
    if (n.kind != Kind::kScalar) {
      ctx.TypeError(n, TypeName());
      return false;
    }
    auto s = ctx.ResolveScalar(n);
    if (!s) return false;
    if (s->type == Type::kFloat) {
      out = s->f;
      return true;
    }
    if (s->type == Type::kInt) {
      out = s->is_uint ? static_cast<double>(s->u) : static_cast<double>(s->i);
      return true;
    }
    ctx.TypeError(n, TypeName());
    return false;
  }
  static Node Encode(double v) { return Node::Float(v); }
};

template <>
struct Codec<Node> {
  static std::string TypeName() { return "yaml.Node"; }
  static bool Decode(const Node& n, Node& out, DecodeContext&) {
    out = n;
    return true;
  }
  static Node Encode(const Node& v) { return v; }
};

template <typename T>
struct Codec<std::vector<T>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static bool Decode(const Node& n, std::vector<T>& out, DecodeContext& ctx) {
    if (n.kind == Kind::kNull) {
      out.clear();
      return true;
    }
    if (n.kind != Kind::kSequence) {
      if (n.kind == Kind::kScalar && !ctx.ResolveScalar(n)) return false;
      ctx.TypeError(n, TypeName());
      return false;
    }
    std::vector<T> result;
    result.reserve(n.items.size());
    for (const Node& item : n.items) {
      T v{};
      if (Codec<T>::Decode(item, v, ctx)) result.push_back(std::move(v));
      if (ctx.failed()) return false;
    }
    out = std::move(result);
    return true;
  }
  static Node Encode(const std::vector<T>& v) {
    Node n = Node::Sequence();
    for (const T& item : v) n.Append(Codec<T>::Encode(item));
    return n;
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
  static bool Decode(const Node& n, std::map<std::string, T>& out, DecodeContext& ctx) {
    if (n.kind == Kind::kNull) {
      out.clear();
      return true;
    }
    if (n.kind != Kind::kMapping) {
      if (n.kind == Kind::kScalar && !ctx.ResolveScalar(n)) return false;
      ctx.TypeError(n, TypeName());
      return false;
    }
    if (!ctx.CheckUniqueKeys(n)) return false;
    std::map<std::string, T> result;
    for (const Entry& e : n.entries) {
      std::string key;
      if (!Codec<std::string>::Decode(e.key, key, ctx)) continue;
      T v{};
      if (Codec<T>::Decode(e.value, v, ctx) || e.value.kind == Kind::kNull) {
        result.insert_or_assign(std::move(key), std::move(v));
      }
      if (ctx.failed()) return false;
    }
    out = std::move(result);
    return true;
  }
  static Node Encode(const std::map<std::string, T>& v) {
    Node n = Node::Mapping();
    for (const auto& [key, value] : v) n.Add(key, Codec<T>::Encode(value));
    return n;
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static std::string TypeName() { return Codec<T>::TypeName(); }
  static bool Decode(const Node& n, std::optional<T>& out, DecodeContext& ctx) {
    if (n.kind == Kind::kNull) {
      out.reset();
      return true;
    }
    T v{};
    bool ok = Codec<T>::Decode(n, v, ctx);
    out = std::move(v);
    return ok;
  }
  static Node Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Node::Null(); }
};

template <typename R>
struct Codec<R, std::enable_if_t<HasYamlRecord<R>>> {
  static std::string TypeName() { return YamlRecord(static_cast<const R*>(nullptr)).TypeName(); }
  static bool Decode(const Node& n, R& out, DecodeContext& ctx) {
    return YamlRecord(static_cast<const R*>(nullptr)).Decode(n, out, ctx);
  }
  static Node Encode(const R& v) { return YamlRecord(static_cast<const R*>(nullptr)).Encode(v); }
};

// --- entry points -------------------------------------------------------------------------------

// DecodeNode fills `out` from a tree. Keys absent from the tree leave their fields as they were.
// Returns the collected type errors ("yaml: unmarshal errors:\n  line 3: ...") or a fatal error.
template <typename T>
base::Status DecodeNode(const Node& node, T& out, DecodeOptions options = {}) {
  DecodeContext ctx(options);
  Codec<T>::Decode(node, out, ctx);
  return ctx.Finish();
}

// Decode parses the first document of `text` and decodes it into `out`, strictly by default.
// A text without a document gives ErrNoDocument ("EOF"); a document that is only `---` or `~`
// decodes as null and leaves `out` unchanged.
template <typename T>
base::Status Decode(std::string_view text, T& out, DecodeOptions options = {}) {
  auto node = Parse(text);
  if (!node) return std::unexpected(node.error());
  return DecodeNode(*node, out, options);
}

// EncodeNode builds the tree of a value; Marshal writes it with Emit.
template <typename T>
Node EncodeNode(const T& value) {
  return Codec<T>::Encode(value);
}

template <typename T>
std::string Marshal(const T& value) {
  return Emit(EncodeNode(value));
}

}  // namespace korvane::yaml

#endif  // KORVANE_YAML_RECORD_H_
