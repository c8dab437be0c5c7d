#include "base/format.h"
#include "net/client.h"
#include "net/httpguts.h"
#include "net/strand.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>


#include "base/strings.h"
#include "net/dns.h"
#include "net/hostport.h"
#include "net/netip.h"
#include "net/url.h"
#include "net/wire_io.h"

namespace korvane::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunkSize = 16 * 1024;
// Beast keeps a field's name and value lengths (plus 2) in 16 bits and throws std::length_error,
// out of the read and past every handler, for anything longer; such a field fails the read here.
constexpr std::size_t kMaxFieldBytes = kMaxHeaderFieldBytes;

// The answer's parser. The status line and the header fields go straight into the answer's own
// form (no message of Beast's to copy them out of), the body into the window the reader sets, and
// the per-field limit applies to header and trailer fields alike.
class ResponseParser final : public http::basic_parser<false> {
 public:
  bool field_too_large() const { return field_too_large_; }
  int Status() const { return status_; }
  const std::string& Reason() const { return reason_; }
  // The header fields, canonical names, in the order they came (trailers are not added).
  Header& Fields() { return fields_; }
  // Whether the answer lets the connection carry another exchange: from its version and its
  // first Connection field (a trailer's when the head had none), as Beast's message tells it.
  bool KeepAlive() const {
    // The value nearly every kept-alive answer carries is the one token "keep-alive", which holds
    // no "close" either: that needs no walk of the token list.
    if (connection_ && *connection_ == "keep-alive") return true;
    if (version_ < 11) return connection_ && http::token_list(*connection_).exists("keep-alive");
    return !connection_ || !http::token_list(*connection_).exists("close");
  }
  // The body window: the next body bytes land at `body_data`, `body_size` of them at most (what is
  // left of the window after a read). Without a window the body waits (need_buffer).
  char* body_data = nullptr;
  std::size_t body_size = 0;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view reason, int version, error_code&) override {
    status_ = code;
    reason_.assign(reason.data(), reason.size());
    version_ = version;
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      field_too_large_ = true;
      ec = http::error::header_limit;
      return;
    }
    if (f == http::field::connection && !connection_) connection_.emplace(value.data(), value.size());
    if (!is_header_done()) {
      fields_.AddCopy(detail::FieldName(f, std::string_view(name.data(), name.size())),
                      std::string_view(value.data(), value.size()));
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(beast::string_view body, error_code& ec) {
    if (body_data == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), body_size);
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  bool field_too_large_ = false;
  int status_ = 0;
  int version_ = 11;
  std::string reason_;
  Header fields_;
  std::optional<std::string> connection_;
};

// A connection to an upstream. Under TLS its operations are timed by Beast's stream; a plain
// connection, the usual one to a local upstream, is a bare socket and one watchdog timer that
// keeps the same bound: an operation still pending when the expiry passes has its socket closed
// and fails with beast::error::timeout. The expiry moves for every exchange and read, and a timer
// armed per operation (as Beast's stream does) costs more than the rest of the operation; the
// watchdog is armed only when none waits or the expiry comes before the time it waits for, and
// when it fires early it waits again for the current expiry.
struct Conn : std::enable_shared_from_this<Conn> {
  // `own_thread`: `ex` is the context of the exchange's own thread, one of the client's Executor's
  // (see Client::Do), whose connections only that thread takes from the pool.
  Conn(asio::any_io_executor ex, std::shared_ptr<ssl::context> ctx, bool tls, std::string pool_key,
       bool own_thread)
      : strand(NewStrand(ex)), ssl_ctx(std::move(ctx)), key(std::move(pool_key)), watchdog(strand) {
    // Room for a whole small answer (its head and a body of a few KiB) in one read; the buffer
    // would otherwise start at 512 bytes and take several reads to grow.
    buffer.reserve(kChunkSize);
    if (tls) {
      secure.emplace(beast::tcp_stream(strand), *ssl_ctx);
    } else {
      plain.emplace(strand);
      may_drain = own_thread;
    }
  }
  tcp::socket& Socket() { return secure ? beast::get_lowest_layer(*secure).socket() : *plain; }
  void Close() {
    if (secure) {
      beast::get_lowest_layer(*secure).close();
      return;
    }
    error_code ignored;
    plain->close(ignored);
  }
  // ExpiresAt bounds the operations from now on; Clock::time_point::max() is no bound.
  void ExpiresAt(Clock::time_point at) {
    if (secure) {
      auto& stream = beast::get_lowest_layer(*secure);
      if (at == Clock::time_point::max()) {
        stream.expires_never();
      } else {
        stream.expires_at(at);
      }
      return;
    }
    expiry = at;
    if (at != Clock::time_point::max() && (!watchdog_armed || at < watchdog.expiry())) ArmWatchdog();
  }
  // Begin and Settle enclose every operation on the plain socket; Settle returns the operation's
  // error, a timeout when the watchdog cut it.
  void Begin() {
    if (secure) return;
    ++pending;
    if (expiry == Clock::time_point::max()) return;
    if (expiry <= Clock::now()) {
      // Already past (while nothing was pending, or before the exchange began): the operation
      // fails at once.
      timed_out = true;
      Close();
      return;
    }
    if (!watchdog_armed) ArmWatchdog();
  }
  error_code Settle(error_code ec) {
    if (secure) return ec;
    --pending;
    if (timed_out) {
      timed_out = false;
      return beast::error::timeout;
    }
    return ec;
  }

  asio::any_io_executor strand;  // where the connection's handlers run (NewStrand)
  // A plain connection of its own thread's context (may_drain: only the thread that runs a
  // connection may ask its reactor state), once connected and watched for the upstream's close
  // (drained_reads): its reads may mark the socket drained (see detail::ReadMoreDrained), since it
  // is written only before its answer is read.
  bool may_drain = false;
  bool drained_reads = false;
  std::shared_ptr<ssl::context> ssl_ctx;  // outlives the stream that refers to it
  std::optional<tcp::socket> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  std::string key;
  std::size_t shard = 0;  // of the client's idle pool (Client::Impl::shards)
  bool connected = false;
  bool reused = false;
  Clock::time_point idle_since;
  std::uint64_t generation = 0;  // bumped per exchange, so a late cancel cannot hit a later one

