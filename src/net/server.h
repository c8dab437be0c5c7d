// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// server.h: the HTTP/1.1 server. Handlers are coroutines that see a Go-like request (method,
// target, canonical headers, a body read with an explicit cap, a cancellation that fires when the
// client goes away) and response writer (headers editable until the status is sent, every write
// after the first a chunk flushed at once, hijacking for tunnels).
#ifndef KORVANE_NET_SERVER_H_
#define KORVANE_NET_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/executor.h"
#include "net/header.h"
#include "net/httpguts.h"
#include "net/tls.h"

namespace korvane::net {

// Returned by Request::ReadBody and ReadBodySome when the body is longer than the cap.
inline const base::Error ErrBodyTooLarge = base::Error::Fixed("http: request body too large");
// Returned by I/O on a connection that has been closed, hijacked or has timed out.
inline const base::Error ErrConnectionClosed = base::Error::Fixed("http: connection closed");
// Returned by ResponseWriter::Hijack when the connection was already hijacked or data was sent.
inline const base::Error ErrHijacked = base::Error::Fixed("http: connection has been hijacked");
// Returned by Conn reads and writes whose time-out passed.
inline const base::Error ErrTimeout = base::Error::Fixed("i/o timeout");
// Returned by ResponseWriter::Write when more bytes are written than a Content-Length declared.
inline const base::Error ErrContentLength =
    base::Error::Fixed("http: wrote more than the declared Content-Length");

namespace detail {
class ConnIo;
class RequestParser;
}
template <typename Stream>
class ConnImpl;

// Request is one parsed request. It lives until the handler's coroutine returns.
class Request {
 public:
  const std::string& Method() const { return method_; }
  // The request target exactly as sent ("/a%2Fb?x=1", "host:443" for CONNECT, an absolute URI).
  const std::string& Target() const { return target_; }
  // The path in its escaped form as sent (no query); empty for CONNECT targets.
  const std::string& RawPath() const { return raw_path_; }
  // The path with percent-escapes decoded (a "%2F" becomes "/").
  const std::string& Path() const { return path_; }
  // The query without its "?" (empty when there is none).
  const std::string& RawQuery() const { return raw_query_; }
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& Proto() const { return proto_; }
  // The host (and port) of an absolute or CONNECT target as the URL parser read it, else the
  // Host header (empty when an HTTP/1.0 request sent none).
  const std::string& Host() const { return host_; }
  const Header& Headers() const { return headers_; }
  Header& MutableHeaders() { return headers_; }
  // The peer as "ip:port" ("[ip6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The local address the request arrived on, in the same form.
  const std::string& LocalAddr() const { return local_addr_; }
  // The declared body length, absent for chunked bodies (0 when there is no body).
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }

  bool Tls() const { return tls_; }
  // DER bytes of the client's leaf certificate after the handshake verified its chain against
  // the configured CA pool; empty without TLS or without client certificates.
  const std::string& PeerCertificateDer() const { return peer_cert_der_; }

  // Synthetic builds a request that did not arrive on a connection (a credential check that goes
  // through an authenticator, tests). `target` is an origin-form target ("/path?query"); the body
  // is empty and the cancellation never fires unless the caller cancels it.
  static std::unique_ptr<Request> Synthetic(std::string method, std::string target, Header headers,
                                            bool tls = false, std::string peer_cert_der = {});

  // The value of the route wildcard `{name}` (percent-decoded), or empty.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // ReadBody reads the rest of the body. A body longer than `cap` bytes fails with
  // ErrBodyTooLarge (a body of exactly `cap` bytes is returned); the connection then closes
  // after the response. A body that stops coming (the server's body bounds) fails with
  // ErrTimeout, the connection closed. Other failures: ErrConnectionClosed or the parser's error.
  asio::awaitable<base::Result<std::string>> ReadBody(std::size_t cap);
  // ReadBodySome reads up to `max` more body bytes into `out` (replacing its content); an empty
  // result means the body has ended.
  asio::awaitable<base::Status> ReadBodySome(std::string& out, std::size_t max);

  // Fires when the client disconnects while the handler runs (watched once the body has been
  // read), when the connection is closed at the end of a shutdown, or never otherwise.
  Cancellation& Cancel() { return cancel_; }
  // Fires once the server begins to shut down or close (never for a synthetic request). A
  // handler that would otherwise run until its client leaves (a live stream) ends on it, so that
  // it does not hold up a graceful shutdown's drain.
  Cancellation ServerStopping() const;

 private:
  friend class detail::ConnIo;
  friend class detail::RequestParser;
  template <typename Stream>
  friend class ConnImpl;
  std::string method_, target_, raw_path_, path_, raw_query_, proto_, host_;
  Header headers_;
  std::string remote_addr_, local_addr_;
  std::optional<std::uint64_t> content_length_;
  bool tls_ = false;
  std::string peer_cert_der_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  Cancellation cancel_;
  detail::ConnIo* io_ = nullptr;
};

