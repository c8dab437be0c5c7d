// The policy version routes and the simulation, served over HTTP by the control API built on a
// real policy store, hash-chained audit log and recent-events ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "control/testing.h"
#include "events/event.h"
#include "json/document.h"
#include "json/value.h"
#include "policy/policy.h"
#include "policystore/store.h"

namespace korvane::control {
namespace {

using testing::Fixture;
using testing::FixtureOptions;
using testing::kOperator;

// PolicyText keeps the id fixed and varies only the name, so different names give different texts.
// With no rules, the default decides every event, which is allow. The name is pasted in unquoted,
// so it must stay plain: a colon followed by a space would change how the YAML parses.
std::string PolicyText(std::string_view name) {
  return "id: p-test\nname: " + std::string(name) + "\ndefault_decision: allow\nrules: []\n";
}

// Body serves both sides of an exchange: request bodies, and expected answers that are compared
// byte for byte. For an expected answer, list the members in sorted key order, as the routes
// declare theirs.
std::string Body(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value v;
  for (const auto& [key, value] : members) v.Set(key, value);
  return v.ToJSON().value();
}

// The routes end each JSON answer with a newline, and it belongs to the bytes compared here.
std::string ErrorBody(std::string_view message) {
  return Body({{"error", json::Value(message)}}) + "\n";
}

// Int reads a missing key and a value that is no 64-bit integer alike as -1. No check in these
// tests expects -1, so either shows up as a plain mismatch instead of a crash.
std::int64_t Int(const json::Document& doc, std::string_view key) {
  std::optional<json::View> v = doc.root().Find(key);
  return v ? v->GetInt64().value_or(-1) : -1;
}

// The marker for a missing key differs from an empty string, so a failed check tells the two
// apart.
std::string Str(const json::Document& doc, std::string_view key) {
  std::optional<json::View> v = doc.root().Find(key);
  return v ? v->GetString() : "<absent>";
}

// AppendVersion records `version` with `text` in the store directory behind the store's back, as a
// store that never reads it again would not see; reopen the store to take it in.
void AppendVersion(const Fixture& fx, std::int64_t version, const std::string& text) {
  // The unnamed stream closes at the end of this statement, so the text is complete on disk before
  // the history line that names the version is added.
  std::ofstream(fx.store_dir() + "/v" + std::to_string(version) + ".yaml") << text;
  std::ofstream history(fx.store_dir() + "/history.jsonl", std::ios::app);
  // The parent is simply the number before, whether or not that version exists: for INT64_MAX it
  // is 9223372036854775806, far past the last real one. The stream closes on return, so the caller
  // can reopen the store straight away.
  history << "{\"version\":" << version
          << ",\"author\":\"test\",\"reason\":\"planted\",\"at\":\"2024-01-02T03:04:05Z\",\"parent\":"
          << version - 1 << ",\"sha256\":\"\"}\n";
}

// A segment that is cut to the range and one that cannot be read would both end in 404 on an
// ordinary store. Planting a version at INT64_MAX tells them apart: a number cut to the top of the
// range finds it, and one that wrapped round would find a low version instead.
TEST(PolicyRoutesTest, VersionSegment) {
  Fixture fx;
  // A fresh store already holds version 1, so these commits become versions 2 to 7 and each name
  // matches its number.
  for (int i = 2; i <= 7; ++i) ASSERT_TRUE(fx.store->Commit(PolicyText("v" + std::to_string(i)), "t", "r"));
  AppendVersion(fx, INT64_MAX, PolicyText("the last"));
  // The server answers from deps.Store while the checks read fx.store, so both must point at the
  // reopened store before Start.
  fx.store = fx.OpenSecondStore();
  fx.deps.Store = fx.store;
  fx.Start();

  // For 18446744073709551623 the reader holds 1844674407370955162 after nineteen digits. That is
  // above (9223372036854775807 - 3) / 10 = 922337203685477580, so the last digit marks it as over
  // the limit and it reads as INT64_MAX. Digits after that point are still checked, which is why
  // 99999999999999999999x reads as 0 and not as the end of the range.
  struct Case {
    const char* segment;
    std::int64_t version;  // 0: 404
  } cases[] = {
      {"7", 7},
      {"007", 7},
      {"+7", 7},
      {"%37", 7},    // the router decodes the escape before the number is read
      {"0%37", 7},
      {"2", 2},
      {"0", 0},
      {"-0", 0},
      {"-7", 0},
      {"8", 0},
      {"abc", 0},
      {"7abc", 0},
      {"7%20", 0},
      {"+", 0},
      {"--7", 0},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", INT64_MAX},
      // 2^64 + 7: a reading that wraps round would find version 7.
      {"18446744073709551623", INT64_MAX},
      {"-99999999999999999999", 0},
      {"99999999999999999999x", 0},
  };
  for (const Case& c : cases) {
    testing::Response got = fx.Get(std::string("/api/policy/versions/") + c.segment);
    // The 404 cases arrive by different readings: "abc" reads as 0, "-7" as -7, and
    // "-99999999999999999999" as INT64_MIN. None of these is a stored version, so one answer
    // covers them.
    if (c.version == 0) {
      EXPECT_EQ(got.status, 404) << c.segment;
      EXPECT_EQ(got.body, ErrorBody("version not found")) << c.segment;
      continue;
    }
    ASSERT_EQ(got.status, 200) << c.segment << ": " << got.body;
    json::Document doc = got.Json();
    EXPECT_EQ(Int(doc, "version"), c.version) << c.segment;
    EXPECT_EQ(Str(doc, "yaml"), *fx.store->VersionYAML(c.version)) << c.segment;
  }
}

TEST(PolicyRoutesTest, CommitReadAndList) {
  Fixture fx;
  fx.Start();
  const std::string text = PolicyText("second");
  testing::Response got =
      fx.Post("/api/policy", Body({{"yaml", json::Value(text)}, {"reason", json::Value("tighten")}}));
  ASSERT_EQ(got.status, 200) << got.body;
  // Version 1 came with the fresh store, so the first commit gets 2.
  EXPECT_EQ(got.body, "{\"version\":2}\n");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");

  got = fx.Get("/api/policy");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, Body({{"version", json::Value(2)}, {"yaml", json::Value(text)}}) + "\n");

