// Parsing and writing the bodies the node sees on every request, with Boost.JSON on the same inputs
// as the yardstick.
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>  // Boost.JSON compiled into this one program

#include <cstdint>
#include <random>
#include <string>

#include "json/document.h"
#include "json/value.h"
#include "json/writer.h"
#include "prompt_text.h"

namespace {

using namespace korvane;

// Appends a space after each word and tests the size only between words, so the result is at least
// `bytes` long, ends in a space and may run past the target by most of a word. The generator is
// taken by reference: successive calls on one generator carry on its sequence and give different
// text, while the callers' fixed seeds make each run of the program measure the same bodies.
std::string Words(std::mt19937& rng, std::size_t bytes) {
  // The mix sets the cost of decoding and writing: quotes, tabs, newlines and backslashes need
  // JSON escapes, and the accented, Japanese and emoji words are multi-byte UTF-8.
  static const char* kWords[] = {"the",  "model",  "returns", "a",      "tool",   "call",   "with",
                                 "JSON", "données", "naïve",  "日本語", "path",  "/etc/x", "<b>",
                                 "&amp;", "quote\"d", "tab\there", "line\nbreak", "back\\slash", "emoji😀"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    out += ' ';
  }
  return out;
}

// The result carries its own quotation marks, so the templates below splice it in directly after a
// colon.
std::string Quoted(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// A chat-completions request of about 16 KiB: a system prompt, a conversation, tool definitions.
std::string ChatRequest() {
  std::mt19937 rng(1);
  std::string s = R"({"model":"gpt-4o-2024-08-06","temperature":0.7,"top_p":1,"stream":false,"messages":[)";
  s += R"({"role":"system","content":)" + Quoted(Words(rng, 2000)) + "}";
  // The system message is already in the array, so every turn can begin with a comma. Even turns
  // are the user's, odd ones the assistant's.
  for (int i = 0; s.size() < 14000; ++i) {
    s += i % 2 ? R"(,{"role":"assistant","content":)" : R"(,{"role":"user","content":)";
    s += Quoted(Words(rng, 600)) + "}";
  }
  s += R"(],"tools":[)";
  // The limit applies to the whole request, not to the tools alone: they fill what the messages
  // left below 16384 bytes.
  for (int i = 0; s.size() < 16384; ++i) {
    if (i) s += ",";
    s += R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) +
         R"(","description":"Looks things up","parameters":{"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":100}},"required":["query"]}}})";
  }
  s += "]}";
  return s;
}

// An MCP tool result of about 1 MiB: one large text block full of characters that need escapes.
std::string ToolResult() {
  std::mt19937 rng(2);
  // The 1 MiB is counted before escaping, so the quoted text comes out longer.
  return R"({"jsonrpc":"2.0","id":42,"result":{"content":[{"type":"text","text":)" +
         Quoted(Words(rng, 1 << 20)) + R"(}],"isError":false}})";
}

// An 8 MiB body: many small objects with numbers, flags and short strings.
std::string LargeBody() {
  std::mt19937 rng(3);
  std::string s = R"({"events":[)";
  for (int i = 0; s.size() < (8u << 20); ++i) {
    if (i) s += ",";
    // The principal repeats every 97 events (event 97 is agent-0 again), and armed is true for
    // events 0, 3, 6 and so on. The score's digits are not padded: a draw of 42 gives 0.42, not
    // 0.00042.
    s += R"({"event_id":")" + std::to_string(rng()) + R"(","principal":"agent-)" + std::to_string(i % 97) +
         R"(","score":0.)" + std::to_string(rng() % 100000) + R"(,"bytes":)" + std::to_string(rng() % 100000) +
         R"(,"armed":)" + (i % 3 ? "false" : "true") + R"(,"tags":["injection.hidden_text","pii.email"],"summary":)" +
         Quoted(Words(rng, 60)) + "}";
  }
  s += "]}";
  return s;
}

// A JSON-RPC batch of 256 tools/call requests.
std::string RpcBatch() {
  std::mt19937 rng(4);
  std::string s = "[";
  for (int i = 0; i < 256; ++i) {
    if (i) s += ",";
    s += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"search","arguments":{"query":)" + Quoted(Words(rng, 80)) +
         R"(,"limit":10,"filters":{"lang":"en","safe":true}}}})";
  }
  s += "]";
  return s;
}

using korvane::bench::Prompt;

