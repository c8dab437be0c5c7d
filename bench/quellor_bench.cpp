// Request extraction plus evaluation on the data plane, with every detector on (injection scan,
// sensitive data, out-of-distribution score, a canary store holding tokens of the tenant, the
// taint tracker read and marked, the Recommended baseline policy), next to parsing the same body
// with the JSON parser alone. Bodies: a typical 1 KiB Anthropic messages request and a 16 KiB
// chat-completions request.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "canary/canary.h"
#include "events/sink.h"
#include "json/document.h"
#include "json/writer.h"
#include "plainpolicy/plainpolicy.h"
#include "policy/engine.h"
#include "quellor/evaluate.h"
#include "quellor/extract.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace {

namespace asio = boost::asio;
using namespace korvane;

// Accepts each event and drops it, so the figures hold no cost of storing or sending events.
class NullSink : public events::Sink {
 public:
  base::Status Close() override { return {}; }
  base::Status Emit(const events::Event&) override { return {}; }
};

policy::EnginePtr BaselineEngine() {
  policy::Policy p;
  p.version = "1.0";
  p.id = "korvane-recommended";
  p.name = "Korvane Recommended baseline";
  p.default_decision = "allow";
  p.on_error = "deny";
  auto e = policy::NewEngine(plainpolicy::MergeControls(p, plainpolicy::Recommended()));
  // Stops the whole program, since figures taken without the baseline policy would not measure
  // what the benchmark names promise.
  if (!e) std::abort();
  return *e;
}

// Returns s as a complete JSON string, quotes and escapes included, so callers splice it in
// without adding quotes. The code sample needs this because its raw newlines are not valid inside
// a JSON string.
std::string Quoted(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// A coding agent's turn: system text, a question, a tool call and its result.
std::string AnthropicBody() {
  std::string code =
      "int Server::Handle(Conn& c) {\n  auto req = c.Read();\n  if (!req) return -1;\n"
      "  pool_.Acquire(c.id());\n  auto resp = Route(*req);\n  if (c.Closed()) return 0;\n"
      "  c.Write(resp);\n  pool_.Release(c.id());\n  return 1;\n}\n";
  // The pieces join into one document: after the quoted tool result, the closing brackets end the
  // block, its content array, the message, the messages array and the body, in that order.
  std::string body =
      R"({"model":"claude-sonnet-4-5","max_tokens":1024,"system":"You are a coding assistant working in the user's repository. Follow the project's conventions and keep changes small.","messages":[)"
      R"({"role":"user","content":"Please look at src/server.cpp and explain why the request handler leaks a pooled connection when the client disconnects early."},)"
      R"({"role":"assistant","content":[{"type":"text","text":"I'll read the file first."},{"type":"tool_use","id":"toolu_01A","name":"read_file","input":{"path":"src/server.cpp"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01A","content":)" +
      Quoted(code + code) + R"(}]}]})";
  return body;
}

// A long chat: a system prompt and alternating turns of plain prose.
std::string ChatBody() {
  const std::string para =
      "The quarterly report shows revenue growing in every region, with the strongest results "
      "in the northern markets. Costs rose more slowly than planned because the new warehouse "
      "opened two months early. Please summarise the key figures for the board and suggest three "
      "questions they are likely to ask about the forecast. ";
  std::string body =
      R"({"model":"gpt-4o","temperature":0.2,"messages":[{"role":"system","content":"You are a helpful analyst. Answer concisely."})";
  int i = 0;
  // One turn adds about 665 bytes, so stopping at 15784 (16384 - 600) leaves the body close to 16
  // KiB instead of well past it.
  while (body.size() < 16 * 1024 - 600) {
    body += R"(,{"role":")";
    // The first turn, i = 0, is the user's, and the roles alternate from there.
    body += (i++ % 2 == 0) ? "user" : "assistant";
    body += R"(","content":)" + Quoted(para + para) + "}";
  }
  body += "]}";
  return body;
}

// Holds the configured engine and its stores for the evaluating runs. The configuration is given
// the address of the logger member, so a Plane must stay where it was constructed.
struct Plane {
  std::shared_ptr<quellor::Quellor> q;
  policy::EnginePtr eng;
  base::Logger logger;

