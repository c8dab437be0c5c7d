/*
 * Brings a node up from its command-line settings, serves until SIGINT or SIGTERM arrives, then
 * takes it down in order. The stages run on one thread and build on each other: settings lead to
 * the policy store and its first engine, then to the event sinks, the identity checks, the data
 * plane and finally the listening servers. The data plane is the hub: later stages attach URL
 * reputation, a saved model connection and policy updates to it, and the admin server and forward
 * proxy are built around it. A component that needs an orderly stop registers a step as it is
 * created, so the order of the stages also fixes the order of the teardown. Most set-up failures
 * are fatal, while a failed checkpoint or Redis hydrate is only logged.
 */
#include "cmd/quellor/daemon.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auditlog/checkpoint.h"
#include "auth/auth.h"
#include "auth/jwt.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "canary/canary.h"
#include "cloaking/vault.h"
#include "cloud/salt.h"
#include "cmd/quellor/admin.h"
#include "cmd/quellor/builders.h"
#include "cmd/quellor/callbacks.h"
#include "cmd/quellor/config.h"
#include "cmd/quellor/managed.h"
#include "cmd/quellor/operator_tasks.h"
#include "cmd/quellor/dashboard_cmd.h"
#include "cmd/quellor/signals.h"
#include "connectors/registry.h"
#include "control/control.h"
#include "control/suggestions.h"
#include "db/redis.h"
#include "escalation/escalation.h"
#include "events/sink.h"
#include "metrics/metrics.h"
#include "net/client.h"
#include "net/executor.h"
#include "net/server.h"
#include "policy/policy.h"
#include "policystore/store.h"
#include "proxyd/proxyd.h"
#include "quellor/quellor.h"
#include "transport/transport.h"
#include "trifecta/mem_store.h"
#include "trifecta/redis_store.h"
#include "trifecta/trifecta.h"
#include "urlrep/urlrep.h"

