#include "cmd/quellor/admin.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "auditlog/receipt.h"
#include "base/files.h"
#include "base/strings.h"
#include "json/document.h"
#include "json/record.h"
#include "net/executor.h"
#include "net/hostport.h"
#include "net/netip.h"
#include "net/router.h"
#include "net/url.h"
#include "policy/engine.h"
#include "productui/productui.h"

namespace korvane::cmd {

std::string redactedURL(std::string_view raw) {
  auto url = net::Parse(raw);
  if (!url || url->Redacted() == url->String()) return std::string(raw);
  return url->Redacted();
}

namespace asio = boost::asio;

namespace {

// A POST body is read up to this many bytes; a value that has not ended by then is refused.
constexpr std::size_t kMaxConnectionBody = 65536;

// The refusals of requests that another site's page may have sent.
constexpr std::string_view kCrossSite = "cross-site request refused";
constexpr std::string_view kReboundHost =
    "request refused: on a loopback connection the Host must be localhost or a loopback address";

constexpr std::string_view kAgentTokenNote =
    "Set this on every request your agent makes to Korvane. Keep it secret — it proves your "
    "agent's identity.";

struct surfacesView {
  bool browser = true;
  bool hooks = true;
  bool mcp = false;
  bool memory = false;
  bool model = false;
  bool proxy = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("browser", &surfacesView::browser), Field("hooks", &surfacesView::hooks),
                      Field("mcp", &surfacesView::mcp), Field("memory", &surfacesView::memory),
                      Field("model", &surfacesView::model), Field("proxy", &surfacesView::proxy)};
  }
};

struct statusView {
  std::string build_version;
  bool escalation_enabled = false;
  bool fail_open = false;
  std::string mode = "enforce";
  std::int64_t pending_escalations = 0;
  std::string policy_id;
  std::int64_t policy_version = 0;
  bool ready = false;
  surfacesView surfaces;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("build_version", &statusView::build_version),
                      Field("escalation_enabled", &statusView::escalation_enabled),
                      Field("fail_open", &statusView::fail_open), Field("mode", &statusView::mode),
                      Field("pending_escalations", &statusView::pending_escalations),
                      Field("policy_id", &statusView::policy_id),
                      Field("policy_version", &statusView::policy_version),
                      Field("ready", &statusView::ready), Field("surfaces", &statusView::surfaces)};
  }
};

struct connectionBody {
  std::string provider;
  std::string base_url;
  std::string api_key;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("provider", &connectionBody::provider),
                      Field("base_url", &connectionBody::base_url),
                      Field("api_key", &connectionBody::api_key)};
  }
};

struct connectionView {
  std::string base_url;
  bool has_key = false;
  std::string provider;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("base_url", &connectionView::base_url),
                      Field("has_key", &connectionView::has_key),
                      Field("provider", &connectionView::provider)};
  }
};

struct agentTokenView {
  std::string auth_header;
  std::string note;
  std::string token;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("auth_header", &agentTokenView::auth_header),
                      Field("note", &agentTokenView::note), Field("token", &agentTokenView::token)};
  }
};

struct errorView {
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &errorView::error)}; }
};

// Writes `value` as JSON with Content-Type "application/json"; `line` adds the final line feed
// that answers written by a streaming encoder carry. None of these records can fail to encode.
template <typename T>
asio::awaitable<void> writeJSON(net::ResponseWriter& w, int status, const T& value, bool line) {
  std::string body;
  (void)json::MarshalTo(body, value);
  if (line) body.push_back('\n');
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  base::Status st = co_await w.Write(body);
  (void)st;  // the client went away
}

asio::awaitable<void> writeText(net::ResponseWriter& w, int status, std::string_view text) {
  w.WriteHeader(status);
  base::Status st = co_await w.Write(text);
  (void)st;
}

