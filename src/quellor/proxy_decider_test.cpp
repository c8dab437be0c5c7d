#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auditlog/hash_chain.h"
#include "auth/auth.h"
#include "base/ids.h"
#include "events/types.h"
#include "net/hostport.h"
#include "policy/engine.h"
#include "proxyd/proxyd.h"
#include "proxyd/proxyd_testutil.h"
#include "quellor/quellor.h"
#include "trifecta/mem_store.h"
#include "urlrep/urlrep.h"

namespace korvane::quellor {
namespace {

using namespace std::chrono_literals;

// FlakySink is the hash-chained audit log that can be made to refuse events on demand.
class FlakySink final : public events::Sink {
 public:
  explicit FlakySink(std::shared_ptr<events::Sink> inner) : inner_(std::move(inner)) {}
  base::Status Emit(const events::Event& e) override {
    if (fail) return base::Fail("disk full");
    return inner_->Emit(e);
  }
  base::Status Close() override { return inner_->Close(); }
  std::atomic<bool> fail{false};

 private:
  std::shared_ptr<events::Sink> inner_;
};

template <typename T>
T RunAwaitable(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return fut.get();
}

const base::Time kNow = base::Time::FromUnix(1700000000, 0);

// A data plane with the real components: an engine from `policy_yaml` (none when empty), the
// audit log as the sink (failing on demand), the in-memory taint store, URL reputation listing
// bad.test and 93.184.216.34.
struct DeciderFixture {
  explicit DeciderFixture(const std::string& policy_yaml, bool allow_internal = false) {
    dir = std::filesystem::temp_directory_path() / ("proxy_decider_" + base::NewID());
    log_path = (dir / "audit.log").string();
    auto opened = auditlog::Open(log_path);
    EXPECT_TRUE(opened) << opened.error().message();
    sink = std::make_shared<FlakySink>(std::shared_ptr<events::Sink>(std::move(*opened)));
    trifecta::Config tc;
    tc.EgressTools = {"*"};
    tracker = std::shared_ptr<trifecta::Tracker>(
        trifecta::NewTracker(trifecta::NewMemStore({}), tc).release());
    Config cfg;
    cfg.Sink = sink;
    cfg.Auth = auth::NewTokenAuthenticator({{"tok-good", "agent-a"}});
    cfg.Trifecta = tracker;
    cfg.AllowInternalEgress = allow_internal;
    cfg.TenantID = "tenant-1";
    cfg.now = [] { return kNow; };
    if (!policy_yaml.empty()) {
      auto eng = policy::Parse(policy_yaml);
      EXPECT_TRUE(eng) << eng.error().message();
      cfg.Engine = *eng;
    }
    q = Quellor::New(std::move(cfg));
    urlrep::Snapshot snap;
    snap.ID = "snap-1";
    snap.Entries = {{"bad.test", "", "malware", "feed-a"}, {"93.184.216.34", "", "phishing", "feed-b"}};
    q->SetURLReputation(urlrep::NewStore(snap));
  }
  ~DeciderFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::vector<events::Event> Recorded() const {
    auto evs = auditlog::ReplayForRebuild(log_path);
    EXPECT_TRUE(evs) << evs.error().message();
    return evs ? *evs : std::vector<events::Event>{};
  }
  std::vector<trifecta::Leg> Legs(const std::string& principal, const std::string& session) const {
    return tracker->Evaluate(principal, session).LegNames();
  }
  proxyd::Decision Decide(const proxyd::Request& r) const {
    net::Cancellation ctx;
    return q->AuthorizeConnection(ctx, r);
  }

