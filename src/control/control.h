// Package control: the operator's HTTP interface to a standalone node. `Handler` turns the
// components the node program built (`Deps`) into one handler serving the method-and-path routes
// under "/api/": policy versions and simulation, plain-language rules, escalations, manifests and
// audit verification. Every route needs an operator credential; operator changes are serialised
// and leave an evidence event in the audit sink.
#ifndef KORVANE_CONTROL_CONTROL_H_
#define KORVANE_CONTROL_CONTROL_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "escalation/escalation.h"
#include "events/event.h"
#include "events/sink.h"
#include "net/executor.h"
#include "net/server.h"
#include "policy/manifest.h"
#include "policystore/store.h"

namespace korvane::policy {
class ManifestStore;
}
namespace korvane::connectors {
class Registry;
}

namespace korvane::control {

// ManifestStorer is the durable store of signed per-agent manifests as the control API needs it.
// Every operation takes the request's cancellation first (one that never fires when there is no
// request); an operation that finds it already fired fails without touching the store. The
// operations suspend the calling coroutine and never block an I/O thread.
class ManifestStorer {
 public:
  virtual ~ManifestStorer() = default;
  // Delete removes the manifest of the tenant's agent; removing one that is not there succeeds.
  virtual boost::asio::awaitable<base::Status> Delete(net::Cancellation cancel,
                                                      std::string tenant_id,
                                                      std::string agent_id) = 0;
  // Get returns the manifest of the tenant's agent, or nothing (and no error) when there is none.
  virtual boost::asio::awaitable<base::Result<std::optional<policy::PolicyManifest>>> Get(
      net::Cancellation cancel, std::string tenant_id, std::string agent_id) = 0;
  // List returns the tenant's manifests ordered by agent id.
  virtual boost::asio::awaitable<base::Result<std::vector<policy::PolicyManifest>>> List(
      net::Cancellation cancel, std::string tenant_id) = 0;
  // Save stores the manifest, replacing one of the same tenant and agent.
  virtual boost::asio::awaitable<base::Status> Save(net::Cancellation cancel,
                                                    policy::PolicyManifest manifest) = 0;
};

// NewManifestStorer adapts the PostgreSQL manifest store: each call runs on the blocking pool.
std::shared_ptr<ManifestStorer> NewManifestStorer(std::shared_ptr<policy::ManifestStore> store);

// Deps is everything the node program hands the control API. `Handler` copies it once; nothing in
// it changes afterwards. Absent optional members make their routes answer "not available" rather
// than fail. (The suggestion queue, the prober runner and the connector registry join this record
// together with their routes.)
struct Deps {
  // The versioned policy store: current policy, versions, commits, rollbacks. Required.
  std::shared_ptr<policystore::Store> Store;
  // The recent-events ring's Recent: the most recent recorded events, oldest first. Required.
  std::function<std::vector<events::Event>()> Recent;
  // Where operator evidence events are written; absent, every evidence write fails.
  std::shared_ptr<events::Sink> Audit;
  // Checks the operator credential of every request; absent, every route answers 401.
  std::shared_ptr<auth::Authenticator> Operator;
  // The clock; absent, the system clock.
  std::function<base::Time()> Now;
  // The id source of evidence events; absent, a time-based id (see api::id).
  std::function<std::string()> NewID;
  // Actions held for human approval; absent, the escalation routes report it unavailable.
  std::shared_ptr<escalation::Manager> Escalations;
  // The durable manifest store; absent, the four manifest routes answer 404.
  std::shared_ptr<ManifestStorer> ManifestStore;
  // The live manifest policy the data plane enforces; absent, manifests are stored only.
  std::shared_ptr<policy::ManifestPolicy> ManifestPolicy;
  // The tenant's manifest verification key.
  std::optional<crypto::Ed25519PublicKeyBytes> ManifestVerifyKey;
  // The tenant this node serves; scopes manifests.
  std::string TenantID;
  // The hash-chained audit log, its checkpoint file and the audit signing key's public half; with
  // any of them absent audit verification reports itself not configured.
  std::string AuditLogPath;
  std::string AuditCheckpointPath;
  std::optional<crypto::Ed25519PublicKeyBytes> AuditPublicKey;
  // The suggested-rule queue (control/suggestions.h): suggestions under review. The node always
  // sets it; absent, the queue reads as empty.
  std::shared_ptr<class Queue> Queue;
  // One prober test run: blocks until the run ends and returns the count its findings come to, or
  // the failure whose message the status route shows. It must return soon after `cancel` fires
  // (the control API fires it when the run's time limit passes). Called on a thread of its own,
  // never on an I/O thread. Absent, the prober-run routes report themselves unavailable.
  std::function<base::Result<int>(net::Cancellation cancel)> RunTests;
  // The connector registry (custom connectors, configurations, attestations); absent, the
  // connector routes but the list and enable report it unavailable.
  std::shared_ptr<connectors::Registry> Connectors;
};

// Handler builds the control API over `d` and returns its handler, which serves the full paths
// ("/api/policy", ...) and answers 404 and 405 itself for paths and methods it does not route.
// The handler keeps everything it needs alive. It never fails.
net::Handler Handler(Deps d);

}  // namespace korvane::control

#endif  // KORVANE_CONTROL_CONTROL_H_
