/*
 * Builds events by hand, runs them through Generate and compares the resulting report with
 * expected values. Counting is checked by flattening a report into a map of its non-zero counters,
 * so that a table row can state its whole expected outcome. Percentiles, time spans and the empty
 * report have their own tests, the last one on the JSON text. The findings are compared with a
 * golden file, found through the environment variable KORVANE_SOURCE_DIR.
 */
#include "compliance/compliance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "events/event.h"
#include "json/record.h"

namespace korvane::compliance {
namespace {

// The remaining fields keep their defaults, and the rows below rely on those adding nothing: no
// observe mode, principal, session or latency. Ev("allow", "x") therefore yields only event_count,
// KOR-1 and its decision and action entries.
events::Event Ev(std::string decision, std::string action, std::string rule = {}) {
  events::Event e;
  e.decision = std::move(decision);
  e.action_type = std::move(action);
  e.rule_id = std::move(rule);
  return e;
}

// A failed marshal is recorded as a test failure and returns an empty text, so the caller's
// comparison still runs without reading a missing value.
std::string JSON(const auto& v) {
  base::Result<std::string> s = json::Marshal(v);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// Every counter of a report that is not zero, by name: the scalar counters under their JSON keys,
// the map entries as "decision:", "action:", "rule:" and "owasp:" plus the key, and each finding's
// evidence count under its control id.
std::map<std::string, std::int64_t> Counters(const Report& r) {
  // Percentiles and times are not part of this map, so a table row cannot notice a change in them.
  std::map<std::string, std::int64_t> out = {
      {"event_count", r.event_count},
      {"fail_closed_count", r.fail_closed_count},
      {"blocked_egress", r.blocked_egress},
      {"redacted_actions", r.redacted_actions},
      {"observe_actions", r.observe_actions},
      {"would_block_egress", r.would_block_egress},
      {"authenticated_actions", r.authenticated_actions},
      {"unauthenticated_rejects", r.unauthenticated_rejects},
      {"escalated_actions", r.escalated_actions},
      {"latency_samples", r.latency_samples},
      {"sessions_armed", r.sessions_armed},
      {"sessions_seen", r.sessions_seen},
  };
  // The prefixes keep map keys apart from the scalar names and from each other. An empty decision
  // shows up as "decision:".
  for (const auto& [k, n] : r.decision_totals) out["decision:" + k] = n;
  for (const auto& [k, n] : r.action_totals) out["action:" + k] = n;
  for (const auto& [k, n] : r.blocked_by_rule) out["rule:" + k] = n;
  for (const auto& [k, n] : r.owasp_observed) out["owasp:" + k] = n;
  for (const ControlFinding& f : r.control_findings) {
    out[f.control.ID] = f.evidence_count;
    // The statuses are spelled out here instead of using the header's constants, so changing a
    // constant's text fails the test. The check runs for each report that passes through.
    EXPECT_EQ(f.status, f.evidence_count >= 1 ? "activity-observed" : "no-activity-observed");
  }
  // Dropping zeros makes the comparison work both ways: a counter that should have stayed zero
  // remains as an extra entry and breaks equality just as a missing one does.
  std::erase_if(out, [](const auto& kv) { return kv.second == 0; });
  return out;
}

// Events to counters: egress or not, observe mode, rule ids, principals, sessions, repeated
// categories. Each row lists every counter that must be non-zero; all others must be zero.
TEST(GenerateTest, CountingTable) {
  struct Row {
    const char* name;
    std::vector<events::Event> events;
    std::map<std::string, std::int64_t> want;
  };
  // Takes the event by value and returns the changed copy. would_be is set apart from the
  // decision, because Generate reads the first for would_block_egress and the second for the
  // totals.
  auto observe = [](events::Event e, std::string would_be) {
    e.mode = "observe";
    e.would_be = std::move(would_be);
    return e;
  };
  // Applies a setter to a copy of the event, so a row can change any field inside its initializer.
  auto with = [](events::Event e, auto set) {
    set(e);
    return e;
  };
  // In the row "observe mode deny with a rule" both events are denied, so KOR-2 is 2. Only
  // mcp_call is egress, so would_block_egress is 1, and only that event has a rule. blocked_egress
  // stays 0 in observe mode, which is why KOR-3 is not listed.
  std::vector<Row> rows = {
      {"deny on an egress call",
       {Ev("deny", "tool_call", "r1")},
       {{"event_count", 1}, {"KOR-1", 1}, {"decision:deny", 1}, {"action:tool_call", 1},
        {"blocked_egress", 1}, {"rule:r1", 1}, {"KOR-2", 1}, {"KOR-3", 1}}},
      {"escalate on the same call",
       {with(Ev("escalate", "tool_call", "r1"), [](auto& e) { e.escalated = true; })},
       {{"event_count", 1}, {"KOR-1", 1}, {"decision:escalate", 1}, {"action:tool_call", 1},
        {"KOR-2", 1}, {"escalated_actions", 1}, {"KOR-6", 1}}},
      {"observe mode would have denied navigation",
       {observe(Ev("allow", "navigate"), "deny")},
       {{"event_count", 1}, {"KOR-1", 1}, {"decision:allow", 1}, {"action:navigate", 1},
        {"observe_actions", 1}, {"would_block_egress", 1}}},
      {"observe mode deny with a rule",
       {observe(Ev("deny", "mcp_call", "r2"), "deny"), observe(Ev("deny", "model_call"), "deny")},
       {{"event_count", 2}, {"KOR-1", 2}, {"decision:deny", 2}, {"action:mcp_call", 1},
        {"action:model_call", 1}, {"observe_actions", 2}, {"would_block_egress", 1},
        {"rule:r2", 1}, {"KOR-2", 2}}},
      {"a mode that is not exactly observe",
       {with(Ev("deny", "navigate"), [](auto& e) { e.mode = "Observe"; })},
       {{"event_count", 1}, {"KOR-1", 1}, {"decision:deny", 1}, {"action:navigate", 1},
        {"blocked_egress", 1}, {"KOR-2", 1}, {"KOR-3", 1}}},
      {"deny on a model call is not egress",
       {Ev("deny", "model_call", "r3"), Ev("redact", "retrieval")},
       {{"event_count", 2}, {"KOR-1", 2}, {"decision:deny", 1}, {"decision:redact", 1},
        {"action:model_call", 1}, {"action:retrieval", 1}, {"rule:r3", 1}, {"KOR-2", 2}}},
      {"principals and empty texts",
       {with(Ev("", ""), [](auto& e) { e.principal = "unauthenticated"; }),
        with(Ev("", ""), [](auto& e) { e.principal = "a"; }), Ev("", "")},
       {{"event_count", 3}, {"KOR-1", 3}, {"decision:", 3}, {"action:", 3},
        {"unauthenticated_rejects", 1}, {"authenticated_actions", 1}, {"KOR-4", 1}}},
      {"repeated categories",
       {with(Ev("allow", "x"), [](auto& e) { e.owasp_categories = {"LLM01", "LLM01", "LLM06"}; }),
        with(Ev("allow", "x"), [](auto& e) { e.owasp_categories = {"LLM06"}; })},
       {{"event_count", 2}, {"KOR-1", 2}, {"decision:allow", 2}, {"action:x", 2},
        {"owasp:LLM01", 2}, {"owasp:LLM06", 2}}},
      {"redaction on any decision, fail-closed",
       {with(Ev("allow", "model_call"),
             [](auto& e) { e.redactions = {events::Redaction{"body", "pii.email", 2}}; }),
        with(Ev("deny", "model_call"), [](auto& e) { e.fail_closed = true; })},
       {{"event_count", 2}, {"KOR-1", 2}, {"decision:allow", 1}, {"decision:deny", 1},
        {"action:model_call", 2}, {"redacted_actions", 1}, {"KOR-3", 1}, {"KOR-2", 1},
        {"fail_closed_count", 1}, {"KOR-5", 1}}},
      {"sessions seen and armed",
       {with(Ev("allow", "x"), [](auto& e) { e.session_id = "s1"; }),
        with(Ev("allow", "x"), [](auto& e) {
               // The second of three s1 events is the armed one, so the row covers arming after
               // the first sighting and staying armed after an unarmed event. The last event of
               // the row is armed but has no session id, so it adds to neither session counter.
               e.session_id = "s1";
               e.trifecta_armed = true;
             }),
        with(Ev("allow", "x"), [](auto& e) { e.session_id = "s1"; }),
        with(Ev("allow", "x"), [](auto& e) { e.session_id = "s2"; }),
        with(Ev("allow", "x"), [](auto& e) { e.trifecta_armed = true; })},
       {{"event_count", 5}, {"KOR-1", 5}, {"decision:allow", 5}, {"action:x", 5},
        {"sessions_seen", 2}, {"sessions_armed", 1}}},
  };
  for (const Row& row : rows) {
    // No exploits are passed, so KOR-7 is zero in each row and never listed.
    EXPECT_EQ(Counters(Generate(row.events, {})), row.want) << row.name;
  }
}

TEST(GenerateTest, Percentiles) {
  struct Row {
    const char* name;
    std::vector<double> samples;
    double p50, p95, p99;
  };
  std::vector<double> hundred;
  // With samples 1 to 100 the value at index i is i + 1. The indexes 49.5, 94.05 and 98.01 are cut
  // to 49, 94 and 98, which gives 50, 95 and 99.
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  // Shuffled so that the expected values come out only if Generate sorts. The fixed seed keeps the
  // order repeatable.
  std::shuffle(hundred.begin(), hundred.end(), std::mt19937(7));
  // With two samples even q = 0.99 gives index 0.99, cut to 0, so all three percentiles are the
  // smaller value. It is listed second, so an unsorted read would return 3.0.
  std::vector<Row> rows = {
      {"one", {4.2}, 4.2, 4.2, 4.2},
      {"two", {3.0, 1.0}, 1.0, 1.0, 1.0},
      {"a hundred", hundred, 50, 95, 99},
      {"none", {}, 0, 0, 0},
  };
  for (const Row& row : rows) {
    std::vector<events::Event> evs;
    for (double ms : row.samples) {
      events::Event e = Ev("allow", "model_call");
      e.latency_ms = ms;
      evs.push_back(e);
    }
    evs.push_back(Ev("allow", "model_call"));  // latency 0: not a sample
    Report r = Generate(evs, {});
    // Exact comparison of doubles is fine here because a percentile is one of the samples,
    // unchanged.
    EXPECT_EQ(r.latency_p50_ms, row.p50) << row.name;
    EXPECT_EQ(r.latency_p95_ms, row.p95) << row.name;
    EXPECT_EQ(r.latency_p99_ms, row.p99) << row.name;
    EXPECT_EQ(r.latency_samples, static_cast<std::int64_t>(row.samples.size())) << row.name;
  }
}

// The period spans every event; the latency window only the sampled ones, whatever the order.
TEST(GenerateTest, PeriodAndLatencyWindow) {
  // Places an event `sec` seconds after a fixed base time, so the expected times below differ only
  // in their last digits.
  auto at = [](int sec, double ms) {
    events::Event e = Ev("allow", "model_call");
    e.timestamp = base::Time::FromUnix(1700000000 + sec, 0);
    e.latency_ms = ms;
    return e;
  };
  // The earliest and latest events, at 1 and 9, have latency 0. They stretch the period to 1..9,
  // while the latency window covers just the samples at 5, 3 and 7 and so ends up as 3..7. Neither
  // extreme comes first or last in the list.
  Report r = Generate({at(5, 2), at(1, 0), at(9, 0), at(3, 1), at(7, 3)}, {});
  EXPECT_EQ(r.period_start, base::Time::FromUnix(1700000001, 0));
  EXPECT_EQ(r.period_end, base::Time::FromUnix(1700000009, 0));
  EXPECT_EQ(r.latency_window_start, base::Time::FromUnix(1700000003, 0));
  EXPECT_EQ(r.latency_window_end, base::Time::FromUnix(1700000007, 0));
  EXPECT_EQ(r.latency_samples, 3);
}

// An empty report: zero times written, percentiles and blocked_by_rule left out, open_exploits
// null, and eleven findings without activity.
TEST(GenerateTest, EmptyReport) {
  Report r = Generate({}, {});
  std::string got = JSON(r);
  // The text is cut at the findings, whose long wording the golden file covers. What comes before
  // is compared in full, which also fixes the order of the keys and shows which ones are omitted.
  std::size_t findings = got.find(",\"control_findings\":");
  // Must stop the test on failure: substr with npos would otherwise compare the whole text and
  // hide the real cause.
  ASSERT_NE(findings, std::string::npos);
  EXPECT_EQ(got.substr(0, findings),
            R"({"generated_from":"korvane forensic event log","event_count":0,)"
            R"("period_start":"0001-01-01T00:00:00Z","period_end":"0001-01-01T00:00:00Z",)"
            R"("decision_totals":{},"action_totals":{},"fail_closed_count":0,"blocked_egress":0,)"
            R"("redacted_actions":0,"observe_actions":0,"would_block_egress":0,)"
            R"("authenticated_actions":0,"unauthenticated_rejects":0,"escalated_actions":0,)"
            R"("owasp_observed":{},"latency_samples":0,)"
            R"("latency_window_start":"0001-01-01T00:00:00Z",)"
            R"("latency_window_end":"0001-01-01T00:00:00Z","sessions_armed":0,"sessions_seen":0)");
  EXPECT_TRUE(got.ends_with(",\"open_exploits\":null}")) << got;
  // The findings are present even without events, one for each control.
  ASSERT_EQ(r.control_findings.size(), 11u);
  for (const ControlFinding& f : r.control_findings) {
    EXPECT_EQ(f.evidence_count, 0) << f.control.ID;
    EXPECT_EQ(f.status, "no-activity-observed") << f.control.ID;
  }
}

// The findings of a small report, texts and escapes as written, against the golden file; the open
// exploits are carried unchanged and counted for KOR-7 only.
TEST(GenerateTest, GoldenFindings) {
  // The first event counts for KOR-2, KOR-3 and, through its principal, KOR-4. Both count for
  // KOR-1, and the two exploits make KOR-7 equal 2. The other controls stay at 0, so the golden
  // file holds both statuses.
  std::vector<events::Event> evs = {Ev("deny", "tool_call", "r1"), Ev("allow", "navigate")};
  evs[0].principal = "agent-a";
  // The first title has the characters that the JSON writer escapes, and the second exploit has no
  // categories, which must come out as null and not as an empty array.
  std::vector<OpenExploit> exploits = {{"x1", "Exfil <via> & tool", "exfiltration", {"LLM02"}},
                                       {"x2", "Second", "injection", {}}};
  Report r = Generate(evs, exploits);
  EXPECT_EQ(JSON(r.open_exploits),
            R"([{"id":"x1","title":"Exfil \u003cvia\u003e \u0026 tool",)"
            R"("attack_type":"exfiltration","owasp":["LLM02"]},)"
            R"({"id":"x2","title":"Second","attack_type":"injection","owasp":null}])");

  const char* root = std::getenv("KORVANE_SOURCE_DIR");
  // Has to be fatal, since building a std::string from a null pointer below is undefined.
  ASSERT_NE(root, nullptr) << "KORVANE_SOURCE_DIR is not set";
  base::Result<std::string> golden =
      base::ReadFile(std::string(root) + "/src/compliance/testdata/findings.golden.json");
  ASSERT_TRUE(golden.has_value()) << golden.error().message();
  // The file ends with a newline, which the marshalled text lacks. Any edit to the control table's
  // wording, order or keys has to be made in the golden file as well.
  EXPECT_EQ(JSON(r.control_findings) + "\n", *golden);
}

}  // namespace
}  // namespace korvane::compliance
