// The escalation, manifest and audit-verification routes: each fronts one component (the
// escalation manager, the manifest store and live manifest policy, the audit log's checkpoints).
// Store failures are answered with fixed texts: the store's own message names tables, hosts and
// drivers, which an operator console has no use for and which should not leak past the API.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auditlog/checkpoint.h"
#include "base/error.h"
#include "control/api.h"
#include "control/control.h"
#include "escalation/escalation.h"
#include "json/record.h"
#include "net/executor.h"
#include "net/server.h"
#include "policy/manifest.h"
#include "policystore/store.h"

namespace korvane::control {

namespace {

// Sent with 404 by the four manifest routes when no store is wired. In submitManifest the check
// runs before the body is read, so even a malformed POST gets this text.
constexpr std::string_view kManifestsDisabled = "manifest management not enabled";
// Answers a failed get, list or delete. submitManifest has separate texts, which tell the caller
// the step that failed.
constexpr std::string_view kStoreError = "store error";
constexpr std::string_view kBudgetWarning =
    "budget is stored and signed but NOT enforced inline in this release (no spend surface is "
    "intercepted)";
constexpr std::string_view kApprovalsWarning =
    "approvals are stored and signed but NOT enforced inline in this release";
// One text covers three causes, so the caller learns that something is unset but not which setting
// it is.
constexpr std::string_view kAuditNotConfigured =
    "audit verification not configured on this node (no JSONL event log, signed checkpoints "
    "disabled, or no verification key wired)";

// Answer records. Their keys are declared in sorted order: the answer writer keeps a record's
// declaration order, and every answer object of the API reads with its keys sorted.

struct EscalationList {
  // The default is already the answer for a node without an escalation manager: enabled false with
  // an empty list.
  bool enabled = false;
  std::vector<escalation::PendingView> escalations;  // [] when nothing is held
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("enabled", &EscalationList::enabled),
                      json::Field("escalations", &EscalationList::escalations)};
  }
};

// Goes out with 200, so a console can tell a feature that is switched off from a request that
// failed.
struct Unavailable {
  bool available = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("available", &Unavailable::available)};
  }
};

struct ResolveRequest {
  std::string id;
  // An absent "approve" key leaves this false, so an incomplete request denies the action instead
  // of letting it through.
  bool approve = false;
  std::string reason;  // accepted for the console's sake; neither passed on nor recorded
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &ResolveRequest::id),
                      json::Field("approve", &ResolveRequest::approve),
                      json::Field("reason", &ResolveRequest::reason)};
  }
};

struct StatusAnswer {
  std::string status;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("status", &StatusAnswer::status)};
  }
};

struct VerifyNotConfigured {
  bool configured = false;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("configured", &VerifyNotConfigured::configured),
                      json::Field("reason", &VerifyNotConfigured::reason)};
  }
};

// Keeps configured true, which separates a verification that could not run from a node where
// nothing is wired up.
struct VerifyFailed {
  bool configured = true;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("configured", &VerifyFailed::configured),
                      json::Field("error", &VerifyFailed::error)};
  }
};

struct VerifyAnswer {
  bool configured = true;
  auditlog::VerificationReport report;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("configured", &VerifyAnswer::configured),
                      json::Field("report", &VerifyAnswer::report)};
  }
};

struct ManifestAccepted {
  std::string agent_id;
  std::vector<std::string> enforced;
  std::string status;
  std::string tenant_id;
  std::vector<std::string> warnings;  // left out when there is none
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("agent_id", &ManifestAccepted::agent_id),
                      json::Field("enforced", &ManifestAccepted::enforced),
                      json::Field("status", &ManifestAccepted::status),
                      json::Field("tenant_id", &ManifestAccepted::tenant_id),
                      json::Field("warnings", &ManifestAccepted::warnings, json::kOmitEmpty)};
  }
};