  std::filesystem::path dir;
  std::string log_path;
  std::shared_ptr<FlakySink> sink;
  std::shared_ptr<trifecta::Tracker> tracker;
  std::shared_ptr<Quellor> q;
};

proxyd::Request Tunnel(const std::string& host, int port, const std::string& ip) {
  proxyd::Request r;
  r.Principal = "agent-a";
  r.Session = "sess-1";
  r.Host = host;
  r.Port = port;
  r.Scheme = "https";
  r.IP = *net::ParseAddr(ip);
  r.Method = "CONNECT";
  r.URL = net::JoinHostPort(host, std::to_string(port));
  return r;
}

proxyd::Request Plain(const std::string& method, const std::string& url, const std::string& host,
                      int port, const std::string& ip) {
  proxyd::Request r = Tunnel(host, port, ip);
  r.Scheme = "http";
  r.Method = method;
  r.URL = url;
  return r;
}

const std::string kAllowAll = "id: p-allow\ndefault_decision: allow\nrules: []\n";

TEST(ProxyDecider, NetworkGuardRefusesBeforeThePolicyAndRecordsIt) {
  // The policy would allow everything; the guard decides first.
  DeciderFixture fx(kAllowAll);
  for (const std::string ip : {"127.0.0.1", "10.1.2.3", "169.254.169.254", "::1"}) {
    proxyd::Decision d = fx.Decide(Tunnel("internal.test", 443, ip));
    EXPECT_FALSE(d.Allow) << ip;
    EXPECT_TRUE(d.Reason.starts_with("network guard: blocked ")) << d.Reason;
    EXPECT_TRUE(d.RuleID.starts_with("netguard.")) << d.RuleID;
  }
  auto evs = fx.Recorded();
  ASSERT_EQ(evs.size(), 4u);
  for (const auto& ev : evs) {
    EXPECT_EQ(ev.decision, "deny");
    EXPECT_EQ(ev.policy_id, "netguard");
    EXPECT_TRUE(ev.rule_id.starts_with("netguard."));
    EXPECT_TRUE(ev.decision_reason.starts_with("network guard: blocked "));
    EXPECT_TRUE(ev.fail_closed);
    EXPECT_EQ(ev.mode, "enforce");
  }
  EXPECT_TRUE(fx.Legs("agent-a", "sess-1").empty());
  // A refusal that cannot be recorded is still a refusal.
  fx.sink->fail = true;
  EXPECT_FALSE(fx.Decide(Tunnel("internal.test", 443, "127.0.0.1")).Allow);
  // Allowed internal egress lets the policy decide.
  DeciderFixture open(kAllowAll, true);
  EXPECT_TRUE(open.Decide(Tunnel("internal.test", 443, "127.0.0.1")).Allow);
}

TEST(ProxyDecider, TargetSummaryAndEventFields) {
  DeciderFixture fx(kAllowAll);
  struct Case {
    proxyd::Request req;
    std::string target, summary;
  };
  const std::vector<Case> cases = {
      {Tunnel("h.example", 443, "93.184.216.1"), "h.example:443", "CONNECT h.example:443 [proxy]"},
      {Tunnel("h.example", 0, "93.184.216.1"), "h.example", "CONNECT h.example [proxy]"},
      {Tunnel("2606:4700::1", 8443, "2606:4700::1"), "2606:4700::1:8443",
       "CONNECT 2606:4700::1:8443 [proxy]"},
      {Plain("GET", "http://h.example/x", "h.example", 80, "93.184.216.1"), "h.example:80",
       "GET h.example:80 [proxy]"},
  };
  for (const auto& c : cases) {
    proxyd::Decision d = fx.Decide(c.req);
    EXPECT_TRUE(d.Allow) << c.target;
    EXPECT_EQ(d.RuleID, "<default>");
  }
  auto evs = fx.Recorded();
  ASSERT_EQ(evs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& ev = evs[i];
    EXPECT_EQ(ev.target, cases[i].target);
    EXPECT_EQ(ev.request_summary, cases[i].summary);
    EXPECT_EQ(ev.schema_version, "1.4.0");
    EXPECT_EQ(ev.action_type, "tool_call");
    EXPECT_EQ(ev.session_id, "sess-1");
    EXPECT_EQ(ev.principal, "agent-a");
    EXPECT_EQ(ev.tenant_id, "tenant-1");
    EXPECT_EQ(ev.timestamp, kNow);
    EXPECT_EQ(ev.mode, "enforce");
    EXPECT_EQ(ev.decision, "allow");
    EXPECT_EQ(ev.policy_id, "p-allow");
    EXPECT_EQ(ev.latency_ms, 0.001);  // a clock that did not move counts 1 µs
    EXPECT_EQ(ev.event_id.size(), 32u);
    EXPECT_TRUE(ev.trace_id.empty());
    EXPECT_TRUE(ev.content_sha256.empty());
  }
  // The tenant override names the tenant once set.
  fx.q->SetTenantID("tenant-2");
  fx.Decide(cases[0].req);
  EXPECT_EQ(fx.Recorded().back().tenant_id, "tenant-2");
}

TEST(ProxyDecider, PolicyDecisionsReasonsAndTaintMarks) {
  DeciderFixture fx(R"(id: p
default_decision: allow
rules:
  - id: no-tunnels
    when:
      attributes:
        proxy.method: ["CONNECT"]
      targets: ["tunnel.test:*"]
    decision: deny
    reason: tunnels are not allowed
    owasp: ["LLM06"]
  - id: redact-it
    when:
      targets: ["redact.test:*"]
    decision: redact
    reason: redacted egress
  - id: ask-first
    when:
      targets: ["escalate.test:*"]
    decision: escalate
    reason: needs a human
)");
  struct Case {
    std::string name;
    proxyd::Request req;
    bool allow;
    std::string reason, rule;
    bool marks;
  };
  const std::vector<Case> cases = {
      {"tunnel refused by proxy.method", Tunnel("tunnel.test", 443, "93.184.216.1"), false,
       "tunnels are not allowed", "no-tunnels", false},
      {"plain request to the same host passes",
       Plain("GET", "http://tunnel.test/", "tunnel.test", 80, "93.184.216.1"), true,
       "default decision", "<default>", true},
      {"redact allows and marks", Tunnel("redact.test", 443, "93.184.216.1"), true, "redacted egress",
       "redact-it", true},
      {"escalate refuses with the rule's reason", Tunnel("escalate.test", 443, "93.184.216.1"), false,
       "needs a human", "ask-first", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    proxyd::Request req = cases[i].req;
    req.Session = "s-" + std::to_string(i);
    proxyd::Decision d = fx.Decide(req);
    const auto& c = cases[i];
    EXPECT_EQ(d.Allow, c.allow) << c.name;
    if (c.rule != "<default>") EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.RuleID, c.rule) << c.name;
    auto ev = fx.Recorded().back();
    EXPECT_EQ(ev.decision_reason, "proxy: " + d.Reason) << c.name;
    EXPECT_FALSE(d.Reason.starts_with("proxy: ")) << c.name;
    EXPECT_EQ(ev.rule_id, c.rule) << c.name;
    auto legs = fx.Legs("agent-a", req.Session);
    EXPECT_EQ(!legs.empty(), c.marks) << c.name;
    if (c.marks) EXPECT_EQ(legs, std::vector<trifecta::Leg>{"external_comm"}) << c.name;
  }
  auto evs = fx.Recorded();
  EXPECT_EQ(evs[0].owasp_categories.items(), std::vector<std::string>{"LLM06"});
  EXPECT_EQ(evs[2].decision, "redact");
  EXPECT_EQ(evs[3].decision, "escalate");
}

TEST(ProxyDecider, RecordFailureFollowsOnError) {
  struct Case {
    std::string on_error;
    std::string default_decision;
    bool allow;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"allow", "allow", true, "default decision"},
      {"deny", "allow", false, "fail-closed: connection could not be recorded to the audit log"},
      {"allow", "deny", false, ""},  // a denial stays a denial
      {"deny", "deny", false, "fail-closed: connection could not be recorded to the audit log"},
  };
  for (const auto& c : cases) {
    DeciderFixture fx("id: p\ndefault_decision: " + c.default_decision + "\non_error: " + c.on_error +
                      "\nrules: []\n");
    fx.sink->fail = true;
    proxyd::Decision d = fx.Decide(Tunnel("h.example", 443, "93.184.216.1"));
    const std::string what = c.on_error + "/" + c.default_decision;
    EXPECT_EQ(d.Allow, c.allow) << what;
    if (!c.reason.empty() && c.reason.starts_with("fail-closed")) EXPECT_EQ(d.Reason, c.reason) << what;
    EXPECT_EQ(d.RuleID, "<default>") << what;
    EXPECT_EQ(!fx.Legs("agent-a", "sess-1").empty(), c.allow) << what;  // marked only when let through
    EXPECT_TRUE(fx.Recorded().empty());
  }
  // Without an engine the evaluation itself denies, fail-closed.
  DeciderFixture none("");
  proxyd::Decision d = none.Decide(Tunnel("h.example", 443, "93.184.216.1"));
  EXPECT_FALSE(d.Allow);
  EXPECT_EQ(d.Reason, "no policy engine configured");
  EXPECT_TRUE(none.Recorded().at(0).fail_closed);
}

// The URL looked up for reputation: the request's URL when it carries a scheme, else one made of
// the scheme and the host; listed URLs also give the source and the snapshot.
TEST(ProxyDecider, ReputationLookupAndAttributes) {
  DeciderFixture fx(R"(id: p
default_decision: allow
rules:
  - id: listed
    when:
      attributes:
        url.reputation_source: ["feed-*"]
        url.reputation_snapshot: ["snap-1"]
    decision: deny
    reason: listed
  - id: unknown
    when:
      attributes:
        url.reputation: ["unknown"]
      attributes_none:
        url.reputation_source: ["?*"]
    decision: allow
    reason: unlisted
)");
  const urlrep::Store* store = fx.q->currentURLReputation().get();
  const bool name_form_listed = urlrep::Lookup(store, "bad.test:443").Listed;
  struct Case {
    std::string name;
    proxyd::Request req;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"plain URL looked up as it is", Plain("GET", "http://bad.test/x", "bad.test", 80, "93.184.216.1"),
       "listed"},
      {"an IP tunnel URL has no scheme: scheme://host/ instead",
       Tunnel("93.184.216.34", 443, "93.184.216.34"), "listed"},
      {"a name tunnel URL reads as carrying a scheme and is looked up as it is",
       Tunnel("bad.test", 443, "93.184.216.1"), name_form_listed ? "listed" : "unknown"},
      {"unlisted gets only the category", Tunnel("good.test", 443, "93.184.216.1"), "unknown"},
      {"unlisted IP tunnel", Tunnel("93.184.216.2", 443, "93.184.216.2"), "unknown"},
  };
  for (const auto& c : cases) {
    proxyd::Decision d = fx.Decide(c.req);
    EXPECT_EQ(d.RuleID, c.rule) << c.name;
  }
  // Had the name form been replaced by https://bad.test/, it would be listed.
  EXPECT_TRUE(urlrep::Lookup(store, "https://bad.test/").Listed);
}

