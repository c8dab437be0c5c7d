/*
 * Splits URL text into the decoded fields of a Url and puts those fields back into text, with
 * query strings handled through Values. Parse and ParseRequestURI both go through ParseInner,
 * which cuts off scheme, query and authority in that order and leaves the rest as the path.
 * Unescape and Escape do the %-coding in both directions, with a Mode naming the part of the URL,
 * since the set of legal bytes differs by part. Paths and fragments keep their written form beside
 * the decoded one when the default escaping would not reproduce it, and String and RequestURI
 * prefer that form while it still matches.
 */
#include "base/format.h"
#include "net/url.h"

#include "net/netip.h"

#include <algorithm>

namespace korvane::net {

namespace {


// The part of a URL that a string belongs to; ShouldEscape and Unescape choose their rules by it.
// kPath covers a whole path, so '/' stays as it is, while kPathSegment covers one segment, in
// which '/' must be escaped.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for a byte that is no hex digit, the same as for '0', so callers test with IsHex first.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

// Whether byte c must be %-escaped in the given part of a URL (Go's shouldEscape).
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Hosts keep more punctuation raw than other parts: the brackets and colons of IPv6 literals and
  // ports among it. Unescape relies on the same set to decide which raw ASCII bytes a host may
  // contain.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      // These bytes are delimiters in some parts and plain data in others. In a path '?' alone
      // would end it; in user info '@', '/', '?' and ':' would. For a host or zone, '/', '?' and
      // '@' take the default branch and end up escaped.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  // What is left is escaped: '%' itself, space, control bytes and every byte from 0x80 up, so
  // UTF-8 text is written byte by byte.
  return true;
}

// Bytes that may stay are copied and the others become %XX with upper-case digits. SetPath and
// SetFragment compare this output with the input text, so a change in digit case or in the escaped
// set changes which URLs get a raw form stored.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Must be unsigned before the shift: where char is signed, a byte such as 0xC3 would be
    // negative and index outside kUpperHex. Here it gives 12 and 3, written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      // A space becomes '+' in a query, and a literal '+' becomes "%2B", so the two stay distinct
      // when read back.
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kUpperHex[c >> 4]);
        out.push_back(kUpperHex[c & 15]);
      }
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Escapes a host as Go does, except for the non-ASCII bytes of an IPv6 zone: Parse takes those
// raw but refuses them escaped (as Go does), so they are written raw to read back.
std::string EscapeHost(std::string_view host) {
  // A zone is looked for in bracketed hosts alone. In the decoded host it starts at a bare '%', as
  // in "[fe80::1%eth0]".
  const std::size_t zone = host.starts_with('[') ? host.find('%') : std::string_view::npos;
  const std::size_t close = host.rfind(']');
  if (zone == std::string_view::npos || close == std::string_view::npos || zone > close) {
    return Escape(host, Mode::kHost);
  }
  // The '%' is included here, so it comes out as "%25", the form ParseHost searches for.
  std::string out = Escape(host.substr(0, zone + 1), Mode::kHost);
  for (std::size_t i = zone + 1; i < close; ++i) {
    if (static_cast<unsigned char>(host[i]) >= 0x80) {
      out.push_back(host[i]);
    } else {
      out += Escape(host.substr(i, 1), Mode::kHost);
    }
  }
  out += Escape(host.substr(close), Mode::kHost);
  return out;
}

base::Error EscapeError(std::string_view s) {
  return base::Error("invalid URL escape " + base::Quote(s));
}

base::Error InvalidHostError(std::string_view s) {
  return base::Error("invalid character " + base::Quote(s) + " in host name");
}

