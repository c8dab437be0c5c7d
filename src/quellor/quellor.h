// Package quellor: the data plane. One `Quellor` per process stands between an agent and the model
// APIs, the MCP servers, the agent-memory backend, the pre-tool-use hook and the browser actions:
// every request is authenticated, turned into a typed action, scanned, decided, recorded, and only
// then refused, answered or forwarded; answers coming back are gated the same way.
//
// quellor.h: the enforcer, its `Config` and its live state. The road of one request, and the file
// each step lives in:
//
//   routes.cpp         the route table: one `surface` (internal.h) per route, all bound to `enforce`
//   pipeline.cpp       `enforce`, the chain itself:
//     1. authenticate    `Auth` of the config; a refusal answers 401 (recorded)
//     2. read            the body, at most 8 MiB; the session (`sessionOf`) and trace (`traceOf`)
//     3. parse           extract.cpp: the surface's parser turns the body into `parsed`
//                        (batch.cpp takes a JSON-RPC batch right after this step)
//     4. evaluate        evaluate.cpp: detectors into `signals`, the engine's `Result`, the network
//                        guard, manifest and escalation overrides, the `Event` (`requestEvaluation`)
//     5. record          `observe` (the `Recorder`), then `EmitAwaited` of the sink; nothing is
//                        forwarded before the sink has recorded its event
//     6. refuse/answer   reply.cpp: block objects, JSON-RPC errors, decision-only replies, receipts
//        or forward      forward.cpp: the upstream request with brokered credentials and the relay
//     7. gate the answer gate_model.cpp (buffered model answers), gate_anthropic_stream.cpp and
//                        gate_openai_stream.cpp (model streams), gate_mcp.cpp (MCP results and
//                        streams); sse.cpp holds the frame reader and stream writer they share
//   proxy_decider.cpp  the forward proxy's connection decider (the proxy server is src/proxyd/)
//
// Live state (engine, model connection, manifest policy, tenant override, URL-reputation store) is
// an immutable value behind an atomic shared pointer (a Snapshot): writers build a whole new value
// and swap it in, readers load it without a lock, and a request loads the engine and the manifest
// policy once when it starts and keeps them to its end.
#ifndef KORVANE_QUELLOR_QUELLOR_H_
#define KORVANE_QUELLOR_QUELLOR_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/log.h"
#include "base/time.h"
#include "canary/canary.h"
#include "cloaking/vault.h"
#include "crypto/ed25519.h"
#include "escalation/escalation.h"
#include "events/event.h"
#include "events/sink.h"
#include "net/client.h"
#include "quellor/snapshot.h"
#include "net/server.h"
#include "policy/engine.h"
#include "policy/manifest.h"
#include "proxyd/proxyd.h"
#include "trifecta/trifecta.h"
#include "urlrep/urlrep.h"

namespace korvane::quellor {

// Credential is one brokered upstream credential, added to forwarded requests of one surface kind.
struct Credential {
  std::string Header;  // the header name
  std::string Value;   // the header value
};

// Recorder is told of every data-plane event right before its Emit (also of one whose Emit then
// fails; never of a reply-only record). Implementations never fail, keep no reference to the event
// and take no lock of the data plane.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(const events::Event& event) = 0;
};

// Escalator holds an escalated action for a human approver: Await returns the escalation id and
// how the hold ended; the request's cancellation ends the hold when the agent goes away.
using Escalator = escalation::Escalator;

