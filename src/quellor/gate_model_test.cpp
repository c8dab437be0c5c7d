/*
 * Drives modelGate, gateOpenAI, gateAnthropic and gateModelResponse with hand-written model
 * answers and compares the bytes they send with exact expected strings. The fixture builds a
 * Quellor whose event sink and taint store write to one shared journal, so a test can see what was
 * recorded, what was marked and in which order. Answers go in through Gate, with the caller's
 * identity from Ctx and an engine parsed from YAML. Reading the journal empties it, so the order
 * of Marks and Take calls matters. The last tests repeat the judgement through a coroutine,
 * through the audit log and PostgreSQL, and through Node clients.
 */
#include "quellor/gates.h"

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auditlog/hash_chain.h"
#include "base/ids.h"
#include "cloaking/vault.h"
#include "db/postgres.h"
#include "events/postgres_sink.h"
#include "events/sink.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "events/event.h"
#include "policy/engine.h"
#include "policy/manifest.h"
#include "quellor/evaluate.h"
#include "quellor/gate_testutil.h"
#include "quellor/reply.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {
namespace {

namespace asio = boost::asio;

// The order of emits and taint marks, to show that marks follow every judgement.
struct Journal {
  // Guards entries, because the sink and the taint store both append here and neither has a lock
  // of its own around the journal.
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  // Moving out of the vector leaves it empty, so each call returns what was added since the
  // previous one. A second Take in a row gives an empty list.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::move(entries);
  }
};

// Recording sink that also leaves a line in the journal for each event. The line is written before
// the base class is asked, so it is there even when the base class returns an error.
class JournalSink : public testutil::RecordingSink {
 public:
  explicit JournalSink(Journal& j) : journal_(j) {}
  base::Status Emit(const events::Event& e) override {
    journal_.Add("emit " + e.target);
    return testutil::RecordingSink::Emit(e);
  }

 private:
  // Held by reference, so the journal must outlive the sink.
  Journal& journal_;
};

// A taint store that writes every mark into the journal before keeping it in memory.
class JournalStore : public trifecta::Store {
 public:
  // The real state lives in an in-memory store built with default settings; this class adds just
  // the journal line on Mark.
  explicit JournalStore(Journal& j) : journal_(j), mem_(trifecta::NewMemStore({})) {}
  // Clear and Get are forwarded without a journal line, so a test that counts entries does not see
  // reads or resets.
  void Clear(const std::string& key) override { mem_->Clear(key); }
  trifecta::State Get(std::string key) override { return mem_->Get(std::move(key)); }
  trifecta::State Mark(const std::string& key, const trifecta::Leg& leg,
                       const trifecta::LegMark& mark) override {
    // The line holds the target and not the leg. Marks of two legs for one target would therefore
    // show up as two equal entries.
    journal_.Add("mark " + mark.Target);
    return mem_->Mark(key, leg, mark);
  }

 private:
  Journal& journal_;
  std::shared_ptr<trifecta::Store> mem_;
};

// Parses a policy for a test. A parse error is reported with EXPECT, which does not stop the test,
// and null is returned. The gate then runs without an engine of the context's own, so later
// mismatches in the same test can stem from the YAML.
policy::EnginePtr Engine(const std::string& yaml) {
  auto e = policy::Parse(yaml);
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// Denies delete_repo, escalates wire_money, redacts post_note, allows the rest.
const char* kPolicy = R"(id: gate-pol
default_decision: allow
rules:
  - id: no-delete
    when: {targets: [delete_repo]}
    decision: deny
    reason: destructive
    owasp: [AAI-3]
  - id: hold-money
    when: {targets: [wire_money]}
    decision: escalate
    reason: needs a human
  - id: scrub-notes
    when: {targets: [post_note]}
    decision: redact
    reason: scrub
    redact_classes: [pii.email]
)";

// Builds one element of tool_calls by pasting the pieces together, with no escaping. args goes in
// as raw JSON: the text "{}" with its quotes gives the string that OpenAI uses, while {"a":1}
// gives an object, which is how the malformed cases are made.
std::string OpenAICall(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"id":")" + id + R"(","type":"function","function":{"name":")" + name +
         R"(","arguments":)" + args + "}}";
}

// Wraps one or more comma-joined calls in a whole answer. extra lands just before the last brace,
// so it must start with a comma. The keys are not in sorted order here, while a rewritten answer
// is expected sorted, so a rewrite is visible in the bytes.
std::string OpenAIAnswer(const std::string& calls, const std::string& extra = "") {
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
         calls + R"(]},"finish_reason":"tool_calls"}])" + extra + "}";
}

// Shared setup for the gate tests. GoogleTest makes a new fixture object for each test, so
// journal, taint state and recorded events do not carry over from one test to the next, though
// they do build up across the cases inside one test.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    store_ = std::make_shared<JournalStore>(journal_);
    trifecta::Config tc;
    // With this setting an allowed read_file gets an egress mark although it is an ordinary tool.
    // The tests use such a mark as the sign that a call was kept.
    tc.EgressTools = {"*"};
    tracker_ = std::make_shared<trifecta::Tracker>(store_, tc);
    sink_ = std::make_shared<JournalSink>(journal_);
  }
  // Makes a Quellor on the fixture's sink, log and tracker. tweak runs last, so it can override
  // what is set here. It is tested first because calling an empty std::function throws.
  std::shared_ptr<Quellor> NewQ(const std::function<void(Config&)>& tweak = nullptr) {
    return testutil::NewTestQ(sink_, log_.logger, [&](Config& cfg) {
      cfg.Trifecta = tracker_;
      cfg.TenantID = "tenant-a";
      if (tweak) tweak(cfg);
    });
  }
  // Fixed identity that the event checks compare against. The target is the model name, and it
  // turns up as the event target when a whole answer is refused instead of one call. A null engine
  // makes the gate use the one set on the Quellor.
  gateCtx Ctx(policy::EnginePtr eng) {
    gateCtx ctx;
    ctx.principal = "agent-1";
    ctx.traceID = "trace-1";
    ctx.sessionID = "sess-1";
    ctx.tenantID = "tenant-a";
    ctx.target = "gpt-4o";
    ctx.eng = std::move(eng);
    return ctx;
  }
  // Runs one answer through the gate and returns the bytes that would go to the agent. With mp
  // left null the manifest plays no part and the policy engine alone decides.
  std::string Gate(const Quellor& q, std::string_view format, const std::string& answer,
                   policy::EnginePtr eng, std::shared_ptr<const policy::ManifestPolicy> mp = nullptr) {
    gateCtx ctx = Ctx(std::move(eng));
    ctx.mp = std::move(mp);
    return modelGate(q, format, answer, std::move(ctx));
  }
  // Returns the marked targets in order and drops the emit lines. It drains the whole journal, so
  // a test that needs the order of emits and marks has to call Take before this.
  std::vector<std::string> Marks() {
    std::vector<std::string> marks;
    for (const std::string& e : journal_.Take()) {
      // rfind with position 0 matches just at the start, so it works as a prefix test. The prefix
      // is five characters long: "mark read_file" becomes "read_file".
      if (e.rfind("mark ", 0) == 0) marks.push_back(e.substr(5));
    }
    return marks;
  }

  // Declared before the store and the sink, which hold references to it. Members are destroyed in
  // reverse order, so the journal goes last.
  Journal journal_;
  std::shared_ptr<JournalStore> store_;
  std::shared_ptr<trifecta::Tracker> tracker_;
  std::shared_ptr<JournalSink> sink_;
  testutil::CapturedLog log_;
};

