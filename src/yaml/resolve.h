// Package yaml: strict YAML reading and a deterministic writer.
//
// resolve.h: what a scalar is. Plain scalars are typed by their text with the YAML 1.2 core schema as
// Go's yaml.v3 applies it; quoted and block scalars are strings; an explicit standard tag overrides.
#ifndef KORVANE_YAML_RESOLVE_H_
#define KORVANE_YAML_RESOLVE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "yaml/node.h"

namespace korvane::yaml {

enum class Type {
  kNull,       // "", "~", "null", "Null", "NULL"
  kBool,       // "true", "True", "TRUE", "false", "False", "FALSE" (not yes/no/on/off)
  kInt,        // decimal, 0x hex, 0o and leading-0 octal, 0b binary, sign, underscores
  kFloat,      // 1.5, .5, 1e3, 1_000.5, .inf, -.Inf, +.INF, .nan
  kString,     // everything else, and every quoted scalar
  kTimestamp,  // plain dates and date-times such as 2024-01-02 or 2024-01-02T10:00:00Z
  kBinary,     // explicitly tagged !!binary (base64 text)
  kOther,      // a tag outside the standard set; the text is kept
};

// A typed scalar. Only the member that matches `type` is meaningful.
struct Scalar {
  Type type = Type::kNull;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;   // kInt above INT64_MAX: `is_uint` is set and the value is here
  bool is_uint = false;
  double f = 0;
  // The source text; for kBinary the decoded bytes instead.
  std::string text;
};

// The short tag yaml.v3 reports for a type: "!!null", "!!bool", "!!int", "!!float", "!!str",
// "!!timestamp", "!!binary"; empty for kOther.
std::string_view TagName(Type type);

// ResolvePlain types the text of an untagged plain scalar.
Scalar ResolvePlain(std::string_view text);

// Resolve types a null or scalar node: plain scalars by their text, quoted ones as strings, tagged ones
// by their tag. A standard tag that the text does not fit is an error, as "yaml: cannot decode !!str
// `abc` as a !!int". Collections are not scalars: calling it on one is an error.
base::Result<Scalar> Resolve(const Node& node);

// The 1.1 spellings of booleans that yaml.v3 still accepts when the target is a bool ("yes", "on",
// "n", ...); sets `out` and returns true for one of them.
bool OldBool(std::string_view text, bool& out);

// FormatFloat writes a double as Go's strconv.FormatFloat(f, 'g', -1, 64) does, with .inf, -.inf
// and .nan for the special values: 0.7, 1e+06, 1.5e-07, 123456.
std::string FormatFloat(double d);

// DecodeBase64 decodes standard base64, skipping line breaks; returns false for malformed input.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace korvane::yaml

#endif  // KORVANE_YAML_RESOLVE_H_
