#include "proxyd/proxyd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/dns.h"
#include "net/header.h"
#include "net/hostport.h"
#include "net/url.h"

namespace korvane::proxyd {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::size_t kCopyBuffer = 32768;
// A tunnel's upstream-to-client buffer. Downloads are what tunnels mostly carry, and each chunk
// costs a read and a write call, a resumption of the copy loop and, when the client is behind, a
// wake-up once it has caught up: a 128 KiB buffer moves them at about twice the speed of a 32 KiB
// one, and one of 512 KiB some 40% faster again (past that, copies start to miss the cache). So
// the buffer doubles, up to kMaxDownloadBuffer, while each read fills it (the upstream is ahead),
// and falls back to kDownloadBuffer once the upstream has nothing waiting. A tunnel that carries
// little holds 160 KiB (with the other direction's 32 KiB); one in a bulk download at most 544 KiB.
constexpr std::size_t kDownloadBuffer = 131072;
constexpr std::size_t kMaxDownloadBuffer = 524288;
// Bytes the download loop moves from reads that completed at once before it lets the other
// direction run.
constexpr std::size_t kDownloadRun = 2097152;

// The platform's resolver.
class SystemResolver final : public Resolver {
 public:
  asio::awaitable<base::Result<std::vector<net::Addr>>> LookupNetIP(
      const net::Cancellation& ctx, std::string network, std::string host,
      Clock::duration timeout) override {
    net::LookupNetwork family = network == "ip4"   ? net::LookupNetwork::kIP4
                                : network == "ip6" ? net::LookupNetwork::kIP6
                                                   : net::LookupNetwork::kIP;
    co_return co_await net::LookupNetIP(std::move(host), timeout, family, &ctx);
  }
};

// ArmCloser makes `timer` close `socket` when `after` passes (unless the timer is cancelled or
// re-armed first). The socket is held weakly: the handler may run after its owner has gone.
void ArmCloser(asio::steady_timer& timer, const std::shared_ptr<tcp::socket>& socket,
               Clock::duration after) {
  timer.expires_after(after);
  std::weak_ptr<tcp::socket> weak = socket;
  timer.async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      error_code ignored;
      s->close(ignored);
    }
  });
}

