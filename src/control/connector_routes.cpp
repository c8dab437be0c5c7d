// The connector routes: the connectors of the node, on and off through the versioned policy
// (a "connector:<id>" deny rule each), custom connectors, their configuration, and signed
// attestations of that configuration. The registry owns everything but the on/off state; a
// registry change whose file cannot be written is refused by the registry and answered 500
// here, with the cause in the log only.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "attestation/attestation.h"
#include "base/error.h"
#include "base/log.h"
#include "connectors/connectors.h"
#include "connectors/registry.h"
#include "control/api.h"
#include "events/types.h"
#include "json/record.h"
#include "json/value.h"
#include "net/executor.h"
#include "net/server.h"
#include "net/url.h"
#include "policy/policy.h"
#include "policystore/store.h"

namespace korvane::control {

namespace {

// The tests compare these texts byte for byte in the error body, so a change of wording here is a
// change of the API.
constexpr std::string_view kIDRequired = "connector id required";
constexpr std::string_view kNotFound = "connector not found";
constexpr std::string_view kNotRemovable = "not a removable (custom) connector";
constexpr std::string_view kTTLTooLong = "ttl_days must be at most 36500";
constexpr std::int64_t kMaxTTLDays = 36500;
// Ninety days, taken when ttl_days is absent, zero or negative.
constexpr base::Duration kDefaultTTL = base::kHour * 24 * 90;

// ---- bodies ----

struct EnableBody {
  std::string id;
  // A body without this key is a request to disable: {"id":"gmail"} turns gmail off.
  bool enabled = false;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &EnableBody::id),
                      json::Field("enabled", &EnableBody::enabled),
                      json::Field("reason", &EnableBody::reason)};
  }
};

// There is no id here: the registry derives one from the name ("Web browsing" becomes
// "web-browsing"), and readRequest skips its id check for this type.
struct AddBody {
  std::string name;
  std::string target;
  std::string desc;
  std::string scope;
  std::string risk;
  json::List<std::string> tools;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &AddBody::name),
                      json::Field("target", &AddBody::target),
                      json::Field("desc", &AddBody::desc),
                      json::Field("scope", &AddBody::scope),
                      json::Field("risk", &AddBody::risk),
                      json::Field("tools", &AddBody::tools)};
  }
};

struct IDBody {
  std::string id;
  static constexpr auto JsonFields() { return std::tuple{json::Field("id", &IDBody::id)}; }
};

struct AttestBody {
  std::string id;
  std::int64_t ttl_days = 0;
  std::string reason;  // read and not used
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &AttestBody::id),
                      json::Field("ttl_days", &AttestBody::ttl_days),
                      json::Field("reason", &AttestBody::reason)};
  }
};

struct ConfigBody {
  std::string id;
  // An absent key and an explicit "" look the same from here on.
  std::string scope;
  // [] is a value of its own: it replaces the tools with an empty list, where null leaves them as
  // they are.
  json::List<std::string> tools;  // absent or null: keep
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &ConfigBody::id),
                      json::Field("scope", &ConfigBody::scope),
                      json::Field("tools", &ConfigBody::tools)};
  }
};

// ---- answers, keys declared in sorted order ----

struct ConnectorList {
  bool attestation_enabled = false;
  std::vector<connectors::Connector> connectors;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("attestation_enabled", &ConnectorList::attestation_enabled),
                      json::Field("connectors", &ConnectorList::connectors)};
  }
};

struct EnableAnswer {
  std::vector<connectors::Connector> connectors;
  std::int64_t version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("connectors", &EnableAnswer::connectors),
                      json::Field("version", &EnableAnswer::version)};
  }
};

struct AddAnswer {
  connectors::Connector connector;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("connector", &AddAnswer::connector)};
  }
};

struct AttestAnswer {
  std::string attested_by;
  base::Time expires_at;
  std::string status;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("attested_by", &AttestAnswer::attested_by),
                      json::Field("expires_at", &AttestAnswer::expires_at),
                      json::Field("status", &AttestAnswer::status)};
  }
};

asio::awaitable<void> answerStatus(net::ResponseWriter& w, std::string_view status) {
  json::Value v;
  v.Set("status", json::Value(status));
  return api::writeJSON(w, 200, v);
}

