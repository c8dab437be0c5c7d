// mcp.h: the MCP answer gates and JSON-RPC batch enforcement (not for other packages).
//
// What an MCP server answers is untrusted content on its way into the agent. Every tool result (or
// JSON-RPC error) coming back through the two MCP routes is scanned as a "retrieval", judged by the
// policy, recorded as an event of its own, marked as a taint exposure whatever the decision, and
// then delivered, redacted or replaced by a refusal. On the JSON-RPC route an answer must also
// match what was asked: exactly one of `result` and `error`, an id that was forwarded, and in a
// batch answer every forwarded id once. An answer in which any object repeats a key is refused.
//
// Vault secrets are scrubbed from what the gates deliver and record: the detectors judge the text
// as the upstream wrote it (a credential still raises its data class), while the bytes sent, the
// summary, digest and byte count of the event and the redaction carry placeholders only.
//
// A JSON-RPC batch request is enforced whole: every member is evaluated and recorded as an action
// of its own, and the batch is forwarded only when every member is allowed or redacted.
#ifndef KORVANE_QUELLOR_MCP_H_
#define KORVANE_QUELLOR_MCP_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "events/event.h"
#include "net/client.h"
#include "net/executor.h"
#include "net/server.h"
#include "policy/engine.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"
#include "quellor/sse.h"

