// client.h: the node's outgoing HTTP/1.1 client (upstream forwarding, key-set fetches, the
// control plane). Coroutine based; connections are kept alive and reused per host; TLS verifies
// the server's name against the system roots unless told otherwise. It never follows redirects:
// a 3xx answer is returned as it came. It never asks for a compressed answer on its own.
//
// Time limits: `dial_timeout` bounds name lookup, TCP connect and TLS handshake together;
// `timeout` bounds the whole exchange, reading the body included (as Go's Client.Timeout);
// `idle_timeout` bounds each single wait for bytes, so a stream that falls silent ends even when
// the overall limit is far away. Zero means no limit. `event_stream_idle_timeout` lets an event
// stream outlive `timeout` (see there).
//
// Framing comes only from the request body: the caller's Content-Length, Transfer-Encoding,
// Trailer and Connection headers are dropped. A connection goes back to the pool only when its
// answer ended cleanly with nothing after it (no extra bytes, not a 101), so one request can
// never be handed the answer that belongs to another.
#ifndef KORVANE_NET_CLIENT_H_
#define KORVANE_NET_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/executor.h"
#include "net/header.h"

namespace korvane::net {

// Every client error wraps the cause in Go's form `Get "https://x/": <cause>`; these fixed
// errors tell the causes apart with base::Is.
inline const base::Error ErrDialTimeout = base::Error::Fixed("i/o timeout");
inline const base::Error ErrRequestTimeout =
    base::Error::Fixed("context deadline exceeded (Client.Timeout exceeded)");
inline const base::Error ErrIdleTimeout = base::Error::Fixed("idle timeout waiting for response bytes");
inline const base::Error ErrCanceled = base::Error::Fixed("context canceled");
inline const base::Error ErrResponseTooLarge = base::Error::Fixed("http: response body too large");
inline const base::Error ErrCertificate = base::Error::Fixed("tls: failed to verify certificate");

// By default a client verifies the server's certificate chain against the system roots and the
// URL's host name (or IP address), and sends the host name as SNI (never an IP literal). Only the
// two settings below change that.
struct ClientTlsOptions {
  // Accept any server certificate (no chain or name check). For test upstreams only.
  bool insecure_skip_verify = false;
  // PEM certificates that replace the system roots (/etc/ssl/certs) when not empty.
  std::string root_cas_pem;
};

struct ClientOptions {
  std::chrono::steady_clock::duration dial_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration timeout{};
  std::chrono::steady_clock::duration idle_timeout{};
  // How long an unused kept-alive connection stays in the pool, and how many per host.
  std::chrono::steady_clock::duration idle_conn_timeout = std::chrono::seconds(90);
  std::size_t max_idle_conns_per_host = 64;
  // ReadAll fails with ErrResponseTooLarge past this many body bytes (0: no cap). ReadChunk and
  // ReadLine fail likewise once the total read passes it.
  std::size_t max_response_bytes = 0;
  // Bound on the answer's whole header block. Each single field (name or value) is further held
  // below 65,534 bytes: a longer one fails the exchange.
  std::size_t max_header_bytes = 1 << 20;
  // When not zero: an answer whose media type is "text/event-stream" is freed from `timeout` once
  // its headers are in, and is bounded instead by this idle limit (the longest time without a
  // byte of the body), so a long stream that keeps sending is never cut. Connecting and the
  // headers stay under `timeout`; other answers are unaffected. Zero: event streams are bounded
  // like any other answer.
  std::chrono::steady_clock::duration event_stream_idle_timeout{};
  // TCP keep-alive on every connection: the first probe after this long without traffic, then one
  // per period, the peer declared dead after 9 unanswered probes (a read then fails). Zero turns
  // probes off.
  std::chrono::steady_clock::duration tcp_keepalive = std::chrono::seconds(30);
  ClientTlsOptions tls;
};

// UpstreamClientOptions are the options of a client that calls upstream services for agents:
// `timeout` as the overall limit (30 s when zero is given) and the same length as the idle limit
// of event streams; redirects are never followed (no client follows them); TLS as by default.
ClientOptions UpstreamClientOptions(std::chrono::steady_clock::duration timeout = {});

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute "http://" or "https://" URL
  // Sent as given, except the framing headers (Content-Length, Transfer-Encoding, Trailer,
  // Connection), which are dropped. A "Host" header replaces the URL's host on the wire; it must
  // be a valid host (optionally with a port) or Do fails with "http: invalid Host header".
  Header header;
  // Framed with a Content-Length of its size (also 0 for POST, PUT and PATCH).
  std::string body;
  // Ends the exchange (dial, request, or body reading) with ErrCanceled when it fires.
  std::optional<Cancellation> cancel;
  // Replaces the client's `timeout` for this request when not zero.
  std::chrono::steady_clock::duration timeout{};
  // When true and the answer is an event stream ("text/event-stream"): once its headers are in,
  // no time limit applies to it at all (neither `timeout` nor any idle limit); it ends when either
  // side closes it, on cancellation, or when TCP keep-alive finds the peer dead. For long-lived
  // notification streams that may stay silent for minutes. Other answers are unaffected.
  bool event_stream_without_idle_limit = false;
};

