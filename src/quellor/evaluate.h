// evaluate.h: the evaluation step of the road (not for other packages). One parsed action becomes
// detector `signals`, the engine's `Result` with the parse-failure, network-guard, manifest and
// escalation overrides, the `Event` to record and the body to forward (`requestEvaluation`). The
// text functions that go into events and forwarded bodies live here too: the request summary with
// personal data masked, the body digest and the redaction of a body. Nothing here records an event
// or writes an answer; the callers do both.
//
// Texts taken from JSON (raw tool arguments, a body scanned whole, JSON encodings inside model
// content) reach the detectors with their JSON string escapes decoded: what the model or the tool
// reads is `Ignore ...`, not `\u0049gnore ...`, so that is what is scored, classed and summarised.
// Attributes and destination groups are still read from the JSON itself.
#ifndef KORVANE_QUELLOR_EVALUATE_H_
#define KORVANE_QUELLOR_EVALUATE_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "detect/detect.h"
#include "events/event.h"
#include "events/types.h"
#include "net/executor.h"
#include "policy/engine.h"
#include "policy/manifest.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {

// decodeJSONEscapes returns `text` with every JSON string escape resolved where it stands
// (\" \\ \/ \b \f \n \r \t and \uXXXX, surrogate pairs joined, a lone surrogate as U+FFFD). In
// JSON text a backslash occurs only inside string literals, so this decodes each literal in place
// and keeps the structure; in a text that only holds JSON encodings among plain words the encoded
// parts are decoded wherever its quotes fall. A backslash that starts no valid escape is kept as
// it is.
// Other bytes are copied unchanged (no UTF-8 repair).
std::string decodeJSONEscapes(std::string_view text);

// textForDetectors returns the text the detectors read for `text`: the text itself, or, when it is
// JSON, decodeJSONEscapes of it; when decoding changed it and a vault is configured, the decoded
// text is scrubbed again so an escaped spelling cannot bring a secret back. A changed text is
// kept in `storage`; an unchanged one is `text` itself, not a copy (a request text can be large).
std::string_view textForDetectors(const Quellor& q, std::string_view text, bool isJSON,
                                  std::string& storage);

// scrubScanText turns every value of the configured vault's secrets in `text` back into its
// placeholder; with no vault, or a vault without secrets, the text stays as it is (no copy).
void scrubScanText(const cloaking::Vault* vault, std::string& text);

// scanSignals runs the detectors over one text (decoded first when `isJSON`): data classes, the
// out-of-distribution score, the injection scan (unless DisableInjectionScan) whose decoded layers
// add their classes, and the tenant's canary tokens ("canary.leak"). `attrs` and `sessionState`
// are carried into the result.
signals scanSignals(const Quellor& q, std::string_view scanText, policy::Attributes attrs,
                    trifecta::State sessionState, bool isJSON);

// scanDecoded is scanSignals of a text whose escapes are already resolved (as with isJSON false).
// When `matches` is given it receives the text's sensitive-data hits (detect::Scan), so that a
// summary or a redaction of the same text need not scan it again.
signals scanDecoded(const Quellor& q, std::string_view text, policy::Attributes attrs,
                    trifecta::State sessionState, std::vector<detect::Match>* matches = nullptr);

// mergeClasses returns `a` unchanged when `b` is empty (order and duplicates kept); otherwise the
// distinct strings of both, sorted ascending by bytes.
std::vector<std::string> mergeClasses(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b);

// The operations of `signals`.
//
// canaryReason is empty without canary hits; otherwise it names the distinct token labels, sorted.
std::string canaryReason(const signals& sig);
// action is the Action the engine evaluates for these signals.
policy::Action action(const signals& sig, const events::ActionType& actionType,
                      const std::string& target, std::string_view principal);
// stamp copies the signal fields (classes, scores, tags, trifecta flag and legs) into `event`;
// the data classes are written as a list even when empty.
void stamp(const signals& sig, events::Event& event);
// trifectaSignals is what these signals show the taint tracker for one action.
trifecta::Signals trifectaSignals(const signals& sig, const std::string& principal,
                                  const std::string& sessionID,
                                  const events::ActionType& actionType, const std::string& target);

// isToolAction is true for "mcp_call" and "tool_call".
bool isToolAction(std::string_view actionType);

// escalationResolution is what resolveEscalation returns.
struct escalationResolution {
  policy::Result res;
  std::string escalationID;  // empty without an escalator
  std::string approver;      // empty unless an approver settled the hold
};

// resolveEscalation holds an escalated action for an approver through the configured Escalator
// and turns the outcome into "allow" or "deny" ("escalated; " and the outcome's reason; a time-out
// or a disconnect is fail-closed). Without an Escalator the action is denied at once, fail-closed.
// `cancel` is the request's cancellation (the agent going away ends the hold).
boost::asio::awaitable<escalationResolution> resolveEscalation(const Quellor& q,
                                                               net::Cancellation cancel,
                                                               policy::Result res,
                                                               policy::Action act);