 private:
  void ArmWatchdog() {
    watchdog_armed = true;
    // Setting the expiry cancels a wait still pending; its handler sees a newer generation.
    const std::uint64_t armed = ++watchdog_generation;
    watchdog.expires_at(expiry);
    watchdog.async_wait([weak = weak_from_this(), armed](error_code ec) {
      auto self = weak.lock();
      if (!self || armed != self->watchdog_generation) return;
      self->watchdog_armed = false;
      if (ec || self->expiry == Clock::time_point::max()) return;
      if (Clock::now() < self->expiry) {
        self->ArmWatchdog();
        return;
      }
      // With nothing pending there is nothing to cut: the next operation's Begin re-arms.
      if (self->pending == 0) return;
      self->timed_out = true;
      self->Close();
    });
  }

  asio::steady_timer watchdog;  // plain connections only
  Clock::time_point expiry = Clock::time_point::max();
  bool watchdog_armed = false;
  std::uint64_t watchdog_generation = 0;
  int pending = 0;
  bool timed_out = false;
};

// Whether a connection between exchanges holds or receives anything: bytes left in its read
// buffer or in the TLS layer, bytes or a close on the socket. Such bytes were not asked for (a
// second answer, a body on an answer that has none), so the connection cannot serve the next
// request.
// `peek` also asks the socket; without it only what has already been read counts. The pool
// peeks when it hands a connection out, so putting one back needs no system call of its own.
bool Stale(Conn& conn, bool peek = true) {
  if (conn.buffer.size() != 0) return true;
  if (conn.secure) {
    SSL* ssl_handle = conn.secure->native_handle();
    if (SSL_pending(ssl_handle) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_handle)) > 0) return true;
  }
  if (!peek) return false;
  // A socket still marked drained has had no read event since it was found empty: nothing came,
  // not even a close, as far as the poller has looked, and the thread that owns the connection
  // looks whenever it has nothing else to run. A close that comes after that look is missed as
  // one that comes just after a peek would be.
  if (conn.drained_reads && detail::ReadGoesToPoller(*conn.plain)) return false;
  char byte;
  const int fd = conn.Socket().native_handle();
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || n > 0) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
  if (conn.drained_reads) detail::MarkDrained(*conn.plain);
  return false;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The bytes of an HTTP token, by table: every field name of every request is checked.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// Headers that frame the message or the connection; the client sets them itself.
bool IsFramingHeader(std::string_view canonical) {
  // By length first: every field of every request is asked, and most have none of these lengths.
  switch (canonical.size()) {
    case 7: return canonical == "Trailer";
    case 10: return canonical == "Connection";
    case 14: return canonical == "Content-Length";
    case 17: return canonical == "Transfer-Encoding";
    default: return false;
  }
}

// Whether the media type of a Content-Type value is text/event-stream (parameters ignored).
bool IsEventStream(std::string_view content_type) {
  return MediaTypeIs(content_type, "text/event-stream");
}

bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderByte(unsigned char c) { return (c >= ' ' || c == '\t') && c != 0x7F; }

// A header value may not hold control bytes other than a tab (a CR or LF would split the header).
// Every value of every request passes here: eight bytes are let through at once when none of them
// is below a blank or DEL (the test is exact for "any byte is"); only a word holding one (a tab,
// or a byte to refuse) is looked at byte by byte.
bool ValidHeaderValue(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t del = w ^ (kOnes * 0x7F);
    const bool control = ((w - kOnes * ' ') & ~w & kHigh) != 0;
    const bool has_del = ((del - kOnes) & ~del & kHigh) != 0;
    if (!control && !has_del) continue;
    for (int i = 0; i < 8; ++i) {
      if (!ValidHeaderByte(p[i])) return false;
    }
  }
  for (; p < end; ++p) {
    if (!ValidHeaderByte(*p)) return false;
  }
  return true;
}

// "GET" -> "Get", as Go names the operation in client errors.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

std::optional<tcp::endpoint> Endpoint(const Addr& a, unsigned short port) {
  if (a.Is4()) {
    auto b = a.As4();
    return tcp::endpoint(asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}), port);
  }
  if (a.Is6()) {
    asio::ip::address_v6::bytes_type bytes;
    const auto b = a.As16();
    std::copy(b.begin(), b.end(), bytes.begin());
    unsigned long scope = 0;
    if (!a.Zone().empty()) scope = ::if_nametoindex(a.Zone().c_str());
    return tcp::endpoint(asio::ip::address_v6(bytes, scope), port);
  }
  return std::nullopt;
}

// Turns on TCP keep-alive probes as Go's dialer does: idle time and interval both `period`.
void SetKeepAlive(tcp::socket& socket, Clock::duration period) {
  if (period <= Clock::duration::zero()) return;
  const int fd = socket.native_handle();
  const int on = 1;
  const int secs = static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(period).count()));
  const int count = 9;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct CancelState {
  std::mutex mu;
  std::atomic<bool> fired{false};
  std::shared_ptr<Conn> conn;  // the connection in use, while an exchange runs on it
  std::uint64_t generation = 0;

  void Fire() {
    fired = true;
    std::lock_guard lock(mu);
    if (!conn) return;
    // Closing (not just cancelling) makes the cancel stick: an operation that completed just
    // before this runs, and whatever the exchange starts next on the socket, fails at once, so
    // a cancel can never fall between two reads and be lost.
    asio::post(conn->strand, [c = conn, gen = generation] {
      if (c->generation == gen) c->Close();
    });
  }
  void Attach(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conn = c;
    generation = c->generation;
  }
  void Detach() {
    std::lock_guard lock(mu);
    conn.reset();
  }
};

// A request as it goes on the wire: its head (request line, fields, the blank line) laid out
// once per Do, exactly as Beast's serializer writes it, and its body. One gather write sends
// both; a retry on a new connection sends the same bytes.
struct WireRequest {
  std::string head;
  std::string body;
};

using WireBuffers = std::array<asio::const_buffer, 2>;