// Config is everything the node program hands the data plane. `New` copies it and fills the
// defaults noted below; it never changes afterwards.
struct Config {
  // Policy engine installed at construction; SetEngine replaces it later. May be absent.
  policy::EnginePtr Engine;
  // Every data-plane event is written here with Emit. Required.
  std::shared_ptr<events::Sink> Sink;
  // Authenticates every data-plane request. Default: an authenticator that refuses everyone
  // (logged once as a warning by New).
  std::shared_ptr<auth::Authenticator> Auth;
  // Told of every data-plane event right before its Emit. May be absent.
  std::shared_ptr<Recorder> Metrics;
  // Lets the egress guard admit internal and private destinations (browser URLs, proxy connects).
  bool AllowInternalEgress = false;
  // Skips the prompt-injection scan when signals are gathered.
  bool DisableInjectionScan = false;
  // Canary tokens looked for in every scanned text. Absent: no canary scan.
  std::shared_ptr<canary::Store> Canary;
  // Session taint tracking. Absent: every tracker operation does nothing and reports an empty state.
  std::shared_ptr<trifecta::Tracker> Trifecta;
  // Scrubs vault secrets out of scanned texts and answers and resolves placeholders in forwarded
  // bodies. Absent: none of that.
  std::shared_ptr<cloaking::Vault> Cloak;
  // Holds escalated actions for an approver. Absent: an escalation is denied at once.
  std::shared_ptr<quellor::Escalator> Escalator;
  // Base URLs of the model API, the MCP server and the agent-memory backend; empty when not set.
  std::string ModelUpstream;
  std::string MCPUpstream;
  std::string MemoryUpstream;
  // Brokered credential per surface kind ("model", "mcp", "memory", ...).
  std::map<std::string, Credential, std::less<>> UpstreamCredentials;
  // The agent's own data-plane credential travels in "Authorization" (token and JWT modes), so
  // forwarding never takes that header for an upstream credential.
  bool AuthUsesAuthorizationHeader = false;
  // Manifest policy installed at construction when present.
  std::shared_ptr<const policy::ManifestPolicy> ManifestPolicy;
  // Tenant of events, canary scans and manifest look-ups while no tenant override is set.
  std::string TenantID;
  // Client of every upstream call. Default: a new client with an overall time-out of 30 seconds,
  // running on an I/O thread of its own.
  std::shared_ptr<net::Client> Client;
  // Told of every change of the model connection: (provider, base URL, key), three empty strings
  // when the connection was cleared. Runs on the task that called SetConnection. May be absent.
  std::function<void(const std::string& provider, const std::string& base_url,
                     const std::string& api_key)>
      OnConnectionChange;
  // Every log line of the data plane; must outlive the enforcer. Default: the process-wide logger
  // (base::DefaultLogger).
  base::Logger* Logger = nullptr;
  // Attach signed decision receipts to replies; needs ReceiptSigningKey too.
  bool SignReceipts = false;
  // Key that signs the receipts. May be absent.
  std::optional<crypto::Ed25519PrivateKey> ReceiptSigningKey;
  // Time source of start times, timestamps and latencies. Default: base::Now.
  std::function<base::Time()> now;
  // Source of event ids, generated trace ids and the boot id. Default: base::NewID (16 random
  // bytes as 32 lower-case hex digits, "id-error" when the random source fails).
  std::function<std::string()> newID;
};

// connInfo is the model connection set at run time. Never modified once installed.
struct connInfo {
  std::string Provider;  // such as "anthropic"
  std::string BaseURL;
  std::string APIKey;  // may be empty
};

// ConnectionView is what Connection shows of the model connection: never the key itself.
struct ConnectionView {
  std::string Provider;
  std::string BaseURL;
  bool HasKey = false;
  bool operator==(const ConnectionView&) const = default;
};

// Quellor is the data-plane enforcer. Thread-safe: it has no lock of its own; its configuration is
// read-only after New and its live state is swapped atomically.
class Quellor {
 public:
  // New completes `cfg` (defaults above; the boot id is the first id drawn from `newID`) and
  // installs Engine and ManifestPolicy. Never fails.
  static std::shared_ptr<Quellor> New(Config cfg);

  Quellor(const Quellor&) = delete;
  Quellor& operator=(const Quellor&) = delete;

