/*
 * Keeps manifests in a PostgreSQL table, one row per tenant and agent, with the whole manifest as
 * a JSON document. NewManifestStore applies the schema before it hands out a store, and the
 * store's methods each run one statement and prefix its errors with the operation. Signatures are
 * not checked when rows are written or read; that happens when LoadInto passes the listed
 * manifests to ManifestPolicy::AddManifest.
 */
#include "policy/manifest_store.h"

#include <utility>

#include "base/format.h"
#include "base/time.h"
#include "json/record.h"

namespace korvane::policy {

// IF NOT EXISTS lets this run at each start without touching existing rows. The primary key is
// also what the ON CONFLICT clause of the save statement relies on; without a unique constraint on
// these two columns PostgreSQL rejects that statement.
const std::string_view kManifestSchema = R"(
CREATE TABLE IF NOT EXISTS korvane_manifests (
    tenant_id  TEXT NOT NULL,
    agent_id   TEXT NOT NULL,
    manifest   JSONB NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (tenant_id, agent_id)
);
CREATE INDEX IF NOT EXISTS idx_korvane_manifests_tenant ON korvane_manifests (tenant_id);
)";

namespace {

// A second save for the same tenant and agent overwrites the row, and created_at with it, so the
// column holds the time of the latest save.
constexpr std::string_view kSaveSql =
    "\n\t\tINSERT INTO korvane_manifests (tenant_id, agent_id, manifest, created_at)"
    "\n\t\tVALUES ($1, $2, $3, $4)"
    "\n\t\tON CONFLICT (tenant_id, agent_id) DO UPDATE SET manifest = $3, created_at = $4";
constexpr std::string_view kGetSql =
    "SELECT manifest FROM korvane_manifests WHERE tenant_id=$1 AND agent_id=$2";
constexpr std::string_view kDeleteSql =
    "DELETE FROM korvane_manifests WHERE tenant_id=$1 AND agent_id=$2";
// The primary key makes agent_id unique within a tenant, so this order is the same on each run for
// the same rows.
constexpr std::string_view kListSql =
    "SELECT manifest FROM korvane_manifests WHERE tenant_id=$1 ORDER BY agent_id";

// The column is NOT NULL; a NULL would still decode as an empty text and fail as one.
base::Result<PolicyManifest> DecodeManifest(const std::optional<std::string>& value) {
  base::Result<PolicyManifest> m = json::Unmarshal<PolicyManifest>(value.value_or(""));
  if (!m) return base::Fail(base::Errorf("manifest_store: unmarshal: %w", m.error()));
  return m;
}

}  // namespace

base::Status ManifestStore::Save(db::Deadline deadline, const PolicyManifest& m) {
  // JSONB does not preserve key order or spacing, which does no harm to the signature:
  // SigningBytes rebuilds the signed text from the decoded fields, not from the stored document.
  base::Result<std::string> body = json::Marshal(m);
  if (!body) return base::Fail(base::Errorf("manifest_store: marshal: %w", body.error()));
  const std::string now = base::FormatRFC3339Nano(base::Now().UTC());
  base::Result<std::int64_t> n = db_->Exec(
      kSaveSql, {db::Param(m.tenant_id), db::Param(m.agent_id), db::Param(*body), db::Param(now)},
      deadline);
  if (!n) return base::Fail(base::Errorf("manifest_store: save: %w", n.error()));
  return {};
}

// Three outcomes: an error, an empty optional when the agent has no row, or the decoded manifest.
// Callers have to test the result before the optional inside it.
base::Result<std::optional<PolicyManifest>> ManifestStore::Get(db::Deadline deadline,
                                                               std::string_view tenant_id,
                                                               std::string_view agent_id) {
  base::Result<db::Rows> rows = db_->Query(kGetSql, {tenant_id, agent_id}, deadline);
  if (!rows) return base::Fail(base::Errorf("manifest_store: get: %w", rows.error()));
  if (rows->rows.empty()) {
    // A row lost to an error after the header is a failure, not "not found".
    if (rows->err) return base::Fail(base::Errorf("manifest_store: get: %w", *rows->err));
    return std::optional<PolicyManifest>();
  }
  // Taking the first row is enough, since the primary key allows at most one for this pair.
  base::Result<PolicyManifest> m = DecodeManifest(rows->rows.front().front());
  if (!m) return std::unexpected(m.error());
  return std::optional<PolicyManifest>(std::move(*m));
}

base::Status ManifestStore::Delete(db::Deadline deadline, std::string_view tenant_id,
                                   std::string_view agent_id) {
  // The count of deleted rows is not looked at, so deleting an agent that has no row succeeds.
  base::Result<std::int64_t> n = db_->Exec(kDeleteSql, {tenant_id, agent_id}, deadline);
  if (!n) return base::Fail(base::Errorf("manifest_store: delete: %w", n.error()));
  return {};
}

base::Result<std::vector<PolicyManifest>> ManifestStore::List(db::Deadline deadline,
                                                              std::string_view tenant_id) {
  base::Result<db::Rows> rows = db_->Query(kListSql, {tenant_id}, deadline);
  if (!rows) return base::Fail(base::Errorf("manifest_store: list: %w", rows.error()));
  std::vector<PolicyManifest> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    base::Result<PolicyManifest> m = DecodeManifest(row.front());
    // One row that does not decode fails the whole listing, so a caller never takes a partial list
    // for the full one.
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  // A listing cut short by the server is not the tenant's manifests: report it.
  if (rows->err) return base::Fail(base::Errorf("manifest_store: list: %w", *rows->err));
  return out;
}

// Adds to what the policy already holds: agents missing from the table keep their manifests.
// Loading twice is harmless, because a manifest whose stamp equals the held one is refused as
// stale. If the listing fails, nothing is installed.
base::Status ManifestStore::LoadInto(db::Deadline deadline, std::string_view tenant_id,
                                     ManifestPolicy& policy) {
  base::Result<std::vector<PolicyManifest>> manifests = List(deadline, tenant_id);
  if (!manifests) return std::unexpected(manifests.error());
  for (const PolicyManifest& m : *manifests) {
    (void)policy.AddManifest(m);  // refused ones (bad signature, stale) are skipped
  }
  return {};
}

base::Result<std::unique_ptr<ManifestStore>> NewManifestStore(std::shared_ptr<db::Pool> db) {
  // Checked first because the handle is dereferenced on the next line.
  if (!db) return base::Fail("manifest_store: apply schema: no database handle");
  base::Status s = db->ExecScript(kManifestSchema, db::Deadline::None());
  if (!s) return base::Fail(base::Errorf("manifest_store: apply schema: %w", s.error()));
  // The handle is moved only now, after its last use here; the store shares ownership of the pool
  // with any other holder.
  return std::make_unique<ManifestStore>(std::move(db));
}

}  // namespace korvane::policy