// WriteOn writes `req` from its byte `sent` on (what WriteNow did not get out).
template <typename Stream>
asio::awaitable<error_code> WriteOn(Stream& s, const WireRequest& req, std::size_t sent = 0) {
  error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    beast::buffers_suffix<WireBuffers> bufs(WireBuffers{asio::buffer(req.head), asio::buffer(req.body)});
    bufs.consume(sent);
    // Every write is offered all that is left (the default offers at most 64 KiB a time, which
    // makes a large body many more system calls than the kernel needs).
    auto all_that_is_left = [](const error_code& e, std::size_t) -> std::size_t {
      return e ? 0 : std::numeric_limits<std::size_t>::max();
    };
    co_await asio::async_write(s, bufs, all_that_is_left, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // Through Beast's TLS stream a gather write of a small head and a large body stalls after
    // the head (the body never leaves), so the two are written in turn, a record or more each.
    co_await asio::async_write(s, asio::buffer(req.head), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !req.body.empty()) {
      co_await asio::async_write(s, asio::buffer(req.body), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return ec;
}

// The answer is parsed from the connection's own buffer and the socket is read only when the
// parser asks for more: an answer whose body came with its head is read without another
// operation on the stream.
error_code ParseBuffered(Conn& conn, ResponseParser& parser) { return detail::ParseBuffered(conn.buffer, parser); }

// Not a coroutine: the read of the connection's own stream is awaited by the caller directly.
// The caller passes what it awaited through conn.Settle.
asio::awaitable<error_code> ReadMore(Conn& conn, ResponseParser& parser) {
  conn.Begin();
  if (conn.secure) return detail::ReadMore(*conn.secure, conn.buffer, parser);
  if (conn.drained_reads) return detail::ReadMoreDrained(*conn.plain, conn.buffer, parser);
  return detail::ReadMore(*conn.plain, conn.buffer, parser);
}

// Whether a coroutine running on `here` may drive a connection whose executor is `conn` itself:
// one thread runs both, so nothing else can touch the connection meanwhile. Otherwise each
// operation is handed to the connection's executor (a strand over a shared context).
bool RunsHere(const asio::any_io_executor& here, const asio::any_io_executor& conn) {
  return SingleThreaded(conn) && SameContext(here, conn);
}


// The prefix of pool keys of connections that live on the context `at` (see Client::Do).
std::string ContextKey(const asio::execution_context* at) {
  char digits[2 * sizeof(std::uintptr_t) + 1];
  char* end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(at), 16).ptr;
  *end++ = '|';
  return std::string(digits, end);
}

struct Target {
  std::string host;  // for lookup, SNI and name check
  std::string port;
  bool tls = false;
};

// What Client::Do takes from a request's URL once it has been found usable, for connections that
// live on one context: everything but the Host header given with the request.
struct Destination {
  std::string url;  // the text it was taken from
  const asio::execution_context* context = nullptr;  // of the connections; null: the client's own
  Target target;
  std::string scheme;
  std::string request_uri;
  std::string host_header;  // sent when the request gives none
  bool host_header_valid = false;
  std::string pool_key;  // with the context's prefix when it has one
  std::string shown_url;
};

}  // namespace

struct Client::Impl {
  asio::any_io_executor executor;
  ClientOptions options;
  std::once_flag ssl_once;
  std::shared_ptr<ssl::context> ssl_ctx;  // set once by SslContext
  // The idle connections, in shards: the connections of an exchange made on a context of the
  // client's Executor are pooled for that context alone (their keys name it), and each context's
  // go to a shard of their own, so that the I/O threads never wait on one another's takes and
  // puts. Every other connection is in the first shard. Each shard has cache lines of its own:
  // side by side, one thread's take and put would write the line of its neighbour's lock.
  // A key whose connections are all taken keeps its (empty) entry, so that a host served one
  // exchange at a time does not build its entry afresh for every exchange; once a shard holds
  // this many keys, a new key first clears its empty ones out.
  static constexpr std::size_t kMaxIdleKeys = 64;
  static constexpr std::size_t kShards = 16;
  using IdleMap = std::map<std::string, std::deque<std::shared_ptr<Conn>>>;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    IdleMap idle;
  };
  std::array<Shard, kShards> shards;

  std::shared_ptr<ssl::context> SslContext();

  // The newest idle connection for `key` that is neither past its idle time nor stale; those
  // passed over are dropped.
  std::shared_ptr<Conn> TakeIdle(std::size_t shard, const std::string& key) {
    while (true) {
      std::shared_ptr<Conn> conn = TakeFresh(shards[shard], key);
      if (!conn) return nullptr;
      // The peek is a system call: it is made once the connection is this caller's alone, outside
      // the pool's lock, so the other threads' takes and puts never wait on it.
      if (!Stale(*conn)) {
        conn->reused = true;
        return conn;
      }
    }
  }

  std::shared_ptr<Conn> TakeFresh(Shard& shard, const std::string& key) {
    std::lock_guard lock(shard.mu);
    IdleMap& idle = shard.idle;
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& conns = it->second;
    const auto now = Clock::now();
    std::shared_ptr<Conn> conn;
    while (!conns.empty() && !conn) {
      std::shared_ptr<Conn> last = std::move(conns.back());
      conns.pop_back();
      if (now - last->idle_since < options.idle_conn_timeout) conn = std::move(last);
    }
    return conn;
  }

  void PutIdle(std::shared_ptr<Conn> conn) {
    conn->idle_since = Clock::now();
    Shard& shard = shards[conn->shard];
    std::lock_guard lock(shard.mu);
    IdleMap& idle = shard.idle;
    if (idle.size() >= kMaxIdleKeys && idle.find(conn->key) == idle.end()) {
      std::erase_if(idle, [](const auto& entry) { return entry.second.empty(); });
    }
    auto& conns = idle[conn->key];
    const auto now = conn->idle_since;
    std::erase_if(conns, [&](const std::shared_ptr<Conn>& c) {
      return now - c->idle_since >= options.idle_conn_timeout;
    });
    if (conns.size() >= options.max_idle_conns_per_host) conns.pop_front();
    conns.push_back(std::move(conn));
  }
};

