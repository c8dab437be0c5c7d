#include "json/record.h"

#include <fmt/format.h>

namespace korvane::json {

namespace {

std::string DescribeValue(View v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kTrue:
    case Kind::kFalse: return "bool";
    case Kind::kNumber: return fmt::format("number {}", v.raw());
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

std::string JoinPath(const std::vector<std::string_view>& path) {
  std::string out;
  for (std::string_view key : path) {
    if (!out.empty()) out.push_back('.');
    out.append(key);
  }
  return out;
}

}  // namespace

base::Error DecodeContext::TypeError(View v, std::string_view type) const {
  if (path_.empty()) {
    return base::Error(fmt::format("json: cannot unmarshal {} into value of type {}", DescribeValue(v), type));
  }
  return base::Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", DescribeValue(v),
                                 JoinPath(path_), type));
}

base::Error DecodeContext::UnknownField(std::string_view key) const {
  std::string path = JoinPath(path_);
  if (!path.empty()) path.push_back('.');
  path.append(key);
  return base::Error(fmt::format("json: unknown field \"{}\"", path));
}

}  // namespace korvane::json
