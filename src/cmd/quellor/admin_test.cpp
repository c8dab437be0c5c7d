#include "cmd/quellor/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auditlog/receipt.h"
#include "base/files.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/x509.h"
#include "json/record.h"
#include "net/client.h"
#include "net/executor.h"
#include "net/tls.h"
#include "policystore/store.h"
#include "quellor/gate_testutil.h"
#include "quellor/quellor.h"

namespace korvane::cmd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using quellor::testutil::CapturedLog;
using quellor::testutil::RecordingSink;
using quellor::testutil::TempDir;

constexpr auto kGuard = 30s;  // a bound on waits that only a hang would reach

std::string Policy(std::string_view id, std::string_view on_error) {
  return "id: " + std::string(id) + "\ndefault_decision: allow\non_error: " +
         std::string(on_error) + "\nrules: []\n";
}

// The messages of a captured log, without the "korvane <date> <time> " stamp and the line feed.
std::vector<std::string> Messages(CapturedLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    std::string m = line.substr(std::min<std::size_t>(line.size(), 28));
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

struct HookCall {
  std::string provider, base_url, key;
  bool operator==(const HookCall&) const = default;
};

struct Answer {
  int status = 0;
  net::Header header;
  std::string body;
};

// One node: a policy store, a data plane whose connection-change hook records its calls, and
// the admin server on a loopback port with I/O threads of its own.
class Node {
 public:
  struct Options {
    bool engine = true;        // install the store's policy in the data plane
    bool receipt_key = false;  // a receipt key in the data plane's configuration (no SignReceipts)
    std::chrono::microseconds hook_delay{0};  // how long the hook takes, as a file write would
  };

  explicit Node(Options o) : io_(4) {
    io_.Start();
    auto opened = policystore::Store::Open(dir_.path() + "/store", Policy("p-admin", "allow"), {});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    store_ = std::move(opened->store);
    quellor::Config cfg;
    cfg.Sink = std::make_shared<RecordingSink>();
    cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
    cfg.Logger = &quiet_.logger;
    if (o.engine) cfg.Engine = *store_->CurrentEngine();
    if (o.receipt_key) {
      auto key = crypto::Ed25519PrivateKey::Generate();
      EXPECT_TRUE(key);
      cfg.ReceiptSigningKey = *key;
    }
    cfg.OnConnectionChange = [this, delay = o.hook_delay](const std::string& p, const std::string& b,
                                                          const std::string& k) {
      // Unequal times, so that a later change could overtake an earlier one.
      if (delay.count() > 0) std::this_thread::sleep_for(delay * (hook_calls_++ % 4));
      // What the hook was told must still be in force when it has done its work (written the
      // file): otherwise the file would end up holding another connection.
      auto now = q_->currentConnection();
      HookCall in_force = now ? HookCall{now->Provider, now->BaseURL, now->APIKey} : HookCall{};
      std::lock_guard lock(hook_mu_);
      hooks_.push_back({p, b, k});
      if (!(in_force == hooks_.back())) ++overtaken_;
    };
    q_ = quellor::Quellor::New(std::move(cfg));
  }
  ~Node() {
    if (admin_) admin_->Shutdown(5s);
    admin_.reset();
    io_.Stop();
    io_.Join();
  }

  // The handlers given to the admin server; empty ones are left out.
  struct Handlers {
    net::Handler metrics, approver, status, control_api, connection_api, node_console;
    std::shared_ptr<const net::TlsServerConfig> tls;
    net::Handler operator_console;
  };
  void Start(Handlers h, std::string address = "127.0.0.1:0") {
    admin_ = startAdminServer(io_.Get(), address, h.metrics, *q_, h.approver, h.status,
                              h.control_api, h.connection_api, h.node_console, h.tls, log.logger,
                              h.operator_console);
    ASSERT_TRUE(admin_->Serving());
  }

  Answer Do(std::string method, std::string path, std::string body = "",
            std::map<std::string, std::string> headers = {}) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base_url_prefix() + path;
    // A body goes as JSON, as every client of these routes sends it, unless the case says.
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto res = client_->Do(std::move(req), 1 << 20);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return {};
    return Answer{res->status, res->header, res->body};
  }

  std::string base_url_prefix() const { return (https_ ? "https://" : "http://") + admin_->Addr(); }
  void UseHttps() {
    https_ = true;
    net::ClientOptions o;
    o.tls.insecure_skip_verify = true;
    client_ = std::make_unique<net::BlockingClient>(o);
  }

  std::vector<HookCall> Hooks() {
    std::lock_guard lock(hook_mu_);
    return hooks_;
  }
  // Hook calls that finished while another connection was already in force.
  int Overtaken() {
    std::lock_guard lock(hook_mu_);
    return overtaken_;
  }
  net::Handler Connection(std::shared_ptr<auth::Authenticator> op, std::string token_file = "") {
    return connectionHandler(std::move(op), *q_, std::move(token_file), log.logger);
  }

  TempDir dir_;
  CapturedLog log, quiet_;
  net::Executor io_;
  std::unique_ptr<policystore::Store> store_;
  std::shared_ptr<quellor::Quellor> q_;
  std::unique_ptr<AdminServer> admin_;

 private:
  std::unique_ptr<net::BlockingClient> client_ = std::make_unique<net::BlockingClient>();
  bool https_ = false;
  std::atomic<int> hook_calls_{0};
  std::mutex hook_mu_;
  std::vector<HookCall> hooks_;
  int overtaken_ = 0;
};