namespace detail {

struct Exchange {
  std::shared_ptr<Client::Impl> client;
  std::shared_ptr<Conn> conn;
  std::optional<ResponseParser> parser;
  // The request's method and its destination, whose URL errors show: every error starts
  // `Get "https://x/"`, which is only spelled out when there is an error.
  std::string method;
  std::shared_ptr<const Destination> destination;
  // The request's bytes while RoundTrip sends them: Do hands them to each attempt's exchange and
  // takes them back once its RoundTrip is over (for a retry, or to drop them).
  WireRequest request;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::duration idle{};
  bool expiry_is_deadline = false;
  std::size_t max_bytes = 0;
  std::size_t total = 0;
  bool done = false;
  bool broken = false;
  std::string pending;  // bytes read ahead by ReadLine
  std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
  Cancellation::Registration registration;

  ~Exchange() { registration.Reset(); }

  base::Error Fail(const base::Error& cause) const {
    return base::WrapWithMessage(OpName(method) + " " + base::Quote(destination->shown_url) + ": " + cause.message(), cause);
  }
  base::Error Fail(std::string_view text) const { return Fail(base::Error(std::string(text))); }

  void SetExpiry() {
    const auto now = Clock::now();
    auto expiry = deadline;
    expiry_is_deadline = true;
    if (idle > Clock::duration::zero() && now + idle < expiry) {
      expiry = now + idle;
      expiry_is_deadline = false;
    }
    conn->ExpiresAt(expiry);
  }

  // The error for a failed read or write on the connection.
  base::Error IoError(const error_code& ec) const {
    if (cancel->fired) return Fail(ErrCanceled);
    if (parser && parser->field_too_large()) {
      return Fail("net/http: response header field longer than " + std::to_string(kMaxFieldBytes) + " bytes");
    }
    if (ec == beast::error::timeout) return Fail(expiry_is_deadline ? ErrRequestTimeout : ErrIdleTimeout);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Fail("EOF");
    }
    return Fail(ec.message());
  }

  // Ends the exchange on a complete body: the connection goes back to the pool when both sides
  // keep it alive, the answer did not switch protocols, and nothing follows the answer.
  void Finish() {
    done = true;
    DropCancel();
    // A cancel posted before the detach must not close the connection once it is pooled.
    if (conn) ++conn->generation;
    if (conn && !broken && parser && parser->KeepAlive() && parser->Status() != 101 &&
        !Stale(*conn, /*peek=*/false)) {
      conn->ExpiresAt(Clock::time_point::max());
      client->PutIdle(std::move(conn));
    }
    conn.reset();
  }

  void Abandon() {
    broken = true;
    DropCancel();
    conn.reset();
  }

  // Ends the cancel's hold on the connection: a cancel from now on does not reach it.
  void DropCancel() {
    if (registration.Reset()) {
      cancel->Detach();  // the callback may be running on another thread
    } else if (cancel->conn) {
      // Removed before it could run (or there was none): nothing but this exchange can reach the
      // cancel state any more, so it needs no lock.
      cancel->conn.reset();
    }
  }
};

}  // namespace detail

namespace {

using detail::Exchange;

asio::awaitable<base::Status> Dial(std::shared_ptr<Exchange> ex, Target target, Clock::time_point dial_deadline,
                                   const Cancellation* cancel) {
  auto& conn = *ex->conn;
  const auto lookup_deadline = std::min(dial_deadline, ex->deadline);
  Clock::duration lookup_timeout{};  // zero: no deadline
  if (lookup_deadline != Clock::time_point::max()) {
    lookup_timeout = std::max(lookup_deadline - Clock::now(), Clock::duration(1));
  }
  auto addrs = co_await LookupNetIP(target.host, lookup_timeout, LookupNetwork::kIP, cancel);
  if (!addrs) {
    if (base::Is(addrs.error(), ErrLookupCanceled)) co_return base::Fail(ex->Fail(ErrCanceled));
    co_return base::Fail(ex->Fail(base::Wrap("dial tcp: ", addrs.error())));
  }
  const auto port = static_cast<unsigned short>(std::stoi(target.port));
  std::optional<base::Error> last;
  for (const Addr& a : *addrs) {
    if (ex->cancel->fired) co_return base::Fail(ex->Fail(ErrCanceled));
    auto endpoint = Endpoint(a, port);
    if (!endpoint) continue;
    conn.ExpiresAt(std::min(dial_deadline, ex->deadline));
    error_code ec;
    if (conn.secure) {
      co_await beast::get_lowest_layer(*conn.secure)
          .async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      conn.Begin();
      co_await conn.plain->async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
      ec = conn.Settle(ec);
    }
    if (!ec) {
      SetKeepAlive(conn.Socket(), ex->client->options.tcp_keepalive);
      // A request goes out in one write, which the kernel cuts into segments: the last, short one
      // is sent at once rather than held until the upstream acknowledges those before it (Nagle).
      error_code nd_ec;
      conn.Socket().set_option(tcp::no_delay(true), nd_ec);
      if (conn.plain) {
        error_code nb_ec;
        conn.plain->non_blocking(true, nb_ec);  // for WriteNow
      }
      last.reset();
      break;
    }
    if (ex->cancel->fired) co_return base::Fail(ex->Fail(ErrCanceled));
    const std::string where = "dial tcp " + JoinHostPort(a.String(), target.port) + ": ";
    if (ec == beast::error::timeout) {
      if (Clock::now() >= ex->deadline) co_return base::Fail(ex->Fail(ErrRequestTimeout));
      last = base::Wrap(where, ErrDialTimeout);
      break;  // the dial budget is spent
    }
    last = base::Error(where + "connect: " + LowerFirst(ec.message()));
    conn.Close();
  }
  if (ex->cancel->fired) co_return base::Fail(ex->Fail(ErrCanceled));  // may have closed the socket
  if (last) co_return base::Fail(ex->Fail(*last));
  if (!conn.Socket().is_open()) co_return base::Fail(ex->Fail("dial tcp: no usable address"));
  if (!target.tls) co_return base::Status{};

  // TLS: SNI for names (not for IP literals), then the chain and the name (or IP) checked.
  SSL* ssl_handle = conn.secure->native_handle();
  auto literal = ParseAddr(target.host);
  if (!literal) SSL_set_tlsext_host_name(ssl_handle, target.host.c_str());
  if (!ex->client->options.tls.insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, literal->WithZone("").String().c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
    }
    SSL_set_verify(ssl_handle, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_set_verify(ssl_handle, SSL_VERIFY_NONE, nullptr);
  }
  const auto expiry = std::min(dial_deadline, ex->deadline);
  if (expiry != Clock::time_point::max()) conn.ExpiresAt(expiry);
  error_code ec;
  co_await conn.secure->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ex->cancel->fired) co_return base::Fail(ex->Fail(ErrCanceled));
    if (ec == beast::error::timeout) {
      if (Clock::now() >= ex->deadline) co_return base::Fail(ex->Fail(ErrRequestTimeout));
      co_return base::Fail(ex->Fail(base::Error("net/http: TLS handshake timeout")));
    }
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      co_return base::Fail(ex->Fail(base::WrapWithMessage(
          ErrCertificate.message() + ": x509: " + X509_verify_cert_error_string(verify), ErrCertificate)));
    }
    co_return base::Fail(ex->Fail(base::Error("tls: handshake failed: " + ec.message())));
  }
  co_return base::Status{};
}

