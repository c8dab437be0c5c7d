/*
 * Feeds hand-built OpenAI SSE bytes through the stream gate and compares the exact bytes the agent
 * gets, the events and the way the reply ends. The string builders at the top make both the
 * upstream chunks and the frames the gate composes itself, and the table tests pass them through
 * an in-memory harness. The later tests run the gate over loopback sockets: a scripted upstream
 * thread, a net client, a server route, and a raw client or curl at the far end. Promises and
 * futures order those threads, and the upstream has to exist before the node that is given its
 * URL.
 */
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "json/document.h"
#include "json/writer.h"
#include "net/client.h"
#include "net/executor.h"
#include "quellor/stream_gate_testutil.h"
#include "quellor/stream_gates.h"

namespace korvane::quellor {
namespace {

namespace asio = boost::asio;
using testutil::EventLines;
using testutil::GateOutcome;
using testutil::StreamGateHarness;

// The result includes the surrounding quotes, so it is spliced in as a whole JSON value: Q of a"b
// gives "a\"b".
std::string Q(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}
// The blank line ends the SSE event. The JSON has to stay on one line, since a raw newline in it
// would end the data field early.
std::string D(const std::string& json) { return "data: " + json + "\n\n"; }
std::string I(int i) { return std::to_string(i); }
const std::string kDone = "data: [DONE]\n\n";

// Carries "id" and "object" and puts index before delta, none of which the gate does in frames it
// composes. An expected body that contains Text() therefore proves that the chunk was relayed as
// it came, not written anew.
std::string Text(int choice, const std::string& text, const std::string& extra = "") {
  return D(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":)" + I(choice) +
           R"(,"delta":{"content":)" + Q(text) + "}" + extra + "}]}");
}
// The reason is pasted between quotes without escaping, so pass plain words only.
std::string Finish(int choice, const std::string& reason) {
  return D(R"({"id":"c1","choices":[{"index":)" + I(choice) +
           R"(,"delta":{},"finish_reason":")" + reason + R"("}]})");
}
// The first delta of a call: role, id, name and an empty argument text.
std::string CallStart(int choice, int tool, const std::string& id, const std::string& name) {
  // The empty argument text is not valid JSON by itself. A call that gets no CallArgs after this
  // start fails closed when it is judged.
  return D(R"({"id":"c1","choices":[{"index":)" + I(choice) +
           R"(,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":)" + I(tool) +
           R"(,"id":")" + id + R"(","type":"function","function":{"name":")" + name +
           R"(","arguments":""}}]},"finish_reason":null}]})");
}
// Has neither id nor name, so the gate can tie the piece to its call only by choice and tool
// index. Q escapes the piece, which lets it be a fragment such as {"city": that does not parse
// alone.
std::string CallArgs(int choice, int tool, const std::string& args) {
  return D(R"({"id":"c1","choices":[{"index":)" + I(choice) + R"(,"delta":{"tool_calls":[{"index":)" +
           I(tool) + R"(,"function":{"arguments":)" + Q(args) + "}}]}}]}");
}
// What the gate writes for the calls of a choice.
std::string CallsOut(int choice, const std::vector<std::tuple<int, std::string, std::string, std::string>>& calls,
                     bool role = true) {
  // Two frames come out: one delta with all the calls complete, then an empty delta with the
  // finish reason. Keys stand in alphabetical order because bodies are compared byte for byte.
  // Pass role as false when the upstream sent no role for the choice, or when an earlier frame
  // already carried it.
  std::string list;
  for (const auto& [index, id, name, args] : calls) {
    if (!list.empty()) list += ",";
    list += R"({"function":{"arguments":)" + Q(args) + R"(,"name":")" + name + R"("},"id":")" + id +
            R"(","index":)" + I(index) + R"(,"type":"function"})";
  }
  // The std::string around the conditional is needed: both branches are character literals, and
  // adding two of those does not compile.
  return D(R"({"choices":[{"delta":{)" + std::string(role ? R"("role":"assistant",)" : "") +
           R"("tool_calls":[)" + list + R"(]},"index":)" + I(choice) + "}]}") +
         D(R"({"choices":[{"delta":{},"finish_reason":"tool_calls","index":)" + I(choice) + "}]}");
}
// One frame holds both text and finish. The finish reason is "stop", not "tool_calls", because no
// call is left in the choice for the agent to run.
std::string Notice(int choice, bool role = true) {
  return D(R"({"choices":[{"delta":{"content":"[Korvane] the model's requested tool call was blocked by policy.")" +
           std::string(role ? R"(,"role":"assistant")" : "") + R"(},"finish_reason":"stop","index":)" +
           I(choice) + "}]}");
}

