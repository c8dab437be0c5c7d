// The admin server: the node's second listener, apart from the data plane. It answers liveness,
// readiness, the status summary, the metrics exposition, the receipt trust document, the model
// connection and the agent token in every mode; the control API and operator console in
// standalone mode, or the node console page in managed mode; and the approver surface when
// approver tokens are configured.
#ifndef KORVANE_CMD_QUELLOR_ADMIN_H_
#define KORVANE_CMD_QUELLOR_ADMIN_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/quellor/config.h"
#include "escalation/escalation.h"
#include "net/server.h"
#include "net/tls.h"
#include "policystore/store.h"
#include "quellor/quellor.h"

namespace korvane::cmd {

// redactedURL is `raw` for the log: a password in its user information is shown as "xxxxx" (a
// text that does not parse as a URL is returned as it is).
std::string redactedURL(std::string_view raw);

// The mode of the open operator authenticator.
inline constexpr std::string_view kModeOpen = "open";

// openOperatorAuth admits every request as the principal "local-operator" (mode "open"). The daemon
// uses it only with -insecure-operator-open. Stateless: one value serves every request.
class openOperatorAuth final : public auth::Authenticator {
 public:
  boost::asio::awaitable<base::Result<auth::Identity>> Authenticate(
      const net::Request& request) override;
  auth::Mode Mode() const override { return auth::Mode(kModeOpen); }
};

// statusHandler answers /status with one line of JSON: build_version, escalation_enabled,
// fail_open, mode, pending_escalations, policy_id, policy_version, ready and surfaces, in that
// order. `manager` may be null (no escalation manager). The settings are those of `settings` as
// passed; only surfaces.model follows the model connection held by `q` while the node runs. The
// store and the data plane must outlive the handler.
net::Handler statusHandler(std::shared_ptr<escalation::Manager> manager, policystore::Store& store,
                           quellor::Quellor& q, config settings, std::string build_version);

// connectionHandler serves "GET /api/connection", "POST /api/connection" and
// "GET /api/agent-token", each behind `operator_auth` (401 {"error":"operator authentication
// required"} when it refuses; a null authenticator refuses everyone). Another method on those
// paths answers 405 before any check. A POST installs the connection through SetConnection under
// one mutex, so the connection-change hook that SetConnection calls sees the changes in the order
// they were installed. The agent token is read anew from `agent_token_file` on every request. The
// key is never answered or logged. `q` and `logger` must outlive the handler.
net::Handler connectionHandler(std::shared_ptr<auth::Authenticator> operator_auth,
                               quellor::Quellor& q, std::string agent_token_file,
                               base::Logger& logger);

// nodeConsoleHandler answers every request with the node console page (200, text/html). The
// page is prepared once, here: its "online dashboard" link points at `control_plane_url` + "/app/"
// (HTML-escaped) when that is an absolute http or https URL with a host; otherwise the link has
// no target and one warning line is logged.
net::Handler nodeConsoleHandler(const std::string& control_plane_url, base::Logger& logger);

// adminRefusal is the check the admin server makes of every request before any route sees it:
// the refusal text (answered 403 with {"error": ...}) or nothing. Each rule holds in every
// authentication mode:
// - on a loopback connection (its local address is a loopback address) the Host must be
//   "localhost" or a loopback address, with or without a port, so that a page on a DNS name
//   rebound to 127.0.0.1 reaches nothing;
// - a request that may change state (any method but GET, HEAD and OPTIONS) must not come from
//   another site: neither marked "Sec-Fetch-Site: cross-site" by the browser nor carrying an
//   Origin whose host and port differ from the request's Host (a missing port on either side is
//   the default port of the Origin's scheme, so the console passes behind a proxy that
//   terminates TLS). An Origin that names no host ("null") differs from every Host.
// Tools that call the admin server (connect, dashboard, scripts) send no Origin and pass. The
// routes that read JSON bodies refuse other media types themselves (net::NonJSONBody, 415).
std::optional<std::string_view> adminRefusal(const net::Request& r);

class AdminServer;

// startAdminServer builds the route table and starts serving on `listen_address` on `executor`,
// then returns at once. Optional handlers are empty functions. The standalone group (the
// redirects of /app, /ui/ and /ui, the root, the operator console under /app/) is mounted when
// `control_api` is given; otherwise, when `node_console` is given, the managed group (/app/ the
// node console, /app redirect, the root). `operator_console` is the operator console's file
// handler served under /app/ in standalone mode.
//
// Every request passes adminRefusal before it is routed.
//
// It logs "admin/metrics listening on <address> (http|https)". A failure to listen is logged as
// "admin server error: <cause>" and leaves the returned server not serving; the daemon goes on.
// The server limits only the time to read a request's headers (10 s); bodies, writes and idle
// connections are not limited in time. `q` must outlive the server.
std::unique_ptr<AdminServer> startAdminServer(
    boost::asio::any_io_executor executor, const std::string& listen_address, net::Handler metrics,
    quellor::Quellor& q, net::Handler approver, net::Handler status, net::Handler control_api,
    net::Handler connection_api, net::Handler node_console,
    std::shared_ptr<const net::TlsServerConfig> tls, base::Logger& logger,
    net::Handler operator_console = {});

// AdminServer is the running admin server that startAdminServer returns; the daemon keeps it to
// shut it down.
class AdminServer {
 public:
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // The bound address ("ip:port"), or empty when listening failed.
  const std::string& Addr() const { return bound_; }
  bool Serving() const { return !bound_.empty(); }

  // Shutdown stops accepting, lets requests in progress finish for up to `drain`, then closes what
  // is left. True when everything finished in time (also when the server never listened). Call
  // it from a thread that is not an I/O thread.
  bool Shutdown(std::chrono::steady_clock::duration drain = kShutdownDrain);

  // How long the daemon's shutdown lets the admin server drain.
  static constexpr std::chrono::seconds kShutdownDrain{5};

 private:
  friend std::unique_ptr<AdminServer> startAdminServer(
      boost::asio::any_io_executor executor, const std::string& listen_address,
      net::Handler metrics, quellor::Quellor& q, net::Handler approver, net::Handler status,
      net::Handler control_api, net::Handler connection_api, net::Handler node_console,
      std::shared_ptr<const net::TlsServerConfig> tls, base::Logger& logger,
      net::Handler operator_console);
  AdminServer() = default;
  std::unique_ptr<net::Server> server_;
  std::string bound_;
};

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_ADMIN_H_
