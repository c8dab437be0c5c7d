// Simulation cost: Replay of a full recent-events ring (2000 events) against the Recommended
// baseline, next to 2000 plain Evaluate calls of the same actions built beforehand. The gap is what
// rebuilding each action from its event and recording its diff adds to the engine's own work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "events/event.h"
#include "plainpolicy/plainpolicy.h"
#include "policy/engine.h"
#include "replay/replay.h"

namespace {

using namespace korvane;

constexpr int kRingSize = 2000;

policy::EnginePtr BaselineEngine() {
  policy::Policy p;
  p.version = "1.0";
  p.id = "korvane-recommended";
  p.name = "Korvane Recommended baseline";
  p.default_decision = "allow";
  p.on_error = "deny";
  auto e = policy::NewEngine(plainpolicy::MergeControls(p, plainpolicy::Recommended()));
  return e ? *e : nullptr;
}

// A ring as the data plane fills it: model calls, tool and MCP calls (some carrying personal data,
// some irreversible), retrievals with injection scores, navigation and operator evidence, with ids
// of the node's length.
std::vector<events::Event> Ring() {
  struct Spec {
    const char* action;
    const char* target;
    const char* decision;
    std::vector<std::string> classes;
    double injection;
    bool armed;
  };
  const std::vector<Spec> specs = {
      {"model_call", "claude-sonnet-4-5", "allow", {}, 0.02, false},
      {"tool_call", "read_file", "allow", {}, 0, false},
      {"tool_call", "send-email", "escalate", {"pii.email"}, 0, false},
      {"mcp_call", "mcp__github__delete_repo", "escalate", {}, 0, false},
      {"tool_call", "http_post", "deny", {"pii.ssn", "pii.email"}, 0, false},
      {"retrieval", "https://docs.example.com/guide", "escalate", {}, 0.85, true},
      {"navigate", "https://news.example.org/?q=1", "allow", {}, 0, true},
      {"mcp_call", "mcp__jira__create_issue", "allow", {}, 0.1, false},
      {"model_call", "gpt-4o", "redact", {"pii.phone"}, 0, false},
      {"policy_change", "policy", "allow", {}, 0, false},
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
    std::snprintf(id, sizeof id, "%032x", 0x7ace0000u + static_cast<unsigned>(i / 4));
    e.trace_id = id;
    e.session_id = "session-" + std::to_string(i % 17);
    e.principal = "agent-" + std::to_string(i % 5);
    e.action_type = s.action;
    e.target = s.target;
    e.request_summary = "summary of request " + std::to_string(i);
    if (!s.classes.empty()) e.data_classes = s.classes;
    e.injection_score = s.injection;
    e.trifecta_armed = s.armed;
    if (s.armed) e.trifecta_legs = {"private_data", "untrusted_content"};
    e.decision = s.decision;
    e.policy_version = 3;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_Replay(benchmark::State& state) {
  static const policy::EnginePtr engine = BaselineEngine();
  static const std::vector<events::Event> ring = Ring();
  if (!engine) {
    state.SkipWithError("engine did not build");
    return;
  }
  for (auto _ : state) {
    replay::Result r = replay::Replay(ring, engine, "candidate");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_Replay);

void BM_EvaluateSameActions(benchmark::State& state) {
  static const policy::EnginePtr engine = BaselineEngine();
  if (!engine) {
    state.SkipWithError("engine did not build");
    return;
  }
  std::vector<policy::Action> actions;
  for (const events::Event& e : Ring()) actions.push_back(replay::RecordedAction(e));
  for (auto _ : state) {
    for (const policy::Action& a : actions) {
      policy::Result r = engine->Evaluate(a);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRingSize);
}
BENCHMARK(BM_EvaluateSameActions);

}  // namespace

BENCHMARK_MAIN();
