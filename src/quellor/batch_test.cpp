/*
 * Drives enforceMCPBatch through a loopback HTTP server and checks four results of a batch: the
 * answer, the events that reached the sink, what was handed to forward, and the taint left in the
 * tracker. The fixture's handler calls the function with a forward that only stores its arguments
 * and writes a fixed body, so nothing goes upstream. The sink and tracker accumulate over the
 * whole test, so a test that posts more than once notes the sink's size before a Post and looks
 * only at the events after it. The last test calls encodeJSONArray and allTrue directly, without
 * the fixture.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "escalation/escalation.h"
#include "json/document.h"
#include "policy/engine.h"
#include "quellor/gate_testutil.h"
#include "quellor/mcp_testutil.h"
#include "quellor/mcp.h"
#include "quellor/reply.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {
namespace {

namespace asio = boost::asio;

// Denies delete_repo, holds wire_money for an approver, redacts e-mail addresses sent to post_note.
const char* kPolicy = R"(id: batch-pol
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
  - id: scrub-notes
    when: {targets: [post_note]}
    decision: redact
    reason: scrub
    redact_classes: [pii.email]
)";

// A sink that refuses the events of one target and keeps the rest.
class SelectiveSink : public testutil::RecordingSink {
 public:
  // A refused event never reaches the base class, so it is missing from Events() while recordEvent
  // sees a failure.
  base::Status Emit(const events::Event& e) override {
    if (!refuseTarget.empty() && e.target == refuseTarget) {
      return base::Fail(base::Error::Fixed("sink refused"));
    }
    return testutil::RecordingSink::Emit(e);
  }
  // Emit reads this without a lock, so set it before the Post it should affect.
  std::string refuseTarget;
};

// Answers every hold at once, approving it or not, and notes the targets it was asked about.
class FakeEscalator : public escalation::Escalator {
 public:
  // Finishes without suspending, so a held member is settled before the evaluation of the next
  // member starts.
  asio::awaitable<escalation::AwaitResult> Await(net::Cancellation, escalation::Meta meta) override {
    {
      // The lock covers only the list; `approve` is read outside it, so a test sets it before
      // posting.
      std::lock_guard lock(mu);
      asked.push_back(meta.target);
    }
    escalation::AwaitResult r;
    r.id = "esc-1";
    r.outcome.approved = approve;
    r.outcome.approved_by = "op";
    // On a denial this text ends up in the member's event as "escalated; denied by op".
    r.outcome.reason = approve ? "approved by op" : "denied by op";
    co_return r;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  bool approve = true;
};

// What enforceMCPBatch handed to forward.
struct Forwarded {
  bool called = false;
  std::string body;
  events::Event event;
  gateCtx ctx;
};

// `id` and `args` are raw JSON pasted in as they are: "7" gives the number 7, R"("7")" the string,
// "null" a null id. An empty `id` leaves the key out, which makes the member a notification.
// Call("7", "list", "{}") gives
// {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list","arguments":{}}}. `tool`
// is quoted but not escaped.
std::string Call(const std::string& id, const std::string& tool, const std::string& args) {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) out += R"("id":)" + id + ",";
  return out + R"("method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
         "}}";
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = policy::Parse(kPolicy);
    ASSERT_TRUE(engine) << engine.error().message();
    q = testutil::NewTestQ(sink, log.logger, [&](Config& c) {
      c.Engine = *engine;
      // The fixture keeps its own pointers to the tracker, escalator and sink, so a test can steer
      // and inspect the same objects that q uses.
      c.Trifecta = tracker;
      c.Escalator = escalator;
    });
    server = std::make_unique<testutil::Loopback>(
        [this](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
          base::Result<std::string> body = co_await r.ReadBody(8 << 20);
          // A body that cannot be read becomes empty text, which does not parse as an array and
          // takes the malformed batch path. `text` has to outlive the call below, which receives
          // only a view of it.
          std::string text = body ? *body : std::string();
          surface s;
          s.mcpRPC = true;
          s.kind = "mcp";
          batchForward forward = [this](net::ResponseWriter& rw, net::Request&, const surface&,
                                        std::string sent, events::Event ev,
                                        gateCtx ctx) -> asio::awaitable<void> {
            {
              // The inner block releases the lock before the write below is awaited; a mutex must
              // not stay held over a suspension, after which the coroutine could resume on another
              // thread.
              std::lock_guard lock(mu);
              forwarded.called = true;
              forwarded.body = std::move(sent);
              forwarded.event = std::move(ev);
              forwarded.ctx = std::move(ctx);
            }
            // A fixed status and body let a test tell a forwarded batch from a refusal by the
            // answer alone.
            rw.WriteHeader(200);
            base::Status written = co_await rw.Write("forwarded");
            (void)written;
          };
          // The principal and session given here are the ones Taint() asks about; change them
          // together.
          auto run = enforceMCPBatch(*q, w, r, s, text, testutil::FixedNow(), "agent-1", "",
                                     "sess-1", q->currentEngine(), std::move(forward));
          co_await std::move(run);
        });
  }

  // Posts a batch; returns the answer and what was forwarded (called false when nothing was).
  std::pair<testutil::RawAnswer, Forwarded> Post(const std::string& body) {
    {
      // Clears what an earlier Post left, so that `called` speaks for this batch only.
      std::lock_guard lock(mu);
      forwarded = Forwarded{};
    }
    testutil::RawAnswer a =
        testutil::SplitAnswer(testutil::ExchangeToClose(server->port(), "POST", "/mcp/rpc", body));
    // The handler stores into `forwarded` before it writes the answer, so once the answer is in,
    // the copy made under the lock is complete.
    std::lock_guard lock(mu);
    return {a, forwarded};
  }

  // Returns the events added since the sink held `before` of them: with before = 2 and five events
  // now, the last three. `before` must not exceed the current size.
  std::vector<events::Event> NewEvents(std::size_t before) {
    std::vector<events::Event> all = sink->Events();
    return std::vector<events::Event>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  trifecta::State Taint() { return tracker->Evaluate("agent-1", "sess-1"); }

  testutil::CapturedLog log;
  std::shared_ptr<SelectiveSink> sink = std::make_shared<SelectiveSink>();
  std::shared_ptr<trifecta::Tracker> tracker =
      trifecta::NewTracker(trifecta::NewMemStore({}), trifecta::Config{});
  std::shared_ptr<FakeEscalator> escalator = std::make_shared<FakeEscalator>();
  std::shared_ptr<Quellor> q;
  std::unique_ptr<testutil::Loopback> server;
  // Guards `forwarded`, which the server's handler writes and the test thread resets and copies.
  std::mutex mu;
  Forwarded forwarded;
};

// The error objects of a batch refusal: (raw id, message) per object.
std::vector<std::pair<std::string, std::string>> Errors(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  auto doc = json::Parse(body);
  // The placeholder pair makes the comparison in the caller fail and print the body that was not
  // an array.
  if (!doc || !doc->root().is_array()) return {{"<not an array>", body}};
  for (json::View e : doc->root().Elements()) {
    // The id stays raw JSON, so the number 7 and the string "7" remain distinct. Each element must
    // have an id and an error with a message, since the lookups are dereferenced unchecked.
    out.emplace_back(std::string(e.Find("id")->raw()),
                     e.Find("error")->Find("message")->GetString());
  }
  return out;
}

// What rpcPolicyError puts before an event's decision_reason to form the error message.
const std::string kBlocked = "blocked by Korvane policy: ";

TEST_F(BatchTest, MalformedBatchesAreRefusedWithANullID) {
  // Two arrays without members, one left unclosed, one followed by other text and one with a
  // trailing comma. All stop before any member is evaluated, hence a single event for the whole
  // batch.
  for (std::string body : std::vector<std::string>{"[]", " [ ] ", "[" + Call("1", "read_file", "{}"),
                           "[" + Call("1", "read_file", "{}") + "] trailing", "[1,]"}) {
    SCOPED_TRACE(body);
    std::size_t before = sink->Events().size();
    auto [a, fwd] = Post(body);
    EXPECT_FALSE(fwd.called);
    // A batch that cannot be taken apart gets 403, while a batch refused because of its members
    // gets 200 with one error per answerable member.
    EXPECT_NE(a.head.find("HTTP/1.1 403"), std::string::npos) << a.head;
    std::vector<events::Event> evs = NewEvents(before);
    ASSERT_EQ(evs.size(), 1u);
    const events::Event& ev = evs[0];
    EXPECT_EQ(ev.action_type, "mcp_call");
    EXPECT_EQ(ev.target, "unknown-method");
    EXPECT_EQ(ev.decision_reason, "fail-closed: empty or malformed JSON-RPC batch");
    EXPECT_TRUE(ev.fail_closed);
    EXPECT_EQ(ev.mode, "enforce");
    EXPECT_TRUE(ev.request_summary.empty());
    // The body is one bare error object, not an array, because there are no members to answer.
    EXPECT_EQ(a.body, rpcPolicyError("null", ev));
  }
}

TEST_F(BatchTest, AllowedBatchIsForwardedAsReceived) {
  // Covers the four kinds of id: a string, a number, an explicit null and none at all. The uneven
  // spacing and the line break are there to show that the text is not re-encoded.
  const std::string body = "[ " + Call(R"("abc")", "read_file", R"({"path":"/a"})") + ",\n " +
                           Call("42", "fetch_page", R"({"url":"https://example.com/<x>"})") +
                           ", " + Call("null", "list", "{}") + "," + Call("", "log", "{}") + " ]";
  std::size_t before = sink->Events().size();
  auto [a, fwd] = Post(body);
  ASSERT_TRUE(fwd.called) << a.head << a.body;
  EXPECT_EQ(a.body, "forwarded");
  EXPECT_EQ(fwd.body, body);  // byte for byte
  std::vector<events::Event> evs = NewEvents(before);
  ASSERT_EQ(evs.size(), 4u);
  // forward receives a single event for the whole batch, that of the first member.
  EXPECT_EQ(fwd.event.event_id, evs[0].event_id);
  EXPECT_EQ(fwd.event.decision, "allow");
  EXPECT_EQ(fwd.event.target, "read_file");
  EXPECT_EQ(evs[0].correlation_id, "abc");
  EXPECT_EQ(evs[1].correlation_id, "42");
  EXPECT_EQ(evs[2].correlation_id, "");
  for (const events::Event& ev : evs) {
    EXPECT_EQ(ev.trace_id, evs[0].trace_id);
    // The suffix " [json-rpc batch]" is 17 characters long; a shorter summary would make substr
    // throw.
    EXPECT_EQ(ev.request_summary.substr(ev.request_summary.size() - 17), " [json-rpc batch]");
  }
  // The size counted is that of the member's own text, not of the whole batch.
  EXPECT_EQ(evs[1].request_bytes,
            static_cast<std::int64_t>(Call("42", "fetch_page", R"({"url":"https://example.com/<x>"})").size()));
  // Keys are raw ids, so the string id keeps its quotes. An explicit null counts as an id and gets
  // an entry, whereas the notification does not: four members, three targets.
  const std::map<std::string, std::string, std::less<>> targets = {
      {R"("abc")", "read_file"}, {"42", "fetch_page"}, {"null", "list"}};
  EXPECT_EQ(fwd.ctx.mcpTargets, targets);
  EXPECT_TRUE(fwd.ctx.mcpBatch);
  EXPECT_FALSE(fwd.ctx.mcpNoResponse);
  EXPECT_EQ(fwd.ctx.principal, "agent-1");
  EXPECT_EQ(fwd.ctx.sessionID, "sess-1");
  EXPECT_EQ(fwd.ctx.traceID, evs[0].trace_id);
  // The context's own target and signals stay unset for a batch; the targets travel per id in
  // mcpTargets.
  EXPECT_TRUE(fwd.ctx.target.empty());
  EXPECT_EQ(fwd.ctx.sig, nullptr);
  EXPECT_NE(fwd.ctx.eng, nullptr);

  // Notifications only: mcpNoResponse, and an empty but present id table.
  auto [a2, fwd2] = Post("[" + Call("", "log", "{}") + "," + Call("", "log", "{}") + "]");
  ASSERT_TRUE(fwd2.called);
  EXPECT_TRUE(fwd2.ctx.mcpNoResponse);
  EXPECT_TRUE(fwd2.ctx.mcpBatch);
  EXPECT_TRUE(fwd2.ctx.mcpTargets.empty());
}

TEST_F(BatchTest, RedactedMemberIsReencodedOthersCompacted) {
  const std::string first = Call("1", "read_file", R"({ "path" : "/a<b>" })");
  const std::string note = Call("2", "post_note", R"({"text":"mail bob@example.com"})");
  auto [a, fwd] = Post("[" + first + " , " + note + "]");
  ASSERT_TRUE(fwd.called) << a.body;
  // The event handed over is the first member's, so it says allow although the second member was
  // redacted.
  EXPECT_EQ(fwd.event.decision, "allow");
  EXPECT_EQ(fwd.body,
            R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file",)"
            R"("arguments":{"path":"/a\u003cb\u003e"}}},)"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"post_note",)"
            R"("arguments":{"text":"mail [REDACTED:pii.email]"}}}])");
  EXPECT_EQ(sink->Events().back().decision, "redact");
}

TEST_F(BatchTest, RefusedMembersRefuseTheWholeBatch) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> errors;  // (id, message) per object
  };
  // The message for a member that would have passed alone but falls with the batch.
  const std::string atomic = kBlocked + std::string(kReasonAtomicBatch);
  const std::string dup = kBlocked + "fail-closed: duplicate JSON-RPC id in batch";
  const std::string bad = kBlocked + "fail-closed: malformed JSON-RPC batch member";
  // Every case pairs one allowed member with one refused member, which the event checks below rely
  // on. The bare number 5 has no id, so it is treated as a notification: its denial is recorded,
  // but the reply holds only the error for id 1.
  const std::vector<Case> cases = {
      {"mixed", "[" + Call("1", "read_file", "{}") + "," + Call("2", "delete_repo", "{}") + "]",
       {{"1", atomic}, {"2", kBlocked + "destructive"}}},
      {"same number id", "[" + Call("7", "read_file", "{}") + "," + Call("7", "list", "{}") + "]",
       {{"7", atomic}, {"7", dup}}},
      {"two null ids", "[" + Call("null", "a", "{}") + "," + Call("null", "b", "{}") + "]",
       {{"null", atomic}, {"null", dup}}},
      {"bare number member", "[" + Call("1", "read_file", "{}") + ",5]", {{"1", atomic}}},
      {"key repeated deep in a member",
       "[" + Call("1", "read_file", "{}") + "," + Call("2", "run", R"({"cmd":"ls","cmd":"rm"})") + "]",
       {{"1", atomic}, {"2", bad}}},
      {"wrong version",
       "[" + Call("1", "read_file", "{}") + R"(,{"jsonrpc":"1.0","id":2,"method":"ping"}])",
       {{"1", atomic}, {"2", bad}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = sink->Events().size();
    auto [a, fwd] = Post(c.body);
    EXPECT_FALSE(fwd.called);
    EXPECT_NE(a.head.find("HTTP/1.1 200"), std::string::npos) << a.head;
    EXPECT_EQ(testutil::HeaderValue(a.head, "X-Korvane-Decision"), "deny");
    // The refusal covers several events, so no single event id is given in a header.
    EXPECT_EQ(testutil::HeaderValue(a.head, "X-Korvane-Event-Id"), "");
    EXPECT_EQ(Errors(a.body), c.errors);
    // Every member was recorded with its own decision; the relabelling is in the reply only.
    std::vector<events::Event> evs = NewEvents(before);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].decision, "allow");
    EXPECT_EQ(evs[1].decision, "deny");
  }
  // Marking comes after the check for a refused batch, so even the allowed members of these cases
  // leave no taint.
  EXPECT_TRUE(Taint().Legs.empty());  // nothing was marked

  // The number 7 and the string 7, or 1 and 1.0, are different ids.
  for (std::string pair : std::vector<std::string>{"7|\"7\"", "1|1.0"}) {
    // Splits at the bar: "1|1.0" gives the ids 1 and 1.0. Duplicates are found by comparing raw
    // text, so numerically equal ids written differently both pass.
    std::string a = pair.substr(0, pair.find('|')), b = pair.substr(pair.find('|') + 1);
    auto [ans, fwd] = Post("[" + Call(a, "read_file", "{}") + "," + Call(b, "list", "{}") + "]");
    EXPECT_TRUE(fwd.called) << pair << ans.body;
    EXPECT_EQ(fwd.ctx.mcpTargets.size(), 2u);
  }

  // A denied batch of notifications only: 204 and no body.
  auto [a, fwd] = Post("[" + Call("", "delete_repo", "{}") + "," + Call("", "log", "{}") + "]");
  // With no member to answer, the reply ends at the 204 before any header is set, which is why the
  // decision header is absent too.
  EXPECT_FALSE(fwd.called);
  EXPECT_NE(a.head.find("HTTP/1.1 204"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(testutil::HeaderValue(a.head, "X-Korvane-Decision"), "");
}

TEST_F(BatchTest, UnrecordableMemberRefusesTheBatchOthersStillRecorded) {
  // The policy allows this tool; only the recording of its event fails, after all members have
  // been evaluated.
  sink->refuseTarget = "list";
  std::size_t before = sink->Events().size();
  auto [a, fwd] = Post("[" + Call("1", "read_file", "{}") + "," + Call("2", "list", "{}") + "," +
                       Call("3", "fetch_page", "{}") + "]");
  EXPECT_FALSE(fwd.called);
  // The member whose event was lost carries its own reason; the other two were allowed and are
  // relabelled in the reply.
  EXPECT_EQ(Errors(a.body),
            (std::vector<std::pair<std::string, std::string>>{
                {"1", kBlocked + std::string(kReasonAtomicBatch)},
                {"2", kBlocked + std::string(kReasonBatchUnrecorded)},
                {"3", kBlocked + std::string(kReasonAtomicBatch)}}));
  std::vector<events::Event> evs = NewEvents(before);
  // Recording goes on past the failure, so the third member's event is kept and only the refused
  // one is missing.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].target, "read_file");
  EXPECT_EQ(evs[1].target, "fetch_page");
}

TEST_F(BatchTest, EvaluationAndHoldsGoOnAfterARefusedMember) {
  escalator->approve = true;
  auto [a, fwd] = Post("[" + Call("1", "delete_repo", "{}") + "," + Call("2", "wire_money", "{}") +
                       "," + Call("3", "wire_money", R"({"n":2})") + "]");
  EXPECT_FALSE(fwd.called);
  // The first member is already denied, yet both later holds are still put to the approver.
  EXPECT_EQ(escalator->asked, (std::vector<std::string>{"wire_money", "wire_money"}));
  std::vector<events::Event> evs = sink->Events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1].decision, "allow");
  EXPECT_TRUE(evs[1].escalated);
  EXPECT_EQ(evs[1].approved_by, "op");

  // Held and approved members of a batch that is otherwise allowed are forwarded, and marked; the
  // approval travels with the member's id to its answer.
  auto [a2, fwd2] = Post("[" + Call("4", "wire_money", "{}") + "," + Call("5", "read_file", "{}") +
                         "," + Call("", "wire_money", "{}") + "]");
  EXPECT_TRUE(fwd2.called) << a2.body;
  // Two of the three members were held and approved, but the notification has no id to file its
  // approval under, leaving one entry.
  ASSERT_EQ(fwd2.ctx.mcpApproved.size(), 1u);
  ASSERT_TRUE(fwd2.ctx.mcpApproved.contains("4"));
  EXPECT_EQ(fwd2.ctx.mcpApproved.at("4")->rule, "hold-money");
  EXPECT_EQ(fwd2.ctx.mcpApproved.at("4")->action.target, "wire_money");
  EXPECT_EQ(fwd2.ctx.mcpApproved.at("4")->action.type, "mcp_call");
}

// A member held for an approver is evaluated where it stands: the members before it, the hold and
// the members after it keep their order, in the ids drawn, the holds asked, the events recorded
// and the reply or the forwarded body.
TEST_F(BatchTest, HoldsAnywhereInTheBatchKeepTheMembersInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> tools;  // member k is Call(k + 1, tools[k], ...)
    // The escalator's answer to every hold of the case.
    bool approve;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"no hold", {"read_file", "post_note", "list"}, true, true},
      {"hold first", {"wire_money", "read_file", "post_note"}, true, true},
      {"hold last", {"read_file", "post_note", "wire_money"}, true, true},
      {"two holds", {"wire_money", "post_note", "wire_money", "list"}, true, true},
      {"hold refused", {"read_file", "wire_money", "post_note"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    escalator->approve = c.approve;
    {
      // The escalator lives through all the cases, so targets asked about in an earlier one must
      // be dropped.
      std::lock_guard lock(escalator->mu);
      escalator->asked.clear();
    }
    std::string body = "[";
    std::vector<std::string> held;
    for (std::size_t k = 0; k < c.tools.size(); ++k) {
      if (k > 0) body += ",";
      // Every member carries the same e-mail address, so the check further down shows that
      // redaction follows the tool's rule and not the content.
      body += Call(std::to_string(k + 1), c.tools[k],
                   R"({"n":)" + std::to_string(k) + R"(,"text":"mail bob@example.com"})");
      if (c.tools[k] == "wire_money") held.push_back(c.tools[k]);
    }
    body += "]";
    std::size_t before = sink->Events().size();
    auto [a, fwd] = Post(body);
    EXPECT_EQ(escalator->asked, held);

    std::vector<events::Event> evs = NewEvents(before);
    ASSERT_EQ(evs.size(), c.tools.size());
    int lastID = 0;
    for (std::size_t k = 0; k < evs.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(evs[k].target, c.tools[k]);
      EXPECT_EQ(evs[k].correlation_id, std::to_string(k + 1));
      EXPECT_EQ(evs[k].escalated, c.tools[k] == "wire_money");
      EXPECT_EQ(evs[k].trace_id, evs[0].trace_id);
      // The trace id is drawn first, then one id per member in member order.
      ASSERT_EQ(evs[k].event_id.rfind("ev-", 0), 0u) << evs[k].event_id;
      int id = std::stoi(evs[k].event_id.substr(3));
      // Event numbers must rise but need not be consecutive. The first is compared with the number
      // in the trace id, as in "ev-5" after a trace id ending in 4, and later ones with their
      // predecessor.
      EXPECT_GT(id, k == 0 ? std::stoi(evs[0].trace_id.substr(3)) : lastID);
      lastID = id;
    }

    EXPECT_EQ(fwd.called, c.forwarded) << a.head << a.body;
    if (c.forwarded) {
      EXPECT_EQ(fwd.event.event_id, evs[0].event_id);
      EXPECT_EQ(fwd.event.target, c.tools[0]);
      EXPECT_EQ(fwd.ctx.mcpTargets.size(), c.tools.size());
      // Every post_note is redacted in place and nothing else is.
      auto sent = json::Parse(fwd.body);
      ASSERT_TRUE(sent && sent->root().is_array()) << fwd.body;
      std::size_t k = 0;
      for (json::View m : sent->root().Elements()) {
        // Stops before c.tools is indexed out of range if more members were sent than posted.
        ASSERT_LT(k, c.tools.size());
        std::string text = m.Find("params")->Find("arguments")->Find("text")->GetString();
        EXPECT_EQ(text, c.tools[k] == "post_note" ? "mail [REDACTED:pii.email]"
                                                  : "mail bob@example.com")
            << k;
        ++k;
      }
      // Catches a forwarded array with fewer members than were posted, which the loop alone would
      // accept.
      EXPECT_EQ(k, c.tools.size());
    } else {
      std::vector<std::pair<std::string, std::string>> want;
      for (std::size_t k = 0; k < evs.size(); ++k) {
        // A denied member keeps its own reason; allowed and redacted ones get the atomic one. In
        // the refused case, member 2 shows the approver's denial while 1 and 3 show the atomic
        // reason.
        want.emplace_back(std::to_string(k + 1),
                          evs[k].decision == "deny"
                              ? kBlocked + evs[k].decision_reason
                              : kBlocked + std::string(kReasonAtomicBatch));
      }
      EXPECT_EQ(Errors(a.body), want);
      // Index 1 is the held member in the only case that is not forwarded.
      EXPECT_EQ(evs[1].decision_reason, "escalated; denied by op");
    }
  }
}

// The taint is marked once a batch is settled, whether or not a hold came first.
TEST_F(BatchTest, SentBatchesMarkTheirMembersTaintWithOrWithoutAHold) {
  // The fixture is built anew for each test, so the tracker starts out empty.
  ASSERT_TRUE(Taint().Legs.empty());
  auto [a, fwd] = Post("[" + Call("1", "read_file", R"({"text":"mail bob@example.com"})") + "]");
  ASSERT_TRUE(fwd.called) << a.body;
  // An e-mail address in the arguments of an allowed call is enough for this leg.
  EXPECT_TRUE(Taint().Legs.contains("private_data"));
  EXPECT_FALSE(Taint().Legs.contains("untrusted"));

  const std::string read =
      R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"https://example.com/d"}})";
  // The hold comes before the read, so this shows that a member after an approved hold still has
  // its taint marked. The tracker keeps legs between posts, which is why "untrusted" was checked
  // to be absent first.
  auto [a2, fwd2] = Post("[" + Call("2", "wire_money", "{}") + "," + read + "]");
  ASSERT_TRUE(fwd2.called) << a2.body;
  EXPECT_TRUE(Taint().Legs.contains("untrusted"));
}

TEST(BatchEncode, ReencodingNamesTheMemberThatIsNoJSON) {
  std::size_t failed = 99;
  // Spaces between tokens go and <, & and > are escaped, but the number stays 2.50 as written
  // instead of becoming 2.5.
  auto ok = encodeJSONArray({R"( {"a" : "<&>"} )", "[1, 2.50]"}, &failed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"([{"a":"\u003c\u0026\u003e"},[1,2.50]])");
  auto bad = encodeJSONArray({"{}", R"({"n":@@SECRET:x@@})", "{"}, &failed);
  EXPECT_FALSE(bad);
  // The second and third texts are both invalid JSON; the index names the first of them, counting
  // from zero.
  EXPECT_EQ(failed, 1u);
  // An empty list is not "all true", so no members is never taken for notifications only.
  EXPECT_FALSE(allTrue({}));
  EXPECT_TRUE(allTrue({true, true}));
  EXPECT_FALSE(allTrue({true, false}));
}

}  // namespace
}  // namespace korvane::quellor