// NonJSONBody reports whether `r` carries a body (a declared length above zero, or a chunked
// body) whose Content-Type is not application/json (parameters allowed). A route that reads JSON
// refuses such a request: a browser sends a body across sites without asking first only as a form
// or as text/plain, so this is what keeps another site's page from posting to it.
bool NonJSONBody(const Request& r);

inline constexpr std::string_view kJSONContentTypeRequired = "Content-Type must be application/json";

// Conn is a connection taken over from the server by ResponseWriter::Hijack. One ReadSome and
// one Write may run at the same time (each from its own coroutine on Executor()); nothing else
// may overlap.
class Conn {
 public:
  virtual ~Conn() = default;
  // ReadSome reads at least one byte into `buf`; returns 0 at the end of input. A positive
  // `timeout` bounds the wait (ErrTimeout).
  virtual asio::awaitable<base::Result<std::size_t>> ReadSome(
      std::span<char> buf, std::chrono::steady_clock::duration timeout = {}) = 0;
  // Write writes all of `data`; a positive `timeout` bounds the whole write (ErrTimeout).
  virtual asio::awaitable<base::Status> Write(std::string_view data,
                                              std::chrono::steady_clock::duration timeout = {}) = 0;
  // CloseWrite shuts the sending direction (a half-close); a no-op on TLS connections.
  virtual void CloseWrite() = 0;
  // ReleaseSocket hands the descriptor of a plain TCP connection over to the caller, who owns it
  // from then on (this Conn is closed, without closing it). -1 on a TLS connection, whose bytes
  // only its stream can read, or once closed; the Conn is then unchanged.
  virtual int ReleaseSocket() { return -1; }
  // Close closes the connection; pending operations fail. Idempotent.
  virtual void Close() = 0;
  virtual asio::any_io_executor Executor() = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

// Hijacked is what Hijack hands over: the connection and the bytes the server had already read
// from it past the request (for a CONNECT, what the client sent right behind it).
struct Hijacked {
  std::unique_ptr<Conn> conn;
  std::string buffered;
};

// ResponseWriter follows Go's net/http semantics:
// - Headers() may be edited until WriteHeader (or the first Write) fixes them;
// - the status is sent once: the first WriteHeader wins, a Write without one sends 200;
// - a handler that writes nothing answers 200 with an empty body;
// - the first Write is held back; when the handler returns after it, the answer carries a
//   Content-Length. A second Write, or Flush, sends the status, the headers and everything
//   written so far at once, and from then on every Write goes out immediately as one chunk
//   (or as raw bytes when the handler set Content-Length);
// - Hijack takes the connection over (for CONNECT tunnels).
class ResponseWriter {
 public:
  Header& Headers() { return headers_; }
  void WriteHeader(int status);
  // Write sends (or, for the first write, holds) `data`. Fails when the client has gone, the
  // connection was hijacked, or the bytes exceed a declared Content-Length.
  asio::awaitable<base::Status> Write(std::string_view data);
  // WriteOwned is Write for a body the caller gives up: a first write that is held back keeps
  // `data`'s bytes instead of a copy of them (an answer written whole is sent from them). `data`
  // must live until the write completes, and is left in a valid but unspecified state.
  asio::awaitable<base::Status> WriteOwned(std::string&& data);
  // Flush sends everything held so far (the status and headers included).
  asio::awaitable<base::Status> Flush();
  // Hijack detaches the connection from the server. Fails with ErrHijacked when it was already
  // hijacked or anything was sent.
  asio::awaitable<base::Result<Hijacked>> Hijack();
  // Abort makes the connection close at once when the handler returns, without ending the
  // answer: a client that got part of a body sees it cut short (no final chunk, fewer bytes than
  // the Content-Length), never a clean end of a truncated body.
  void Abort() { aborted_ = true; }

  // The status written (0 before WriteHeader or a Write).
  int Status() const { return status_; }
  // Whether the status line has gone out on the connection.
  bool Sent() const { return sent_; }
  bool IsHijacked() const { return hijacked_; }
  // Body bytes accepted by Write so far.
  std::uint64_t Written() const { return written_; }

 private:
  friend class detail::ConnIo;
  template <typename Stream>
  friend class ConnImpl;
  // WriteFrom is Write of `data`, which is *owned's content when `owned` is given.
  asio::awaitable<base::Status> WriteFrom(std::string_view data, std::string* owned);
  Header headers_;
  // The header block as it stood at WriteHeader, serialised without the framing headers.
  std::string frozen_;
  bool has_content_type_ = false;
  bool has_date_ = false;
  int status_ = 0;
  bool sent_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool keep_alive_ = false;  // the handler's Connection field says "keep-alive"
  bool head_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;
  std::string pending_;
  int writes_ = 0;
  detail::ConnIo* io_ = nullptr;
};

// HttpError answers with Go's plain-text error form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", Content-Length removed, the status, and `message` plus LF.
asio::awaitable<void> HttpError(ResponseWriter& w, std::string_view message, int status);

// StatusText returns the reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view StatusText(int status);

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
// Called with the exception that escaped a handler; the response then ends as the hook left it.
using ExceptionHook =
    std::function<asio::awaitable<void>(Request&, ResponseWriter&, std::exception_ptr)>;


// The time-outs a server has unless it says otherwise.
inline constexpr std::chrono::seconds kDefaultReadHeaderTimeout{10};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};
inline constexpr std::chrono::seconds kDefaultBodyStallTimeout{10};
inline constexpr std::chrono::seconds kDefaultBodyTimeout{60};

