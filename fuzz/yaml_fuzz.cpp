// Reads arbitrary bytes as YAML; whatever reads must write to text that reads back to the same
// tree (the same kinds, the same resolved scalars, the same tags where a tag is not implied by the
// text) and writes again to the same text. Arbitrary bytes written as a string must read back as
// themselves.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "yaml/emit.h"
#include "yaml/node.h"
#include "yaml/resolve.h"

namespace {

using namespace korvane;

// The tag a collection keeps: the standard tag of its own kind says nothing.
std::string CollectionTag(const yaml::Node& n) {
  if (n.tag == (n.IsSequence() ? "!!seq" : "!!map")) return "";
  return n.tag;
}

bool IsStringLike(yaml::Type t) { return t == yaml::Type::kString || t == yaml::Type::kBinary; }

bool SameScalar(const yaml::Node& a, const yaml::Node& b) {
  auto ra = yaml::Resolve(a);
  auto rb = yaml::Resolve(b);
  if (!ra || !rb) return !ra && !rb && a.tag == b.tag && a.value == b.value;
  if (IsStringLike(ra->type)) return IsStringLike(rb->type) && ra->text == rb->text;
  if (ra->type != rb->type) return false;
  switch (ra->type) {
    case yaml::Type::kNull: return true;
    case yaml::Type::kBool: return ra->b == rb->b;
    case yaml::Type::kInt: return ra->is_uint == rb->is_uint && ra->i == rb->i && ra->u == rb->u;
    case yaml::Type::kFloat: return (std::isnan(ra->f) && std::isnan(rb->f)) || ra->f == rb->f;
    case yaml::Type::kOther: return a.tag == b.tag && ra->text == rb->text;
    default: return ra->text == rb->text;
  }
}

bool Same(const yaml::Node& a, const yaml::Node& b) {
  const bool a_scalar = a.IsNull() || a.IsScalar();
  const bool b_scalar = b.IsNull() || b.IsScalar();
  if (a_scalar || b_scalar) return a_scalar && b_scalar && SameScalar(a, b);
  if (a.kind != b.kind || CollectionTag(a) != CollectionTag(b)) return false;
  if (a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!Same(a.entries[i].key, b.entries[i].key) || !Same(a.entries[i].value, b.entries[i].value)) {
      return false;
    }
  }
  return true;
}

void CheckRoundTrip(const yaml::Node& tree) {
  const std::string once = yaml::Emit(tree);
  auto again = yaml::Parse(once);
  if (!again) std::fprintf(stderr, "written:\n%s\nerror: %s\n", once.c_str(), again.error().message().c_str());
  CHECK(again.has_value());
  if (!Same(tree, *again)) std::fprintf(stderr, "written:\n%s\n", once.c_str());
  CHECK(Same(tree, *again));
  CHECK(yaml::Emit(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // Any bytes as a string value, alone and as a sequence item.
  CheckRoundTrip(yaml::Node::String(text));
  CheckRoundTrip(yaml::Node::Sequence().Append(yaml::Node::String(text)));

  auto tree = yaml::Parse(text);
  if (tree) CheckRoundTrip(*tree);
  return 0;
}
