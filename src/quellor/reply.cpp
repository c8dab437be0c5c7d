// reply.cpp: block objects, JSON-RPC errors, decision-only replies, receipts and failClosed.
#include "quellor/reply.h"

#include <optional>
#include <utility>

#include "auditlog/receipt.h"
#include "json/writer.h"
#include "quellor/extract.h"

namespace korvane::quellor {

namespace {

// An unset list and an empty one stay distinct: a list that was never set gives null, while
// json::List::Empty() gives [].
void writeStringList(json::Writer& w, const json::List<std::string>& list) {
  if (!list.is_set()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& item : list) w.String(item);
  w.EndArray();
}

// A plain vector has no unset state, so an empty one would give []. The reply's optionalList
// returns before this call when there are no items.
void writeStrings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// Scores come from the detectors and are always finite; a non-finite one would make the answer
// invalid JSON, so it is written as 0 rather than dropped silently from a key that must be there.
void writeScore(json::Writer& w, double score) {
  if (!w.Double(score)) w.Int(0);
}

// The members of the block object shared with the JSON-RPC error's `data`, in ascending key order
// up to `fail_closed`.
void writeDecisionHead(json::Writer& w, const events::Event& ev) {
  // The caller has already opened the object and must go on with keys that sort after
  // `fail_closed`, such as `injection_score` or `policy_id`, to keep the ascending order.
  w.Key("data_classes");
  writeStringList(w, ev.data_classes);
  w.Key("decision");
  w.String(ev.decision);
  w.Key("event_id");
  w.String(ev.event_id);
  w.Key("fail_closed");
  w.Bool(ev.fail_closed);
}

// Sets the headers every refusal carries, then the receipt over `body`, then sends it.
boost::asio::awaitable<void> sendRefusal(const Quellor& q, net::ResponseWriter& response,
                                         int status, const events::Event& ev,
                                         const std::string& body) {
  // Order matters from here on: the headers have to be in place before WriteHeader starts the
  // answer, and the receipt needs the finished body.
  net::Header& h = response.Headers();
  h.Set("Content-Type", "application/json");
  h.Set("X-Korvane-Decision", ev.decision);
  // Records made by replyOnly carry no id, so their refusals go out without this header, although
  // the body still has an empty `event_id`.
  if (!ev.event_id.empty()) h.Set("X-Korvane-Event-Id", ev.event_id);
  std::string receipt = signReceiptHeader(q, body, ev.event_id, ev.decision);
  // An empty receipt means that none was made. The refusal is still sent, only without the header.
  if (!receipt.empty()) h.Set(auditlog::kReceiptHeader, receipt);
  response.WriteHeader(status);
  // `body` is a reference to a string in the calling coroutine's frame, which stays alive because
  // that caller awaits this one to its end.
  base::Status written = co_await response.Write(body);
  (void)written;  // best effort: an agent that has gone away loses the answer
}

// The error member of a model API's own error answer, which its official client reads for the
// exception's message.
void writeSurfaceError(json::Writer& w, const events::Event& ev, std::string_view format) {
  w.Key("error");
  w.BeginObject();
  // Only the OpenAI form has a `code`. It is written first because it sorts before `message` and
  // `type`.
  if (format == kFormatOpenAI) {
    w.Key("code");
    w.String("korvane_denied");
  }
  w.Key("message");
  w.String(ev.decision_reason);
  w.Key("type");
  w.String("permission_error");
  w.EndObject();
}

}  // namespace

events::Event newRecordedEvent(const Quellor& q, base::Time timestamp) {
  events::Event ev;
  ev.schema_version = std::string(events::kSchemaVersion);
  ev.event_id = q.cfg().newID();
  ev.timestamp = timestamp.UTC();
  return ev;
}

// The cast comes before the division, so fractions of a millisecond survive: 1234 microseconds
// give 1.234, where integer division would give 1.
double latencyMs(const Quellor& q, base::Time start) {
  return static_cast<double>(q.cfg().now().Sub(start).Microseconds()) / 1000.0;
}

base::Status recordEvent(const Quellor& q, const events::Event& event) {
  // The recorder is told before Emit runs, so an event that the sink then refuses is still
  // observed.
  q.observe(event);
  return q.cfg().Sink->Emit(event);
}

// This is a plain function that returns the sink's awaitable, not a coroutine itself. An Asio
// coroutine body does not start until it is awaited, so adding co_await here would delay observe()
// from the call to that moment.
boost::asio::awaitable<base::Status> recordEventAwaited(const Quellor& q, const events::Event& event) {
  q.observe(event);
  return q.cfg().Sink->EmitAwaited(event);
}

events::Event replyOnly(std::string_view actionType, std::string_view target,
                        std::string_view reason, bool failClosedFlag) {
  // `data_classes` is left unset, so the refusal built from this record shows it as null, and the
  // empty id keeps the event-id header away.
  events::Event ev;
  ev.action_type = std::string(actionType);
  ev.target = std::string(target);
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = std::string(reason);
  ev.fail_closed = failClosedFlag;
  return ev;
}

// The outer keys are written in sorted order by hand: `error`, then `korvane`, then `type`. A new
// member has to be placed where it sorts, at the outer level as well as inside `korvane`.
std::string blockObject(const events::Event& ev, std::string_view format) {
  const bool surfaceError = format == kFormatAnthropic || format == kFormatOpenAI;
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (surfaceError) writeSurfaceError(w, ev, format);
  w.Key("korvane");
  w.BeginObject();
  writeDecisionHead(w, ev);
  // The tags depend on the score: with a score of 0 neither key appears, even if the event holds
  // tags.
  if (ev.injection_score > 0) {
    w.Key("injection_score");
    writeScore(w, ev.injection_score);
    w.Key("injection_tags");
    writeStringList(w, ev.injection_tags);
  }
  // These three keys are written even when their values are empty, unlike the optional keys of the
  // browser reply.
  w.Key("policy_id");
  w.String(ev.policy_id);
  w.Key("reason");
  w.String(ev.decision_reason);
  w.Key("rule_id");
  w.String(ev.rule_id);
  // Legs of a session that is not armed are left out here, whereas marshalBrowserDecision lists
  // them without the armed flag.
  if (ev.trifecta_armed) {
    w.Key("trifecta_armed");
    w.Bool(true);
    w.Key("trifecta_legs");
    writeStringList(w, ev.trifecta_legs);
  }
  w.EndObject();
  if (format == kFormatAnthropic) {
    w.Key("type");
    w.String("error");
  }
  w.EndObject();
  return out;
}

// Three nested objects are each filled in ascending key order. The reason travels in `message` and
// not in `data`, and neither the injection nor the trifecta fields are carried.
std::string rpcPolicyError(std::string_view rawID, const events::Event& ev) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(kRPCPolicyErrorCode);
  w.Key("data");
  w.BeginObject();
  writeDecisionHead(w, ev);
  w.Key("policy_id");
  w.String(ev.policy_id);
  w.Key("rule_id");
  w.String(ev.rule_id);
  w.EndObject();
  w.Key("message");
  std::string message(kRPCPolicyErrorMessage);
  message += ev.decision_reason;
  w.String(message);
  w.EndObject();
  w.Key("id");
  // Raw adds no quotes or escapes, so rawID must already be JSON text: 7, "7" with its quotes and
  // 1.0 come back exactly as the client wrote them.
  w.Raw(rawID);  // an empty id is written as null
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  return out;
}

