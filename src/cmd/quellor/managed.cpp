/*
 * Runs a managed node's exchange with its control plane on one detached thread. Run enrolls before
 * anything else, does one policy and one manifest step, then sleeps in waitForTick until a ticker
 * marks a step as due. Policy text flows from the client into the store, the tenant and manifest
 * policy reach the data plane through two callbacks, and events flow the other way, from the ring
 * to the client. The steps use cursor_ without a lock, so they must not overlap; the ticker
 * callbacks touch nothing but the due flags, under tick_mu_.
 */
#include "cmd/quellor/managed.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/format.h"
#include "cmd/quellor/callbacks.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "quellor/quellor.h"

namespace korvane::cmd {

// An id that is not found yields the whole list, so that once the ring has dropped the cursor's
// event, events may be sent twice rather than be skipped.
std::vector<events::Event> afterID(const std::vector<events::Event>& events, std::string_view id) {
  if (!id.empty()) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].event_id == id) {
        // The + 1 leaves out the match itself: in e10, e11, e12 the id e10 gives e11 and e12,
        // while e12 gives begin() + 3, which is end(), hence an empty list.
        return std::vector<events::Event>(events.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                          events.end());
      }
    }
  }
  return events;
}

ManagedSync::ManagedSync(std::shared_ptr<cloud::Client> client,
                         std::shared_ptr<policystore::Store> store,
                         std::shared_ptr<events::RingSink> ring, ManagedDataPlane data_plane,
                         config cfg, base::Logger& logger)
    : client_(std::move(client)),
      store_(std::move(store)),
      ring_(std::move(ring)),
      data_plane_(std::move(data_plane)),
      cfg_(std::move(cfg)),
      logger_(logger) {
  // The tickers need positive periods; the daemon has fixed them already, and the warning lines
  // are its own.
  (void)fixTimerPeriods(cfg_);
}

bool ManagedSync::enrollOnce() {
  if (base::Status st = client_->Enroll(); !st) {
    logger_.Printf(
        "control-plane enroll failed (retrying; enforcement is fail-closed until policy syncs): %v",
        st.error());
    return false;
  }
  // An enrolment without a tenant still counts as success, and the data plane then keeps the
  // tenant it has.
  if (std::string tenant = client_->TenantID(); !tenant.empty()) {
    data_plane_.SetTenantID(tenant);
    logger_.Printf("enrolled with control plane (tenant %s)", tenant);
  } else {
    logger_.Print("enrolled with control plane");
  }
  return true;
}

void ManagedSync::policyStep() {
  base::Result<cloud::PulledPolicy> pulled = client_->PullPolicy();
  if (!pulled) {
    logger_.Printf("policy pull failed (keeping current policy): %v", pulled.error());
    return;
  }
  // The control plane's number says nothing about the text: only a different text is committed.
  if (pulled->yaml == store_->CurrentYAML()) return;
  // The pulled version goes no further than the commit's note, such as "policy sync v7"; the
  // version logged below is the store's own number and may differ.
  base::Result<policystore::VersionMeta> committed = store_->Commit(
      pulled->yaml, "control-plane", base::Sprintf("policy sync v%d", pulled->version));
  if (!committed) {
    logger_.Printf("pulled policy rejected, keeping current (fail-safe): %v", committed.error());
    return;
  }
  logger_.Printf("policy synced from control plane -> v%d (now enforcing locally)",
                 store_->CurrentVersion());
}

void ManagedSync::manifestStep() {
  base::Result<cloud::PulledManifests> pulled = client_->PullManifests();
  if (!pulled) {
    logger_.Printf("manifest pull failed (keeping current): %v", pulled.error());
    return;
  }
  // An empty answer is an instruction to switch the checks off, unlike a failed pull, which
  // changes nothing.
  if (pulled->verify_key.empty() || pulled->manifests.empty()) {
    data_plane_.SetManifestPolicy(nullptr);
    return;
  }
  base::Result<crypto::Bytes> key = crypto::HexDecode(pulled->verify_key);
  // The length must be checked before the copy below, which fills a fixed-size array and would
  // write past its end for a longer key.
  if (!key || key->size() != crypto::kEd25519PublicKeySize) {
    logger_.Print("manifest pull: invalid verify key, leaving manifests disabled");
    data_plane_.SetManifestPolicy(nullptr);
    return;
  }
  crypto::Ed25519PublicKeyBytes verify_key;
  std::copy(key->begin(), key->end(), verify_key.begin());
  // Built whole before it is swapped in, so no request sees a half-filled one.
  std::shared_ptr<policy::ManifestPolicy> manifests = policy::NewManifestPolicy(verify_key);
  int accepted = 0;
  for (const policy::PolicyManifest& m : pulled->manifests) {
    // A rejected manifest does not hold back the others: three pulled with one rejected gives
    // accepted = 2, and the new policy is swapped in even when accepted stays 0.
    if (base::Status st = manifests->AddManifest(m); !st) {
      logger_.Printf("manifest pull: rejected a manifest (bad signature): %v", st.error());
      continue;
    }
    ++accepted;
  }
  data_plane_.SetManifestPolicy(std::move(manifests));
  logger_.Printf("manifests synced from control plane -> %d agent manifest(s) enforced locally",
                 accepted);
}