  // SetEngine installs `engine` (absence included); every request started afterwards uses it.
  void SetEngine(policy::EnginePtr engine);
  // SetConnection replaces the model connection, or clears it when `base_url` is empty. An empty
  // `api_key` keeps the installed connection's key. Then tells OnConnectionChange of the key
  // actually installed (three empty strings after a clear). Two concurrent calls end with the
  // last installation.
  void SetConnection(const std::string& provider, const std::string& base_url,
                     const std::string& api_key);
  // Connection returns the provider, base URL and whether a key is set; all empty when none is.
  ConnectionView Connection() const;
  // Ready is true once an engine is installed.
  bool Ready() const;
  // SetManifestPolicy installs the manifest policy; an absent value clears it.
  void SetManifestPolicy(std::shared_ptr<const policy::ManifestPolicy> policy);
  // SetTenantID installs `id` as the tenant override; the configured TenantID is then not used.
  void SetTenantID(const std::string& id);
  // SetURLReputation installs the URL-reputation store (absent clears it).
  void SetURLReputation(std::shared_ptr<const urlrep::Store> store);
  // ReceiptPublicKey returns the public half of ReceiptSigningKey when one is configured, whether
  // or not SignReceipts is set.
  std::optional<crypto::Ed25519PublicKeyBytes> ReceiptPublicKey() const;
  // Handler returns the data plane's multiplexer (routes.cpp): "/healthz" (200 "ok" on every
  // method, nothing authenticated or recorded) and one route per surface, each running the
  // request pipeline on every method; any other path gets the router's 404. The routes are built
  // from the configuration as it stands now. The enforcer must outlive the handler.
  net::Handler Handler() const;

  // The forward proxy's decider and credential check (proxy_decider.cpp).
  //
  // AuthorizeConnection judges one connection the proxy is about to make: the network guard
  // first (a blocked destination is refused and recorded as a fail-closed "netguard" denial),
  // then the policy on a "tool_call" to the connection target (the host, ":" and the port unless
  // it is 0). The event is recorded; an allowed ("allow" or "redact") connection marks the
  // session's taint legs. An event that cannot be recorded refuses the connection unless the
  // policy fails open; "escalate" refuses it, no approver is asked. `ctx` is not consulted.
  proxyd::Decision AuthorizeConnection(const net::Cancellation& ctx,
                                       const proxyd::Request& request) const;
  // ProxyVerify checks one agent credential: (principal, accepted).
  using ProxyVerify =
      std::function<boost::asio::awaitable<std::pair<std::string, bool>>(std::string credential)>;
  // ProxyAuthenticator is the proxy's Authenticator over `verify`: (session, credential) ->
  // (principal, the session as the client named it, true). Refuses an empty session or
  // credential and a missing `verify` without calling it, and a credential `verify` refuses or
  // accepts with an empty principal.
  static std::shared_ptr<proxyd::Authenticator> ProxyAuthenticator(ProxyVerify verify);
  // ProxyDecider is `q` as the proxy's Decider (its AuthorizeConnection); it keeps `q` alive.
  static std::shared_ptr<proxyd::Decider> ProxyDecider(std::shared_ptr<const Quellor> q);

  // The rest serves the data plane's own files (pipeline, gates, decider) and its tests.

  // cfg is the configuration as New completed it.
  const Config& cfg() const { return cfg_; }
  // bootID is the id drawn once at construction.
  const std::string& bootID() const { return boot_id_; }
  // currentEngine is the installed engine (may be absent).
  policy::EnginePtr currentEngine() const;
  // currentManifestPolicy is the installed manifest policy (may be absent).
  std::shared_ptr<const policy::ManifestPolicy> currentManifestPolicy() const;
  // currentConnection is the installed model connection, key included (absent when none).
  std::shared_ptr<const connInfo> currentConnection() const;
  // currentURLReputation is the installed URL-reputation store (may be absent).
  std::shared_ptr<const urlrep::Store> currentURLReputation() const;
  // tenantFor is the tenant override when set, else the configured TenantID.
  std::string tenantFor() const;
  // observe hands `event` to the configured Recorder; nothing without one.
  void observe(const events::Event& event) const;
  // sessionOf is the request's session: "X-Korvane-Session-Id", else "X-Session-Id", else
  // principal + "@" + the boot id. Header names match in any case; an empty header is absent.
  std::string sessionOf(const net::Request& request, std::string_view principal) const;
  // traceOf is the request's "X-Trace-Id" header when non-empty, else a new id from `new_id`.
  static std::string traceOf(const net::Request& request,
                             const std::function<std::string()>& new_id);

 private:
  explicit Quellor(Config cfg, std::string boot_id);

  const Config cfg_;
  const std::string boot_id_;
  Snapshot<policy::Engine> engine_;
  Snapshot<connInfo> conn_;
  Snapshot<policy::ManifestPolicy> manifest_policy_;
  Snapshot<std::string> tenant_override_;
  Snapshot<urlrep::Store> urlrep_;
};

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_QUELLOR_H_