// Answers without calls (and shapes the gate does not read) go out byte for byte, unrecorded.
TEST_F(GateTest, PassThroughKeepsTheBytes) {
  auto q = NewQ();
  auto eng = Engine(kPolicy);
  struct Case {
    std::string format;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"openai",
       "{ \"choices\": [ {\"message\": {\"role\":\"assistant\",\"content\":\"a < b & 1.50\"},"
       "\"finish_reason\":\"stop\"} ], \"usage\": {\"total_tokens\": 1.50e1} }"},
      {"openai", R"({"choices":[{"message":"not an object"},{"index":1}]})"},
      {"openai", "null"},
      {"openai", R"({"error":{"message":"rate limited"}})"},
      {"openai", R"({"choices":{"not":"an array"}})"},
      {"anthropic",
       R"({"type":"message","content":[{"type":"text","text":"hi \u003c there"}],"stop_reason":"end_turn"})"},
      {"anthropic", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
      {"anthropic", "  null  "},
      {"anthropic", R"({"type":"message","content":"plain"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(Gate(*q, c.format, c.answer, eng), c.answer);
  }
  // Even the rows with odd shapes leave no event, which separates them from the malformed answers
  // in StructuralFaults.
  EXPECT_TRUE(sink_->Events().empty());
  EXPECT_TRUE(Marks().empty());
}

// Two calls, one allowed and one denied: the allowed one stays, content and finish_reason are
// untouched, both are recorded, only the allowed one is marked, and only after both are judged.
TEST_F(GateTest, AllowedAndDeniedCallsSideBySide) {
  auto q = NewQ();
  // The usage part holds a number with a trailing zero and characters that the writer escapes, to
  // show what a rewrite does to data that has nothing to do with the calls.
  std::string answer = OpenAIAnswer(
      OpenAICall("call_a", "read_file", R"("{\"path\":\"/tmp/x\"}")") + "," +
          OpenAICall("call_b", "delete_repo", R"("{\"repo\":\"core\"}")"),
      R"(,"usage":{"prompt_tokens":10,"cost":1.50,"note":"<&>"})");
  std::string out = Gate(*q, "openai", answer, Engine(kPolicy));
  EXPECT_EQ(out,
            R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,)"
            R"("role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"/tmp/x\"}",)"
            R"("name":"read_file"},"id":"call_a","type":"function"}]}}],"created":1700000000,)"
            R"("id":"chatcmpl-1","model":"gpt-4o","object":"chat.completion","usage":{"cost":1.5,)"
            R"("note":"\u003c\u0026\u003e","prompt_tokens":10}})");
  std::vector<std::string> order = journal_.Take();
  // If marking were done inside the judging loop, "mark read_file" would come second. A call's
  // taint would then count against the next call of the same answer.
  EXPECT_EQ(order, (std::vector<std::string>{"emit read_file", "emit delete_repo", "mark read_file"}));

  std::vector<events::Event> evs = sink_->Events();
  // ASSERT and not EXPECT, because the next line indexes the second element.
  ASSERT_EQ(evs.size(), 2u);
  const events::Event& denied = evs[1];
  EXPECT_EQ(denied.schema_version, "1.4.0");
  EXPECT_FALSE(denied.event_id.empty());
  EXPECT_EQ(denied.timestamp, testutil::FixedNow());
  EXPECT_EQ(denied.trace_id, "trace-1");
  EXPECT_EQ(denied.session_id, "sess-1");
  EXPECT_EQ(denied.tenant_id, "tenant-a");
  EXPECT_EQ(denied.principal, "agent-1");
  EXPECT_EQ(denied.action_type, "tool_call");
  EXPECT_EQ(denied.target, "delete_repo");
  EXPECT_EQ(denied.decision, "deny");
  EXPECT_EQ(denied.decision_reason, "model-requested tool call: destructive");
  EXPECT_EQ(denied.policy_id, "gate-pol");
  EXPECT_EQ(denied.rule_id, "no-delete");
  EXPECT_EQ(denied.owasp_categories.items(), std::vector<std::string>{"AAI-3"});
  // The summary is built from the decoded arguments: the model sent a JSON string with escaped
  // quotes, and the gate describes {"repo":"core"}. The suffix tells these events from calls made
  // by the agent itself. The hash below covers the same decoded text, without the suffix.
  EXPECT_EQ(denied.request_summary,
            summarize("tool_call", "delete_repo", R"({"repo":"core"})") + " [model-requested]");
  EXPECT_EQ(denied.content_sha256, sha256hex(R"({"repo":"core"})"));
  // A judged call has its data classes set, whereas a malformed-answer event leaves them unset.
  EXPECT_TRUE(denied.data_classes.is_set());
  EXPECT_EQ(denied.mode, "enforce");
  EXPECT_FALSE(denied.fail_closed);
  EXPECT_TRUE(denied.correlation_id.empty());
  EXPECT_EQ(denied.request_bytes, 0);
  EXPECT_EQ(denied.latency_ms, 0);
  EXPECT_EQ(evs[0].decision, "allow");
  // With no rule matching read_file, the policy default decides and is named in place of a rule.
  EXPECT_EQ(evs[0].rule_id, "<default>");
  // The same answer through the format gate alone: the calls come back with their flags.
  modelGateResult r = gateOpenAI(*q, answer, Ctx(Engine(kPolicy)), Engine(kPolicy));
  // The result lists refused calls as well, in the order of the answer, so a reader of calls has
  // to look at neutralized before treating one as kept. args holds the decoded text and not the
  // string literal. This second run emits again, but evs above is a copy taken before it.
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].name, "read_file");
  EXPECT_EQ(r.calls[0].args, R"({"path":"/tmp/x"})");
  EXPECT_FALSE(r.calls[0].neutralized);
  EXPECT_TRUE(r.calls[1].neutralized);
}