// summarize returns "<actionType> -> <target>: <text>" where text is `scanText` with known personal
// data masked, cut to its first 120 bytes at a character boundary (then "…") when longer, with
// every line feed turned into a blank.
std::string summarize(std::string_view actionType, std::string_view target,
                      std::string_view scanText);
// summarize with the hits of `scanText` already found: `matches` must be detect::Scan(scanText).
std::string summarize(std::string_view actionType, std::string_view target,
                      std::string_view scanText, const std::vector<detect::Match>& matches);
// maskKnownPII replaces every occurrence of each sensitive-data hit's value, in hit order, by
// "[REDACTED:<class>]".
std::string maskKnownPII(std::string_view text);
// sha256hex returns the 64 lower-case hex digits of SHA-256(bytes).
std::string sha256hex(std::string_view bytes);

// redactResult is what redact returns.
struct redactResult {
  std::string body;
  std::vector<events::Redaction> redactions;  // one per class replaced, ascending by class
};

// redact replaces, in `body`, the values the sensitive-data detector finds in `scanText` whose
// class is in `classes` (an empty list allows every class). A JSON body is rewritten literal by
// literal: a string literal whose decoded text holds a value is written again with the value
// replaced (its escapes re-encoded), a number whose text holds one becomes a JSON string, every
// other byte stays; so the body stays valid JSON and no spelling of a value survives. A body that
// is not JSON has each value replaced where its bytes stand. Each class counts the distinct
// values actually replaced; a value the body does not hold is not counted.
redactResult redact(std::string_view body, std::string_view scanText,
                    const std::vector<std::string>& classes);
// redact with the hits of the scanned text already found: `matches` must be detect::Scan of it.
redactResult redact(std::string_view body, const std::vector<detect::Match>& matches,
                    const std::vector<std::string>& classes);

// evaluationDraft is what the steps of one evaluation hand on to the next (see
// judgeParsedRequest). It stays where it was made: `text` may point into `decoded`.
struct evaluationDraft {
  evaluationDraft() = default;
  evaluationDraft(const evaluationDraft&) = delete;
  evaluationDraft& operator=(const evaluationDraft&) = delete;

  std::string decoded;                 // the detectors' text when decoding changed it
  std::string_view text;               // the text the detectors, summary and redaction read
  std::vector<detect::Match> matches;  // the sensitive-data hits of `text`
  policy::Action act;                  // the action as the engine judged it
  bool escalated = false;              // an approver's hold settled the result
  std::string escalationID;
  std::string approver;
};

// evaluateParsedRequest in its three steps, for a caller that suspends only when an action is
// held: judgeParsedRequest fills the signals and the result (its overrides applied) and tells
// whether the result waits for an approver; holdParsedRequest then holds it; describeParsedRequest
// writes the event and the redacted body. Arguments are as for evaluateParsedRequest, `draft` a
// fresh one shared by the three; what must stay alive until evaluateParsedRequest completes must
// stay alive until describeParsedRequest returns, and `draft` and `out` until the hold completes.
bool judgeParsedRequest(const Quellor& q, const parsed& p, std::string_view principal,
                        const std::string& tenantID, const policy::EnginePtr& eng,
                        const std::shared_ptr<const policy::ManifestPolicy>& mp,
                        trifecta::State triState, bool delegateEscalation, evaluationDraft& draft,
                        requestEvaluation& out);
boost::asio::awaitable<void> holdParsedRequest(const Quellor& q, net::Cancellation cancel,
                                               evaluationDraft& draft, requestEvaluation& out);
void describeParsedRequest(const Quellor& q, const parsed& p, std::string_view body,
                           base::Time start, std::string_view principal, std::string_view delegator,
                           std::string_view sessionID, std::string traceID, std::string tenantID,
                           std::string correlation, std::string_view summarySuffix,
                           evaluationDraft& draft, requestEvaluation& out);

// evaluateParsedRequest evaluates one parsed action into `out`: signals over the parsed text
// (decoded when `p.scanIsJSON`), the engine's result (`eng` may be absent), the first override
// that applies (parse failure; network guard, a hard denial; manifest for tool actions when `mp`
// is present, a hard denial), the escalation hold unless `delegateEscalation`, the event (latency
// measured after the hold), the canary prefix of the event's reason, and the redacted body on
// "redact". `out` must be a fresh (default-constructed) evaluation; it is filled in place rather
// than returned, so that the evaluation, the event in it above all, is not moved through the
// coroutine's result on every request. `p`, `body`, `out` and the texts given as views
// (principal, delegator, session, summary suffix) must stay alive until it completes.
// Records nothing.
boost::asio::awaitable<void> evaluateParsedRequest(
    const Quellor& q, net::Cancellation cancel, const parsed& p, std::string_view body,
    base::Time start, std::string_view principal, std::string_view delegator,
    std::string_view sessionID, std::string traceID, std::string tenantID, std::string correlation,
    std::string_view summarySuffix, policy::EnginePtr eng,
    std::shared_ptr<const policy::ManifestPolicy> mp, trifecta::State triState,
    bool delegateEscalation, requestEvaluation& out);

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_EVALUATE_H_