namespace korvane::cmd {
namespace {

// This also limits how far back the traffic-suggestion timer and the control API can see, since
// both read the ring. At 100 events a second, 2000 entries cover about 20 seconds, however long
// the configured suggestion window is.
constexpr int kRingCapacity = 2000;
constexpr int kCanaryCap = 10000;
constexpr int kTaintSessionCap = 10000;
// Hydrating happens on the start-up thread before any server listens, so this bounds how long an
// unresponsive Redis can delay the node.
constexpr auto kHydrateLimit = std::chrono::seconds(5);
constexpr auto kDataPlaneDrain = std::chrono::seconds(10);
constexpr auto kHeaderReadLimit = std::chrono::seconds(10);

// The implicit conversion compiles only where the steady clock ticks at least as finely as a
// nanosecond; a coarser clock would need an explicit duration_cast. A setting of 30 s passes
// through as 30,000,000,000 ns with nothing rounded.
std::chrono::steady_clock::duration toChrono(base::Duration d) {
  return std::chrono::nanoseconds(d.Nanoseconds());
}

// The shutdown steps registered during start-up; they run last registered first.
class ShutdownSteps {
 public:
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Steps registered as A, B, C run as C, B, A, so a component stops before the ones it was built
  // on. A step must not call Register, because growing the vector would invalidate the iterator in
  // use here. Clearing at the end makes a second Run do nothing and releases whatever the steps
  // captured.
  void Run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

// No path here reaches a return statement: a normal stop leaves through std::_Exit at the bottom.
// Locals captured by reference or handed to background threads, such as cfg, logger and the store,
// therefore stay alive for as long as those threads run. The code after each fatalf dereferences
// the result just tested, so it depends on fatalf not returning.
int runDaemon(const std::vector<std::string>& args) {
  // A write to a closed socket or pipe fails with EPIPE rather than ending the node; the children
  // the node starts get every signal back at its default (see signals.h).
  ignoreSIGPIPE();

  // 1. Settings.
  config cfg = loadConfig(args);
  // 2. Logger.
  base::Logger& logger = base::DefaultLogger();
  // This changes cfg in place and must come before the checkpoint and traffic timers are started,
  // as both treat a period they cannot use as fatal. Each returned warning is logged, not treated
  // as an error.
  for (const std::string& warning : fixTimerPeriods(cfg)) logger.Print(warning);

  // 3. State directories.
  if (auto st = ensureConfigDirs(cfg); !st) {
    fatalf(logger, "initialize durable state directories: %v", st.error());
  }

  // 4. Mode and seed policy.
  const bool managed = !cfg.controlPlaneURL.empty();
  std::string seed;
  // Managed mode is tested first, so a policy path given to a managed node does not become the
  // seed. Without a control plane, the authored file is used if one is named, otherwise the
  // Recommended policy. An unreadable file is fatal and does not fall back to Recommended, which
  // would enforce rules the operator did not choose.
  if (managed) {
    seed = std::string(kManagedBootstrapPolicy);
    logger.Print(
        "MANAGED MODE: will enroll with control plane; bootstrapping FAIL-CLOSED (deny all) until "
        "first policy sync");
  } else if (!cfg.policyPath.empty()) {
    auto text = base::ReadFile(cfg.policyPath);
    if (!text) fatalf(logger, "read seed policy %s: %v", cfg.policyPath, text.error());
    seed = std::move(*text);
  } else {
    auto text = recommendedSeedPolicy();
    if (!text) fatalf(logger, "build Recommended first-boot policy: %v", text.error());
    seed = std::move(*text);
    logger.Print("no authored policy configured: seeding the durable policy store from Recommended");
  }

  // 5. Grants.
  policy::Grants grants;
  if (!cfg.grantsPath.empty()) {
    auto loaded = policy::LoadGrants(cfg.grantsPath);
    if (!loaded) fatalf(logger, "grants load failed: %v", loaded.error());
    grants = std::move(*loaded);
  }
  // Counted now because grants is moved into the store just below and must not be read after that;
  // the log line further down needs the number.
  const std::size_t grant_principals = grants.Principals().size();

  // 6. Policy store and the initial engine.
  auto opened = policystore::Store::Open(cfg.policyStoreDir, seed, std::move(grants));
  if (!opened) fatalf(logger, "policy store init failed: %v", opened.error());
  std::shared_ptr<policystore::Store> store(std::move(opened->store));
  const bool seeded_now = opened->seeded;
  // The version is read before the engine: should a commit land in between (nothing commits yet),
  // the installer would only ever hold an older version, which the next install replaces.
  const std::int64_t initial_version = store->CurrentVersion();
  auto initial_engine = store->CurrentEngine();
  if (!initial_engine) fatalf(logger, "compile current policy: %v", initial_engine.error());
  logger.Printf("policy store %s at v%d (policy %q)", cfg.policyStoreDir, store->CurrentVersion(),
                (*initial_engine)->PolicyID());
  if (grant_principals > 0) {
    logger.Printf("least-privilege grants overlay for %d principal(s)", grant_principals);
  }

  // 7. The banner when an explicit -policy differs from what the store enforces.
  if (std::string banner = policyIgnoredWarning(
          managed, cfg.policyExplicit, seeded_now, cfg.policyPath, cfg.policyStoreDir, seed,
          store->CurrentYAML(), (*initial_engine)->PolicyID(), store->CurrentVersion());
      !banner.empty()) {
    logger.Print(banner);
  }

  // Declared ahead of the first sink, so that closing the sinks is the first step registered and
  // thus the last one run. Anything that can still emit events should register after that step.
  ShutdownSteps shutdown;

  // 8. Durable sinks.
  auto sinks = buildSink(cfg, logger);
  if (!sinks) fatalf(logger, "event sink init failed: %v", sinks.error());
  // The last step: the sinks close, and then, with no event left to come, the closing checkpoint
  // (set at stage 10) signs the log as it stands, so that a log cut back after the stop fails
  // verification instead of passing on an older checkpoint.
  std::function<void()> closing_checkpoint;
  // The checkpoint function is captured by reference because it is still empty here and is
  // assigned only in stage 10. A copy would stay empty and the closing signature would be skipped
  // without a word. The reference is valid since the steps run inside this function.
  shutdown.Register([close = sinks->close, &closing_checkpoint] {
    close();
    if (closing_checkpoint) closing_checkpoint();
  });

  // 9. Audit signing key and checkpoint path.
  std::optional<crypto::Ed25519PrivateKey> signing_key;
  std::optional<crypto::Ed25519PublicKeyBytes> audit_public_key;
  // A null chain means the sinks offer nothing to sign, so checkpoints stay off whatever the flag
  // says.
  const bool checkpoints_on = sinks->chain != nullptr && !cfg.noAuditCheckpoints;
  // Signed receipts need the key even when checkpoints are off, so either feature loads it. With
  // neither, both optionals stay empty and are handed on that way to the data plane and the
  // control API.
  if (checkpoints_on || cfg.signReceipts) {
    auto key = auditlog::LoadOrCreateSigningKey(cfg.auditSigningKeyFile);
    if (!key) fatalf(logger, "audit signing key: %v", key.error());
    signing_key = std::move(*key);
    audit_public_key = signing_key->PublicKey();
  }
  // An event log at "events.jsonl" gives "events.jsonl.checkpoints.jsonl". An empty log path has
  // to stay empty, since appending to it would yield a stray ".checkpoints.jsonl" in the working
  // directory.
  const std::string checkpoint_path =
      cfg.eventLogPath.empty() ? std::string() : cfg.eventLogPath + ".checkpoints.jsonl";

  // 10. Boot checkpoint and the checkpoint timer.
  if (checkpoints_on) {
    auditlog::Checkpoint boot;
    // A failure to write this checkpoint is logged and start-up goes on, unlike a failure to load
    // the key, which is fatal. The timer below is still started and can sign later.
    if (auto st = auditlog::CreateSignedCheckpoint(*sinks->chain, checkpoint_path, *signing_key,
                                                   cfg.nodeName, base::Now(), boot);
        !st) {
      logger.Printf("korvane: audit checkpoint (boot): %v", st.error());
    }
    // The chain pointer, path, key and node name are captured by value, so the function does not
    // depend on this block's scope. Only the logger is held by reference.
    closing_checkpoint = [chain = sinks->chain, checkpoint_path, key = *signing_key,
                          key_id = cfg.nodeName, &logger] {
      auditlog::Checkpoint last;
      if (auto st = auditlog::CreateSignedCheckpoint(*chain, checkpoint_path, key, key_id,
                                                     base::Now(), last);
          !st) {
        logger.Printf("korvane: audit checkpoint (shutdown): %v", st.error());
      }
    };
    auto timer = startCheckpointTimer(cfg.auditCheckpointInterval, sinks->chain, checkpoint_path,
                                      *signing_key, cfg, logger);
    // The period was made positive by fixTimerPeriods, so the timer always starts.
    if (!timer) fatalf(logger, "audit checkpoint timer: %v", timer.error());
    logger.Printf("korvane: signed audit checkpoints ENABLED (every %s, key=%s, checkpoints=%s)",
                  cfg.auditCheckpointInterval.String(), cfg.auditSigningKeyFile, checkpoint_path);
    // Held in a shared_ptr because the shutdown step is a std::function, which requires a copyable
    // callable; a lambda owning a move-only pointer would not compile. The traffic timer is
    // handled the same way.
    std::shared_ptr<PeriodicTask> checkpoint_timer(std::move(*timer));
    shutdown.Register([checkpoint_timer] { checkpoint_timer->Stop(); });
  }

  // 11. The ring of recent events and the outer sink.
  std::shared_ptr<events::RingSink> ring = events::NewRingSink(kRingCapacity);
  // The data plane and the control API both write to this sink, so one event reaches the durable
  // log and the in-memory ring together. Readers of recent activity take it from the ring and
  // leave the log file alone.
  std::shared_ptr<events::MultiSink> outer = events::NewMultiSink({sinks->durable, ring});

  // 12. The node's own agent token, in token mode without an operator-supplied token list.
  const std::string agent_token_list = cfg.agentTokenFile + std::string(kAgentTokenListSuffix);
  // An operator-supplied token list switches this off entirely. Otherwise the token is loaded or
  // created, written out as a list file, and that file's path is put into cfg.authTokens. This has
  // to precede buildAuth, which reads cfg and so treats the generated list like a supplied one.
  if (cfg.authMode == "token" && cfg.authTokens.empty()) {
    auto token = loadOrCreateLocalToken(cfg.agentTokenFile);
    if (!token) fatalf(logger, "agent token init failed: %v", token.error());
    if (auto st = writeAgentTokenList(agent_token_list, *token); !st) {
      fatalf(logger, "agent token file write failed: %v", st.error());
    }
    cfg.authTokens = agent_token_list;
    logger.Printf(
        "agent token: auto-generated and saved to %s \xE2\x80\x94 copy this token to your agent's "
        "Authorization: Bearer header (shown in the dashboard under Settings \xE2\x86\x92 Agent "
        "Token)",
        absolutePath(cfg.agentTokenFile));
  }
  // Comparing paths shows whether the node's own list is in force: with a list the operator placed
  // elsewhere the two differ and the message is left out.
  if (managed && cfg.authMode == "token" && cfg.authTokens == agent_token_list) {
    logger.Print(
        "managed node: using auto-generated agent token for spoofproof identity \xE2\x80\x94 no "
        "manual token setup needed");
  }

  // 13. The agent authenticator.
  auto agent_auth = buildAuth(cfg, logger);
  if (!agent_auth) fatalf(logger, "auth init failed: %v", agent_auth.error());
  logger.Printf("authentication mode: %s", std::string((*agent_auth)->Mode()));

  // 14. Operator openness.
  const bool console_open = cfg.operatorOpen;

  // 15. The escalation manager.
  std::shared_ptr<escalation::Manager> manager;
  net::Handler approver_handler;
  // A managed node without approver tokens gets no manager, and the data plane and status handler
  // then receive a null one. A standalone node always has a manager; approver_handler is set only
  // when approver tokens exist, and otherwise approvals go through the operator console.
  if (!managed || !cfg.approverTokens.empty()) {
    manager = escalation::NewManager(cfg.escalationTimeout, newID);
    if (!cfg.approverTokens.empty()) {
      auto approvers = auth::LoadTokenAuthenticator(cfg.approverTokens);
      if (!approvers) fatalf(logger, "approver auth init failed: %v", approvers.error());
      approver_handler = manager->AdminHandler(*approvers);
      logger.Printf("escalate-to-human enabled (separate approver auth; hold timeout %s)",
                    cfg.escalationTimeout.String());
    } else {
      logger.Printf("escalate-to-human enabled (operator console approves; hold timeout %s)",
                    cfg.escalationTimeout.String());
      if (console_open) {
        logger.Print(
            "escalation approval rides the open admin console \xE2\x80\x94 no operator auth is "
            "configured, so any local process can approve a held action, and the approver is "
            "recorded as \"local-operator\"");
      }
    }
  }

  // 16. Metrics.
  std::shared_ptr<metrics::Metrics> registry = metrics::New();

  // 17. The connection-persistence hook.
  ConnectionHook persist;
  // Without a connection file the hook stays empty and the data plane is given it in that state,
  // so a model connection set at run time is not written to disk.
  if (!cfg.connectionFile.empty()) persist = persistConnection(cfg, logger);

  // 18. Brokered credentials.
  auto credentials = parseUpstreamCredentials(cfg);
  if (!credentials) fatalf(logger, "invalid brokered credential: %v", credentials.error());
  // Only the kind of each credential is logged; the credential itself must stay out of this line.
  for (const auto& [kind, credential] : *credentials) {
    logger.Printf("brokering %s upstream credential (the agent never holds it)", kind);
  }

  // 19. Manifests (fatal lines inside).
  Manifests manifests = buildManifests(cfg, logger);

  // 20. Canaries.
  std::shared_ptr<canary::Store> canaries;
  // An empty list leaves canaries null, and that null goes to the data plane. Otherwise each label
  // gets one token under the node's tenant. The values are logged because the operator has to copy
  // them into the named records, and a single failed mint stops the start.
  if (std::vector<std::string> labels = splitList(cfg.canarySeeds); !labels.empty()) {
    canary::Options options;
    options.MaxTokens = kCanaryCap;
    canaries = std::make_shared<canary::Store>(options);
    logger.Printf("korvane: minted %d honeytoken(s) \xE2\x80\x94 seed each into the named record:",
                  labels.size());
    for (const std::string& label : labels) {
      auto token = canaries->Mint(cfg.tenantID, label, "", "");
      if (!token) fatalf(logger, "korvane: canary: %v", token.error());
      logger.Printf("korvane:   %-28s %s", label, token->Value);
    }
  }

  // 21. Taint tracking.
  std::shared_ptr<trifecta::Tracker> tracker;
  if (cfg.trifectaEnabled) {
    trifecta::MemOptions mem_options;
    // Anything below one nanosecond, meaning zero or a negative setting, becomes 30 minutes here.
    // A setting of 0 gives 30 minutes, while 1 ns or 2 hours is kept as given.
    mem_options.TTL = cfg.trifectaTTL < base::kNanosecond ? 30 * base::kMinute : cfg.trifectaTTL;
    mem_options.MaxSessions = kTaintSessionCap;
    mem_options.Logger = &logger;
    std::shared_ptr<trifecta::MemStore> local = trifecta::NewMemStore(mem_options);
    // The local store is the default and is replaced only in the Redis branch, where it also
    // becomes the local half of the replicated store. The tracker sees just the common Store type
    // and need not know which one it has.
    std::shared_ptr<trifecta::Store> taint_store = local;
    if (!cfg.trifectaRedisAddr.empty()) {
      auto parsed = db::ParseRedisURL(cfg.trifectaRedisAddr);
      if (!parsed) fatalf(logger, "korvane: trifecta redis address %q: %v", cfg.trifectaRedisAddr, parsed.error());
      db::RedisOptions redis_options = *parsed;
      std::shared_ptr<db::Client> redis(db::Client::Open(redis_options));
      trifecta::RedisConfig redis_config;
      redis_config.Tenant = cfg.tenantID;
      redis_config.TTL = cfg.trifectaTTL;
      redis_config.WriteBufferSize = 0;
      redis_config.Logger = &logger;
      std::shared_ptr<trifecta::RedisStore> replicated(
          trifecta::NewRedisStore(redis, redis_options, local, redis_config));
      shutdown.Register([replicated] { replicated->Close(); });
      shutdown.Register([redis, &logger] {
        if (auto st = redis->Close(); !st) {
          logger.Printf("korvane: trifecta redis client close: %v", st.error());
        }
      });
      // A failed or timed-out hydrate is not fatal, and the replicated store is still installed
      // below. A node can therefore start while Redis is down, but without the session state other
      // replicas have recorded. A malformed Redis address, in contrast, stops the start above.
      if (auto st = replicated->Hydrate(db::Deadline(kHydrateLimit)); !st) {
        logger.Printf("korvane: trifecta redis hydrate: %v (continuing with local-only state)",
                      st.error());
      }
      logger.Printf(
          "korvane: lethal-trifecta tracking ENABLED, Redis-backed at %s (tenant=%q) \xE2\x80\x94 "
          "cross-replica session state sharing is on",
          cfg.trifectaRedisAddr, cfg.tenantID);
      taint_store = replicated;
    }
    trifecta::Config tracker_config;
    tracker_config.EgressTools = splitList(cfg.trifectaEgressTools);
    tracker_config.TrustedRetrievalOrigins = splitList(cfg.trifectaTrustedHosts);
    tracker_config.InjectionArmMin = 0.5;
    tracker = trifecta::NewTracker(taint_store, tracker_config);
    if (cfg.trifectaRedisAddr.empty()) {
      logger.Printf(
          "korvane: lethal-trifecta tracking ENABLED (ttl=%s, single-process only \xE2\x80\x94 set "
          "-trifecta-redis-addr to share state across replicas)",
          cfg.trifectaTTL.String());
    }
  }

  // 22. The vault.
  std::shared_ptr<cloaking::Vault> vault;
  // With cloaking off the vault stays null. With it on, the vault goes to the data plane even when
  // it holds no secrets; the count decides only whether the line is logged.
  if (!cfg.noCloak) {
    auto opened_vault = cloaking::Vault::Open(cfg.cloakStore, cfg.cloakKey);
    if (!opened_vault) fatalf(logger, "korvane: cloak vault: %v", opened_vault.error());
    vault = std::move(*opened_vault);
    if (std::size_t n = vault->List().size(); n > 0) {
      logger.Printf("korvane: credential cloaking ENABLED (%d secret(s) registered, store=%s)", n,
                    cfg.cloakStore);
    }
  }

  // The I/O threads serve every server and run the data plane's upstream calls.
  net::Executor executor;
  executor.Start();

  // 23. The data plane.
  quellor::Config qcfg;
  // This is only the starting engine. Later commits are meant to replace it through the installer
  // of stage 26, so code needing the current policy should ask the store or the data plane and not
  // keep this pointer.
  qcfg.Engine = *initial_engine;
  qcfg.Sink = outer;
  qcfg.Auth = *agent_auth;
  qcfg.Metrics = registry;
  qcfg.AllowInternalEgress = cfg.allowInternalEgress;
  qcfg.DisableInjectionScan = cfg.noInjectionScan;
  qcfg.Canary = canaries;
  qcfg.Trifecta = tracker;
  qcfg.Cloak = vault;
  qcfg.Escalator = manager;
  qcfg.ModelUpstream = cfg.modelUpstream;
  qcfg.MCPUpstream = cfg.mcpUpstream;
  qcfg.MemoryUpstream = cfg.memoryUpstream;
  qcfg.UpstreamCredentials = *credentials;
  // Token and JWT modes carry the agent's own identity in the Authorization header, so the data
  // plane must know that the header is already taken when it handles upstream credentials.
  qcfg.AuthUsesAuthorizationHeader = cfg.authMode == "token" || cfg.authMode == "jwt";
  qcfg.ManifestPolicy = manifests.policy;
  qcfg.TenantID = cfg.tenantID;
  {
    net::ClientOptions client_options = net::UpstreamClientOptions(toChrono(cfg.upstreamTimeout));
    // Both limits have to be cleared. Clearing only the overall one would leave the idle limit of
    // event streams in force, and a quiet stream could still be cut off.
    if (cfg.upstreamTimeout <= base::Duration(0)) {
      // Zero or below: no time-out on forwarded requests.
      client_options.timeout = {};
      client_options.event_stream_idle_timeout = {};
    }
    qcfg.Client = std::make_shared<net::Client>(executor.Get(), client_options);
  }
  qcfg.OnConnectionChange = persist;
  qcfg.Logger = &logger;
  qcfg.SignReceipts = cfg.signReceipts;
  qcfg.ReceiptSigningKey = signing_key;
  // The configuration is moved in and must not be read afterwards. Later stages change the data
  // plane through its setters.
  std::shared_ptr<quellor::Quellor> data_plane = quellor::Quellor::New(std::move(qcfg));
  if (cfg.signReceipts) {
    logger.Print(
        "korvane: signed decision receipts ENABLED (X-Korvane-Receipt header; trust document at "
        "/status/receipts-trust.json)");
  }

  // 24. URL reputation.
  {
    std::vector<std::string> brands = splitList(cfg.urlProtectedBrands);
    std::vector<urlrep::Option> options;
    // The test is on the raw setting, so a non-empty string counts as a custom list even if it
    // splits into few or no names. There are three outcomes: a snapshot builds the store from its
    // indicators plus any brands, brands alone build one on an empty snapshot, and with neither
    // the data plane is left as constructed.
    if (!cfg.urlProtectedBrands.empty()) options.push_back(urlrep::WithProtectedBrands(brands));
    if (!cfg.urlRepSnapshot.empty()) {
      auto snapshot = urlrep::LoadSnapshot(cfg.urlRepSnapshot);
      if (!snapshot) fatalf(logger, "korvane: url-reputation snapshot: %v", snapshot.error());
      auto reputation = urlrep::NewStore(*snapshot, options);
      data_plane->SetURLReputation(reputation);
      logger.Printf("korvane: url reputation loaded: %d indicators, snapshot %s",
                    urlrep::Len(reputation.get()), urlrep::SnapshotID(reputation.get()));
    } else if (!cfg.urlProtectedBrands.empty()) {
      data_plane->SetURLReputation(urlrep::NewStore(urlrep::Snapshot{}, options));
    }
    if (!cfg.urlProtectedBrands.empty()) {
      logger.Printf(
          "korvane: url-reputation heuristics using custom protected-brand list (%d entries)",
          brands.size());
    }
  }

  // 25. The persisted model connection (written back at once, sealed, by the hook of stage 17).
  if (!cfg.connectionFile.empty()) {
    // A file that yields no connection is passed over without a message and start-up goes on. The
    // logged address goes through redactedURL, and for the key only its presence is shown.
    if (auto conn = readConnectionFile(cfg.connectionFile, connectionKeyPath(cfg.connectionFile))) {
      data_plane->SetConnection(conn->provider, conn->base_url, conn->api_key);
      logger.Printf("loaded persisted model connection: provider=%q upstream=%q key=%v",
                    conn->provider, redactedURL(conn->base_url), conn->had_key);
    }
  }

  // 26. The policy-change callback: every commit from here on reaches the data plane.
  auto installer = std::make_shared<EngineInstaller>(data_plane, logger, initial_version);
  // Must come before the managed sync, the control API and the SIGHUP watcher, which are all
  // handed the store. A commit made before this line would be stored without reaching the data
  // plane. Starting from initial_version gives the installer a baseline for telling newer engines
  // from older ones.
  store->SetOnChange(installer->Callback());

  // 27. The managed-mode client and loop.
  if (managed) {
    auto salt = cloud::LoadOrCreateSalt(cfg.saltFile);
    if (!salt) fatalf(logger, "salt init: %v", salt.error());
    std::shared_ptr<cloud::Client> control_plane =
        cloud::NewClient(cfg.controlPlaneURL, cfg.enrollmentToken, managedNodeName(cfg.nodeName),
                         std::move(*salt));
    // Policies fetched by the sync go into the store and reach the data plane through the callback
    // just installed. No shutdown step is registered for it, so it runs until the process ends.
    startManagedSync(control_plane, store, ring, data_plane, cfg, logger);
  }

  // 28. The operator authenticator.
  std::shared_ptr<auth::Authenticator> operator_auth;
  // The order sets precedence: open access wins over a JWKS URL, which wins over a token file, and
  // the generated local token is the fallback. With both a JWKS URL and a token file set, the
  // token file is not read. Every branch sets operator_auth or ends the process, so the handlers
  // below never get a null one.
  if (console_open) {
    operator_auth = std::make_shared<openOperatorAuth>();
    logger.Print(
        "admin console: no operator auth configured \xE2\x80\x94 set -operator-tokens or "
        "-operator-jwks-url to require a credential");
  } else if (!cfg.operatorJWKSURL.empty()) {
    auto jwks = auth::NewJWKSAuthenticator(cfg.operatorJWKSURL, cfg.operatorJWTIssuer,
                                           cfg.operatorJWTAudience, "sub");
    if (!jwks) fatalf(logger, "operator JWKS auth init failed: %v", jwks.error());
    operator_auth = *jwks;
    logger.Printf("control surface operator auth: JWT/JWKS (%s)", cfg.operatorJWKSURL);
  } else if (!cfg.operatorTokens.empty()) {
    auto tokens = auth::LoadTokenAuthenticator(cfg.operatorTokens);
    if (!tokens) fatalf(logger, "operator auth init failed: %v", tokens.error());
    operator_auth = *tokens;
  } else {
    auto token = loadOrCreateLocalToken(cfg.nodeOpTokenFile);
    if (!token) fatalf(logger, "local operator token init failed: %v", token.error());
    operator_auth = auth::NewTokenAuthenticator({{*token, "node-operator"}});
    std::string path = absolutePath(cfg.nodeOpTokenFile);
    logger.Printf(
        "node admin auth: local operator token at %s (read automatically by `quellor connect` run "
        "from this directory; from elsewhere pass -token-file %s or -token)",
        path, path);
  }

  // 29. The connection API.
  net::Handler connection_api =
      connectionHandler(operator_auth, *data_plane, cfg.agentTokenFile, logger);

  // 30. The control API (standalone only), with the suggestion queue, the prober runner, the
  // connector registry and the traffic-suggestion timer.
  net::Handler control_api;
  // In managed mode this whole block is skipped and control_api stays empty, so policy changes
  // come from the control plane and not from a local operator. The queue, prober, connector
  // registry and traffic timer then do not exist either.
  if (!managed) {
    control::Deps control_deps;
    control_deps.Store = store;
    control_deps.Recent = [ring] { return ring->Recent(); };
    control_deps.Audit = outer;
    control_deps.Operator = operator_auth;
    control_deps.Now = [] { return base::Now(); };
    control_deps.NewID = newID;
    control_deps.Escalations = manager;
    control_deps.ManifestStore = control::NewManifestStorer(manifests.store);
    control_deps.ManifestPolicy = manifests.policy;
    control_deps.ManifestVerifyKey = manifests.key;
    control_deps.TenantID = cfg.tenantID;
    control_deps.AuditLogPath = cfg.eventLogPath;
    control_deps.AuditCheckpointPath = checkpoint_path;
    control_deps.AuditPublicKey = audit_public_key;
    std::shared_ptr<control::Queue> queue = control::NewQueue();
    // Suggestions saved earlier are loaded before the handler and the timer get the queue, so both
    // start from the full list and the count logged below includes them.
    queue->LoadArtifacts(cfg.suggestionsDir);
    control_deps.Queue = queue;
    if (!cfg.proberCommand.empty()) {
      auto prober =
          std::make_shared<ProberRunner>(cfg.proberCommand, queue, cfg.suggestionsDir, logger);
      // The API and the shutdown step share one runner, so a stop reaches the same run that was
      // started from the dashboard. Without a prober command, RunTests stays unset.
      control_deps.RunTests = [prober](net::Cancellation cancel) { return prober->Run(cancel); };
      logger.Print("in-dashboard adversarial testing enabled (prober-command set)");
      // A run in progress must not outlive the node: its whole process group is killed.
      shutdown.Register([prober] { prober->Shutdown(); });
    }
    {
      // Beside the policy, whose "connector:" rules say which connectors are off.
      const std::string connectors_dir =
          (std::filesystem::path(cfg.policyStoreDir) / "connectors").string();
      // This name hides the metrics registry of stage 16. The surrounding braces end its scope, so
      // that registry->Handler() in stage 33 means the metrics again; removing them would clash
      // with the handler's needs only if this variable were moved outward.
      auto registry = connectors::NewRegistry(connectors_dir, [] { return base::Now(); }, &logger);
      if (!registry) {
        fatalf(logger, "connector attestation registry init failed: %v", registry.error());
      }
      control_deps.Connectors = *registry;
    }
    control_api = control::Handler(std::move(control_deps));
    logger.Printf("control surface enabled (%d suggestion(s) queued)",
                  static_cast<int>(queue->List().size()));
    if (!cfg.noTrafficSuggestions) {
      auto timer = startTrafficSuggestionTimer(
          cfg.trafficSuggestionInterval, [ring] { return ring->Recent(); }, queue,
          cfg.trafficSuggestionMinDenies, cfg.trafficSuggestionWindow, logger);
      // The period was made positive by fixTimerPeriods, so the timer always starts.
      if (!timer) fatalf(logger, "traffic suggestion timer: %v", timer.error());
      logger.Printf(
          "korvane: traffic-derived rule suggestions ENABLED (every %s, %d+ denials/%s trigger a "
          "suggestion)",
          cfg.trafficSuggestionInterval.String(), cfg.trafficSuggestionMinDenies,
          cfg.trafficSuggestionWindow.String());
      std::shared_ptr<PeriodicTask> traffic_timer(std::move(*timer));
      shutdown.Register([traffic_timer] { traffic_timer->Stop(); });
    }
  }

  // 31. The managed node console.
  net::Handler node_console;
  if (managed) {
    node_console = nodeConsoleHandler(cfg.controlPlaneURL, logger);
    logger.Print(
        "node console enabled (managed mode): set your model key locally at /app/ \xE2\x80\x94 the "
        "key stays in this environment");
    if (cfg.operatorOpen) {
      logger.Print(
          "WARNING node console runs with NO operator auth (-insecure-operator-open) \xE2\x80\x94 "
          "DEV/LOCAL ONLY; the model key can be set with no auth");
    }
  }

  // 32. Admin TLS.
  std::shared_ptr<const net::TlsServerConfig> admin_tls;
  if (cfg.adminTLSSelfSign) {
    auto tls = transport::SelfSignedConfig({"localhost", "127.0.0.1"});
    if (!tls) fatalf(logger, "admin self-signed TLS: %v", tls.error());
    admin_tls = *tls;
    logger.Print(
        "admin/dashboard plane: HTTPS with an EPHEMERAL self-signed cert (browser will warn; use "
        "-admin-tls-cert in production)");
  } else if (!cfg.adminTLSCert.empty() || !cfg.adminTLSKey.empty()) {
    transport::TLSOptions options;
    options.CertFile = cfg.adminTLSCert;
    options.KeyFile = cfg.adminTLSKey;
    auto tls = transport::LoadServerTLS(options);
    if (!tls) fatalf(logger, "admin TLS: %v", tls.error());
    admin_tls = *tls;
    logger.Print("admin/dashboard plane: HTTPS (operator-supplied cert)");
  }

  // From the moment the node answers on a port, SIGINT and SIGTERM stop it in order: the queue is
  // subscribed before the admin server opens, so a stop that comes while the last stages are
  // still being built waits in the queue instead of ending the process with the default action.
  auto stop = SignalQueue::Subscribe({SIGINT, SIGTERM});
  if (!stop) fatalf(logger, "signal: %v", stop.error());

  // 33. The admin server.
  net::Handler status = statusHandler(manager, *store, *data_plane, cfg, buildVersion());
  // Which handlers are set depends on the mode: a managed node has a node console and no control
  // API, a standalone node the reverse, and the approver handler exists only with approver tokens.
  // The connection API is passed in both modes.
  std::shared_ptr<AdminServer> admin(startAdminServer(
      executor.Get(), cfg.adminListen, registry->Handler(), *data_plane, approver_handler, status,
      control_api, connection_api, node_console, admin_tls, logger));
  shutdown.Register([admin] { admin->Shutdown(AdminServer::kShutdownDrain); });

  // 34. The console opener.
  if (cfg.openDashboard) startConsoleOpener(cfg.adminListen, admin_tls != nullptr, logger);

  // 35. Mutual TLS needs all three files.
  if (cfg.authMode == "mtls" &&
      (cfg.tlsCert.empty() || cfg.tlsKey.empty() || cfg.tlsClientCA.empty())) {
    fatal(logger, "auth-mode=mtls requires -tls-cert, -tls-key, and -tls-client-ca");
  }

  // 36. The data-plane server.
  net::ServerOptions data_options;
  data_options.read_header_timeout = kHeaderReadLimit;
  // A request body that stops coming holds no connection or request slot for long.
  data_options.body_stall_timeout = net::kDefaultBodyStallTimeout;
  data_options.body_timeout = net::kDefaultBodyTimeout;
  data_options.idle_timeout = {};
  data_options.write_timeout = {};
  transport::TLSOptions data_tls{cfg.tlsCert, cfg.tlsKey, cfg.tlsClientCA};
  if (data_tls.Enabled()) {
    auto tls = transport::LoadServerTLS(data_tls);
    if (!tls) fatalf(logger, "tls init failed: %v", tls.error());
    data_options.tls = *tls;
  }
  auto data_server = std::make_shared<net::Server>(executor.Get(), data_plane->Handler(),
                                                   data_options);
  if (data_tls.Enabled()) {
    // Logged before the bind, so the line also appears when the port turns out to be taken; the
    // error after it is what counts. The label reads [TLS] without a client CA and [TLS+mTLS] with
    // one.
    logger.Printf("quellor listening on %s [TLS%s] (model->%s, mcp->%s)", cfg.listen,
                  cfg.tlsClientCA.empty() ? "" : "+mTLS", cfg.modelUpstream, cfg.mcpUpstream);
    mustListen(logger, *data_server, cfg.listen);
  } else {
    logger.Printf("quellor listening on %s [PLAINTEXT] (model->%s, mcp->%s)", cfg.listen,
                  cfg.modelUpstream, cfg.mcpUpstream);
    if (auto bound = data_server->Listen(cfg.listen); !bound) {
      fatalf(logger, "server error: %v", bound.error());
    }
  }

  // 37. The SIGHUP watcher.
  auto hup = SignalQueue::Subscribe({SIGHUP});
  if (!hup) fatalf(logger, "signal: %v", hup.error());
  // The watcher is given the same installer as the store's callback, so engines from a reload and
  // from a commit pass through one version check. It starts only after the data plane is
  // listening.
  std::thread watcher = startSighupWatcher(*hup, *store, cfg, logger, installer);
  watcher.detach();  // it ends with the process

  // 38. The forward proxy.
  std::shared_ptr<proxyd::Server> proxy;
  std::shared_ptr<net::Server> proxy_server;
  if (!cfg.proxyListen.empty()) {
    // The proxy checks credentials through the agent authenticator of stage 13 and takes its
    // decisions from the same data plane. An agent therefore has one identity and one policy
    // whether it calls the node directly or goes through the proxy.
    auto verify = newProxyCredentialVerifier(*agent_auth);
    if (!verify) fatalf(logger, "proxy auth: %v", verify.error());
    proxyd::Config pcfg;
    pcfg.Decider = quellor::Quellor::ProxyDecider(data_plane);
    pcfg.Auth = quellor::Quellor::ProxyAuthenticator(*verify);
    pcfg.Logger = &logger;
    auto made = proxyd::Server::New(std::move(pcfg));
    if (!made) fatalf(logger, "proxy: %v", made.error());
    proxy = *made;
    proxy_server =
        std::make_shared<net::Server>(executor.Get(), proxy->Handler(), proxy->ServerOptions());
    if (auto bound = proxy_server->Listen(cfg.proxyListen); !bound) {
      fatalf(logger, "proxy listen %s: %v", cfg.proxyListen, bound.error());
    }
    logger.Printf("korvane: forward proxy on %s (mandatory enforcement; agents need no changes)",
                  cfg.proxyListen);
    shutdown.Register([proxy_server] { proxy_server->Close(); });
  }

  // 39. Wait for SIGINT or SIGTERM; a second one changes nothing.
  (*stop)->Wait();

  // Shutdown.
  logger.Print("shutting down");
  // The data plane drains first, for up to ten seconds, while the sinks and stores are still open,
  // so requests that finish in that time can still record their events.
  data_server->ShutdownAndWait(kDataPlaneDrain);
  // With everything enabled the order is: proxy, admin server, traffic timer, prober, the Redis
  // steps of the taint store, checkpoint timer, and last the sinks with the closing checkpoint.
  shutdown.Run();
  // Requests still in progress and the background tasks end with the process; nothing below may
  // touch the components, so the process ends here without running their destructors.
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace korvane::cmd
