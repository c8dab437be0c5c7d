// The stream gates next to a plain relay of the same frames (frame reader and stream writer only,
// no scrub) in the same run: a 4 MiB stream of small text deltas and a 4 MiB stream of text with a
// tool call every 256 frames, in the messages and the chat-completions formats, each without a
// vault and with a vault of 20 secrets (none of which the streams hold). The stream arrives in
// pieces of 16 KiB; what the gate writes goes to a sink that only counts it, events to a sink that
// keeps nothing. Target: text streams within 2x of the plain relay without secrets, 3x with them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "cloaking/vault.h"
#include "events/sink.h"
#include "json/writer.h"
#include "policy/engine.h"
#include "quellor/quellor.h"
#include "quellor/sse.h"
#include "quellor/sse_testutil.h"
#include "quellor/stream_gates.h"

namespace {

using namespace korvane;
using namespace korvane::quellor;
namespace asio = boost::asio;

constexpr std::size_t kStreamBytes = 4 << 20;
constexpr std::size_t kPiece = 16 << 10;

class NullSink : public events::Sink {
 public:
  base::Status Close() override { return {}; }
  base::Status Emit(const events::Event&) override { return {}; }
};

// Completes every call without suspending, so the gates never wait for a client. Only Send adds to
// the count; a block, an empty reply or an abort leaves it as it was.
class CountingSink final : public streamSink {
 public:
  asio::awaitable<void> Send(int, std::string_view bytes) override {
    bytes_ += bytes.size();
    co_return;
  }
  asio::awaitable<void> Block(const Quellor&, int, const events::Event&) override { co_return; }
  void Empty(int) override {}
  void Abort() override {}
  std::size_t bytes_ = 0;
};

// The result includes the surrounding quotes, which is why the frame templates below put none
// around the word.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Words after the first carry their leading space, as text deltas do, so joining the deltas gives
// running prose.
const char* kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy",
                        " dog,", " then", " reads", " a", " file", " and", " reports", " back."};

// Builds one stream by adding whole frames until the size is reached. The length is tested before
// each round, so the stream ends on a complete frame and may run a little past 4 MiB.
std::string Stream(bool anthropic, bool tools) {
  std::string out;
  std::size_t frame = 0;
  while (out.size() < kStreamBytes) {
    std::string word = kWords[frame % 16];
    if (anthropic) {
      out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
             "\"delta\":{\"type\":\"text_delta\",\"text\":" + Quoted(word) + "}}\n\n";
    } else {
      out += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
             "\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
             Quoted(word) + "},\"finish_reason\":null}]}\n\n";
    }
    // The counter goes up once per round on either path: here when tools is set, in the last
    // branch when it is not, because the && stops before the increment. With tools, a call follows
    // each 512th text delta, the first being call_512.
    if (tools && ++frame % 512 == 0) {
      std::string id = "call_" + std::to_string(frame);
      if (anthropic) {
        // The arguments arrive in two pieces, {"path": and "/tmp/a.txt"}, neither of which is
        // valid JSON alone. A gate has to join them before it can judge the call.
        out += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
               "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
               "\"content_block\":{\"type\":\"tool_use\",\"id\":\"" + id +
               "\",\"name\":\"read_file\",\"input\":{}}}\n\n"
               "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
               "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\":\"}}\n\n"
               "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
               "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"/tmp/a.txt\\\"}\"}}\n\n"
               "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n";
      } else {
        // The first chunk brings the id and name with empty arguments, the second the arguments
        // under index 0 alone, and the third the finish reason. The index is what links the second
        // chunk to the first.
        out += "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"" +
               id + "\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"\"}}]}}]}\n\n"
               "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
               "{\"arguments\":\"{\\\"path\\\":\\\"/tmp/a.txt\\\"}\"}}]}}]}\n\n"
               "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n";
      }
    } else if (!tools) {
      ++frame;
    }
  }
  // Only the chat-completions format closes with this marker; the other stream simply stops after
  // its last frame.
  if (!anthropic) out += "data: [DONE]\n\n";
  return out;
}