// The credential check over the token authenticator, through a synthetic request.
Quellor::ProxyVerify TokenVerify(std::shared_ptr<auth::Authenticator> authn, std::atomic<int>* calls) {
  return [authn, calls](std::string credential) -> boost::asio::awaitable<std::pair<std::string, bool>> {
    ++*calls;
    net::Header h;
    h.Set("Authorization", "Bearer " + credential);
    auto req = net::Request::Synthetic("GET", "/", h);
    auto id = co_await authn->Authenticate(*req);
    if (!id) co_return std::pair<std::string, bool>{"", false};
    co_return std::pair<std::string, bool>{id->principal, true};
  };
}

TEST(ProxyDecider, ProxyAuthenticatorRefusals) {
  std::atomic<int> calls{0};
  auto tokens = auth::NewTokenAuthenticator({{"tok-good", "agent-a"}});
  auto authn = Quellor::ProxyAuthenticator(TokenVerify(tokens, &calls));
  struct Case {
    std::string session, credential;
    bool ok;
    int calls;
  };
  const std::vector<Case> cases = {
      {"", "tok-good", false, 0},
      {"sess-1", "", false, 0},
      {"sess-1", "tok-bad", false, 1},
      {"My Session: any name", "tok-good", true, 1},
  };
  for (const auto& c : cases) {
    calls = 0;
    proxyd::AuthResult r = RunAwaitable(authn->Authenticate(c.session, c.credential));
    EXPECT_EQ(r.OK, c.ok) << c.session << "/" << c.credential;
    EXPECT_EQ(calls.load(), c.calls) << c.session << "/" << c.credential;
    EXPECT_EQ(r.Principal, c.ok ? "agent-a" : "");
    EXPECT_EQ(r.Session, c.ok ? c.session : "");
  }
  // No verify function: refused. A verify that accepts with an empty principal: refused.
  EXPECT_FALSE(RunAwaitable(Quellor::ProxyAuthenticator(nullptr)->Authenticate("s", "c")).OK);
  auto empty = Quellor::ProxyAuthenticator(
      [](std::string) -> boost::asio::awaitable<std::pair<std::string, bool>> {
        co_return std::pair<std::string, bool>{"", true};
      });
  EXPECT_FALSE(RunAwaitable(empty->Authenticate("s", "c")).OK);
}