// A message whose only call is refused gets an empty tool_calls and the notice; escalate and
// redact neutralise like deny (no hold), a default deny records no fail_closed.
TEST_F(GateTest, NeutralisedCallsLeaveTheNotice) {
  auto q = NewQ();
  // No rules at all, so the refusal comes from the default and is reported under "<default>".
  auto denyAll = Engine("id: strict\ndefault_decision: deny\nrules: []\n");
  struct Case {
    std::string tool;
    policy::EnginePtr eng;
    std::string decision;
    std::string rule;
  };
  // Escalate and redact give the same bytes as deny; the difference shows just in the event. The
  // last row has no engine, and SetEngine has not yet been called on q, so the refusal names no
  // rule.
  const std::vector<Case> cases = {
      {"delete_repo", Engine(kPolicy), "deny", "no-delete"},
      {"wire_money", Engine(kPolicy), "escalate", "hold-money"},
      {"post_note", Engine(kPolicy), "redact", "scrub-notes"},
      {"anything", denyAll, "deny", "<default>"},
      {"anything", nullptr, "deny", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.decision);
    std::string out = Gate(*q, "openai", OpenAIAnswer(OpenAICall("c1", c.tool, R"("{}")")), c.eng);
    // Null content is replaced by the notice because no call is left in the message. finish_reason
    // stays "tool_calls" even though the list is now empty; the Anthropic side changes its stop
    // reason in the same situation.
    EXPECT_EQ(out,
              R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":)"
              R"("[Korvane] the model's requested tool call was blocked by policy.","role":)"
              R"("assistant","tool_calls":[]}}],"created":1700000000,"id":"chatcmpl-1",)"
              R"("model":"gpt-4o","object":"chat.completion"})");
    std::vector<events::Event> evs = sink_->Events();
    ASSERT_FALSE(evs.empty());
    // One sink serves the whole loop and keeps earlier events, so the newest is the one that
    // belongs to this case.
    EXPECT_EQ(evs.back().decision, c.decision);
    EXPECT_EQ(evs.back().rule_id, c.rule);
    EXPECT_FALSE(evs.back().fail_closed);
    EXPECT_TRUE(Marks().empty());
  }
  // Without an engine of its own the gate takes the current one.
  q->SetEngine(Engine(kPolicy));
  EXPECT_NE(Gate(*q, "openai", OpenAIAnswer(OpenAICall("c1", "delete_repo", R"("{}")")), nullptr)
                .find("\"tool_calls\":[]"),
            std::string::npos);
  // The null engine gave an empty rule id in the loop above. Seeing no-delete now shows that the
  // engine was looked up at the time of the call.
  EXPECT_EQ(sink_->Events().back().rule_id, "no-delete");
}

// Every structural fault: a malformed-answer event, no model-requested event, the fault removed
// (or the whole answer replaced).
TEST_F(GateTest, StructuralFaults) {
  const std::string kNotice = "[Korvane] the model's requested tool call was blocked by policy.";
  struct Case {
    std::string name;
    std::string format;
    std::string answer;
    std::string actionType;  // of the malformed event
    // A usable tool name becomes the target even when the rest of the call is broken. Without one
    // a fixed placeholder is used, and for faults of the whole answer it is the model name from
    // Ctx.
    std::string target;
    std::string reason;
    std::string out;  // exact answer sent; empty: check `contains` instead
    std::string contains;
  };
  // What is left when the single call of an OpenAI answer is removed. It equals the output for a
  // call refused by policy, so the agent cannot tell the two apart; the event can.
  const std::string removed =
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":")" + kNotice +
      R"(","role":"assistant","tool_calls":[]}}],"created":1700000000,"id":"chatcmpl-1",)"
      R"("model":"gpt-4o","object":"chat.completion"})";
  const std::string openaiReplacement(kOpenAIReplacement);
  const std::string anthropicReplacement(kAnthropicReplacement);
  const std::string bad = "structurally invalid OpenAI tool call";
  const std::string badBlock = "structurally invalid Anthropic tool_use block";
  // The only call removed: the turn ends.
  const std::string blockedBlock =
      R"({"content":[{"text":"[Korvane] the requested tool call was blocked by policy.",)"
      R"("type":"text"}],"id":"msg_1","stop_reason":"end_turn","type":"message"})";
  auto anthropicWith = [](const std::string& block) {
    return R"({"type":"message","id":"msg_1","content":[)" + block + R"(],"stop_reason":"tool_use"})";
  };
  // A fault inside one call is recorded as tool_call and just that call goes. A fault in the
  // answer's own shape is recorded as model_call, mostly with the whole body replaced. The null
  // tool_calls row becomes an empty list, and its content "hi" gives way to the notice. The loose
  // text block is swapped for a text block, and its stop_reason stays "tool_use", since what was
  // removed there was not a tool_use block.
  const std::vector<Case> cases = {
      {"arguments an object", "openai", OpenAIAnswer(OpenAICall("c1", "read_file", R"({"a":1})")),
       "tool_call", "read_file", bad, removed, ""},
      {"arguments not JSON", "openai", OpenAIAnswer(OpenAICall("c1", "read_file", R"("{oops")")),
       "tool_call", "read_file", bad, removed, ""},
      {"type not function", "openai",
       OpenAIAnswer(R"({"id":"c1","type":"tool","function":{"name":"read_file","arguments":"{}"}})"),
       "tool_call", "read_file", bad, removed, ""},
      {"id missing", "openai",
       OpenAIAnswer(R"({"type":"function","function":{"name":"read_file","arguments":"{}"}})"),
       "tool_call", "read_file", bad, removed, ""},
      {"name empty", "openai", OpenAIAnswer(OpenAICall("c1", "", R"("{}")")), "tool_call",
       "malformed-model-response", bad, removed, ""},
      {"element not an object", "openai", OpenAIAnswer("42"), "tool_call",
       "malformed-model-response", bad, removed, ""},
      {"tool_calls null", "openai",
       R"({"choices":[{"message":{"role":"assistant","content":"hi","tool_calls":null},"finish_reason":"stop"}]})",
       "tool_call", "malformed-tool-call", "OpenAI tool_calls was not an array",
       R"({"choices":[{"finish_reason":"stop","message":{"content":")" + kNotice +
           R"(","role":"assistant","tool_calls":[]}}]})",
       ""},
      {"top-level tool_calls", "openai", R"({"tool_calls":[{"id":"x"}]})", "model_call", "gpt-4o",
       "unsupported OpenAI tool-call response shape", openaiReplacement, ""},
      {"not JSON", "openai", "{\"choices\":", "model_call", "gpt-4o",
       "invalid OpenAI response JSON", openaiReplacement, ""},
      {"top-level array", "openai", "[1,2]", "model_call", "gpt-4o", "invalid OpenAI response JSON",
       openaiReplacement, ""},
      {"choice not an object", "openai", R"({"choices":[7]})", "model_call", "gpt-4o",
       "invalid OpenAI choice", openaiReplacement, ""},
      {"input missing", "anthropic", anthropicWith(R"({"type":"tool_use","id":"t1","name":"read_file"})"),
       "tool_call", "read_file", badBlock, blockedBlock, ""},
      {"input null", "anthropic",
       anthropicWith(R"({"type":"tool_use","id":"t1","name":"read_file","input":null})"),
       "tool_call", "read_file", badBlock, blockedBlock, ""},
      {"tool_use id missing", "anthropic",
       anthropicWith(R"({"type":"tool_use","name":"read_file","input":{}})"), "tool_call",
       "read_file", badBlock, blockedBlock, ""},
      {"block not an object", "anthropic", anthropicWith(R"("loose text")"), "model_call", "gpt-4o",
       "invalid Anthropic content block",
       R"({"content":[{"text":"[Korvane] malformed model response was blocked.","type":"text"}],)"
       R"("id":"msg_1","stop_reason":"tool_use","type":"message"})",
       ""},
      {"tool_use without content array", "anthropic", R"({"type":"tool_use","name":"x"})",
       "model_call", "gpt-4o", "unsupported Anthropic tool-use response shape",
       anthropicReplacement, ""},
      {"not JSON", "anthropic", "<html>", "model_call", "gpt-4o",
       "invalid Anthropic response JSON", anthropicReplacement, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " (" + c.format + ")");
    // A new sink for each case, so that the count of one below is exact and does not include
    // events of earlier rows.
    auto sink = std::make_shared<testutil::RecordingSink>();
    auto q = testutil::NewTestQ(sink, log_.logger);
    std::string out = Gate(*q, c.format, c.answer, Engine(kPolicy));
    EXPECT_EQ(out, c.out);
    std::vector<events::Event> evs = sink->Events();
    ASSERT_EQ(evs.size(), 1u) << "exactly the malformed-answer event";
    const events::Event& ev = evs[0];
    EXPECT_EQ(ev.action_type, c.actionType);
    EXPECT_EQ(ev.target, c.target);
    EXPECT_EQ(ev.decision, "deny");
    // The prefix goes together with the fail_closed flag: the refusal comes from a fault in the
    // answer and not from a policy rule. read_file would have been allowed by this policy.
    EXPECT_EQ(ev.decision_reason, "fail-closed: " + c.reason);
    EXPECT_TRUE(ev.fail_closed);
    EXPECT_EQ(ev.mode, "enforce");
    EXPECT_EQ(ev.trace_id, "trace-1");
    EXPECT_EQ(ev.session_id, "sess-1");
    EXPECT_EQ(ev.tenant_id, "tenant-a");
    EXPECT_EQ(ev.principal, "agent-1");
    // A malformed call is recorded without a summary of its contents or its data classes, since it
    // was never judged.
    EXPECT_TRUE(ev.request_summary.empty());
    EXPECT_FALSE(ev.data_classes.is_set());
  }
  // The lengths of the two fixed bodies are pinned, so an edit that makes either longer or shorter
  // fails here and has to be made on purpose.
  EXPECT_EQ(kOpenAIReplacement.size(), 129u);
  EXPECT_EQ(kAnthropicReplacement.size(), 128u);
}