// What every server checks before a handler runs, each refusal closing the connection:
// - the request line and headers within max_header_bytes, each field name and value within
//   kMaxHeaderFieldBytes (431);
// - an HTTP/1.1 request carries exactly one Host, of valid host bytes (400 "missing required
//   Host header", "too many Host headers", "malformed Host header"); an absolute or CONNECT
//   target parses as a URL and holds no user information (400);
// - a Transfer-Encoding is exactly one field "chunked" (case-insensitive), else 501
//   "unsupported transfer encoding"; on an HTTP/1.0 request any Transfer-Encoding is a 400.
// A "close" token in any Connection field of the request or of the answer closes the
// connection after the answer; the answer goes out without its Connection field and without
// the fields that field names (they concern this hop only), the server writing its own:
// "Connection: close" when the connection ends after the answer, else "Connection: keep-alive"
// on HTTP/1.0 or when the handler's field says "keep-alive". A request with "Expect:
// 100-continue" gets its "100 Continue" when the handler first reads the body and the answer has
// not started; answered without that, it is answered with "Connection: close" and the
// connection is closed, since its body may or may not follow.
struct ServerOptions {
  // Limit on the request line and headers together (431 beyond it).
  std::size_t max_header_bytes = 1 << 20;
  // Time allowed from the start of a connection (TLS handshake included), or from the first
  // byte of a later request, to the end of its headers. Zero: no limit (set it explicitly).
  std::chrono::steady_clock::duration read_header_timeout = kDefaultReadHeaderTimeout;
  // Time a keep-alive connection may wait for its next request. Zero: no limit (set it
  // explicitly).
  std::chrono::steady_clock::duration idle_timeout = kDefaultIdleTimeout;
  // Bounds on reading a request's body (by the handler, or by the server discarding what the
  // handler left): a read that gets no byte for body_stall_timeout, or a body not read whole
  // within body_timeout of the end of its head, closes the connection and fails the read with
  // ErrTimeout. Time the handler spends between reads counts toward body_timeout only. A
  // hijacked connection is no longer bound. Zero: no limit (set it explicitly).
  std::chrono::steady_clock::duration body_stall_timeout = kDefaultBodyStallTimeout;
  std::chrono::steady_clock::duration body_timeout = kDefaultBodyTimeout;
  // Bound on each write toward the client (an answer's head, each chunk, the final bytes, a
  // "100 Continue"); a client that reads too slowly for it loses its connection. Zero: no limit.
  std::chrono::steady_clock::duration write_timeout{};
  // TLS for every listener of this server; null serves plain HTTP.
  std::shared_ptr<const TlsServerConfig> tls;
  // Called when a handler throws. Without it the connection is closed at once (Go's behaviour
  // after a panic): the client sees no answer, or a truncated one.
  ExceptionHook on_exception;
};

// Server accepts connections on its listeners and runs `handler` for every request.
class Server {
 public:
  Server(asio::any_io_executor executor, Handler handler, ServerOptions options = {});
  ~Server();  // closes everything (as Close)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds a TCP listener to "host:port" (":port" or an empty host means every address;
  // port 0 picks a free one) and starts accepting. Returns the bound address as "ip:port".
  // Resolves names synchronously: call it at start-up, not from a handler.
  base::Result<std::string> Listen(std::string_view address);

  // Shutdown stops accepting, closes idle connections, lets requests in progress finish and
  // closes each connection after its response. When `drain` passes first, every connection is
  // closed (their cancellations fire). Returns true when everything finished in time.
  asio::awaitable<bool> Shutdown(std::chrono::steady_clock::duration drain);
  // ShutdownAndWait is Shutdown for a thread that is not an I/O thread (e.g. main).
  bool ShutdownAndWait(std::chrono::steady_clock::duration drain);
  // Close closes the listeners and every connection at once. Safe from any thread. It does not
  // wait: the connections end on the I/O threads soon after.
  void Close();
  // CloseAndWait is Close, then waits (on a thread that is not an I/O thread) until every
  // connection has ended or `limit` has passed; true when they all ended. Stopping the executor
  // before the connections end would abandon them half-closed.
  bool CloseAndWait(std::chrono::steady_clock::duration limit);

  // Connections open now (hijacked ones excluded).
  std::size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::net

#endif  // KORVANE_NET_SERVER_H_
