/*
 * Turns an escaped request path into decoded segments, picks the best route for them and hands the
 * caller that route's handler coroutine. Handle checks and decodes a pattern once, precomputing
 * the counts and flags that Matches and the ranking read for each request. Serve splits the path
 * into a per-thread scratch vector, scans the whole route table, then copies captured values into
 * the request before the handler starts. The table has no lock and Guarded keeps a reference into
 * it, so register routes before serving begins.
 */
#include "net/router.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/strings.h"

namespace korvane::net {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, `out` may hold the part decoded so far. A "+" stays a plus: only %XX is decoded.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: "a%2" has size 3 and its "%" at 1, so 1 + 2 >= 3
    // fails it.
    if (i + 2 >= in.size()) return false;
    int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// SplitPath splits an escaped path after its leading "/" and decodes each segment on its own.
// `out` is resized to the segments; its strings are reused.
bool SplitPath(std::string_view raw, std::vector<std::string>& out) {
  if (!raw.starts_with("/")) {
    out.clear();
    return false;
  }
  raw.remove_prefix(1);
  std::size_t n = 0;
  while (true) {
    auto slash = raw.find('/');
    // Grows only when this path has more segments than the vector holds strings; otherwise an old
    // string is overwritten in place.
    if (n == out.size()) out.emplace_back();
    if (!Unescape(raw.substr(0, slash), out[n++])) {
      out.resize(n);
      return false;
    }
    // The check comes after the segment is stored, so a trailing slash yields a final empty
    // segment: "/a/" gives "a" and "", and "/" gives one "".
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  out.resize(n);
  return true;
}

// The segments of the path being routed, per thread: matching finishes within the call of Serve,
// so a thread never needs two at once, and the vector and its strings keep
// their capacity from one request to the next.
std::vector<std::string>& ScratchSegments() {
  thread_local std::vector<std::string> segments;
  return segments;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The route is built aside and appended only after the last check, so a failed call leaves the
// table unchanged.
base::Status Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::WrapWithMessage(
        std::string("router: bad pattern \"") + std::string(pattern) + "\": " + std::string(why),
        ErrBadPattern));
  };
  if (!pattern.starts_with("/")) return bad("must start with /");
  if (!handler) return bad("nil handler");
  Route route;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  std::string_view body = pattern.substr(1);
  if (!body.empty() && body.back() == '/') {
    route.prefix = true;
    body.remove_suffix(1);
  } else if (body.empty()) {
    route.prefix = true;  // "/" matches every path
  }
  std::set<std::string, std::less<>> names;
  if (!body.empty()) {
    std::size_t start = 0;
    while (true) {
      auto slash = body.find('/', start);
      std::string_view seg = body.substr(start, slash == std::string_view::npos ? slash : slash - start);
      bool last = slash == std::string_view::npos;
      Segment s{Segment::kLiteral, {}};
      // One character cannot be both braces, so a match has at least two and the size() - 2 below
      // cannot wrap.
      if (seg.starts_with("{") && seg.ends_with("}")) {
        std::string_view name = seg.substr(1, seg.size() - 2);
        if (name.ends_with("...")) {
          if (!last || route.prefix) return bad("{name...} must be the last segment");
          name.remove_suffix(3);
          s.kind = Segment::kRest;
        } else {
          s.kind = Segment::kWildcard;
        }
        if (!ValidName(name)) return bad("bad wildcard name");
        if (!names.emplace(name).second) return bad("duplicate wildcard name");
        s.text = std::string(name);
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos) return bad("wildcard must be a whole segment");
        // Literals are decoded just as request segments are, so the pattern "/a%2Fb" is one
        // segment, "a/b", and matches that path however its escape is spelled.
        if (!Unescape(seg, s.text)) return bad("bad escape");
        ++route.literals;
      }
      route.captures = route.captures || s.kind != Segment::kLiteral;
      // Overwritten on each turn; the last segment's value stands, and only that one may be a rest
      // wildcard.
      route.rest = s.kind == Segment::kRest;
      route.segments.push_back(std::move(s));
      if (last) break;
      start = slash + 1;
    }
  }
  // "/files/{rest...}" has two segments and fixed 1; "/events/{id}" has two and fixed 2.
  route.fixed = route.rest ? route.segments.size() - 1 : route.segments.size();
  for (const auto& r : routes_) {
    if (r.method == route.method && r.pattern == route.pattern) return bad("already registered");
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return {};
}

