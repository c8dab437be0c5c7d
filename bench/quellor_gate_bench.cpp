// The buffered model-response gate next to parsing the same answer with our JSON parser alone:
// a 4 KiB chat-completions answer without tool calls, the same answer with three tool calls (two
// allowed, one denied, so it is re-encoded), and a 1 MiB messages answer of text blocks; each
// without a vault and with a vault of 10 secrets (none of which the answers hold). Events go to a
// sink that keeps nothing. Target: an answer without tool calls, without a vault, within 3x of
// its parse.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "cloaking/vault.h"
#include "events/sink.h"
#include "json/document.h"
#include "policy/engine.h"
#include "quellor/gates.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"

namespace {

using namespace korvane;

class NullSink : public events::Sink {
 public:
  base::Status Close() override { return {}; }
  base::Status Emit(const events::Event&) override { return {}; }
};

std::string Words(std::size_t n) {
  static const std::string words =
      "The quick brown fox jumps over the lazy dog; then it reads the file and reports back.\\n";
  std::string out;
  while (out.size() < n) out += words;
  out.resize(n);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string OpenAIAnswer(bool calls) {
  std::string tool_calls;
  if (calls) {
    tool_calls =
        R"(,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file",)"
        R"("arguments":"{\"path\":\"/srv/app/config.yaml\"}"}},{"id":"call_2","type":"function",)"
        R"("function":{"name":"search_docs","arguments":"{\"query\":\"release notes 2.4\"}"}},)"
        R"({"id":"call_3","type":"function","function":{"name":"delete_repo",)"
        R"("arguments":"{\"repo\":\"core\"}"}}])";
  }
  std::string head =
      R"({"id":"chatcmpl-9","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":")";
  std::string tail = "\"" + tool_calls +
                     R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":812,)"
                     R"("completion_tokens":733,"total_tokens":1545}})";
  return head + Words(4096 - head.size() - tail.size()) + tail;
}

std::string AnthropicAnswer() {
  std::string out = R"({"id":"msg_1","type":"message","role":"assistant","content":[)";
  const std::string block = R"({"type":"text","text":")" + Words(4000) + R"("})";
  bool first = true;
  while (out.size() + block.size() + 64 < (1u << 20)) {
    if (!first) out += ",";
    out += block;
    first = false;
  }
  out += R"(],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":250000}})";
  return out;
}

struct Fixture {
  base::Logger logger;
  std::shared_ptr<quellor::Quellor> plain;
  std::shared_ptr<quellor::Quellor> vaulted;
  policy::EnginePtr engine;
  std::string openai, openai_calls, anthropic;
};

const Fixture& Get() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    f->logger.SetSink([](std::string_view) {});
    auto eng = policy::Parse(
        "id: bench\ndefault_decision: allow\nrules:\n  - id: no-delete\n    when: {targets: "
        "[delete_repo]}\n    decision: deny\n    reason: destructive\n");
    if (!eng) std::abort();
    f->engine = *eng;
    std::string dir = std::filesystem::temp_directory_path().string() + "/gate-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto vault = cloaking::Vault::Open("", dir + "/vault.key");
    if (!vault) std::abort();
    for (int i = 0; i < 10; ++i) {
      if (!(*vault)->Add("secret_" + std::to_string(i),
                         "sk-live-" + std::to_string(i) + "-a81f0c9e2b7d4f3a")) {
        std::abort();
      }
    }
    std::shared_ptr<cloaking::Vault> shared = std::move(*vault);
    auto make = [&](std::shared_ptr<cloaking::Vault> v) {
      quellor::Config cfg;
      cfg.Sink = std::make_shared<NullSink>();
      cfg.Logger = &f->logger;
      cfg.Cloak = std::move(v);
      cfg.Engine = f->engine;
      return quellor::Quellor::New(std::move(cfg));
    };
    f->plain = make(nullptr);
    f->vaulted = make(shared);
    f->openai = OpenAIAnswer(false);
    f->openai_calls = OpenAIAnswer(true);
    f->anthropic = AnthropicAnswer();
    return f;
  }();
  return *f;
}

quellor::gateCtx Ctx(const Fixture& f) {
  quellor::gateCtx ctx;
  ctx.principal = "agent-1";
  ctx.sessionID = "sess-1";
  ctx.traceID = "trace-1";
  ctx.target = "gpt-4o";
  ctx.eng = f.engine;
  return ctx;
}

const std::string& Answer(const Fixture& f, int which) {
  return which == 0 ? f.openai : which == 1 ? f.openai_calls : f.anthropic;
}

void BM_Parse(benchmark::State& state) {
  const Fixture& f = Get();
  const std::string& answer = Answer(f, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = json::Parse(std::string_view(answer));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void BM_Gate(benchmark::State& state) {
  const Fixture& f = Get();
  int which = static_cast<int>(state.range(0));
  const std::string& answer = Answer(f, which);
  const quellor::Quellor& q = state.range(1) ? *f.vaulted : *f.plain;
  const char* format = which == 2 ? "anthropic" : "openai";
  quellor::gateCtx ctx = Ctx(f);
  for (auto _ : state) {
    std::string out = quellor::modelGate(q, format, answer, quellor::gateCtx(ctx));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

// range(0): 0 = 4 KiB chat-completions without calls, 1 = the same with three calls,
// 2 = 1 MiB messages answer of text blocks; range(1): 1 = with a vault of 10 secrets.
BENCHMARK(BM_Parse)->ArgNames({"answer"})->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Gate)->ArgNames({"answer", "vault"})->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
