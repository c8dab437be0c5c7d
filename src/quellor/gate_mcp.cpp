// gate_mcp.cpp: the MCP result gates (buffered answers of both MCP routes, event streams of the
// JSON-RPC route) and the shared JSON array encoder.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "detect/detect.h"
#include "events/types.h"
#include "json/document.h"
#include "json/writer.h"
#include "quellor/evaluate.h"
#include "quellor/extract.h"
#include "quellor/gates.h"
#include "quellor/mcp.h"
#include "quellor/reply.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

// Answers are judged and recorded as retrievals, not as calls, so policy rules for tool results
// have to match this action type.
constexpr std::string_view kRetrieval = events::kActionRetrieval;

// Accepts exactly the four JSON whitespace characters. Empty text counts as blank, because the
// loop then finds nothing to object to.
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The id table is there for a batch (even empty) and for one forwarded message with an id.
bool hasTargets(const gateCtx& ctx) { return ctx.mcpBatch || !ctx.mcpTargets.empty(); }

// How many members of `object` carry `key` (duplicates counted).
std::size_t countKey(json::View object, std::string_view key) {
  std::size_t n = 0;
  for (json::View::Member m : object.Members()) {
    if (m.key.StringEquals(key)) ++n;
  }
  return n;
}

// The raw id of a parsed message: its `id` text, empty when absent.
std::string rawID(json::View message) {
  // The raw text keeps ids of different types apart: 1 and "1" are two ids. An explicit null gives
  // the text null, whereas an absent id gives an empty string.
  std::optional<json::View> id = message.Find("id");
  return id ? std::string(id->raw()) : std::string();
}

// The JSON-RPC response envelope as the gate reads it.
struct rpcResponse {
  std::string id;          // raw; empty when absent
  std::string_view scan;   // raw `result` when present, else raw `error`
};

// decodeResponse checks one answer's envelope; the failure reason, or nullopt with `out` filled.
// `out.scan` points into `doc`.
std::optional<std::string_view> decodeResponse(const json::Document& doc, rpcResponse& out) {
  json::View root = doc.root();
  // A repeated key is refused first, because Find below yields a single member and the client
  // might read the other copy.
  if (doc.HasRepeatedKey() || !root.is_object()) return kReasonMalformedRPCResponse;
  std::optional<json::View> version = root.Find("jsonrpc");
  if (!version || !version->is_string() || !version->StringEquals("2.0")) {
    return kReasonMalformedRPCResponse;
  }
  out.id = rawID(root);
  if (!validRPCID(out.id)) return kReasonMalformedRPCResponse;
  std::optional<json::View> result = root.Find("result");
  std::optional<json::View> error = root.Find("error");
  bool errorPresent = error && !error->is_null();
  // Refuses both and neither. A null error counts as absent but a null result counts as present,
  // so {"result":null} passes, as does a result beside "error":null, while "error":null alone is
  // refused.
  if (result.has_value() == errorPresent) return kReasonResultOrError;
  out.scan = result ? result->raw() : error->raw();
  return std::nullopt;
}

// Fills the fields shared by judged answers and failures. Target, decision and reason are left to
// the caller, which must set them before recording.
events::Event resultEvent(const Quellor& q, const gateCtx& ctx) {
  events::Event ev = newRecordedEvent(q, q.cfg().now());
  ev.mode = "enforce";
  ev.action_type = std::string(kRetrieval);
  ev.trace_id = ctx.traceID;
  ev.session_id = ctx.sessionID;
  ev.tenant_id = ctx.tenantID;
  ev.principal = ctx.principal;
  return ev;
}