// A repeated key anywhere makes the answer one that does not decode; keys match exactly as
// written (after escapes), so keys differing in case are two keys.
TEST_F(GateTest, RepeatedKeyFailsClosed) {
  struct Case {
    std::string format;
    std::string answer;
    std::string out;
  };
  const std::string benign = OpenAIAnswer(OpenAICall("c1", "read_file", R"("{}")"));
  const std::vector<Case> cases = {
      {"openai",
       R"({"choices":[{"message":{"role":"assistant","content":"hi"},"message":{"tool_calls":[]}}]})",
       std::string(kOpenAIReplacement)},
      {"openai", R"({"choices":[],"\u0063hoices":[{"message":{"tool_calls":[{}]}}]})",
       std::string(kOpenAIReplacement)},
      {"openai", R"({"x":{"a":1,"a":2},"choices":[]})", std::string(kOpenAIReplacement)},
      {"anthropic",
       R"({"type":"message","content":[{"type":"text","text":"a","text":"b"}]})",
       std::string(kAnthropicReplacement)},
      {"anthropic", R"({"type":"message","content":[],"Content":[1]})",
       R"({"type":"message","content":[],"Content":[1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto sink = std::make_shared<testutil::RecordingSink>();
    auto q = testutil::NewTestQ(sink, log_.logger);
    EXPECT_EQ(Gate(*q, c.format, c.answer, Engine(kPolicy)), c.out);
    // Whether an event is expected follows from the row itself: a changed answer must have left
    // one, an unchanged one none.
    bool replaced = c.out != c.answer;
    ASSERT_EQ(sink->Events().size(), replaced ? 1u : 0u);
    if (replaced) {
      EXPECT_EQ(sink->Events()[0].decision_reason,
                c.format == "openai" ? "fail-closed: invalid OpenAI response JSON"
                                     : "fail-closed: invalid Anthropic response JSON");
    }
  }
}

// A legacy function_call is judged like a tool call: a refused one is removed with the notice, an
// allowed one is kept and marked, a malformed one is recorded and removed, null is absent.
TEST_F(GateTest, LegacyFunctionCallIsJudged) {
  // extra is put inside the message, right after function_call, so tool_calls can be added beside
  // it. It has to start with a comma.
  auto legacy = [](const std::string& fc, const std::string& extra = "") {
    return R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"function_call":)" +
           fc + extra + R"(},"finish_reason":"function_call"}]})";
  };
  const std::string kNotice = "[Korvane] the model's requested tool call was blocked by policy.";
  // The function_call key is removed, not emptied, and no tool_calls key is added. finish_reason
  // keeps its old value.
  const std::string noticeOnly =
      R"({"choices":[{"finish_reason":"function_call","index":0,"message":{"content":")" + kNotice +
      R"(","role":"assistant"}}]})";
  struct Case {
    std::string name;
    std::string answer;
    std::string out;
    std::vector<std::string> decisions;  // of the recorded events, in order
    std::vector<std::string> marks;
  };
  // The allowed and null rows expect the input itself, so nothing was rewritten. In the last row
  // the events come as allow, then deny, although function_call is written first: tool_calls are
  // judged before it. One call is left there, so content stays null and no notice appears.
  const std::vector<Case> cases = {
      {"denied", legacy(R"({"name":"delete_repo","arguments":"{\"repo\":\"core\"}"})"), noticeOnly,
       {"deny"}, {}},
      {"allowed", legacy(R"({"name":"read_file","arguments":"{}"})"),
       legacy(R"({"name":"read_file","arguments":"{}"})"), {"allow"}, {"read_file"}},
      {"arguments not JSON", legacy(R"({"name":"read_file","arguments":"{"})"), noticeOnly,
       {"deny"}, {}},
      {"name missing", legacy(R"({"arguments":"{}"})"), noticeOnly, {"deny"}, {}},
      {"null", legacy("null"), legacy("null"), {}, {}},
      {"denied beside an allowed tool call",
       legacy(R"({"name":"delete_repo","arguments":"{}"})",
              R"(,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}}])"),
       R"({"choices":[{"finish_reason":"function_call","index":0,"message":{"content":null,)"
       R"("role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"read_file"},)"
       R"("id":"c1","type":"function"}]}}]})",
       {"allow", "deny"}, {"read_file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testutil::RecordingSink>();
    // A fresh session store per case: a leg already set is not marked again.
    trifecta::Config tc;
    tc.EgressTools = {"*"};
    // The new store writes to the fixture's journal, so Marks still sees what this case marked.
    auto tracker = std::make_shared<trifecta::Tracker>(std::make_shared<JournalStore>(journal_), tc);
    auto q = testutil::NewTestQ(sink, log_.logger, [&](Config& cfg) { cfg.Trifecta = tracker; });
    EXPECT_EQ(Gate(*q, "openai", c.answer, Engine(kPolicy)), c.out);
    std::vector<std::string> decisions;
    for (const events::Event& ev : sink->Events()) decisions.push_back(ev.decision);
    EXPECT_EQ(decisions, c.decisions);
    // This also empties the journal, so the next row starts without leftovers.
    EXPECT_EQ(Marks(), c.marks);
  }
  // The malformed one is recorded as such; the refused one as a model-requested call.
  auto sink = std::make_shared<testutil::RecordingSink>();
  auto q = testutil::NewTestQ(sink, log_.logger);
  // The arguments are the number 7 where a string is needed. The name is still readable and
  // becomes the event's target.
  Gate(*q, "openai", legacy(R"({"name":"read_file","arguments":7})"), Engine(kPolicy));
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].target, "read_file");
  EXPECT_EQ(sink->Events()[0].decision_reason, "fail-closed: structurally invalid OpenAI tool call");
  modelGateResult r = gateOpenAI(*q, legacy(R"({"name":"read_file","arguments":"{}"})"),
                                 Ctx(Engine(kPolicy)), Engine(kPolicy));
  // A legacy call comes back in the same list as the entries of tool_calls, with the same flag, so
  // a user of the result needs no separate path for it.
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].name, "read_file");
  EXPECT_FALSE(r.calls[0].neutralized);
}