// Works in two passes: the first checks every escape and counts them, the second decodes without
// further tests. Nothing is decoded unless the whole string is valid. A '+' turns into a space in
// query mode and stays a plus elsewhere.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::size_t n = 0;
  bool has_plus = false;
  for (std::size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%': {
        ++n;
        // Both digits must be inside the string: "%4" has size 2, so i + 2 = 2 fails the test. The
        // error quotes up to three bytes from the '%'.
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
          return base::Fail(EscapeError(s.substr(i, 3)));
        }
        // In a host, %-escapes may only stand for non-ASCII bytes, except "%25" which RFC 6874
        // uses to introduce an IPv6 zone.
        const std::string_view esc = s.substr(i, 3);
        // A first digit below 8 means a byte below 0x80, so "%41" is refused in a host while "%C3"
        // passes.
        if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
          return base::Fail(EscapeError(esc));
        }
        // A zone may also escape ASCII, provided the decoded byte is a space, a '%' or one a host
        // may hold raw: "%41" and "%20" pass, "%2F" does not. Bytes from 0x80 up fail as well,
        // which is why EscapeHost writes them raw.
        if (mode == Mode::kZone) {
          const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
          if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
            return base::Fail(EscapeError(esc));
          }
        }
        i += 3;
        break;
      }
      case '+':
        has_plus = mode == Mode::kQueryComponent;
        ++i;
        break;
      default:
        // Raw ASCII that Escape would have escaped is an error in a host, for example a space or
        // '/'. Raw bytes from 0x80 up pass unchanged.
        if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(s[i]) < 0x80 &&
            ShouldEscape(static_cast<unsigned char>(s[i]), mode)) {
          return base::Fail(InvalidHostError(s.substr(i, 1)));
        }
        ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  // Each escape shrinks from three bytes to one, so this is the exact size: "a%20b" has 5 bytes
  // and one escape, giving 3.
  out.reserve(s.size() - 2 * n);
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '%':
        out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
        i += 2;
        break;
      case '+':
        out.push_back(mode == Mode::kQueryComponent ? ' ' : '+');
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

// Whether s is a valid written form of its decoded value in the given mode (Go's validEncoded).
bool ValidEncoded(std::string_view s, Mode mode) {
  // The listed bytes are accepted even where Escape would write them escaped, so that a sender's
  // own spelling survives. '%' passes without a look at its digits; the callers run Unescape next,
  // which checks them.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7F) return true;
  }
  return false;
}

// Both views point into the string given to GetScheme, so that string must outlive them.
struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// Reads up to the first ':' as long as the bytes can belong to a scheme. An empty scheme with the
// full input as rest means none was found, which is not an error; a leading ':' is. The scheme
// keeps its letter case here, and ParseInner lowers it.
base::Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none. ParseInner then refuses it for the
      // colon in its first segment.
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other byte: there is no scheme.
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

