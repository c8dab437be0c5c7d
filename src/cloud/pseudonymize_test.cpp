/*
 * Pins exact outputs of the pseudonymising boundary for fixed salts, so a change in keying,
 * truncation, prefix handling or JSON layout shows up as a differing literal. References are
 * checked first, then rule ids that embed them, then whole events sent through Project and
 * json::Marshal. The later tests use the same default salt, which is why the digits expected for
 * "alice", "bot" and "repo-a" recur from one test to the next. Each test builds its own
 * Pseudonymizer and shares no state, so they can run in any order.
 */
#include "cloud/pseudonymize.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/time.h"
#include "json/record.h"

namespace korvane::cloud {
namespace {

// The salt 00 01 02 ... 1f; the expected digests come from Python's hmac module.
crypto::Bytes TestSalt(std::uint8_t first = 0) {
  crypto::Bytes salt(32);
  // With `first` = 1 the bytes run 01 to 20 hexadecimal, so each one differs from the byte at the
  // same place in the default salt.
  std::iota(salt.begin(), salt.end(), first);
  return salt;
}

TEST(PseudonymizerTest, References) {
  const Pseudonymizer p(TestSalt());
  struct Case {
    std::string_view prefix, value, want;
  } cases[] = {
      {kPrincipalRefPrefix, "alice", "agent-6eefad2bed"},
      {kTargetRefPrefix, "repo-a", "target-839c7e2e2a"},
      {kPrincipalRefPrefix, "bot", "agent-54322c2b8e"},
      // An empty value has no reference at all, whatever the prefix.
      {kPrincipalRefPrefix, "", ""},
      {kTargetRefPrefix, "", ""},
      // The prefix is not part of the MAC: the same value under another prefix.
      {kTargetRefPrefix, "alice", "target-6eefad2bed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.ref(c.prefix, c.value), c.want) << c.prefix << c.value;
  }
  // 200 bytes fill three 64-byte hash blocks and 8 bytes of a fourth, so the inner hash has to
  // carry its state across several blocks after the salt's.
  EXPECT_EQ(p.ref(kTargetRefPrefix, std::string(200, 'x')), "target-7b48ae5077");
  // Salt lengths around the MAC's 64-byte block: shorter, exactly one, longer (hashed first).
  auto salt_of = [](std::size_t n) {
    crypto::Bytes salt(n);
    std::iota(salt.begin(), salt.end(), 0);
    return salt;
  };
  EXPECT_EQ(Pseudonymizer(salt_of(16)).ref(kPrincipalRefPrefix, "alice"), "agent-6457555a29");
  EXPECT_EQ(Pseudonymizer(salt_of(64)).ref(kPrincipalRefPrefix, "alice"), "agent-3266bb5226");
  // These 100 bytes are replaced by their 32-byte SHA-256 digest before padding.
  EXPECT_EQ(Pseudonymizer(salt_of(100)).ref(kPrincipalRefPrefix, "alice"), "agent-e80a3209a0");
  // Two nodes with one salt agree; another salt changes the reference.
  EXPECT_EQ(Pseudonymizer(TestSalt()).ref(kPrincipalRefPrefix, "alice"), "agent-6eefad2bed");
  EXPECT_EQ(Pseudonymizer(TestSalt(1)).ref(kPrincipalRefPrefix, "alice"), "agent-46e37c0a4b");
}

TEST(PseudonymizerTest, SanitizeRuleID) {
  const Pseudonymizer p(TestSalt());
  struct Case {
    std::string_view rule_id, want;
  } cases[] = {
      {"grant:bot", "grant:agent-54322c2b8e"},
      {"grant:alice", "grant:agent-6eefad2bed"},
      {"grant:", "grant:"},  // the reference of an empty principal is empty
      {"grant", "grant"},
      {"Grant:bot", "Grant:bot"},
      {" grant:bot", " grant:bot"},
      {"xgrant:bot", "xgrant:bot"},
      {"approved:send-mail", "approved:send-mail"},
      {"plain:protect:block_personal_info", "plain:protect:block_personal_info"},
      {"plain:action:send_email", "plain:action:send_email"},
      {"connector:github", "connector:github"},
      {"no-delete", "no-delete"},
      {"<default>", "<default>"},
      {"", ""},
  };
  // The match is case-sensitive and anchored at the first character, so "Grant:bot" and "
  // grant:bot" pass through whole, as does "grant", which is shorter than the prefix.
  for (const Case& c : cases) EXPECT_EQ(sanitizeRuleID(c.rule_id, p), c.want) << c.rule_id;
}

// The texts ending in "-secret" sit in members that CloudEvent has no counterpart for, so one
// turning up in the output points straight at the member that leaked. Principal and target have
// plain values because they do cross, as references.
events::Event FullEvent() {
  events::Event e;
  e.schema_version = "1.4.0";
  e.event_id = "ev-1";
  e.trace_id = "trace-secret";
  e.correlation_id = "corr-secret";
  e.timestamp = *base::ParseRFC3339("2026-03-01T10:20:30.123456789Z");
  e.session_id = "session-secret";
  e.tenant_id = "tenant-secret";
  e.principal = "alice";
  e.delegator = "delegator-secret";
  e.action_type = "tool_call";
  e.target = "repo-a";
  e.request_summary = "summary-secret";
  e.content_sha256 = "digest-secret";
  e.request_bytes = 512;
  e.data_classes = {"email", "pii"};
  e.ood_score = 0.25;
  e.injection_score = 0.5;
  e.injection_tags = {"ignore-previous"};
  e.trifecta_armed = true;
  e.trifecta_legs = {"private_data", "egress"};
  e.decision = "deny";
  e.would_be = "allow";
  e.decision_reason = "reason-secret";
  e.policy_id = "policy-secret";
  e.rule_id = "grant:alice";
  // The counts add up to 2 + 0 + 5 = 7, which differs from the 3 entries, so counting entries
  // instead of summing would be noticed.
  e.redactions = {events::Redaction{"body", "email", 2}, events::Redaction{"body", "pii", 0},
                  events::Redaction{"args", "email", 5}};
  e.owasp_categories = {"AAI-excessive-agency"};
  e.escalated = true;
  e.escalation_id = "esc-secret";
  e.approved_by = "approver-secret";
  e.latency_ms = 1.5;
  e.fail_closed = true;
  e.mode = "observe";
  e.policy_version = 7;
  e.prev_hash = "hash-secret";
  return e;
}

TEST(ProjectTest, CarriesOnlyTheBoundarysMembers) {
  const Pseudonymizer p(TestSalt());
  const events::Event e = FullEvent();
  const events::Event before = e;
  base::Result<std::string> text = json::Marshal(Project(e, p));
  // Stops the test here on failure, because the next check dereferences the result.
  ASSERT_TRUE(text) << text.error().message();
  // Comparing the complete text also fixes the key order, which follows JsonFields, and makes any
  // additional key fail.
  EXPECT_EQ(
      *text,
      R"({"event_id":"ev-1","schema_version":"1.4.0","timestamp":"2026-03-01T10:20:30.123456789Z",)"
      R"("principal_ref":"agent-6eefad2bed","target_ref":"target-839c7e2e2a",)"
      R"("action_type":"tool_call",)"
      R"("data_classes":["email","pii"],"decision":"deny","would_be":"allow",)"
      R"("rule_id":"grant:agent-6eefad2bed","policy_version":7,"owasp":["AAI-excessive-agency"],)"
      R"("redaction_count":7,"latency_ms":1.5,"fail_closed":true,"mode":"observe",)"
      R"("injection_score":0.5,"injection_tags":["ignore-previous"],"trifecta_armed":true,)"
      R"("trifecta_legs":["private_data","egress"]})");
  EXPECT_EQ(e, before);
}

TEST(ProjectTest, EmptyMembersAreLeftOutButTheRefsStay) {
  const Pseudonymizer p(TestSalt());
  events::Event e;
  e.schema_version = "1.4.0";
  e.event_id = "ev-2";
  e.timestamp = *base::ParseRFC3339("2026-03-01T10:20:30Z");
  e.action_type = "model_call";
  e.decision = "allow";
  // A list that was set but holds nothing must drop its key just as an unset one does.
  e.data_classes = json::List<std::string>::Empty();  // set but empty
  e.session_id = "s";
  e.tenant_id = "t";
  base::Result<std::string> text = json::Marshal(Project(e, p));
  ASSERT_TRUE(text) << text.error().message();
  // Principal and target were never set, so ref returns "" for both, and their fields lack
  // kOmitEmpty, so the keys are still written.
  EXPECT_EQ(*text,
            R"({"event_id":"ev-2","schema_version":"1.4.0","timestamp":"2026-03-01T10:20:30Z",)"
            R"("principal_ref":"","target_ref":"","action_type":"model_call","decision":"allow"})");
}

}  // namespace
}  // namespace korvane::cloud