net::Handler Echo(std::string label) {
  return [label](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    std::string body = label + " " + r.Path();
    co_await w.Write(body);
  };
}

std::shared_ptr<auth::Authenticator> Open() { return std::make_shared<openOperatorAuth>(); }

constexpr std::string_view kConnEmpty = "{\"base_url\":\"\",\"has_key\":false,\"provider\":\"\"}\n";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kFound = "<a href=\"/app/\">Found</a>.\n\n";

// ---- the route table ----

struct RouteCase {
  std::string method, path;
  int status;
  std::string body;  // exact
  std::string location = "";
  std::string allow = "";
};

void CheckRoutes(Node& node, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = node.Do(c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Location"), c.location);
    EXPECT_EQ(a.header.Get("Allow"), c.allow);
  }
}

TEST(AdminRoutesTest, StandaloneMountsTheControlAPIConsoleAndRedirects) {
  Node node({});
  auto approvers = auth::NewTokenAuthenticator({{"approver-tok", "alice"}});
  auto manager = escalation::NewManager(30 * base::kSecond);
  node.Start({.metrics = Echo("metrics"),
              .approver = manager->AdminHandler(approvers),
              .status = Echo("status"),
              .control_api = Echo("control"),
              .connection_api = node.Connection(Open()),
              .operator_console = Echo("console")});
  CheckRoutes(node, {
      {"GET", "/healthz", 200, "ok\n"},
      {"DELETE", "/healthz", 200, "ok\n"},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/readyz", 200, "ready\n"},
      {"GET", "/metrics", 200, "metrics /metrics"},
      {"GET", "/metrics/x", 404, kNotFound.data()},  // an exact path only: the root answers
      {"GET", "/status", 200, "status /status"},
      {"GET", "/status/other", 404, kNotFound.data()},
      {"GET", "/escalations", 401, "{\"error\":\"approver authentication required\"}\n"},
      {"GET", "/escalations/e1", 405, "Method Not Allowed\n", "", "POST"},
      {"GET", "/api/connection", 200, kConnEmpty.data()},
      {"DELETE", "/api/connection", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"POST", "/api/agent-token", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "/api/policy", 200, "control /api/policy"},
      {"GET", "/api/connection/x", 200, "control /api/connection/x"},
      {"GET", "/app/", 200, "console /app/"},
      {"PUT", "/app/assets/a.js", 200, "console /app/assets/a.js"},
      {"GET", "/app", 302, kFound.data(), "/app/"},
      {"GET", "/ui", 302, kFound.data(), "/app/"},
      {"GET", "/ui/", 302, kFound.data(), "/app/"},
      {"POST", "/ui/settings/token", 302, "", "/app/"},
      {"GET", "/", 302, kFound.data(), "/app/"},
      {"GET", "/nothing-here", 404, kNotFound.data()},
  });
  Answer notfound = node.Do("GET", "/nothing-here");
  EXPECT_EQ(notfound.header.Get("Content-Type"), "text/plain; charset=utf-8");
  Answer redirect = node.Do("GET", "/");
  EXPECT_EQ(redirect.header.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(AdminRoutesTest, ManagedServesTheNodeConsoleInPlaceOfTheControlSurface) {
  Node node({.engine = false});
  node.Start({.metrics = Echo("metrics"),
              .status = Echo("status"),
              .connection_api = node.Connection(Open()),
              .node_console = Echo("node-console"),
              .operator_console = Echo("console")});  // not used without a control API
  CheckRoutes(node, {
      {"GET", "/healthz", 200, "ok\n"},
      {"GET", "/readyz", 503, "not ready: no policy loaded\n"},
      {"GET", "/app/", 200, "node-console /app/"},
      {"POST", "/app/deep/path", 200, "node-console /app/deep/path"},
      {"GET", "/app", 302, kFound.data(), "/app/"},
      {"GET", "/", 302, kFound.data(), "/app/"},
      {"GET", "/ui", 404, kNotFound.data()},
      {"GET", "/ui/", 404, kNotFound.data()},
      {"GET", "/api/policy", 404, kNotFound.data()},
      {"GET", "/api/connection", 200, kConnEmpty.data()},
      {"GET", "/escalations", 404, kNotFound.data()},  // no approver handler
  });
  // Readiness follows the data plane.
  node.q_->SetEngine(*node.store_->CurrentEngine());
  EXPECT_EQ(node.Do("GET", "/readyz").body, "ready\n");
}

TEST(AdminRoutesTest, WithNeitherGroupThereIsNoRootOrApp) {
  Node node({});
  node.Start({.status = Echo("status"), .connection_api = node.Connection(Open())});
  CheckRoutes(node, {
      {"GET", "/", 404, kNotFound.data()},
      {"GET", "/app/", 404, kNotFound.data()},
      {"GET", "/app", 404, kNotFound.data()},
      {"GET", "/metrics", 404, kNotFound.data()},  // no metrics handler given
      {"GET", "/healthz", 200, "ok\n"},
  });
}

// ---- requests another site's page may have sent ----

// On a loopback connection only a loopback name reaches any route: a DNS name rebound to
// 127.0.0.1 gets nothing, whatever the method and the authentication mode.
TEST(AdminRefusalTest, ALoopbackConnectionAnswersOnlyLoopbackNames) {
  Node node({});
  node.Start({.status = Echo("status"), .connection_api = node.Connection(Open())});
  const std::string port = node.admin_->Addr().substr(node.admin_->Addr().rfind(':') + 1);
  const std::string rebound = "{\"error\":\"request refused: on a loopback connection the Host must be "
                              "localhost or a loopback address\"}\n";
  struct Case {
    std::string host;
    bool admitted;
  } cases[] = {
      {"127.0.0.1:" + port, true}, {"127.0.0.1", true},        {"127.9.8.7:80", true},
      {"localhost:" + port, true}, {"LocalHost", true},        {"[::1]:" + port, true},
      {"[::1]", true},             {"[::ffff:127.0.0.1]", true},
      {"rebound.example:" + port, false}, {"rebound.example", false},
      {"localhost.rebound.example", false}, {"127.0.0.1.rebound.example", false},
      {"10.0.0.1:" + port, false}, {"[::2]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    for (std::string path : {"/healthz", "/status", "/api/connection"}) {
      Answer a = node.Do("GET", path, "", {{"Host", c.host}});
      EXPECT_EQ(a.status, c.admitted ? 200 : 403) << path;
      if (!c.admitted) EXPECT_EQ(a.body, rebound) << path;
    }
    Answer post = node.Do("POST", "/api/connection", R"({"base_url":"https://x.example"})",
                          {{"Host", c.host}});
    EXPECT_EQ(post.status, c.admitted ? 200 : 403);
  }
}

// A request that may change state is refused when it comes from another site, in every
// authentication mode; reads, and requests from tools that send no Origin, pass.
TEST(AdminRefusalTest, AStateChangingRequestFromAnotherSiteIsRefused) {
  Node node({});
  node.Start({.status = Echo("status"), .connection_api = node.Connection(Open())});
  const std::string self = "http://" + node.admin_->Addr();
  const std::string port = node.admin_->Addr().substr(node.admin_->Addr().rfind(':') + 1);
  const std::string cross = "{\"error\":\"cross-site request refused\"}\n";
  const std::string body = R"({"base_url":"https://x.example"})";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    bool admitted;
  } cases[] = {
      {"no Origin, no Sec-Fetch-Site (a local tool)", {}, true},
      {"the console's own origin", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"its origin named by localhost, sent to localhost",
       {{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}}, true},
      {"same-site without an Origin", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"typed by the user", {{"Sec-Fetch-Site", "none"}}, true},
      {"Sec-Fetch-Site: cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"Sec-Fetch-Site in capitals", {{"Sec-Fetch-Site", " Cross-Site "}}, false},
      {"another site's origin", {{"Origin", "http://evil.example"}}, false},
      {"another loopback port", {{"Origin", "http://127.0.0.1:1"}}, false},
      {"the same host and port over https", {{"Origin", "https://" + node.admin_->Addr()}}, true},
      {"localhost as the origin of a request sent to 127.0.0.1",
       {{"Origin", "http://localhost:" + port}}, false},
      {"an opaque origin", {{"Origin", "null"}}, false},
      {"an origin that is no URL", {{"Origin", "::"}}, false},
  };
  int admitted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer post = node.Do("POST", "/api/connection", body, c.headers);
    EXPECT_EQ(post.status, c.admitted ? 200 : 403);
    if (!c.admitted) EXPECT_EQ(post.body, cross);
    if (c.admitted) ++admitted;
    // Reading is not refused: the browser keeps another site from seeing the answer.
    Answer get = node.Do("GET", "/api/connection", "", c.headers);
    EXPECT_EQ(get.status, 200);
    // Any method that may change state, on any route.
    for (std::string method : {"PUT", "DELETE", "PATCH"}) {
      Answer other = node.Do(method, "/healthz", "", c.headers);
      EXPECT_EQ(other.status, c.admitted ? 200 : 403) << method;
    }
  }
  // Only the admitted posts reached the connection API.
  EXPECT_EQ(node.Hooks().size(), static_cast<std::size_t>(admitted));
}

// A request on another connection (a LAN address, or a proxy in front of the node) may name any
// host; an Origin then passes only when it names that host and port, a missing port being the
// default port of the Origin's scheme, so the console works behind a proxy that ends TLS.
TEST(AdminRefusalTest, OriginsAreMatchedAgainstTheHostTheRequestWasSentTo) {
  struct Case {
    std::string method, host, origin;
    bool admitted;
  } cases[] = {
      {"POST", "node.example", "https://node.example", true},
      {"POST", "node.example", "https://node.example:443", true},
      {"POST", "node.example:443", "https://node.example", true},
      {"POST", "NODE.example", "https://node.EXAMPLE", true},
      {"POST", "node.example", "http://node.example", true},
      {"POST", "node.example:9090", "http://node.example:9090", true},
      {"POST", "node.example", "https://node.example:8443", false},
      {"POST", "node.example:9090", "https://node.example", false},
      {"POST", "node.example", "https://evil.example", false},
      {"POST", "node.example", "https://node.example.evil.example", false},
      {"POST", "rebound.example", "http://rebound.example", true},  // not a loopback connection
      {"GET", "node.example", "https://evil.example", true},
      {"HEAD", "node.example", "https://evil.example", true},
      {"OPTIONS", "node.example", "https://evil.example", true},
      {"DELETE", "node.example", "https://evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + " from " + c.origin);
    net::Header h;
    h.Set("Host", c.host);
    h.Set("Origin", c.origin);
    auto r = net::Request::Synthetic(c.method, "/api/connection", std::move(h));
    std::optional<std::string_view> refusal = adminRefusal(*r);
    EXPECT_EQ(refusal.has_value(), !c.admitted);
    if (refusal) EXPECT_EQ(*refusal, "cross-site request refused");
  }
}

// The connection API reads JSON only from a body that says it is JSON.
TEST(AdminRefusalTest, TheConnectionAPIRefusesABodyThatIsNotJSON) {
  Node node({});
  node.Start({.status = Echo("status"), .connection_api = node.Connection(Open())});
  const std::string body = R"({"base_url":"https://x.example","api_key":"sk-1"})";
  for (std::string type : {"text/plain", "text/plain;charset=UTF-8",
                           "application/x-www-form-urlencoded", "multipart/form-data; boundary=b",
                           ""}) {
    SCOPED_TRACE(type);
    Answer a = node.Do("POST", "/api/connection", body, {{"Content-Type", type}});
    EXPECT_EQ(a.status, 415);
    EXPECT_EQ(a.body, "{\"error\":\"Content-Type must be application/json\"}");
  }
  EXPECT_TRUE(node.Hooks().empty());
  Answer ok = node.Do("POST", "/api/connection", body,
                      {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(node.Hooks().size(), 1u);
}

// ---- server life: listen failure, TLS, graceful shutdown ----

TEST(AdminServerTest, AnAddressInUseIsLoggedAndTheDaemonGoesOn) {
  Node first({});
  first.Start({.status = Echo("status")});
  Node second({});
  std::string addr = first.admin_->Addr();
  second.admin_ = startAdminServer(second.io_.Get(), addr, {}, *second.q_, {}, Echo("status"), {},
                                   {}, {}, nullptr, second.log.logger);
  EXPECT_FALSE(second.admin_->Serving());
  EXPECT_TRUE(second.admin_->Shutdown(1s));
  auto lines = Messages(second.log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "admin/metrics listening on " + addr + " (http)");
  // In Go's form, as the node's other errors read.
  EXPECT_EQ(lines[1], "admin server error: listen tcp " + addr + ": bind: address already in use");
  // The first server is untouched.
  EXPECT_EQ(first.Do("GET", "/healthz").body, "ok\n");
  EXPECT_EQ(Messages(first.log), std::vector<std::string>{
                                     "admin/metrics listening on 127.0.0.1:0 (http)"});
}

TEST(AdminServerTest, ServesHttpsWithTheGivenCertificate) {
  crypto::SelfSignedOptions o;
  o.hosts = {"127.0.0.1"};
  o.not_before = 0;
  o.not_after = 4102444800;  // 2100
  auto cert = crypto::GenerateSelfSignedP256(o);
  ASSERT_TRUE(cert) << cert.error().message();
  auto tls = net::TlsServerConfig::FromPem(cert->cert_pem, cert->key_pem);
  ASSERT_TRUE(tls) << tls.error().message();
  Node node({});
  node.Start({.status = Echo("status"), .tls = *tls});
  node.UseHttps();
  EXPECT_EQ(node.Do("GET", "/healthz").body, "ok\n");
  EXPECT_EQ(Messages(node.log),
            std::vector<std::string>{"admin/metrics listening on 127.0.0.1:0 (https)"});
}

TEST(AdminServerTest, ShutdownLetsARequestInProgressFinish) {
  Node node({});
  std::promise<void> entered;
  net::Cancellation release;
  node.Start({.metrics = [&](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
                entered.set_value();
                co_await release.WaitFor(kGuard);
                co_await w.Write("late but whole");
              },
              .status = Echo("status")});
  auto request = std::async(std::launch::async, [&] { return node.Do("GET", "/metrics"); });
  ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);
  auto shutdown = std::async(std::launch::async, [&] { return node.admin_->Shutdown(); });
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // it waits for the request
  release.Cancel();
  EXPECT_TRUE(shutdown.get());
  Answer a = request.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "late but whole");
}

// ---- the operator check ----

TEST(OperatorCheckTest, EachAuthenticatorGuardsAllThreeRoutes) {
  TempDir dir;
  std::string token_file = dir.Write("operators.yaml",
                                     "tokens:\n  - token: \"file-tok\"\n    principal: ops\n");
  auto from_file = auth::LoadTokenAuthenticator(token_file);
  ASSERT_TRUE(from_file) << from_file.error().message();
  struct Mode {
    std::string name;
    std::shared_ptr<auth::Authenticator> auth;
    std::string right;  // the credential it admits; empty: it admits everything
  };
  const Mode modes[] = {
      {"open", Open(), ""},
      {"local token", auth::NewTokenAuthenticator({{"node-tok", "node-operator"}}), "node-tok"},
      {"token file", *from_file, "file-tok"},
      {"none", nullptr, "never"},
  };
  const std::string refused = "{\"error\":\"operator authentication required\"}";
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    Node node({});
    node.Start({.status = Echo("status"), .connection_api = node.Connection(m.auth)});
    for (std::string credential : {std::string(""), std::string("wrong"), m.right}) {
      SCOPED_TRACE("credential " + credential);
      bool admitted = m.auth != nullptr && (m.right.empty() || credential == m.right);
      std::map<std::string, std::string> headers;
      if (!credential.empty()) headers["Authorization"] = "Bearer " + credential;
      std::string body = R"({"provider":"p","base_url":"https://u.example","api_key":"k"})";
      for (auto [method, path] : {std::pair{"GET", "/api/connection"},
                                  std::pair{"GET", "/api/agent-token"},
                                  std::pair{"POST", "/api/connection"}}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        std::size_t hooks_before = node.Hooks().size();
        Answer a = node.Do(method, path, method == std::string("POST") ? body : "", headers);
        if (admitted) {
          EXPECT_EQ(a.status, 200);
        } else {
          EXPECT_EQ(a.status, 401);
          EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
          EXPECT_EQ(a.body, refused);
          EXPECT_EQ(node.Hooks().size(), hooks_before);  // a refused POST changes nothing
        }
      }
      if (!admitted) EXPECT_EQ(node.q_->Connection(), quellor::ConnectionView{});
      node.q_->SetConnection("", "", "");
    }
  }
  // Whatever the request holds.
  auth::Identity want{"local-operator", "open", ""};
  net::Header forged;
  forged.Set("Authorization", "Bearer whatever");
  auto req = net::Request::Synthetic("GET", "/", forged);
  openOperatorAuth open_auth;
  EXPECT_EQ(open_auth.Mode(), "open");
  asio::io_context io;
  auto got = asio::co_spawn(io, open_auth.Authenticate(*req), asio::use_future);
  io.run();
  EXPECT_EQ(got.get(), want);
}

// ---- the connection API ----

TEST(ConnectionAPITest, PostsInstallKeepAndClearTheConnection) {
  Node node({});
  node.Start({.status = statusHandler(nullptr, *node.store_, *node.q_, config{}, "dev"),
              .connection_api = node.Connection(Open())});
  std::vector<std::string> answers;
  struct Step {
    std::string body;
    std::string answer;
    std::optional<HookCall> hook;  // the hook call the POST causes
    std::string log;               // the log line it writes
    bool model_surface;            // /status surfaces.model afterwards
  };
  const Step steps[] = {
      {R"({"provider":"anthropic","base_url":"https://a.example","api_key":"sk-live-1"})",
       R"({"base_url":"https://a.example","has_key":true,"provider":"anthropic"})",
       HookCall{"anthropic", "https://a.example", "sk-live-1"},
       R"(model connection set via dashboard: provider="anthropic" upstream="https://a.example" key=true)",
       true},
      // A password in the URL is installed as given but never logged.
      {R"({"provider":"anthropic","base_url":"https://u:pw-SECRET@a.example","api_key":"sk-live-1"})",
       R"({"base_url":"https://u:pw-SECRET@a.example","has_key":true,"provider":"anthropic"})",
       HookCall{"anthropic", "https://u:pw-SECRET@a.example", "sk-live-1"},
       R"(model connection set via dashboard: provider="anthropic" upstream="https://u:xxxxx@a.example" key=true)",
       true},
      // No key: the one in force is kept, and the hook is told of it.
      {R"({"provider":"openai","base_url":"https://o.example","other":[1]})",
       R"({"base_url":"https://o.example","has_key":true,"provider":"openai"})",
       HookCall{"openai", "https://o.example", "sk-live-1"},
       R"(model connection set via dashboard: provider="openai" upstream="https://o.example" key=false)",
       true},
      // Nothing trimmed or checked; only the first JSON value is read.
      {R"( {"provider":" x ","base_url":" not a url ","api_key":"sk-live-2"} {"base_url":""} junk {)",
       R"({"base_url":" not a url ","has_key":true,"provider":" x "})",
       HookCall{" x ", " not a url ", "sk-live-2"},
       R"(model connection set via dashboard: provider=" x " upstream=" not a url " key=true)",
       true},
      // An empty base URL clears the connection, key and all.
      {R"({"provider":"anthropic","base_url":"","api_key":"sk-live-3"})", std::string(kConnEmpty.substr(0, kConnEmpty.size() - 1)),
       HookCall{"", "", ""},
       R"(model connection set via dashboard: provider="anthropic" upstream="" key=true)", false},
      {R"({"base_url":"https://b.example"})",
       R"({"base_url":"https://b.example","has_key":false,"provider":""})",
       HookCall{"", "https://b.example", ""},
       R"(model connection set via dashboard: provider="" upstream="https://b.example" key=false)",
       true},
  };
  std::size_t hook_count = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    std::size_t lines_before = node.log.Lines().size();
    Answer a = node.Do("POST", "/api/connection", s.body);
    answers.push_back(a.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, s.answer + "\n");
    auto hooks = node.Hooks();
    ASSERT_EQ(hooks.size(), ++hook_count);
    EXPECT_EQ(hooks.back(), *s.hook);
    auto lines = Messages(node.log);
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_EQ(lines.back(), s.log);
    Answer get = node.Do("GET", "/api/connection");
    answers.push_back(get.body);
    EXPECT_EQ(get.body, a.body);
    Answer status = node.Do("GET", "/status");
    EXPECT_THAT(status.body, HasSubstr(s.model_surface ? "\"model\":true" : "\"model\":false"));
  }

  // Refused bodies: 400 with no line feed, nothing changed, nothing logged.
  std::string head = R"({"provider":"big","base_url":"https://big.example","api_key":"sk-live-4","pad":")";
  std::string over = head + std::string(65537 - head.size() - 2, 'x') + "\"}";
  std::string at_limit = head + std::string(65536 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(over.size(), 65537u);
  const std::string refused_bodies[] = {
      "", "   ", "not json", R"({"base_url":5})", R"({"provider":["a"]})", R"({"provider":"a")",
      R"(["https://x.example"])", R"("https://x.example")", "{\"api_key\":\"sk-live-5\"", over,
  };
  for (const std::string& body : refused_bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    Answer a = node.Do("POST", "/api/connection", body);
    answers.push_back(a.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, "{\"error\":\"invalid JSON body\"}");
  }
  EXPECT_EQ(node.Hooks().size(), hook_count);
  EXPECT_EQ(node.q_->Connection().BaseURL, "https://b.example");
  // A body of exactly the limit is read whole.
  Answer whole = node.Do("POST", "/api/connection", at_limit);
  answers.push_back(whole.body);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(node.q_->Connection().BaseURL, "https://big.example");

  // The key never shows in an answer or a log line.
  for (const std::string& text : answers) EXPECT_THAT(text, Not(HasSubstr("sk-live")));
  for (const std::string& line : node.log.Lines()) EXPECT_THAT(line, Not(HasSubstr("sk-live")));
}

TEST(ConnectionAPITest, ConcurrentPostsLeaveTheHookAndTheConnectionInForceEqual) {
  // The hook takes a while, as writing the connection file does, so the changes overlap.
  Node node({.hook_delay = 200us});
  node.Start({.status = Echo("status"), .connection_api = node.Connection(Open())});
  constexpr int kPosts = 50;
  net::Client client(node.io_.Get());
  std::vector<std::future<int>> posts;
  for (int i = 0; i < kPosts; ++i) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = node.base_url_prefix() + "/api/connection";
    req.header.Set("Content-Type", "application/json");
    std::string n = std::to_string(i);
    req.body = R"({"provider":"p)" + n + R"(","base_url":"https://)" + n + R"(.example","api_key":"k)" +
               n + "\"}";
    auto post = [](net::Client& c, net::ClientRequest r) -> asio::awaitable<int> {
      auto sent = c.Do(std::move(r));
      base::Result<net::ClientResponse> res = co_await std::move(sent);
      if (!res) co_return -1;
      auto read = res->ReadAll();
      base::Result<std::string> body = co_await std::move(read);
      co_return body ? res->status : -2;
    };
    posts.push_back(asio::co_spawn(node.io_.Get(), post(client, std::move(req)), asio::use_future));
  }
  for (auto& p : posts) {
    ASSERT_EQ(p.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(p.get(), 200);
  }
  auto hooks = node.Hooks();
  ASSERT_EQ(hooks.size(), static_cast<std::size_t>(kPosts));
  EXPECT_EQ(node.Overtaken(), 0);
  auto in_force = node.q_->currentConnection();
  ASSERT_TRUE(in_force);
  EXPECT_EQ(hooks.back(), (HookCall{in_force->Provider, in_force->BaseURL, in_force->APIKey}));
}

TEST(ConnectionAPITest, AgentTokenIsReadAnewAndTrimmed) {
  TempDir dir;
  const std::string note =
      "Set this on every request your agent makes to Korvane. Keep it secret — it proves your "
      "agent's identity.";
  auto answer = [&](const std::string& token) {
    return "{\"auth_header\":\"Authorization: Bearer " + token + "\",\"note\":\"" + note +
           "\",\"token\":\"" + token + "\"}\n";
  };
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> content;  // absent: no file
    std::string token;
  };
  const std::string file = dir.path() + "/korvane-agent-token";
  const Case cases[] = {
      {"no path", "", std::nullopt, ""},
      {"missing file", file, std::nullopt, ""},
      {"token and line feed", file, "0123abcd\n", "0123abcd"},
      {"padded", file, " \t tok<&>en \r\n\n", "tok\\u003c\\u0026\\u003een"},
      {"blank", file, " \n", ""},
      {"a directory", dir.path(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(file.c_str());
    if (c.content) ASSERT_TRUE(base::WriteFileMode(file, *c.content, 0600));
    Node node({});
    node.Start({.status = Echo("status"), .connection_api = node.Connection(Open(), c.path)});
    Answer a = node.Do("GET", "/api/agent-token");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, answer(c.token));
    if (c.path == file) {  // a new token shows on the next request
      ASSERT_TRUE(base::WriteFileMode(file, "fresh\n", 0600));
      EXPECT_EQ(node.Do("GET", "/api/agent-token").body, answer("fresh"));
    }
  }
}

// ---- the node-local documents ----

TEST(TrustDocumentTest, ServedWheneverTheDataPlaneHoldsAReceiptKey) {
  Node with_key({.receipt_key = true});
  with_key.Start({.status = Echo("status")});
  auto pub = with_key.q_->ReceiptPublicKey();
  ASSERT_TRUE(pub);
  Answer a = with_key.Do("GET", "/status/receipts-trust.json");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, *json::Marshal(auditlog::NewTrustDocument(*pub, "Korvane")) + "\n");
  EXPECT_THAT(a.body, ::testing::StartsWith(
                          R"({"schema":"korvane.receipt-trust.v1","service":"Korvane",)"
                          R"("receipt_signature_alg":"Ed25519","public_key":")" +
                          crypto::HexEncode(*pub) + R"(","verification":")"));

  Node without({});
  without.Start({.status = Echo("status")});
  Answer none = without.Do("POST", "/status/receipts-trust.json");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(none.body,
            "{\"error\":\"receipt signing is not enabled on this node (start with "
            "-sign-receipts)\"}\n");
}

