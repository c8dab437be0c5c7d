// callbacks.h: the daemon's own code that runs after start-up outside the servers: the policy
// store's change callback and the SIGHUP watcher (both install engines through one
// EngineInstaller), the periodic timer task and the audit checkpoint timer built on it, and the
// connection file that keeps the operator's model connection across restarts with its API key
// sealed.
#ifndef KORVANE_CMD_QUELLOR_CALLBACKS_H_
#define KORVANE_CMD_QUELLOR_CALLBACKS_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auditlog/hash_chain.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "cmd/quellor/config.h"
#include "cmd/quellor/signals.h"
#include "crypto/ed25519.h"
#include "policy/engine.h"
#include "policystore/store.h"

namespace korvane::quellor {
class Quellor;
}  // namespace korvane::quellor

namespace korvane::cmd {

// ---- policy engines ----

// EngineInstaller is the one way engines reach the data plane after start-up. Commit callbacks run
// outside the store's lock and a SIGHUP refresh compiles before it installs, so installations can
// arrive out of order; each carries the store version it was built from, and one that is older than
// the installed one is refused, which leaves the newest version's engine in place whatever the
// order. Safe for concurrent use.
class EngineInstaller {
 public:
  // `installed_version` is the version of the engine the data plane was built with (0: none).
  // `data_plane` and `logger` must outlive the installer.
  EngineInstaller(std::shared_ptr<quellor::Quellor> data_plane, base::Logger& logger,
                  std::int64_t installed_version = 0);

  // Install sets `engine` with SetEngine when `version` is at least the installed one (the same
  // version again is a refresh); true when it did.
  bool Install(policy::EnginePtr engine, std::int64_t version);

  // onPolicyChange is the store's change callback: installs the new engine, then logs
  // "policy -> v%d by %s: %s" (version, author, reason).
  void onPolicyChange(const policy::EnginePtr& engine, const policystore::VersionMeta& meta);
  // Callback is onPolicyChange of this installer for Store::SetOnChange; the installer must
  // outlive the store's use of it.
  policystore::ChangeCallback Callback();

  // RefreshFromStore compiles the store's current version again (grants included) and installs
  // it as that version; the compile error as it is, the data plane's engine untouched. Returns
  // the version it compiled.
  base::Result<std::int64_t> RefreshFromStore(const policystore::Store& store);

  std::int64_t InstalledVersion() const;

 private:
  const std::shared_ptr<quellor::Quellor> data_plane_;
  base::Logger& logger_;
  mutable std::mutex mu_;  // held across the check and the swap
  std::int64_t installed_;
};

// reloadPolicyFromFile commits the policy file at `path` when its text differs from the store's
// current version (both compared without leading and trailing Unicode white space), as author
// "sighup" with reason "policy file reload"; the file's bytes are committed untrimmed. Answers
// true when it committed; false without error for an empty path or an equal text. Errors:
// "read <path>: <cause>", or the store's Commit error unchanged.
base::Result<bool> reloadPolicyFromFile(policystore::Store& store, const std::string& path);

// handleSighup is what the SIGHUP watcher does for one signal: reload the -policy file; when it
// commits nothing (no file, or the same text) refresh the engine from the store. Logs
// "policy reload REJECTED, keeping current policy: %v", "policy refresh FAILED, keeping current
// policy: %v" or "policy refreshed from store v%d".
void handleSighup(policystore::Store& store, const config& cfg, base::Logger& logger,
                  EngineInstaller& installer);

// startSighupWatcher runs handleSighup for every signal taken from `queue` (subscribed to SIGHUP)
// on a thread of its own, until the queue is closed (the daemon never closes it). Everything
// passed by reference must outlive the thread.
std::thread startSighupWatcher(std::shared_ptr<SignalQueue> queue, policystore::Store& store,
                               const config& cfg, base::Logger& logger,
                               std::shared_ptr<EngineInstaller> installer);

// ---- timers ----

// PeriodicTask runs an action on a thread of its own once per period, like a ticker with room for
// one pending tick: ticks that fall due while the action is still running are collapsed into one
// that fires as soon as it returns, the rest are dropped, never queued. The first tick is one
// period after the start.
class PeriodicTask {
 public:
  // Start begins ticking. Fails, starting nothing, when `period` is not positive.
  static base::Result<std::unique_ptr<PeriodicTask>> Start(base::Duration period,
                                                           std::function<void()> action);

  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  // Stops, then waits for the thread (and so for an action in progress).
  ~PeriodicTask();

