// The MCP result gate on a 256 KiB tool result and JSON-RPC batch enforcement of 50 members, each
// with the hash-chained audit log as the sink, next to what they are built on: the detector scan
// of the same text alone, and the 50 members evaluated and recorded one by one. Batch figures are
// the time spent inside the data plane (manual time), without the loopback round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "auditlog/hash_chain.h"
#include "base/log.h"
#include "net/executor.h"
#include "net/server.h"
#include "policy/engine.h"
#include "quellor/evaluate.h"
#include "quellor/extract.h"
#include "quellor/mcp.h"
#include "quellor/quellor.h"
#include "quellor/reply.h"

namespace {

using namespace korvane;
namespace asio = boost::asio;

// Neither rule fits the traffic here: the members call read_file as tools/call, and the result
// text holds only plain prose. The default allow therefore decides, and the gate must hand the
// result back at full length, which BM_MCPResultGate256K checks.
const char* kPolicy = R"(id: bench-pol
default_decision: allow
rules:
  - id: no-delete
    when: {targets: [delete_repo]}
    decision: deny
    reason: destructive
  - id: no-ssn
    when: {action_types: [retrieval], data_classes_any: [pii.ssn]}
    decision: deny
    reason: ssn
)";

// Returns n bytes of repeated prose, ready to be placed inside a JSON string literal. The sentence
// ends in a backslash and an n as two characters, the JSON escape for a newline, so it counts 87
// bytes.
std::string Words(std::size_t n) {
  static const std::string words =
      "The quick brown fox jumps over the lazy dog; then it reads the file and reports back.\\n";
  std::string out;
  while (out.size() < n) out += words;
  // The cut may fall between the backslash and its n. A lone backslash at the end would escape the
  // closing quote the caller appends and break the JSON, so it is dropped: n = 86 gives 85 bytes.
  out.resize(n);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// The index goes into both the id and the path, so the 50 members carry distinct ids and no two
// are the same text.
std::string Member(int i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/srv/app/)" +
         std::to_string(i) + R"(.yaml","note":"fetch the config and summarise it for the team"}}})";
}

// State shared by the four benchmarks. The HTTP handler runs on the executor and the benchmark
// loop on its own thread; they meet in seconds, which mu guards. The texts, engine and q are set
// up in Get before a request can arrive.
struct Fixture {
  base::Logger logger;
  std::shared_ptr<quellor::Quellor> q;
  policy::EnginePtr engine;
  std::string result;  // a JSON-RPC answer of 256 KiB
  std::string resultText;
  std::string batch;
  std::vector<std::string> members;
  net::Executor executor{2};
  std::unique_ptr<net::Server> server;
  unsigned short port = 0;
  std::mutex mu;
  double seconds = 0;  // time the last request spent in the data plane

