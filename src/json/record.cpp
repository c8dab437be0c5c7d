/*
 * Words the errors of record decoding and matches keys regardless of letter case. Codecs push each
 * key before reading its value and pop it afterwards, so a type error has to be built while the
 * failing key is still on the path. An unknown key is never pushed, and is appended to the path
 * separately.
 */
#include "json/record.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/utf8.h"

namespace korvane::json {

namespace {

std::string DescribeValue(View v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kTrue:
    case Kind::kFalse: return "bool";
    // The number's text is included because a number can also fail on range, such as 300 for an
    // 8-bit integer.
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

// The representative of a rune's case class: its lower case of its upper case.
char32_t FoldRune(char32_t r) {
  if (r < base::kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Going through upper case first merges letters with two lower forms: σ and ς both become Σ,
  // then σ.
  auto upper = utf8proc_toupper(static_cast<utf8proc_int32_t>(r));
  return static_cast<char32_t>(utf8proc_tolower(upper));
}

}  // namespace

bool FoldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    base::DecodedRune x = base::DecodeRune(a, i);
    base::DecodedRune y = base::DecodeRune(b, j);
    if (x.rune != y.rune && FoldRune(x.rune) != FoldRune(y.rune)) return false;
    // Each side advances by its own width, since the Kelvin sign takes three bytes and "k" one.
    i += x.width;
    j += y.width;
  }
  return i == a.size() && j == b.size();
}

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