// A 302 to "/app/" in the form browsers and Go clients know: Location, and for GET a short HTML
// body naming the target.
asio::awaitable<void> redirectToApp(net::Request& r, net::ResponseWriter& w) {
  w.Headers().Set("Location", "/app/");
  bool get = r.Method() == "GET";
  if (get || r.Method() == "HEAD") w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(302);
  if (get) {
    base::Status st = co_await w.Write("<a href=\"/app/\">Found</a>.\n\n");
    (void)st;
  }
}

asio::awaitable<void> serveRoot(net::Request& r, net::ResponseWriter& w) {
  if (r.Path() == "/") {
    co_await redirectToApp(r, w);
    co_return;
  }
  co_await net::HttpError(w, "404 page not found", 404);
}

asio::awaitable<void> serveReadiness(quellor::Quellor& q, net::ResponseWriter& w) {
  if (q.Ready()) {
    co_await writeText(w, 200, "ready\n");
  } else {
    co_await writeText(w, 503, "not ready: no policy loaded\n");
  }
}

asio::awaitable<void> serveTrustDocument(quellor::Quellor& q, net::ResponseWriter& w) {
  std::optional<crypto::Ed25519PublicKeyBytes> key = q.ReceiptPublicKey();
  if (!key) {
    errorView e{"receipt signing is not enabled on this node (start with -sign-receipts)"};
    co_await writeJSON(w, 404, e, true);
    co_return;
  }
  auditlog::TrustDocument doc = auditlog::NewTrustDocument(*key, "Korvane");
  co_await writeJSON(w, 200, doc, true);
}

// A host name or IP literal that can only mean this machine: "localhost" or a loopback address.
// No DNS answer can make a name of this kind point elsewhere, as it can any other name.
bool loopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  base::Result<net::Addr> addr = net::ParseAddr(host);
  return addr && addr->IsLoopback();
}

// Whether the connection arrived on a loopback address of this machine.
bool loopbackConnection(const net::Request& r) {
  base::Result<net::HostPort> local = net::SplitHostPort(r.LocalAddr());
  if (!local) return false;
  base::Result<net::Addr> addr = net::ParseAddr(local->host);
  return addr && addr->IsLoopback();
}

// The port an origin of `scheme` has when it names none.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// Whether the request's Origin names the host and port that the request itself was sent to. A
// missing port on either side is the default port of the origin's scheme, so the console's own
// requests pass also behind a proxy that terminates TLS and forwards them as plain HTTP. An
// origin that is no URL with a host ("null", sent by sandboxed frames) matches nothing.
bool sameOrigin(std::string_view origin, std::string_view request_host) {
  base::Result<net::Url> o = net::Parse(origin);
  if (!o || o->host.empty()) return false;
  net::Url target;
  target.host = std::string(request_host);
  const std::string_view fallback = defaultPort(o->scheme);
  std::string origin_port = o->Port();
  std::string target_port = target.Port();
  if (origin_port.empty()) origin_port = fallback;
  if (target_port.empty()) target_port = fallback;
  return base::EqualFoldASCII(o->Hostname(), target.Hostname()) && origin_port == target_port;
}

// The route table stays alive for as long as one of its requests runs.
asio::awaitable<void> serveRoutes(std::shared_ptr<const net::Router> router, net::Request& r,
                                  net::ResponseWriter& w) {
  if (std::optional<std::string_view> refusal = adminRefusal(r)) {
    errorView e{std::string(*refusal)};
    co_await writeJSON(w, 403, e, true);
    co_return;
  }
  co_await router->Serve(r, w);
}

// What the connection API's routes share.
struct connectionAPI {
  connectionAPI(std::shared_ptr<auth::Authenticator> op, quellor::Quellor& data_plane,
                std::string token_file, base::Logger& log)
      : operator_auth(std::move(op)), q(data_plane), agent_token_file(std::move(token_file)),
        logger(log) {}
  std::shared_ptr<auth::Authenticator> operator_auth;
  quellor::Quellor& q;
  const std::string agent_token_file;
  base::Logger& logger;
  // Held across SetConnection, and so across the connection-change hook it calls, so that the
  // hook (which writes the connection file) sees concurrent changes in the order they were
  // installed: the file and the connection in force end up the same.
  std::mutex set_mu;
  net::Router router;
};