// curl through proxyd with the data plane as its decider and the token check as its
// authenticator; the upstream is on loopback, so internal egress is allowed.
TEST(ProxyDecider, WholeStackRecordsSessionAndPrincipal) {
  DeciderFixture fx(kAllowAll, true);
  std::atomic<int> calls{0};
  proxyd::Config pc;
  pc.Decider = Quellor::ProxyDecider(fx.q);
  // The data plane's own token authenticator checks the proxy credentials.
  pc.Auth = Quellor::ProxyAuthenticator(TokenVerify(fx.q->cfg().Auth, &calls));
  pc.Resolver = std::make_shared<proxyd::testing::MapResolver>(
      std::map<std::string, std::vector<std::string>>{{"up.test", {"127.0.0.1"}}});
  auto proxy = proxyd::Server::New(pc);
  ASSERT_TRUE(proxy);
  proxyd::testing::Serving serving((*proxy)->Handler(), (*proxy)->ServerOptions());
  proxyd::testing::Serving upstream(
      [](net::Request& r, net::ResponseWriter& w) -> boost::asio::awaitable<void> {
        auto st = co_await w.Write("hello " + r.Method());
        (void)st;
      },
      net::ServerOptions{});
  const std::string proxy_url = "http://sess-9:tok-good@127.0.0.1:" + std::to_string(serving.port);
  const std::string url = "http://up.test:" + std::to_string(upstream.port) + "/";
  auto plain = proxyd::testing::RunCurl({"-sS", "--noproxy", "", "--max-time", "20", "-x", proxy_url, url});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "hello GET");
  auto tunnelled =
      proxyd::testing::RunCurl({"-sS", "--noproxy", "", "--max-time", "20", "-p", "-x", proxy_url, url});
  EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.err;
  EXPECT_EQ(tunnelled.out, "hello GET");
  auto refused = proxyd::testing::RunCurl(
      {"-sS", "--noproxy", "", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-x",
       "http://sess-9:tok-bad@127.0.0.1:" + std::to_string(serving.port), url});
  EXPECT_EQ(refused.out, "407");

  auto evs = fx.Recorded();
  ASSERT_EQ(evs.size(), 2u);  // the refused credentials record nothing
  const std::string target = "up.test:" + std::to_string(upstream.port);
  EXPECT_EQ(evs[0].request_summary, "GET " + target + " [proxy]");
  EXPECT_EQ(evs[1].request_summary, "CONNECT " + target + " [proxy]");
  for (const auto& ev : evs) {
    EXPECT_EQ(ev.session_id, "sess-9");
    EXPECT_EQ(ev.principal, "agent-a");
    EXPECT_EQ(ev.decision, "allow");
    EXPECT_EQ(ev.target, target);
  }
}

}  // namespace
}  // namespace korvane::quellor