struct RoundTripResult {
  base::Status status;
  bool retryable = false;  // failed on a reused connection before any answer byte
};

asio::awaitable<RoundTripResult> RoundTrip(std::shared_ptr<Exchange> ex, Clock::time_point dial_deadline,
                                           const Cancellation* cancel, bool head) {
  RoundTripResult out;
  auto& conn = *ex->conn;
  const WireRequest* req = &ex->request;
  ++conn.generation;
  ex->cancel->Attach(ex->conn);
  if (ex->cancel->fired) {
    out.status = base::Fail(ex->Fail(ErrCanceled));
    co_return out;
  }
  if (!conn.connected) {
    auto st = co_await Dial(ex, ex->destination->target, dial_deadline, cancel);
    if (!st) {
      out.status = std::unexpected(st.error());
      co_return out;
    }
    conn.connected = true;
    if (conn.may_drain) conn.drained_reads = detail::WatchPeerClose(*conn.plain);
  }
  error_code ec;
  std::size_t sent = 0;
  // A deadline already passed is left to the connection's expiry, which fails the write.
  if (conn.plain && Clock::now() < ex->deadline) {
    sent = detail::WriteNow(*conn.plain, WireBuffers{asio::buffer(req->head), asio::buffer(req->body)}, ec);
  }
  if (ec || sent == req->head.size() + req->body.size()) {
    // Written at once (or failed at once).
  } else if (conn.secure) {
    ex->SetExpiry();
    ec = co_await WriteOn(*conn.secure, *req);
  } else {
    ex->SetExpiry();
    conn.Begin();
    ec = co_await WriteOn(*conn.plain, *req, sent);
    ec = conn.Settle(ec);
  }
  if (ec) {
    out.retryable = conn.reused && !ex->cancel->fired && ec != beast::error::timeout;
    out.status = base::Fail(ex->IoError(ec));
    co_return out;
  }
  while (true) {
    ex->parser.emplace();
    ex->parser->body_limit(boost::none);
    ex->parser->header_limit(static_cast<std::uint32_t>(ex->client->options.max_header_bytes));
    if (head) ex->parser->skip(true);
    ex->SetExpiry();
    while (true) {
      ec = ParseBuffered(conn, *ex->parser);
      if (ec == http::error::need_more) {
        ec = co_await ReadMore(conn, *ex->parser);
        ec = conn.Settle(ec);
        if (ec || ex->parser->is_done()) break;
        continue;
      }
      if (ec || ex->parser->is_header_done()) break;
    }
    if (ec) {
      out.retryable = conn.reused && !ex->parser->got_some() && !ex->cancel->fired && ec != beast::error::timeout;
      out.status = base::Fail(ex->IoError(ec));
      co_return out;
    }
    const int status = ex->parser->Status();
    // Interim answers (100 Continue, 103 Early Hints) are skipped; 101 is final.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  co_return out;
}

using ChunkResult = base::Result<std::optional<std::string>>;

// What a read of the body answers before it may parse or read: the end, a closed body, or a cancel
// that came meanwhile. nullopt when it may go on.
std::optional<ChunkResult> ChunkBeforeRead(Exchange& ex) {
  if (ex.done) return ChunkResult(std::nullopt);
  if (ex.broken || !ex.conn) return ChunkResult(base::Fail(ex.Fail("read on a closed response body")));
  if (ex.cancel->fired) {
    ex.Abandon();
    return ChunkResult(base::Fail(ex.Fail(ErrCanceled)));
  }
  return std::nullopt;
}

// Room for the parser to write the next chunk into; only what it writes is kept, so it is not
// zeroed first. A body of a known length that ends within one chunk gets just the room it still
// needs: the parser never hands out more than that, and the small answer most exchanges get then
// costs a small allocation instead of a whole chunk's.
std::string ChunkRoom(Exchange& ex) {
  std::size_t room = kChunkSize;
  if (const auto left = ex.parser->content_length_remaining(); left && *left > 0 && *left < room) {
    room = static_cast<std::size_t>(*left);
  }
  std::string chunk;
  chunk.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
  ex.parser->body_data = chunk.data();
  ex.parser->body_size = chunk.size();
  return chunk;
}

// What the parse into `chunk` (its window set by ChunkRoom) came to, `ec` being its last error
// once no more bytes were needed: the chunk, the end of the body, or the failure. nullopt when it
// gave no bytes and the body goes on, so that the caller parses (and reads) again.
std::optional<ChunkResult> ChunkAfterParse(Exchange& ex, std::string& chunk, error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  const std::size_t n = chunk.size() - ex.parser->body_size;
  if (ec) {
    base::Error err = ex.IoError(ec);
    ex.Abandon();
    return ChunkResult(base::Fail(err));
  }
  ex.total += n;
  if (ex.max_bytes != 0 && ex.total > ex.max_bytes) {
    ex.Abandon();
    return ChunkResult(base::Fail(ex.Fail(ErrResponseTooLarge)));
  }
  if (ex.parser->is_done()) ex.Finish();
  if (n == 0) {
    if (ex.done) return ChunkResult(std::nullopt);
    return std::nullopt;
  }
  chunk.resize(n);
  return ChunkResult(std::move(chunk));
}

asio::awaitable<ChunkResult> ReadChunkOn(std::shared_ptr<Exchange> ex) {
  if (std::optional<ChunkResult> early = ChunkBeforeRead(*ex)) co_return std::move(*early);
  std::string chunk = ChunkRoom(*ex);
  while (true) {
    auto& conn = *ex->conn;
    ex->parser->body_data = chunk.data();
    ex->parser->body_size = chunk.size();
    ex->SetExpiry();
    error_code ec = ParseBuffered(conn, *ex->parser);
    while (ec == http::error::need_more) {
      ec = co_await ReadMore(conn, *ex->parser);
      ec = conn.Settle(ec);
      if (ec || ex->parser->is_done()) break;
      ec = ParseBuffered(conn, *ex->parser);
    }
    if (std::optional<ChunkResult> result = ChunkAfterParse(*ex, chunk, ec)) co_return std::move(*result);
  }
}

// The rest of a body of known length that the connection's buffer holds whole (a small answer
// that came with its head), taken with no read, so with no coroutine of its own: that parse cannot
// need more bytes, nor end in a time-out, and it finishes the exchange. An exchange that is over
// or cancelled is answered as ReadChunkOn answers it first. nullopt when the body is not at hand
// so (ReadChunkOn then reads it). Only on the connection's own thread.
std::optional<ChunkResult> BufferedRest(Exchange& ex) {
  if (std::optional<ChunkResult> early = ChunkBeforeRead(ex)) return early;
  const auto left = ex.parser->content_length_remaining();
  if (!left || *left == 0 || *left > kChunkSize || ex.conn->buffer.size() < *left) return std::nullopt;
  std::string chunk = ChunkRoom(ex);
  const error_code ec = ParseBuffered(*ex.conn, *ex.parser);
  return ChunkAfterParse(ex, chunk, ec);
}

// The URL as errors show it: a password, if any, as "xxxxx" (errors end up in logs).
std::string ShownURL(const Url& parsed, std::string_view url) {
  if (parsed.user && parsed.user->password_set) return parsed.Redacted();
  return std::string(url);
}
std::string ShownURL(std::string_view url) {
  if (auto parsed = Parse(url)) return ShownURL(*parsed, url);
  return std::string(url);
}

std::unexpected<base::Error> RequestError(const std::string& method, std::string_view url, std::string_view text) {
  return base::Fail(OpName(method) + " " + base::Quote(ShownURL(url)) + ": " + std::string(text));
}

// The destination of `url` for connections on `context` (null: on the client's executor), or the
// error that Do fails with. A node forwards to the same upstream URL request after request, from
// the one context of its thread: the last destination of this thread is kept and handed out again
// for the same text and context (shared, so a caller may keep it over a suspension).
base::Result<std::shared_ptr<const Destination>> DestinationOf(const std::string& method, const std::string& url,
                                                               const asio::execution_context* context) {
  thread_local std::shared_ptr<const Destination> last;
  if (last && last->context == context && last->url == url) return last;
  auto parsed = Parse(url);
  if (!parsed) return RequestError(method, url, parsed.error().message());
  const Url& u = *parsed;
  if (std::string_view(u.scheme) != "http" && std::string_view(u.scheme) != "https") {
    return RequestError(method, url, "unsupported protocol scheme " + base::Quote(u.scheme));
  }
  if (u.Hostname().empty()) return RequestError(method, url, "http: no Host in request URL");
  auto d = std::make_shared<Destination>();
  d->url = url;
  Target& target = d->target;
  target.tls = std::string_view(u.scheme) == "https";
  target.host = u.Hostname();
  target.port = u.Port().empty() ? (target.tls ? "443" : "80") : u.Port();
  if (const int port = target.port.size() > 5 ? 0 : std::stoi(target.port); port < 1 || port > 65535) {
    return RequestError(method, url, "invalid port " + base::Quote(target.port));
  }
  d->scheme = u.scheme;
  d->request_uri = u.RequestURI();
  d->host_header = u.host;
  if (d->host_header.ends_with(':')) d->host_header.pop_back();
  d->host_header_valid = ValidHostHeader(d->host_header);
  d->context = context;
  d->pool_key = (context != nullptr ? ContextKey(context) : std::string()) + u.scheme + "://" +
                JoinHostPort(base::ToLowerASCII(target.host), target.port);
  d->shown_url = ShownURL(u, url);
  last = d;
  return d;
}

}  // namespace

