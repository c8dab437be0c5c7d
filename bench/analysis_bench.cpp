// The analyses the telemetry and session views run per request, over a full recent-events ring
// (2000 events): the risk graph with its access view, the compliance report and the session
// roster. Each sits next to one plain pass over the same events that only reads the fields that
// analysis reads, so the ratio shows what the analysis adds to merely walking the ring.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/time.h"
#include "compliance/compliance.h"
#include "control/views.h"
#include "events/event.h"
#include "riskgraph/riskgraph.h"

namespace {

using namespace korvane;

constexpr int kRingSize = 2000;

// A ring as the data plane fills it: model, tool, MCP, retrieval, memory and navigation events
// of a few agents over many sessions, with data classes, redactions, rule ids, OWASP tags,
// latencies, observe-mode events and operator evidence.
const std::vector<events::Event>& Ring() {
  static const std::vector<events::Event> ring = [] {
    struct Spec {
      const char* action;
      const char* target;
      const char* decision;
      std::vector<std::string> classes;
      const char* rule;
      bool armed;
    };
    const std::vector<Spec> specs = {
        {"model_call", "claude-sonnet-4-5", "allow", {}, "", false},
        {"tool_call", "read_file", "allow", {}, "", false},
        {"tool_call", "send-email", "escalate", {"pii.email"}, "ask-email", false},
        {"mcp_call", "mcp__github__delete_repo", "escalate", {}, "ask-delete", false},
        {"tool_call", "http_post", "deny", {"pii.ssn", "pii.email"}, "no-pii-egress", false},
        {"retrieval", "https://docs.example.com/guide", "allow", {}, "", true},
        {"navigate", "https://news.example.org/?q=1", "deny", {}, "armed-egress", true},
        {"memory_rw", "memory/notes", "allow", {}, "", false},
        {"model_call", "gpt-4o", "redact", {"pii.phone"}, "", false},
        {"policy_change", "policy", "allow", {}, "", false},
    };
    std::vector<events::Event> out;
    out.reserve(kRingSize);
    char id[40];
    for (int i = 0; i < kRingSize; ++i) {
      const Spec& s = specs[i % specs.size()];
      events::Event e;
      e.schema_version = "1.4.0";
      std::snprintf(id, sizeof id, "%032x", 0x5eed0000u + static_cast<unsigned>(i));
      e.event_id = id;
      e.timestamp = base::Time::FromUnix(1765000000 + i / 3, (i % 3) * 1000);
      e.session_id = "session-" + std::to_string(i % 37);
      e.principal = i % 50 == 0 ? "unauthenticated" : "agent-" + std::to_string(i % 7);
      e.action_type = s.action;
      e.target = s.target;
      e.request_summary = "summary of request " + std::to_string(i);
      if (!s.classes.empty()) e.data_classes = s.classes;
      e.trifecta_armed = s.armed;
      if (s.armed) e.trifecta_legs = {"private_data", "untrusted_content"};
      e.decision = s.decision;
      e.rule_id = s.rule;
      if (std::string_view(s.decision) == "redact") {
        e.redactions = {events::Redaction{"body", "pii.phone", 1}};
      }
      if (std::string_view(s.decision) != "allow") e.owasp_categories = {"LLM02", "LLM06"};
      e.escalated = std::string_view(s.decision) == "escalate";
      if (i % 11 == 0) {
        e.mode = "observe";
        e.would_be = e.decision;
        e.decision = "allow";
      }
      e.latency_ms = (i % 13 == 0) ? 0 : 0.2 + (i % 97) * 0.05;
      e.policy_version = 3;
      out.push_back(std::move(e));
    }
    return out;
  }();
  return ring;
}

std::size_t Touch(const std::string& s) { return s.size() + (s.empty() ? 0 : s[0]); }
std::size_t Touch(const json::List<std::string>& l) {
  std::size_t n = 0;
  for (const std::string& s : l) n += Touch(s);
  return n;
}

// ---- the risk graph ----

void BM_RiskGraphBuildAndAccessView(benchmark::State& state) {
  const std::vector<events::Event>& ring = Ring();
  const std::vector<riskgraph::OpenExploit> exploits = {{"x1", "t", "http_post"},
                                                        {"x2", "t", "unseen/target"}};
  const riskgraph::Grants grants = {{"agent-0", {"read_file", "mcp__*"}},
                                    {"agent-1", {"*"}},
                                    {"idle", {"a/*"}}};
  for (auto _ : state) {
    riskgraph::Graph g = riskgraph::Build(ring, exploits, grants);
    riskgraph::AccessView v = g.AccessView();
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_RiskGraphBuildAndAccessView);

// What Build reads: principal, target, action type, decision, data classes.
void BM_PassRiskGraphFields(benchmark::State& state) {
  const std::vector<events::Event>& ring = Ring();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const events::Event& e : ring) {
      n += Touch(e.principal) + Touch(e.target) + Touch(e.action_type) + Touch(e.decision) +
           Touch(e.data_classes);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_PassRiskGraphFields);

// ---- the compliance report ----

void BM_ComplianceGenerate(benchmark::State& state) {
  const std::vector<events::Event>& ring = Ring();
  const std::vector<compliance::OpenExploit> exploits = {
      {"x1", "exfiltration through http_post", "exfiltration", {"LLM02"}}};
  for (auto _ : state) {
    compliance::Report r = compliance::Generate(ring, exploits);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_ComplianceGenerate);

// What Generate reads: timestamp, decision, action type, flags, mode, would-be decision,
// redactions, principal, latency, rule id, session id, OWASP categories.
void BM_PassComplianceFields(benchmark::State& state) {
  const std::vector<events::Event>& ring = Ring();
  for (auto _ : state) {
    std::size_t n = 0;
    double ms = 0;
    std::int64_t t = 0;
    for (const events::Event& e : ring) {
      t += e.timestamp.Unix() + e.timestamp.Nanosecond();
      n += Touch(e.decision) + Touch(e.action_type) + Touch(e.mode) + Touch(e.would_be) +
           Touch(e.principal) + Touch(e.rule_id) + Touch(e.session_id) +
           Touch(e.owasp_categories) + e.redactions.size() + e.fail_closed + e.escalated +
           e.trifecta_armed;
      ms += e.latency_ms;
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(ms);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_PassComplianceFields);

// ---- the session roster ----

// The route hands the roster the ring's copy that every view starts from; the roster reads it.
void BM_SessionRoster(benchmark::State& state) {
  const std::vector<events::Event>& ring = Ring();
  for (auto _ : state) {
    std::vector<control::SessionSummary> roster = control::sessionRoster(ring);
    benchmark::DoNotOptimize(roster);
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_SessionRoster);

// What the roster reads: session id, principal, timestamp, decision, armed flag and legs.
void BM_PassSessionFields(benchmark::State& state) {
  const std::vector<events::Event>& ring = Ring();
  for (auto _ : state) {
    std::size_t n = 0;
    std::int64_t t = 0;
    for (const events::Event& e : ring) {
      t += e.timestamp.Unix() + e.timestamp.Nanosecond();
      n += Touch(e.session_id) + Touch(e.principal) + Touch(e.decision) + e.trifecta_armed +
           Touch(e.trifecta_legs);
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_PassSessionFields);

}  // namespace

BENCHMARK_MAIN();