// A 1 KiB Anthropic messages request and the answer of about 1 KiB that comes back: the two texts
// every model call parses.
std::string MessagesRequest() {
  // The fields around the prompt add about 80 bytes, which brings a prompt of 930 close to 1 KiB.
  // The answer's fields take over 200, hence its shorter prompt.
  return R"({"model":"claude-load","max_tokens":64,"messages":[{"role":"user","content":)" + Quoted(Prompt(930)) +
         "}]}";
}
std::string MessagesAnswer() {
  return R"({"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"claude-load","content":[{"type":"text","text":)" +
         Quoted(Prompt(680)) +
         R"(}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":256,"output_tokens":180}})";
}

// The first call builds all six inputs, whichever is asked for, so the benchmarks call this before
// their timed loop. The index is not checked and must be 0 to 5; a new input also needs a name in
// Label, in the same position, and a wider DenseRange below.
const std::string& Input(int which) {
  static const std::string inputs[] = {ChatRequest(), ToolResult(),      LargeBody(),
                                       RpcBatch(),    MessagesRequest(), MessagesAnswer()};
  return inputs[which];
}

// Called after the loop, when the iteration count is final. Throughput counts input bytes for the
// writers too, not the bytes they produce.
void Label(benchmark::State& state, int which) {
  static const char* kNames[] = {"chat_16k", "tool_result_1m", "body_8m", "rpc_batch", "messages_1k", "answer_1k"};
  state.SetLabel(kNames[which]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Input(which).size()));
}

// Decodes every string and number, so the comparison with a parser that decodes eagerly is fair.
std::size_t Touch(json::View root) {
  std::size_t total = 0;
  std::string scratch;
  // An explicit stack instead of recursion keeps deep nesting off the call stack. Children come
  // off in reverse order, which a sum does not notice.
  std::vector<json::View> stack{root};
  while (!stack.empty()) {
    json::View v = stack.back();
    stack.pop_back();
    switch (v.kind()) {
      case json::Kind::kString:
        // AppendString adds to what is there; without the clear, earlier strings would be counted
        // again. The buffer's capacity is reused.
        scratch.clear();
        v.AppendString(scratch);
        total += scratch.size();
        break;
      // Adds 1 for a nonzero number; the comparison is there to make the conversion happen.
      case json::Kind::kNumber: total += static_cast<std::size_t>(*v.GetDouble() != 0); break;
      case json::Kind::kArray:
        for (json::View e : v.Elements()) stack.push_back(e);
        break;
      case json::Kind::kObject:
        for (json::View::Member m : v.Members()) {
          // Keys are strings as well and are decoded like values.
          stack.push_back(m.key);
          stack.push_back(m.value);
        }
        break;
      default: break;
    }
  }
  return total;
}

void BM_ParseOurs(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The document is destroyed at the end of each iteration, so its release is part of the
    // measured time, as it is for Boost's value.
    auto doc = json::Parse(std::string_view(in));
    benchmark::DoNotOptimize(doc);
  }
  Label(state, static_cast<int>(state.range(0)));
}

void BM_ParseOursDecodeAll(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = json::Parse(std::string_view(in));
    benchmark::DoNotOptimize(Touch(doc->root()));
  }
  Label(state, static_cast<int>(state.range(0)));
}

void BM_ParseBoost(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(in);
    benchmark::DoNotOptimize(v);
  }
  Label(state, static_cast<int>(state.range(0)));
}

void BM_WriteOurs(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  auto doc = json::Parse(std::string_view(in));
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations write into memory already allocated.
    // BM_WriteBoost gets a new string each time, and its allocation is timed.
    out.clear();
    json::Writer w(out);
    benchmark::DoNotOptimize(json::WriteView(w, doc->root()));
  }
  Label(state, static_cast<int>(state.range(0)));
}

void BM_WriteOursValue(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  auto doc = json::Parse(std::string_view(in));
  // Built once, outside the loop: only writing the value is timed, not the conversion from the
  // view.
  auto value = json::Value::FromView(doc->root());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    benchmark::DoNotOptimize(value->Write(w));
  }
  Label(state, static_cast<int>(state.range(0)));
}

void BM_WriteBoost(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  boost::json::value v = boost::json::parse(in);
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  Label(state, static_cast<int>(state.range(0)));
}

// DenseRange includes both ends, so 0 to 5 covers the six inputs.
BENCHMARK(BM_ParseOurs)->DenseRange(0, 5);
BENCHMARK(BM_ParseBoost)->DenseRange(0, 5);
BENCHMARK(BM_ParseOursDecodeAll)->DenseRange(0, 5);
BENCHMARK(BM_WriteOurs)->DenseRange(0, 5);
BENCHMARK(BM_WriteOursValue)->DenseRange(0, 5);
BENCHMARK(BM_WriteBoost)->DenseRange(0, 5);

}  // namespace

BENCHMARK_MAIN();