const std::string kAllowed = "model-requested tool call: no rule matched; applied policy default";
// An empty target leaves two spaces in a row: FC("tool_call", "", "x") gives "tool_call  deny
// fail-closed: x". This is the form for failures where no tool name is known.
std::string FC(const std::string& type, const std::string& target, const std::string& reason) {
  return type + " " + target + " deny fail-closed: " + reason;
}
std::string Allow(const std::string& name) { return "tool_call " + name + " allow " + kAllowed; }

// The body must match exactly, while each entry of events is only the beginning of the line
// expected at that position. The aborted flag stands for a reply broken off after some of it had
// gone out.
struct Case {
  std::string name;
  std::string bytes;
  std::string body;
  std::vector<std::string> events;
  bool aborted = false;
};

TEST(OpenAIStreamTest, RelaysHoldsFlushesAndRefuses) {
  StreamGateHarness h;
  // A chunk with a role and empty content adds no text, yet it must still be relayed unchanged.
  const std::string role = D(R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
  const std::string text = role + Text(0, "Hel") + Text(0, "lo") + Finish(0, "stop");
  // The arguments arrive in two pieces, {"city": and "Oslo"}, which only parse once joined to
  // {"city":"Oslo"}. Without a finish chunk in it, this string leaves the call held, and each case
  // picks what releases it.
  const std::string weather = CallStart(0, 0, "call_1", "get_weather") +
                              CallArgs(0, 0, R"({"city":)") + CallArgs(0, 0, R"("Oslo"})");
  // Each aborted case first gets something out, either text or an already flushed call. Without
  // that the gate would answer with the 403 block reply, which the next test covers. That is why
  // "a call without arguments" also sends text for choice 1.
  const std::vector<Case> cases = {
      {"text only, byte for byte", text + kDone, text + kDone, {}},
      {"the typical tool-call stream is three frames, the role kept",
       weather + Finish(0, "tool_calls") + kDone,
       CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}) + kDone,
       {Allow("get_weather")}},
      {"the second of two calls refused: a gap-free first call only",
       weather + CallStart(0, 1, "call_2", "delete_repo") + CallArgs(0, 1, "{}") +
           Finish(0, "tool_calls") + kDone,
       CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}) + kDone,
       {Allow("get_weather"), "tool_call delete_repo deny model-requested tool call: destructive"}},
      {"the first of two refused leaves a gap in the indexes",
       CallStart(0, 0, "call_1", "delete_repo") + CallArgs(0, 0, "{}") +
           CallStart(0, 1, "call_2", "get_weather") + CallArgs(0, 1, "{}") + Finish(0, "tool_calls"),
       CallsOut(0, {{1, "call_2", "get_weather", "{}"}}),
       {"tool_call delete_repo deny model-requested tool call: destructive", Allow("get_weather")}},
      {"all calls refused: the notice", CallStart(0, 0, "call_1", "delete_repo") +
                                            CallArgs(0, 0, "{}") + Finish(0, "tool_calls") + kDone,
       Notice(0) + kDone, {"tool_call delete_repo deny model-requested tool call: destructive"}},
      {"held at [DONE] without a finish: flushed before it", weather + kDone,
       CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}) + kDone,
       {Allow("get_weather")}},
      {"held at the end without [DONE]: flushed, no [DONE] added", weather,
       CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}), {Allow("get_weather")}},
      {"frames after [DONE] are read on", weather + kDone + ": bye\n\n",
       CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}) + kDone + ": bye\n\n",
       {Allow("get_weather")}},
      {"choices kept apart: pass-through, content chunk, held delta",
       D(R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b","tool_calls":[{"index":0,"id":"x","function":{"name":"get_weather","arguments":"{}"}}]}}]})") +
           Text(0, "more") + Finish(1, "tool_calls"),
       D(R"({"choices":[{"delta":{"content":"a"},"index":0}]})") +
           D(R"({"choices":[{"delta":{"content":"b"},"index":1}]})") + Text(0, "more") +
           CallsOut(1, {{0, "x", "get_weather", "{}"}}, false),
       {Allow("get_weather")}},
      {"text and the finish of a choice holding calls: the text first",
       weather + D(R"({"choices":[{"index":0,"delta":{"content":"done"},"finish_reason":"tool_calls"}]})"),
       D(R"({"choices":[{"delta":{"content":"done","role":"assistant"},"index":0}]})") +
           CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}, false),
       {Allow("get_weather")}},
      {"text for a choice holding calls passes unchanged", weather + Text(0, "hmm") + kDone,
       Text(0, "hmm") + CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}) + kDone,
       {Allow("get_weather")}},
      {"a call after a flush starts afresh and needs its own id",
       weather + Finish(0, "tool_calls") + CallArgs(0, 0, "{}") + kDone,
       CallsOut(0, {{0, "call_1", "get_weather", R"({"city":"Oslo"})"}}),
       {Allow("get_weather"), FC("tool_call", "", "completed tool call carried no id or name")},
       true},
      {"a call without arguments", CallStart(0, 0, "call_1", "get_weather") + Text(1, "x") + kDone,
       Text(1, "x"), {FC("tool_call", "get_weather", "tool call arguments were not valid JSON")}, true},
      {"a tool-call delta without index", Text(0, "x") +
                                              D(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"a"}]}}]})"),
       Text(0, "x"), {FC("tool_call", "", "tool call delta carried no index")}, true},
      {"malformed after the first write", Text(0, "x") + D("{oops"), Text(0, "x"),
       {FC("model_call", "gpt-x", "malformed SSE data (not valid JSON and not [DONE]): ")}, true},
      {"legacy function_call allowed",
       D(R"({"choices":[{"index":0,"delta":{"role":"assistant","function_call":{"name":"get_weather","arguments":""}}}]})") +
           D(R"({"choices":[{"index":0,"delta":{"function_call":{"arguments":"{\"city\":\"Oslo\"}"}}}]})") +
           Finish(0, "function_call") + kDone,
       D(R"({"choices":[{"delta":{"function_call":{"arguments":"{\"city\":\"Oslo\"}","name":"get_weather"},"role":"assistant"},"index":0}]})") +
           D(R"({"choices":[{"delta":{},"finish_reason":"function_call","index":0}]})") + kDone,
       {Allow("get_weather")}},
      {"legacy function_call refused",
       D(R"({"choices":[{"index":0,"delta":{"role":"assistant","function_call":{"name":"delete_repo","arguments":"{}"}}}]})") +
           Finish(0, "function_call"),
       Notice(0), {"tool_call delete_repo deny model-requested tool call: destructive"}},
      {"legacy function_call without a name",
       Text(0, "x") + D(R"({"choices":[{"index":0,"delta":{"function_call":{"arguments":"{}"}}}]})") +
           Finish(0, "function_call"),
       Text(0, "x"), {FC("tool_call", "", "completed tool call carried no id or name")}, true},
      // Keys are read as written: what the gate does not see as a tool call, the agent does not
      // either.
      {"a case-variant key is another key",
       D(R"({"choices":[{"index":0,"delta":{"Tool_calls":[{"index":0,"id":"a","function":{"name":"delete_repo","arguments":"{}"}}]}}]})"),
       D(R"({"choices":[{"index":0,"delta":{"Tool_calls":[{"index":0,"id":"a","function":{"name":"delete_repo","arguments":"{}"}}]}}]})"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One harness serves all the cases, so the event counts below hold only if Run returns the
    // events of its own stream.
    GateOutcome got = h.Run("openai", c.bytes);
    EXPECT_EQ(got.out.Body(), c.body);
    std::vector<std::string> lines = EventLines(got.events);
    // Parser messages are not part of the contract: compare reasons up to their prefix.
    ASSERT_EQ(lines.size(), c.events.size());
    // Both vectors are indexed with i, so the size check above has to be an ASSERT. It leaves the
    // whole test, and the remaining cases are then not run.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, c.events[i].size()), c.events[i]);
    }
    EXPECT_EQ(got.out.aborted, c.aborted);
    // Aborted cases show 200 as well: the status went out with the first write and cannot be
    // changed after that.
    EXPECT_EQ(got.out.status, 200);
  }
}