// The missing registry is told in the body of a 200, not by an error status, so a client has to
// look at `available` before it reads anything else.
asio::awaitable<void> answerUnavailable(net::ResponseWriter& w) {
  json::Value v;
  v.Set("available", json::Value(false));
  return api::writeJSON(w, 200, v);
}

// answerRegistryError answers a refused registry change: 500 with the fixed text for a file that
// could not follow (the cause goes to the log), 400 for an id that could name no file.
asio::awaitable<void> answerRegistryError(net::ResponseWriter& w, const base::Error& err) {
  // Tested before the log line, so a malformed id sent by a client leaves no entry in the log.
  if (base::Is(err, connectors::ErrInvalidID)) {
    return api::writeError(w, 400, connectors::ErrInvalidID.message());
  }
  base::Logf("connector registry: %s", err.message());
  if (base::Is(err, connectors::ErrPersist)) {
    return api::writeError(w, 500, connectors::ErrPersist.message());
  }
  // An error of another kind has no fixed text, so its own message goes to the client as well as
  // to the log.
  return api::writeError(w, 500, err.message());
}

// idUsable answers 400 and returns false for an id that is empty or could name a path.
asio::awaitable<bool> idUsable(net::ResponseWriter& w, const std::string& id) {
  // ValidID accepts the empty string (connectorAttestation answers a missing id with 404, not
  // 400), so emptiness needs a test of its own, made first.
  if (id.empty()) {
    // asio::awaitable is move-only and used up by the await, hence the std::move on the named
    // local here and in the routes below.
    auto refuse = api::writeError(w, 400, kIDRequired);
    co_await std::move(refuse);
    co_return false;
  }
  if (!connectors::ValidID(id)) {
    auto refuse = api::writeError(w, 400, connectors::ErrInvalidID.message());
    co_await std::move(refuse);
    co_return false;
  }
  co_return true;
}

// readRequest takes the steps the connector routes begin with: `available` false when the route
// needs the registry and there is none (before the body is read), the body, and the id check
// for a body with an id. False when the request has been answered.
template <typename Body>
asio::awaitable<bool> readRequest(api& a, net::ResponseWriter& w, net::Request& r, Body& body,
                                  bool registry_required) {
  if (registry_required && !a.d.Connectors) {
    auto answer = answerUnavailable(w);
    co_await std::move(answer);
    co_return false;
  }
  auto decoding = a.decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  // decode has sent the refusal itself, such as 400 "invalid JSON body", so writing here would
  // answer twice.
  if (!decoded) co_return false;
  // Decided at compile time by the member's name: a body type with an `id` gets the check without
  // asking for it, and AddBody, which has none, drops this branch. Renaming such a member would
  // silently remove the check.
  if constexpr (requires { body.id; }) {
    auto checking = idUsable(w, body.id);
    const bool usable = co_await std::move(checking);
    if (!usable) co_return false;
  }
  co_return true;
}

// The stop signal of a builder: there is no text to commit, and the route gets an empty optional
// back from commitRebuilt.
BuiltChange answeredChange() {
  BuiltChange change;
  change.answered = true;
  return change;
}

// The version record of the evidence written after a registry change: only the current number.
policystore::VersionMeta currentRecord(const policystore::Store& store) {
  // Reason and author stay at their defaults, so evidence written from this record has an empty
  // decision_reason, unlike that of an enable or disable. The number is that of the policy in
  // force when the evidence is written.
  policystore::VersionMeta rec;
  rec.version = store.CurrentVersion();
  return rec;
}

// settleRegistryChange finishes a route after its registry operation: the operation's error
// (`err` set) or, when it found no connector, 404 "connector not found" is answered and false
// returned; otherwise the evidence `summary` is written (its failure ignored) and true returned
// for the route's own answer.
asio::awaitable<bool> settleRegistryChange(api& a, net::ResponseWriter& w, const std::string& op,
                                           const base::Error* err, bool found,
                                           std::string summary) {
  // The error comes first because callers pass `found` as false along with it, and the other order
  // would turn a failed write into a 404. `err` points into the caller's Result, which has to stay
  // alive until this coroutine is done.
  if (err != nullptr) {
    auto answer = answerRegistryError(w, *err);
    co_await std::move(answer);
    co_return false;
  }
  if (!found) {
    auto answer = api::writeError(w, 404, kNotFound);
    co_await std::move(answer);
    co_return false;
  }
  // Reached after a successful change, so a refused request leaves no evidence. The change already
  // stands by now, which is why a failed write cannot alter the answer.
  auto evidence = a.audit(op, currentRecord(*a.d.Store), std::move(summary));
  base::Status written = co_await std::move(evidence);
  (void)written;
  co_return true;
}