// The batch-answer id checks; the failure reason or nullopt.
std::optional<std::string_view> checkBatchIDs(json::View array, const gateCtx& ctx) {
  // Collects the ids accepted so far; it serves both the duplicate check and the final count.
  std::set<std::string, std::less<>> seen;
  for (json::View member : array.Elements()) {
    if (!member.is_object() && !member.is_null()) return kReasonMalformedBatchResponseMember;
    // Two copies of a field this check reads would let the check and the client read different ids.
    if (countKey(member, "id") > 1 || countKey(member, "jsonrpc") > 1) {
      return kReasonMalformedBatchResponseMember;
    }
    std::optional<json::View> version = member.Find("jsonrpc");
    if (!version || !version->is_string() || !version->StringEquals("2.0")) {
      return kReasonMalformedBatchResponseMember;
    }
    std::string id = rawID(member);
    if (!validRPCID(id)) return kReasonMalformedBatchResponseMember;
    // An answer without an id cannot be matched to a forwarded call, so inside a batch it is
    // refused like an unknown one.
    if (id.empty() || !ctx.mcpTargets.contains(id)) return kReasonUnexpectedBatchID;
    if (!seen.insert(std::move(id)).second) return kReasonRepeatedBatchID;
  }
  // Every id in the set is a known target and appears once, so comparing sizes is enough to find a
  // gap: targets 1, 2 and 3 answered by 1 and 3 give 2 against 3.
  if (seen.size() != ctx.mcpTargets.size()) return kReasonOmittedBatchID;
  return std::nullopt;
}

// A fault in the batch itself, such as an empty array or wrong ids, replaces the whole answer with
// one error. After that each member is gated separately with its own event, so a refused member
// does not take the others with it.
std::string gateBatchAnswer(const Quellor& q, std::string_view body, const policy::EnginePtr& eng,
                            const gateCtx& ctx) {
  base::Result<json::Document> doc = json::Parse(body);
  if (!doc || !doc->root().is_array() || doc->root().size() == 0) {
    return mcpResultFailure(q, kReasonMalformedBatchResponse, ctx);
  }
  json::View array = doc->root();
  if (hasTargets(ctx)) {
    if (std::optional<std::string_view> fault = checkBatchIDs(array, ctx)) {
      return mcpResultFailure(q, *fault, ctx);
    }
  }
  std::vector<std::string> gated;
  std::vector<std::string> ids;
  gated.reserve(array.size());
  bool changed = false;
  for (json::View member : array.Elements()) {
    gated.push_back(gateOneMCPResult(q, member.raw(), true, eng, ctx));
    std::string id = rawID(member);
    // Kept in step with gated, so index i names the same member in both. The id is saved here
    // because a member that cannot be encoded later no longer offers it.
    ids.push_back(id.empty() || !validRPCID(id) ? std::string("null") : std::move(id));
    changed = changed || gated.back() != member.raw();
  }
  // Returns the received bytes, including the spacing between members, which encoding again would
  // not keep.
  if (!changed) return std::string(body);
  // A member whose delivered bytes are no JSON value (a scrubbed secret that stood as a bare number)
  // cannot go into the array: it is answered with an error for its own id instead.
  for (;;) {
    std::size_t failed = 0;
    // The encoder stops at the first member that does not parse, so each round replaces that one
    // and tries again; with two such members the third round succeeds.
    base::Result<std::string> encoded = encodeJSONArray(gated, &failed);
    if (encoded) return std::move(*encoded);
    gated[failed] = mcpResultFailure(q, kReasonResponseNotReencoded, ctx, ids[failed]);
  }
}

// Scrubs a delivered text of vault secrets; the text itself without a vault.
std::string scrubbed(const Quellor& q, std::string_view text) {
  return q.cfg().Cloak ? scrubJSONText(q, std::string(text)) : std::string(text);
}

}  // namespace

// The refusal for answers that are not JSON-RPC. The decision is written as deny whatever the
// event says, since an escalated answer is withheld through this path too.
std::string shortBlockObject(const events::Event& ev) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("korvane");
  w.BeginObject();
  w.Key("decision");
  w.String(events::kDecisionDeny);
  w.Key("event_id");
  w.String(ev.event_id);
  w.Key("reason");
  w.String(ev.decision_reason);
  w.EndObject();
  w.EndObject();
  return out;
}

// Used when an answer cannot be judged at all, so no policy is asked. The event takes the target
// of the context, not one looked up by id, because the id may be the very thing that is wrong.
std::string mcpResultFailure(const Quellor& q, std::string_view reason, const gateCtx& ctx,
                             std::string_view rawID) {
  events::Event ev = resultEvent(q, ctx);
  ev.target = ctx.target;
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = std::string(kFailClosedPrefix);
  ev.decision_reason += reason;
  ev.fail_closed = true;
  base::Status recorded = recordEvent(q, ev);
  (void)recorded;  // the answer is refused whether or not this was recorded
  return rpcPolicyError(rawID, ev);
}

