// url.h: URL parsing and printing with the semantics of Go's net/url, so that a URL an agent sends
// yields the same scheme, userinfo, host, path, query and fragment here as the system's rules
// assume, including which texts are refused and the error texts.
//
// Facts callers rely on (all as in Go):
// - Parse refuses any ASCII control byte. A backslash in the authority is refused: before the
//   last "@" as "net/url: invalid userinfo", after it as an invalid character in the host name.
//   A backslash in the path is kept as a plain path byte. Without "//" after the scheme there is
//   no host (so "https:\\evil.example" has an opaque part and no host).
// - A bracketed host must be an IPv6 literal (optionally with a "%25"-escaped zone).
// - The host keeps the case it was written in; the scheme is lower-cased.
#ifndef KORVANE_NET_URL_H_
#define KORVANE_NET_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::net {

// Values is a query or form: each key with its values in the order they came.
class Values {
 public:
  // Get returns the first value of `key`, or "" when there is none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // Encode writes "k=v&k2=v2" with keys in ascending order, each escaped by QueryEscape.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Userinfo is the user name and optional password before the "@" of an authority.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
  // The escaped form, "user" or "user:password".
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

// Url is one parsed URL. Path and Fragment are decoded; RawPath / RawFragment keep the written
// form only when it differs from the default encoding of the decoded one.
struct Url {
  std::string scheme;    // lower-cased
  std::string opaque;    // "mailto:x@y" gives opaque "x@y"
  std::optional<Userinfo> user;
  std::string host;      // "host" or "host:port"; an IPv6 literal keeps its brackets
  std::string path;      // decoded
  std::string raw_path;  // encoded hint (see EscapedPath)
  bool omit_host = false;    // "scheme:/path": no authority was written
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without "?", still encoded
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;

  // Hostname is the host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // Port is the port digits after the last ":" of the host, or "".
  std::string Port() const;
  // EscapedPath is raw_path when it is a valid encoding of path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // RequestURI is the origin form sent on the request line: escaped path (or "/") and query.
  std::string RequestURI() const;
  // Query parses raw_query, dropping malformed pairs.
  Values Query() const;
  bool IsAbs() const { return !scheme.empty(); }
  // String reassembles the URL as Go's URL.String does. Without a host, a path beginning with
  // "//" is written "/%2F..." so that the text reads back with no host and the same path, and a
  // relative path whose first segment holds a colon has it written "%3A" (Go writes "./a:b", which
  // reads back as another path).
  std::string String() const;
  // Redacted is String with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parse parses an absolute URL or a reference (Go's url.Parse). Errors read as
// `parse "http://[::1": missing ']' in host`.
base::Result<Url> Parse(std::string_view raw);

// ParseRepeated is Parse for a caller that parses the same URL again and again (the node's
// upstream URL, once for each request it forwards): the last text parsed on this thread and its
// result are kept, and the same text again is answered from them. The answer is the kept one
// itself, good until the next call on this thread: copy it to hold it over a suspension.
const base::Result<Url>& ParseRepeated(std::string_view raw);

// ParseRequestURI parses a request target: an absolute URL or an absolute path, no fragment
// (Go's url.ParseRequestURI).
base::Result<Url> ParseRequestURI(std::string_view raw);

// ParseQuery parses "a=1&b=2" with "+" as a blank. Fails on the first malformed pair (a bad
// escape, or ";" which is no separator); ParseQueryLenient keeps every good pair instead.
base::Result<Values> ParseQuery(std::string_view query);
Values ParseQueryLenient(std::string_view query);

// QueryEscape escapes for a query component (blank as "+"); PathEscape for one path segment
// (blank as "%20", "/" escaped).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// QueryUnescape turns "+" into a blank and decodes %XX; PathUnescape decodes %XX only. Both fail
// with `invalid URL escape "%zz"` on a malformed escape.
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

}  // namespace korvane::net

#endif  // KORVANE_NET_URL_H_