  // The same text again, with the keys in other letter cases, is one more version.
  got = fx.Post("/api/policy", Body({{"YAML", json::Value(text)}, {"Reason", json::Value("again")}}));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"version\":3}\n");

  got = fx.Get("/api/policy/versions");
  ASSERT_EQ(got.status, 200);
  std::vector<policystore::VersionMeta> history = fx.store->History();
  // The version the store began with, plus the two commits.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].author, kOperator);
  EXPECT_EQ(history[1].reason, "tighten");
  EXPECT_EQ(history[2].parent, 2);
  // Equal hashes under different numbers show that an unchanged text is neither refused nor merged
  // into the version before it.
  EXPECT_EQ(history[2].sha256, history[1].sha256);
  // The route's own answer type is local to its source file, so the test declares a matching one
  // to decode the list. Comparing whole records then shows that the trip through JSON keeps what
  // VersionMeta compares.
  struct listed {
    std::vector<policystore::VersionMeta> versions;
    static constexpr auto JsonFields() { return std::tuple{json::Field("versions", &listed::versions)}; }
  };
  base::Result<listed> answer = json::Unmarshal<listed>(got.body);
  ASSERT_TRUE(answer.has_value()) << got.body;
  EXPECT_EQ(answer->versions, history);

  // Evidence before each commit, carrying the version the commit then got.
  std::vector<events::Event> evidence = fx.Evidence();
  // Two commits and two reads have been served by now, so a count of two also shows that reading
  // the policy or its history leaves no evidence.
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0].request_summary, "policy commit requested (pre-activation): tighten");
  EXPECT_EQ(evidence[0].decision_reason, "tighten");
  // The route works this number out as the current version plus one before it commits. It matches
  // the version then made because the change mutex is held across both steps.
  EXPECT_EQ(evidence[0].policy_version, 2);
  EXPECT_EQ(evidence[0].principal, kOperator);
  EXPECT_EQ(evidence[1].policy_version, 3);
  EXPECT_EQ(fx.AuditLogLines().size(), 2u);
}

