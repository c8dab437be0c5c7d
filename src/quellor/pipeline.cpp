// pipeline.cpp: `enforce`, the chain every data-plane request runs: authenticate, read, parse,
// evaluate, record, then refuse, answer or forward.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "detect/detect.h"
#include "quellor/evaluate.h"
#include "quellor/extract.h"
#include "quellor/mcp.h"
#include "quellor/pipeline.h"
#include "quellor/reply.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

// Put before the parser's own reason when a body that did not parse is let through, so the event
// shows both, as in "FAIL-OPEN (policy on_error=allow): malformed memory-write body".
constexpr std::string_view kFailOpenPrefix = "FAIL-OPEN (policy on_error=allow): ";

// Tells whether a decision lets the request go on. Escalate is not among the two, and an unknown
// word gives false, so such a request drops through to the last refusal in enforceSteps.
bool admits(std::string_view decision) {
  return decision == events::kDecisionAllow || decision == events::kDecisionRedact;
}

// The action of the JSON-RPC route's GET without a body, which opens the server's notification
// stream.
parsed notificationStream() {
  parsed p;
  p.actionType = std::string(events::kActionMCPCall);
  p.target = "mcp:stream";
  // Must be true, or enforceSteps would send the stream's GET down the road for unparseable
  // bodies.
  p.ok = true;
  return p;
}

// The event fields every early record of a request carries (unparseable, network guard).
events::Event requestEvent(const Quellor& q, const net::Request& request, base::Time start,
                           const std::string& principal, const std::string& session,
                           const parsed& p, std::string_view body) {
  // The caller still has to set the decision, its reason and the latency. `body` is hashed and
  // counted as received, while the summary is built from the scan text that enforceSteps has
  // scrubbed beforehand.
  events::Event ev = newRecordedEvent(q, start);
  ev.trace_id = Quellor::traceOf(request, q.cfg().newID);
  ev.session_id = session;
  ev.tenant_id = q.tenantFor();
  ev.principal = principal;
  ev.action_type = p.actionType;
  ev.target = p.target;
  ev.request_summary = summarize(p.actionType, p.target, p.scanText);
  ev.content_sha256 = sha256hex(body);
  ev.request_bytes = static_cast<std::int64_t>(body.size());
  return ev;
}

// The decision-only reply for an event that went on without signals (a fail-open of a body that
// did not parse): its decision, reason and id.
asio::awaitable<void> writeBareDecision(const Quellor& q, net::ResponseWriter& response,
                                        const events::Event& ev) {
  // Named locals rather than temporaries: they live in this coroutine's frame until the reply is
  // written.
  const signals none;
  const parsed unread;
  co_await writeBrowserDecision(q, response, ev, none, unread, "", std::nullopt);
}

// Ends a request whose body did not parse, by the policy's on_error alone; the rules and the
// default decision are not asked. With default "deny" and on_error "allow", a broken memory write
// is still forwarded and answered 200. Without fail-open it is recorded as a deny and answered
// 403.
asio::awaitable<void> unparseable(const Quellor& q, net::ResponseWriter& response,
                                  net::Request& request, const surface& s, std::string body,
                                  const parsed& p, base::Time start, const std::string& principal,
                                  const std::string& session, const policy::EnginePtr& eng,
                                  std::shared_ptr<const policy::ManifestPolicy> mp) {
  // Has to come before `body` is moved into forward, since the event takes its hash and size.
  events::Event ev = requestEvent(q, request, start, principal, session, p, body);
  ev.data_classes = detect::Classes(p.scanText);
  ev.latency_ms = latencyMs(q, start);
  if (policy::FailOpen(eng)) {
    ev.decision = std::string(events::kDecisionAllow);
    ev.decision_reason = std::string(kFailOpenPrefix) + p.reason;
    q.cfg().Logger->Printf("korvane: FAIL-OPEN forwarding unparseable request (%s)", p.reason);
    base::Status recorded = recordEvent(q, ev);
    (void)recorded;  // an unparseable body goes on as the policy says, recorded or not
    // Such a surface has no upstream to reach, so the caller gets the decision itself.
    if (s.decisionOnly) {
      co_await writeBareDecision(q, response, ev);
      co_return;
    }
    // No evaluation ran on this road, so the signals and the approval stay at their defaults.
    gateCtx ctx;
    ctx.principal = principal;
    ctx.traceID = ev.trace_id;
    ctx.sessionID = session;
    ctx.tenantID = ev.tenant_id;
    ctx.eng = eng;
    ctx.mp = std::move(mp);
    // forward takes references to `body`, `ev` and `ctx`. They belong to this frame, which stays
    // suspended until the forward is done.
    auto fwd = forward(q, response, request, s, std::move(body), ev, std::move(ctx));
    co_await std::move(fwd);
    co_return;
  }
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = std::string(kFailClosedPrefix) + p.reason;
  ev.fail_closed = true;
  base::Status recorded = recordEvent(q, ev);
  (void)recorded;  // refused either way
  co_await s.block(response, 403, ev, body);
}