asio::awaitable<void> writeConn(connectionAPI& api, net::ResponseWriter& w) {
  quellor::ConnectionView c = api.q.Connection();
  connectionView view{c.BaseURL, c.HasKey, c.Provider};
  co_await writeJSON(w, 200, view, true);
}

// Reads the first JSON value of a body of at most kMaxConnectionBody bytes. What follows that
// value is not read; a value that has not ended within the limit is refused.
asio::awaitable<base::Result<connectionBody>> readConnectionBody(net::Request& r) {
  std::string window;
  std::string chunk;
  while (window.size() < kMaxConnectionBody) {
    auto read = r.ReadBodySome(chunk, kMaxConnectionBody - window.size());
    base::Status st = co_await std::move(read);
    if (!st) co_return base::Fail(st.error());
    if (chunk.empty()) break;
    window += chunk;
    // An object, array or string has ended for good once its closing byte is in; a number or
    // literal might still go on in the next chunk.
    std::string_view lead = base::TrimLeft(window, " \t\r\n");
    if (!lead.empty() && (lead[0] == '{' || lead[0] == '[' || lead[0] == '"') &&
        json::FirstValueEnd(window) != std::string_view::npos) {
      break;
    }
  }
  std::size_t end = json::FirstValueEnd(window);
  if (end == std::string_view::npos) co_return base::Fail("unexpected end of JSON input");
  co_return json::Unmarshal<connectionBody>(std::string_view(window).substr(0, end));
}

asio::awaitable<void> getConnection(connectionAPI& api, net::Request&, net::ResponseWriter& w) {
  co_await writeConn(api, w);
}

asio::awaitable<void> postConnection(connectionAPI& api, net::Request& r, net::ResponseWriter& w) {
  if (net::NonJSONBody(r)) {
    w.Headers().Set("Connection", "close");  // the body stays unread
    errorView refusal{std::string(net::kJSONContentTypeRequired)};
    co_await writeJSON(w, 415, refusal, false);
    co_return;
  }
  auto read = readConnectionBody(r);
  base::Result<connectionBody> body = co_await std::move(read);
  if (!body) {
    errorView refusal{"invalid JSON body"};
    co_await writeJSON(w, 400, refusal, false);
    co_return;
  }
  // The hook behind SetConnection writes a file: keep it off the I/O threads.
  auto install = net::Offload([&api, &body] {
    std::lock_guard lock(api.set_mu);
    api.q.SetConnection(body->provider, body->base_url, body->api_key);
  });
  co_await std::move(install);
  api.logger.Printf("model connection set via dashboard: provider=%q upstream=%q key=%v",
                    body->provider, redactedURL(body->base_url), !body->api_key.empty());
  co_await writeConn(api, w);
}

asio::awaitable<void> getAgentToken(connectionAPI& api, net::Request&, net::ResponseWriter& w) {
  std::string token;
  if (!api.agent_token_file.empty()) {
    auto read = net::Offload([&api] { return base::ReadFile(api.agent_token_file); });
    base::Result<std::string> content = co_await std::move(read);
    if (content) token = std::string(base::TrimSpace(*content));
  }
  agentTokenView view{"Authorization: Bearer " + token, std::string(kAgentTokenNote), token};
  co_await writeJSON(w, 200, view, true);
}

using apiRoute = asio::awaitable<void> (*)(connectionAPI&, net::Request&, net::ResponseWriter&);

// The operator check: the route runs only for a request the operator authenticator admits.
asio::awaitable<void> operatorOnly(connectionAPI& api, apiRoute route, net::Request& r,
                                   net::ResponseWriter& w) {
  bool admitted = false;
  if (api.operator_auth) {
    auto check = api.operator_auth->Authenticate(r);
    base::Result<auth::Identity> identity = co_await std::move(check);
    admitted = identity.has_value();
  }
  if (!admitted) {
    errorView refusal{"operator authentication required"};
    co_await writeJSON(w, 401, refusal, false);
    co_return;
  }
  co_await route(api, r, w);
}

