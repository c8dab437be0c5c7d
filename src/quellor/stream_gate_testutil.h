// stream_gate_testutil.h: the harness of the stream gate tests: a data plane with a recording
// sink, a policy and optionally a vault, and a runner of either gate over fixed bytes.
#ifndef KORVANE_QUELLOR_STREAM_GATE_TESTUTIL_H_
#define KORVANE_QUELLOR_STREAM_GATE_TESTUTIL_H_

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloaking/vault.h"
#include "policy/engine.h"
#include "quellor/gate_testutil.h"
#include "quellor/sse_testutil.h"
#include "quellor/stream_gates.h"

namespace korvane::quellor::testutil {

// Denies delete_repo, escalates wire_money, allows everything else.
inline constexpr const char* kStreamPolicy = R"(id: stream-pol
default_decision: allow
rules:
  - id: no-delete
    when: {targets: [delete_repo]}
    decision: deny
    reason: destructive
  - id: hold-money
    when: {targets: [wire_money]}
    decision: escalate
    reason: needs a human
)";

// The vault secrets of the harness.
inline constexpr const char* kSecretKey = "sk-live-4242-abcd";
inline constexpr const char* kSecretMail = "alice.ops@example.com";

struct GateOutcome {
  memorySink out;
  std::vector<events::Event> events;
};

class StreamGateHarness {
 public:
  StreamGateHarness() {
    auto v = cloaking::Vault::Open("", dir_.path() + "/key");
    EXPECT_TRUE(v.has_value());
    if (v) vault_ = std::shared_ptr<cloaking::Vault>(std::move(*v));
    EXPECT_TRUE(vault_->Add("api", kSecretKey).has_value());
    EXPECT_TRUE(vault_->Add("mail", kSecretMail).has_value());
    auto e = policy::Parse(kStreamPolicy);
    EXPECT_TRUE(e.has_value());
    if (e) engine_ = *e;
  }

  // Run gates `bytes` ("anthropic" or "openai") handed over in pieces of `piece` bytes.
  GateOutcome Run(const std::string& format, const std::string& bytes, bool withVault = false,
                  int status = 200, std::size_t piece = 0) {
    auto sink = std::make_shared<RecordingSink>();
    auto q = NewTestQ(sink, log_.logger, [&](Config& c) {
      if (withVault) c.Cloak = vault_;
      c.DisableInjectionScan = true;
    });
    gateCtx ctx;
    ctx.principal = "agent-1";
    ctx.sessionID = "s1";
    ctx.traceID = "t1";
    GateOutcome got;
    RunCoroutine([&]() -> boost::asio::awaitable<void> {
      if (format == "anthropic") {
        co_await streamAnthropic(*q, got.out, net::Cancellation(), PiecesOf(bytes, piece), ctx,
                                 engine_, "claude-x", status);
      } else {
        co_await streamOpenAI(*q, got.out, net::Cancellation(), PiecesOf(bytes, piece), ctx,
                              engine_, "gpt-x", status);
      }
    });
    got.events = sink->Events();
    return got;
  }

  policy::EnginePtr engine() const { return engine_; }
  std::shared_ptr<cloaking::Vault> vault() const { return vault_; }

 private:
  TempDir dir_;
  CapturedLog log_;
  std::shared_ptr<cloaking::Vault> vault_;
  policy::EnginePtr engine_;
};

// The decision, target and reason of each event, one line each, for whole-list comparisons.
inline std::vector<std::string> EventLines(const std::vector<events::Event>& events) {
  std::vector<std::string> out;
  for (const events::Event& e : events) {
    out.push_back(e.action_type + " " + e.target + " " + e.decision + " " + e.decision_reason);
  }
  return out;
}

}  // namespace korvane::quellor::testutil

#endif  // KORVANE_QUELLOR_STREAM_GATE_TESTUTIL_H_