// Anthropic: allowed and refused tool_use blocks side by side; input is judged as its sorted
// compact JSON; stop_reason stays while a call is left.
TEST_F(GateTest, AnthropicToolUse) {
  auto q = NewQ();
  // Anthropic sends input as an object and not as a string, so there is no original text of the
  // arguments to judge and the gate has to produce one.
  std::string answer =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"ok"},)"
      R"({"type":"tool_use","id":"t1","name":"read_file","input":{"z":1.50,"a":"x"}},)"
      R"({"type":"tool_use","id":"t2","name":"delete_repo","input":{"repo":"core"}}],)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":3}})";
  // The refused block is replaced in place by a text block, so content keeps its three elements
  // and their order. OpenAI's list, by contrast, gets shorter.
  EXPECT_EQ(Gate(*q, "anthropic", answer, Engine(kPolicy)),
            R"({"content":[{"text":"ok","type":"text"},{"id":"t1","input":{"a":"x","z":1.5},)"
            R"("name":"read_file","type":"tool_use"},{"text":"[Korvane] the requested tool call )"
            R"(was blocked by policy.","type":"text"}],"id":"msg_1","role":"assistant",)"
            R"("stop_reason":"tool_use","type":"message","usage":{"input_tokens":3}})");
  // Read before the second run below, so the list belongs to this run alone.
  EXPECT_EQ(Marks(), std::vector<std::string>{"read_file"});
  modelGateResult r = gateAnthropic(*q, answer, Ctx(Engine(kPolicy)), Engine(kPolicy));
  ASSERT_EQ(r.calls.size(), 2u);
  // From {"z":1.50,"a":"x"} the judged text becomes {"a":"x","z":1.5}: the keys are sorted and the
  // number is written in its short form. Two inputs that differ just in key order therefore get
  // the same hash.
  EXPECT_EQ(r.calls[0].args, R"({"a":"x","z":1.5})");
  EXPECT_TRUE(r.calls[1].neutralized);
  EXPECT_EQ(sink_->Events().back().content_sha256, sha256hex(R"({"repo":"core"})"));
}

// When every tool call of a message is removed, "tool_use" becomes "end_turn": the agent loop has
// no call to run. Any other stop reason, or a call left, keeps the answer's own.
TEST_F(GateTest, AnthropicTurnEndsWhenEveryCallIsRemoved) {
  auto q = NewQ();
  const std::string blocked =
      R"({"text":"[Korvane] the requested tool call was blocked by policy.","type":"text"})";
  // stop is pasted in as raw JSON, so the caller passes the quotes too. That is what lets one row
  // use null.
  auto answer = [](const std::string& blocks, const std::string& stop) {
    return R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"ok"},)" + blocks +
           R"(],"stop_reason":)" + stop + "}";
  };
  // The same answer as it looks after a rewrite, with sorted keys: content moves to the front and
  // type to the end.
  auto sent = [&](const std::string& blocks, const std::string& stop) {
    return R"({"content":[{"text":"ok","type":"text"},)" + blocks + R"(],"id":"msg_1",)"
           R"("stop_reason":)" + stop + R"(,"type":"message"})";
  };
  const std::string drop = R"({"type":"tool_use","id":"t1","name":"delete_repo","input":{}})";
  const std::string drop2 = R"({"type":"tool_use","id":"t2","name":"delete_repo","input":{"a":1}})";
  // No input member, so this block is malformed and is removed before the policy is asked about
  // it.
  const std::string broken = R"({"type":"tool_use","id":"t3","name":"read_file"})";
  const std::string keep = R"({"type":"tool_use","id":"t4","name":"read_file","input":{}})";
  const std::string kept = R"({"id":"t4","input":{},"name":"read_file","type":"tool_use"})";
  struct Case {
    std::string name, answer, out;
  };
  // The stop reason is changed once no tool_use block is left, whether the blocks were refused or
  // malformed. With keep beside drop it stays "tool_use", because the agent still has a call to
  // run. At "max_tokens" or null it stays as the model sent it, since it did not promise a call.
  const std::vector<Case> cases = {
      {"one refused", answer(drop, R"("tool_use")"), sent(blocked, R"("end_turn")")},
      {"two refused", answer(drop + "," + drop2, R"("tool_use")"),
       sent(blocked + "," + blocked, R"("end_turn")")},
      {"refused and malformed", answer(drop + "," + broken, R"("tool_use")"),
       sent(blocked + "," + blocked, R"("end_turn")")},
      {"one left", answer(drop + "," + keep, R"("tool_use")"),
       sent(blocked + "," + kept, R"("tool_use")")},
      {"cut at max_tokens", answer(drop, R"("max_tokens")"), sent(blocked, R"("max_tokens")")},
      {"no stop reason", answer(drop, "null"), sent(blocked, "null")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Gate(*q, "anthropic", c.answer, Engine(kPolicy)), c.out) << c.name;
  }
}

