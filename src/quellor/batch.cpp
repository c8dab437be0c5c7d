// batch.cpp: enforcement of a JSON-RPC batch request on the MCP RPC route, all members or none.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events/types.h"
#include "json/document.h"
#include "quellor/evaluate.h"
#include "quellor/extract.h"
#include "quellor/gates.h"
#include "quellor/mcp.h"
#include "quellor/reply.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

// A member's envelope is usable when it is an object that decodes as a JSON-RPC request with
// "jsonrpc" exactly "2.0", an acceptable id and no object repeating a key anywhere in it.
bool validEnvelope(json::View member, bool batchRepeatsKeys) {
  if (!member.is_object()) return false;
  // The whole batch repeats no key: the member's own parse needs no second look.
  std::optional<jsonRPCRequest> env = batchRepeatsKeys ? decodeJSONRPCRequest(member.raw())
                                                       : decodeJSONRPCRequest(member);
  return env && env->jsonrpc == "2.0" && validRPCID(env->id);
}

// Runs `fn` on the blocking pool for a large batch, whose many records can hold a thread for
// long on a slow sink; a small batch's records are made in place, as a single request's are.
template <typename F>
asio::awaitable<void> offload(bool large, F fn) {
  auto call = net::OffloadIf(large, std::move(fn));
  co_await std::move(call);
}

}  // namespace

bool allTrue(const std::vector<bool>& flags) {
  if (flags.empty()) return false;
  for (bool f : flags) {
    if (!f) return false;
  }
  return true;
}

events::Event mcpBatchMalformedEvent(const Quellor& q, const net::Request& request,
                                     base::Time start, std::string_view principal,
                                     std::string_view sessionID, std::string_view reason) {
  events::Event ev = newRecordedEvent(q, start);
  ev.trace_id = Quellor::traceOf(request, q.cfg().newID);
  ev.session_id = std::string(sessionID);
  ev.tenant_id = q.tenantFor();
  ev.principal = std::string(principal);
  ev.action_type = std::string(events::kActionMCPCall);
  ev.target = "unknown-method";
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = std::string(kFailClosedPrefix);
  ev.decision_reason += reason;
  ev.fail_closed = true;
  ev.mode = "enforce";
  return ev;
}

asio::awaitable<void> writeJSONRPCBatchErrors(net::ResponseWriter& w, int status,
                                              const std::vector<std::string>& ids,
                                              const std::vector<bool>& notifications,
                                              const std::vector<events::Event>& evs) {
  std::string body = "[";
  bool any = false;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (notifications[i]) continue;
    const events::Event* ev = &evs[i];
    events::Event relabelled;
    if (ev->decision == events::kDecisionAllow || ev->decision == events::kDecisionRedact) {
      relabelled = *ev;
      relabelled.decision = std::string(events::kDecisionDeny);
      relabelled.decision_reason = std::string(kReasonAtomicBatch);
      ev = &relabelled;
    }
    if (any) body.push_back(',');
    body += rpcPolicyError(ids[i], *ev);
    any = true;
  }
  if (!any) {
    w.WriteHeader(204);
    co_return;
  }
  body.push_back(']');
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("X-Korvane-Decision", std::string(events::kDecisionDeny));
  w.WriteHeader(status);
  base::Status written = co_await w.Write(body);
  (void)written;  // best effort: an agent that has gone away loses the answer
}