// Judges the answer as the upstream wrote it, but records and delivers scrubbed text. The order
// matters: the event is recorded before the outcome is chosen, because a failed recording turns an
// allow or a redact into a refusal.
std::string gateOneMCPResult(const Quellor& q, std::string_view body, bool jsonRPC,
                             const policy::EnginePtr& eng, const gateCtx& ctx) {
  std::string_view scan = body;
  std::string target = ctx.target;
  // Stands for an answer without an id, both in the error sent back and in the lookup of approved
  // calls further down.
  std::string id = "null";
  std::string correlation;
  std::optional<json::Document> doc;  // keeps `scan` alive for a JSON-RPC answer
  bool scanIsJSON = jsonRPC;
  if (jsonRPC) {
    base::Result<json::Document> parsedDoc = json::Parse(body);
    if (!parsedDoc) return mcpResultFailure(q, kReasonMalformedRPCResponse, ctx);
    doc.emplace(std::move(*parsedDoc));
    rpcResponse rsp;
    if (std::optional<std::string_view> fault = decodeResponse(*doc, rsp)) {
      return mcpResultFailure(q, *fault, ctx);
    }
    if (hasTargets(ctx)) {
      auto it = ctx.mcpTargets.find(rsp.id);
      if (rsp.id.empty() || it == ctx.mcpTargets.end()) {
        return mcpResultFailure(q, kReasonIDMismatch, ctx);
      }
      // The target comes from the call this id belongs to, so in a batch each answer is judged
      // against its own tool.
      target = it->second;
    }
    scan = rsp.scan;
    correlation = rpcCorrelation(rsp.id);
    // Moved out last, since the target lookup and the correlation above still need it.
    if (!rsp.id.empty()) id = std::move(rsp.id);
  } else {
    // A body outside JSON-RPC may be any text. Escapes are decoded only if it is valid JSON;
    // otherwise a backslash is just a character and the text is scanned as it stands.
    scanIsJSON = json::Valid(body);
  }

  // The detectors read the text as the upstream wrote it (escapes decoded, secrets not scrubbed);
  // what is recorded and delivered is scrubbed.
  const std::string decoded = scanIsJSON ? decodeJSONEscapes(scan) : std::string();
  const std::string_view scanned = scanIsJSON ? std::string_view(decoded) : scan;
  std::vector<detect::Match> matches;
  signals sig = scanDecoded(q, scanned, {}, ctx.tri, &matches);
  // The answer to a call a human approved is not held or refused again for what the approver
  // settled about the call.
  const approvedCall* approved = ctx.approved.get();
  if (ctx.mcpBatch) {
    // In a batch the approval is looked up per answer, so one approved call does not loosen the
    // check on its neighbours.
    auto it = ctx.mcpApproved.find(id);
    approved = it == ctx.mcpApproved.end() ? nullptr : it->second.get();
  }
  const policy::Action act = action(sig, std::string(kRetrieval), target, ctx.principal);
  policy::Result res = approved != nullptr
                           ? policy::EvaluateApprovedAnswer(eng, act, approved->action, approved->rule)
                           : policy::Evaluate(eng, act);

  // The summary and the redaction read the scrubbed text, decoded. When scrubbing changed nothing
  // (always without a vault) that is the scanned text, whose hits are known.
  std::optional<std::string> scrubbedScan;
  if (q.cfg().Cloak) scrubbedScan = scrubJSONText(q, std::string(scan));
  const bool scrubChanged = scrubbedScan && *scrubbedScan != scan;
  const std::string_view cleanScan = scrubbedScan ? std::string_view(*scrubbedScan) : scan;
  std::string cleanDecoded;
  std::vector<detect::Match> cleanMatches;
  if (scrubChanged) {
    cleanDecoded = scanIsJSON ? decodeJSONEscapes(cleanScan) : std::string(cleanScan);
    cleanMatches = detect::Scan(cleanDecoded);
  }
  const std::string_view cleanText = scrubChanged ? std::string_view(cleanDecoded) : scanned;
  // Text and hits have to switch together: hits found in the unscrubbed text do not describe the
  // scrubbed one.
  const std::vector<detect::Match>& cleanHits = scrubChanged ? cleanMatches : matches;

  events::Event ev = resultEvent(q, ctx);
  ev.correlation_id = std::move(correlation);
  ev.target = target;
  ev.request_summary = summarize(events::kActionMCPCall, target, cleanText, cleanHits);
  ev.request_summary += kToolResultSuffix;
  // Hash and size both cover the scrubbed text with its escapes still in place. For JSON-RPC that
  // is the result or error part, without the envelope.
  ev.content_sha256 = sha256hex(cleanScan);
  ev.request_bytes = static_cast<std::int64_t>(cleanScan.size());
  ev.decision = res.decision;
  ev.decision_reason = "tool result: " + res.reason;
  ev.policy_id = res.policy_id;
  ev.rule_id = res.rule_id;
  ev.owasp_categories = json::List<std::string>(res.owasp_categories);
  ev.fail_closed = res.fail_closed;
  stamp(sig, ev);

  std::string delivered;
  if (res.decision == events::kDecisionRedact) {
    // Works on the whole scrubbed body, envelope included, while the hits come from the part that
    // was scanned.
    redactResult r = redact(scrubbed(q, body), cleanHits, res.redact_classes);
    delivered = std::move(r.body);
    ev.redactions = json::List<events::Redaction>(std::move(r.redactions));
  }

  std::string decision = res.decision;
  // An answer that could not be recorded is not delivered, even if policy allowed it. The event is
  // changed afterwards so that the reply built from it gives this reason instead of the policy's.
  if (base::Status recorded = recordEvent(q, ev); !recorded) {
    decision = std::string(events::kDecisionDeny);
    ev.decision = decision;
    ev.decision_reason = std::string(kReasonUnaudited);
    ev.fail_closed = true;
  }
  // Runs whatever the decision was, so a refused answer also counts in the session's later
  // evaluations.
  trifecta::Mark(q.cfg().Trifecta.get(),
                 trifectaSignals(sig, ctx.principal, ctx.sessionID, std::string(kRetrieval), target));

  if (decision == events::kDecisionAllow) return scrubbed(q, body);
  if (decision == events::kDecisionRedact) return delivered;
  if (!jsonRPC) return shortBlockObject(ev);
  // Any decision other than allow or redact ends here, escalation included, so an answer is never
  // held back to wait for a person.
  return scrubbed(q, rpcPolicyError(id, ev));
}

