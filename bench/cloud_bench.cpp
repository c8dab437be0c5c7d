// The telemetry boundary: projecting and encoding a full ring (2000 events) into one telemetry body
// (two HMACs per event, a third for a grant rule id), next to writing the same events in their own
// JSON form with events::MarshalEvent, the floor any encoding of them pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "cloud/pseudonymize.h"
#include "events/event.h"

namespace {

using namespace korvane;

constexpr int kBatch = 2000;

// What the data plane writes: several principals, targets and action types, some redactions,
// data classes and grant denials.
const std::vector<events::Event>& Batch() {
  // Built once and then only read, so both benchmarks encode identical events.
  static const std::vector<events::Event> batch = [] {
    const char* principals[] = {"agent", "coding-agent", "support-bot@tenant", "ci-runner"};
    const char* targets[] = {"search",
                             "read_file",
                             "https://api.example.com/v1/orders",
                             "claude-sonnet-4",
                             "mcp://github/create_issue",
                             "send_email"};
    const char* actions[] = {"tool_call", "model_call", "mcp_call", "retrieval", "navigate"};
    std::vector<events::Event> out(kBatch);
    const base::Time start = *base::ParseRFC3339("2026-03-01T10:20:30.123456789Z");
    for (int i = 0; i < kBatch; ++i) {
      events::Event& e = out[i];
      e.schema_version = std::string(events::kSchemaVersion);
      // The cast makes the product 64 bits wide, so it does not wrap and each event gets its own
      // id. For i = 1 it is 9e3779b1 in hex, padded with zeros to 32 digits.
      e.event_id = base::Sprintf("%032x", static_cast<std::uint64_t>(i) * 2654435761u);
      e.trace_id = base::Sprintf("trace-%d", i);
      e.timestamp = start;
      e.session_id = base::Sprintf("agent@boot-%d", i % 7);
      e.tenant_id = "tenant-e2e";
      // Cycles of 4, 5 and 6 repeat together after 60 events, so the batch holds 60 distinct
      // combinations of principal, action and target.
      e.principal = principals[i % 4];
      e.action_type = actions[i % 5];
      e.target = targets[i % 6];
      e.request_summary = "tool search {\"query\":\"quarterly numbers\"}";
      e.content_sha256 = std::string(64, 'a');
      e.request_bytes = 300 + i % 500;
      // Every ninth event, from index 0 to 1998, is a denial, 223 in all. The reason, rule id and
      // OWASP category below test the same condition and must change along with it.
      e.decision = i % 9 == 0 ? "deny" : "allow";
      e.decision_reason = i % 9 == 0 ? "principal is limited to its granted targets"
                                     : "no rule matched; applied policy default";
      e.policy_id = "cp-policy";
      // Reads the principal set above, so it has to stay after that assignment. Event 9 gets
      // "grant:coding-agent".
      e.rule_id = i % 9 == 0 ? "grant:" + e.principal : "<default>";
      // This has the same period as the principal list, so the 500 events with a data class and a
      // redaction all belong to "agent".
      if (i % 4 == 0) {
        e.data_classes = {"email"};
        e.redactions = {events::Redaction{"body", "email", 2}};
      }
      if (i % 9 == 0) e.owasp_categories = {"AAI-excessive-agency"};
      e.injection_score = (i % 10) / 20.0;
      // Latencies run from 0.25 to 6.25 in steps of 0.5.
      e.latency_ms = 0.25 + (i % 13) * 0.5;
      e.policy_version = 3;
    }
    return out;
  }();
  return batch;
}

void BM_ProjectAndEncodeBatch(benchmark::State& state) {
  crypto::Bytes salt(32);
  // A fixed salt of the bytes 0 to 31 keeps the pseudonyms, and so the encoded body, the same from
  // run to run.
  std::iota(salt.begin(), salt.end(), 0);
  // Constructed outside the loop, so any set-up it does with the salt is not timed.
  const cloud::Pseudonymizer p(salt);
  std::size_t bytes = 0;
  for (auto _ : state) {
    base::Result<std::string> body = cloud::MarshalTelemetry(Batch(), p);
    if (!body) {
      // SkipWithError marks the run as failed but does not leave the loop. The break does that,
      // before the missing body could be dereferenced.
      state.SkipWithError("marshal failed");
      break;
    }
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectAndEncodeBatch)->Unit(benchmark::kMicrosecond);

// Joins the separately marshalled events into one JSON array by hand, so the result is a single
// body like the one above and body_bytes can be compared between the two.
void BM_MarshalEventsBatch(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = "[";
    // The break in the inner loop leaves only the walk over the events, so this flag carries the
    // failure out to where the timed loop can be stopped.
    bool failed = false;
    for (const events::Event& e : Batch()) {
      base::Result<std::string> one = events::MarshalEvent(e);
      if (!one) {
        failed = true;
        break;
      }
      // A length above 1 means an event already follows the opening bracket, so the first event
      // gets no comma before it.
      if (body.size() > 1) body += ',';
      body += *one;
    }
    if (failed) {
      state.SkipWithError("marshal failed");
      break;
    }
    body += ']';
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalEventsBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