// One build of an enable or disable from the text it starts from. `desired` is left holding the
// list of the last build.
asio::awaitable<BuiltChange> buildEnableChange(api& a, net::ResponseWriter& w, std::string id,
                                               bool enabled, std::string reason,
                                               std::string yaml,
                                               std::vector<connectors::Connector>& desired) {
  // Decoded anew in each build from the text handed in. When another writer has committed since
  // the last build, its rules are in this text and so survive the change.
  base::Result<policy::Policy> p = policy::DecodePolicy(yaml);
  if (!p) {
    auto answer = api::writeError(w, 500, p.error().message());
    co_await std::move(answer);
    co_return answeredChange();
  }
  std::vector<connectors::Connector> custom;
  // Without a registry the custom list stays empty, and an id outside the catalog ends in the 404
  // below.
  if (a.d.Connectors) custom = a.d.Connectors->CustomConnectors();
  // The id is matched exactly, so "Gmail" is not found although "gmail" exists.
  auto [list, found] = connectors::SetEnabledWith(*p, a.observedTargets(), custom, id, enabled);
  if (!found) {
    auto answer = api::writeError(w, 404, kNotFound);
    co_await std::move(answer);
    co_return answeredChange();
  }
  // Apply turns the list into rules: a disabled connector has its deny rule, an enabled one has
  // none. The rules follow the order of the list, so disabling crm and then web still puts
  // connector:web before connector:crm.
  base::Result<std::string> text = policy::Encode(connectors::Apply(*p, list));
  if (!text) {
    auto answer = api::writeError(w, 500, text.error().message());
    co_await std::move(answer);
    co_return answeredChange();
  }
  // Set once the text is encoded, so list and text belong to the same build. The list is not
  // decorated, and the enable answer therefore shows catalog scope and "unverified" even for an
  // attested connector.
  desired = std::move(list);
  // The hook runs between the build and the commit, the window in which another writer can get
  // ahead; the tests use it to commit there.
  if (api::connectorsBuiltForTest) api::connectorsBuiltForTest();
  BuiltChange change;
  change.yaml = std::move(*text);
  change.reason = std::move(reason);
  co_return change;
}

// One build of a removal's policy change: the removed connector's deny rule dropped. Nothing to
// commit (`nothing` set, nothing answered) when the policy has no such rule or does not decode.
asio::awaitable<BuiltChange> buildRemoveChange(std::string id, std::string rule_id,
                                               std::string yaml, bool& nothing) {
  // Cleared at the start of each build, so that the flag speaks of the last one alone.
  nothing = false;
  base::Result<policy::Policy> p = policy::DecodePolicy(yaml);
  if (!p) {
    nothing = true;
    // The change is marked as answered although no response was sent; `nothing` tells
    // removeConnector that the answer is still its own to write.
    co_return answeredChange();
  }
  const std::size_t before = p->rules.size();
  // Erases every rule with this id, so duplicates go together. The count taken before shows
  // whether there was one.
  std::erase_if(p->rules, [&rule_id](const policy::Rule& rule) { return rule.id == rule_id; });
  base::Result<std::string> text = policy::Encode(*p);
  // An unchanged count means no such rule, and committing then would add a version that changes
  // nothing. A text that fails to encode takes the same way out.
  if (p->rules.size() == before || !text) {
    nothing = true;
    co_return answeredChange();
  }
  if (api::connectorsBuiltForTest) api::connectorsBuiltForTest();
  BuiltChange change;
  change.yaml = std::move(*text);
  change.reason = "removed connector " + id + " (dropped its deny rule)";
  co_return change;
}

}  // namespace