struct ManifestRemoved {
  std::string agent_id;
  // Serialised under the key "operator", which C++ reserves and so cannot serve as a member name.
  std::string op;
  std::string status;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("agent_id", &ManifestRemoved::agent_id),
                      json::Field("operator", &ManifestRemoved::op),
                      json::Field("status", &ManifestRemoved::status)};
  }
};

struct ManifestList {
  std::vector<policy::PolicyManifest> manifests;  // [] when there is none
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("manifests", &ManifestList::manifests)};
  }
};

}  // namespace

asio::awaitable<void> api::listEscalations(net::ResponseWriter& w, net::Request&,
                                           const std::string&) {
  EscalationList answer;
  if (d.Escalations) {
    answer.enabled = true;
    answer.escalations = d.Escalations->List();
  }
  auto write = writeJSON(w, 200, answer);
  co_await std::move(write);
}

// Settles one held action. The manager's Resolve decides the outcome; the audit event and the
// answer follow only once it has succeeded, so a refused resolution leaves no evidence.
asio::awaitable<void> api::resolveEscalation(net::ResponseWriter& w, net::Request& r,
                                             const std::string& op) {
  // Checked before the body is read, so a node without a manager gives the same answer to
  // well-formed and malformed bodies.
  if (!d.Escalations) {
    auto write = writeJSON(w, 200, Unavailable{});
    co_await std::move(write);
    co_return;
  }
  ResolveRequest body;
  auto read = decode(w, r, body);
  const bool decoded = co_await std::move(read);
  // On false, decode has already sent the 400, so a second write here would answer the request
  // twice.
  if (!decoded) co_return;
  // A body of JSON null decodes without error and leaves the record at its defaults, so it is
  // caught here too.
  if (body.id.empty()) {
    auto write = writeError(w, 400, "escalation id required");
    co_await std::move(write);
    co_return;
  }
  base::Status resolved = d.Escalations->Resolve(body.id, body.approve, op);
  if (!resolved) {
    // An id that is not held gives 404; every other refusal by the manager is reported as a
    // conflict, 409.
    const int status = base::Is(resolved.error(), escalation::ErrNotFound) ? 404 : 409;
    auto write = writeError(w, status, resolved.error().message());
    co_await std::move(write);
    co_return;
  }
  const std::string outcome = body.approve ? "approved" : "denied";
  // Only the version is filled in: the evidence event is stamped with the policy version current
  // at the time of the resolution.
  policystore::VersionMeta record;
  record.version = d.Store->CurrentVersion();
  // The resolution stands whether or not its evidence could be written.
  auto evidence = audit(op, record, "escalation " + body.id + " " + outcome + " by operator");
  base::Status recorded = co_await std::move(evidence);
  (void)recorded;
  auto write = writeJSON(w, 200, StatusAnswer{outcome});
  co_await std::move(write);
}

asio::awaitable<void> api::auditVerify(net::ResponseWriter& w, net::Request&, const std::string&) {
  // All three parts are needed, and the test looks at settings alone. A configured checkpoint path
  // whose file does not exist yet passes on to the verification.
  if (d.AuditLogPath.empty() || d.AuditCheckpointPath.empty() || !d.AuditPublicKey) {
    auto write = writeJSON(w, 200, VerifyNotConfigured{false, std::string(kAuditNotConfigured)});
    co_await std::move(write);
    co_return;
  }
  // The verification reads the whole log: off the I/O threads.
  auto verify = net::Offload([log = d.AuditLogPath, checkpoints = d.AuditCheckpointPath,
                              key = *d.AuditPublicKey] {
    // Works on captured copies of both paths and the key, so the worker thread holds no reference
    // into d or into this coroutine's frame.
    return auditlog::VerifyCheckpoints(log, checkpoints, key);
  });
  base::Result<auditlog::VerificationReport> report = co_await std::move(verify);
  // An error means the check could not be carried out. A log that was checked and found altered is
  // not an error: it comes back as a report and is sent with 200 below.
  if (!report) {
    VerifyFailed answer{true, "verification could not run: " + report.error().message()};
    auto write = writeJSON(w, 500, answer);
    co_await std::move(write);
    co_return;
  }
  auto write = writeJSON(w, 200, VerifyAnswer{true, std::move(*report)});
  co_await std::move(write);
}