std::string gateMCPPayload(const Quellor& q, std::string_view body, bool jsonRPC,
                           const policy::EnginePtr& eng, const gateCtx& ctx) {
  // A blank body is a proper reply when no response is due. Without this line it would fail to
  // parse and be recorded as a malformed answer.
  if (jsonRPC && ctx.mcpNoResponse && blank(body)) return std::string(body);
  if (jsonRPC && isJSONArray(body)) return gateBatchAnswer(q, body, eng, ctx);
  return gateOneMCPResult(q, body, jsonRPC, eng, ctx);
}

// The returned gate keeps a reference to q, so q must outlive it. Body and context are taken by
// value and live in the coroutine, which lets the work passed to OffloadIf refer to them until it
// is awaited.
responseGate gateMCPResponse(const Quellor& q, bool jsonRPC) {
  return [&q, jsonRPC](std::string body, gateCtx ctx) -> asio::awaitable<std::string> {
    const bool large = body.size() > kInlineGateBytes;
    auto run = [&q, jsonRPC, &body, &ctx]() {
      ctx.tri = trifecta::Evaluate(q.cfg().Trifecta.get(), ctx.principal, ctx.sessionID);
      // An engine already fixed in the context wins over the current one, so a request can be
      // judged by one policy from start to end.
      policy::EnginePtr eng = ctx.eng ? ctx.eng : q.currentEngine();
      return gateMCPPayload(q, body, jsonRPC, eng, ctx);
    };
    std::string out = co_await net::OffloadIf(large, std::move(run));
    co_return out;
  };
}