// Refuses a target the network guard blocked. Unlike an unparseable body, this does not look at
// on_error, and it comes before the policy is evaluated, so no allow rule can lift it. The guard's
// name and rule fill the fields for policy and rule.
asio::awaitable<void> guardDenied(const Quellor& q, net::ResponseWriter& response,
                                  const net::Request& request, const surface& s,
                                  std::string_view body, const parsed& p, base::Time start,
                                  const std::string& principal, const std::string& session) {
  events::Event ev = requestEvent(q, request, start, principal, session, p, body);
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = "network guard: " + p.guard.Reason;
  ev.policy_id = "netguard";
  ev.rule_id = p.guard.Rule;
  ev.fail_closed = true;
  ev.mode = "enforce";
  ev.latency_ms = latencyMs(q, start);
  base::Status recorded = recordEvent(q, ev);
  (void)recorded;  // refused either way
  co_await s.block(response, 403, ev, body);
}

// forward for a caller that hands over its event: the event lives in this frame.
asio::awaitable<void> forwardOwned(const Quellor& q, net::ResponseWriter& response,
                                   net::Request& request, const surface& s, std::string body,
                                   events::Event ev, gateCtx ctx) {
  // `ev` is a by-value parameter, so the reference forward keeps stays valid after the caller has
  // returned.
  auto fwd = forward(q, response, request, s, std::move(body), ev, std::move(ctx));
  co_await std::move(fwd);
}