  // Builds the fixture on the first call and never frees it, so the server's handler can use the
  // raw pointer until the process ends. Benchmarks call it ahead of their loops, which keeps the
  // setup out of the timings.
  static Fixture& Get() {
    static Fixture* f = [] {
      auto* f = new Fixture();
      f->logger.SetSink([](std::string_view) {});
      // mkdtemp overwrites the six X characters in place, so the string has to be writable and
      // holds the real directory name afterwards.
      std::string dir = "/tmp/korvane-mcp-bench-XXXXXX";
      if (::mkdtemp(dir.data()) == nullptr) std::abort();
      auto sink = auditlog::Open(dir + "/audit.jsonl");
      if (!sink) std::abort();
      // The sink writes through its open descriptor: with the file unlinked, a run's records
      // (hundreds of MB) are freed when the run ends instead of staying behind in /tmp.
      if (::unlink((dir + "/audit.jsonl").c_str()) != 0 || ::rmdir(dir.c_str()) != 0) std::abort();
      f->engine = *policy::Parse(kPolicy);
      quellor::Config cfg;
      cfg.Sink = std::shared_ptr<events::Sink>(std::move(*sink));
      cfg.Engine = f->engine;
      cfg.Logger = &f->logger;
      f->q = quellor::Quellor::New(std::move(cfg));
      const std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
      const std::string tail = R"("}]}})";
      // The envelope is subtracted first so that the complete answer, not just the prose, is 256
      // KiB: 68 bytes of head, 262071 of prose and 5 of tail make 262144.
      f->resultText = R"({"content":[{"type":"text","text":")" + Words(256 * 1024 - head.size() - tail.size()) + R"("}]})";
      f->result = R"({"jsonrpc":"2.0","id":7,"result":)" + f->resultText + "}";
      f->batch = "[";
      // The batch joins the very strings kept in members, so both benchmarks process identical
      // messages.
      for (int i = 0; i < 50; ++i) {
        f->members.push_back(Member(i));
        f->batch += (i ? "," : "") + f->members.back();
      }
      f->batch += "]";
      f->executor.Start();
      f->server = std::make_unique<net::Server>(f->executor.Get(), [f](net::Request& r, net::ResponseWriter& w) {
        return f->Handle(r, w);
      });
      // Port 0 lets the system pick a free one. The number is read back from behind the last colon
      // of the returned address, so one ending in :40123 gives 40123.
      auto addr = f->server->Listen("127.0.0.1:0");
      if (!addr) std::abort();
      f->port = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
      return f;
    }();
    return *f;
  }

  // Serves both paths and times only the work after the body is read. Post picks up seconds once
  // the connection has ended, so the value must be stored before this coroutine finishes.
  asio::awaitable<void> Handle(net::Request& r, net::ResponseWriter& w) {
    base::Result<std::string> read = co_await r.ReadBody(8 << 20);
    std::string body = read ? *read : std::string();
    auto started = std::chrono::steady_clock::now();
    if (r.Path() == "/batch") {
      quellor::surface s;
      s.mcpRPC = true;
      // Takes the place of the upstream call: it answers 200 at once, so the batch figure holds
      // enforcement and recording but no forwarding.
      quellor::batchForward forward = [](net::ResponseWriter& rw, net::Request&,
                                         const quellor::surface&, std::string, events::Event,
                                         quellor::gateCtx) -> asio::awaitable<void> {
        rw.WriteHeader(200);
        co_return;
      };
      // An awaitable is lazy: this call only creates it, and the work runs at the co_await below.
      auto run = quellor::enforceMCPBatch(*q, w, r, s, body, base::Now(), "agent-1", "", "sess-1",
                                          engine, std::move(forward));
      co_await std::move(run);
    } else {
      // The members one by one: parsed, evaluated and recorded, as single messages are.
      for (const std::string& m : members) {
        quellor::parsed p = quellor::parseMCPJSONRPC(m);
        // A fresh evaluation for each member, so nothing carries over from the one before. Its
        // event is filled in by the awaited call and can be recorded only after that.
        quellor::requestEvaluation e;
        auto eval = quellor::evaluateParsedRequest(*q, r.Cancel(), p, m, base::Now(), "agent-1", "",
                                                   "sess-1", "trace", "", "", "", engine, nullptr,
                                                   {}, false, e);
        co_await std::move(eval);
        base::Status recorded = quellor::recordEvent(*q, e.ev);
        // A failed audit write ends the run, since skipping the write would make the figure look
        // better than it is.
        if (!recorded) std::abort();
      }
      w.WriteHeader(200);
    }
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard lock(mu);
    seconds = spent;
  }

  // Sends one request on a new blocking connection and returns the time Handle measured, not the
  // time spent here. Connection: close makes the server end the stream, and the resulting
  // end-of-file error is what stops the read loop.
  double Post(const std::string& path, const std::string& body) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(buf), ec);
    std::lock_guard lock(mu);
    return seconds;
  }
};

quellor::gateCtx Ctx(const Fixture& f) {
  quellor::gateCtx ctx;
  ctx.principal = "agent-1";
  ctx.sessionID = "sess-1";
  ctx.target = "read_file";
  ctx.eng = f.engine;
  // The key is the id of the answer in f.result, which ties that answer to a read_file call.
  ctx.mcpTargets = {{"7", "read_file"}};
  return ctx;
}

void BM_ScanSignals256K(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) {
    // Scans the result object without its JSON-RPC envelope, 34 bytes less than the gate receives,
    // so each benchmark reports throughput over its own input size.
    quellor::signals sig = quellor::scanSignals(*f.q, f.resultText, {}, {}, true);
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.resultText.size()));
}
BENCHMARK(BM_ScanSignals256K)->Unit(benchmark::kMillisecond);

void BM_MCPResultGate256K(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  quellor::gateCtx ctx = Ctx(f);
  for (auto _ : state) {
    std::string out = quellor::gateMCPPayload(*f.q, f.result, true, f.engine, ctx);
    // A blocked or shortened result would be cheaper to produce, so a changed length fails the
    // benchmark instead of yielding a figure for other work.
    if (out.size() != f.result.size()) state.SkipWithError("result was not delivered");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.result.size()));
}
BENCHMARK(BM_MCPResultGate256K)->Unit(benchmark::kMillisecond);

void BM_MembersOneByOne50(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) state.SetIterationTime(f.Post("/one", ""));
}
// Manual time makes the library use the value passed to SetIterationTime; otherwise connecting and
// the loopback transfer would be counted.
BENCHMARK(BM_MembersOneByOne50)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EnforceBatch50(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) state.SetIterationTime(f.Post("/batch", f.batch));
}
BENCHMARK(BM_EnforceBatch50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
