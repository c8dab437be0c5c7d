/*
 * Checks the enforcer's construction, its live state, the request helpers and the header sets,
 * without running the request pipeline. A test hands a copy of its configuration to Quellor::New
 * and compares what the accessors report. The captured log is declared before the enforcer because
 * the configuration keeps a plain pointer to its logger. CountingIDs makes drawn ids predictable,
 * and RunSync drives a coroutine to its end. The last two tests swap snapshots under a reader,
 * first in one thread, then with eight readers against five writers.
 */
#include "quellor/quellor.h"

#include <atomic>
#include <cmath>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "events/event.h"
#include "net/executor.h"
#include "net/header.h"
#include "net/server.h"
#include "policy/engine.h"
#include "policy/manifest.h"
#include "quellor/gate_testutil.h"
#include "quellor/internal.h"
#include "urlrep/urlrep.h"

namespace korvane::quellor {
namespace {

namespace asio = boost::asio;

// A sink that keeps nothing: these tests never emit.
class NullSink : public events::Sink {
 public:
  base::Status Close() override { return {}; }
  base::Status Emit(const events::Event&) override { return {}; }
};

using testutil::CapturedLog;

// Hands out "id-1", "id-2", ... and counts the draws.
struct CountingIDs {
  // Shared, so copies of this struct and the generators taken from it advance one counter, and a
  // test can still read it after the generator has gone into a Config.
  std::shared_ptr<std::atomic<int>> drawn = std::make_shared<std::atomic<int>>(0);
  std::function<std::string()> Generator() const {
    // Capturing the pointer by value lets the generator outlive the struct; the pre-increment
    // makes the first id "id-1".
    return [drawn = drawn] { return "id-" + std::to_string(++*drawn); };
  }
};

// The configuration points at log.logger, so log must outlive each enforcer built from it. Auth
// stays unset, which makes New log the deny-all warning unless the test sets one.
Config BaseConfig(CapturedLog& log) {
  Config cfg;
  cfg.Sink = std::make_shared<NullSink>();
  cfg.Logger = &log.logger;
  return cfg;
}

// Parses a policy without rules that allows by default. EXPECT is used since ASSERT cannot leave a
// function that returns a value; on a parse error the test is marked failed and the caller gets
// null.
policy::EnginePtr MustEngine(const std::string& id) {
  auto e = policy::Parse("id: " + id + "\ndefault_decision: allow\nrules: []\n");
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

net::Header Headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  net::Header h;
  for (const auto& [k, v] : pairs) h.Add(k, v);
  return h;
}

// Runs op on a private io_context in the calling thread: run() returns once the coroutine has
// finished, so get() does not block and either yields the result or rethrows what the coroutine
// threw.
template <typename T>
T RunSync(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Must equal the text New logs in quellor.cpp byte for byte; change both together.
constexpr std::string_view kNoAuthWarning =
    "korvane: WARNING no authenticator configured; denying all requests (fail-closed)";

TEST(NewTest, WithoutAuthenticatorWarnsOnceAndRefusesEveryRequest) {
  CapturedLog log;
  Config cfg = BaseConfig(log);
  auto q = Quellor::New(cfg);

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // "korvane " + "YYYY/MM/DD HH:MM:SS " + message + "\n".
  EXPECT_EQ(lines[0].substr(0, 8), "korvane ");
  // The prefix is 8 bytes for "korvane " plus 20 for the date, the time and their two spaces, so
  // the message starts at 28.
  EXPECT_EQ(lines[0].substr(28), std::string(kNoAuthWarning) + "\n");

  ASSERT_TRUE(q->cfg().Auth);
  EXPECT_EQ(q->cfg().Auth->Mode(), "deny-all");
  // No credential, a bearer token and a bare principal header all fail alike, because denyAllAuth
  // never looks at the request.
  for (auto headers : {Headers({}), Headers({{"Authorization", "Bearer anything"}}),
                       Headers({{"X-Korvane-Principal", "alice"}})}) {
    auto req = net::Request::Synthetic("POST", "/v1/messages", headers);
    auto r = RunSync(q->cfg().Auth->Authenticate(*req));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), auth::ErrUnauthenticated));
  }
  // Using the enforcer logs nothing more.
  q->SetEngine(MustEngine("p"));
  (void)q->Ready();
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(NewTest, KeepsWhatIsConfiguredAndFillsTheRest) {
  CapturedLog log;
  CountingIDs ids;
  Config cfg = BaseConfig(log);
  auto auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  cfg.Auth = auth;
  cfg.newID = ids.Generator();
  auto q = Quellor::New(cfg);

  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(q->cfg().Auth, auth);
  EXPECT_EQ(q->cfg().Logger, &log.logger);
  // The boot id is the first id drawn, and only one is drawn at construction.
  EXPECT_EQ(q->bootID(), "id-1");
  EXPECT_EQ(ids.drawn->load(), 1);
  // Calling the kept generator continues the same count, so "id-2" here confirms that New drew
  // once and stored the caller's function.
  EXPECT_EQ(q->cfg().newID(), "id-2");
  ASSERT_TRUE(q->cfg().now);
  // The clock is read twice, so the two times differ slightly; 5 seconds leaves room for a slow
  // machine.
  EXPECT_LT(std::abs(q->cfg().now().Sub(base::Now()).Seconds()), 5.0);
  EXPECT_TRUE(q->cfg().Client);

  // Defaults: the process-wide logger, base::NewID for the boot id.
  Config bare;
  bare.Sink = std::make_shared<NullSink>();
  bare.Auth = auth;
  auto d = Quellor::New(bare);
  EXPECT_EQ(d->cfg().Logger, &base::DefaultLogger());
  EXPECT_EQ(d->bootID().size(), 32u);
  EXPECT_EQ(d->bootID().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(Quellor::New(bare)->bootID(), d->bootID());
}

TEST(NewTest, BootIDIsIdErrorWhenTheRandomSourceFails) {
  Config cfg;
  cfg.Sink = std::make_shared<NullSink>();
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  auto previous = base::SetRandomSourceForTesting([](void*, std::size_t) { return false; });
  auto q = Quellor::New(cfg);
  // The random source is process-wide, so it is put back right after New; the boot id is already
  // drawn by then and the check below does not depend on the source.
  base::SetRandomSourceForTesting(previous);
  EXPECT_EQ(q->bootID(), "id-error");
}

TEST(NewTest, DefaultClientHasAThirtySecondLimitAndReachesAnUpstream) {
  EXPECT_EQ(DefaultClientOptions().timeout, std::chrono::seconds(30));
  EXPECT_EQ(DefaultClientOptions().event_stream_idle_timeout, std::chrono::seconds(30));

  // The client New makes runs on an I/O thread of its own, so a caller on any executor can use it.
  net::Executor upstream_io(1);
  net::Server upstream(upstream_io.Get(), [](net::Request&, net::ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Write("pong");
  });
  // Port 0 lets the system pick a free port; the address that comes back is used to build the URL.
  auto addr = upstream.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  upstream_io.Start();

  CapturedLog log;
  Config cfg = BaseConfig(log);
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  auto q = Quellor::New(cfg);
  std::shared_ptr<net::Client> client = q->cfg().Client;
  ASSERT_TRUE(client);
  // The captures live in the lambda object, not in the coroutine frame, so fetch has to stay in
  // scope until each RunSync returns. It holds a client pointer of its own as well.
  auto fetch = [client, url = "http://" + *addr + "/ping"]() -> asio::awaitable<std::string> {
    net::ClientRequest req;
    req.url = url;
    auto resp = co_await client->Do(std::move(req));
    // Errors come back as text, so a failed comparison with "pong" prints the reason.
    if (!resp) co_return "error: " + resp.error().message();
    auto body = co_await resp->ReadAll();
    co_return body ? *body : "error: " + body.error().message();
  };
  EXPECT_EQ(RunSync(fetch()), "pong");
  // The client outlives the enforcer that made it.
  q.reset();
  // The remaining pointers share ownership of the whole OwnedClient, I/O thread included, so
  // requests still work without the enforcer.
  EXPECT_EQ(RunSync(fetch()), "pong");
  client.reset();
  upstream.CloseAndWait(std::chrono::seconds(5));
}

TEST(SessionTest, HeaderThenFallbackHeaderThenPrincipalAtBootID) {
  CapturedLog log;
  CountingIDs ids;
  Config cfg = BaseConfig(log);
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  cfg.newID = ids.Generator();
  auto q = Quellor::New(cfg);
  // Read first, because the fallback cases are built from it; with CountingIDs it is "id-1", so
  // alice gets "alice@id-1".
  const std::string boot = q->bootID();
  struct Case {
    const char* name;
    net::Header headers;
    const char* principal;
    std::string want;
  } cases[] = {
      {"korvane header wins", Headers({{"X-Korvane-Session-Id", "k"}, {"X-Session-Id", "s"}}), "alice", "k"},
      {"lower-case names", Headers({{"x-korvane-session-id", "k"}, {"x-session-id", "s"}}), "alice", "k"},
      {"upper-case fallback name", Headers({{"X-SESSION-ID", "s"}}), "alice", "s"},
      {"empty korvane header is absent", Headers({{"X-Korvane-Session-Id", ""}, {"X-Session-Id", "s"}}),
       "alice", "s"},
      {"both empty", Headers({{"X-Korvane-Session-Id", ""}, {"X-Session-Id", ""}}), "alice",
       "alice@" + boot},
      {"neither", Headers({}), "alice", "alice@" + boot},
      {"value kept as sent", Headers({{"X-Session-Id", " Mixed Case "}}), "alice", " Mixed Case "},
      {"unauthenticated", Headers({}), "unauthenticated", "unauthenticated@" + boot},
  };
  for (auto& c : cases) {
    auto req = net::Request::Synthetic("POST", "/mcp/call", c.headers);
    EXPECT_EQ(q->sessionOf(*req, c.principal), c.want) << c.name;
  }
  // The boot id is drawn once: every request of the process falls back to the same one.
  auto a = net::Request::Synthetic("POST", "/", {});
  EXPECT_EQ(q->sessionOf(*a, "bob"), q->sessionOf(*a, "bob"));
  EXPECT_EQ(ids.drawn->load(), 1);
}

TEST(TraceTest, HeaderAsSentElseANewID) {
  struct Case {
    const char* name;
    net::Header headers;
    std::string want;
    int drawn;
  } cases[] = {
      {"header", Headers({{"X-Trace-Id", "trace-7"}}), "trace-7", 0},
      {"lower-case name", Headers({{"x-trace-id", "Trace-8"}}), "Trace-8", 0},
      {"empty header counts as absent", Headers({{"X-Trace-Id", ""}}), "id-1", 1},
      {"absent", Headers({{"X-Correlation-Id", "c"}}), "id-1", 1},
  };
  for (auto& c : cases) {
    // A fresh counter per case, so a draw yields "id-1" each time and the count belongs to this
    // case alone; 0 means the generator was not touched.
    CountingIDs ids;
    auto req = net::Request::Synthetic("GET", "/", c.headers);
    EXPECT_EQ(Quellor::traceOf(*req, ids.Generator()), c.want) << c.name;
    EXPECT_EQ(ids.drawn->load(), c.drawn) << c.name;
  }
}

TEST(ConnectionTest, SetConnectionKeepsTheKeyClearsAndTellsTheHook) {
  CapturedLog log;
  Config cfg = BaseConfig(log);
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  // Captured by reference in the hook, so it is declared before the enforcer and outlives it.
  std::vector<std::tuple<std::string, std::string, std::string>> told;
  cfg.OnConnectionChange = [&](const std::string& p, const std::string& u, const std::string& k) {
    told.emplace_back(p, u, k);
  };
  auto q = Quellor::New(cfg);
  EXPECT_EQ(q->Connection(), (ConnectionView{"", "", false}));
  EXPECT_FALSE(q->currentConnection());

  // The steps are one sequence, each starting from the connection the previous one left. "K" from
  // the first step survives a new URL and a new provider, "K2" replaces it, and the clear drops
  // it, so the next step with an empty key ends with HasKey false.
  struct Step {
    const char* name;
    std::string provider, base_url, key;
    ConnectionView want_view;
    std::string want_key;  // of the installed connection; also what the hook is told
    bool cleared;
  } steps[] = {
      {"first connection", "anthropic", "https://a.example", "K", {"anthropic", "https://a.example", true}, "K",
       false},
      {"empty key keeps the installed key", "anthropic", "https://b.example", "",
       {"anthropic", "https://b.example", true}, "K", false},
      {"provider change keeps the key", "openai", "https://b.example", "", {"openai", "https://b.example", true},
       "K", false},
      {"new key replaces", "openai", "https://b.example", "K2", {"openai", "https://b.example", true}, "K2",
       false},
      {"empty base URL clears whatever else is given", "anthropic", "", "X", {"", "", false}, "", true},
      {"no key to keep after a clear", "anthropic", "https://c.example", "", {"anthropic", "https://c.example", false},
       "", false},
      {"clear again", "", "", "", {"", "", false}, "", true},
  };
  for (auto& s : steps) {
    told.clear();
    q->SetConnection(s.provider, s.base_url, s.key);
    EXPECT_EQ(q->Connection(), s.want_view) << s.name;
    ASSERT_EQ(told.size(), 1u) << s.name;
    if (s.cleared) {
      EXPECT_EQ(told[0], std::make_tuple("", "", "")) << s.name;
      EXPECT_FALSE(q->currentConnection()) << s.name;
    } else {
      EXPECT_EQ(told[0], std::make_tuple(s.provider, s.base_url, s.want_key)) << s.name;
      auto c = q->currentConnection();
      ASSERT_TRUE(c) << s.name;
      EXPECT_EQ(c->Provider, s.provider) << s.name;
      EXPECT_EQ(c->BaseURL, s.base_url) << s.name;
      EXPECT_EQ(c->APIKey, s.want_key) << s.name;
    }
  }

  // Without a hook the same calls just install.
  Config quiet = BaseConfig(log);
  quiet.Auth = cfg.Auth;
  auto r = Quellor::New(quiet);
  r->SetConnection("anthropic", "https://a.example", "K");
  r->SetConnection("anthropic", "https://a.example", "");
  EXPECT_EQ(r->currentConnection()->APIKey, "K");
  r->SetConnection("anthropic", "", "");
  EXPECT_EQ(r->Connection(), (ConnectionView{"", "", false}));
}

TEST(LiveStateTest, EngineReadinessManifestTenantAndReceiptKey) {
  CapturedLog log;
  Config cfg = BaseConfig(log);
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  cfg.TenantID = "configured";
  auto q = Quellor::New(cfg);
  EXPECT_FALSE(q->Ready());
  EXPECT_FALSE(q->currentEngine());
  EXPECT_FALSE(q->currentManifestPolicy());
  EXPECT_FALSE(q->currentURLReputation());
  EXPECT_FALSE(q->ReceiptPublicKey());

  auto e = MustEngine("p1");
  q->SetEngine(e);
  EXPECT_TRUE(q->Ready());
  EXPECT_EQ(q->currentEngine(), e);
  // Ready follows the engine installed now, so installing null takes readiness away again.
  q->SetEngine(nullptr);
  EXPECT_FALSE(q->Ready());

  EXPECT_EQ(q->tenantFor(), "configured");
  q->SetTenantID("T");
  EXPECT_EQ(q->tenantFor(), "T");
  q->SetTenantID("T2");
  EXPECT_EQ(q->tenantFor(), "T2");

  auto store = urlrep::NewStore(urlrep::Snapshot{});
  q->SetURLReputation(store);
  EXPECT_EQ(q->currentURLReputation(), store);

  // Engine and manifest policy given in the configuration are installed at construction; the
  // receipt key is offered whether or not receipts are switched on.
  auto key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);
  auto mp = policy::NewManifestPolicy(key->PublicKey());
  Config full = cfg;
  full.Engine = e;
  full.ManifestPolicy = mp;
  full.ReceiptSigningKey = *key;
  full.SignReceipts = false;
  auto f = Quellor::New(full);
  EXPECT_TRUE(f->Ready());
  EXPECT_EQ(f->currentEngine(), e);
  EXPECT_EQ(f->currentManifestPolicy(), mp);
  auto pub = f->ReceiptPublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, key->PublicKey());
  // The configured policy only seeds the snapshot; clearing the snapshot is enough, although the
  // configuration still holds mp.
  f->SetManifestPolicy(nullptr);
  EXPECT_FALSE(f->currentManifestPolicy());
}