// WriteNow writes what `socket` (non-blocking) takes of `data` at once and drops that from `data`;
// would_block (or try_again) tells that the rest has to wait. Each asynchronous operation costs a
// hand-off between I/O threads, which would dominate a tunnel's cost.
error_code WriteNow(tcp::socket& socket, std::string_view& data) {
  error_code ec;
  while (!ec && !data.empty()) {
    data.remove_prefix(socket.write_some(asio::buffer(data.data(), data.size()), ec));
  }
  return data.empty() ? error_code{} : ec;
}

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// WriteUpstream writes all of `data`, bounded by `limit` (the socket is closed when it passes).
// What the socket takes at once is written without an asynchronous operation (see WriteNow).
asio::awaitable<error_code> WriteUpstream(const std::shared_ptr<tcp::socket>& socket,
                                          asio::steady_timer& timer, std::string_view data,
                                          Clock::duration limit) {
  error_code now;
  socket->non_blocking(true, now);
  if (!now) now = WriteNow(*socket, data);
  if (data.empty()) co_return error_code{};
  if (!WouldBlock(now)) co_return now;
  ArmCloser(timer, socket, limit);
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  co_return ec;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

// ConnectionURL is a tunnel's URL: host and port, the host bracketed when it holds ":".
std::string ConnectionURL(const std::string& host, int port) {
  return net::JoinHostPort(host, std::to_string(port));
}

// The headers a plain request does not carry to its upstream: the proxy's own, and the body's
// framing, which the proxy writes itself for the body it sends.
bool DroppedRequestHeader(std::string_view name) {
  return name == "Proxy-Authorization" || name == "Proxy-Connection" || name == "Host" ||
         name == "Content-Length" || name == "Transfer-Encoding";
}

// TunnelState is what the two copy loops and the idle watch of one tunnel share. All three run
// on the client connection's executor.
struct TunnelState {
  TunnelState(asio::any_io_executor ex, net::Conn* c, std::shared_ptr<tcp::socket> u,
              Clock::duration idle_limit)
      : client(c), upstream(std::move(u)), done(ex), idle(ex), idle_limit(idle_limit) {
    done.expires_at(Clock::time_point::max());
    last = Clock::now();
  }
  // A tunnel on a tunnel loop holds the client's socket itself.
  TunnelState(asio::any_io_executor ex, std::shared_ptr<tcp::socket> c,
              std::shared_ptr<tcp::socket> u, Clock::duration idle_limit)
      : TunnelState(std::move(ex), nullptr, std::move(u), idle_limit) {
    client_socket = std::move(c);
  }
  // EndAll ends the tunnel at once (an error, idle both ways, or a write that waited too long):
  // every pending read and write fails, so both loops finish.
  void EndAll() {
    if (ended) return;
    ended = true;
    error_code ignored;
    if (client != nullptr) client->Close();
    if (client_socket) client_socket->close(ignored);
    upstream->close(ignored);
  }
  void LoopDone() {
    if (--running == 0) {
      idle.cancel();
      done.cancel();
    }
  }
  // Deadline is when the tunnel ends unless something happens first: the idle limit after the
  // last byte read, or after the start of a write still waiting for its peer.
  Clock::time_point Deadline() const {
    return std::min({last, to_client_since, to_upstream_since}) + idle_limit;
  }

  net::Conn* client;
  std::shared_ptr<tcp::socket> client_socket;
  std::shared_ptr<tcp::socket> upstream;
  asio::steady_timer done, idle;
  Clock::duration idle_limit;
  Clock::time_point last;  // the last byte read in either direction
  // When the write waiting toward each side began (max() while none waits). The watch bounds
  // every write by the idle limit, so no write arms a timer of its own.
  Clock::time_point to_client_since = Clock::time_point::max();
  Clock::time_point to_upstream_since = Clock::time_point::max();
  int running = 2;
  bool ended = false;
};

asio::awaitable<void> ClientToUpstream(std::shared_ptr<TunnelState> st) {
  std::vector<char> buf(kCopyBuffer);
  tcp::socket& upstream = *st->upstream;
  while (true) {
    auto n = co_await st->client->ReadSome(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      st->EndAll();
      co_return;
    }
    if (*n == 0) {
      // The client has finished sending; what the upstream still sends keeps flowing.
      error_code ignored;
      upstream.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    st->last = Clock::now();
    std::string_view data(buf.data(), *n);
    error_code ec = WriteNow(upstream, data);
    if (!data.empty() && WouldBlock(ec)) {
      st->to_upstream_since = st->last;
      auto [aec, an] = co_await asio::async_write(upstream, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      st->to_upstream_since = Clock::time_point::max();
      ec = aec;
    }
    if (ec) {
      st->EndAll();
      co_return;
    }
  }
}

// CopyBuffer is a direction's buffer; Resize replaces it once what it held has been written,
// freeing the old one first.
struct CopyBuffer {
  explicit CopyBuffer(std::size_t n) : size(n), data(std::make_unique_for_overwrite<char[]>(n)) {}
  void Resize(std::size_t n) {
    size = n;
    data.reset();
    data = std::make_unique_for_overwrite<char[]>(n);
  }
  std::size_t size;
  std::unique_ptr<char[]> data;
};

asio::awaitable<void> UpstreamToClient(std::shared_ptr<TunnelState> st) {
  CopyBuffer b(kDownloadBuffer);
  tcp::socket& upstream = *st->upstream;
  auto ex = co_await asio::this_coro::executor;
  std::size_t run = 0;
  while (true) {
    // Bytes already waiting are taken at once (see WriteNow); after a run of such reads the
    // loop lets the other direction run.
    error_code ec;
    std::size_t n = upstream.read_some(asio::buffer(b.data.get(), b.size), ec);
    if (WouldBlock(ec)) {
      run = 0;
      if (b.size != kDownloadBuffer) b.Resize(kDownloadBuffer);
      auto [aec, an] = co_await upstream.async_read_some(asio::buffer(b.data.get(), b.size),
                                                         asio::as_tuple(asio::use_awaitable));
      ec = aec;
      n = an;
    } else if ((run += n) >= kDownloadRun) {
      run = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (n > 0) {
      st->last = Clock::now();
      st->to_client_since = st->last;
      auto written = co_await st->client->Write(std::string_view(b.data.get(), n));
      st->to_client_since = Clock::time_point::max();
      if (!written) {
        st->EndAll();
        co_return;
      }
      if (n == b.size && b.size < kMaxDownloadBuffer) b.Resize(b.size * 2);
      continue;
    }
    if (ec == asio::error::eof) {
      st->client->CloseWrite();
      co_return;
    }
    st->EndAll();
    co_return;
  }
}

}  // namespace

// TunnelLoops are the threads plain TCP tunnels run on: io_contexts of their own, each run by one
// thread (as many as the CPUs this process may use), started with the first tunnel. A tunnel's
// bytes move at the pace of its readiness events, and on the shared I/O executor each event also
// wakes a second thread to take over the wait for the next one, and a strand hands the work on; a
// loop of one thread handles the event where it waited, for about half the CPU time a tunnel costs
// the proxy. Tunnels are spread over the loops in turn.
class TunnelLoops {
 public:
  asio::any_io_executor Next() {
    std::call_once(started_, [this] {
      const unsigned n = std::max(1u, net::UsableCPUs());
      for (unsigned i = 0; i < n; ++i) {
        loops_.push_back(std::make_unique<net::Executor>(1));
        loops_.back()->Start();
      }
    });
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->Get();
  }

 private:
  std::once_flag started_;
  std::vector<std::unique_ptr<net::Executor>> loops_;
  std::atomic<std::size_t> next_{0};
};

namespace {

// Relay moves one direction of a tunnel that runs on a tunnel loop, between two non-blocking
// sockets. At these speeds every system call counts: a chunk costs one read and one write. Reads
// go through the reactor, which reads at once what is already waiting, and after a read that
// drained the socket waits for the next readiness event without trying again first. The rules
// are those of the copy loops below: the end of input is passed on as a half-close, any other
// failure ends the whole tunnel, `last` and `writing_since` feed the idle watch, and the buffer
// grows from `start` to kMaxDownloadBuffer while each read fills it, and falls back once a read
// finds less waiting than that.
asio::awaitable<void> Relay(std::shared_ptr<TunnelState> st, std::shared_ptr<tcp::socket> from,
                            std::shared_ptr<tcp::socket> to, std::size_t start,
                            Clock::time_point TunnelState::*writing_since) {
  CopyBuffer b(start);
  while (!st->ended) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(b.data.get(), b.size),
                                                  asio::as_tuple(asio::use_awaitable));
    if (n == 0) {
      if (ec == asio::error::eof && !st->ended) {
        error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      break;
    }
    st->last = Clock::now();
    std::string_view data(b.data.get(), n);
    ec = WriteNow(*to, data);
    if (!data.empty() && WouldBlock(ec) && !st->ended) {
      (*st).*writing_since = st->last;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      (*st).*writing_since = Clock::time_point::max();
      ec = wec;
      if (!ec) data = {};
    }
    if (!data.empty() || ec) break;
    if (n == b.size && b.size < kMaxDownloadBuffer) {
      b.Resize(b.size * 2);
    } else if (n < b.size && b.size != start) {
      b.Resize(start);
    }
  }
  st->EndAll();
}

// WatchIdle ends the tunnel once neither direction has read anything for the idle limit, or a
// write has waited that long for its peer.
asio::awaitable<void> WatchIdle(std::shared_ptr<TunnelState> st) {
  while (st->running > 0) {
    st->idle.expires_at(st->Deadline());
    error_code ec;
    co_await st->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->running == 0) co_return;
    if (Clock::now() >= st->Deadline()) {
      st->EndAll();
      co_return;
    }
  }
}

// RunTunnel starts both directions and the idle watch on the calling coroutine's executor and
// returns once both directions have ended. That executor runs one thing at a time (the client
// connection's strand, or a tunnel loop's single thread), so the state they share needs no lock.
template <typename StartDirections>
asio::awaitable<void> RunTunnel(std::shared_ptr<TunnelState> st, StartDirections start) {
  auto ex = co_await asio::this_coro::executor;
  auto loop_done = [st](std::exception_ptr e) {
    if (e) st->EndAll();
    st->LoopDone();
  };
  start(ex, loop_done);
  asio::co_spawn(ex, WatchIdle(st), [](std::exception_ptr) {});
  while (st->running > 0) {
    error_code ec;
    co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// AdoptSocket makes a socket of `ex` own the descriptor `fd` (closed when that fails).
std::shared_ptr<tcp::socket> AdoptSocket(const asio::any_io_executor& ex, int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  error_code ec;
  auto socket = std::make_shared<tcp::socket>(ex);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    socket->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  } else {
    ec = error_code(errno, boost::system::system_category());
  }
  if (ec) {
    close(fd);
    return nullptr;
  }
  socket->non_blocking(true, ec);
  return socket;
}

// SlotHold frees a slot of the proxy when it goes.
struct SlotHold {
  explicit SlotHold(std::shared_ptr<std::atomic<int>> n) : in_use(std::move(n)) {}
  SlotHold(SlotHold&& other) noexcept = default;
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() {
    if (in_use) in_use->fetch_sub(1);
  }
  std::shared_ptr<std::atomic<int>> in_use;
};

// LoopTunnel runs on a tunnel loop and owns both descriptors and the tunnel's slot. It ends
// when the tunnel ends, or with its loop when the proxy goes; either way the sockets close
// before the slot is freed.
asio::awaitable<void> LoopTunnel(int client_fd, int upstream_fd, Clock::duration idle_limit,
                                 SlotHold slot) {
  auto ex = co_await asio::this_coro::executor;
  auto client = AdoptSocket(ex, client_fd);
  auto upstream = AdoptSocket(ex, upstream_fd);
  if (!client || !upstream) co_return;  // each socket closes its own descriptor
  auto st = std::make_shared<TunnelState>(ex, client, upstream, idle_limit);
  struct EndFirst {
    std::shared_ptr<TunnelState>& st;
    ~EndFirst() { st->EndAll(); }
  } end_first{st};
  co_await RunTunnel(st, [&](const asio::any_io_executor& on, auto done) {
    asio::co_spawn(on, Relay(st, client, upstream, kCopyBuffer, &TunnelState::to_upstream_since),
                   done);
    asio::co_spawn(on, Relay(st, upstream, client, kDownloadBuffer, &TunnelState::to_client_since),
                   done);
  });
}

// Tunnel copies both ways, through the connection's own stream on its strand, until both
// directions have ended, an error ends it, or it goes idle. For the connections whose bytes only
// their stream can read (TLS); plain TCP tunnels run on the tunnel loops.
asio::awaitable<void> Tunnel(net::Conn& client, std::shared_ptr<tcp::socket> upstream,
                             Clock::duration idle_limit) {
  auto ex = co_await asio::this_coro::executor;
  error_code nb;
  upstream->non_blocking(true, nb);
  auto st = std::make_shared<TunnelState>(ex, &client, std::move(upstream), idle_limit);
  co_await RunTunnel(st, [&](const asio::any_io_executor& on, auto done) {
    asio::co_spawn(on, ClientToUpstream(st), done);
    asio::co_spawn(on, UpstreamToClient(st), done);
  });
}

}  // namespace

asio::awaitable<AuthResult> AuthenticatorFunc::Authenticate(std::string username,
                                                             std::string password) {
  if (!fn_) co_return AuthResult{};
  co_return co_await fn_(std::move(username), std::move(password));
}

base::Result<std::pair<std::string, int>> splitHostPort(std::string_view text, int default_port) {
  if (text.empty()) return base::Fail("empty host");
  auto hp = net::SplitHostPort(text);
  if (!hp) return std::pair<std::string, int>{TrimBrackets(text), default_port};
  int port = 0;
  bool ok = IsDigits(hp->port) && hp->port.size() <= 5;
  if (ok) {
    std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    ok = port >= 1 && port <= 65535;
  }
  if (!ok) return base::Fail(base::Sprintf("bad port %q", hp->port));
  return std::pair<std::string, int>{TrimBrackets(hp->host), port};
}

bool parseBasic(std::string_view encoded, std::string& username, std::string& password) {
  auto decoded = base::kBase64Std.DecodeString(encoded);
  if (!decoded) return false;
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  username.assign(text.substr(0, colon));
  password.assign(text.substr(colon + 1));
  return true;
}

// Impl holds the request handling, one function per step of the road of a proxy request.
struct Server::Impl {
  static asio::awaitable<void> serveHTTP(std::shared_ptr<Server> s, net::Request& r,
                                         net::ResponseWriter& w);
  static asio::awaitable<AuthResult> authenticate(Server& s, const net::Request& r);
  static asio::awaitable<void> handleConnect(Server& s, net::Request& r, net::ResponseWriter& w,
                                             AuthResult who);
  static asio::awaitable<void> handlePlain(Server& s, net::Request& r, net::ResponseWriter& w,
                                           AuthResult who);
  static asio::awaitable<base::Result<net::Addr>> resolve(Server& s, const net::Cancellation& ctx,
                                                          const std::string& host);
  static asio::awaitable<base::Result<std::shared_ptr<tcp::socket>>> dialChecked(
      Server& s, const net::Addr& ip, int port);
  static asio::awaitable<void> writeProxyDenial(net::ResponseWriter& w, const Decision& d);

  // Admitted is a judged, allowed and dialled connection: it holds its slot and its upstream
  // socket, and on destruction closes the socket, then frees the slot.
  struct Admitted {
    Admitted(Server& server, std::shared_ptr<tcp::socket> socket)
        : s(&server), upstream(std::move(socket)) {}
    Admitted(Admitted&& other) noexcept
        : s(std::exchange(other.s, nullptr)), upstream(std::move(other.upstream)) {}
    Admitted& operator=(Admitted&&) = delete;
    ~Admitted() {
      if (upstream) {
        error_code ignored;
        upstream->close(ignored);
      }
      if (s != nullptr) s->release();
    }
    Server* s;
    std::shared_ptr<tcp::socket> upstream;
  };
  // admit asks the Decider, takes a slot and dials the judged address; on a refusal it answers
  // (403, 503 or 502) and returns nothing.
  static asio::awaitable<std::optional<Admitted>> admit(Server& s, net::Request& r,
                                                        net::ResponseWriter& w, const Request& req);
};

Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      in_use_(std::make_shared<std::atomic<int>>(0)),
      loops_(std::make_unique<TunnelLoops>()) {}

int Server::SlotsInUse() const { return in_use_->load(); }

Server::~Server() = default;

base::Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  if (!cfg.Decider) return base::Fail("proxyd: no Decider configured; the proxy would forward everything");
  if (!cfg.Auth) {
    return base::Fail("proxyd: no Authenticator configured; requests could not be attributed to an agent");
  }
  if (!cfg.Resolver) cfg.Resolver = std::make_shared<SystemResolver>();
  if (cfg.DialTimeout <= Clock::duration::zero()) cfg.DialTimeout = DefaultDialTimeout;
  if (cfg.IdleTimeout <= Clock::duration::zero()) cfg.IdleTimeout = DefaultIdleTimeout;
  if (cfg.MaxConns <= 0) cfg.MaxConns = DefaultMaxConns;
  if (cfg.ReadHeaderTimeout <= Clock::duration::zero()) cfg.ReadHeaderTimeout = DefaultReadHeaderTimeout;
  if (cfg.Logger == nullptr) cfg.Logger = &base::DefaultLogger();
  return std::shared_ptr<Server>(new Server(std::move(cfg)));
}

net::Handler Server::Handler() {
  std::shared_ptr<Server> self = shared_from_this();
  return [self](net::Request& r, net::ResponseWriter& w) { return Impl::serveHTTP(self, r, w); };
}

net::ServerOptions Server::ServerOptions() const {
  net::ServerOptions o;
  o.read_header_timeout = cfg_.ReadHeaderTimeout;
  o.write_timeout = cfg_.IdleTimeout;
  return o;
}

bool Server::acquire() {
  int n = in_use_->load();
  while (n < cfg_.MaxConns) {
    if (in_use_->compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void Server::release() { in_use_->fetch_sub(1); }

asio::awaitable<void> Server::Impl::serveHTTP(std::shared_ptr<Server> s, net::Request& r,
                                              net::ResponseWriter& w) {
  AuthResult who = co_await authenticate(*s, r);
  if (!who.OK) {
    w.Headers().Set("Proxy-Authenticate", "Basic realm=\"korvane\"");
    co_await net::HttpError(w, "proxy authentication required", 407);
    co_return;
  }
  if (r.Method() == "CONNECT") {
    co_await handleConnect(*s, r, w, std::move(who));
  } else {
    co_await handlePlain(*s, r, w, std::move(who));
  }
}

asio::awaitable<AuthResult> Server::Impl::authenticate(Server& s, const net::Request& r) {
  std::string_view header = r.Headers().Get("Proxy-Authorization");
  if (!header.starts_with("Basic ")) co_return AuthResult{};
  std::string user, password;
  if (!parseBasic(header.substr(6), user, password)) co_return AuthResult{};
  co_return co_await s.cfg_.Auth->Authenticate(std::move(user), std::move(password));
}

asio::awaitable<base::Result<net::Addr>> Server::Impl::resolve(Server& s,
                                                               const net::Cancellation& ctx,
                                                               const std::string& host) {
  if (auto literal = net::ParseAddr(host)) co_return literal->Unmap();
  auto answer = co_await s.cfg_.Resolver->LookupNetIP(ctx, "ip", host, s.cfg_.DialTimeout);
  if (!answer) co_return base::Fail(base::Wrap("resolve " + host + ": ", answer.error()));
  if (answer->empty()) co_return base::Fail("resolve " + host + ": no addresses");
  co_return answer->front().Unmap();
}

asio::awaitable<base::Result<std::shared_ptr<tcp::socket>>> Server::Impl::dialChecked(
    Server& s, const net::Addr& ip, int port) {
  auto ex = co_await asio::this_coro::executor;
  auto address = asio::ip::make_address(ip.WithZone("").String());
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (ip.Is6() && !ip.Zone().empty()) {
    // A zone names the interface of a link-local address; Asio reads it from the scope id.
    error_code ec;
    auto scoped = asio::ip::make_address(ip.String(), ec);
    if (!ec) endpoint.address(scoped);
  }
  auto socket = std::make_shared<tcp::socket>(ex);
  asio::steady_timer timer(ex);
  ArmCloser(timer, socket, s.cfg_.DialTimeout);
  auto [ec] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec || !socket->is_open()) co_return base::Fail(ec ? ec.message() : "i/o timeout");
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

asio::awaitable<void> Server::Impl::writeProxyDenial(net::ResponseWriter& w, const Decision& d) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Korvane-Decision", "deny");
  if (!d.RuleID.empty()) w.Headers().Set("X-Korvane-Rule", d.RuleID);
  w.WriteHeader(403);
  std::string body = "Korvane blocked this request.\n\n";
  body += d.Reason.empty() ? std::string("blocked by policy") : d.Reason;
  body += "\n";
  auto st = co_await w.Write(body);
  (void)st;
}

asio::awaitable<std::optional<Server::Impl::Admitted>> Server::Impl::admit(
    Server& s, net::Request& r, net::ResponseWriter& w, const Request& req) {
  Decision d = s.cfg_.Decider->AuthorizeConnection(r.Cancel(), req);
  if (!d.Allow) {
    co_await writeProxyDenial(w, d);
    co_return std::nullopt;
  }
  // The decision stands (recorded as allowed) even when no slot is free or the dial fails.
  if (!s.acquire()) {
    co_await net::HttpError(w, "proxy at capacity", 503);
    co_return std::nullopt;
  }
  Admitted slot(s, nullptr);
  auto dialled = co_await dialChecked(s, req.IP, req.Port);
  if (!dialled) {
    co_await net::HttpError(w, "upstream unreachable", 502);
    co_return std::nullopt;
  }
  slot.upstream = std::move(*dialled);
  co_return std::optional<Admitted>(std::move(slot));
}

asio::awaitable<void> Server::Impl::handleConnect(Server& s, net::Request& r,
                                                  net::ResponseWriter& w, AuthResult who) {
  auto target = splitHostPort(r.Target(), 443);
  if (!target) {
    co_await net::HttpError(w, "bad CONNECT target", 400);
    co_return;
  }
  auto& [host, port] = *target;
  auto ip = co_await resolve(s, r.Cancel(), host);
  if (!ip) {
    s.cfg_.Logger->Printf("korvane-proxy: refusing %s for %s: %v", host, who.Principal,
                          ip.error().message());
    co_await net::HttpError(w, "destination could not be resolved", 502);
    co_return;
  }
  Request req{who.Principal, who.Session, host, port, "https", *ip, "CONNECT",
              ConnectionURL(host, port)};
  std::optional<Admitted> admitted = co_await admit(s, r, w, req);
  if (!admitted) co_return;
  // Every way out closes the client connection, then the upstream one, then frees the slot.
  const std::shared_ptr<tcp::socket>& upstream = admitted->upstream;
  auto hijacked = co_await w.Hijack();
  if (!hijacked) co_return;
  std::unique_ptr<net::Conn> client = std::move(hijacked->conn);
  struct CloseClient {
    std::unique_ptr<net::Conn>& c;
    ~CloseClient() { c->Close(); }
  } close_client{client};
  const auto limit = s.cfg_.IdleTimeout;
  base::Status established = co_await client->Write(kEstablished, limit);
  if (!established) co_return;
  if (!hijacked->buffered.empty()) {
    asio::steady_timer timer(upstream->get_executor());
    error_code ec = co_await WriteUpstream(upstream, timer, hijacked->buffered, limit);
    if (ec) co_return;
  }
  // A plain TCP tunnel moves to a tunnel loop with both descriptors and its slot, and this
  // handler is done with it.
  if (upstream->is_open()) {
    const int client_fd = client->ReleaseSocket();
    if (client_fd >= 0) {
      error_code ec;
      const int upstream_fd = upstream->release(ec);
      if (ec) {
        close(client_fd);
        co_return;
      }
      admitted->s = nullptr;
      asio::co_spawn(s.loops_->Next(),
                     LoopTunnel(client_fd, upstream_fd, limit, SlotHold(s.in_use_)),
                     [](std::exception_ptr) {});
      co_return;
    }
  }
  co_await Tunnel(*client, upstream, limit);
}

asio::awaitable<void> Server::Impl::handlePlain(Server& s, net::Request& r,
                                                net::ResponseWriter& w, AuthResult who) {
  const std::string& raw = r.Target();
  auto url = raw.starts_with("/") || raw == "*" ? base::Result<net::Url>(base::Fail("origin form"))
                                                : net::ParseRequestURI(raw);
  if (!url || !url->IsAbs()) {
    co_await net::HttpError(w, "proxy requires an absolute URI", 400);
    co_return;
  }
  if (base::ToLowerASCII(url->scheme) != "http") {
    co_await net::HttpError(w, "bad request target", 400);
    co_return;
  }
  auto target = splitHostPort(url->host, 80);
  if (!target) {
    co_await net::HttpError(w, "bad request target", 400);
    co_return;
  }
  auto& [host, port] = *target;
  auto ip = co_await resolve(s, r.Cancel(), host);
  if (!ip) {
    co_await net::HttpError(w, "destination could not be resolved", 502);
    co_return;
  }
  Request req{who.Principal, who.Session, host, port, base::ToLowerASCII(url->scheme), *ip,
              r.Method(), url->String()};
  std::optional<Admitted> admitted = co_await admit(s, r, w, req);
  if (!admitted) co_return;
  const std::shared_ptr<tcp::socket>& upstream = admitted->upstream;

  // One deadline for all reading and writing of this exchange with the upstream.
  asio::steady_timer deadline(upstream->get_executor());
  ArmCloser(deadline, upstream, s.cfg_.IdleTimeout);

  // The request in origin form; the body framed by the proxy for what it sends.
  std::string head = r.Method();
  head += ' ';
  head += url->RequestURI();
  head += " HTTP/1.1\r\nHost: ";
  head += url->host;
  head += "\r\n";
  for (const auto& [name, values] : r.Headers()) {
    if (DroppedRequestHeader(name)) continue;
    for (const auto& v : values) {
      head += name;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }
  const std::optional<std::uint64_t> length = r.ContentLength();
  const bool chunked = !length.has_value();
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (*length > 0 || r.Headers().Has("Content-Length")) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  head += "\r\n";

  auto send = [&](std::string_view data) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*upstream, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  bool sent = co_await send(head);
  if (sent && (chunked || *length > 0)) {
    std::string piece;
    while (sent) {
      auto st = co_await r.ReadBodySome(piece, kCopyBuffer);
      if (!st) {
        // The client's body broke off: nothing sound can be sent to either side.
        w.Abort();
        co_return;
      }
      if (piece.empty()) break;
      if (chunked) {
        char size[20];
        auto [end, err] = std::to_chars(size, size + sizeof size, piece.size(), 16);
        std::string frame(size, end);
        frame += "\r\n";
        sent = co_await send(frame);
        if (sent) sent = co_await send(piece);
        if (sent) sent = co_await send("\r\n");
      } else {
        sent = co_await send(piece);
      }
    }
    if (sent && chunked) sent = co_await send("0\r\n\r\n");
  }
  if (!sent) {
    co_await net::HttpError(w, "upstream write failed", 502);
    co_return;
  }

  // The answer: interim 1xx answers (but 101) are skipped, the final one relayed.
  beast::flat_buffer buffer(4096);
  std::optional<http::response_parser<http::buffer_body>> parser;
  while (true) {
    parser.emplace();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    if (r.Method() == "HEAD") parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(*upstream, buffer, *parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await net::HttpError(w, "upstream read failed", 502);
      co_return;
    }
    int status = static_cast<int>(parser->get().result_int());
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  auto& res = parser->get();
  // The answer's fields but those that concern the upstream connection only: the fixed
  // hop-by-hop ones and every one its Connection field names.
  net::Header answer;
  for (const auto& field : res.base()) {
    answer.Add(std::string_view(field.name_string().data(), field.name_string().size()),
               std::string(field.value()));
  }
  for (const auto& [name, values] : answer) {
    if (net::IsHopByHop(answer, name)) continue;
    for (const std::string& value : values) w.Headers().Add(name, value);
  }
  w.WriteHeader(static_cast<int>(res.result_int()));
  std::vector<char> buf(kCopyBuffer);
  bool first = true;
  while (!parser->is_done()) {
    res.body().data = buf.data();
    res.body().size = buf.size();
    auto [ec, n] = co_await http::async_read_some(*upstream, buffer, *parser,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = buf.size() - res.body().size;
    if (got > 0) {
      base::Status written = co_await w.Write(std::string_view(buf.data(), got));
      if (!written) {
        w.Abort();
        co_return;
      }
      // The first write is held back by the writer; what follows is streamed as it comes.
      if (first && !parser->is_done()) {
        base::Status flushed = co_await w.Flush();
        if (!flushed) {
          w.Abort();
          co_return;
        }
      }
      first = false;
    }
    if (ec) {
      // Cut short: the client must not see a clean end of a truncated body.
      w.Abort();
      co_return;
    }
  }
}

}  // namespace korvane::proxyd