// ---- ClientResponse ----

ClientResponse::ClientResponse() = default;
ClientResponse::~ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;

std::optional<base::Result<std::optional<std::string>>> ClientResponse::ReadyChunk() {
  using R = base::Result<std::optional<std::string>>;
  if (!exchange_) return R(std::nullopt);
  if (!exchange_->pending.empty()) {
    std::string out = std::move(exchange_->pending);
    exchange_->pending.clear();
    return R(std::move(out));
  }
  if (exchange_->done) return R(std::nullopt);
  if (!exchange_->conn) return R(base::Fail(exchange_->Fail("read on a closed response body")));
  return std::nullopt;
}

namespace {

// The read of ReadChunk when ReadyChunk has nothing (the exchange has its connection), for a
// coroutine running on `here`: right in that coroutine when it runs on the connection's thread
// already, else on the connection's strand (and back). Not a coroutine itself, so that the caller
// awaits the read with no frame in between.
asio::awaitable<ChunkResult> ReadChunkFrom(const std::shared_ptr<Exchange>& ex, const asio::any_io_executor& here) {
  const asio::any_io_executor& strand = ex->conn->strand;
  if (RunsHere(here, strand)) return ReadChunkOn(ex);
  return asio::co_spawn(strand, ReadChunkOn(ex), asio::use_awaitable);
}

// BufferedRest for a coroutine running on `here`, when that is the connection's own thread.
std::optional<ChunkResult> BufferedRestFrom(Exchange& ex, const asio::any_io_executor& here) {
  if (!RunsHere(here, ex.conn->strand)) return std::nullopt;
  return BufferedRest(ex);
}

}  // namespace

