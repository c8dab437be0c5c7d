// Package json: JSON documents, typed records and the writer.
//
// indent.h: the indented layout of compact JSON text, for files people read and edit.
#ifndef KORVANE_JSON_INDENT_H_
#define KORVANE_JSON_INDENT_H_

#include <string>
#include <string_view>

namespace korvane::json {

// Indent re-lays compact JSON text one member or element per line, indented by two spaces per
// level, "key": value, empty objects and arrays kept as {} and []. The text must be well-formed
// compact JSON (as the writer produces); strings are copied untouched. No final line feed.
std::string Indent(std::string_view compact);

}  // namespace korvane::json

#endif  // KORVANE_JSON_INDENT_H_