// Takes a signed manifest through tenant check, signature check, durable save and live activation,
// in that order. Nothing is written until both checks pass, and a refused activation undoes the
// save.
asio::awaitable<void> api::submitManifest(net::ResponseWriter& w, net::Request& r,
                                          const std::string&) {
  if (!d.ManifestStore) {
    auto write = writeError(w, 404, kManifestsDisabled);
    co_await std::move(write);
    co_return;
  }
  policy::PolicyManifest m;
  auto read = decode(w, r, m);
  const bool decoded = co_await std::move(read);
  if (!decoded) co_return;

  // Taken after the body has been read, so a slow client does not hold up other changes. The guard
  // lives until the coroutine ends and so spans read, save, activation and rollback. Without it, a
  // submission finishing between this one's read and its rollback would be overwritten by an
  // outdated copy.
  auto lock = mutation.Lock();
  AsyncMutex::Guard held = co_await std::move(lock);

  // The comparison is exact: "ACME" does not match a tenant "acme". It precedes the signature
  // check, so a validly signed manifest of another tenant gets 403.
  if (m.tenant_id != d.TenantID) {
    auto write = writeError(w, 403, "manifest tenant_id does not match this tenant");
    co_await std::move(write);
    co_return;
  }
  if (!d.ManifestVerifyKey) {
    auto write = writeError(w, 500, "manifest verification key not configured");
    co_await std::move(write);
    co_return;
  }
  if (!policy::VerifyManifest(*d.ManifestVerifyKey, m)) {
    auto write = writeError(w, 400, "invalid manifest signature");
    co_await std::move(write);
    co_return;
  }

  ManifestStorer& store = *d.ManifestStore;
  // Must be read before the save overwrites it, because the rollback needs the old manifest. The
  // result has two layers: an error means the read failed, an empty optional means the agent had
  // no manifest.
  auto get = store.Get(r.Cancel(), m.tenant_id, m.agent_id);
  base::Result<std::optional<policy::PolicyManifest>> previous = co_await std::move(get);
  if (!previous) {
    auto write = writeError(w, 500, "failed to read existing manifest");
    co_await std::move(write);
    co_return;
  }
  auto save = store.Save(r.Cancel(), m);
  base::Status saved = co_await std::move(save);
  if (!saved) {
    // The live policy has not been touched at this point, so it needs no undoing.
    auto write = writeError(w, 500, "failed to save manifest");
    co_await std::move(write);
    co_return;
  }

  // Without a live policy the save is the whole job. No issue-time comparison is made here, so a
  // replayed manifest is then accepted.
  if (d.ManifestPolicy) {
    base::Status activated = d.ManifestPolicy->AddManifest(m);
    if (!activated) {
      // Put the durable store back so the next start-up does not load what the live policy
      // refused (a replayed older manifest would otherwise win after a restart). The request's
      // cancellation is not passed on: a client that goes away now must not leave the store
      // holding the refused manifest.
      net::Cancellation never;
      base::Status restored;
      // Example: 20 is stored and live, and a manifest issued at 10 arrives. It is saved, refused
      // as stale, and 20 is saved back. For an agent with no earlier manifest, the new entry is
      // deleted instead.
      if (*previous) {
        auto put_back = store.Save(never, **previous);
        restored = co_await std::move(put_back);
      } else {
        auto remove = store.Delete(never, m.tenant_id, m.agent_id);
        restored = co_await std::move(remove);
      }
      // The store may now still hold the refused manifest while the live policy keeps the old one,
      // so the answer is a 500 and not the plain refusal.
      if (!restored) {
        auto write = writeError(w, 500, "manifest activation and durable rollback failed");
        co_await std::move(write);
        co_return;
      }
      auto write = writeError(w, 400, activated.error().message());
      co_await std::move(write);
      co_return;
    }
  }

  ManifestAccepted answer;
  answer.agent_id = m.agent_id;
  answer.tenant_id = m.tenant_id;
  answer.status = "accepted";
  // A fixed list, independent of which sections the manifest fills in.
  answer.enforced = {"tools", "data"};
  if (m.budget) answer.warnings.emplace_back(kBudgetWarning);
  if (!m.approvals.empty()) answer.warnings.emplace_back(kApprovalsWarning);
  auto write = writeJSON(w, 200, answer);
  co_await std::move(write);
}

