// Package policy: the policy language, its validation, least-privilege grants and the engine.
//
// glob.h: the path-style patterns used for targets, principals, attribute values, grants and
// manifest destinations. A pattern is matched against the whole name, case-sensitively, rune by
// rune; `*` never crosses "/", so "files/*" covers "files/a" but not "files/a/b".
#ifndef KORVANE_POLICY_GLOB_H_
#define KORVANE_POLICY_GLOB_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::policy {

// Returned (wrapped or as is) for a malformed pattern: an empty or unclosed class, a range without
// an end, a `-` or `]` where a character is expected, or a trailing `\`.
inline const base::Error ErrBadPattern = base::Error::Fixed("syntax error in pattern");

// MatchGlob reports whether `pattern` matches all of `name`:
//   `*`       any run of characters without "/", the empty run included;
//   `?`       one character other than "/";
//   `[...]`   one character of a class of characters and ranges (`a-z`), negated by a leading `^`,
//             `\` escaping the next character;
//   `\c`      the character c itself;
//   other     the character itself.
// Fails with ErrBadPattern for a malformed pattern. Like Go's path.Match, a malformed pattern is
// reported even where the name already failed to match at an earlier character.
base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name);

// ValidGlob reports whether `pattern` is well formed (the matcher is run against the empty name).
base::Status ValidGlob(std::string_view pattern);

// AnyGlob reports whether any pattern matches `name`, trying them in order; a malformed pattern
// counts as no match.
bool AnyGlob(const std::vector<std::string>& patterns, std::string_view name);

// EscapeGlob turns a literal name into the pattern that matches exactly that name: each `*`, `?`,
// `[` and `\` gets a `\` before it.
std::string EscapeGlob(std::string_view name);

// UnescapeGlob undoes EscapeGlob: every `\` that escapes a character is dropped (a trailing `\`
// stays). On a pattern EscapeGlob made it gives back the name.
std::string UnescapeGlob(std::string_view pattern);

}  // namespace korvane::policy

#endif  // KORVANE_POLICY_GLOB_H_