// As long as nothing has been written the gate is still free to choose the status, so a bad stream
// becomes a complete 403 reply and not a broken 200.
TEST(OpenAIStreamTest, FailuresBeforeTheFirstWriteAnswerTheBlockReply) {
  StreamGateHarness h;
  // Here the event is compared in full and must be the only one, unlike the prefixes of Case.
  struct Early {
    std::string name, bytes, event;
  };
  // In the first case choice 0 is well formed and only choice 1 lacks its index; still nothing of
  // choice 0 may leak out, so the chunk has to be checked as a whole before any write. The "cut
  // short" input ends in a single newline, so its event never gets the blank line that completes
  // it.
  const std::vector<Early> cases = {
      {"a choice without index, nothing of the chunk written",
       D(R"({"choices":[{"index":0,"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"),
       FC("model_call", "gpt-x", "OpenAI stream choice carried no index")},
      {"a repeated key", D(R"({"choices":[{"index":0,"index":1,"delta":{"content":"a"}}]})"),
       FC("model_call", "gpt-x",
          "malformed SSE data (not valid JSON and not [DONE]): json: an object repeats a key")},
      {"a repeated key in a call",
       D(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"get_weather","name":"delete_repo","arguments":"{}"}}]}}]})"),
       FC("model_call", "gpt-x",
          "malformed SSE data (not valid JSON and not [DONE]): json: an object repeats a key")},
      {"content that is no text", D(R"({"choices":[{"index":0,"delta":{"content":5}}]})"),
       FC("model_call", "gpt-x",
          "malformed SSE data (not valid JSON and not [DONE]): \"content\": want a string, got a "
          "number")},
      {"cut short", "data: {\"choices\":[]}\n", FC("model_call", "gpt-x", std::string(kReasonCutShort))},
  };
  for (const Early& c : cases) {
    SCOPED_TRACE(c.name);
    GateOutcome got = h.Run("openai", c.bytes);
    EXPECT_EQ(got.out.status, 403);
    ASSERT_TRUE(got.out.blocked);
    EXPECT_TRUE(got.out.writes.empty());
    EXPECT_EQ(EventLines(got.events), std::vector<std::string>{c.event});
  }
  // A stream without any bytes is not a failure: no block reply, no event, and the upstream's
  // status (the last argument) is kept.
  GateOutcome empty = h.Run("openai", "", false, 401);
  EXPECT_TRUE(empty.out.empty);
  EXPECT_EQ(empty.out.status, 401);
  EXPECT_TRUE(empty.events.empty());
}

