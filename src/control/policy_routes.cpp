// The policy version routes and the simulation: read the current policy and its history, commit a
// new text, roll back to an earlier one, and replay recent traffic under a candidate before
// committing it. Commit and rollback are operator changes: each runs under the change mutex and
// leaves its evidence event before the store is touched, so a refused evidence write refuses the
// change.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "control/api.h"
#include "events/event.h"
#include "json/record.h"
#include "net/executor.h"
#include "net/server.h"
#include "policystore/store.h"
#include "replay/replay.h"

namespace korvane::control {

namespace {

constexpr std::string_view kEvidenceFailed = "failed to persist policy audit evidence";
constexpr std::string_view kFidelityNote =
    "Simulation is faithful only for inputs captured in recent events (action type, target, "
    "principal, data classes). A rule keyed on a signal not recorded at capture time cannot be "
    "retroactively simulated.";

// Request bodies. Their keys are matched exactly or else regardless of letter case.

struct commitBody {
  std::string yaml;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("yaml", &commitBody::yaml),
                      json::Field("reason", &commitBody::reason)};
  }
};

struct rollbackBody {
  std::int64_t version = 0;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &rollbackBody::version),
                      json::Field("reason", &rollbackBody::reason)};
  }
};

struct simulateBody {
  std::string yaml;
  static constexpr auto JsonFields() { return std::tuple{json::Field("yaml", &simulateBody::yaml)}; }
};

// Answers, keys declared in sorted order like every answer object of the API.

struct policyText {
  std::int64_t version = 0;
  std::string yaml;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &policyText::version),
                      json::Field("yaml", &policyText::yaml)};
  }
};

struct versionList {
  std::vector<policystore::VersionMeta> versions;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("versions", &versionList::versions)};
  }
};

struct newVersion {
  std::int64_t version = 0;
  static constexpr auto JsonFields() { return std::tuple{json::Field("version", &newVersion::version)}; }
};

struct simulation {
  std::int64_t changed = 0;
  json::List<replay::Diff> diffs;  // null when nothing changed
  std::string fidelity_note;
  std::int64_t newly_allowed = 0;
  std::int64_t newly_denied = 0;
  std::int64_t recent_events = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("changed", &simulation::changed),
                      json::Field("diffs", &simulation::diffs),
                      json::Field("fidelity_note", &simulation::fidelity_note),
                      json::Field("newly_allowed", &simulation::newly_allowed),
                      json::Field("newly_denied", &simulation::newly_denied),
                      json::Field("recent_events", &simulation::recent_events)};
  }
};