// Keeps the connection API alive for as long as one of its requests runs.
asio::awaitable<void> serveConnectionAPI(std::shared_ptr<connectionAPI> api, net::Request& r,
                                         net::ResponseWriter& w) {
  co_await api->router.Serve(r, w);
}

// What the status handler reads: fixed when the handler is built.
struct statusSource {
  std::shared_ptr<escalation::Manager> manager;
  policystore::Store& store;
  quellor::Quellor& q;
  const config settings;
  const std::string build_version;
};

statusView currentStatus(const statusSource& src) {
  statusView v;
  v.build_version = src.build_version;
  v.escalation_enabled = src.manager != nullptr;
  v.pending_escalations = src.manager ? src.manager->PendingCount() : 0;
  // The store is asked twice, each time under its own lock: a commit in between shows a version
  // newer than the engine's id and on_error.
  base::Result<policy::EnginePtr> engine = src.store.CurrentEngine();
  if (engine && *engine) {
    v.policy_id = policy::PolicyID(*engine);
    v.fail_open = policy::FailOpen(*engine);
  }
  quellor::ConnectionView conn = src.q.Connection();
  v.policy_version = src.store.CurrentVersion();
  v.ready = src.q.Ready();
  v.surfaces.mcp = !src.settings.mcpUpstream.empty();
  v.surfaces.memory = !src.settings.memoryUpstream.empty();
  v.surfaces.model = !src.settings.modelUpstream.empty() || !conn.BaseURL.empty();
  v.surfaces.proxy = !src.settings.proxyListen.empty();
  return v;
}

asio::awaitable<void> serveStatus(std::shared_ptr<const statusSource> src, net::ResponseWriter& w) {
  // CurrentEngine compiles the policy, the costliest step of these routes: off the I/O thread.
  auto build = net::Offload([&src] { return currentStatus(*src); });
  statusView view = co_await std::move(build);
  co_await writeJSON(w, 200, view, true);
}

}  // namespace

std::optional<std::string_view> adminRefusal(const net::Request& r) {
  if (loopbackConnection(r)) {
    net::Url target;
    target.host = r.Host();
    if (!loopbackHost(target.Hostname())) return kReboundHost;
  }
  const std::string& method = r.Method();
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return std::nullopt;
  const net::Header& h = r.Headers();
  for (std::string_view site : h.Values("Sec-Fetch-Site")) {
    if (base::EqualFoldASCII(base::TrimSpace(site), "cross-site")) return kCrossSite;
  }
  if (h.Has("Origin") && !sameOrigin(h.Get("Origin"), r.Host())) return kCrossSite;
  return std::nullopt;
}

asio::awaitable<base::Result<auth::Identity>> openOperatorAuth::Authenticate(const net::Request&) {
  co_return auth::Identity{"local-operator", auth::Mode(kModeOpen), ""};
}

net::Handler statusHandler(std::shared_ptr<escalation::Manager> manager, policystore::Store& store,
                           quellor::Quellor& q, config settings, std::string build_version) {
  auto src = std::make_shared<const statusSource>(
      statusSource{std::move(manager), store, q, std::move(settings), std::move(build_version)});
  return [src](net::Request&, net::ResponseWriter& w) { return serveStatus(src, w); };
}