// The first three caps are tried exactly at the limit, which must pass, and one past it, which
// must fail closed. The whole-stream buffer cap is only tried past its limit.
TEST(OpenAIStreamTest, CapsAtAndPastTheirLimits) {
  StreamGateHarness h;
  // Tool-call deltas of the whole stream.
  for (std::size_t deltas : {maxStreamToolCallFrames, maxStreamToolCallFrames + 1}) {
    std::string bytes = CallStart(0, 0, "call_1", "get_weather") + CallArgs(0, 0, "{}");
    // The start and the "{}" piece already are two deltas, so counting from 2 gives exactly the
    // wanted number. The empty pieces count as deltas but leave the arguments at "{}", so the call
    // can still be allowed.
    for (std::size_t i = 2; i < deltas; ++i) bytes += CallArgs(0, 0, "");
    GateOutcome got = h.Run("openai", bytes + kDone);
    if (deltas == maxStreamToolCallFrames) {
      EXPECT_EQ(EventLines(got.events), std::vector<std::string>{Allow("get_weather")});
    } else {
      // The one event names no tool, and the held call gets no verdict of its own, because the cap
      // trips before the [DONE] that would release it.
      EXPECT_EQ(EventLines(got.events),
                std::vector<std::string>{
                    FC("tool_call", "", "tool call frame count exceeded the whole-stream cap")});
    }
  }
  // Calls started in the stream.
  for (std::size_t calls : {maxStreamToolCallObjects, maxStreamToolCallObjects + 1}) {
    std::string bytes;
    for (std::size_t i = 0; i < calls; ++i) {
      // A new index makes a new call. Each call costs two deltas, so the delta cap must lie above
      // twice the call cap, or it would trip first and this part would see the wrong reason.
      bytes += CallStart(0, static_cast<int>(i), "call_" + std::to_string(i), "get_weather") +
               CallArgs(0, static_cast<int>(i), "{}");
    }
    GateOutcome got = h.Run("openai", bytes + kDone);
    if (calls == maxStreamToolCallObjects) {
      EXPECT_EQ(got.events.size(), calls);
    } else {
      // A single event although many complete calls were held: they are judged when released, and
      // the stream fails before that.
      EXPECT_EQ(EventLines(got.events),
                std::vector<std::string>{FC("tool_call", "get_weather",
                                            "tool call object count exceeded the whole-stream cap")});
    }
  }
  // Arguments of one call, and of the whole stream (calls held side by side, never judged).
  auto bigArgs = [](std::size_t size) {
    // Builds one JSON string of exactly size bytes with its two quotes, so size 10 holds 8
    // letters. It has to be valid JSON, or the call at the limit would be refused for its
    // arguments and not allowed. Needs a size of at least 2.
    std::string args = "\"" + std::string(size - 2, 'a') + "\"";
    std::string out;
    // For 1200000 bytes this makes pieces of 500000, 500000 and 200000, the last one clipped by
    // substr.
    for (std::size_t at = 0; at < args.size(); at += 500000) out += CallArgs(0, 0, args.substr(at, 500000));
    return out;
  };
  for (std::size_t extra : {0, 1}) {
    GateOutcome got = h.Run("openai", CallStart(0, 0, "call_1", "get_weather") +
                                          bigArgs(maxToolCallArgBytes + extra) + kDone);
    // Both runs yield one event, the verdict or the failure; the check also guards the index
    // below.
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(EventLines(got.events)[0],
              extra == 0 ? Allow("get_weather")
                         : FC("tool_call", "get_weather",
                              "tool call arguments exceeded the per-call buffer cap"));
  }
  {
    // Two halves fill a call up to the per-call cap but never beyond it, so only the whole-stream
    // cap can trip. The text is not valid JSON, which does not matter as the calls are never
    // judged.
    std::string piece(maxToolCallArgBytes / 2, 'a');
    std::string bytes;
    std::size_t total = 0;
    // Adds full calls until their sum passes the cap. With a per-call cap of 4 and a stream cap of
    // 10, the total goes 4, 8, 12 and the loop stops after three calls.
    for (int i = 0; total <= maxStreamBufferedBytes; ++i) {
      bytes += CallStart(0, i, "c" + std::to_string(i), "get_weather");
      bytes += CallArgs(0, i, piece) + CallArgs(0, i, piece);
      total += 2 * piece.size();
    }
    GateOutcome got = h.Run("openai", bytes);
    EXPECT_EQ(EventLines(got.events),
              std::vector<std::string>{FC("tool_call", "get_weather",
                                          "tool call arguments exceeded the whole-stream buffer cap")});
  }
}