TEST(PolicyRoutesTest, InvalidCommitLeavesEvidenceAndNoVersion) {
  Fixture fx;
  fx.Start();
  struct Case {
    std::string yaml;
    std::string error_start;
  } cases[] = {
      {"id: p-test\nrules:\n  - id: r\n    decision: maybe\n",
       "policystore: rejected invalid policy: policy p-test: rule r invalid decision \"maybe\""},
      {"", "policystore: rejected invalid policy: policy: decode yaml: "},
      {"id: p-test\nunknown_key: 1\n", "policystore: rejected invalid policy: policy: decode yaml: "},
  };
  std::size_t written = 0;
  for (const Case& c : cases) {
    testing::Response got =
        fx.Post("/api/policy", Body({{"yaml", json::Value(c.yaml)}, {"reason", json::Value("bad")}}));
    EXPECT_EQ(got.status, 400) << c.yaml;
    // Only the start is compared, because in the decode cases the rest is the YAML decoder's own
    // wording.
    EXPECT_TRUE(Str(got.Json(), "error").starts_with(c.error_start)) << got.body;
    std::vector<events::Event> evidence = fx.Evidence();
    // The count must grow by exactly one per case: the refused commit adds its event, and nothing
    // takes it back. The check is an ASSERT because back() below needs a non-empty list.
    ASSERT_EQ(evidence.size(), ++written) << c.yaml;
    EXPECT_EQ(evidence.back().request_summary, "policy commit requested (pre-activation): bad");
    // The number is the one the commit would have got. Since the store stays at version 1, each
    // refused attempt records 2 again, so a policy_version in the evidence does not prove that
    // such a version exists.
    EXPECT_EQ(evidence.back().policy_version, 2);
    EXPECT_EQ(fx.store->CurrentVersion(), 1);
    EXPECT_EQ(fx.store->History().size(), 1u);
  }
  // A body that does not decode is refused before any evidence.
  testing::Response got = fx.Post("/api/policy", "{\"yaml\": 5}");
  // The yaml member is a number where a string is needed, so decoding fails before the mutex is
  // taken or an event is written.
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, ErrorBody("invalid JSON body"));
  EXPECT_EQ(fx.Evidence().size(), written);
}

TEST(PolicyRoutesTest, WithoutAuditSinkNothingChanges) {
  Fixture fx(FixtureOptions{.no_audit = true});
  fx.Start();
  testing::Response got = fx.Post("/api/policy", Body({{"yaml", json::Value(PolicyText("x"))}}));
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, ErrorBody("failed to persist policy audit evidence"));
  // Version 1 has to exist here. Rollback looks the version up before it writes evidence, so an
  // unknown number would give 400 and never reach the refusal being tested.
  got = fx.Post("/api/policy/rollback", Body({{"version", json::Value(1)}}));
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, ErrorBody("failed to persist policy audit evidence"));
  EXPECT_EQ(fx.store->CurrentVersion(), 1);
  EXPECT_TRUE(fx.AuditLogLines().empty());
}