TEST(StatusTest, NineKeysInOrderFromTheStoreTheDataPlaneAndTheSettings) {
  config settings;
  settings.mcpUpstream = "http://mcp.local";
  settings.proxyListen = "127.0.0.1:8888";
  Node node({});
  auto manager = escalation::NewManager(60 * base::kSecond);
  node.Start({.status = statusHandler(manager, *node.store_, *node.q_, settings, "1.2.3+abc")});
  // The handler keeps its own copy of the settings.
  settings.memoryUpstream = "http://memory.local";
  EXPECT_EQ(node.Do("GET", "/status").body,
            R"({"build_version":"1.2.3+abc","escalation_enabled":true,"fail_open":true,)"
            R"("mode":"enforce","pending_escalations":0,"policy_id":"p-admin","policy_version":1,)"
            R"("ready":true,"surfaces":{"browser":true,"hooks":true,"mcp":true,"memory":false,)"
            R"("model":false,"proxy":true}})"
            "\n");

  // A held action counts; a commit shows at once (the data plane's engine is another matter).
  net::Cancellation cancel;
  escalation::Meta meta;
  meta.principal = "agent";
  auto held = asio::co_spawn(node.io_.Get(), manager->Await(cancel, meta), asio::use_future);
  for (auto until = std::chrono::steady_clock::now() + kGuard;
       manager->PendingCount() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(node.store_->Commit(Policy("p-next", "deny"), "test", "status"));
  node.q_->SetConnection("openai", "https://o.example", "");
  Answer a = node.Do("GET", "/status");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body,
            R"({"build_version":"1.2.3+abc","escalation_enabled":true,"fail_open":false,)"
            R"("mode":"enforce","pending_escalations":1,"policy_id":"p-next","policy_version":2,)"
            R"("ready":true,"surfaces":{"browser":true,"hooks":true,"mcp":true,"memory":false,)"
            R"("model":true,"proxy":true}})"
            "\n");
  cancel.Cancel();
  ASSERT_EQ(held.wait_for(kGuard), std::future_status::ready);

  // No manager, no engine in the data plane.
  Node bare({.engine = false});
  bare.Start({.status = statusHandler(nullptr, *bare.store_, *bare.q_, config{}, "")});
  EXPECT_EQ(bare.Do("GET", "/status").body,
            R"({"build_version":"","escalation_enabled":false,"fail_open":true,)"
            R"("mode":"enforce","pending_escalations":0,"policy_id":"p-admin","policy_version":1,)"
            R"("ready":false,"surfaces":{"browser":true,"hooks":true,"mcp":false,"memory":false,)"
            R"("model":false,"proxy":false}})"
            "\n");
}