struct Fixture {
  Fixture() {
    // The process id keeps runs at the same time from sharing a directory and its key file. The
    // directory is created before the vault is given a path inside it.
    dir = std::filesystem::temp_directory_path() / ("korvane-stream-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto v = cloaking::Vault::Open("", (dir / "key").string());
    vault = std::shared_ptr<cloaking::Vault>(std::move(*v));
    // No stream text contains the prefix these values share, so the vault runs measure the search
    // for secrets without any replacement.
    for (int i = 0; i < 20; ++i) {
      (void)vault->Add("secret" + std::to_string(i), "sk-bench-" + std::to_string(i) + "-a9f3c2e1d0b4");
    }
    engine = *policy::Parse("id: bench\ndefault_decision: allow\n");
    logger.SetSink([](std::string_view) {});
    // The two instances differ only in the vault; engine and logger are shared and the sinks
    // behave alike. A gap between their figures is therefore the cost of the vault.
    for (bool withVault : {false, true}) {
      Config c;
      c.Sink = std::make_shared<NullSink>();
      c.Logger = &logger;
      if (withVault) c.Cloak = vault;
      c.Engine = engine;
      (withVault ? qVault : qPlain) = Quellor::New(std::move(c));
    }
    // The indexes match the benchmark arguments, so range(0) and range(1) select a stream directly
    // and must stay 0 or 1.
    for (int a = 0; a < 2; ++a) {
      for (int t = 0; t < 2; ++t) streams[a][t] = Stream(a == 1, t == 1);
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::shared_ptr<cloaking::Vault> vault;
  policy::EnginePtr engine;
  base::Logger logger;
  // Both hold a raw pointer to logger. Members are destroyed in reverse order, so they have to
  // stay declared after it.
  std::shared_ptr<Quellor> qPlain, qVault;
  std::string streams[2][2];  // [anthropic][tools]
};

// Built on first use, which in both benchmarks comes before the loop, so making the streams and
// the vault is not timed.
Fixture& F() {
  static Fixture f;
  return f;
}

// range(0): 1 messages format, 0 chat completions; range(1): 1 with tool calls.
void BM_PlainRelay(benchmark::State& state) {
  const std::string& bytes = F().streams[state.range(0)][state.range(1)];
  for (auto _ : state) {
    // A new sink per iteration, so the count covers a single pass over the stream.
    CountingSink out;
    testutil::RunCoroutine([&]() -> asio::awaitable<void> {
      sseReader reader(testutil::PiecesOf(bytes, kPiece));
      streamWriter sw(out, 200, nullptr);
      for (;;) {
        sseRead r = co_await reader.readSSEFrame();
        // Any outcome but ok ends the relay, the normal end of the stream included.
        if (r.outcome != sseOutcome::ok) break;
        // Writes the frame's raw bytes, so the baseline pays for splitting the stream into frames
        // but not for encoding them again.
        co_await sw.write(r.frame.raw);
      }
    });
    benchmark::DoNotOptimize(out.bytes_);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// range(2): 1 with a vault of 20 secrets.
void BM_Gate(benchmark::State& state) {
  bool anthropic = state.range(0) == 1;
  const std::string& bytes = F().streams[state.range(0)][state.range(1)];
  const Quellor& q = state.range(2) == 1 ? *F().qVault : *F().qPlain;
  gateCtx ctx;
  ctx.principal = "bench";
  ctx.sessionID = "s";
  for (auto _ : state) {
    CountingSink out;
    testutil::RunCoroutine([&]() -> asio::awaitable<void> {
      // The flag that picked the stream also picks the gate; the two must agree, since each gate
      // reads its own format.
      if (anthropic) {
        co_await streamAnthropic(q, out, net::Cancellation(), testutil::PiecesOf(bytes, kPiece), ctx,
                                 F().engine, "m", 200);
      } else {
        co_await streamOpenAI(q, out, net::Cancellation(), testutil::PiecesOf(bytes, kPiece), ctx,
                              F().engine, "m", 200);
      }
    });
    // A gate that gave up early would otherwise show as very high throughput.
    if (out.bytes_ == 0) state.SkipWithError("nothing written");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_PlainRelay)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
// Eight runs, with arguments in the order format, tools, vault. BM_Gate/1/0/1 is to be read
// against BM_PlainRelay/1/0, which relays the same stream.
BENCHMARK(BM_Gate)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