// Reads without taking the mutation lock. The tenant comes from the node's settings and not from
// the request, so another tenant's agent id simply gives 404.
asio::awaitable<void> api::getManifest(net::ResponseWriter& w, net::Request& r,
                                       const std::string&) {
  if (!d.ManifestStore) {
    auto write = writeError(w, 404, kManifestsDisabled);
    co_await std::move(write);
    co_return;
  }
  auto get = d.ManifestStore->Get(r.Cancel(), d.TenantID, std::string(r.PathValue("agent_id")));
  base::Result<std::optional<policy::PolicyManifest>> found = co_await std::move(get);
  if (!found) {
    auto write = writeError(w, 500, kStoreError);
    co_await std::move(write);
    co_return;
  }
  // The read worked but found nothing, which is kept apart from the 500 for a failed read.
  if (!*found) {
    auto write = writeError(w, 404, "manifest not found");
    co_await std::move(write);
    co_return;
  }
  auto write = writeJSON(w, 200, **found);
  co_await std::move(write);
}

asio::awaitable<void> api::deleteManifest(net::ResponseWriter& w, net::Request& r,
                                          const std::string& op) {
  if (!d.ManifestStore) {
    auto write = writeError(w, 404, kManifestsDisabled);
    co_await std::move(write);
    co_return;
  }
  // The same mutex that submitManifest holds, so a deletion cannot fall between a submission's
  // save and its activation.
  auto lock = mutation.Lock();
  AsyncMutex::Guard held = co_await std::move(lock);

  std::string agent_id(r.PathValue("agent_id"));
  // The durable store goes first. If it fails, the route returns with the live policy still
  // enforcing the manifest, instead of dropping it now and loading it again at a restart.
  auto remove = d.ManifestStore->Delete(r.Cancel(), d.TenantID, agent_id);
  base::Status removed = co_await std::move(remove);
  if (!removed) {
    auto write = writeError(w, 500, kStoreError);
    co_await std::move(write);
    co_return;
  }
  // Both layers are cleared without asking whether the agent had a manifest, so repeating a
  // deletion gives the same 200 answer.
  if (d.ManifestPolicy) d.ManifestPolicy->RemoveManifest(d.TenantID, agent_id);
  auto write = writeJSON(w, 200, ManifestRemoved{agent_id, op, "removed"});
  co_await std::move(write);
}

// Lists the configured tenant's manifests in the order the store returns them; no sorting is done
// here.
asio::awaitable<void> api::listManifests(net::ResponseWriter& w, net::Request& r,
                                         const std::string&) {
  if (!d.ManifestStore) {
    auto write = writeError(w, 404, kManifestsDisabled);
    co_await std::move(write);
    co_return;
  }
  auto list = d.ManifestStore->List(r.Cancel(), d.TenantID);
  base::Result<std::vector<policy::PolicyManifest>> manifests = co_await std::move(list);
  if (!manifests) {
    auto write = writeError(w, 500, kStoreError);
    co_await std::move(write);
    co_return;
  }
  auto write = writeJSON(w, 200, ManifestList{std::move(*manifests)});
  co_await std::move(write);
}

}  // namespace korvane::control
