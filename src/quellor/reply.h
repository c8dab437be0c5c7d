// reply.h: what the data plane writes back and records (not for other packages): recording an
// event (the recorder, then the sink), the three answer formats that carry a decision to the agent
// (the block object under the key `korvane`, the JSON-RPC error with code -32001 and the
// decision-only reply of the hook and browser routes), the optional signed receipt header, the
// reply-only records that only feed a refusal, and `failClosed` for an unreadable body.
//
// Every answer body is compact JSON in the node's one text form, with no trailing line feed; a
// receipt, when attached, is computed over exactly the bytes sent.
#ifndef KORVANE_QUELLOR_REPLY_H_
#define KORVANE_QUELLOR_REPLY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "events/event.h"
#include "net/server.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"

namespace korvane::quellor {

// Prefix of every fail-closed reason.
inline constexpr std::string_view kFailClosedPrefix = "fail-closed: ";
// Code and message prefix of the JSON-RPC policy error.
inline constexpr int kRPCPolicyErrorCode = -32001;
inline constexpr std::string_view kRPCPolicyErrorMessage = "blocked by Korvane policy: ";

// Reasons of the reply-only records.
inline constexpr std::string_view kReasonUnrecordable =
    "fail-closed: action could not be recorded to the audit log";
inline constexpr std::string_view kReasonUnknownDecision = "fail-closed: unknown decision";
inline constexpr std::string_view kReasonNoUpstream = "fail-closed: no upstream configured";
inline constexpr std::string_view kReasonBadUpstreamRequest =
    "fail-closed: cannot build upstream request";
inline constexpr std::string_view kReasonUninspectable =
    "fail-closed: upstream response could not be fully inspected";
inline constexpr std::string_view kReasonUpstreamUnreachable = "upstream unreachable";

// newRecordedEvent starts an event that will be recorded: schema version, a new id from the
// configured source and the given timestamp converted to UTC; the caller sets the mode.
events::Event newRecordedEvent(const Quellor& q, base::Time timestamp);

// latencyMs is the whole microseconds from `start` to now (the configured clock), divided by 1000.
double latencyMs(const Quellor& q, base::Time start);

// recordEvent hands `event` to the recorder (when one is configured), then to Emit of the sink,
// and returns Emit's result. An event with the id "id-error" is refused by the durable sinks.
base::Status recordEvent(const Quellor& q, const events::Event& event);
// recordEventAwaited is recordEvent through EmitAwaited of the sink, for the request's main record:
// the recorder is told at the call, the awaitable completes with Emit's result once the sink has
// recorded the event. `event` must live until then.
boost::asio::awaitable<base::Status> recordEventAwaited(const Quellor& q, const events::Event& event);

// replyOnly builds a reply-only record: decision "deny", the action type, target and reason, no
// event id, `fail_closed` as given (true for every reason above except "upstream unreachable").
// It is never recorded; it only feeds a refusal writer.
events::Event replyOnly(std::string_view actionType, std::string_view target,
                        std::string_view reason, bool failClosedFlag = true);

// blockObject returns the serialised block object of `event`: {"korvane":{...}} with its keys in
// ascending order; `data_classes` null when the event's list was never set, the injection keys only
// for a positive score, the trifecta keys only when armed. On a model route (`format` "anthropic"
// or "openai", the surface's format) the error member of that API stands beside `korvane`, with
// the event's reason as its message, so the official clients show why they were refused:
//   "anthropic": {"error":{"message":R,"type":"permission_error"},"korvane":{..},"type":"error"}
//   "openai":
//   {"error":{"code":"korvane_denied","message":R,"type":"permission_error"},"korvane":{..}}
// Any other format (empty on the other routes) gives the block object alone.
std::string blockObject(const events::Event& event, std::string_view format);

// rpcPolicyError returns the JSON-RPC error object for the raw id (empty: null) and the event.
std::string rpcPolicyError(std::string_view rawID, const events::Event& event);

// browserDecision is the decision-only reply of the hook and browser routes. Every key but
// `decision` is left out when empty, zero or false; `credential_found` is written (true or false)
// exactly when it holds a value, i.e. when a credential resolver ran.
struct browserDecision {
  std::string decision;
  std::string reason;
  std::string rule_id;
  std::string event_id;
  double injection_score = 0;
  std::vector<std::string> injection_tags;
  bool trifecta_armed = false;
  std::vector<std::string> trifecta_legs;
  std::string url_reputation;
  std::string url_heuristic_risk;
  std::string credential_value;
  std::optional<bool> credential_found;
};

// marshalBrowserDecision serialises the reply, keys in declaration order.
std::string marshalBrowserDecision(const browserDecision& reply);

// signReceiptHeader returns the X-Korvane-Receipt value for `body` when SignReceipts is on and a
// key is configured; empty otherwise and whenever signing fails (a body that is not JSON).
std::string signReceiptHeader(const Quellor& q, std::string_view body, std::string_view eventID,
                              std::string_view decision);

// writeBlock answers `status` with the block object of `event` for the route's `format`:
// Content-Type "application/json", X-Korvane-Decision, X-Korvane-Event-Id when the event has an
// id, the receipt when one is made. Writing is best effort: an agent that has gone away loses the
// answer.
boost::asio::awaitable<void> writeBlock(const Quellor& q, net::ResponseWriter& response, int status,
                                        const events::Event& event, std::string_view format);

// blockJSON is the refusal writer of every route but the JSON-RPC one: writeBlock with the
// route's format; the body is not read.
boost::asio::awaitable<void> blockJSON(const Quellor& q, net::ResponseWriter& response, int status,
                                       const events::Event& event, std::string_view body,
                                       std::string_view format);

// blockJSONRPC is the refusal writer of the JSON-RPC MCP route: the JSON-RPC error for
// jsonRPCID(body), with the headers and receipt of writeBlock. A refused request is answered as
// JSON-RPC answers one, with status 200, so that an MCP client reads the error as the request's
// own outcome and its session goes on; a body that owes no answer (a notification, a response, no
// JSON-RPC message at all) keeps `status`, the only refusal such a message can be given.
boost::asio::awaitable<void> blockJSONRPC(const Quellor& q, net::ResponseWriter& response,
                                          int status, const events::Event& event,
                                          std::string_view body);

// isJSONRPCRequest: the body is one JSON-RPC request, a message with a method and an id (null
// included), to which an answer is owed.
bool isJSONRPCRequest(std::string_view body);

// writeBrowserDecision answers 200 with the decision-only reply built from the event, the signals,
// the parsed action's URL attributes and the resolver's outcome (`credentialFound` absent when no
// resolver ran). Only Content-Type and the receipt are set: no decision or event-id header.
boost::asio::awaitable<void> writeBrowserDecision(const Quellor& q, net::ResponseWriter& response,
                                                  const events::Event& event, const signals& sig,
                                                  const parsed& action,
                                                  std::string_view credentialValue,
                                                  std::optional<bool> credentialFound);

// failClosed records the unreadable-body kind of event (session, tenant, start time, principal,
// the action type, target and data classes given, reason "fail-closed: " + reason, latency) and
// answers 403 with its block object for the route's `format`, whether or not the event was
// recorded.
boost::asio::awaitable<void> failClosed(const Quellor& q, net::ResponseWriter& response,
                                        std::string_view actionType, std::string_view target,
                                        json::List<std::string> classes, base::Time start,
                                        std::string_view reason, std::string_view principal,
                                        std::string_view sessionID, std::string_view format);

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_REPLY_H_