asio::awaitable<base::Result<std::optional<std::string>>> ClientResponse::ReadChunk() {
  using R = base::Result<std::optional<std::string>>;
  if (std::optional<R> ready = ReadyChunk()) co_return std::move(*ready);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (std::optional<R> buffered = BufferedRestFrom(*exchange_, here)) co_return std::move(*buffered);
  auto op = ReadChunkFrom(exchange_, here);
  R result = co_await std::move(op);
  co_return result;
}

asio::awaitable<base::Result<std::optional<std::string>>> ClientResponse::ReadLine() {
  using R = base::Result<std::optional<std::string>>;
  if (!exchange_) co_return R(std::nullopt);
  while (true) {
    auto& pending = exchange_->pending;
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      co_return R(std::move(line));
    }
    std::string have = std::move(pending);
    pending.clear();
    R chunk = co_await ReadChunk();
    if (!chunk) co_return chunk;
    if (!*chunk) {
      if (have.empty()) co_return R(std::nullopt);
      co_return R(std::move(have));
    }
    exchange_->pending = std::move(have) + **chunk;
  }
}

asio::awaitable<base::Result<std::string>> ClientResponse::ReadAll() {
  std::string body;
  while (true) {
    auto chunk = co_await ReadChunk();
    if (!chunk) co_return base::Fail(chunk.error());
    if (!*chunk) break;
    body += **chunk;
  }
  co_return body;
}

asio::awaitable<base::Result<std::string>> ClientResponse::ReadAtMost(std::size_t limit) {
  std::string body;
  while (body.size() <= limit) {
    // Most answers are here with their head, and then end: those take no read of their own.
    std::optional<base::Result<std::optional<std::string>>> ready = ReadyChunk();
    if (!ready) {
      // ReadChunk's read, awaited here without ReadChunk's own frame.
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      ready = BufferedRestFrom(*exchange_, here);
      if (!ready) {
        auto op = ReadChunkFrom(exchange_, here);
        ready = co_await std::move(op);
      }
    }
    base::Result<std::optional<std::string>>& chunk = *ready;
    if (!chunk) co_return base::Fail(chunk.error());
    if (!*chunk) co_return body;
    if (body.empty()) {
      body = std::move(**chunk);  // most answers come in one chunk
    } else {
      body += **chunk;
    }
  }
  body.resize(limit);
  Close();
  co_return body;
}

void ClientResponse::Close() {
  if (!exchange_) return;
  if (!exchange_->done) exchange_->Abandon();
  exchange_->pending.clear();
}

// ---- Client ----

ClientOptions UpstreamClientOptions(Clock::duration timeout) {
  ClientOptions options;
  options.timeout = timeout > Clock::duration::zero() ? timeout : std::chrono::seconds(30);
  options.event_stream_idle_timeout = options.timeout;
  return options;
}

Client::Client(asio::any_io_executor executor, ClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = std::move(options);
  // OpenSSL initialises itself on first use; doing it here, on the thread that makes the client,
  // keeps that one-time set-up off the I/O threads (whose per-thread state it would otherwise keep).
  OPENSSL_init_ssl(0, nullptr);
}

// The TLS context is made on the first https connection: loading the system's CA certificates
// costs far more than a short-lived client talking plain HTTP to the local node should pay.
std::shared_ptr<ssl::context> Client::Impl::SslContext() {
  std::call_once(ssl_once, [this] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (!options.tls.root_cas_pem.empty()) {
      X509_STORE* store = X509_STORE_new();
      BIO* bio = BIO_new_mem_buf(options.tls.root_cas_pem.data(),
                                 static_cast<int>(options.tls.root_cas_pem.size()));
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
      SSL_CTX_set_cert_store(ctx->native_handle(), store);
    } else {
      error_code ignored;
      ctx->set_default_verify_paths(ignored);
      SSL_CTX_load_verify_locations(ctx->native_handle(), nullptr, "/etc/ssl/certs");
    }
    ssl_ctx = std::move(ctx);
  });
  return ssl_ctx;
}

Client::~Client() { CloseIdleConnections(); }

void Client::CloseIdleConnections() {
  for (auto& shard : impl_->shards) {
    Impl::IdleMap drop;
    std::lock_guard lock(shard.mu);
    drop.swap(shard.idle);
  }
}

std::size_t Client::IdleConnections() const {
  std::size_t n = 0;
  for (const auto& shard : impl_->shards) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, conns] : shard.idle) n += conns.size();
  }
  return n;
}