// Targets seen in recent events, each once. They are matched with the connectors' own targets:
// traffic to "send-email" marks gmail as observed.
std::set<std::string> api::observedTargets() {
  std::set<std::string> seen;
  // The source of recent events is optional; without it no connector shows as observed.
  if (!d.Recent) return seen;
  for (const events::Event& e : d.Recent()) {
    // Operator evidence names "policy"; it is no traffic to a connector.
    if (!e.target.empty() && e.action_type != events::kActionPolicyChange) seen.insert(e.target);
  }
  return seen;
}

asio::awaitable<void> api::getConnectors(net::ResponseWriter& w, net::Request& r,
                                         const std::string& op) {
  // The on/off state of the whole list comes from this one text, read without the mutation lock. A
  // policy that does not decode gives 500 rather than a list that shows everything as enabled.
  base::Result<policy::Policy> p = policy::DecodePolicy(d.Store->CurrentYAML());
  if (!p) {
    auto answer = writeError(w, 500, p.error().message());
    co_await std::move(answer);
    co_return;
  }
  ConnectorList list;
  list.attestation_enabled = d.Connectors != nullptr;
  std::vector<connectors::Connector> custom;
  if (d.Connectors) custom = d.Connectors->CustomConnectors();
  list.connectors = connectors::ProjectWith(*p, observedTargets(), custom);
  // Runs on the projected list and in place, so it has to follow ProjectWith. It adds what the
  // policy does not know: attestation status and edited configuration.
  if (d.Connectors) d.Connectors->Decorate(list.connectors);
  auto answer = writeJSON(w, 200, list);
  co_await std::move(answer);
}

asio::awaitable<void> api::enableConnector(net::ResponseWriter& w, net::Request& r,
                                           const std::string& op) {
  EnableBody body;
  // The on/off state lives in the policy, so this route works without a registry.
  auto reading = readRequest(*this, w, r, body, /*registry_required=*/false);
  const bool read = co_await std::move(reading);
  if (!read) co_return;

  // Taken after the body has been read, so a slow client does not hold up others, and kept until
  // the coroutine ends. Changes on this node therefore queue: four disables sent at once become
  // versions 2 to 5, with none lost.
  auto locking = mutation.Lock();
  AsyncMutex::Guard guard = co_await std::move(locking);

  const std::string state = body.enabled ? "enabled" : "disabled";
  // The separator stays when no reason was given: "connector gmail disabled: ".
  const std::string reason = "connector " + body.id + " " + state + ": " + body.reason;
  std::vector<connectors::Connector> desired;
  // The lambda is a plain function that copies id and reason into the coroutine's own parameters.
  // The references to `w` and `desired` hold because commitRebuilt is awaited in this frame.
  ChangeBuilder build = [this, &w, &body, &reason, &desired](std::int64_t, std::string yaml) {
    return buildEnableChange(*this, w, body.id, body.enabled, reason, std::move(yaml), desired);
  };
  // Three outcomes: an error (the commit was refused), an empty optional (404, 409 or 500 already
  // sent) or the new version. After a commit by another writer the builder runs a second time; if
  // that build is overtaken as well, the answer is 409.
  auto committing = commitRebuilt(w, op, std::move(build));
  base::Result<std::optional<policystore::VersionMeta>> committed =
      co_await std::move(committing);
  if (!committed) {
    auto answer = writeError(w, 400, committed.error().message());
    co_await std::move(answer);
    co_return;
  }
  if (!*committed) co_return;  // answered already
  const policystore::VersionMeta& meta = **committed;

  // Uses the committed version's own record, so the evidence carries the reason as well as the
  // number.
  auto evidence = audit(op, meta, "connector " + body.id + " " + state);
  base::Status written = co_await std::move(evidence);
  (void)written;

  EnableAnswer answer;
  answer.connectors = std::move(desired);
  answer.version = meta.version;
  auto writing = writeJSON(w, 200, answer);
  co_await std::move(writing);
}