// Runs the steps in order; each one either answers and returns or lets the next begin. That order
// is what keeps an unauthenticated, unreadable, guarded or denied request from reaching the
// upstream. The locals here are lent by reference to the coroutines awaited below, so they must
// not be moved from before their last reader.
asio::awaitable<void> enforceSteps(const Quellor& q, net::ResponseWriter& response,
                                   net::Request& request, const surface& s) {
  const Config& cfg = q.cfg();
  // Taken before authentication, so the latencies computed from it include the wait for the
  // identity and the body.
  const base::Time start = cfg.now();

  // Authenticate.
  auto authenticating = cfg.Auth->Authenticate(request);
  base::Result<auth::Identity> identity = co_await std::move(authenticating);
  if (!identity) {
    // There is no principal yet, so the session is derived with a fixed name. The action type
    // passed on is empty because the body has not been read.
    std::string session = q.sessionOf(request, "unauthenticated");
    co_await rejectUnauthenticated(q, response, "", start, session, s.format);
    co_return;
  }
  const std::string principal = std::move(identity->principal);
  const std::string delegator = std::move(identity->delegator);
  // Handed over to the gates' context once the request goes on.
  std::string session = q.sessionOf(request, principal);

  // Read.
  auto reading = request.ReadBody(maxRequestBodyBytes);
  base::Result<std::string> read = co_await std::move(reading);
  if (!read) {
    // Action and target are empty because nothing was parsed. on_error has no say here: the policy
    // is fetched further down, so an oversized body is refused under a fail-open policy too.
    auto refusing = failClosed(q, response, "", "", json::List<std::string>(), start,
                               "unable to read request body", principal, session, s.format);
    co_await std::move(refusing);
    co_return;
  }
  std::string body = std::move(*read);

  // Parse. The JSON-RPC route's GET without a body opens the server's notification stream.
  parsed p = (s.mcpRPC && request.Method() == "GET" && body.empty()) ? notificationStream()
                                                                      : s.parse(body);
  // Must precede the first use of the scan text, which goes into summaries and detection. `body`
  // itself is untouched and is forwarded as received unless the evaluation supplies another.
  scrubScanText(cfg.Cloak.get(), p.scanText);
  // Engine and manifest are fetched once and handed to the evaluation, the failure handling and
  // the gate, so one request is judged under one policy even if the current one changes meanwhile.
  const policy::EnginePtr eng = q.currentEngine();
  std::shared_ptr<const policy::ManifestPolicy> mp = q.currentManifestPolicy();

  // Has to come before the check of `p.ok`, because the single-message parser refuses arrays. A
  // GET with an array body does not match and ends as unparseable.
  if (s.mcpRPC && request.Method() == "POST" && isJSONArray(body)) {
    batchForward forwarder = [&q](net::ResponseWriter& w, net::Request& r, const surface& rs,
                                  std::string sent, events::Event ev, gateCtx ctx) {
      // The lambda is no coroutine: it moves its arguments into forwardOwned's frame and returns
      // the awaitable, which then does not depend on the lambda's own parameters.
      return forwardOwned(q, w, r, rs, std::move(sent), std::move(ev), std::move(ctx));
    };
    auto batch = enforceMCPBatch(q, response, request, s, body, start, principal, delegator,
                                 session, eng, std::move(forwarder));
    co_await std::move(batch);
    co_return;
  }

  if (!p.ok) {
    auto answering = unparseable(q, response, request, s, std::move(body), p, start, principal,
                                 session, eng, std::move(mp));
    co_await std::move(answering);
    co_return;
  }
  // The guard's verdict is read once the parse is known to be good, and before any policy rule is
  // tried.
  if (p.guard.Blocked) {
    co_await guardDenied(q, response, request, s, body, p, start, principal, session);
    co_return;
  }

  // Evaluate.
  trifecta::State tri = trifecta::Evaluate(cfg.Trifecta.get(), principal, session);
  std::string tenant = q.tenantFor();
  std::string trace = Quellor::traceOf(request, cfg.newID);
  std::string correlation(request.Headers().Get("X-Correlation-Id"));
  // The trace, tenant and correlation are read from the event from here on. The evaluation is
  // run step by step so that only an action held for an approver suspends (and sets up a frame).
  requestEvaluation e;
  evaluationDraft draft;
  // A true result means the action waits for an approver. The wait gets the request's cancel
  // signal, so an agent that disconnects ends it with a deny. A surface that delegates escalation
  // is not held and keeps the decision "escalate".
  if (judgeParsedRequest(q, p, principal, tenant, eng, mp, std::move(tri), s.delegateEscalation,
                         draft, e)) {
    auto holding = holdParsedRequest(q, request.Cancel(), draft, e);
    co_await std::move(holding);
  }
  // Comes after any hold, so that the event carries the outcome of the wait and not the decision
  // before it.
  describeParsedRequest(q, p, body, start, principal, delegator, session, std::move(trace),
                        std::move(tenant), std::move(correlation), "", draft, e);

  // Record: nothing goes on before the sink has recorded its event.
  const std::string& decision = e.res.decision;
  // The early refusals drop the sink's status because their answer is the same either way; here it
  // decides whether the request may go on.
  auto recording = recordEventAwaited(q, e.ev);
  const base::Status recorded = co_await std::move(recording);
  if (!recorded) {
    // Failing open keeps the decision already made: an allow is forwarded unrecorded, a plain deny
    // still gets its 403. A hard deny takes the other branch and is answered 503 like any
    // fail-closed case.
    if (policy::FailOpen(eng) && !e.hardDeny) {
      if (admits(decision)) {
        cfg.Logger->Printf(
            "korvane: FAIL-OPEN: event emit failed (%s) — forwarding UNRECORDED (policy "
            "on_error=allow)",
            recorded.error().message());
      }
    } else {
      cfg.Logger->Printf("korvane: FAIL-CLOSED: event emit failed: %s", recorded.error().message());
      // The answer uses a reply-only event, since no record exists that its id could point to.
      events::Event refusal = replyOnly(p.actionType, p.target, kReasonUnrecordable);
      co_await s.block(response, 503, refusal, body);
      co_return;
    }
  }

  // Refuse, answer or forward.
  trifecta::Signals marks = trifectaSignals(e.sig, principal, session, p.actionType, p.target);
  if (decision == events::kDecisionDeny) {
    // On a post-fetch surface the exposure counts although the action is denied; a denied browser
    // ingest therefore still adds to the session's state, while a denied navigate does not.
    if (s.postFetch) trifecta::MarkExposure(cfg.Trifecta.get(), marks);
    co_await s.block(response, 403, e.ev, body);
    co_return;
  }
  if (admits(decision)) {
    // Marked before the answer or the forward, so a later request of the session is evaluated
    // against it even while this one is still upstream.
    trifecta::Mark(cfg.Trifecta.get(), marks);
    if (s.decisionOnly) {
      if (s.resolveCredential) {
        // Reached with an admitting decision only, so a denied or escalated request never has its
        // credential resolved.
        auto [value, found] = s.resolveCredential(p);
        co_await writeBrowserDecision(q, response, e.ev, e.sig, p, value, found);
      } else {
        co_await writeBrowserDecision(q, response, e.ev, e.sig, p, "", std::nullopt);
      }
      co_return;
    }
    gateCtx ctx;
    ctx.principal = principal;
    ctx.traceID = e.ev.trace_id;
    // `session` and, below, `e.sig` may be moved now because the marks were computed from them
    // earlier.
    ctx.sessionID = std::move(session);
    ctx.tenantID = e.ev.tenant_id;
    ctx.sig = std::make_shared<const signals>(std::move(e.sig));
    ctx.eng = eng;
    ctx.mp = std::move(mp);
    ctx.approved = std::move(e.approved);
    // A body rewritten by the evaluation replaces the received one.
    std::string sent = e.forwardBody ? std::move(*e.forwardBody) : std::move(body);
    auto fwd = forward(q, response, request, s, std::move(sent), e.ev, std::move(ctx));
    co_await std::move(fwd);
    co_return;
  }
  // Still escalated here means no approver settled it. A delegating decision-only surface passes
  // the decision on to its caller; others refuse.
  if (decision == events::kDecisionEscalate) {
    if (s.decisionOnly && s.delegateEscalation) {
      co_await writeBrowserDecision(q, response, e.ev, e.sig, p, "", std::nullopt);
    } else {
      co_await s.block(response, 403, e.ev, body);
    }
    co_return;
  }
  // Reached by a decision that is none of the known words. It is refused rather than forwarded.
  events::Event refusal = replyOnly(p.actionType, p.target, kReasonUnknownDecision);
  co_await s.block(response, 403, refusal, body);
}