std::string marshalBrowserDecision(const browserDecision& r) {
  std::string out;
  json::Writer w(out);
  // Key and value are skipped together, so an empty field never leaves a key without its value.
  auto optionalString = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  auto optionalList = [&](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    w.Key(key);
    writeStrings(w, items);
  };
  w.BeginObject();
  w.Key("decision");
  w.String(r.decision);
  optionalString("reason", r.reason);
  optionalString("rule_id", r.rule_id);
  optionalString("event_id", r.event_id);
  if (r.injection_score != 0) {
    w.Key("injection_score");
    writeScore(w, r.injection_score);
  }
  optionalList("injection_tags", r.injection_tags);
  // The flag and the legs are decided separately: a session with the single leg `untrusted` gets
  // `trifecta_legs` but no `trifecta_armed`.
  if (r.trifecta_armed) {
    w.Key("trifecta_armed");
    w.Bool(true);
  }
  optionalList("trifecta_legs", r.trifecta_legs);
  optionalString("url_reputation", r.url_reputation);
  optionalString("url_heuristic_risk", r.url_heuristic_risk);
  optionalString("credential_value", r.credential_value);
  // The test asks whether the optional holds a value, not whether that value is true, so a held
  // false is still written.
  if (r.credential_found) {
    w.Key("credential_found");
    w.Bool(*r.credential_found);
  }
  w.EndObject();
  return out;
}

std::string signReceiptHeader(const Quellor& q, std::string_view body, std::string_view eventID,
                              std::string_view decision) {
  const Config& cfg = q.cfg();
  // Both the switch and the key are required, and this test also guards the dereference of the key
  // below.
  if (!cfg.SignReceipts || !cfg.ReceiptSigningKey) return "";
  base::Result<auditlog::Receipt> receipt =
      auditlog::SignReceipt(body, *cfg.ReceiptSigningKey, eventID, decision);
  if (!receipt) return "";
  return auditlog::ReceiptHeaderValue(*receipt);
}

