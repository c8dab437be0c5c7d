// stream_gates.h: the gates of streamed model answers (not for other packages). Text reaches the
// agent frame by frame as the model writes it; a tool call is held until it is whole, judged with
// evalToolCall (one event per call) and then released or replaced by a notice, so no byte of a
// call leaves before it was judged. A stream that breaks the protocol or a cap is failed closed
// (sse.h). Vault secrets are scrubbed from every write, and from streamed text across frames.
//
// Frame data is read with keys matched exactly as written; data in which an object repeats a key
// is malformed, so the gate never judges one copy of a value while the agent acts on another.
#ifndef KORVANE_QUELLOR_STREAM_GATES_H_
#define KORVANE_QUELLOR_STREAM_GATES_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/client.h"
#include "net/executor.h"
#include "net/server.h"
#include "policy/engine.h"
#include "quellor/gates.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"
#include "quellor/sse.h"

namespace korvane::quellor {

// gateModelStream gates an event-stream answer of a model route: it re-reads the session's taint
// (that one state serves every call judged in the stream), takes the context's engine or the
// current one, and runs streamAnthropic for the format "anthropic", streamOpenAI for any other.
// The caller has put the upstream headers and the request event's headers on `w`, and closes the
// upstream answer after the gate returns. `modelTarget` is the request event's target.
boost::asio::awaitable<void> gateModelStream(const Quellor& q, std::string_view format,
                                             net::ResponseWriter& w, net::Request& request,
                                             net::ClientResponse& upstream, gateCtx ctx,
                                             std::string modelTarget);

// streamAnthropic gates a stream in the messages format: every frame passes at once except a
// `tool_use` block, held from its start to its stop frame, then released as received or replaced
// by writeAnthropicNeutralized; when every tool_use block of the message was replaced, the
// message_delta's stop_reason "tool_use" becomes "end_turn". `cancel` is the agent request's
// cancellation: once it fired the gate returns without writing or recording anything more.
boost::asio::awaitable<void> streamAnthropic(const Quellor& q, streamSink& out,
                                             net::Cancellation cancel, sseSource body,
                                             gateCtx ctx, policy::EnginePtr eng,
                                             std::string modelTarget, int status);

// streamOpenAI gates a stream in the chat-completions format: chunks that do not touch tool calls
// pass as received; tool-call (and legacy function_call) deltas are held per choice until the
// choice finishes, "[DONE]" arrives or the stream ends, then the allowed calls are written in one
// chunk followed by a finish chunk, or the notice replaces them all. Arguments as streamAnthropic.
boost::asio::awaitable<void> streamOpenAI(const Quellor& q, streamSink& out,
                                          net::Cancellation cancel, sseSource body, gateCtx ctx,
                                          policy::EnginePtr eng, std::string modelTarget,
                                          int status);

// writeAnthropicNeutralized writes the three frames of a text block with the notice in place of
// the refused tool_use block at `index` (the tool's name is not written).
boost::asio::awaitable<void> writeAnthropicNeutralized(streamWriter& sw, std::int64_t index);

// markTrifectaOnce marks the taint legs of every call that was let through (not `neutralized`),
// in order, as a "tool_call" on the call's name. Blocking (scans and the taint store): run it on
// the blocking pool.
void markTrifectaOnce(const Quellor& q, const gateCtx& ctx, const std::vector<modelToolCall>& calls);

// The reasons the stream gates fail closed with that tests and other gates refer to.
inline constexpr std::string_view kReasonCutShort = "stream ended mid-frame (no terminating blank line)";
inline constexpr std::string_view kReasonReadFailed = "could not read the upstream SSE stream: ";

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_STREAM_GATES_H_