asio::awaitable<void> api::addConnector(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op) {
  AddBody body;
  auto reading = readRequest(*this, w, r, body, /*registry_required=*/true);
  const bool read = co_await std::move(reading);
  if (!read) co_return;

  connectors::Connector c;
  c.name = std::move(body.name);
  c.target = std::move(body.target);
  c.desc = std::move(body.desc);
  c.scope = std::move(body.scope);
  c.risk = std::move(body.risk);
  c.tools = std::move(body.tools);
  // The task owns what it uses: a share of the registry and the moved connector, with `mutable` so
  // it can move that on. The mutation lock is not taken, since an add leaves the policy as it is.
  auto adding = net::Offload(
      [reg = d.Connectors, c = std::move(c)]() mutable { return reg->AddConnector(std::move(c)); });
  base::Result<connectors::Connector> stored = co_await std::move(adding);
  if (!stored) {
    const base::Error& err = stored.error();
    // Apart from a failed write, an error here is about the input (no usable letters, a built-in
    // id, no target), hence 400 with its own message; answerRegistryError would make it a 500.
    if (base::Is(err, connectors::ErrPersist)) {
      auto answer = answerRegistryError(w, err);
      co_await std::move(answer);
    } else {
      auto answer = writeError(w, 400, err.message());
      co_await std::move(answer);
    }
    co_return;
  }

  // Has to come before the move below, which empties `stored`.
  auto evidence = audit(op, currentRecord(*d.Store), "registered connector " + stored->id);
  base::Status written = co_await std::move(evidence);
  (void)written;

  AddAnswer answer;
  // This is the stored record, not a list entry: `enabled` is false and `attest_status` empty
  // here, while the list shows the same connector as enabled.
  answer.connector = std::move(*stored);
  auto writing = writeJSON(w, 200, answer);
  co_await std::move(writing);
}

asio::awaitable<void> api::removeConnector(net::ResponseWriter& w, net::Request& r,
                                           const std::string& op) {
  IDBody body;
  auto reading = readRequest(*this, w, r, body, /*registry_required=*/true);
  const bool read = co_await std::move(reading);
  if (!read) co_return;

  // Covers both the registry removal and the policy commit, so an enable of the same connector
  // cannot slip in between them.
  auto locking = mutation.Lock();
  AsyncMutex::Guard guard = co_await std::move(locking);

  // The registry goes first: if its file cannot be written, the route ends here with the policy
  // untouched.
  auto removing = net::Offload([reg = d.Connectors, id = body.id] { return reg->RemoveConnector(id); });
  base::Result<bool> removed = co_await std::move(removing);
  if (!removed) {
    auto answer = answerRegistryError(w, removed.error());
    co_await std::move(answer);
    co_return;
  }
  // False for a catalog connector such as gmail as well as for an unknown id; both get the same
  // 404.
  if (!*removed) {
    auto answer = writeError(w, 404, kNotRemovable);
    co_await std::move(answer);
    co_return;
  }

  // Drop its deny rule, if the policy has one; a policy that does not decode is left alone.
  const std::string rule_id = std::string(connectors::kRulePrefix) + body.id;
  bool nothing_to_commit = false;
  ChangeBuilder build = [&body, &rule_id, &nothing_to_commit](std::int64_t, std::string yaml) {
    return buildRemoveChange(body.id, rule_id, std::move(yaml), nothing_to_commit);
  };
  auto committing = commitRebuilt(w, op, std::move(build));
  base::Result<std::optional<policystore::VersionMeta>> committed =
      co_await std::move(committing);
  if (!committed) {
    auto answer = writeError(w, 400, committed.error().message());
    co_await std::move(answer);
    co_return;
  }
  // An empty optional has two meanings here. With the flag set nothing has been sent and the
  // removal still needs its evidence and answer; without the flag a response is out already.
  if (!*committed && !nothing_to_commit) co_return;  // answered 409

  // Read after the commit, so when a rule was dropped the evidence names the version without it.
  auto evidence = audit(op, currentRecord(*d.Store), "removed connector " + body.id);
  base::Status written = co_await std::move(evidence);
  (void)written;
  auto answer = answerStatus(w, "removed");
  co_await std::move(answer);
}