// Takes the port with its colon. It tests the form and not the number: "", ":" and ":99999" all
// pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the raw text before decoding. '%' is let through for Unescape to check, and bytes outside
// ASCII must arrive escaped.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the host decoded, with its brackets and port still attached; Hostname and Port separate
// them later. For "[fe80::1%25eth0]:80" the parts "fe80::1" and "%25eth0" are decoded separately,
// since they follow different rules, and the result is "[fe80::1%eth0]:80".
base::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail("invalid port " + base::Quote(colon_port) + " after host");
    }
    std::string literal;  // the unescaped text between the brackets
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(1, zone - 1), Mode::kHost);
      if (!h1) return std::unexpected(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return std::unexpected(h2.error());
      literal = *h1 + *h2;
    } else {
      auto h = Unescape(host.substr(1, close - 1), Mode::kHost);
      if (!h) return std::unexpected(h.error());
      literal = std::move(*h);
    }
    // Only an IPv6 address may stand between brackets (RFC 3986): "[127.0.0.1]" or
    // "[evil.example]" would otherwise read differently to different parsers.
    auto addr = ParseAddr(literal);
    if (!addr) return base::Fail(base::Wrap("invalid host: ", addr.error()));
    if (addr->Is4()) return base::Fail("invalid IP-literal");
    return "[" + literal + "]" + std::string(colon_port);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail("invalid port " + base::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

// Fills url.host and, when there is an '@', url.user. The host is parsed first, so its error is
// the one reported if both halves are bad. On failure url may be partly filled, and ParseInner
// drops it.
base::Status ParseAuthority(std::string_view authority, Url& url) {
  // The last '@' ends the user info, so "a@b@host" has the user "a@b" and the host "host".
  const auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
  Userinfo user;
  // The first colon separates name and password, so "u:p:q" has the password "p:q". password_set
  // tells "u:@h", with an empty password, from "u@h", with none.
  const auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return std::unexpected(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return std::unexpected(password.error());
    user.password = std::move(*password);
    user.password_set = true;
  }
  url.user = std::move(user);
  return {};
}

base::Status SetPath(Url& url, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  // The written form is kept only when escaping the decoded path would not give it back. "/a%20b"
  // needs no raw_path; "/a%2Fb" decodes to "/a/b", which would be written with a plain slash, so
  // raw_path keeps "/a%2Fb".
  url.raw_path = Escape(url.path, Mode::kPath) == p ? std::string() : std::string(p);
  return {};
}

base::Status SetFragment(Url& url, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return std::unexpected(frag.error());
  url.fragment = std::move(*frag);
  url.raw_fragment = Escape(url.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

// via_request selects the stricter form used for request lines: the text must not be empty and
// must be "*", have a scheme or start with '/'. No fragment is split off here; Parse removes it
// beforehand.
base::Result<Url> ParseInner(std::string_view raw, bool via_request) {
  if (ContainsCTLByte(raw)) return base::Fail("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return base::Fail("empty url");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = GetScheme(raw);
  if (!split) return std::unexpected(split.error());
  for (char c : split->scheme) {
    url.scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = split->rest;
  const auto question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.opaque = std::string(rest);
      return url;
    }
    if (via_request) return base::Fail("invalid URI for request");
    // A relative reference whose first segment has a colon would read as a scheme.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto st = ParseAuthority(authority, url);
    if (!st) return std::unexpected(st.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  auto st = SetPath(url, rest);
  if (!st) return std::unexpected(st.error());
  return url;
}

base::Error UrlError(std::string_view op, std::string_view url, const base::Error& cause) {
  return base::WrapWithMessage(std::string(op) + " " + base::Quote(url) + ": " + cause.message(), cause);
}

// Splits "host:port" leniently, as URL.Hostname and URL.Port do.
std::pair<std::string_view, std::string_view> SplitUrlHostPort(std::string_view host_port) {
  // "[::1]:80" gives "::1" and "80". For "[::1]" the last colon is followed by "1]", which is no
  // port, so the text stays whole and just the brackets go. The views point into the argument.
  std::string_view host = host_port, port;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// Adds every pair that decodes and skips the bad ones, going on to the end even after an error.
// ParseQuery turns the returned error into a failure, while ParseQueryLenient ignores it and keeps
// the good pairs.
base::Status ParseQueryInto(Values& values, std::string_view query) {
  base::Status result;
  while (!query.empty()) {
    std::string_view key = query;
    if (const auto amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // A semicolon spoils its own pair only: "a=1&b;c&d=2" still adds a and d. This error replaces
    // an earlier one, whereas decoding errors below are stored only if none is held yet.
    if (key.find(';') != std::string_view::npos) {
      result = base::Fail("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first '=': "a=b=c" has the value "b=c", and a bare "a" has an empty value.
    if (const auto eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = Unescape(key, Mode::kQueryComponent);
    if (!k) {
      if (result) result = std::unexpected(k.error());
      continue;
    }
    auto v = Unescape(value, Mode::kQueryComponent);
    if (!v) {
      if (result) result = std::unexpected(v.error());
      continue;
    }
    values.Add(*k, *v);
  }
  return result;
}

}  // namespace

// Gives the first value of the key. An absent key and an empty value look alike here; Has tells
// them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

// Replaces all earlier values of the key, where Add appends to them.
void Values::Set(std::string_view key, std::string_view value) {
  m_[std::string(key)] = {std::string(value)};
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view key) {
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

// Keys come in the map's order and the values of one key in the order they were added: "1" and "2
// 3" under a give "a=1&a=2+3". A key without values writes nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, vs] : m_) {
    const std::string k = QueryEscape(key);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// A ':' inside the name is escaped, so the first raw colon is still the separator when read back:
// name "a:b" with password "c" gives "a%3Ab:c".
std::string Userinfo::String() const {
  std::string out = Escape(username, Mode::kUserPassword);
  if (password_set) out += ":" + Escape(password, Mode::kUserPassword);
  return out;
}

std::string Url::Hostname() const { return std::string(SplitUrlHostPort(host).first); }

std::string Url::Port() const { return std::string(SplitUrlHostPort(host).second); }

// raw_path is a hint, used only while it is validly written and still decodes to path. Code that
// changes path alone therefore gets the new path, not the stale spelling.
std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would write "%2A", but the bare "*" of a request must stay as it is.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string Url::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque part starting with "//" would read as a path in a request line, so the scheme goes
    // in front to make it absolute.
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

Values Url::Query() const { return ParseQueryLenient(raw_query); }

std::string Url::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf.push_back(':');
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      // Skips the "//" for a URL parsed without one, unless a host or user has been set since.
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) {
          buf += "//";
          authority = true;
        }
        if (user) {
          buf += user->String();
          buf.push_back('@');
        }
        if (!host.empty()) buf += EscapeHost(host);
      }
    }
    std::string p = EscapedPath();
    // A path set without a leading slash would otherwise run into the host: host "h" and path "x"
    // must give "//h/x".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    if (!authority && p.starts_with("//")) {
      // Without an authority in front, "//x" would read back as the host "x": the second slash
      // is written escaped, which decodes to the same path.
      p.replace(1, 1, "%2F");
    }
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme. Go writes "./a:b", which reads back
      // as another path; "a%3Ab" reads back as the same one.
      const std::size_t segment_end = std::min(p.find('/'), p.size());
      for (std::size_t i = 0; i < segment_end; ++i) {
        if (p[i] == ':') {
          buf += "%3A";
        } else {
          buf.push_back(p[i]);
        }
      }
      p.erase(0, segment_end);
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf.push_back('?');
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string Url::Redacted() const {
  if (!user || !user->password_set) return String();
  Url copy = *this;
  // Works on a copy, so the real password stays in this object. The user name is still shown.
  copy.user->password = "xxxxx";
  return copy.String();
}

base::Result<Url> Parse(std::string_view raw) {
  std::string_view u = raw, frag;
  bool has_frag = false;
  // The first '#' is the cut, so a '?' after it belongs to the fragment. An empty fragment is
  // dropped: "a#" reads the same as "a".
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) {
    u = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  auto url = ParseInner(u, false);
  if (!url) return base::Fail(UrlError("parse", u, url.error()));
  if (!has_frag || frag.empty()) return url;
  auto st = SetFragment(*url, frag);
  if (!st) return base::Fail(UrlError("parse", raw, st.error()));
  return url;
}

// Keeps the last result of each thread, failures included, so a run of equal strings is parsed
// once. The reference points into that slot: a later call on the same thread with other text
// overwrites it, so copy the Url to keep it longer.
const base::Result<Url>& ParseRepeated(std::string_view raw) {
  struct Last {
    std::string raw;
    base::Result<Url> url;
    bool set = false;
  };
  thread_local Last last;
  if (!last.set || last.raw != raw) {
    last.url = Parse(raw);
    last.raw.assign(raw);
    last.set = true;
  }
  return last.url;
}

// A '#' is not special here: "/a#b" has the path "/a#b" and no fragment.
base::Result<Url> ParseRequestURI(std::string_view raw) {
  auto url = ParseInner(raw, true);
  if (!url) return base::Fail(UrlError("parse", raw, url.error()));
  return url;
}

// One bad pair fails the whole call and the good pairs are lost; ParseQueryLenient keeps them.
base::Result<Values> ParseQuery(std::string_view query) {
  Values values;
  auto st = ParseQueryInto(values, query);
  if (!st) return std::unexpected(st.error());
  return values;
}

Values ParseQueryLenient(std::string_view query) {
  Values values;
  (void)ParseQueryInto(values, query);
  return values;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
// Unlike QueryEscape, this writes a space as "%20" and leaves '+' alone. "a/b" becomes "a%2Fb", so
// it stays one segment.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace korvane::net