// segmentVersion reads a path segment as a signed decimal number: a sign may lead and zeros may
// pad it. Text that is not such a number reads as 0 (no version has that number), and a number
// past the 64-bit range reads as the nearest end of the range, so it finds no version either
// rather than wrapping round to one that exists.
std::int64_t segmentVersion(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  const std::uint64_t limit = negative
                                  ? std::uint64_t{1} << 63
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (over || magnitude > (limit - digit) / 10) {
      over = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (over) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

// evidencedChange makes one operator change of the policy: the evidence event first, and only when
// it is written the change itself, off the I/O threads (the store writes files under its
// directory lock and builds the engine twice). Answers 503 when the evidence is refused, 400 with
// the store's error when the change is (its evidence stays written), else the new version.
asio::awaitable<void> evidencedChange(
    api& a, net::ResponseWriter& w, const std::string& op, policystore::VersionMeta record,
    std::string summary, std::function<base::Result<policystore::VersionMeta>()> change) {
  auto writing = a.audit(op, std::move(record), std::move(summary));
  base::Status written = co_await std::move(writing);
  if (!written) {
    auto refused = api::writeError(w, 503, kEvidenceFailed);
    co_await std::move(refused);
    co_return;
  }
  auto changing = net::Offload(std::move(change));
  base::Result<policystore::VersionMeta> meta = co_await std::move(changing);
  if (!meta) {
    auto refused = api::writeError(w, 400, meta.error().message());
    co_await std::move(refused);
    co_return;
  }
  auto answer = api::writeJSON(w, 200, newVersion{meta->version});
  co_await std::move(answer);
}

}  // namespace

asio::awaitable<void> api::getPolicy(net::ResponseWriter& w, net::Request&, const std::string&) {
  // One read, so the number always names the text beside it.
  policystore::Snapshot current = d.Store->Current();
  auto answer = writeJSON(w, 200, policyText{current.version, std::move(current.yaml)});
  co_await std::move(answer);
}

asio::awaitable<void> api::versions(net::ResponseWriter& w, net::Request&, const std::string&) {
  auto answer = writeJSON(w, 200, versionList{d.Store->History()});
  co_await std::move(answer);
}

asio::awaitable<void> api::getVersion(net::ResponseWriter& w, net::Request& r, const std::string&) {
  const std::int64_t n = segmentVersion(r.PathValue("n"));
  std::optional<std::string> text = d.Store->VersionYAML(n);
  if (!text) {
    auto refused = writeError(w, 404, "version not found");
    co_await std::move(refused);
    co_return;
  }
  auto answer = writeJSON(w, 200, policyText{n, std::move(*text)});
  co_await std::move(answer);
}

asio::awaitable<void> api::commitPolicy(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op) {
  commitBody body;
  auto decoding = decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  if (!decoded) co_return;

  auto locking = mutation.Lock();
  AsyncMutex::Guard held = co_await std::move(locking);

  policystore::VersionMeta record;
  record.version = d.Store->CurrentVersion() + 1;
  record.reason = body.reason;
  auto changing = evidencedChange(
      *this, w, op, std::move(record), "policy commit requested (pre-activation): " + body.reason,
      [store = d.Store, &body, &op] { return store->Commit(body.yaml, op, body.reason); });
  co_await std::move(changing);
}

asio::awaitable<void> api::rollback(net::ResponseWriter& w, net::Request& r,
                                    const std::string& op) {
  rollbackBody body;
  auto decoding = decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  if (!decoded) co_return;

  auto locking = mutation.Lock();
  AsyncMutex::Guard held = co_await std::move(locking);

  if (!d.Store->VersionYAML(body.version)) {
    auto refused = writeError(w, 400, "policy version not found");
    co_await std::move(refused);
    co_return;
  }
  const std::string target = std::to_string(body.version);
  policystore::VersionMeta record;
  record.version = d.Store->CurrentVersion() + 1;
  record.reason = body.reason.empty() ? "rollback to v" + target : body.reason;
  auto changing = evidencedChange(
      *this, w, op, std::move(record),
      "policy rollback requested (pre-activation) to v" + target + ": " + body.reason,
      [store = d.Store, &body, &op] { return store->Rollback(body.version, op, body.reason); });
  co_await std::move(changing);
}

asio::awaitable<void> api::simulate(net::ResponseWriter& w, net::Request& r, const std::string&) {
  simulateBody body;
  auto decoding = decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  if (!decoded) co_return;

  // Building the candidate from a text of up to 1 MiB and evaluating the whole ring is CPU work
  // of its own size: off the I/O threads.
  auto running = net::Offload(
      [store = d.Store, recent = d.Recent, &body]() -> base::Result<replay::Result> {
        base::Result<policy::EnginePtr> candidate = store->EngineForYAML(body.yaml);
        if (!candidate) return std::unexpected(candidate.error());
        std::vector<events::Event> ring = recent ? recent() : std::vector<events::Event>{};
        return replay::Replay(ring, *candidate, "candidate");
      });
  base::Result<replay::Result> replayed = co_await std::move(running);
  if (!replayed) {
    auto refused = writeError(w, 400, "candidate policy invalid: " + replayed.error().message());
    co_await std::move(refused);
    co_return;
  }
  simulation answer;
  answer.recent_events = replayed->total;
  answer.changed = replayed->changed_count;
  answer.newly_denied = replayed->newly_denied;
  answer.newly_allowed = replayed->newly_allowed;
  answer.diffs = replayed->ChangedOnly();
  answer.fidelity_note = std::string(kFidelityNote);
  auto writing = writeJSON(w, 200, answer);
  co_await std::move(writing);
}

}  // namespace korvane::control