void ManagedSync::telemetryStep() {
  std::vector<events::Event> fresh = afterID(ring_->Recent(), cursor_);
  if (fresh.empty()) return;
  base::Result<std::int64_t> pushed = client_->PushTelemetry(fresh);
  if (!pushed) {
    logger_.Printf("telemetry push failed (will retry next flush): %v", pushed.error());
    return;
  }
  // The cursor follows the last event offered, not the count in the answer; fresh is known to be
  // non-empty here, as back() requires.
  cursor_ = fresh.back().event_id;
}

void ManagedSync::waitForTick(bool& policy_tick, bool& push_tick) {
  std::unique_lock<std::mutex> lock(tick_mu_);
  // The condition is tested before sleeping, so a tick that arrived while a step was running is
  // taken at once.
  tick_cv_.wait(lock, [this] { return policy_due_ || push_due_; });
  policy_tick = std::exchange(policy_due_, false);
  push_tick = std::exchange(push_due_, false);
}

void ManagedSync::Run() {
  while (!enrollOnce()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kEnrollRetry.Nanoseconds()));
  }
  policyStep();
  manifestStep();

  // Builds a ticker callback for whichever flag it is given. The inner block releases the mutex
  // before the notify, so the woken loop does not run straight into a held lock.
  auto ticker = [this](bool ManagedSync::*due) {
    return [this, due] {
      {
        std::lock_guard<std::mutex> lock(tick_mu_);
        this->*due = true;
      }
      tick_cv_.notify_one();
    };
  };
  // The periods are positive (see the constructor), so both tickers start.
  auto policy_ticker = PeriodicTask::Start(cfg_.syncInterval, ticker(&ManagedSync::policy_due_));
  auto push_ticker = PeriodicTask::Start(cfg_.telemetryFlush, ticker(&ManagedSync::push_due_));
  if (!policy_ticker || !push_ticker) {
    logger_.Printf("managed sync timers: %v",
                   !policy_ticker ? policy_ticker.error() : push_ticker.error());
  }
  for (;;) {
    bool policy_tick = false;
    bool push_tick = false;
    waitForTick(policy_tick, push_tick);
    if (policy_tick) {
      policyStep();
      manifestStep();
    }
    // Both flags can be set in one wake-up; the push then waits for the two pulls, since they
    // share this thread.
    if (push_tick) telemetryStep();
  }
}

void startManagedSync(std::shared_ptr<cloud::Client> client,
                      std::shared_ptr<policystore::Store> store,
                      std::shared_ptr<events::RingSink> ring,
                      std::shared_ptr<quellor::Quellor> data_plane, const config& cfg,
                      base::Logger& logger) {
  ManagedDataPlane targets;
  // Each callback holds its own shared_ptr, which keeps the data plane alive for as long as the
  // loop.
  targets.SetTenantID = [data_plane](const std::string& id) { data_plane->SetTenantID(id); };
  targets.SetManifestPolicy = [data_plane](std::shared_ptr<const policy::ManifestPolicy> mp) {
    data_plane->SetManifestPolicy(std::move(mp));
  };
  auto sync = std::make_shared<ManagedSync>(std::move(client), std::move(store), std::move(ring),
                                            std::move(targets), cfg, logger);
  // The thread's copy of sync is the one that remains after this function returns.
  std::thread([sync] { sync->Run(); }).detach();
}

std::string managedNodeName(const std::string& configured) {
  if (!configured.empty()) return configured;
  // Zero-filling the buffer and passing one byte less than its size keeps the last byte zero, so
  // even a cut-off name is terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace korvane::cmd