TEST(PolicyRoutesTest, RollbackReasonsAndSummaries) {
  Fixture fx;
  // With the version the store began with, these make 3 the current version, which the loop's
  // counter below starts from.
  ASSERT_TRUE(fx.store->Commit(PolicyText("two"), "t", "r"));
  ASSERT_TRUE(fx.store->Commit(PolicyText("three"), "t", "r"));
  fx.Start();

  // The order of the cases matters, since each success adds a version: the first three make 4, 5
  // and 6, and the last one rolls back to that 6. An empty reason becomes "rollback to vN" in the
  // records, while the summary keeps it empty and so ends after the colon.
  struct Case {
    std::string body;
    std::int64_t target;
    std::string reason;   // of the new version and the evidence
    std::string summary;
  } cases[] = {
      {Body({{"version", json::Value(3)}, {"reason", json::Value("")}}), 3, "rollback to v3",
       "policy rollback requested (pre-activation) to v3: "},
      {Body({{"version", json::Value(1)}}), 1, "rollback to v1",
       "policy rollback requested (pre-activation) to v1: "},
      {Body({{"Version", json::Value(2)}, {"REASON", json::Value("undo three")}}), 2, "undo three",
       "policy rollback requested (pre-activation) to v2: undo three"},
      // To the version that is current: the same text once more.
      {Body({{"version", json::Value(6)}, {"reason", json::Value("again")}}), 6, "again",
       "policy rollback requested (pre-activation) to v6: again"},
  };
  std::int64_t current = 3;
  for (const Case& c : cases) {
    testing::Response got = fx.Post("/api/policy/rollback", c.body);
    ASSERT_EQ(got.status, 200) << c.body << ": " << got.body;
    EXPECT_EQ(Int(got.Json(), "version"), current + 1) << c.body;
    std::vector<policystore::VersionMeta> history = fx.store->History();
    const policystore::VersionMeta& made = history.back();
    EXPECT_EQ(made.version, current + 1);
    EXPECT_EQ(made.parent, current);
    EXPECT_EQ(made.author, kOperator);
    // The route hands the store the reason as sent, even when empty, and fills in the default only
    // for the evidence. The store supplies its own default, so the two wordings must stay the
    // same.
    EXPECT_EQ(made.reason, c.reason) << c.body;
    // The history runs from version 1 upwards without gaps here, so version n sits at index n - 1.
    EXPECT_EQ(made.sha256, history[c.target - 1].sha256) << c.body;
    EXPECT_EQ(*fx.store->VersionYAML(made.version), *fx.store->VersionYAML(c.target));
    const events::Event evidence = fx.Evidence().back();
    EXPECT_EQ(evidence.request_summary, c.summary);
    EXPECT_EQ(evidence.decision_reason, c.reason);
    EXPECT_EQ(evidence.policy_version, current + 1);
    current = made.version;
  }

  // Refusals before any evidence: no such version (a body without one asks for version 0), or a
  // body that does not decode.
  const std::size_t evidence_before = fx.Evidence().size();
  // The first four bodies decode and are stopped by the version lookup; the string "3" and the
  // fraction 2.5 already fail to decode. An unknown version is a 400 here, whereas reading one by
  // its path gives 404.
  struct Refusal {
    std::string body;
    std::string error;
  } refusals[] = {
      {"{}", "policy version not found"},
      {"{\"reason\":\"x\"}", "policy version not found"},
      {Body({{"version", json::Value(99)}}), "policy version not found"},
      {Body({{"version", json::Value(-1)}}), "policy version not found"},
      {"{\"version\":\"3\"}", "invalid JSON body"},
      {"{\"version\":2.5}", "invalid JSON body"},
  };
  for (const Refusal& r : refusals) {
    testing::Response got = fx.Post("/api/policy/rollback", r.body);
    EXPECT_EQ(got.status, 400) << r.body;
    EXPECT_EQ(got.body, ErrorBody(r.error)) << r.body;
  }
  EXPECT_EQ(fx.Evidence().size(), evidence_before);
  EXPECT_EQ(fx.store->CurrentVersion(), current);
}

// A text stored before the grants changed can clash with them: the rollback to it is refused by
// the store after its evidence has been written.
TEST(PolicyRoutesTest, RollbackToATextTheGrantsNowRefuse) {
  Fixture fx;
  // The rule id is the one a grant for bob will claim later. Nothing claims it yet, so the store
  // accepts the text as version 2.
  ASSERT_TRUE(fx.store->Commit(
      "id: p-test\ndefault_decision: allow\nrules:\n  - id: grant:bob\n    decision: allow\n", "t",
      "r"));
  // Version 3 has no rules, so the text in force does not clash with the grant when the store is
  // reopened. Only the older version 2 does.
  ASSERT_TRUE(fx.store->Commit(PolicyText("three"), "t", "r"));
  base::Result<policy::Grants> grants = policy::DecodeGrants("grants:\n  - principal: bob\n");
  ASSERT_TRUE(grants.has_value()) << grants.error().message();
  auto reopened = policystore::Store::Open(fx.store_dir(), "", *grants);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  fx.store = std::move(reopened->store);
  fx.deps.Store = fx.store;
  fx.Start();

  // Version 2 is still stored, so the lookup passes and the evidence is written. The clash only
  // appears when the store builds the engine for the change.
  testing::Response got = fx.Post("/api/policy/rollback", Body({{"version", json::Value(2)}}));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, ErrorBody("policystore: rejected invalid policy: policy p-test: duplicate "
                                "rule id \"grant:bob\""));
  ASSERT_EQ(fx.Evidence().size(), 1u);
  EXPECT_EQ(fx.Evidence()[0].request_summary,
            "policy rollback requested (pre-activation) to v2: ");
  EXPECT_EQ(fx.Evidence()[0].decision_reason, "rollback to v2");
  EXPECT_EQ(fx.store->CurrentVersion(), 3);
}