asio::awaitable<void> enforceMCPBatch(const Quellor& q, net::ResponseWriter& w,
                                      net::Request& request, const surface& s,
                                      std::string_view body, base::Time start,
                                      std::string principal, std::string delegator,
                                      std::string sessionID, policy::EnginePtr eng,
                                      batchForward forward) {
  const bool large = body.size() > kInlineGateBytes;
  base::Result<json::Document> doc = json::Parse(body);
  if (!doc || !doc->root().is_array() || doc->root().size() == 0) {
    events::Event ev =
        mcpBatchMalformedEvent(q, request, start, principal, sessionID, kReasonMalformedBatch);
    co_await offload(large, [&q, &ev] {
      base::Status recorded = recordEvent(q, ev);
      (void)recorded;  // refused either way
      return 0;
    });
    co_await blockJSONRPC(q, w, 403, ev, "");
    co_return;
  }

  // Without a tracker there is no taint store to read (the state is the zero one), so the
  // members go on without a trip to the pool.
  trifecta::Tracker* tracker = q.cfg().Trifecta.get();
  trifecta::State tri;
  if (tracker != nullptr) {
    co_await offload(large, [&] {
      tri = trifecta::Evaluate(tracker, principal, sessionID);
      return 0;
    });
  }
  const std::string trace = Quellor::traceOf(request, q.cfg().newID);
  const std::string tenant = q.tenantFor();
  const std::shared_ptr<const policy::ManifestPolicy> mp = q.currentManifestPolicy();
  const cloaking::Vault* vault = q.cfg().Cloak.get();
  const bool repeatsKeys = doc->HasRepeatedKey();

  json::View array = doc->root();
  std::vector<std::string_view> members;
  for (json::View m : array.Elements()) members.push_back(m.raw());
  std::vector<events::Event> evs;
  std::vector<signals> sigs;
  std::vector<std::string> ids;
  std::vector<bool> notifications;
  std::vector<std::string> forwardMembers(members.begin(), members.end());
  std::map<std::string, std::string, std::less<>> targets;
  std::map<std::string, std::shared_ptr<const approvedCall>, std::less<>> approved;
  std::set<std::string, std::less<>> seenIDs;
  bool denyBatch = false;
  bool redactedBatch = false;
  evs.reserve(members.size());
  sigs.reserve(members.size());

  std::size_t i = 0;
  for (json::View member : array.Elements()) {
    const std::string_view raw = members[i];
    parsed p = parseMCPJSONRPC(raw);
    if (!validEnvelope(member, repeatsKeys)) {
      p.ok = false;
      p.reason = std::string(kReasonMalformedBatchMember);
    }
    std::optional<json::View> idValue = member.Find("id");
    const bool notification = !idValue.has_value();
    std::string id = notification ? std::string() : std::string(idValue->raw());
    ids.push_back(notification ? std::string("null") : id);
    notifications.push_back(notification);
    std::string correlation = rpcCorrelation(id);
    if (!notification) {
      if (!seenIDs.insert(id).second) {
        p.ok = false;
        p.reason = std::string(kReasonDuplicateBatchID);
      }
      targets[id] = p.target;
    }
    scrubScanText(vault, p.scanText);

    requestEvaluation r;
    auto evaluation = evaluateParsedRequest(q, request.Cancel(), p, raw, start, principal,
                                            delegator, sessionID, trace, tenant,
                                            std::move(correlation), kBatchSummarySuffix,
                                            eng, mp, tri, false, r);
    co_await std::move(evaluation);
    if (r.approved && !notification) approved[id] = std::move(r.approved);
    if (r.ev.decision == events::kDecisionRedact) {
      forwardMembers[i] = std::move(*r.forwardBody);
      redactedBatch = true;
    } else if (r.ev.decision != events::kDecisionAllow) {
      denyBatch = true;
    }
    evs.push_back(std::move(r.ev));
    sigs.push_back(std::move(r.sig));
    ++i;
  }

  // One step (one trip to the pool for a large batch) records every member's event and, unless
  // the batch is refused, settles the body to send before any taint is marked: a batch that
  // cannot be sent marks nothing.
  enum class settlement { refused, notReencoded, send };
  settlement outcome = settlement::refused;
  std::size_t failed = 0;  // the member that could not be re-encoded
  std::string forwardBody;
  co_await offload(large, [&] {
    for (events::Event& ev : evs) {
      if (base::Status recorded = recordEvent(q, ev); !recorded) {
        ev.decision = std::string(events::kDecisionDeny);
        ev.decision_reason = std::string(kReasonBatchUnrecorded);
        ev.fail_closed = true;
        denyBatch = true;
      }
    }
    if (denyBatch) return 0;
    if (redactedBatch) {
      base::Result<std::string> encoded = encodeJSONArray(forwardMembers, &failed);
      if (!encoded) {
        outcome = settlement::notReencoded;
        return 0;
      }
      forwardBody = std::move(*encoded);
    } else {
      forwardBody.assign(body);
    }
    for (std::size_t m = 0; m < evs.size(); ++m) {
      trifecta::Mark(tracker, trifectaSignals(sigs[m], principal, sessionID, evs[m].action_type,
                                              evs[m].target));
    }
    outcome = settlement::send;
    return 0;
  });
  if (outcome == settlement::refused) {
    co_await writeJSONRPCBatchErrors(w, 200, ids, notifications, evs);
    co_return;
  }
  if (outcome == settlement::notReencoded) {
    std::vector<events::Event> reply = evs;
    reply[failed].decision = std::string(events::kDecisionDeny);
    reply[failed].decision_reason = std::string(kReasonBatchNotReencoded);
    reply[failed].fail_closed = true;
    co_await writeJSONRPCBatchErrors(w, 200, ids, notifications, reply);
    co_return;
  }

  gateCtx ctx;
  ctx.principal = principal;
  ctx.traceID = trace;
  ctx.sessionID = sessionID;
  ctx.tenantID = tenant;
  ctx.tri = std::move(tri);
  ctx.eng = eng;
  ctx.mp = mp;
  ctx.mcpTargets = std::move(targets);
  ctx.mcpApproved = std::move(approved);
  ctx.mcpBatch = true;
  ctx.mcpNoResponse = allTrue(notifications);
  auto sent = forward(w, request, s, std::move(forwardBody), evs.front(), std::move(ctx));
  co_await std::move(sent);
}

}  // namespace korvane::quellor