// The content texts and call arguments the agent got, joined.
std::string StreamedText(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  // The search resumes at the end of the line just read, so a "data: " inside a content text is
  // not taken for a new frame.
  while ((at = body.find("data: ", at)) != std::string::npos) {
    std::size_t end = body.find('\n', at);
    // The prefix is 6 bytes long: for "data: {}" followed by a newline, at is 0 and end is 8,
    // which leaves the 2 bytes "{}".
    auto doc = json::Parse(body.substr(at + 6, end - at - 6));
    at = end;
    // Skips the [DONE] line, which is not JSON.
    if (!doc) continue;
    auto choices = doc->root().Find("choices");
    if (!choices) continue;
    for (json::View c : choices->Elements()) {
      auto delta = c.Find("delta");
      if (!delta) continue;
      // Texts of all choices are joined in order of arrival, so the result is only meaningful for
      // streams with one choice. A null content is passed over.
      if (auto content = delta->Find("content"); content && content->is_string()) out += content->GetString();
      if (auto calls = delta->Find("tool_calls")) {
        // Expects function.arguments in each call, which the frames built by the gate carry.
        for (json::View call : calls->Elements()) out += call.Find("function")->Find("arguments")->GetString();
      }
    }
  }
  return out;
}

TEST(OpenAIStreamTest, SecretsSplitAcrossDeltasReachTheAgentAsPlaceholders) {
  StreamGateHarness h;
  const std::string text = std::string("the key is ") + testutil::kSecretKey + ", keep it";
  const std::string want = "the key is @@SECRET:api@@, keep it";
  std::vector<std::vector<std::string>> splits;
  // Tries each cut that leaves two non-empty parts, so the boundary falls before, at each place
  // inside, and after the secret.
  for (std::size_t cut = 1; cut < text.size(); ++cut) splits.push_back({text.substr(0, cut), text.substr(cut)});
  // Three parts, with the middle one wholly inside the secret, so that neither its start nor its
  // end is in that delta.
  splits.push_back({"the key is sk-", "live-4242", "-abcd, keep it"});
  for (const auto& parts : splits) {
    SCOPED_TRACE(parts[0]);
    // Ended by a finish chunk, by [DONE] and by the end of the stream.
    for (const std::string& end : {Finish(0, "stop") + kDone, kDone, std::string()}) {
      std::string bytes;
      for (const std::string& p : parts) bytes += Text(0, p);
      GateOutcome got = h.Run("openai", bytes + end, true);
      std::string body = got.out.Body();
      EXPECT_EQ(body.find("sk-live"), std::string::npos);
      // Compares the joined text and not the frames, because the gate may divide the text
      // differently from the upstream when it holds back a possible start of a secret.
      EXPECT_EQ(StreamedText(body), want);
      // Text held back has to come out before the finish chunk or [DONE]; written after it, the
      // body would no longer end with these bytes.
      EXPECT_TRUE(body.ends_with(end));
    }
  }
  // A call whose arguments carry a secret in pieces: judged raw, sent with the placeholder.
  std::string args = R"({"to":")" + std::string(testutil::kSecretMail) + R"("})";
  // The opening {"to":" takes 7 bytes, so the first piece ends 5 bytes into the address, the
  // second holds the next 6, and the third has the rest.
  GateOutcome got = h.Run("openai", CallStart(0, 0, "c", "send_mail") + CallArgs(0, 0, args.substr(0, 12)) +
                                        CallArgs(0, 0, args.substr(12, 6)) + CallArgs(0, 0, args.substr(18)) + kDone,
                          true);
  EXPECT_EQ(got.out.Body().find("alice.ops"), std::string::npos);
  EXPECT_EQ(StreamedText(got.out.Body()), R"({"to":"@@SECRET:mail@@"})");
  ASSERT_EQ(got.events.size(), 1u);
  // The class on the event shows that the verdict saw the address itself and not its placeholder.
  EXPECT_NE(std::find(got.events[0].data_classes.begin(), got.events[0].data_classes.end(), "pii.email"),
            got.events[0].data_classes.end());
  // Without secrets in it, a stream comes out byte for byte, also with the vault on.
  const std::string plain = Text(0, "Hello") + Text(0, ", world") + Finish(0, "stop") + kDone;
  EXPECT_EQ(h.Run("openai", plain, true).out.Body(), plain);
}