net::Handler connectionHandler(std::shared_ptr<auth::Authenticator> operator_auth,
                               quellor::Quellor& q, std::string agent_token_file,
                               base::Logger& logger) {
  auto api = std::make_shared<connectionAPI>(std::move(operator_auth), q,
                                             std::move(agent_token_file), logger);
  // The routes live inside `api` and only run while serveConnectionAPI holds it.
  connectionAPI* self = api.get();
  auto route = [self](apiRoute handler) -> net::Handler {
    return [self, handler](net::Request& r, net::ResponseWriter& w) {
      return operatorOnly(*self, handler, r, w);
    };
  };
  // The patterns are fixed and distinct: registration cannot fail.
  (void)api->router.Handle("GET", "/api/connection", route(&getConnection));
  (void)api->router.Handle("POST", "/api/connection", route(&postConnection));
  (void)api->router.Handle("GET", "/api/agent-token", route(&getAgentToken));
  return [api](net::Request& r, net::ResponseWriter& w) { return serveConnectionAPI(api, r, w); };
}

AdminServer::~AdminServer() = default;

bool AdminServer::Shutdown(std::chrono::steady_clock::duration drain) {
  if (!server_) return true;
  return server_->ShutdownAndWait(drain);
}

std::unique_ptr<AdminServer> startAdminServer(
    asio::any_io_executor executor, const std::string& listen_address, net::Handler metrics,
    quellor::Quellor& q, net::Handler approver, net::Handler status, net::Handler control_api,
    net::Handler connection_api, net::Handler node_console,
    std::shared_ptr<const net::TlsServerConfig> tls, base::Logger& logger,
    net::Handler operator_console) {
  auto router = std::make_shared<net::Router>();
  // Every pattern is fixed and registered once: Handle cannot fail here.
  auto mount = [&](std::string_view pattern, net::Handler h) {
    if (h) (void)router->Handle("", pattern, std::move(h));
  };
  mount("/metrics", std::move(metrics));
  mount("/healthz", [](net::Request&, net::ResponseWriter& w) { return writeText(w, 200, "ok\n"); });
  mount("/readyz",
        [&q](net::Request&, net::ResponseWriter& w) { return serveReadiness(q, w); });
  if (approver) {
    mount("/escalations", approver);
    mount("/escalations/", approver);
  }
  mount("/status", std::move(status));
  mount("/status/receipts-trust.json",
        [&q](net::Request&, net::ResponseWriter& w) { return serveTrustDocument(q, w); });
  if (connection_api) {
    // Every method goes to the connection API, whose own router answers 405 for the wrong one
    // (and keeps those two paths from the control API under /api/).
    mount("/api/connection", connection_api);
    mount("/api/agent-token", connection_api);
  }
  if (control_api) {
    mount("/api/", std::move(control_api));
    mount("/app/", operator_console ? std::move(operator_console) : productui::Handler());
    mount("/app", &redirectToApp);
    mount("/ui/", &redirectToApp);
    mount("/ui", &redirectToApp);
    mount("/", &serveRoot);
  } else if (node_console) {
    mount("/app/", std::move(node_console));
    mount("/app", &redirectToApp);
    mount("/", &serveRoot);
  }

  net::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  // A request body that stops coming is cut (the server's default body bounds, 10 s without
  // progress or 60 s in all); answers and idle keep-alive connections are not limited in time.
  options.body_stall_timeout = net::kDefaultBodyStallTimeout;
  options.body_timeout = net::kDefaultBodyTimeout;
  options.idle_timeout = std::chrono::steady_clock::duration::zero();
  options.write_timeout = std::chrono::steady_clock::duration::zero();
  options.tls = std::move(tls);
  bool https = options.tls != nullptr;

  std::unique_ptr<AdminServer> admin(new AdminServer());
  admin->server_ = std::make_unique<net::Server>(
      executor,
      [router = std::shared_ptr<const net::Router>(router)](net::Request& r,
                                                            net::ResponseWriter& w) {
        return serveRoutes(router, r, w);
      },
      std::move(options));
  logger.Printf("admin/metrics listening on %s (%s)", listen_address, https ? "https" : "http");
  base::Result<std::string> bound = admin->server_->Listen(listen_address);
  if (!bound) {
    logger.Printf("admin server error: %v", bound.error());
  } else {
    admin->bound_ = std::move(*bound);
  }
  return admin;
}

}  // namespace korvane::cmd