namespace detail {
struct Exchange;
}

// ClientResponse is one answer whose body has not been read yet. Read it with one of the Read
// operations from one coroutine at a time; dropping the response before the body ends closes the
// connection instead of returning it to the pool.
class ClientResponse {
 public:
  ClientResponse();
  ~ClientResponse();
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;

  int status = 0;
  std::string reason;               // "OK", as the server wrote it
  Header header;                    // canonical names
  std::int64_t content_length = -1;  // -1 when not announced

  // ReadChunk returns the next bytes of the body as they arrive, or std::nullopt at its end.
  asio::awaitable<base::Result<std::optional<std::string>>> ReadChunk();
  // ReadLine returns the next line with its "\n" (for event streams); the last line may lack it;
  // std::nullopt at the end of the body.
  asio::awaitable<base::Result<std::optional<std::string>>> ReadLine();
  // ReadAll returns the whole body; ErrResponseTooLarge past max_response_bytes.
  asio::awaitable<base::Result<std::string>> ReadAll();
  // ReadAtMost returns the body, or its first `limit` bytes when it is longer (no error; the rest
  // is not read and the connection is not reused). Read limit + 1 to recognise a longer body.
  asio::awaitable<base::Result<std::string>> ReadAtMost(std::size_t limit);
  // Close drops the rest of the body.
  void Close();

 private:
  friend class Client;
  // ReadyChunk is what ReadChunk returns when that needs no read (bytes already here, the end, a
  // closed body); nullopt when it must read.
  std::optional<base::Result<std::optional<std::string>>> ReadyChunk();
  std::shared_ptr<detail::Exchange> exchange_;
};

// Client sends requests. Safe for use by any number of coroutines at once. A request made from a
// context of the Executor that `executor` belongs to uses connections of that context only (made
// and pooled there, driven by the requesting coroutine itself, never by another thread); a
// request from anywhere else uses connections on `executor`, each with a strand of its own.
class Client {
 public:
  Client(asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do sends the request and returns once the answer's status line and headers have arrived.
  // Any status, 3xx included, is a success. Failures: a URL that does not parse or is not http(s)
  // with a host, an invalid Host header, lookup and dial errors, TLS errors (ErrCertificate when
  // verification fails), time-outs, cancellation, a connection that ends before a whole header
  // arrived, and an answer header field (name or value) of 65,534 bytes or more.
  asio::awaitable<base::Result<ClientResponse>> Do(ClientRequest request);

  // CloseIdleConnections closes every pooled connection.
  void CloseIdleConnections();
  // IdleConnections is the number of pooled connections (for tests and metrics).
  std::size_t IdleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A whole answer read by BlockingClient.
struct BufferedResponse {
  int status = 0;
  Header header;
  std::string body;        // at most the body limit
  bool truncated = false;  // the body was longer than the limit
};

// BlockingClient is a Client on an io_context and thread of its own, for callers that are not
// coroutines (start-up fetches, the managed-mode client). Do waits on the calling thread.
class BlockingClient {
 public:
  explicit BlockingClient(ClientOptions options = {});
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  // Do sends the request and reads at most `body_limit` bytes of the body (the rest is dropped
  // and `truncated` set). Fails as Client::Do does, or when reading the body fails.
  base::Result<BufferedResponse> Do(ClientRequest request, std::size_t body_limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::net

#endif  // KORVANE_NET_CLIENT_H_