// Commits sent at once are answered in turn: each one's evidence carries the number it got.
TEST(PolicyRoutesTest, ConcurrentCommitsAreSerialised) {
  Fixture fx;
  fx.Start();
  constexpr int kWriters = 6;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed.
  // An element left at -1 marks a writer whose commit was not answered with 200.
  std::vector<std::int64_t> got(kWriters, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&fx, &got, i] {
      testing::Response answer = fx.Post(
          "/api/policy", Body({{"yaml", json::Value(PolicyText("w" + std::to_string(i)))},
                               {"reason", json::Value("writer " + std::to_string(i))}}));
      if (answer.status == 200) got[i] = Int(answer.Json(), "version");
    });
  }
  for (std::thread& t : writers) t.join();
  // Each writer sends a different reason, so the reason ties an event to its writer. Without the
  // mutex two requests could both read version 1 and both record 2, and the pairing below would
  // fail.
  std::map<std::string, std::int64_t> evidence_version;
  for (const events::Event& e : fx.Evidence()) evidence_version[e.decision_reason] = e.policy_version;
  ASSERT_EQ(evidence_version.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(evidence_version["writer " + std::to_string(i)], got[i]) << i;
  }
  // The writers may be served in any order, but together they must get 2 to 7 with no gap or
  // repeat. Sorting loses which writer got which number, so it has to follow the pairing above.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(got[i], i + 2);
}

// The decision given here is the recorded one that a simulation compares its replay with; no
// policy is consulted to make the event.
events::Event Agent(std::string id, std::string action, std::string target, std::string decision) {
  events::Event e;
  e.schema_version = std::string(events::kSchemaVersion);
  e.event_id = std::move(id);
  e.principal = "agent-7";
  e.action_type = std::move(action);
  e.target = std::move(target);
  e.decision = std::move(decision);
  return e;
}