// ---- over real sockets: a fake upstream -> the net client -> a route running gateModelStream ----

using tcp = asio::ip::tcp;

// FakeUpstream answers one connection on loopback with `script`, after reading the request.
class FakeUpstream {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
  // returns, so a client may connect before the thread reaches accept.
  explicit FakeUpstream(std::function<void(tcp::socket&)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The script uses blocking calls on this thread. The socket is local to the lambda, so the
    // connection closes when the script returns.
    thread_ = std::thread([this, script = std::move(script)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::size_t end = head.find("\r\n\r\n") + 4;
      // Cutting at end - 2 keeps the line break of the last header, which HeaderValue needs to
      // find the end of a value. A request without a Content-Length counts as having no body.
      std::size_t length = std::stoul(testutil::HeaderValue(head.substr(0, end - 2), "Content-Length").empty()
                                          ? "0"
                                          : testutil::HeaderValue(head.substr(0, end - 2), "Content-Length"));
      // read_until may have taken part of the body along with the head, so only the rest is read:
      // a 100-byte head, a 2-byte body and 101 bytes in hand leave 1. Closing a socket with unread
      // input can reset the connection and lose the answer.
      if (head.size() < end + length) asio::read(s, buf, asio::transfer_exactly(end + length - head.size()), ec);
      script(s);
    });
  }
  // The join waits for the script to return, so a test must not leave its script waiting for
  // something that can no longer happen.
  ~FakeUpstream() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Errors are dropped, because the node may close its side while the script is still writing.
void WriteStr(tcp::socket& s, const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
}
// Announces a chunked body, so what follows has to go through Chunk and end with kLastChunk.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
std::string Chunk(const std::string& bytes) {
  char size[32];
  // HTTP writes the chunk size in hexadecimal: 26 bytes give "1a". The size covers the data only,
  // not the line break after it.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}
const std::string kLastChunk = "0\r\n\r\n";

// A node route that forwards to the fake upstream and gates its stream.
class StreamNode {
 public:
  StreamNode(std::string upstream) : upstream_(std::move(upstream)), clientExec_(1) {
    clientExec_.Start();
    client_ = std::make_unique<net::Client>(clientExec_.Get());
    q_ = testutil::NewTestQ(sink_, log_.logger);
    // Created last: the handler uses the client and the data plane, and requests can come in as
    // soon as the server listens.
    server_ = std::make_unique<testutil::Loopback>(
        [this](net::Request& req, net::ResponseWriter& w) -> asio::awaitable<void> {
          base::Result<std::string> body = co_await req.ReadBody(1 << 20);
          (void)body;
          net::ClientRequest cr;
          cr.method = "POST";
          cr.url = upstream_;
          cr.body = "{}";
          // Ties the upstream request to the incoming one. Without it, an agent that hangs up
          // would not end the upstream read, which the last test depends on.
          cr.cancel = req.Cancel();
          base::Result<net::ClientResponse> resp = co_await client_->Do(std::move(cr));
          if (!resp) {
            w.WriteHeader(502);
            co_return;
          }
          // Has to be set before the gate runs, since its first write sends the headers.
          w.Headers().Set("Content-Type", std::string(resp->header.Get("Content-Type")));
          gateCtx ctx;
          ctx.principal = "agent-1";
          ctx.sessionID = "s1";
          co_await gateModelStream(*q_, "openai", w, req, *resp, ctx, "gpt-x");
          // A promise can be fulfilled only once, so a node is good for a single gated request.
          // The 502 path above returns without fulfilling it.
          gateReturned_.set_value();
        });
  }
  // The server goes first, as its handlers use the client; the client goes next, as it runs on the
  // executor, which is stopped and joined last.
  ~StreamNode() {
    server_.reset();
    client_.reset();
    clientExec_.Stop();
    clientExec_.Join();
  }
  unsigned short port() const { return server_->port(); }
  // Call this once per node; a second get_future on the same promise throws.
  std::future<void> GateReturned() { return gateReturned_.get_future(); }

 private:
  std::string upstream_;
  net::Executor clientExec_;
  std::unique_ptr<net::Client> client_;
  std::shared_ptr<testutil::RecordingSink> sink_ = std::make_shared<testutil::RecordingSink>();
  // Declared before q_, which keeps a pointer to this logger, so that it is destroyed after it.
  testutil::CapturedLog log_;
  std::shared_ptr<Quellor> q_;
  std::unique_ptr<testutil::Loopback> server_;
  std::promise<void> gateReturned_;
};

// A raw client: sends the request, then reads until `until` is in what arrived (or the end).
struct RawClient {
  explicit RawClient(unsigned short port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}";
    asio::write(socket, asio::buffer(request));
  }
  // Blocks without a time limit of its own. The received bytes stay in got between calls, so a
  // marker that has already arrived returns at once.
  bool ReadUntil(const std::string& until) {
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    // Searches all that has arrived and not just the last read, because a marker may be split
    // between two reads.
    while (got.find(until) == std::string::npos) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      got.append(buf.data(), n);
      if (ec) return got.find(until) != std::string::npos;
    }
    return true;
  }
  // Declared before socket, which is constructed from it.
  asio::io_context io;
  tcp::socket socket;
  std::string got;
};