// The exception must be rethrown to reach its text, which is copied out before the handler ends.
std::string describe(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

asio::awaitable<void> rejectUnauthenticated(const Quellor& q, net::ResponseWriter& response,
                                            std::string_view actionType, base::Time start,
                                            std::string_view sessionID, std::string_view format) {
  events::Event ev = newRecordedEvent(q, start);
  ev.session_id = std::string(sessionID);
  ev.principal = "unauthenticated";
  ev.action_type = std::string(actionType);
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = "authentication failed";
  ev.fail_closed = true;
  ev.latency_ms = latencyMs(q, start);
  base::Status recorded = recordEvent(q, ev);
  (void)recorded;  // refused either way
  // Uses writeBlock and not the surface's own block, so the JSON-RPC route also answers a plain
  // 401 here.
  co_await writeBlock(q, response, 401, ev, format);
}

asio::awaitable<void> enforce(const Quellor& q, net::ResponseWriter& response,
                              net::Request& request, const surface& s) {
  // C++ does not allow co_await inside a catch handler, so the exception is carried out of it and
  // the answer is written afterwards.
  std::exception_ptr panic;
  try {
    auto steps = enforceSteps(q, response, request, s);
    co_await std::move(steps);
  } catch (...) {
    panic = std::current_exception();
  }
  if (!panic) co_return;
  q.cfg().Logger->Printf("korvane: PANIC on enforcement path (failing closed): %s",
                         describe(panic));
  try {
    if (response.Status() != 0 || response.IsHijacked()) {
      // Part of an answer may be out: cut the connection rather than end a wrong answer cleanly.
      response.Abort();
      co_return;
    }
    net::Header& h = response.Headers();
    // forward may already have set headers for the answer that failed, such as the decision
    // header; they must not go out with the 500.
    h.Clear();
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    response.WriteHeader(500);
    std::string bodyText(kInternalErrorBody);
    bodyText += '\n';
    base::Status written = co_await response.Write(bodyText);
    (void)written;
  } catch (...) {
    // A second failure while answering is swallowed; the answer is attempted once.
  }
}

}  // namespace korvane::quellor
