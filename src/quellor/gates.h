// gates.h: the response gates (not for other packages). The buffered model-response gate finds
// every tool call in a model's answer, judges each as a "tool_call" action of the requesting agent
// (its manifest first, then the policy), records one event per call, removes or replaces every
// call that is not allowed, marks the calls it lets through in the taint tracker and scrubs vault
// secrets out of what it returns. An answer that breaks the expected shape (including one in which
// an object repeats a key) is replaced by a fixed answer and recorded as a fail-closed event.
//
// Calls are judged as the model wrote them, so a vault secret in a call's arguments still raises
// its data class; what leaves the gate (the bytes it returns, its events' summaries and digests)
// carries the secrets' placeholders only.
#ifndef KORVANE_QUELLOR_GATES_H_
#define KORVANE_QUELLOR_GATES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/engine.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"

namespace korvane::quellor {

// The fixed texts of the model gate.
// Answers up to this size are gated on the I/O thread that read them; larger ones on the blocking
// pool, so that one large answer cannot hold an I/O thread for long.
inline constexpr std::size_t kInlineGateBytes = 64 << 10;

inline constexpr std::string_view kOpenAIReplacement =
    R"({"choices":[{"message":{"role":"assistant","content":"[Korvane] malformed model response was blocked."},"finish_reason":"stop"}]})";
inline constexpr std::string_view kAnthropicReplacement =
    R"({"type":"message","content":[{"type":"text","text":"[Korvane] malformed model response was blocked."}],"stop_reason":"end_turn"})";
inline constexpr std::string_view kOpenAIToolNotice =
    "[Korvane] the model's requested tool call was blocked by policy.";
inline constexpr std::string_view kAnthropicToolBlocked =
    "[Korvane] the requested tool call was blocked by policy.";
inline constexpr std::string_view kMalformedBlocked = "[Korvane] malformed model response was blocked.";
inline constexpr std::string_view kModelRequestedSuffix = " [model-requested]";
inline constexpr std::string_view kMalformedTarget = "malformed-model-response";

// modelToolCall is one tool call a model requested.
struct modelToolCall {
  std::string name;          // the tool's name
  std::string args;          // its arguments as JSON text, as the model wrote them
  bool neutralized = false;  // not allowed: removed or replaced
};

// modelGateResult is what a format gate returns: the rewritten answer, or nullopt when the answer
// goes out as it came; and the calls it judged, in answer order.
struct modelGateResult {
  std::optional<std::string> rewritten;
  std::vector<modelToolCall> calls;
};

// toolCallVerdict is what evalToolCall decides for one call.
struct toolCallVerdict {
  bool neutralize = false;  // true for "deny", "escalate" and "redact"
  std::string decision;
};

// gateModelResponse returns the response gate of a model route: "anthropic" gates the messages
// shape, any other format the chat-completions shape. An answer of up to kInlineGateBytes is gated
// when the gate is called, larger ones on the blocking pool once awaited (its sinks may block).
// The gate uses the context's engine (else the current one), re-reads the session's taint, marks
// the allowed calls after all are judged and scrubs the result. Never fails.
// `q` must outlive the gate.
responseGate gateModelResponse(const Quellor& q, std::string format);

// modelGate is the synchronous body of that gate: the bytes to send for `answer`.
// The context is taken by reference to an rvalue: the gate hands over its own.
std::string modelGate(const Quellor& q, std::string_view format, std::string answer, gateCtx&& ctx);

// gateOpenAI and gateAnthropic judge the calls of one answer (chat-completions and messages
// shapes) with `eng` (may be absent: every call is then denied) and record their events; the
// returned rewritten answer, when present, is re-encoded with sorted keys and shortest numbers
// and is not yet scrubbed. A messages answer whose tool_use blocks were all replaced has its
// stop_reason "tool_use" turned into "end_turn".
modelGateResult gateOpenAI(const Quellor& q, std::string_view answer, const gateCtx& ctx,
                           const policy::EnginePtr& eng);
modelGateResult gateAnthropic(const Quellor& q, std::string_view answer, const gateCtx& ctx,
                              const policy::EnginePtr& eng);

// evalToolCall judges one call (its `neutralized` field is not read) against the context's
// manifest policy, then the engine, and records its event. A manifest refusal is a denial whose
// event may fail to be recorded; a policy event that cannot be recorded denies the call unless the
// engine's policy fails open. An "escalate" is neutralised at once, without a hold.
toolCallVerdict evalToolCall(const Quellor& q, const modelToolCall& call, const gateCtx& ctx,
                             const policy::EnginePtr& eng);

// recordMalformedModelResponse records one malformed-answer event (target kMalformedTarget when
// `target` is empty); an emit error is ignored.
void recordMalformedModelResponse(const Quellor& q, const gateCtx& ctx, std::string_view actionType,
                                  std::string_view target, std::string_view reason);

// scrubJSONText returns `text` with every vault secret replaced by its placeholder, also where a
// JSON string literal spells the secret with escapes; `text` itself without a vault.
std::string scrubJSONText(const Quellor& q, std::string text);

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_GATES_H_