namespace korvane::quellor {

// ---- result gates (gate_mcp.cpp) ----

// Summary suffix of a tool-result event.
inline constexpr std::string_view kToolResultSuffix = " [tool-result]";
// Reasons of the result failures ("fail-closed: " is put in front).
inline constexpr std::string_view kReasonMalformedRPCResponse = "malformed JSON-RPC response";
inline constexpr std::string_view kReasonResultOrError =
    "JSON-RPC response must contain exactly one of result or error";
inline constexpr std::string_view kReasonIDMismatch = "JSON-RPC response id did not match the request";
inline constexpr std::string_view kReasonMalformedBatchResponse = "malformed JSON-RPC batch response";
inline constexpr std::string_view kReasonMalformedBatchResponseMember =
    "malformed JSON-RPC batch response member";
inline constexpr std::string_view kReasonUnexpectedBatchID =
    "JSON-RPC batch response contained an unexpected id";
inline constexpr std::string_view kReasonRepeatedBatchID = "JSON-RPC batch response repeated an id";
inline constexpr std::string_view kReasonOmittedBatchID = "JSON-RPC batch response omitted a request id";
inline constexpr std::string_view kReasonResponseNotReencoded =
    "redacted JSON-RPC response could not be re-encoded";
inline constexpr std::string_view kReasonUnaudited = "tool result could not be audited";
inline constexpr std::string_view kReasonMCPStreamTruncated = "malformed or truncated MCP SSE response";
inline constexpr std::string_view kReasonMCPStreamCap = "MCP SSE response exceeded buffer cap";
// The forwarder's reason for an answer it could not read whole.
inline constexpr std::string_view kReasonMCPUninspectable =
    "upstream response exceeded the inspection cap or could not be read";

// gateMCPResponse returns the response gate of an MCP route: jsonRPC false on /mcp/call, true on
// /mcp/rpc. The gate runs on the blocking pool (the sinks and the taint store may block): it
// re-reads the session's taint (so legs the request itself marked are seen), takes the context's
// engine or the current one and returns gateMCPPayload. `q` must outlive the gate.
responseGate gateMCPResponse(const Quellor& q, bool jsonRPC);

// gateMCPPayload returns the bytes to deliver for one buffered answer (or one stream frame's
// data): an empty answer to notifications only as it came; a JSON-RPC batch answer id-checked
// (when ids were forwarded), then gated member by member, delivered as received when no member
// changed, else re-encoded with each changed member in its place; anything else gateOneMCPResult.
// Blocking (detectors, sinks, taint store).
std::string gateMCPPayload(const Quellor& q, std::string_view body, bool jsonRPC,
                           const policy::EnginePtr& eng, const gateCtx& ctx);

// gateOneMCPResult gates one answer: checks a JSON-RPC envelope, scans the result (or error, or on
// /mcp/call the whole body), evaluates a "retrieval" on the matched request's target, records its
// event, marks the taint legs and returns the answer (scrubbed), its redaction, or the refusal:
// the JSON-RPC error with the answer's id, or on /mcp/call the short block object. An event that
// cannot be recorded blocks the result ("tool result could not be audited").
std::string gateOneMCPResult(const Quellor& q, std::string_view body, bool jsonRPC,
                             const policy::EnginePtr& eng, const gateCtx& ctx);

// mcpResultFailure records a fail-closed "retrieval" deny with the reason "fail-closed: " +
// `reason` (an emit error is ignored) and returns its JSON-RPC error object for `rawID` (null by
// default: the answer as a whole is refused).
std::string mcpResultFailure(const Quellor& q, std::string_view reason, const gateCtx& ctx,
                             std::string_view rawID = "null");

// shortBlockObject is the /mcp/call refusal: {"korvane":{"decision":"deny","event_id":...,
// "reason":...}}.
std::string shortBlockObject(const events::Event& event);

// gateMCPStream gates an event-stream answer of /mcp/rpc frame by frame: frames without data pass
// as received, each data frame is gated with gateMCPPayload and passes byte for byte when its data
// is unchanged, else with its data replaced (replaceSSEData). A read error, a frame cut short and
// more than maxStreamBufferedBytes of raw frames fail the stream closed. The caller has put the
// answer's headers on `w` and closes the upstream answer after the gate returns.
boost::asio::awaitable<void> gateMCPStream(const Quellor& q, net::ResponseWriter& w,
                                           net::Request& request, net::ClientResponse& upstream,
                                           gateCtx ctx);

// streamMCP is the body of gateMCPStream over any sink and source; `eng` is the engine to judge
// with and `ctx.tri` must already be fresh. Once `cancel` fired it returns without writing or
// recording anything more.
boost::asio::awaitable<void> streamMCP(const Quellor& q, streamSink& out, net::Cancellation cancel,
                                       sseSource body, gateCtx ctx, policy::EnginePtr eng,
                                       int status);

// ---- batch enforcement (batch.cpp) ----

inline constexpr std::string_view kBatchSummarySuffix = " [json-rpc batch]";
inline constexpr std::string_view kReasonMalformedBatch = "empty or malformed JSON-RPC batch";
inline constexpr std::string_view kReasonMalformedBatchMember = "malformed JSON-RPC batch member";
inline constexpr std::string_view kReasonDuplicateBatchID = "duplicate JSON-RPC id in batch";
inline constexpr std::string_view kReasonBatchUnrecorded =
    "fail-closed: batch member could not be recorded";
inline constexpr std::string_view kReasonBatchNotReencoded =
    "fail-closed: redacted batch member could not be re-encoded";
inline constexpr std::string_view kReasonAtomicBatch =
    "atomic JSON-RPC batch denied because another member was blocked";

// batchForward sends an enforced batch upstream and writes the answer: (response, request,
// surface, body to send, the first member's event, gate context). The data plane passes its
// `forward`.
using batchForward = std::function<boost::asio::awaitable<void>(
    net::ResponseWriter& response, net::Request& request, const surface& s, std::string body,
    events::Event event, gateCtx ctx)>;

// enforceMCPBatch enforces a JSON-RPC batch request (a body that begins with "["): a body that is
// no JSON array or an empty one is refused (403, null id) with a recorded fail-closed event;
// otherwise every member is evaluated (escalations held one after another) and recorded, and one
// refused or unrecordable member refuses the whole batch (writeJSONRPCBatchErrors, 200). An
// accepted batch marks every member's taint legs and is handed to `forward` with the body as
// received (or re-encoded when a member was redacted), the first member's event, and the ids as
// mcpTargets. `body` must stay alive until it completes.
boost::asio::awaitable<void> enforceMCPBatch(const Quellor& q, net::ResponseWriter& w,
                                             net::Request& request, const surface& s,
                                             std::string_view body, base::Time start,
                                             std::string principal, std::string delegator,
                                             std::string sessionID, policy::EnginePtr eng,
                                             batchForward forward);

// mcpBatchMalformedEvent is the event of a batch that cannot be read.
events::Event mcpBatchMalformedEvent(const Quellor& q, const net::Request& request,
                                     base::Time start, std::string_view principal,
                                     std::string_view sessionID, std::string_view reason);

// writeJSONRPCBatchErrors answers a refused batch: one JSON-RPC error per member that is not a
// notification, in member order, an allowed or redacted member relabelled (in the reply only) as
// denied because of another, with `status` (the data plane gives 200, JSON-RPC's own answer to a
// batch); 204 with no body when every member is a notification.
boost::asio::awaitable<void> writeJSONRPCBatchErrors(net::ResponseWriter& w, int status,
                                                     const std::vector<std::string>& ids,
                                                     const std::vector<bool>& notifications,
                                                     const std::vector<events::Event>& evs);

// allTrue: the list is non-empty and every flag is set.
bool allTrue(const std::vector<bool>& flags);

// encodeJSONArray writes raw JSON members as one compact JSON array (white space dropped, "<", ">",
// "&", U+2028 and U+2029 escaped in strings). Fails with the index of the first member that is
// not one JSON value.
base::Result<std::string> encodeJSONArray(const std::vector<std::string>& members,
                                          std::size_t* failedIndex = nullptr);

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_MCP_H_
