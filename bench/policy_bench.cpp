// Policy evaluation throughput: the Recommended baseline and a 500-rule policy, on an action that
// matches no rule (so every rule is tried before the default decides), from one and eight threads.
#include <benchmark/benchmark.h>

#include <string>

#include "plainpolicy/plainpolicy.h"
#include "policy/engine.h"

namespace {

using korvane::policy::Action;
using korvane::policy::EnginePtr;

EnginePtr BaselineEngine() {
  korvane::policy::Policy p;
  p.version = "1.0";
  p.id = "korvane-recommended";
  p.name = "Korvane Recommended baseline";
  p.default_decision = "allow";
  p.on_error = "deny";
  // The recommended controls are merged into an otherwise empty allow-by-default policy. A build
  // failure becomes a null engine, which Run reports as a benchmark error.
  auto e = korvane::policy::NewEngine(
      korvane::plainpolicy::MergeControls(p, korvane::plainpolicy::Recommended()));
  return e ? *e : nullptr;
}

// 500 hand-written rules of the usual shapes: literal targets, prefix globs, general globs,
// principals, data classes and attributes.
EnginePtr LargeEngine() {
  korvane::policy::Policy p;
  p.id = "large";
  p.default_decision = "allow";
  for (int i = 0; i < 500; ++i) {
    korvane::policy::Rule r;
    r.id = "r" + std::to_string(i);
    // Since 3 and 5 share no factor, each of the five rule shapes below occurs with both
    // decisions: rule 0 is a literal target that denies, rule 5 one that escalates.
    r.decision = i % 3 == 0 ? "deny" : "escalate";
    switch (i % 5) {
      case 0:
        r.when.targets = {"tool-" + std::to_string(i)};
        break;
      case 1:
        r.when.action_types = {"tool_call"};
        r.when.targets = {"svc-" + std::to_string(i) + "-*"};
        break;
      case 2:
        r.when.targets = {"mcp__*__op" + std::to_string(i) + "*"};
        break;
      case 3:
        // Yields agent-3, agent-8, agent-13 and so on, so the agent-7 of TypicalAction is not
        // among them; its data class differs from pii.ssn as well.
        r.when.principals = {"agent-" + std::to_string(i)};
        r.when.data_classes_any = {"pii.ssn"};
        break;
      case 4:
        r.when.action_types = {"tool_call", "mcp_call"};
        r.when.attributes["egress.url_host"] = {"*.host" + std::to_string(i) + ".example"};
        break;
    }
    p.rules.push_back(std::move(r));
  }
  auto e = korvane::policy::NewEngine(std::move(p));
  return e ? *e : nullptr;
}

// Chosen to miss each rule shape of LargeEngine. A change to the target, principal or host here
// must keep it that way, or the 500-rule figure no longer covers the full walk.
Action TypicalAction() {
  Action a;
  a.type = "tool_call";
  a.target = "read_file";
  a.principal = "agent-7";
  a.data_classes = {"pii.email"};
  a.injection_score = 0.1;
  a.attributes["egress.url_host"] = "api.example.com";
  a.attributes["url.scheme"] = "https";
  return a;
}

void Run(benchmark::State& state, const EnginePtr& engine) {
  if (!engine) {
    state.SkipWithError("engine did not build");
    return;
  }
  // Built before the loop and once per thread, so the timing covers evaluation alone while the
  // threads share just the engine.
  const Action action = TypicalAction();
  for (auto _ : state) {
    korvane::policy::Result r = engine->Evaluate(action);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateBaseline(benchmark::State& state) {
  // A function-local static is built once even when eight threads arrive together, and is reused
  // when the library calls the function again to settle the iteration count.
  static const EnginePtr engine = BaselineEngine();
  Run(state, engine);
}
// Real time bases the rate on the wall clock, so the figures for one and eight threads show how
// evaluation scales.
BENCHMARK(BM_EvaluateBaseline)->Threads(1)->Threads(8)->UseRealTime();

void BM_Evaluate500Rules(benchmark::State& state) {
  static const EnginePtr engine = LargeEngine();
  Run(state, engine);
}
BENCHMARK(BM_Evaluate500Rules)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