TEST(PolicyRoutesTest, SimulateReplaysTheRingEvidenceIncluded) {
  Fixture fx;
  fx.Start();
  // Agent events are put straight into the ring, while the commit and the rollback add their
  // evidence events to it themselves. The ring therefore holds ev-1, evidence, ev-2, ev-3,
  // evidence, ev-4, and the diffs must keep that order.
  ASSERT_TRUE(fx.ring->Emit(Agent("ev-1", "tool_call", "read_file", "allow")));
  ASSERT_EQ(fx.Post("/api/policy", Body({{"yaml", json::Value(PolicyText("two"))}})).status, 200);
  ASSERT_TRUE(fx.ring->Emit(Agent("ev-2", "model_call", "gpt-4o", "deny")));
  events::Event escalated = Agent("ev-3", "tool_call", "shell", "escalate");
  escalated.trace_id = "tr-3";
  escalated.data_classes = {"pii.email"};
  ASSERT_TRUE(fx.ring->Emit(escalated));
  ASSERT_EQ(fx.Post("/api/policy/rollback", Body({{"version", json::Value(1)}})).status, 200);
  ASSERT_TRUE(fx.ring->Emit(Agent("ev-4", "tool_call", "git-push", "allow")));

  // Deny by default; tool calls allowed except a push, which is held. Nothing lets a policy
  // change through, so the two evidence events count as newly denied.
  const std::string candidate = R"(id: candidate-policy
default_decision: deny
rules:
  - id: hold-push
    when: {targets: [git-push]}
    decision: escalate
  - id: tools
    when: {action_types: [tool_call]}
    decision: allow
)";
  // ev-1 stays allowed and ev-2 stays denied, so neither is listed. ev-3 goes from escalate to
  // allow, the one newly allowed. The two evidence events go from allow to deny and ev-4 from
  // allow to escalate, which also counts as newly denied: three, and four changed out of six. ev-4
  // is a tool call too, yet hold-push decides it.
  testing::Response got = fx.Post("/api/simulate", Body({{"yaml", json::Value(candidate)}}));
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string evidence1 = fx.Evidence()[0].event_id;
  const std::string evidence2 = fx.Evidence()[1].event_id;
  // An event with no trace id or data classes has those keys left out, not written empty. The
  // angle brackets of the default rule's name are expected in their escaped form.
  auto evidenceDiff = [](const std::string& id) {
    return "{\"event_id\":\"" + id +
           "\",\"principal\":\"alice\",\"action_type\":\"policy_change\",\"target\":\"policy\","
           "\"original_decision\":\"allow\",\"replayed_decision\":\"deny\","
           "\"replayed_rule_id\":\"\\u003cdefault\\u003e\",\"changed\":true}";
  };
  EXPECT_EQ(got.body,
            "{\"changed\":4,\"diffs\":[" + evidenceDiff(evidence1) +
                ",{\"event_id\":\"ev-3\",\"trace_id\":\"tr-3\",\"principal\":\"agent-7\","
                "\"action_type\":\"tool_call\",\"target\":\"shell\",\"data_classes\":[\"pii.email\"],"
                "\"original_decision\":\"escalate\",\"replayed_decision\":\"allow\","
                "\"replayed_rule_id\":\"tools\",\"changed\":true}," +
                evidenceDiff(evidence2) +
                ",{\"event_id\":\"ev-4\",\"principal\":\"agent-7\",\"action_type\":\"tool_call\","
                "\"target\":\"git-push\",\"original_decision\":\"allow\","
                "\"replayed_decision\":\"escalate\",\"replayed_rule_id\":\"hold-push\","
                "\"changed\":true}],"
                "\"fidelity_note\":\"Simulation is faithful only for inputs captured in recent "
                "events (action type, target, principal, data classes). A rule keyed on a signal not "
                "recorded at capture time cannot be retroactively simulated.\","
                "\"newly_allowed\":1,\"newly_denied\":3,\"recent_events\":6}\n");
  // Simulation stores nothing and writes no evidence.
  EXPECT_EQ(fx.store->CurrentVersion(), 3);
  EXPECT_EQ(fx.Evidence().size(), 2u);

  got = fx.Post("/api/simulate", Body({{"yaml", json::Value("id: x\nrules: nope\n")}}));
  EXPECT_EQ(got.status, 400);
  EXPECT_TRUE(Str(got.Json(), "error").starts_with("candidate policy invalid: policy: decode yaml: "))
      << got.body;
  // This text decodes, unlike the one before it, and is refused for what it says. The route puts
  // its own prefix before the error, without the store's "rejected invalid policy" wording that a
  // commit gives.
  got = fx.Post("/api/simulate", Body({{"yaml", json::Value("id: x\ndefault_decision: redact\n")}}));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, ErrorBody("candidate policy invalid: policy x: default_decision cannot be redact"));
}

TEST(PolicyRoutesTest, SimulateEmptyRingAndTheCurrentPolicy) {
  Fixture fx;
  fx.Start();
  testing::Response got = fx.Post("/api/simulate", Body({{"yaml", json::Value(PolicyText("c"))}}));
  ASSERT_EQ(got.status, 200) << got.body;
  // With nothing changed the list is null, not an empty array. Only the two ends of the body are
  // compared, since the test above checks the note between them in full.
  EXPECT_TRUE(got.body.starts_with("{\"changed\":0,\"diffs\":null,\"fidelity_note\":\"")) << got.body;
  EXPECT_TRUE(got.body.ends_with("\",\"newly_allowed\":0,\"newly_denied\":0,\"recent_events\":0}\n"))
      << got.body;

  // The comparison is with what each event recorded, so even the policy in force can differ.
  ASSERT_TRUE(fx.ring->Emit(Agent("ev-1", "tool_call", "t", "deny")));
  got = fx.Post("/api/simulate", Body({{"yaml", json::Value(fx.store->CurrentYAML())}}));
  ASSERT_EQ(got.status, 200) << got.body;
  json::Document doc = got.Json();
  EXPECT_EQ(Int(doc, "recent_events"), 1);
  EXPECT_EQ(Int(doc, "changed"), 1);
  EXPECT_EQ(Int(doc, "newly_allowed"), 1);
}

}  // namespace
}  // namespace korvane::control
