// managed.h: the managed-mode sync loop. One background task enrolls the node with the hosted
// control plane, then keeps the local policy store equal to the tenant's policy, keeps the data
// plane's manifest policy equal to the tenant's signed manifests, and pushes the recent events in
// pseudonymised form. Every decision is still made locally: no failure of the control plane stops
// the data plane, which goes on enforcing the policy and manifest policy in force (the deny-all
// bootstrap policy until the first policy sync of a node that never synced).
#ifndef KORVANE_CMD_QUELLOR_MANAGED_H_
#define KORVANE_CMD_QUELLOR_MANAGED_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "cloud/client.h"
#include "cmd/quellor/config.h"
#include "events/event.h"
#include "events/sink.h"
#include "policy/manifest.h"
#include "policystore/store.h"

namespace korvane::quellor {
class Quellor;
}  // namespace korvane::quellor

namespace korvane::cmd {

// How long the loop waits before it tries a refused enrolment again.
inline constexpr base::Duration kEnrollRetry = base::kSecond * 5;

// afterID returns the events after the first one whose event_id is `id`; all of them when `id`
// is empty or no event has it.
std::vector<events::Event> afterID(const std::vector<events::Event>& events, std::string_view id);

// What the loop changes in the data plane; startManagedSync binds these to Quellor's SetTenantID
// and SetManifestPolicy, each a single atomic swap.
struct ManagedDataPlane {
  std::function<void(const std::string& tenant_id)> SetTenantID;
  // An absent policy switches manifest checks off.
  std::function<void(std::shared_ptr<const policy::ManifestPolicy>)> SetManifestPolicy;
};

// ManagedSync is the loop's state and its steps. The steps run on one task, one at a time; they
// are public so that each can be driven on its own.
class ManagedSync {
 public:
  // `cfg` is copied; its -policy-sync-interval and -telemetry-flush-interval are made positive
  // (a period of zero or below takes the flag's default). `logger` must outlive the loop.
  ManagedSync(std::shared_ptr<cloud::Client> client, std::shared_ptr<policystore::Store> store,
              std::shared_ptr<events::RingSink> ring, ManagedDataPlane data_plane, config cfg,
              base::Logger& logger);

  // Run is the whole task: enrolment (retried every kEnrollRetry, nothing else done before it
  // succeeds), the tenant, one policy and manifest step at once, then for ever the policy and
  // manifest steps on every policy tick and the telemetry step on every push tick. Never returns.
  [[noreturn]] void Run();

  // enrollOnce makes one enrolment attempt; on success it hands the tenant (when the control plane
  // named one) to the data plane and logs the enrolment. False, with the failure logged, otherwise.
  bool enrollOnce();
  // policyStep commits the pulled policy when its text differs from the current one.
  void policyStep();
  // manifestStep builds a new manifest policy from the pulled key and manifests and swaps it in
  // whole; an empty key or list switches manifest checks off; a failed pull keeps what is in force.
  void manifestStep();
  // telemetryStep pushes the ring's events after the cursor; the cursor moves only on success.
  void telemetryStep();

  const std::string& cursor() const { return cursor_; }

 private:
  // Waits for the next tick of either ticker; sets which fired.
  void waitForTick(bool& policy_tick, bool& push_tick);

  const std::shared_ptr<cloud::Client> client_;
  const std::shared_ptr<policystore::Store> store_;
  const std::shared_ptr<events::RingSink> ring_;
  const ManagedDataPlane data_plane_;
  config cfg_;
  base::Logger& logger_;
  std::string cursor_;  // event_id of the last event of the last successful push

  // Ticks waiting to be taken: at most one of each kind, so missed periods do not pile up.
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool policy_due_ = false;
  bool push_due_ = false;
};

// startManagedSync starts the loop (ManagedSync::Run) on a task of its own and returns at once.
// The task is never stopped; it ends with the process. Its tenant and manifest policy go to
// `data_plane`.
void startManagedSync(std::shared_ptr<cloud::Client> client,
                      std::shared_ptr<policystore::Store> store,
                      std::shared_ptr<events::RingSink> ring,
                      std::shared_ptr<quellor::Quellor> data_plane, const config& cfg,
                      base::Logger& logger);

// managedNodeName is the name the node enrolls under: -node-name, or the machine's host name when
// that is empty ("" when the host name cannot be had).
std::string managedNodeName(const std::string& configured);

}  // namespace korvane::cmd

#endif  // KORVANE_CMD_QUELLOR_MANAGED_H_