TEST(LiveStateTest, ObserveRecordsOnlyWithARecorder) {
  struct Counting : Recorder {
    void Record(const events::Event& e) override { ids.push_back(e.event_id); }
    std::vector<std::string> ids;
  };
  CapturedLog log;
  Config cfg = BaseConfig(log);
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  events::Event ev;
  ev.event_id = "e1";
  Quellor::New(cfg)->observe(ev);  // no recorder: nothing happens
  auto rec = std::make_shared<Counting>();
  // New took cfg by value, so the first enforcer is unaffected; the single "e1" at the end comes
  // from the second one.
  cfg.Metrics = rec;
  Quellor::New(cfg)->observe(ev);
  EXPECT_EQ(rec->ids, std::vector<std::string>{"e1"});
}

TEST(HeaderSetTest, TheTwoSetsMatchOnCanonicalNames) {
  // Both lists are in the order iteration gives, which ignores case: "Te", "Trailer",
  // "Transfer-Encoding", since 'e' precedes 'r' and then "Trai" precedes "Tran". A new name has to
  // go in at its sorted place, not where quellor.cpp writes it.
  const std::vector<std::string> hop = {"Connection", "Content-Length", "Keep-Alive", "Proxy-Authenticate",
                                        "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  const std::vector<std::string> allow = {"Accept", "Anthropic-Beta", "Anthropic-Version", "Content-Type",
                                          "Last-Event-Id", "Mcp-Protocol-Version", "Mcp-Session-Id", "Openai-Beta", "User-Agent",
                                          "X-Korvane-Principal", "X-Korvane-Session-Id"};
  EXPECT_EQ(std::vector<std::string>(hopHeaders.begin(), hopHeaders.end()), hop);
  EXPECT_EQ(std::vector<std::string>(forwardHeaderAllowlist.begin(), forwardHeaderAllowlist.end()), allow);
  // Has may compare a canonical name exactly, which works only while the stored spelling is what
  // CanonicalHeaderKey returns.
  for (const auto& n : hop) EXPECT_EQ(net::CanonicalHeaderKey(n), n);
  for (const auto& n : allow) EXPECT_EQ(net::CanonicalHeaderKey(n), n);

  struct Case {
    const char* name;
    bool hop, allowed;
  } cases[] = {
      {"content-length", true, false},  {"TRANSFER-ENCODING", true, false}, {"te", true, false},
      {"TE", true, false},              {"content-type", false, true},      {"ANTHROPIC-VERSION", false, true},
      {"openai-beta", false, true},     {"OpenAI-Beta", false, true},       {"mcp-session-id", false, true},
      {"last-event-id", false, true},   {"MCP-PROTOCOL-VERSION", false, true},   {"Authorization", false, false},    {"x-api-key", false, false},
      {"Cookie", false, false},         {"Host", false, false},             {"X-Korvane-Token", false, false},
      {"Content-Type ", false, false},  // not a header name: never canonicalised into one
  };
  for (auto& c : cases) {
    EXPECT_EQ(hopHeaders.Has(c.name), c.hop) << c.name;
    EXPECT_EQ(forwardHeaderAllowlist.Has(c.name), c.allowed) << c.name;
    // A header map's own name (canonical, so matched exactly) gets the same answer.
    const std::string canonical = net::CanonicalHeaderKey(c.name);
    EXPECT_EQ(hopHeaders.Has(net::HeaderName::Canonical(canonical)), c.hop) << canonical;
    EXPECT_EQ(forwardHeaderAllowlist.Has(net::HeaderName::Canonical(canonical)), c.allowed) << canonical;
  }

  // An agent request's headers, whatever case they were sent in, filtered as forwarding does.
  net::Header agent = Headers({{"content-type", "application/json"}, {"authorization", "Bearer agent"},
                               {"ANTHROPIC-VERSION", "2023-06-01"}, {"x-korvane-token", "t"},
                               {"mcp-session-id", "m"}, {"cookie", "c"}});
  std::vector<std::string> copied;
  for (const auto& [name, values] : agent) {
    if (forwardHeaderAllowlist.Has(net::HeaderName::Canonical(name))) copied.push_back(name);
  }
  // Three of the six headers remain. The order is that of iterating the header map, not of adding:
  // Content-Type went in first but comes out second.
  EXPECT_EQ(copied, (std::vector<std::string>{"Anthropic-Version", "Content-Type", "Mcp-Session-Id"}));
}