boost::asio::awaitable<void> writeBlock(const Quellor& q, net::ResponseWriter& response, int status,
                                        const events::Event& event, std::string_view format) {
  // The string lives in this coroutine's frame until sendRefusal has finished, which lets that
  // function take it by reference.
  std::string body = blockObject(event, format);
  co_await sendRefusal(q, response, status, event, body);
}

boost::asio::awaitable<void> blockJSON(const Quellor& q, net::ResponseWriter& response, int status,
                                       const events::Event& event, std::string_view,
                                       std::string_view format) {
  co_await writeBlock(q, response, status, event, format);
}

boost::asio::awaitable<void> blockJSONRPC(const Quellor& q, net::ResponseWriter& response,
                                          int status, const events::Event& event,
                                          std::string_view body) {
  // The id is taken from whatever the body holds, separately from the choice of status: a response
  // with id 4 gets an error with id 4 but keeps the given status.
  std::string reply = rpcPolicyError(jsonRPCID(body), event);
  co_await sendRefusal(q, response, isJSONRPCRequest(body) ? 200 : status, event, reply);
}

bool isJSONRPCRequest(std::string_view body) {
  std::optional<jsonRPCRequest> message = decodeJSONRPCRequest(body);
  // The id is compared as raw text, so an explicit null is the four characters `null` and counts
  // as present, while a missing id is empty. A response has an id but no method and gives false.
  return message && !message->id.empty() && !message->method.empty();
}

boost::asio::awaitable<void> writeBrowserDecision(const Quellor& q, net::ResponseWriter& response,
                                                  const events::Event& event, const signals& sig,
                                                  const parsed& action,
                                                  std::string_view credentialValue,
                                                  std::optional<bool> credentialFound) {
  // Decision, reason, rule and id come from the event, but the score, tags and legs come from
  // `sig`, so the event's own injection and trifecta fields play no part here.
  browserDecision reply;
  reply.decision = event.decision;
  reply.reason = event.decision_reason;
  reply.rule_id = event.rule_id;
  reply.event_id = event.event_id;
  reply.injection_score = sig.inj.Score;
  reply.injection_tags = sig.inj.Tags;
  reply.trifecta_armed = sig.tri.Armed();
  reply.trifecta_legs = sig.tri.LegNames();
  // An attribute that is missing leaves the field empty, and marshalBrowserDecision then omits its
  // key.
  if (auto it = action.attributes.find("url.reputation"); it != action.attributes.end()) {
    reply.url_reputation = it->second;
  }
  if (auto it = action.attributes.find("url.heuristic_risk"); it != action.attributes.end()) {
    reply.url_heuristic_risk = it->second;
  }
  reply.credential_value = std::string(credentialValue);
  reply.credential_found = credentialFound;
  std::string body = marshalBrowserDecision(reply);

  net::Header& h = response.Headers();
  h.Set("Content-Type", "application/json");
  std::string receipt = signReceiptHeader(q, body, event.event_id, event.decision);
  if (!receipt.empty()) h.Set(auditlog::kReceiptHeader, receipt);
  // The status is 200 for a denial too, so the client has to read the decision from the body.
  response.WriteHeader(200);
  base::Status written = co_await response.Write(body);
  (void)written;
}

boost::asio::awaitable<void> failClosed(const Quellor& q, net::ResponseWriter& response,
                                        std::string_view actionType, std::string_view target,
                                        json::List<std::string> classes, base::Time start,
                                        std::string_view reason, std::string_view principal,
                                        std::string_view sessionID, std::string_view format) {
  events::Event ev = newRecordedEvent(q, start);
  ev.session_id = std::string(sessionID);
  ev.tenant_id = q.tenantFor();
  ev.principal = std::string(principal);
  ev.action_type = std::string(actionType);
  ev.target = std::string(target);
  // `classes` was taken by value, so it can be moved into the event; it is not used again after
  // this.
  ev.data_classes = std::move(classes);
  ev.decision = std::string(events::kDecisionDeny);
  // The prefix is added here, so callers pass the bare reason: "unable to read request body"
  // becomes "fail-closed: unable to read request body".
  ev.decision_reason = std::string(kFailClosedPrefix);
  ev.decision_reason += reason;
  ev.fail_closed = true;
  // Latency is measured just before recording, so the stored value covers the time since `start`
  // but not the sink's work or the sending.
  ev.latency_ms = latencyMs(q, start);
  base::Status recorded = recordEvent(q, ev);
  (void)recorded;  // the refusal stands whether or not the event was recorded
  co_await writeBlock(q, response, 403, ev, format);
}

}  // namespace korvane::quellor