  // Stop stops the ticker, then raises the stop signal; the thread ends at its next wait. It does
  // not wait for an action in progress. Stopping again does nothing.
  void Stop();

 private:
  PeriodicTask(base::Duration period, std::function<void()> action);
  void Run();

  const base::Duration period_;
  const std::function<void()> action_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ticking_ = true;  // the ticker: no tick falls due once it is false
  bool stop_ = false;    // the stop signal: once raised it stays raised
  std::thread thread_;
};

// startCheckpointTimer signs a checkpoint of `sink` into `checkpoint_path` with `key` and the key
// id -node-name every `period`; a failure logs "korvane: audit checkpoint: %v" and the timer goes
// on. Fails as PeriodicTask::Start.
base::Result<std::unique_ptr<PeriodicTask>> startCheckpointTimer(
    base::Duration period, std::shared_ptr<const auditlog::HashChainSink> sink,
    std::string checkpoint_path, crypto::Ed25519PrivateKey key, const config& cfg,
    base::Logger& logger);

// ---- the connection file ----
//
// One compact JSON object, no final line feed, members in this order:
//   {"api_key":"sealed:v1:<base64>","base_url":"https://...","provider":"anthropic"}
// The key is sealed with AES-256-GCM (random 12-byte nonce) under a 32-byte node-local key kept as
// 64 hex digits in its own file (connectionKeyPath, mode 0600, created on the first key to seal
// and never replaced), with the provider and base URL as additional data: a file whose URL was
// edited does not unseal, so the key is never sent to another upstream. The base64 text is the
// nonce followed by the ciphertext and tag. An api_key without the "sealed:v1:" prefix is read as
// the key itself (written back sealed as soon as the daemon installs it).

inline constexpr std::string_view kSealedKeyPrefix = "sealed:v1:";

// connectionKeyPath is the sealing key's file beside the connection file: its path + ".key".
std::string connectionKeyPath(const std::string& connection_file);

// A connection as read back: the key unsealed; had_key tells whether the file held one; complete
// whether the three members were all the file held (no other member, none spelled twice).
struct PersistedConnection {
  std::string provider;
  std::string base_url;
  std::string api_key;
  bool had_key = false;
  bool complete = true;
};

// readConnectionFile reads the connection file, unsealing the key with the key file at
// `key_path`. Each member is taken by its exact name, else by a name equal to it regardless of
// letter case (so "Api_Key" is the key); other members are ignored. nullopt for a missing,
// unreadable or undecodable file, an empty base URL, or a sealed key that does not open (no key
// file, another key, edited provider or URL): the caller loads no connection then. The key file is
// never created here.
std::optional<PersistedConnection> readConnectionFile(const std::string& path,
                                                      const std::string& key_path);

using ConnectionHook =
    std::function<void(const std::string& provider, const std::string& base_url,
                       const std::string& api_key)>;

// persistConnection returns the data plane's OnConnectionChange for -connection-file: each call
// writes the whole file, the key sealed, to a temporary file in its directory that is synced and
// renamed over it, so a reader sees the old or the new file, never a mix; the new file takes the
// old one's mode (0600 when there was none). A call that would write back the very connection
// the file already holds, over a file that holds more than that (not `complete`), leaves it as it
// is and logs "model connection file %s left as it is: ...", so that nothing the operator wrote
// into it is lost. Calls are serialised. A failure (the key file
// included: an existing one that is unreadable or invalid is refused, never replaced) logs "could
// not persist model connection: %v"; the key is never logged. `logger` must outlive the hook.
ConnectionHook persistConnection(const config& cfg, base::Logger& logger);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_CALLBACKS_H_
