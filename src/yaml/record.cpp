/*
 * Gathers whatever goes wrong while a tree is decoded and turns it into one status. Type and key
 * errors are appended to a list so that decoding can go on, whereas a scalar that cannot be
 * resolved becomes the fatal error that callers poll through failed(). Finish reads both, so it
 * belongs after the walk.
 */
#include "yaml/record.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/format.h"

namespace korvane::yaml {

void DecodeContext::TypeError(const Node& node, std::string_view type_name) {
  std::string tag;
  std::string value;
  switch (node.kind) {
    case Kind::kSequence: tag = "!!seq"; break;
    case Kind::kMapping: tag = "!!map"; break;
    default: {
      if (!node.tag.empty()) {
        tag = node.tag;
      } else {
        auto s = Resolve(node);
        tag = s ? std::string(TagName(s->type)) : "!!str";
      }
      // Sizes are in bytes: a text of up to 10 is shown whole, a longer one as its first 7 and
      // three dots, so abcdefghijkl becomes abcdefg...
      value = node.value.size() > 10 ? " `" + node.value.substr(0, 7) + "...`" : " `" + node.value + "`";
    }
  }
  errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", node.line, tag, value, type_name));
}

std::optional<yaml::Scalar> DecodeContext::ResolveScalar(const Node& node) {
  auto s = Resolve(node);
  if (!s) {
    Fatal(s.error());
    return std::nullopt;
  }
  return std::move(*s);
}

bool DecodeContext::CheckUniqueKeys(const Node& mapping) {
  // Each repeated key is reported once, against its first occurrence; a hash keeps this linear.
  std::unordered_map<std::string, const Node*> first;
  bool unique = true;
  for (const Entry& e : mapping.entries) {
    // The kind prefix keeps a null key apart from a scalar with the same text.
    std::string id = std::to_string(static_cast<int>(e.key.kind)) + ':' + e.key.value;
    auto [it, inserted] = first.emplace(std::move(id), &e.key);
    if (!inserted) {
      errors_.push_back(fmt::format("line {}: mapping key {} already defined at line {}", e.key.line,
                                    base::Quote(e.key.value), it->second->line));
      unique = false;
    }
  }
  return unique;
}

base::Status DecodeContext::Finish() const {
  // A fatal error hides the collected ones.
  if (fatal_) return std::unexpected(*fatal_);
  if (errors_.empty()) return {};
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& e : errors_) {
    message += "\n  ";
    message += e;
  }
  return base::Fail(std::move(message));
}

}  // namespace korvane::yaml
