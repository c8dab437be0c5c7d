// Package yaml: strict YAML reading and a deterministic writer.
//
// emit.h: the writer. One block-style layout, the one Go's yaml.v3 Marshal produces: 4-space
// indentation, sequence items indented under their key, strings quoted only when their plain form
// would read back as something else, multi-line strings as literal blocks.
#ifndef KORVANE_YAML_EMIT_H_
#define KORVANE_YAML_EMIT_H_

#include <string>

#include "yaml/node.h"

namespace korvane::yaml {

// Emit writes `node` as one YAML document ending in a newline. The output is a function of the tree
// alone (positions are ignored) and Parse of it gives back an equal tree up to scalar styles: strings
// read back as strings, other scalars as the same text. Strings that are not valid UTF-8 are written
// as base64 under the !!binary tag, which the decoder turns back into the same bytes. A tag the
// text does not already imply (`!!float 1`, `!custom x`, a tagged collection) is written; a tag
// that has no short form is written verbatim (`!<urn:x>`). Escapes are written only for whole
// UTF-8 characters, so they read back as the same bytes.
std::string Emit(const Node& node);

}  // namespace korvane::yaml

#endif  // KORVANE_YAML_EMIT_H_