asio::awaitable<base::Result<ClientResponse>> Client::Do(ClientRequest request) {
  using R = base::Result<ClientResponse>;
  auto impl = impl_;
  const ClientOptions& options = impl->options;
  const auto start = Clock::now();

  if (!ValidToken(request.method)) co_return R(base::Fail("net/http: invalid method " + base::Quote(request.method)));
  // Called on a context of the client's own Executor (each run by one thread), the request's
  // connections live on that same context and are pooled for it alone: the exchange then runs
  // right in this coroutine, on this thread, with no hand-off to another. Elsewhere they live on
  // the client's executor, each on a strand of its own.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const bool local = SameExecutor(caller, impl->executor);
  const asio::any_io_executor home = local ? caller : impl->executor;
  auto destination = DestinationOf(request.method, request.url,
                                   local ? &asio::query(caller, asio::execution::context) : nullptr);
  if (!destination) co_return R(std::unexpected(destination.error()));
  const std::shared_ptr<const Destination> dest = std::move(*destination);
  const Target& target = dest->target;

  WireRequest req;
  std::string& wire = req.head;
  const std::string& target_uri = dest->request_uri;
  std::string_view host_header = request.header.Get("Host");
  const bool host_header_valid = host_header.empty() ? dest->host_header_valid : ValidHostHeader(host_header);
  if (host_header.empty()) host_header = dest->host_header;
  if (!host_header_valid) {
    co_return R(RequestError(request.method, request.url, "http: invalid Host header"));
  }
  wire.reserve(request.method.size() + target_uri.size() + host_header.size() + 64 + 64 * request.header.Size());
  using namespace std::string_view_literals;
  wire.append(request.method).append(" "sv).append(target_uri).append(" HTTP/1.1\r\n"sv);
  detail::AppendField(wire, "Host", host_header);
  for (const auto& [name, values] : request.header) {
    if (std::string_view(name) == "Host" || IsFramingHeader(name)) continue;
    if (!ValidToken(name)) {
      co_return R(RequestError(request.method, request.url, "net/http: invalid header field name " + base::Quote(name)));
    }
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        co_return R(RequestError(request.method, request.url,
                                 "net/http: invalid header field value for " + base::Quote(name)));
      }
      detail::AppendField(wire, name, v);
    }
  }
  const std::string_view method = request.method;
  const bool expects_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (!request.body.empty() || expects_body) {
    char digits[24];
    const auto [end, err] = std::to_chars(digits, digits + sizeof digits, request.body.size());
    wire.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
  }
  wire.append("\r\n"sv);
  req.body = std::move(request.body);
  const bool head = method == "HEAD";
  const bool replayable = method == "GET" || head || method == "OPTIONS" || method == "TRACE";

  const std::string& key = dest->pool_key;
  const std::size_t shard = local ? ContextIndex(caller) % Impl::kShards : 0;
  const auto timeout = request.timeout > Clock::duration::zero() ? request.timeout : options.timeout;
  const Cancellation* cancel = request.cancel ? &*request.cancel : nullptr;

  for (int attempt = 0;; ++attempt) {
    auto ex = std::make_shared<Exchange>();
    // The exchange keeps the client for as long as its answer is read. Do lends it its own
    // reference (and takes it back for a retry) rather than adding one: the count is shared by
    // every thread that sends through this client.
    ex->client = std::move(impl);
    ex->request = std::move(req);
    ex->method = request.method;
    ex->destination = dest;  // the URL of every error (a password shown as "xxxxx")
    if (timeout > Clock::duration::zero()) ex->deadline = start + timeout;
    ex->idle = options.idle_timeout;
    ex->max_bytes = options.max_response_bytes;
    if (request.cancel) {
      std::weak_ptr<CancelState> state = ex->cancel;
      ex->registration = request.cancel->OnCancel([state] {
        if (auto s = state.lock()) s->Fire();
      });
    }
    ex->conn = attempt == 0 ? ex->client->TakeIdle(shard, key) : nullptr;
    if (!ex->conn) {
      ex->conn = std::make_shared<Conn>(home, target.tls ? ex->client->SslContext() : nullptr, target.tls, key, local);
      ex->conn->shard = shard;
    }
    const auto dial_deadline = options.dial_timeout > Clock::duration::zero() ? Clock::now() + options.dial_timeout
                                                                             : Clock::time_point::max();
    // The exchange runs right in this coroutine when it runs on the connection's thread, else on
    // the connection's strand (and back).
    auto strand = ex->conn->strand;
    const bool runs_here = RunsHere(caller, strand);
    auto op = RoundTrip(ex, dial_deadline, cancel, head);
    RoundTripResult result;
    if (runs_here) {
      result = co_await std::move(op);
    } else {
      result = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    }
    req = std::move(ex->request);
    if (!result.status) {
      ex->Abandon();
      if (result.retryable && replayable && attempt == 0) {
        impl = std::move(ex->client);
        continue;
      }
      co_return R(std::unexpected(result.status.error()));
    }
    ClientResponse response;
    response.status = ex->parser->Status();
    response.reason = ex->parser->Reason();
    response.header = std::move(ex->parser->Fields());
    if (auto len = ex->parser->content_length()) response.content_length = static_cast<std::int64_t>(*len);
    const bool unbounded_stream = request.event_stream_without_idle_limit;
    if ((unbounded_stream || options.event_stream_idle_timeout > Clock::duration::zero()) &&
        IsEventStream(response.header.Get("Content-Type"))) {
      // The stream's time runs from byte to byte now, not from the start of the exchange.
      ex->deadline = Clock::time_point::max();
      ex->idle = unbounded_stream ? Clock::duration::zero()
                 : options.idle_timeout > Clock::duration::zero()
                     ? std::min(options.idle_timeout, options.event_stream_idle_timeout)
                     : options.event_stream_idle_timeout;
    }
    if (ex->parser->is_done()) {
      // Nothing more to read (no body, or HEAD): the connection is free at once. Finishing touches
      // the connection's timer, so it runs on the connection's strand.
      if (runs_here) {
        ex->Finish();
      } else {
        auto finish = [](std::shared_ptr<Exchange> e) -> asio::awaitable<void> {
          e->Finish();
          co_return;
        };
        auto fin = asio::co_spawn(strand, finish(ex), asio::use_awaitable);
        co_await std::move(fin);
      }
    }
    response.exchange_ = std::move(ex);
    co_return R(std::move(response));
  }
}

// ---- BlockingClient ----

struct BlockingClient::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::optional<Client> client;
};

BlockingClient::BlockingClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->context.get_executor());
  impl_->client.emplace(impl_->context.get_executor(), std::move(options));
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

BlockingClient::~BlockingClient() {
  impl_->work.reset();
  impl_->client.reset();
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<BufferedResponse> BlockingClient::Do(ClientRequest request, std::size_t body_limit) {
  auto run = [](Client* client, ClientRequest req, std::size_t limit) -> asio::awaitable<base::Result<BufferedResponse>> {
    auto resp = co_await client->Do(std::move(req));
    if (!resp) co_return base::Fail(resp.error());
    auto body = co_await resp->ReadAtMost(limit == SIZE_MAX ? limit : limit + 1);
    if (!body) co_return base::Fail(body.error());
    BufferedResponse out;
    out.status = resp->status;
    out.header = std::move(resp->header);
    out.truncated = body->size() > limit;
    if (out.truncated) body->resize(limit);
    out.body = std::move(*body);
    co_return out;
  };
  auto op = run(&*impl_->client, std::move(request), body_limit);
  auto future = asio::co_spawn(impl_->context, std::move(op), asio::use_future);
  return future.get();
}

}  // namespace korvane::net