const std::string kFrame1 = Text(0, "first frame");
const std::string kFrame2 = Text(0, "second frame");

TEST(OpenAIStreamSocketTest, TheFirstFrameArrivesBeforeTheUpstreamWritesTheSecond) {
  // These stand before the upstream because its script uses them by reference, and its destructor
  // joins the thread running that script.
  std::promise<void> clientGotFirst;
  std::future<void> gotFirst = clientGotFirst.get_future();
  std::atomic<bool> releasedByClient{false};
  FakeUpstream up([&](tcp::socket& s) {
    WriteStr(s, kStreamHead + Chunk(kFrame1));
    // If the gate held the first frame back until more input came, this wait would run out, the
    // second frame would follow anyway, and the flag would stay false for the check at the end.
    releasedByClient = gotFirst.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    WriteStr(s, Chunk(kFrame2) + Chunk(kDone) + kLastChunk);
  });
  StreamNode node(up.URL());
  RawClient client(node.port());
  ASSERT_TRUE(client.ReadUntil("first frame"));
  EXPECT_EQ(client.got.find("second frame"), std::string::npos);
  clientGotFirst.set_value();
  // The leading line break belongs to the chunk before. It keeps a size line that merely ends in
  // 0, such as "10", from being taken for the last chunk.
  ASSERT_TRUE(client.ReadUntil("\r\n0\r\n\r\n"));
  EXPECT_TRUE(releasedByClient);
  EXPECT_NE(client.got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(client.got.find("Transfer-Encoding: chunked"), std::string::npos);
  // Finding the frame in one piece also shows that no chunk boundary was put inside it.
  EXPECT_NE(client.got.find(kFrame2), std::string::npos);
}

TEST(OpenAIStreamSocketTest, AnEmptyStreamKeepsTheUpstreamStatus) {
  FakeUpstream up([](tcp::socket& s) {
    WriteStr(s, "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/event-stream\r\nContent-Length: 0\r\n\r\n");
  });
  StreamNode node(up.URL());
  RawClient client(node.port());
  // The blank line after the head is enough to wait for, as the answer must have no body.
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  testutil::RawAnswer a = testutil::SplitAnswer(client.got);
  EXPECT_TRUE(a.head.starts_with("HTTP/1.1 401 ")) << a.head;
  EXPECT_EQ(testutil::HeaderValue(a.head, "Content-Length"), "0") << a.head;
  EXPECT_EQ(a.body, "");
}

// Once the 200 is out, the gate can report a failure only by leaving out the closing chunk of the
// body. Curl turns that into a non-zero exit status.
TEST(OpenAIStreamSocketTest, CurlTellsAStreamCutShortFromACompleteOne) {
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "failed after the first frame" : "complete");
    FakeUpstream up([broken](tcp::socket& s) {
      WriteStr(s, kStreamHead + Chunk(kFrame1));
      // Even the broken upstream closes its chunked body properly, so the error curl sees must
      // come from the gate refusing the malformed frame.
      WriteStr(s, Chunk(broken ? std::string("data: {oops\n\n") : kFrame2 + kDone) + kLastChunk);
    });
    StreamNode node(up.URL());
    // Run returns curl's standard error together with its output. The broken case can therefore
    // only check how the output starts, while a successful curl -sS adds nothing and is compared
    // in full.
    auto [status, out] = testutil::Run("curl -sS -N --max-time 20 -X POST -d '{}' http://127.0.0.1:" +
                                       std::to_string(node.port()) + "/v1/chat/completions");
    if (broken) {
      EXPECT_NE(status, 0) << out;
      EXPECT_TRUE(out.starts_with(kFrame1)) << out;
    } else {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, kFrame1 + kFrame2 + kDone);
    }
  }
}

TEST(OpenAIStreamSocketTest, AClientThatGoesAwayEndsTheUpstreamRead) {
  std::promise<void> upstreamClosed;
  std::future<void> closed = upstreamClosed.get_future();
  FakeUpstream up([&](tcp::socket& s) {
    WriteStr(s, kStreamHead + Chunk(kFrame1));
    // Keep the stream open and wait for the node to drop it.
    timeval tv{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<char, 64> buf;
    boost::system::error_code ec;
    // The node sends nothing after its request, so this read ends when the node drops the
    // connection. Only an end of file or a reset fulfils the promise.
    s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) upstreamClosed.set_value();
  });
  StreamNode node(up.URL());
  // Fetched before the client connects, so the future is in place when the gate returns.
  std::future<void> gateDone = node.GateReturned();
  {
    RawClient client(node.port());
    ASSERT_TRUE(client.ReadUntil("first frame"));
    // Hangs up while the upstream still has its stream open, so nothing but the cancellation can
    // end the gate's read.
    client.socket.close();
  }
  // The two waits check different ends: the node has closed its upstream connection, and the
  // gate's coroutine has returned and does not hang.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(gateDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace korvane::quellor