asio::awaitable<void> api::attestConnector(net::ResponseWriter& w, net::Request& r,
                                           const std::string& op) {
  AttestBody body;
  auto reading = readRequest(*this, w, r, body, /*registry_required=*/true);
  const bool read = co_await std::move(reading);
  if (!read) co_return;
  // Past a hundred years the expiry would leave the years a time can be written in.
  if (body.ttl_days > kMaxTTLDays) {
    auto answer = writeError(w, 400, kTTLTooLong);
    co_await std::move(answer);
    co_return;
  }
  // The upper bound is tested already, so the product is at most 36500 days. A ttl_days of 1 gives
  // 24 hours; 0 and -3 both give the default.
  const base::Duration ttl = body.ttl_days > 0 ? base::kHour * 24 * body.ttl_days : kDefaultTTL;

  auto attesting = net::Offload(
      [reg = d.Connectors, id = body.id, op, ttl] { return reg->Attest(id, op, ttl); });
  // An empty optional means that there is no such connector; settleRegistryChange turns it into
  // 404.
  base::Result<std::optional<attestation::Attestation>> made = co_await std::move(attesting);
  auto settling = settleRegistryChange(*this, w, op, made ? nullptr : &made.error(),
                                       made && made->has_value(), "attested connector " + body.id);
  const bool settled = co_await std::move(settling);
  if (!settled) co_return;

  AttestAnswer answer;
  answer.attested_by = op;
  // Taken from the attestation itself rather than worked out again, so it agrees with the expiry
  // the list shows.
  answer.expires_at = (*made)->expires_at;
  answer.status = std::string(attestation::kVerified);
  auto writing = writeJSON(w, 200, answer);
  co_await std::move(writing);
}

asio::awaitable<void> api::revokeConnector(net::ResponseWriter& w, net::Request& r,
                                           const std::string& op) {
  IDBody body;
  auto reading = readRequest(*this, w, r, body, /*registry_required=*/true);
  const bool read = co_await std::move(reading);
  if (!read) co_return;

  auto revoking = net::Offload([reg = d.Connectors, id = body.id] { return reg->Revoke(id); });
  base::Result<bool> revoked = co_await std::move(revoking);
  // Whether there was one to drop (or a connector at all), the connector is unverified now.
  auto settling = settleRegistryChange(*this, w, op, revoked ? nullptr : &revoked.error(), true,
                                       "revoked attestation for connector " + body.id);
  // With `found` fixed at true, false can mean nothing here but a registry error.
  const bool settled = co_await std::move(settling);
  if (!settled) co_return;
  auto answer = answerStatus(w, attestation::kUnverified);
  co_await std::move(answer);
}

asio::awaitable<void> api::setConnectorConfig(net::ResponseWriter& w, net::Request& r,
                                              const std::string& op) {
  ConfigBody body;
  auto reading = readRequest(*this, w, r, body, /*registry_required=*/true);
  const bool read = co_await std::move(reading);
  if (!read) co_return;

  // An attestation made earlier stays in place; if the new configuration differs from what was
  // attested, the list shows "drift".
  auto setting = net::Offload([reg = d.Connectors, id = body.id, scope = body.scope,
                               tools = body.tools] { return reg->SetConfig(id, scope, tools); });
  base::Result<bool> set = co_await std::move(setting);
  auto settling = settleRegistryChange(*this, w, op, set ? nullptr : &set.error(), set && *set,
                                       "edited connector config " + body.id);
  const bool settled = co_await std::move(settling);
  if (!settled) co_return;
  auto answer = answerStatus(w, "ok");
  co_await std::move(answer);
}

asio::awaitable<void> api::connectorAttestation(net::ResponseWriter& w, net::Request& r,
                                                const std::string& op) {
  if (!d.Connectors) {
    auto answer = answerUnavailable(w);
    co_await std::move(answer);
    co_return;
  }
  // The check below needs the decoded value: "..%2Fx" becomes "../x" and is refused. A missing id
  // reads as "", passes ValidID and ends in 404.
  const std::string id = net::ParseQueryLenient(r.RawQuery()).Get("id");
  if (!connectors::ValidID(id)) {
    auto answer = writeError(w, 400, connectors::ErrInvalidID.message());
    co_await std::move(answer);
    co_return;
  }
  // A connector that was never attested still has a detail, with "attested" false; 404 is for an
  // id of no connector.
  std::optional<json::Value> detail = d.Connectors->AttestationDetail(id);
  if (!detail) {
    auto answer = writeError(w, 404, kNotFound);
    co_await std::move(answer);
    co_return;
  }
  auto answer = writeJSON(w, 200, *detail);
  co_await std::move(answer);
}

}  // namespace korvane::control