// Handles one frame at a time: a frame's data is gated as a complete payload before anything of
// that frame is written. Cancellation is checked after the read and again after gating, and ends
// the stream without an event or a further write.
asio::awaitable<void> streamMCP(const Quellor& q, streamSink& out, net::Cancellation cancel,
                                sseSource body, gateCtx ctx, policy::EnginePtr eng, int status) {
  cloaking::Scrubber scrubber = newScrubber(q);
  streamWriter sw(out, status, &scrubber);
  sseReader reader(std::move(body));
  std::size_t total = 0;
  for (;;) {
    sseRead read = co_await reader.readSSEFrame();
    if (cancel.Cancelled()) co_return;
    if (read.outcome == sseOutcome::end) {
      sw.finish();
      co_return;
    }
    if (read.outcome != sseOutcome::ok) {
      co_await sw.failClosed(q, ctx, kRetrieval, ctx.target, kReasonMCPStreamTruncated);
      co_return;
    }
    total += read.frame.raw.size();
    // The total covers the raw bytes of every frame since the start, relayed ones included, so it
    // limits the whole stream. The frame that crosses the cap is not written.
    if (total > maxStreamBufferedBytes) {
      co_await sw.failClosed(q, ctx, kRetrieval, ctx.target, kReasonMCPStreamCap);
      co_return;
    }
    // Frames without data, such as comments, have nothing to judge and pass as received, but they
    // were already counted above.
    if (read.frame.data.empty()) {
      co_await sw.write(read.frame.raw);
      continue;
    }
    const std::string& data = read.frame.data;
    auto gate = [&q, &data, &eng, &ctx] { return gateMCPPayload(q, data, true, eng, ctx); };
    std::string gated = co_await net::OffloadIf(data.size() > kInlineGateBytes, std::move(gate));
    if (cancel.Cancelled()) co_return;
    // An unchanged payload goes out as the raw frame, which keeps its exact bytes; only a changed
    // one has its data replaced.
    if (gated == data) {
      co_await sw.write(read.frame.raw);
    } else {
      co_await sw.write(replaceSSEData(read.frame.raw, gated));
    }
  }
}

asio::awaitable<void> gateMCPStream(const Quellor& q, net::ResponseWriter& w, net::Request& request,
                                    net::ClientResponse& upstream, gateCtx ctx) {
  trifecta::Tracker* tracker = q.cfg().Trifecta.get();
  const std::string& principal = ctx.principal;
  const std::string& session = ctx.sessionID;
  // The offloaded work refers to strings inside ctx, so it has to finish before ctx is moved into
  // streamMCP below.
  ctx.tri = co_await net::Offload(
      [tracker, &principal, &session] { return trifecta::Evaluate(tracker, principal, session); });
  // Chosen once, so every frame of the stream is judged by the same engine even if the current one
  // changes meanwhile.
  policy::EnginePtr eng = ctx.eng ? ctx.eng : q.currentEngine();
  responseSink out(w, "");
  sseSource body = [&upstream] { return upstream.ReadChunk(); };
  auto stream = streamMCP(q, out, request.Cancel(), std::move(body), std::move(ctx), std::move(eng),
                          upstream.status);
  // The stream refers to out and, through the body callback, to upstream, so it must be awaited
  // here while both still exist.
  co_await std::move(stream);
}

// Parses each member and writes it anew, so text that is not JSON cannot slip into the array. No
// members give an empty array. On failure the partial output is dropped; failedIndex may be null
// and is set when a member does not parse.
base::Result<std::string> encodeJSONArray(const std::vector<std::string>& members,
                                          std::size_t* failedIndex) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (std::size_t i = 0; i < members.size(); ++i) {
    base::Result<json::Document> doc = json::Parse(std::string_view(members[i]));
    if (!doc) {
      if (failedIndex != nullptr) *failedIndex = i;
      return base::Fail(
          base::Wrap("encode JSON-RPC batch member " + std::to_string(i) + ": ", doc.error()));
    }
    base::Status written = json::WriteView(w, doc->root());
    if (!written) return base::Fail(written.error());
  }
  w.EndArray();
  return out;
}

}  // namespace korvane::quellor