// A manifest policy without a manifest for the agent refuses every call before the policy.
TEST_F(GateTest, ManifestDenialSkipsThePolicy) {
  auto q = NewQ();
  std::array<std::uint8_t, crypto::kEd25519SeedSize> seed;
  // A fixed seed gives the same key pair on each run. The key is needed just to create the
  // manifest policy; nothing is signed with it here.
  seed.fill(0x5a);
  auto key = crypto::Ed25519PrivateKey::FromSeed(seed);
  ASSERT_TRUE(key);
  // No manifest is added for agent-1, so the manifest check has nothing that permits the tool. The
  // policy alone would allow read_file, so the refusal below can come from the manifest alone.
  auto mp = policy::NewManifestPolicy(key->PublicKey());
  std::string out = Gate(*q, "anthropic",
                         R"({"type":"message","content":[{"type":"tool_use","id":"t1",)"
                         R"("name":"read_file","input":{"to":"a@b.example"}}]})",
                         Engine(kPolicy), mp);
  // The answer had no stop_reason, and none is added when its one call is removed.
  EXPECT_EQ(out,
            R"({"content":[{"text":"[Korvane] the requested tool call was blocked by policy.",)"
            R"("type":"text"}],"type":"message"})");
  std::vector<events::Event> evs = sink_->Events();
  ASSERT_EQ(evs.size(), 1u);
  const events::Event& ev = evs[0];
  // The expected reason is asked from the manifest policy itself, with the tenant and principal
  // that Ctx uses, so the test does not depend on its exact wording.
  std::string reason = mp->AuthorizeToolCall("tenant-a", "agent-1", {"read_file", {}, {}}).reason;
  EXPECT_EQ(ev.decision_reason, "manifest (model-requested tool): " + reason);
  // The event names the manifest as its policy and gives no rule, so it cannot be mistaken for a
  // decision of gate-pol.
  EXPECT_EQ(ev.policy_id, "manifest");
  EXPECT_TRUE(ev.rule_id.empty());
  EXPECT_TRUE(ev.fail_closed);
  // The input is classified even though the policy is skipped: the e-mail address in it is
  // reported. The injection score and the trifecta legs keep their unset values.
  EXPECT_EQ(ev.data_classes.items(), std::vector<std::string>{"pii.email"});
  EXPECT_EQ(ev.injection_score, 0);
  EXPECT_FALSE(ev.trifecta_legs.is_set());
  EXPECT_TRUE(ev.owasp_categories.empty());
  EXPECT_EQ(ev.request_summary,
            summarize("tool_call", "read_file", R"({"to":"a@b.example"})") + " [model-requested]");
  EXPECT_TRUE(Marks().empty());
}