// The length test comes first because it guarantees at least `fixed` segments, which keeps the
// indexing below in range. A rest route accepts exactly `fixed` too, so "/files" matches
// "/files/{rest...}" with an empty rest.
bool Router::Matches(const Route& route, const std::vector<std::string>& segments) {
  const std::size_t n = segments.size();
  if (route.prefix) {
    // "/a/" needs "/a/" followed by anything: at least one more (possibly empty) segment.
    if (n < route.fixed + 1) return false;
  } else if (route.rest ? n < route.fixed : n != route.fixed) {
    return false;
  }
  const auto& pat = route.segments;
  for (std::size_t i = 0; i < route.fixed; ++i) {
    if (pat[i].kind == Segment::kLiteral) {
      if (!base::EqualShort(segments[i], pat[i].text)) return false;
    } else if (segments[i].empty()) {
      return false;
    }
  }
  return true;
}

// The rest value joins decoded segments, so "/files/a/b%2Fc" gives "a/b/c" and the escaped slash
// can no longer be told apart.
void Router::PathValues(const Route& route, const std::vector<std::string>& segments,
                        std::vector<std::pair<std::string, std::string>>& values) {
  const auto& pat = route.segments;
  const std::size_t fixed = route.fixed;
  for (std::size_t i = 0; i < fixed; ++i) {
    if (pat[i].kind == Segment::kWildcard) values.emplace_back(pat[i].text, segments[i]);
  }
  if (route.rest) {
    std::string tail;
    for (std::size_t i = fixed; i < segments.size(); ++i) {
      if (i > fixed) tail.push_back('/');
      tail += segments[i];
    }
    values.emplace_back(pat.back().text, std::move(tail));
  }
}

asio::awaitable<void> Router::Serve(Request& r, ResponseWriter& w) const {
  // Matching runs here, before the caller awaits anything, and the matched handler's own
  // coroutine is what the caller awaits: no frame of the router's stands between them.
  std::vector<std::string>& segments = ScratchSegments();
  const Route* best = nullptr;
  // Below any real rank, whose first element is 0 or 1, so the first match is taken.
  std::tuple<int, int, int, int> best_rank{-1, -1, -1, -1};
  std::set<std::string> allowed;
  // A path with a malformed escape skips the scan and leaves `allowed` empty, so it ends as not
  // found.
  if (SplitPath(r.RawPath(), segments)) {
    for (const auto& route : routes_) {
      if (!Matches(route, segments)) continue;
      bool method_ok = route.method.empty() || route.method == r.Method() ||
                       (route.method == "GET" && r.Method() == "HEAD");
      if (!method_ok) {
        // The set sorts and removes duplicates, so the Allow header does not depend on
        // registration order.
        allowed.insert(route.method);
        if (route.method == "GET") allowed.insert("HEAD");
        continue;
      }
      bool exact = !route.prefix && !route.rest;
      // Compared left to right. For "/app/x", "/app/{id}" registered for GET ranks (1,1,2,1) and
      // beats "/app/" at (0,1,1,1), since a plain "{name}" counts as exact.
      std::tuple<int, int, int, int> rank{exact ? 1 : 0, route.literals,
                                          static_cast<int>(route.segments.size()),
                                          route.method.empty() ? 0 : 1};
      // Strictly greater, so on equal ranks, as with "/a/{x}" and "/a/{y}", the route registered
      // first wins.
      if (rank > best_rank) {
        best_rank = rank;
        best = &route;
      }
    }
  }
  if (best == nullptr) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    return Unrouted(r, w, std::move(allow));
  }
  if (best->captures) {
    std::vector<std::pair<std::string, std::string>> values;
    PathValues(*best, segments, values);
    for (auto& [k, v] : values) r.SetPathValue(std::move(k), std::move(v));
  }
  if (!on_exception_) return best->handler(r, w);
  return Guarded(*best, r, w);
}

// `allow` is taken by value because the coroutine's body runs after Serve, and its local string,
// are gone.
asio::awaitable<void> Router::Unrouted(Request& r, ResponseWriter& w, std::string allow) const {
  if (!allow.empty()) {
    w.Headers().Set("Allow", std::move(allow));
    co_await HttpError(w, "Method Not Allowed", 405);
    co_return;
  }
  if (not_found_) {
    co_await not_found_(r, w);
  } else {
    co_await HttpError(w, "404 page not found", 404);
  }
}

// The exception is carried out of the catch block because co_await is not allowed inside a
// handler. What the hook itself throws goes on to the caller.
asio::awaitable<void> Router::Guarded(const Route& route, Request& r, ResponseWriter& w) const {
  std::exception_ptr failure;
  try {
    co_await route.handler(r, w);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await on_exception_(r, w, failure);
}

Handler Router::AsHandler() const {
  return [this](Request& r, ResponseWriter& w) -> asio::awaitable<void> { return Serve(r, w); };
}

}  // namespace korvane::net