TEST(LiveStateTest, AReaderKeepsTheEngineItLoadedAcrossASwap) {
  CapturedLog log;
  Config cfg = BaseConfig(log);
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  auto q = Quellor::New(cfg);
  // Watches the first engine without owning it, so the test can see when the last real reference
  // goes.
  std::weak_ptr<const policy::Engine> first_weak;
  {
    auto first = MustEngine("first");
    first_weak = first;
    // Moved in, so after this block the enforcer alone keeps the engine alive.
    q->SetEngine(std::move(first));
  }
  policy::EnginePtr loaded = q->currentEngine();  // what a request takes when it starts
  q->SetEngine(MustEngine("second"));
  // The swap dropped the enforcer's reference; the request's own keeps the engine whole.
  EXPECT_FALSE(first_weak.expired());
  policy::Action act;
  act.type = "tool_call";
  act.target = "t";
  EXPECT_EQ(loaded->Evaluate(act).policy_id, "first");
  EXPECT_EQ(q->currentEngine()->PolicyID(), "second");
  loaded.reset();
  // loaded was the last owner; had the enforcer kept a reference after the swap, the engine would
  // still exist here.
  EXPECT_TRUE(first_weak.expired());
}

TEST(LiveStateTest, ReadersOnEightThreadsWhileWritersSwapEverything) {
  CapturedLog log;
  Config cfg = BaseConfig(log);
  cfg.Auth = std::make_shared<auth::TrustedHeaderAuthenticator>();
  cfg.TenantID = "configured";
  std::atomic<int> hook_calls{0};
  // Runs on the thread that calls SetConnection, so the count is atomic and is read after the
  // joins.
  cfg.OnConnectionChange = [&](const std::string&, const std::string&, const std::string&) { ++hook_calls; };
  auto q = Quellor::New(cfg);
  auto key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);

  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  // Counts bad reads instead of reporting each one; the total is judged once after the threads
  // have ended.
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };

  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      policy::Action act;
      act.type = "tool_call";
      act.target = "files/a";
      while (!stop.load()) {
        // e owns the engine for this pass, so Evaluate and PolicyID speak of the same one even if
        // a writer swaps meanwhile.
        if (auto e = q->currentEngine()) {
          // The engine read is whole: its evaluation names the policy the engine was built from.
          check(e->Evaluate(act).policy_id == e->PolicyID());
          check(e->PolicyID().rfind("p", 0) == 0);
        }
        if (auto c = q->currentConnection()) {
          // Each installed connection is one consistent value.
          check(c->BaseURL == "https://" + c->Provider + ".example" && c->APIKey == "key-" + c->Provider);
        }
        ConnectionView v = q->Connection();
        // No URL must come with no key and no provider. A URL must come with a key, because the
        // writer gives one whenever it sets a URL.
        check(v.BaseURL.empty() ? !v.HasKey && v.Provider.empty() : v.HasKey);
        if (auto mp = q->currentManifestPolicy()) {
          check(!mp->AuthorizeToolCall("t", "agent", {}).allowed);
        }
        std::string tenant = q->tenantFor();
        // "configured" can be seen only until the first override lands, since no writer removes
        // the override.
        check(tenant == "configured" || tenant.rfind("tenant-", 0) == 0);
        if (auto store = q->currentURLReputation()) {
          // Each store the writer installs lists bad.example and only the feed label differs, so
          // the look-up must hit whichever store was loaded.
          check(store->Lookup("https://bad.example/x").Listed);
        }
        ++reads;
      }
    });
  }

  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    // Round 0 and each seventh after it install null, so readers can also meet a time without an
    // engine.
    for (int i = 0; i < kRounds; ++i) q->SetEngine(i % 7 == 0 ? nullptr : MustEngine("p" + std::to_string(i)));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds * 10; ++i) {
      std::string p = "prov" + std::to_string(i % 5);
      // Multiples of 9 clear the connection. The other calls derive both URL and key from one
      // name, such as "prov3" with "key-prov3", which is the match the readers check.
      if (i % 9 == 0) {
        q->SetConnection(p, "", "");
      } else {
        q->SetConnection(p, "https://" + p + ".example", "key-" + p);
      }
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds * 10; ++i) {
      q->SetManifestPolicy(i % 5 == 0 ? nullptr : policy::NewManifestPolicy(key->PublicKey()));
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds * 10; ++i) q->SetTenantID("tenant-" + std::to_string(i));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds * 10; ++i) {
      urlrep::Snapshot snap;
      snap.Entries.push_back(urlrep::Entry{"bad.example", "", "phishing", "feed-" + std::to_string(i)});
      q->SetURLReputation(i % 6 == 0 ? nullptr : urlrep::NewStore(snap));
    }
  });
  // Writers are joined before stop is set, so readers keep going through the whole of the writing;
  // stop then lets their loops end and the second join return.
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // 300 rounds times 10 gives 3000 calls, and the hook runs once for each, clears included.
  EXPECT_EQ(hook_calls.load(), kRounds * 10);
}

}  // namespace
}  // namespace korvane::quellor