// ---- the node console page ----

TEST(NodeConsoleTest, PreparesThePageOnceWithTheControlPlaneLink) {
  const std::string warning_tail =
      " is not an absolute http(s) URL; the console link is left without a target";
  struct Case {
    std::string url;
    std::string link;  // the opening tag of the link as served
    bool warns;
  };
  const Case cases[] = {
      {"https://cp.example", R"(<a id="cp-link" href="https://cp.example/app/" target="_blank")",
       false},
      {R"(https://cp.example/t"e<n&a'nt>)",
       R"(<a id="cp-link" href="https://cp.example/t&#34;e&lt;n&amp;a&#39;nt&gt;/app/" target="_blank")",
       false},
      {"http://127.0.0.1:8080", R"(<a id="cp-link" href="http://127.0.0.1:8080/app/" target)",
       false},
      {"javascript:alert(1)", R"(<a id="cp-link" target="_blank")", true},
      {"ftp://cp.example", R"(<a id="cp-link" target="_blank")", true},
      {"cp.example/x", R"(<a id="cp-link" target="_blank")", true},
      {"https://", R"(<a id="cp-link" target="_blank")", true},
      {"", R"(<a id="cp-link" target="_blank")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Node node({});
    node.Start({.status = Echo("status"), .node_console = nodeConsoleHandler(c.url, node.log.logger)});
    for (auto [method, path] : {std::pair{"GET", "/app/"}, std::pair{"POST", "/app/x/y?z=1"}}) {
      Answer a = node.Do(method, path);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(a.body, HasSubstr(c.link));
      EXPECT_THAT(a.body, Not(HasSubstr("{{CONTROL_PLANE}}")));
      EXPECT_THAT(a.body, Not(HasSubstr("t\"e<n")));
      EXPECT_THAT(a.body, Not(HasSubstr("javascript:alert")));
      EXPECT_THAT(a.body, HasSubstr("\"kor_node_tok\""));
      EXPECT_THAT(a.body, HasSubstr("Save &amp; connect"));
    }
    std::vector<std::string> warnings;
    for (const std::string& m : Messages(node.log)) {
      if (m.starts_with("node console: ")) warnings.push_back(m);
    }
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "node console: -control-plane-url \"" + c.url + "\"" + warning_tail);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

}  // namespace
}  // namespace korvane::cmd
