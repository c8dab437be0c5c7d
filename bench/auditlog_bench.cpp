// Audit-log costs: Emit of a typical 1 KiB event next to a bare write(2) of the same bytes, and
// verifying a 1,000,000-event log with 1,000 checkpoints next to one SHA-256 pass over the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "auditlog/checkpoint.h"
#include "auditlog/hash_chain.h"
#include "base/ids.h"
#include "crypto/hash.h"
#include "events/event.h"

namespace {

using namespace korvane;

// The files live in one temporary directory, removed at exit (the verification log alone is
// over 1 GiB).
std::string TempDirPath() {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/korvane-auditlog-bench-XXXXXX";
      path = ::mkdtemp(tmpl);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

// A typical data-plane event: its JSON line is about 1 KiB.
events::Event TypicalEvent(std::int64_t n) {
  events::Event e;
  e.schema_version = "1.4.0";
  e.event_id = base::NewID();
  e.trace_id = base::NewID();
  e.correlation_id = "corr-" + std::to_string(n);
  e.timestamp = base::Now();
  e.session_id = "session-" + std::to_string(n % 97);
  e.tenant_id = "acme";
  e.principal = "agent-build-runner";
  e.action_type = "tool_call";
  e.target = "github.create_pull_request";
  e.request_summary = std::string(170, 's');
  e.content_sha256 = std::string(64, 'c');
  e.request_bytes = 18233;
  e.data_classes = json::List<std::string>{"pii.email"};
  e.injection_score = 0.12;
  e.injection_tags = json::List<std::string>{"role_override"};
  e.trifecta_legs = json::List<std::string>{"private_data"};
  e.decision = "allow";
  e.decision_reason = "matched rule allow-github-writes";
  e.policy_id = "baseline";
  e.rule_id = "allow-github-writes";
  e.owasp_categories = json::List<std::string>{"LLM01", "LLM06"};
  e.latency_ms = 0.842;
  e.mode = "enforce";
  return e;
}

// The files of one run are opened fresh by thread 0 before the threads enter their loops (Google
// Benchmark lets them in together).
void OpenFreshSink(benchmark::State& state, std::unique_ptr<auditlog::HashChainSink>& sink,
                   const std::string& file) {
  if (state.thread_index() != 0) return;
  std::string path = TempDirPath() + "/" + file;
  std::filesystem::remove(path);
  sink = std::move(*auditlog::Open(path));
}

void OpenFreshFd(benchmark::State& state, int& fd, const std::string& file) {
  if (state.thread_index() != 0) return;
  std::string path = TempDirPath() + "/" + file;
  std::filesystem::remove(path);
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// The typical event under ids of the node's own form (32 lowercase hex digits), distinct across
// the threads of a run, without paying for the random source inside the loop: a random first
// half, a shared counter in the second.
class FreshIDs {
 public:
  explicit FreshIDs(std::atomic<std::int64_t>& seq) : seq_(seq), e_(TypicalEvent(0)) {
    e_.event_id = base::NewID().substr(0, 16) + std::string(16, '0');
  }
  const events::Event& Next() {
    std::uint64_t n = static_cast<std::uint64_t>(seq_.fetch_add(1));
    for (int i = 31; i >= 16; --i, n >>= 4) e_.event_id[i] = "0123456789abcdef"[n & 0xf];
    return e_;
  }

 private:
  std::atomic<std::int64_t>& seq_;
  events::Event e_;
};

// A written line of the typical event's size.
std::string RawLine() {
  std::string line = *events::MarshalEvent(TypicalEvent(0));
  line += ",\"prev_hash\":\"" + std::string(64, 'h') + "\"}\n";
  return line;
}

bool WriteLine(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void BM_AuditLogEmit(benchmark::State& state) {
  static std::unique_ptr<auditlog::HashChainSink> sink;
  static std::atomic<std::int64_t> seq{0};
  OpenFreshSink(state, sink, "emit.jsonl");
  FreshIDs ids(seq);
  for (auto _ : state) {
    if (!sink->Emit(ids.Next())) state.SkipWithError("emit failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["line_bytes"] = static_cast<double>(events::MarshalEvent(ids.Next())->size() + 80);
  }
}
BENCHMARK(BM_AuditLogEmit)->Threads(1)->Threads(8)->UseRealTime();

// The floor: the same bytes handed to the kernel with one write(2) each, on one O_APPEND file.
void BM_RawWrite(benchmark::State& state) {
  static int fd = -1;
  OpenFreshFd(state, fd, "raw.jsonl");
  const std::string line = RawLine();
  for (auto _ : state) {
    if (!WriteLine(fd, line)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWrite)->Threads(1)->Threads(8)->UseRealTime();

// Emits from two threads that do other work between them, as the node's two I/O threads do (each
// request there costs some 50 us besides its record): how much the threads' meeting at the sink
// costs shows in the process's CPU time per record, beside the same loop around a bare write(2).
// The argument is the work between two records, in SHA-256 passes over 1 KiB (about 0.7 us each);
// at 10 the threads meet at the sink on most records.
template <typename Record>
void RecordAmidWork(benchmark::State& state, Record record) {
  static const std::string work(1024, 'w');
  const auto passes = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < passes; ++i) {
      benchmark::DoNotOptimize(crypto::Sha256(
          crypto::ByteView(reinterpret_cast<const std::uint8_t*>(work.data()), work.size())));
    }
    if (!record()) state.SkipWithError("record failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AuditLogEmitAmidWork(benchmark::State& state) {
  static std::unique_ptr<auditlog::HashChainSink> sink;
  static std::atomic<std::int64_t> seq{0};
  OpenFreshSink(state, sink, "emit-amid-work.jsonl");
  FreshIDs ids(seq);
  RecordAmidWork(state, [&] { return static_cast<bool>(sink->Emit(ids.Next())); });
}
BENCHMARK(BM_AuditLogEmitAmidWork)
    ->Arg(70)
    ->Arg(10)
    ->Threads(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_RawWriteAmidWork(benchmark::State& state) {
  static int fd = -1;
  OpenFreshFd(state, fd, "raw-amid-work.jsonl");
  const std::string line = RawLine();
  RecordAmidWork(state, [&] { return WriteLine(fd, line); });
}
BENCHMARK(BM_RawWriteAmidWork)
    ->Arg(70)
    ->Arg(10)
    ->Threads(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The parts of an Emit that are not the write: the JSON line alone, and the SHA-256 of that line
// (the chain needs it, so it is part of the floor).
void BM_EventLine(benchmark::State& state) {
  events::Event e = TypicalEvent(0);
  const std::string head(64, 'h');
  std::string line;
  for (auto _ : state) {
    line.clear();
    if (!events::AppendEventJSON(line, e, head)) state.SkipWithError("marshal failed");
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_EventLine);

void BM_Sha256Line(benchmark::State& state) {
  std::string line;
  (void)events::AppendEventJSON(line, TypicalEvent(0), std::string(64, 'h'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::Sha256(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256Line);

constexpr int kVerifyEvents = 1000000;
constexpr int kVerifyCheckpoints = 1000;

struct VerifyFixture {
  std::string log;
  std::string checkpoints;
  crypto::Ed25519PrivateKey key;
};

const VerifyFixture& Fixture() {
  static VerifyFixture f = [] {
    std::string log = TempDirPath() + "/verify.jsonl";
    std::string cps = log + ".checkpoints.jsonl";
    std::filesystem::remove(log);
    std::filesystem::remove(cps);
    auto key = *crypto::GenerateEd25519();
    auto sink = std::move(*auditlog::Open(log));
    events::Event e = TypicalEvent(0);
    for (int i = 1; i <= kVerifyEvents; ++i) {
      e.event_id = base::NewID();
      (void)sink->Emit(e);
      if (i % (kVerifyEvents / kVerifyCheckpoints) == 0) {
        auditlog::Checkpoint c;
        (void)auditlog::CreateSignedCheckpoint(*sink, cps, key, "bench", base::Now(), c);
      }
    }
    (void)sink->Close();
    return VerifyFixture{log, cps, key};
  }();
  return f;
}

void BM_VerifyCheckpoints(benchmark::State& state) {
  const VerifyFixture& f = Fixture();
  for (auto _ : state) {
    auto r = auditlog::VerifyCheckpoints(f.log, f.checkpoints, f.key.PublicKey());
    if (!r || !r->ok || r->checkpoint_count != kVerifyCheckpoints) state.SkipWithError("not verified");
  }
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(f.log));
}
// The verifier spreads its work over threads of its own: the time reported is wall-clock time,
// and the CPU column counts every thread of the process, not only the calling one.
BENCHMARK(BM_VerifyCheckpoints)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3);

// The reference: read the same file once and hash all of it with SHA-256.
void BM_Sha256FilePass(benchmark::State& state) {
  const VerifyFixture& f = Fixture();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    int fd = ::open(f.log.c_str(), O_RDONLY | O_CLOEXEC);
    crypto::Sha256Hasher h;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      h.Update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()),
                                static_cast<std::size_t>(n)));
    }
    ::close(fd);
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(f.log));
}
BENCHMARK(BM_Sha256FilePass)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