// A sink that refuses the events neutralises every judged call, unless the policy fails open.
TEST_F(GateTest, FailingSink) {
  const std::string answer = OpenAIAnswer(OpenAICall("c1", "read_file", R"("{}")"));
  struct Case {
    std::string onError;
    bool kept;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"deny", false,
       "korvane: FAIL-CLOSED: model-requested tool call could not be audited: sink refused"},
      {"allow", true,
       "korvane: FAIL-OPEN: model-requested tool-call audit emit failed (sink refused) \xE2\x80\x94 "
       "response follows policy on_error=allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onError);
    auto sink = std::make_shared<testutil::RecordingSink>();
    // Makes the sink return an error on Emit. The call itself is allowed by the policy below, so
    // what happens to it depends on on_error alone.
    sink->fail = true;
    // A log of its own for each row, so that the single line expected below cannot come from the
    // other one.
    testutil::CapturedLog log;
    auto q = testutil::NewTestQ(sink, log.logger, [&](Config& cfg) { cfg.Trifecta = tracker_; });
    auto eng = Engine("id: p\ndefault_decision: allow\non_error: " + c.onError + "\nrules: []\n");
    std::string out = Gate(*q, "openai", answer, eng);
    // Kept means sent byte for byte. With "deny" the call is taken out, although the policy had
    // allowed it, because no record of it could be made.
    EXPECT_EQ(out == answer, c.kept) << out;
    // A call taken out for lack of a record is not marked either: the agent never gets to run it.
    EXPECT_EQ(Marks().size(), c.kept ? 1u : 0u);
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      // Other parts may log as well, so just the lines about model-requested calls are counted.
      if (line.find("model-requested") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
  }
}

// Vault secrets: the call is judged on what the model wrote (the e-mail secret raises its class,
// also when spelled with escapes), but the events and the answer carry the placeholder only.
TEST_F(GateTest, VaultSecretsAreScrubbedFromAnswersAndEvents) {
  testutil::TempDir dir;
  auto vault = cloaking::Vault::Open("", dir.path() + "/vault.key");
  ASSERT_TRUE(vault) << vault.error().message();
  ASSERT_TRUE((*vault)->Add("ops_mail", "ops@corp.example"));
  std::shared_ptr<cloaking::Vault> shared = std::move(*vault);
  // The vault is shared between the test and the Quellor's configuration. The fixture's tracker
  // and tenant stay in place, as this runs after them.
  auto q = NewQ([&](Config& cfg) { cfg.Cloak = shared; });
  struct Case {
    std::string name;
    std::string args;      // the JSON string literal of `arguments`
    std::string scrubbed;  // the arguments the events describe
  };
  const std::vector<Case> cases = {
      {"plain", R"("{\"to\":\"ops@corp.example\",\"body\":\"hi\"}")",
       R"({"to":"@@SECRET:ops_mail@@","body":"hi"})"},
      {"escaped", R"("{\"to\":\"ops\\u0040corp.example\",\"body\":\"hi\"}")",
       R"({"to":"@@SECRET:ops_mail@@","body":"hi"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same arguments go into one allowed and one refused call. The first shows the placeholder
    // in the answer that is sent; the second shows it in the event of a call that is removed.
    std::string answer = OpenAIAnswer(OpenAICall("c1", "send_mail", c.args) + "," +
                                      OpenAICall("c2", "delete_repo", c.args));
    std::string out = Gate(*q, "openai", answer, Engine(kPolicy));
    EXPECT_EQ(out.find("ops@corp.example"), std::string::npos) << out;
    // Catches the case where the secret stays in the answer in its escaped spelling, which the
    // search above would not find.
    EXPECT_EQ(out.find("u0040corp"), std::string::npos) << out;
    EXPECT_NE(out.find("@@SECRET:ops_mail@@"), std::string::npos) << out;
    // The placeholder is put into a JSON string that itself holds JSON, so the result must still
    // parse.
    auto parsedOut = json::Parse(out);
    ASSERT_TRUE(parsedOut) << out;
    std::vector<events::Event> evs = sink_->Events();
    ASSERT_GE(evs.size(), 2u);
    // The sink keeps the events of the earlier row, so just the last two belong to this one. The
    // size check above is needed because size() - 2 is unsigned and would wrap around for a
    // shorter list.
    for (std::size_t i = evs.size() - 2; i < evs.size(); ++i) {
      const events::Event& ev = evs[i];
      // The placeholder is not an e-mail address. The class can therefore only come from the text
      // as the model wrote it, before scrubbing.
      EXPECT_EQ(ev.data_classes.items(), std::vector<std::string>{"pii.email"});
      EXPECT_EQ(ev.request_summary.find("ops@corp"), std::string::npos) << ev.request_summary;
      EXPECT_NE(ev.request_summary.find("@@SECRET:ops_mail@@"), std::string::npos);
      // Searches the complete serialised event, so a secret in a field not checked by name is
      // found as well.
      auto line = events::MarshalEvent(ev);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->find("ops@corp"), std::string::npos);
    }
    // The hash is taken over the scrubbed arguments, so it cannot be used to confirm a guess at
    // the secret. "to" stays before "body" here: OpenAI arguments are a string and keep the
    // model's key order, unlike Anthropic input.
    EXPECT_EQ(evs.back().content_sha256, sha256hex(c.scrubbed));
  }
  // An answer passed whole (no calls) reaches the agent with the placeholder too, whatever the
  // spelling; text without a secret is untouched.
  EXPECT_EQ(Gate(*q, "anthropic",
                 R"({"type":"message","content":[{"type":"text","text":"mail ops\u0040corp.example\n"},)"
                 R"({"type":"text","text":"or ops@corp.example"}]})",
                 Engine(kPolicy)),
            R"({"type":"message","content":[{"type":"text","text":"mail @@SECRET:ops_mail@@\n"},)"
            R"({"type":"text","text":"or @@SECRET:ops_mail@@"}]})");
  // A rewrite would sort the keys and put content before type, so equality shows that an active
  // vault alone does not cause one.
  const std::string clean = R"({"type":"message","content":[{"type":"text","text":"a\nb"}]})";
  EXPECT_EQ(Gate(*q, "anthropic", clean, Engine(kPolicy)), clean);
}

// The route's gate runs the same judgement off the I/O thread and returns the bytes to send.
TEST_F(GateTest, ResponseGateOfTheRoute) {
  auto q = NewQ([](Config& cfg) {});
  // The context below carries no engine, so the gate has to take this one.
  q->SetEngine(Engine(kPolicy));
  responseGate gate = gateModelResponse(*q, "openai");
  net::Executor io(1);
  // The executor must be running before the future is read, since the test thread blocks there
  // until the coroutine has finished.
  io.Start();
  std::string answer = OpenAIAnswer(OpenAICall("c1", "delete_repo", R"("{}")"));
  std::future<std::string> out =
      asio::co_spawn(io.Get(), gate(answer, Ctx(nullptr)), asio::use_future);
  // get also rethrows an exception that left the coroutine, which would then fail the test here.
  EXPECT_NE(out.get().find(R"("tool_calls":[])"), std::string::npos);
  // Stopping comes after the result is in; stopping first could leave the coroutine unfinished and
  // the future without a value.
  io.Stop();
  io.Join();
  EXPECT_EQ(sink_->Events().back().rule_id, "no-delete");
}


// The gate's events through the node's fan-out of the audit log and PostgreSQL: one record per
// judged or malformed call, in both.
TEST_F(GateTest, EventsReachTheAuditLogAndPostgres) {
  using namespace std::chrono_literals;
  const char* dsn_env = std::getenv("KORVANE_TEST_POSTGRES_DSN");
  // A missing variable is a failure and not a skip, so this test needs a reachable database
  // wherever it runs.
  ASSERT_TRUE(dsn_env != nullptr && *dsn_env != '\0') << "KORVANE_TEST_POSTGRES_DSN is not set";
  auto admin = db::Pool::Open(dsn_env);
  ASSERT_TRUE(admin) << admin.error().message();
  // A new schema for each run keeps its rows apart from those of other runs on the same database,
  // which the exact count of three below depends on.
  const std::string schema = "korvane_gate_test_" + base::NewID();
  ASSERT_TRUE((*admin)->ExecScript("CREATE SCHEMA " + schema, 10s));
  // Sets the search path for the sink's connections, so its unqualified table names resolve inside
  // the new schema. The option is appended after a space, which fits a connection string of
  // keyword=value pairs and not a URI.
  const std::string dsn = std::string(dsn_env) + " options='-csearch_path=" + schema + "'";
  auto pg = events::NewPostgresSink(dsn);
  ASSERT_TRUE(pg) << pg.error().message();
  testutil::TempDir dir;
  const std::string log_path = dir.path() + "/audit.jsonl";
  auto audit = auditlog::Open(log_path);
  ASSERT_TRUE(audit) << audit.error().message();
  std::shared_ptr<events::Sink> pg_sink = std::move(*pg);
  std::shared_ptr<events::Sink> audit_sink = std::move(*audit);
  // The capacity of ten is above the three events of this test, so none is pushed out before the
  // check at the end.
  auto ring = events::NewRingSink(10);
  auto outer = events::NewMultiSink({audit_sink, pg_sink, ring});
  auto q = testutil::NewTestQ(outer, log_.logger, [](Config& cfg) {
    // Gives the events ids from the real generator in place of the one the test helper sets up.
    cfg.newID = base::NewID;
    cfg.TenantID = "tenant-a";
  });
  // One call for each outcome: allowed by default, refused by rule, and malformed because its
  // arguments are an object.
  std::string answer = OpenAIAnswer(
      OpenAICall("c1", "read_file", R"("{\"path\":\"/etc/hosts\"}")") + "," +
      OpenAICall("c2", "delete_repo", R"("{\"repo\":\"core\"}")") + "," +
      OpenAICall("c3", "broken", R"({"not":"a string"})"));
  std::string out = Gate(*q, "openai", answer, Engine(kPolicy));
  EXPECT_EQ(out.find("delete_repo"), std::string::npos);
  EXPECT_NE(out.find("read_file"), std::string::npos);
  // The fan-out is closed, and the close checked, before the table and the file are read, so the
  // checks look at finished output.
  ASSERT_TRUE(outer->Close());

  // Sorting by target gives a fixed order: broken, delete_repo, read_file. The admin pool does not
  // have the changed search path, so the table is named with its schema.
  auto rows = (*admin)->Query(
      "SELECT target, action_type, decision, decision_reason, fail_closed, request_summary, "
      "content_sha256, principal, tenant_id, session_id, trace_id, policy_id, rule_id "
      "FROM " + schema + ".korvane_events ORDER BY target",
      {}, 10s);
  ASSERT_TRUE(rows) << rows.error().message();
  using Row = std::vector<std::optional<std::string>>;
  auto opt = [](const char* s) { return std::optional<std::string>(s); };
  // An empty optional stands for SQL NULL, which is not the same as an empty string in these
  // comparisons.
  const std::optional<std::string> null;
  ASSERT_EQ(rows->rows.size(), 3u);
  const std::string readSummary =
      summarize("tool_call", "read_file", R"({"path":"/etc/hosts"})") + " [model-requested]";
  const std::string deleteSummary =
      summarize("tool_call", "delete_repo", R"({"repo":"core"})") + " [model-requested]";
  // The malformed call has NULL for summary, hash, policy and rule, where the in-memory event has
  // empty or unset fields. fail_closed is read as text, so it is "t" or "f".
  EXPECT_EQ(rows->rows[0],
            (Row{opt("broken"), opt("tool_call"), opt("deny"),
                 opt("fail-closed: structurally invalid OpenAI tool call"), opt("t"), null, null,
                 opt("agent-1"), opt("tenant-a"), opt("sess-1"), opt("trace-1"), null, null}));
  EXPECT_EQ(rows->rows[1],
            (Row{opt("delete_repo"), opt("tool_call"), opt("deny"),
                 opt("model-requested tool call: destructive"), opt("f"), deleteSummary,
                 sha256hex(R"({"repo":"core"})"), opt("agent-1"), opt("tenant-a"), opt("sess-1"),
                 opt("trace-1"), opt("gate-pol"), opt("no-delete")}));
  EXPECT_EQ(rows->rows[2],
            (Row{opt("read_file"), opt("tool_call"), opt("allow"),
                 opt("model-requested tool call: no rule matched; applied policy default"), opt("f"), readSummary,
                 sha256hex(R"({"path":"/etc/hosts"})"), opt("agent-1"), opt("tenant-a"),
                 opt("sess-1"), opt("trace-1"), opt("gate-pol"), opt("<default>")}));

  // The same three events, chained, in the audit log; and in the ring behind both.
  std::ifstream in(log_path);
  std::string line;
  std::vector<events::Event> logged;
  while (std::getline(in, line)) {
    auto ev = events::UnmarshalEvent(line);
    ASSERT_TRUE(ev) << line;
    logged.push_back(*ev);
  }
  ASSERT_EQ(logged.size(), 3u);
  // The log keeps the order of the calls in the answer, unlike the query above, which sorts by
  // name.
  EXPECT_EQ(logged[0].target, "read_file");
  EXPECT_EQ(logged[1].target, "delete_repo");
  EXPECT_EQ(logged[2].target, "broken");
  // The second record carries the hash that ties it to the one before it.
  EXPECT_FALSE(logged[1].prev_hash.empty());
  EXPECT_EQ(ring->Recent().size(), 3u);
  // CASCADE takes the events table along; PostgreSQL refuses to drop a schema that still has
  // objects in it.
  ASSERT_TRUE((*admin)->ExecScript("DROP SCHEMA " + schema + " CASCADE", 10s));
}

// The official clients read what the gate sends: refused calls (a legacy function call included)
// never reach the caller, the notice and the blocked text do, kept calls arrive intact; and the
// JSON-RPC refusal passes the MCP SDK's own message schema.
TEST_F(GateTest, RealClientsReadTheGatedAnswers) {
  auto q = NewQ();
  q->SetEngine(Engine(kPolicy));
  // The first choice has one call to keep and one to refuse; the second has nothing but a refused
  // legacy call. Together they cover a message that keeps its null content and one that gets the
  // notice.
  const std::string openaiAnswer =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
      OpenAICall("call_keep", "read_file", R"("{\"path\":\"/tmp/a b\"}")") + "," +
      OpenAICall("call_drop", "delete_repo", R"("{\"repo\":\"core\"}")") +
      R"(]},"finish_reason":"tool_calls","logprobs":null},)"
      R"({"index":1,"message":{"role":"assistant","content":null,"function_call":)"
      R"({"name":"delete_repo","arguments":"{\"repo\":\"core\"}"}},"finish_reason":"function_call",)"
      R"("logprobs":null}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})";
  const std::string anthropicAnswer =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
      R"("content":[{"type":"text","text":"working"},)"
      R"({"type":"tool_use","id":"toolu_keep","name":"read_file","input":{"path":"/tmp/a b"}},)"
      R"({"type":"tool_use","id":"toolu_drop","name":"delete_repo","input":{"repo":"core"}}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":7}})";
  responseGate openaiGate = gateModelResponse(*q, "openai");
  responseGate anthropicGate = gateModelResponse(*q, "anthropic");
  // Plays the upstream and the gateway in one: it picks the answer by request path and sends it
  // through the matching gate. The server is declared after the answers and gates that the handler
  // captures by reference, so it is destroyed before them.
  testutil::Loopback server([&](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    // The request body is read, up to 1 MiB, but its contents do not affect the reply.
    base::Result<std::string> body = co_await r.ReadBody(1 << 20);
    (void)body;
    bool openai = r.Path() == "/v1/chat/completions";
    std::string upstream = openai ? openaiAnswer : anthropicAnswer;
    gateCtx ctx = Ctx(nullptr);
    const responseGate& gate = openai ? openaiGate : anthropicGate;
    std::string out = co_await gate(std::move(upstream), std::move(ctx));
    w.Headers().Set("Content-Type", "application/json");
    base::Status written = co_await w.Write(out);
    (void)written;
  });

  testutil::TempDir dir;
  events::Event refused;
  refused.event_id = "ev-1";
  refused.decision = "deny";
  refused.decision_reason = "destructive";
  refused.data_classes = json::List<std::string>::Empty();
  std::string rpcFiles;
  // The ids are raw JSON text: 7 is a number, and "a-1" has its quotes as part of the value.
  for (std::string id : {"7", R"("a-1")", ""}) {
    // The length of the list so far serves as the number in the file name. It grows with each
    // pass, so the names differ, starting with rpc0.json. The paths are in single quotes because
    // they become part of a shell command.
    rpcFiles += " '" + dir.Write("rpc" + std::to_string(rpcFiles.size()) + ".json",
                                 rpcPolicyError(id, refused)) + "'";
  }
  // The script gets the server's port first and then the three files, and prints one JSON document
  // with the members openai, anthropic and rpc.
  auto [status, out] = testutil::Run("cd '" + testutil::SourceDir() +
                                     "/tests/node' && node gate_clients.mjs " +
                                     std::to_string(server.port()) + rpcFiles);
  ASSERT_EQ(status, 0) << out;
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc) << out;
  // Sorting the keys makes the comparison independent of the order in which the script writes
  // them. If a part cannot be serialised, "?" takes its place and the comparison fails with a
  // readable message.
  auto sorted = [&](std::string_view key) {
    return json::SortedJSON(*doc->root().Find(key)).value_or("?");
  };
  // In the first choice just call_keep is left, with the space in its path intact. In the second
  // the client reports function_call as null, since the key was removed, and shows the notice as
  // ordinary content.
  EXPECT_EQ(sorted("openai"),
            R"([{"content":null,"finish_reason":"tool_calls","function_call":null,"tool_calls":)"
            R"([{"arguments":"{\"path\":\"/tmp/a b\"}","id":"call_keep","name":"read_file"}]},)"
            R"({"content":"[Korvane] the model's requested tool call was blocked by policy.",)"
            R"("finish_reason":"function_call","function_call":null,"tool_calls":[]}])");
  // The client accepts the text block that stands where toolu_drop was, and stop_reason stays
  // "tool_use" because toolu_keep still has to be run.
  EXPECT_EQ(sorted("anthropic"),
            R"({"content":[{"text":"working","type":"text"},{"id":"toolu_keep","input":)"
            R"({"path":"/tmp/a b"},"name":"read_file","type":"tool_use"},{"text":"[Korvane] the )"
            R"(requested tool call was blocked by policy.","type":"text"}],"stop_reason":"tool_use"})");
  // Ids 7 and "a-1" are accepted as error responses; the SDK's schema has no null id (JSON-RPC
  // 2.0 writes null when the id is unknown), so that one is refused by the peer.
  EXPECT_EQ(sorted("rpc"),
            R"([{"code":-32001,"error":true,"id":7,"message":true},)"
            R"({"code":-32001,"error":true,"id":"a-1","message":true},)"
            R"({"error":false,"message":false}])");
}

}  // namespace
}  // namespace korvane::quellor
