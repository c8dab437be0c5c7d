// Package policy: the policy language, its validation, least-privilege grants and the engine.
//
// manifest_store.h: the durable store of signed manifests, one row per tenant and agent in the
// PostgreSQL table `korvane_manifests`. The store keeps manifests as given: callers verify a
// manifest before saving it, and the live ManifestPolicy verifies again when it is loaded.
#ifndef KORVANE_POLICY_MANIFEST_STORE_H_
#define KORVANE_POLICY_MANIFEST_STORE_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/deadline.h"
#include "db/postgres.h"
#include "policy/manifest.h"

namespace korvane::policy {

// The table and its tenant index, created when missing.
extern const std::string_view kManifestSchema;

// ManifestStore reads and writes manifests through a shared connection pool. Safe for concurrent
// use. Every operation takes the caller's deadline, which bounds its database call; parameters are
// always bound.
class ManifestStore {
 public:
  explicit ManifestStore(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

  // Save inserts the manifest, or replaces the one of the same tenant and agent, stamping the row
  // with the current time. Checks neither signature nor stamp. Fails with
  // "manifest_store: marshal: ..." or "manifest_store: save: ...".
  base::Status Save(db::Deadline deadline, const PolicyManifest& m);

  // Get returns the manifest of the tenant's agent, or nothing (and no error) when there is none.
  // Fails with "manifest_store: get: ..." or, for a stored value that does not decode,
  // "manifest_store: unmarshal: ...".
  base::Result<std::optional<PolicyManifest>> Get(db::Deadline deadline, std::string_view tenant_id,
                                                  std::string_view agent_id);

  // Delete removes the manifest of the tenant's agent; deleting one that is not there succeeds.
  // Fails with "manifest_store: delete: ...".
  base::Status Delete(db::Deadline deadline, std::string_view tenant_id, std::string_view agent_id);

  // List returns the tenant's manifests ordered by agent id (empty when there are none). Fails,
  // returning none, with "manifest_store: list: ..." or, for a row that does not decode,
  // "manifest_store: unmarshal: ...".
  base::Result<std::vector<PolicyManifest>> List(db::Deadline deadline, std::string_view tenant_id);

  // LoadInto lists the tenant's manifests and offers each to `policy` in that order, skipping the
  // ones it refuses (bad signature, stale stamp). Fails only when the listing fails, adding nothing
  // then.
  base::Status LoadInto(db::Deadline deadline, std::string_view tenant_id, ManifestPolicy& policy);

 private:
  std::shared_ptr<db::Pool> db_;
};

// NewManifestStore creates the table and its index when missing (without a deadline) and returns
// the store. Fails with "manifest_store: apply schema: ...".
base::Result<std::unique_ptr<ManifestStore>> NewManifestStore(std::shared_ptr<db::Pool> db);

}  // namespace korvane::policy

#endif  // KORVANE_POLICY_MANIFEST_STORE_H_