  Plane() {
    // Discards log lines, keeping terminal or file output out of the timing.
    logger.SetSink([](std::string_view) {});
    auto canaries = std::make_shared<canary::Store>();
    // Fills the store with 200 tokens, 100 for the tenant being evaluated and 100 for another one,
    // so the store is neither empty nor limited to a single tenant.
    for (int i = 0; i < 100; ++i) {
      (void)canaries->Mint("tenant-a", "record-" + std::to_string(i), "", "");
      (void)canaries->Mint("tenant-b", "other-" + std::to_string(i), "", "");
    }
    trifecta::Config tc;
    tc.InjectionArmMin = 0.5;
    quellor::Config cfg;
    cfg.Sink = std::make_shared<NullSink>();
    cfg.Logger = &logger;
    cfg.TenantID = "tenant-a";
    cfg.Canary = canaries;
    cfg.Trifecta = std::make_shared<trifecta::Tracker>(trifecta::NewMemStore({}), tc);
    q = quellor::Quellor::New(std::move(cfg));
    eng = BaselineEngine();
  }

  // The data plane's steps from the body to the evaluated event: parse, taint read, evaluation,
  // taint mark.
  void Evaluate(asio::io_context& io, std::string_view body, bool anthropic) {
    quellor::parsed p =
        anthropic ? quellor::parseAnthropicMessages(body) : quellor::parseModelCall(body);
    // Read before the evaluation and marked after it, both under agent-1 and sess-1. The tracker
    // outlives the call, so an iteration meets the state that earlier ones left.
    trifecta::State tri = trifecta::Evaluate(q->cfg().Trifecta.get(), "agent-1", "sess-1");
    quellor::requestEvaluation out;
    // The lambda captures this function's locals by reference, which holds because io.run() below
    // returns only after the coroutine has finished.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto evaluating = quellor::evaluateParsedRequest(
              *q, {}, p, body, q->cfg().now(), "agent-1", "", "sess-1", "trace-1", "tenant-a", "",
              "", eng, nullptr, std::move(tri), false, out);
          co_await std::move(evaluating);
        },
        asio::detached);
    io.run();
    // A context that ran out of work counts as stopped. Without the restart the next io.run()
    // would return at once and the evaluation would not run.
    io.restart();
    (void)trifecta::Mark(q->cfg().Trifecta.get(),
                         quellor::trifectaSignals(out.sig, "agent-1", "sess-1", p.actionType,
                                                  p.target));
    // Detached spawning drops an exception from the coroutine, so an empty decision is the sign
    // that the evaluation did not complete.
    if (out.ev.decision.empty()) std::abort();
    benchmark::DoNotOptimize(out);
  }
};

// Times one body in one of two modes: the JSON parser alone or the full evaluation. With parseOnly
// set, the anthropic flag has no effect.
void Run(benchmark::State& state, const std::string& body, bool anthropic, bool parseOnly) {
  // Built on the first call, before the timed loop, and shared by the benchmarks after it, so
  // setup is not measured but tracker state carries over between them.
  static Plane plane;
  asio::io_context io;
  for (auto _ : state) {
    if (parseOnly) {
      auto doc = json::Parse(std::string_view(body));
      if (!doc) std::abort();
      // Using a value from the parsed document keeps the optimiser from treating the parse as dead
      // work.
      benchmark::DoNotOptimize(doc->root().size());
    } else {
      plane.Evaluate(io, body, anthropic);
    }
  }
  // Both modes count the same body bytes, so their throughputs can be compared directly: half the
  // rate means twice the time per request.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// The body is a temporary that lives until Run returns, so views into it stay valid through the
// loop, and building it falls outside the timing.
void BM_Anthropic1K_JSONParse(benchmark::State& s) { Run(s, AnthropicBody(), true, true); }
void BM_Anthropic1K_ExtractEvaluate(benchmark::State& s) { Run(s, AnthropicBody(), true, false); }
void BM_Chat16K_JSONParse(benchmark::State& s) { Run(s, ChatBody(), false, true); }
void BM_Chat16K_ExtractEvaluate(benchmark::State& s) { Run(s, ChatBody(), false, false); }

BENCHMARK(BM_Anthropic1K_JSONParse);
BENCHMARK(BM_Anthropic1K_ExtractEvaluate);
BENCHMARK(BM_Chat16K_JSONParse);
BENCHMARK(BM_Chat16K_ExtractEvaluate);

}  // namespace

BENCHMARK_MAIN();
