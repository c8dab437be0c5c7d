// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// router.h: a request multiplexer matching method and path. Patterns are literal segments and
// `{name}` wildcards; paths are split on "/" before each segment is percent-decoded, so an
// escaped "%2F" stays inside its segment.
#ifndef KORVANE_NET_ROUTER_H_
#define KORVANE_NET_ROUTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/server.h"

namespace korvane::net {

// Malformed pattern or duplicate registration.
inline const base::Error ErrBadPattern = base::Error::Fixed("router: bad pattern");

class Router {
 public:
  // Handle registers `handler` for `method` (empty: every method; "GET" also serves HEAD) and
  // `pattern`, which starts with "/":
  //   "/v1/messages"        exactly that path;
  //   "/events/{id}"        one whole, non-empty segment, available as PathValue("id");
  //   "/files/{rest...}"    (last segment only) the rest of the path, possibly empty;
  //   "/app/"               (trailing slash) every path below "/app/".
  // When several patterns match, the most specific wins: an exact pattern over a "{...}" or
  // trailing-slash one, then the one with more literal segments, then a method-specific one.
  // Fails with ErrBadPattern for a malformed pattern or one already registered for the method.
  base::Status Handle(std::string_view method, std::string_view pattern, Handler handler);

  // The answer for paths no pattern matches (default: 404 "404 page not found").
  void SetNotFound(Handler handler) { not_found_ = std::move(handler); }
  // Called when a routed handler throws (default: the exception goes on to the server).
  void SetExceptionHook(ExceptionHook hook) { on_exception_ = std::move(hook); }

  // Serve dispatches one request. A path that matches only for other methods answers 405 with
  // an Allow header.
  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) const;
  // AsHandler wraps Serve; the router must outlive every server using the handler.
  Handler AsHandler() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kWildcard, kRest } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool prefix = false;  // pattern ended in "/"
    bool rest = false;    // the last segment is "{name...}"
    bool captures = false;  // a "{name}" or "{name...}" segment gives a path value
    std::size_t fixed = 0;  // segments before a "{name...}" one (all of them without one)
    int literals = 0;
    Handler handler;
  };
  // Matches tells whether the decoded path `segments` matches `route`; PathValues gives the
  // values of its wildcards for a path it matches.
  static bool Matches(const Route& route, const std::vector<std::string>& segments);
  static void PathValues(const Route& route, const std::vector<std::string>& segments,
                         std::vector<std::pair<std::string, std::string>>& values);

  // Unrouted answers a request no route serves: 405 with `allow` (the methods the path has
  // routes for, listed) when it is not empty, else the not-found handler. Guarded runs `route`'s
  // handler under the exception hook.
  asio::awaitable<void> Unrouted(Request& r, ResponseWriter& w, std::string allow) const;
  asio::awaitable<void> Guarded(const Route& route, Request& r, ResponseWriter& w) const;

  std::vector<Route> routes_;
  Handler not_found_;
  ExceptionHook on_exception_;
};

}  // namespace korvane::net

#endif  // KORVANE_NET_ROUTER_H_
