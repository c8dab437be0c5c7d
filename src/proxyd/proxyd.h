// Package proxyd: the forward proxy. An agent's own tools send their HTTP traffic here (CONNECT
// tunnels and plain requests with an absolute http URI); the proxy authenticates the agent with
// Basic proxy credentials, resolves the destination once, asks its `Decider` whether the
// connection may go ahead, and only then dials, to exactly the address that was judged.
//
// The package knows nothing of policies, events or the data plane: the `Decider` and the
// `Authenticator` are filled by the data plane. The node program serves `Handler` on the proxy's
// listener with the settings of `ServerOptions`.
#ifndef KORVANE_PROXYD_PROXYD_H_
#define KORVANE_PROXYD_PROXYD_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "net/executor.h"
#include "net/netip.h"
#include "net/server.h"

namespace korvane::proxyd {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds DefaultDialTimeout{10};
inline constexpr std::chrono::seconds DefaultIdleTimeout{120};
inline constexpr int DefaultMaxConns = 512;
// The time a client has to send a request's head (the proxy's server setting).
inline constexpr std::chrono::seconds DefaultReadHeaderTimeout{10};

// Request is what the Decider judges.
struct Request {
  std::string Principal;  // from the Authenticator
  std::string Session;    // from the Authenticator
  // The destination host as the client wrote it (an IPv6 literal without its brackets).
  std::string Host;
  int Port = 0;
  // "https" for a CONNECT tunnel; the URI's scheme in lower case ("http") for a plain request.
  std::string Scheme;
  // The single address the destination resolved to; the proxy dials exactly this address.
  net::Addr IP;
  // "CONNECT" for a tunnel, else the request's method.
  std::string Method;
  // A tunnel's "host:port" ("[v6]:port" for a host holding ":"); a plain request's absolute URI.
  std::string URL;
};

// Decision is the Decider's answer. Reason and RuleID may be empty.
struct Decision {
  bool Allow = false;
  std::string Reason;
  std::string RuleID;
};

// Decider judges (and records) every connection the proxy is about to make. Called from many
// connections at once: implementations must be safe for that.
class Decider {
 public:
  virtual ~Decider() = default;
  // `ctx` is the client request's cancellation.
  virtual Decision AuthorizeConnection(const net::Cancellation& ctx, const Request& request) = 0;
};

// AuthResult is an Authenticator's answer: the principal and session to judge with, and whether
// the credentials were accepted.
struct AuthResult {
  std::string Principal;
  std::string Session;
  bool OK = false;
};

// Authenticator checks the Basic proxy credentials (user name, password) of one request. Called
// from many connections at once.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual asio::awaitable<AuthResult> Authenticate(std::string username, std::string password) = 0;
};

// AuthenticatorFunc makes a plain function an Authenticator.
class AuthenticatorFunc final : public Authenticator {
 public:
  using Func = std::function<asio::awaitable<AuthResult>(std::string username, std::string password)>;
  explicit AuthenticatorFunc(Func fn) : fn_(std::move(fn)) {}
  asio::awaitable<AuthResult> Authenticate(std::string username, std::string password) override;

 private:
  Func fn_;
};

// Resolver resolves destination names. The proxy always asks for `network` "ip" (IPv4 and IPv6)
// and bounds each lookup by `timeout`.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual asio::awaitable<base::Result<std::vector<net::Addr>>> LookupNetIP(
      const net::Cancellation& ctx, std::string network, std::string host,
      std::chrono::steady_clock::duration timeout) = 0;
};

// Config of a Server; zero values take the defaults.
struct Config {
  std::shared_ptr<proxyd::Decider> Decider;  // required
  std::shared_ptr<Authenticator> Auth;       // required
  // Name resolution. Default: the platform's resolver (net::LookupNetIP).
  std::shared_ptr<proxyd::Resolver> Resolver;
  // Bound on one name resolution and, separately, on one TCP dial. Default DefaultDialTimeout.
  std::chrono::steady_clock::duration DialTimeout{};
  // A tunnel ends when neither side has sent anything for this long; it also bounds each write
  // of the proxy (to the client and to the upstream) and is the deadline of a plain exchange
  // with its upstream. Default DefaultIdleTimeout.
  std::chrono::steady_clock::duration IdleTimeout{};
  // Connections proxied at once (tunnels and plain exchanges). Default DefaultMaxConns.
  int MaxConns = 0;
  // Time a client has to send a request's head, a setting of the server that serves Handler.
  // Default DefaultReadHeaderTimeout.
  std::chrono::steady_clock::duration ReadHeaderTimeout{};
  // Default: the process-wide logger. Must outlive the Server.
  base::Logger* Logger = nullptr;
};

// Server is the forward proxy. Its only shared state is the set of connection slots.
class TunnelLoops;

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  // New checks `cfg` and applies the defaults. Fails with "proxyd: no Decider configured; the
  // proxy would forward everything" or "proxyd: no Authenticator configured; requests could not
  // be attributed to an agent".
  static base::Result<std::shared_ptr<Server>> New(Config cfg);

  // Handler serves proxy requests; it keeps the Server alive.
  net::Handler Handler();
  // ServerOptions are the settings Handler is to be served with: the head-read bound
  // (ReadHeaderTimeout), the server's default bounds on a plain request's body (10 s without
  // progress, 60 s in all) and a bound of IdleTimeout on every write toward a client, so a slow
  // client cannot hold a connection (or a slot) for long. A tunnel, once established, has only
  // its own idle bound.
  net::ServerOptions ServerOptions() const;

  // The configuration with the defaults applied.
  const Config& config() const { return cfg_; }
  // Slots in use now (tunnels and plain exchanges in progress).
  int SlotsInUse() const;

  // Implementation detail, public so the package's own file can reach it.
  struct Impl;

 private:
  explicit Server(Config cfg);
  bool acquire();
  void release();

  Config cfg_;
  // Shared with the tunnels that run on the loops, which free their slots themselves.
  std::shared_ptr<std::atomic<int>> in_use_;
  // Destroyed first: stopping the loops ends their tunnels.
  std::unique_ptr<TunnelLoops> loops_;
  friend struct Impl;
};

// The helpers of the request handling, exposed for their tests.
//
// splitHostPort splits a destination "host:port" ("[v6]:port"); a text without a port (or an
// unbracketed IPv6 literal) is all host (every leading and trailing bracket removed) with
// `default_port`. Fails with "empty host" or "bad port %q" (a port that is not 1 to 65535).
base::Result<std::pair<std::string, int>> splitHostPort(std::string_view text, int default_port);
// parseBasic decodes the credentials of a Basic authorization (standard padded base64 of
// "user:password"; the password may hold ":"). False when it does not decode or has no ":".
bool parseBasic(std::string_view encoded, std::string& username, std::string& password);

}  // namespace korvane::proxyd

#endif  // KORVANE_PROXYD_PROXYD_H_
