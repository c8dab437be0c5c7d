/*
 * Feeds Anthropic event streams through the stream gate and compares, byte for byte, what the
 * agent gets, along with the events recorded. Small builders make single frames, the cases join
 * them into streams, and StreamGateHarness::Run returns a GateOutcome with writes, events and
 * status. The expectations rest on one pattern: frames are relayed as they arrive, except that a
 * tool_use block is held from its start to its stop and then released whole, replaced by text, or
 * failed. A failure before the first write is answered with a block reply; a later one aborts a
 * stream whose status is already out.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/document.h"
#include "json/writer.h"
#include "quellor/stream_gate_testutil.h"
#include "quellor/stream_gates.h"

namespace korvane::quellor {
namespace {

using testutil::EventLines;
using testutil::GateOutcome;
using testutil::kSecretKey;
using testutil::kSecretMail;
using testutil::StreamGateHarness;

// The result includes the surrounding quotes, so callers paste it straight after a colon and add
// none of their own.
std::string Q(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}
// One complete SSE frame: an event line, a single data line and the blank line that ends it. The
// data must hold no raw line feed, since that would end the data line early.
std::string F(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}
std::string I(int i) { return std::to_string(i); }

// The model name here matches the target of the model_call events expected below, but those events
// carry the same name in streams that never send this frame, so it does not have to come from
// here.
const std::string kMsgStart = F(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude-x"}})");
const std::string kPing = F("ping", R"({"type":"ping"})");
// Text-only streams below end with this tool_use stop reason too, and there it must come through
// unchanged. The gate turns it into end_turn when the message had tool calls and every one was
// refused.
const std::string kMsgDelta =
    F("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})");
const std::string kMsgStop = F("message_stop", R"({"type":"message_stop"})");

std::string TextStart(int i) {
  return F("content_block_start", R"({"type":"content_block_start","index":)" + I(i) +
                                      R"(,"content_block":{"type":"text","text":""}})");
}
// The text goes through Q, so quotes or control characters in it still give valid JSON. The index
// is written as a bare number, as the gate wants an integer there.
std::string TextDelta(int i, std::string_view text) {
  return F("content_block_delta", R"({"type":"content_block_delta","index":)" + I(i) +
                                      R"(,"delta":{"type":"text_delta","text":)" + Q(text) + "}}");
}
std::string Stop(int i) {
  return F("content_block_stop", R"({"type":"content_block_stop","index":)" + I(i) + "}");
}
// The id and name are pasted in without escaping, so they must be plain text. An empty id is
// allowed and is how one case builds a block without an id. The input stays empty because the
// arguments follow as deltas.
std::string ToolStart(int i, const std::string& id, const std::string& name) {
  return F("content_block_start", R"({"type":"content_block_start","index":)" + I(i) +
                                      R"(,"content_block":{"type":"tool_use","id":")" + id +
                                      R"(","name":")" + name + R"(","input":{}}})");
}
// The fragment is a piece of JSON text carried inside a JSON string, so it need not be valid by
// itself: {"city": travels with its quotes escaped and gains meaning once the fragments are
// joined.
std::string ArgDelta(int i, std::string_view partial) {
  return F("content_block_delta", R"({"type":"content_block_delta","index":)" + I(i) +
                                      R"(,"delta":{"type":"input_json_delta","partial_json":)" +
                                      Q(partial) + "}}");
}
// A whole tool call: one start, a delta for each part, one stop. Two parts give four frames; no
// parts give a start followed directly by its stop, which leaves the call without any argument
// text.
std::string Tool(int i, const std::string& name, const std::vector<std::string>& parts) {
  std::string out = ToolStart(i, "toolu_" + I(i), name);
  for (const std::string& p : parts) out += ArgDelta(i, p);
  return out + Stop(i);
}

// Five frames, a number the write-count test relies on. Block 0 is opened and closed here, so a
// tool call appended to this text uses index 1.
const std::string kText = kMsgStart + TextStart(0) + TextDelta(0, "Hello") +
                          TextDelta(0, ", world") + Stop(0);
const std::string kEnd = kMsgDelta + kMsgStop;
// kEnd after every tool call of the message was refused: the turn has ended, the frame is
// otherwise the one received.
const std::string kEndedTurn =
    F("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") + kMsgStop;

// Three frames stand in for the held block however many deltas it had. The index is kept so that
// the numbering of later blocks still fits. The keys are in alphabetical order, unlike in the
// builders above, and the comparison is exact, so the order matters.
std::string Neutralized(int i) {
  return "event: content_block_start\ndata: "
         R"({"content_block":{"text":"","type":"text"},"index":)" + I(i) +
         R"(,"type":"content_block_start"})"
         "\n\nevent: content_block_delta\ndata: "
         R"({"delta":{"text":"[Korvane] the requested tool call was blocked by policy.","type":"text_delta"},"index":)" +
         I(i) + R"(,"type":"content_block_delta"})"
         "\n\nevent: content_block_stop\ndata: "
         R"({"index":)" + I(i) + R"(,"type":"content_block_stop"})" "\n\n";
}

// The tail of an event line, after the type, the target and the decision. It is what get_weather
// yields, as no rule of the harness policy matches that tool.
const std::string kAllowed = "model-requested tool call: no rule matched; applied policy default";

// One input stream with everything expected of it. The defaults describe a stream relayed to its
// end. A case that fails midway sets aborted but keeps status 200, because frames had already been
// written when the fault was found.
struct Case {
  std::string name;
  std::string bytes;
  std::string body;                 // exactly what the agent gets
  std::vector<std::string> events;  // EventLines of the recorded events
  int status = 200;
  bool aborted = false;
};

// Uses EXPECT throughout, so one run of a case reports a wrong body, event list, status and abort
// flag together. The events are compared as a whole list, so an extra event fails the case just as
// a missing one does.
void Check(StreamGateHarness& h, const Case& c) {
  SCOPED_TRACE(c.name);
  GateOutcome got = h.Run("anthropic", c.bytes);
  EXPECT_EQ(got.out.Body(), c.body);
  EXPECT_EQ(EventLines(got.events), c.events);
  EXPECT_EQ(got.out.status, c.status);
  EXPECT_EQ(got.out.aborted, c.aborted);
}

// Gives the event line of a refusal made by the gate itself instead of a policy rule:
// FC("tool_call", "other", "x") is "tool_call other deny fail-closed: x".
std::string FC(const std::string& type, const std::string& target, const std::string& reason) {
  return type + " " + target + " deny fail-closed: " + reason;
}

std::string BlockOf(const GateOutcome& g) { return g.out.block; }

TEST(AnthropicStreamTest, RelaysHoldsReleasesAndRefuses) {
  StreamGateHarness h;
  // Neither fragment is valid JSON alone; joined they are {"city":"Oslo"}. The case therefore
  // passes only if the gate judges the assembled arguments and not the single deltas.
  const std::string weather = Tool(1, "get_weather", {R"({"city":)", R"("Oslo"})"});
  // In each case with aborted set, the expected body is kText: what went out before the fault
  // stays, and nothing of the held block or the faulty frame follows. In the ping case the ping is
  // relayed while the block is held, so it comes out ahead of a block start that was received
  // before it. Where two calls are made and one is released, the stop reason remains tool_use,
  // since the agent still has a call to answer.
  const std::vector<Case> cases = {
      {"text only, byte for byte", kText + kEnd, kText + kEnd, {}},
      {"allowed tool_use released as received", kText + weather + kEnd, kText + weather + kEnd,
       {"tool_call get_weather allow " + kAllowed}},
      {"a ping overtakes the held block",
       kText + ToolStart(1, "toolu_1", "get_weather") + ArgDelta(1, R"({"city":"Oslo"})") + kPing +
           Stop(1) + kEnd,
       kText + kPing + ToolStart(1, "toolu_1", "get_weather") +
           ArgDelta(1, R"({"city":"Oslo"})") + Stop(1) + kEnd,
       {"tool_call get_weather allow " + kAllowed}},
      {"refused tool_use becomes a text block at its index and the turn ends",
       kText + Tool(1, "delete_repo", {R"({"repo":"x"})"}) + kEnd,
       kText + Neutralized(1) + kEndedTurn,
       {"tool_call delete_repo deny model-requested tool call: destructive"}},
      {"escalated tool_use is refused at once",
       kMsgStart + Tool(0, "wire_money", {"{}"}) + kEnd, kMsgStart + Neutralized(0) + kEndedTurn,
       {"tool_call wire_money escalate model-requested tool call: needs a human"}},
      {"one call of two released: the stop reason stays",
       kMsgStart + Tool(0, "delete_repo", {"{}"}) + Tool(1, "get_weather", {"{}"}) + kEnd,
       kMsgStart + Neutralized(0) + Tool(1, "get_weather", {"{}"}) + kEnd,
       {"tool_call delete_repo deny model-requested tool call: destructive",
        "tool_call get_weather allow " + kAllowed}},
      {"every call refused, the delta's other members and bytes kept",
       kMsgStart + Tool(0, "delete_repo", {"{}"}) +
           F("message_delta",
             R"({"type":"message_delta", "delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9}})") +
           kMsgStop,
       kMsgStart + Neutralized(0) +
           F("message_delta",
             R"({"type":"message_delta", "delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}})") +
           kMsgStop,
       {"tool_call delete_repo deny model-requested tool call: destructive"}},
      {"every call refused, a max_tokens stop stays",
       kMsgStart + Tool(0, "delete_repo", {"{}"}) +
           F("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})") +
           kMsgStop,
       kMsgStart + Neutralized(0) +
           F("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})") +
           kMsgStop,
       {"tool_call delete_repo deny model-requested tool call: destructive"}},
      {"a block of another type is relayed whatever its deltas",
       kMsgStart +
           F("content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})") +
           F("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})") +
           Stop(0) + kEnd,
       kMsgStart +
           F("content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})") +
           F("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})") +
           Stop(0) + kEnd,
       {}},
      {"comments and keep-alives pass", ": keep-alive\n\n" + kText, ": keep-alive\n\n" + kText, {}},
      {"clean end right after a frame records nothing", kMsgStart, kMsgStart, {}},
      {"no argument text is not valid JSON", kText + Tool(1, "get_weather", {}) + kEnd, kText,
       {FC("tool_call", "get_weather", "tool call arguments were not valid JSON")}, 200, true},
      {"empty fragments only", kText + Tool(1, "get_weather", {"", ""}) + kEnd, kText,
       {FC("tool_call", "get_weather", "tool call arguments were not valid JSON")}, 200, true},
      {"end of input while holding", kText + ToolStart(1, "toolu_1", "get_weather"), kText,
       {FC("tool_call", "get_weather",
           "stream ended before the in-progress tool_use block's content_block_stop")},
       200, true},
      {"end of input inside a frame: the partial frame is not relayed",
       kText + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n", kText,
       {FC("model_call", "claude-x", "stream ended mid-frame (no terminating blank line)")}, 200,
       true},
      {"a dataless frame while holding", kText + ToolStart(1, "toolu_1", "get_weather") + ": x\n\n",
       kText,
       {FC("tool_call", "get_weather",
           "unexpected dataless SSE frame while assembling a tool_use block")},
       200, true},
      {"a second tool_use without index while holding names the second block",
       kText + ToolStart(1, "toolu_1", "get_weather") +
           F("content_block_start",
             R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t2","name":"second"}})"),
       kText, {FC("tool_call", "second", "content_block_start carried no index")}, 200, true},
      {"a start without index while idle", kText + F("content_block_start",
                                                     R"({"type":"content_block_start","index":null,"content_block":{"type":"text"}})"),
       kText, {FC("model_call", "claude-x", "content_block_start carried no index")}, 200, true},
      {"a text block while holding", kText + ToolStart(1, "toolu_1", "get_weather") + TextStart(2),
       kText,
       {FC("tool_call", "get_weather",
           "content_block_start for a new block before the in-progress tool_use block's "
           "content_block_stop")},
       200, true},
      {"a second tool block while holding",
       kText + ToolStart(1, "toolu_1", "get_weather") + ToolStart(2, "toolu_2", "other"), kText,
       {FC("tool_call", "get_weather",
           "content_block_start for a new tool_use block before the previous one's "
           "content_block_stop")},
       200, true},
      {"a tool block without id", kText + ToolStart(1, "", "get_weather"), kText,
       {FC("tool_call", "get_weather",
           "content_block_start for a tool_use block carried no id or name")},
       200, true},
      {"a delta for another index while holding",
       kText + ToolStart(1, "toolu_1", "get_weather") + ArgDelta(2, "{}"), kText,
       {FC("tool_call", "get_weather",
           "content_block_delta for an unexpected index while assembling a tool_use block")},
       200, true},
      {"a text delta while holding",
       kText + ToolStart(1, "toolu_1", "get_weather") + TextDelta(1, "hi"), kText,
       {FC("tool_call", "get_weather",
           "unexpected delta type \"text_delta\" while assembling a tool_use block")},
       200, true},
      {"a stop for another index while holding",
       kText + ToolStart(1, "toolu_1", "get_weather") + ArgDelta(1, "{}") + Stop(0), kText,
       {FC("tool_call", "get_weather",
           "content_block_stop for an unexpected index while assembling a tool_use block")},
       200, true},
      {"another event type while holding",
       kText + ToolStart(1, "toolu_1", "get_weather") + kMsgDelta, kText,
       {FC("tool_call", "get_weather", "unexpected SSE event type while assembling a tool_use block")},
       200, true},
      // Keys are read as written: a tool block typed with a capital key is no tool block to the
      // gate, nor to the agent, which reads the same key.
      {"a case-variant key is another key",
       kMsgStart + F("content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"Type":"tool_use","id":"t","name":"n"}})"),
       kMsgStart + F("content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"Type":"tool_use","id":"t","name":"n"}})"),
       {}},
      {"a case-variant delta key while holding does not decode",
       kText + ToolStart(1, "toolu_1", "get_weather") +
           F("content_block_delta",
             R"({"type":"content_block_delta","index":1,"Delta":{"type":"input_json_delta","partial_json":"{}"}})"),
       kText,
       {FC("tool_call", "get_weather",
           "malformed content_block_delta.delta while assembling a tool_use block: unexpected "
           "end of JSON input")},
       200, true},
  };
  // The cases share one harness, so each also shows that nothing of an earlier stream, aborted or
  // not, turns up in the outcome of the next.
  for (const Case& c : cases) Check(h, c);
}

// Nothing has been written when these streams fail, so the gate can still choose the status and
// answers 403 with a block reply. That holds for a bad first frame and also for a first block that
// is held until its stop, since holding writes nothing.
TEST(AnthropicStreamTest, FailuresBeforeTheFirstWriteAnswerTheBlockReply) {
  StreamGateHarness h;
  struct Early {
    std::string name, bytes, event;
  };
  const std::vector<Early> cases = {
      {"not JSON", F("message_start", "{nope"),
       "model_call claude-x deny fail-closed: malformed SSE data (not valid JSON): "},
      // The agent could act on either copy of a repeated key: refused whatever the copies say.
      {"a repeated key", F("content_block_start",
                           R"({"type":"content_block_start","index":0,"type":"ping","content_block":{"type":"text"}})"),
       "model_call claude-x deny fail-closed: malformed SSE data (not valid JSON): json: an object "
       "repeats a key"},
      {"a repeated key inside the held block's start", ToolStart(0, "toolu_0", "get_weather").replace(
                                                           std::string("event: content_block_start\ndata: ").size() + 1, 0,
                                                           R"("index":3,)"),
       "model_call claude-x deny fail-closed: malformed SSE data (not valid JSON): json: an object "
       "repeats a key"},
      {"a repeated key spelled with an escape", F("ping", R"({"type":"ping","typ\u0065":"x"})"),
       "model_call claude-x deny fail-closed: malformed SSE data (not valid JSON): json: an object "
       "repeats a key"},
      {"an index that is no integer", F("content_block_start",
                                        R"({"type":"content_block_start","index":1.5,"content_block":{}})"),
       "model_call claude-x deny fail-closed: malformed SSE data (not valid JSON): \"index\": want "
       "an integer, got a number"},
      {"a content block that is no object", F("content_block_start",
                                              R"({"type":"content_block_start","index":0,"content_block":"x"})"),
       "model_call claude-x deny fail-closed: malformed content_block_start.content_block: want an "
       "object"},
      {"a held block with no delta", ToolStart(0, "toolu_0", "get_weather") + Stop(0),
       "tool_call get_weather deny fail-closed: tool call arguments were not valid JSON"},
  };
  for (const Early& c : cases) {
    // Traces the case name, as the assertions below are the same for every input and would not
    // tell which one failed.
    SCOPED_TRACE(c.name);
    GateOutcome got = h.Run("anthropic", c.bytes);
    EXPECT_EQ(got.out.status, 403);
    // Has to be an ASSERT: the reply is dereferenced a few lines down, which must not happen when
    // it is absent.
    ASSERT_TRUE(got.out.blocked);
    EXPECT_TRUE(got.out.writes.empty());
    // Exactly one event for each refusal. This is an ASSERT too, because the lines after it index
    // the first event.
    ASSERT_EQ(got.events.size(), 1u);
    // Compares as many characters as c.event has, so the "not JSON" case can end before the
    // parser's own message and does not depend on its wording.
    EXPECT_EQ(EventLines(got.events)[0].substr(0, c.event.size()), c.event);
    EXPECT_TRUE(got.events[0].fail_closed);
    // The reply must name the event that was recorded, so that a refusal seen by the agent can be
    // found among the events.
    EXPECT_EQ(got.out.blocked->event_id, got.events[0].event_id);
  }
  // An empty stream writes nothing and records nothing: the agent gets the upstream's status.
  GateOutcome empty = h.Run("anthropic", "", false, 401);
  // Emptiness is reported by its own flag, since a 401 without writes could otherwise be taken for
  // a refusal.
  EXPECT_TRUE(empty.out.empty);
  EXPECT_EQ(empty.out.status, 401);
  EXPECT_TRUE(empty.events.empty());
  EXPECT_TRUE(empty.out.writes.empty());
}

// Counts writes, not only bytes: the body checks elsewhere would also pass if a released block
// went out in pieces.
TEST(AnthropicStreamTest, EveryRelayedFrameIsOneWriteAndAReleasedBlockIsOne) {
  StreamGateHarness h;
  GateOutcome got = h.Run("anthropic", kText + Tool(1, "get_weather", {"{", "}"}) + kMsgStop, false,
                          200, 7);
  // Five frames of kText, one write for the four frames of the tool call, and message_stop make
  // seven; with one write per frame it would be ten. The ASSERT protects the index used next.
  ASSERT_EQ(got.out.writes.size(), 7u);  // 5 text frames, the block, message_stop
  EXPECT_EQ(got.out.writes[5], Tool(1, "get_weather", {"{", "}"}));
}

// Each section sends one stream exactly at a limit and one just past it, so an off-by-one in
// either direction shows. The limits come from the named constants, and the inputs are sized from
// them instead of from literal numbers.
TEST(AnthropicStreamTest, CapsAtAndPastTheirLimits) {
  StreamGateHarness h;
  // A line of exactly the cap (line feed included) is read; one byte more fails the stream.
  {
    // The padding is the cap less prefix and suffix, and the suffix includes the line feed, so the
    // finished line is exactly the cap. The line feed added when the frame is sent is the blank
    // line and does not count towards this one.
    std::string prefix = R"(data: {"type":"ping","pad":")";
    std::string suffix = "\"}\n";
    std::string line = prefix + std::string(maxSSELineBytes - prefix.size() - suffix.size(), 'x') +
                       suffix;
    // Checks the test's own arithmetic first; a line of another length would make both halves
    // meaningless.
    ASSERT_EQ(line.size(), maxSSELineBytes);
    GateOutcome ok = h.Run("anthropic", kMsgStart + line + "\n");
    EXPECT_EQ(ok.out.Body(), kMsgStart + line + "\n");
    std::string longer = line;
    // The extra character goes inside the padding string, so the JSON stays valid and length is
    // the one thing that differs.
    longer.insert(prefix.size(), "x");
    GateOutcome past = h.Run("anthropic", kMsgStart + longer + "\n");
    // kMsgStart was relayed before the long line was reached, so this ends as an aborted stream
    // and not as a block reply.
    EXPECT_EQ(past.out.Body(), kMsgStart);
    EXPECT_TRUE(past.out.aborted);
    EXPECT_EQ(EventLines(past.events),
              std::vector<std::string>{FC("model_call", "claude-x",
                                          "could not read the upstream SSE stream: streamgate: SSE "
                                          "line exceeded the per-line buffer cap")});
  }
  // Frames of one held block: start and stop included.
  for (std::size_t frames : {maxStreamToolCallFrames, maxStreamToolCallFrames + 1}) {
    // Start and stop take two of the frames and the deltas take the rest. The first delta holds
    // the complete arguments and the others are empty, so they raise the frame count without
    // touching the argument text, which stays {}.
    std::vector<std::string> parts(frames - 2, "");
    parts[0] = "{}";
    std::string block = Tool(0, "get_weather", parts);
    GateOutcome got = h.Run("anthropic", kMsgStart + block + kMsgStop);
    if (frames == maxStreamToolCallFrames) {
      EXPECT_EQ(got.out.Body(), kMsgStart + block + kMsgStop);
      EXPECT_EQ(EventLines(got.events),
                std::vector<std::string>{"tool_call get_weather allow " + kAllowed});
    } else {
      // Past the cap the block is refused as a whole: not one of its frames reaches the agent,
      // although its arguments were already complete in the first delta.
      EXPECT_EQ(got.out.Body(), kMsgStart);
      EXPECT_EQ(EventLines(got.events),
                std::vector<std::string>{FC("tool_call", "get_weather",
                                            "tool call frame count exceeded the per-call cap")});
    }
  }
  // Tool blocks of one stream.
  for (std::size_t blocks : {maxStreamToolCallObjects, maxStreamToolCallObjects + 1}) {
    std::string bytes = kMsgStart;
    for (std::size_t i = 0; i < blocks; ++i) bytes += Tool(static_cast<int>(i), "get_weather", {"{}"});
    GateOutcome got = h.Run("anthropic", bytes);
    // The comparison adds 1 when it is true: at the cap there is one event per block, and one
    // block more adds a single refusal after that many allowed calls.
    ASSERT_EQ(got.events.size(), maxStreamToolCallObjects + (blocks > maxStreamToolCallObjects));
    if (blocks > maxStreamToolCallObjects) {
      // The refusal is the last event, so the blocks before it were judged normally and are not
      // taken back.
      EXPECT_EQ(EventLines(got.events).back(),
                FC("tool_call", "get_weather", "tool call object count exceeded the whole-stream cap"));
      EXPECT_TRUE(got.out.aborted);
    } else {
      EXPECT_EQ(got.out.Body(), bytes);
    }
  }
  // Raw bytes held for one block, padded with comment lines that stay in the frames.
  for (std::size_t extra : {0, 1}) {
    std::string start = ToolStart(0, "toolu_0", "get_weather");
    std::string delta = ArgDelta(0, "{}");
    std::string stop = Stop(0);
    // The padding lines fill what start, delta and stop leave of the cap, plus extra. Each line
    // costs three bytes beyond its p's. With a pad of 101, the first gets 47 p's and is 50 bytes
    // long, the second gets 48 and is 51, together 101.
    std::size_t pad = maxStreamRawBufferBytes - start.size() - delta.size() - stop.size() + extra;
    // One comment line per frame stays within the line cap.
    std::string padded = ": " + std::string(pad / 2 - 3, 'p') + "\n" + ": " +
                         std::string(pad - (pad / 2 - 3) - 6, 'p') + "\n" + delta;
    // No blank line stands between the padding and the delta, so they form one frame. Padding in a
    // frame of its own would be a dataless frame, which is refused while a block is held, and the
    // raw-byte cap would never be reached.
    ASSERT_EQ(start.size() + padded.size() + stop.size(), maxStreamRawBufferBytes + extra);
    GateOutcome got = h.Run("anthropic", kMsgStart + start + padded + stop);
    if (extra == 0) {
      EXPECT_EQ(got.out.Body(), kMsgStart + start + padded + stop);
    } else {
      EXPECT_EQ(EventLines(got.events),
                std::vector<std::string>{FC("tool_call", "get_weather",
                                            "tool call retained raw bytes exceeded the raw-byte "
                                            "buffer cap")});
    }
  }
  // Argument text of one call.
  for (std::size_t extra : {0, 1}) {
    // The two quotes make up for the 2 taken off, so the text is exactly the cap, or one byte
    // over. A bare JSON string counts as valid arguments, which leaves length as the only possible
    // fault.
    std::string args = "\"" + std::string(maxToolCallArgBytes - 2 + extra, 'a') + "\"";
    std::vector<std::string> parts;
    // Spreads the text over deltas, because the cap applies to the arguments of the call as a
    // whole. substr stops at the end of the text, so the last piece may be shorter.
    for (std::size_t at = 0; at < args.size(); at += 300000) parts.push_back(args.substr(at, 300000));
    GateOutcome got = h.Run("anthropic", kMsgStart + Tool(0, "get_weather", parts));
    ASSERT_EQ(got.events.size(), 1u);
    if (extra == 0) {
      EXPECT_EQ(got.events[0].decision, "allow");
    } else {
      EXPECT_EQ(EventLines(got.events)[0],
                FC("tool_call", "get_weather", "tool call arguments exceeded the per-call buffer cap"));
    }
  }
}

// The texts of the text deltas the agent got, joined.
std::string StreamedText(const std::string& body) {
  // Collects partial_json as well as text, so the same helper reads back tool arguments. Data that
  // does not parse, or that has no delta with either member, such as a message_stop, adds nothing.
  std::string out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    std::size_t end = body.find('\n', at);
    // The 6 is the length of "data: ", so the parser gets the JSON alone, up to the line feed.
    auto doc = json::Parse(body.substr(at + 6, end - at - 6));
    // Moves on before the parse result is looked at; otherwise the continue below would find the
    // same line again without end.
    at = end;
    if (!doc) continue;
    auto delta = doc->root().Find("delta");
    auto text = delta ? delta->Find("text") : std::nullopt;
    auto partial = delta ? delta->Find("partial_json") : std::nullopt;
    if (text) out += text->GetString();
    if (partial) out += partial->GetString();
  }
  return out;
}

// Passing true as the third argument of Run turns the vault on. The gate then has to keep back
// text that may be the start of a secret until the next delta settles it.
TEST(AnthropicStreamTest, SecretsSplitAcrossDeltasReachTheAgentAsPlaceholders) {
  StreamGateHarness h;
  const std::string secret = kSecretKey;
  const std::string text = "the key is " + secret + ", keep it";
  const std::string want = "the key is @@SECRET:api@@, keep it";
  // A split at every byte, and splits in three.
  std::vector<std::vector<std::string>> splits;
  // The cut runs from 1 to one less than the length, so neither half is empty. The two splits
  // added after the loop spread the key over three deltas, which needs text kept back across two
  // boundaries.
  for (std::size_t cut = 1; cut < text.size(); ++cut) splits.push_back({text.substr(0, cut), text.substr(cut)});
  splits.push_back({"the key is sk-", "live-4242", "-abcd, keep it"});
  splits.push_back({"the key is s", "k-live-4242-abc", "d, keep it"});
  for (const auto& parts : splits) {
    SCOPED_TRACE(parts[0]);
    std::string bytes = kMsgStart + TextStart(0);
    for (const std::string& p : parts) bytes += TextDelta(0, p);
    bytes += Stop(0) + kEnd;
    GateOutcome got = h.Run("anthropic", bytes, true);
    std::string body = got.out.Body();
    // This search finds a key fragment that sits whole in one frame. Pieces spread over several
    // frames would escape it, and the comparison of the joined text on the next line catches
    // those.
    EXPECT_EQ(body.find("sk-live"), std::string::npos);
    EXPECT_EQ(StreamedText(body), want);
    // The block's stop must still be the frame right before the ending, so any text kept back has
    // to go out ahead of it.
    EXPECT_TRUE(body.ends_with(Stop(0) + kEnd));
  }
  // Held text at a clean end goes out as one more delta; frames keep their event lines.
  GateOutcome open = h.Run("anthropic", kMsgStart + TextStart(0) + TextDelta(0, "ends with sk-li"), true);
  // The end of the text could be the start of the key, so the received delta goes out shortened,
  // with its keys in their old order. The remainder follows in a newly built delta, whose keys are
  // in alphabetical order.
  EXPECT_EQ(open.out.Body(), kMsgStart + TextStart(0) + TextDelta(0, "ends with ") +
                                 F("content_block_delta",
                                   R"({"delta":{"text":"sk-li","type":"text_delta"},"index":0,"type":"content_block_delta"})"));
  // A secret spelled with escapes inside one delta is replaced too.
  GateOutcome spelled = h.Run("anthropic",
                              kMsgStart + F("content_block_delta",
                                            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"alice.ops\u0040example.com!"}})"),
                              true);
  // The escape in the input decodes to the at sign, so the secret shows only in decoded text; a
  // search over the raw bytes of the frame would not find it.
  EXPECT_EQ(StreamedText(spelled.out.Body()), "@@SECRET:mail@@!");

  // A tool call whose arguments carry a secret in pieces: judged on the raw arguments (the mail
  // address raises its data class), released with the placeholder.
  std::string args = R"({"to":")" + std::string(kSecretMail) + R"("})";
  // The arguments open with seven characters before the address, so a cut at 10 falls three
  // characters into it. Each cut gives three deltas, the middle one five characters long.
  for (std::size_t cut : {std::size_t{10}, std::size_t{14}, std::size_t{20}}) {
    std::string bytes = kMsgStart + Tool(0, "send_mail", {args.substr(0, cut), args.substr(cut, 5), args.substr(cut + 5)}) + kEnd;
    GateOutcome got = h.Run("anthropic", bytes, true);
    std::string body = got.out.Body();
    EXPECT_EQ(body.find("alice.ops"), std::string::npos);
    // Still valid JSON after the replacement: the placeholder takes the place of the address
    // inside its quotes.
    EXPECT_EQ(StreamedText(body), R"({"to":"@@SECRET:mail@@"})");
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].decision, "allow");
    // Looks for one class in the list instead of comparing the list, so further classes on the
    // event do not matter.
    EXPECT_NE(std::find(got.events[0].data_classes.begin(), got.events[0].data_classes.end(),
                        "pii.email"),
              got.events[0].data_classes.end());
  }

  // Without secrets in it, a stream comes out byte for byte, also with the vault on.
  const std::string plain = kText + Tool(1, "get_weather", {R"({"city":"Oslo"})"}) + kEnd;
  // Guards against rewriting for its own sake: turning the vault on must not re-encode frames in
  // which nothing was replaced.
  EXPECT_EQ(h.Run("anthropic", plain, true).out.Body(), plain);
}

}  // namespace
}  // namespace korvane::quellor
