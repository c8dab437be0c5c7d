// The catalog projection and Apply, through the real policy decoder and encoder.
#include "connectors/connectors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json/record.h"
#include "policy/policy.h"

namespace korvane::connectors {
namespace {

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed decode the
// test goes on with an empty policy, so later failures may only be consequences of this one.
policy::Policy Decode(const std::string& yaml) {
  base::Result<policy::Policy> p = policy::DecodePolicy(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : policy::Policy{};
}

// Encoded and decoded again, as a commit and the next read would.
policy::Policy RoundTrip(const policy::Policy& p) {
  // Going through text makes a value that the encoder quotes wrongly or drops show up as a
  // difference in the decoded policy.
  base::Result<std::string> text = policy::Encode(p);
  EXPECT_TRUE(text.has_value());
  return Decode(text ? *text : "");
}

std::vector<std::string> Ids(const policy::Policy& p) {
  std::vector<std::string> ids;
  for (const policy::Rule& r : p.rules) ids.push_back(r.id);
  return ids;
}

// The result points into `p`, so it must not be called on a temporary policy whose rules are gone
// by the time the pointer is read.
const policy::Rule* Find(const policy::Policy& p, std::string_view id) {
  for (const policy::Rule& r : p.rules) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

constexpr const char* kNoRules =
    "version: \"1\"\nid: p\nname: n\ndefault_decision: allow\non_error: deny\nrules: []\n";

// The rules stand out of precedence order on purpose, so that a merge which merely kept their
// order would fail. The three connector rules cover three cases: gmail has a rule that does not
// deny, ghost is denied but is no known connector, and slack is a known connector that is denied.
constexpr const char* kMixed = R"(version: "3"
id: p-mixed
name: mixed
default_decision: allow
on_error: deny
rules:
  - id: hand-1
    decision: deny
    when: {targets: ["h"]}
  - id: "connector:gmail"
    decision: escalate
    when: {targets: ["send-email"]}
  - id: "plain:action:send_email"
    decision: escalate
    when: {targets: ["send-email"]}
  - id: "connector:ghost"
    decision: deny
    when: {targets: ["ghost"]}
  - id: "connector:slack"
    decision: deny
    when: {targets: ["slack"]}
  - id: "approved:s1"
    decision: deny
    when: {targets: ["a"]}
  - id: "plain:protect:block_personal_info"
    decision: deny
    when: {data_classes_any: ["pii"]}
)";

TEST(ProjectionTest, FreshPolicyListsTheCatalogEnabled) {
  std::vector<Connector> list = ProjectWith(Decode(kNoRules), {}, {});
  ASSERT_EQ(list.size(), 7u);
  const std::vector<std::string> ids = {"gmail", "slack", "github", "production-db",
                                        "stripe", "web", "internal-tools"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, ids[i]);
    EXPECT_TRUE(list[i].enabled);
    EXPECT_FALSE(list[i].observed);
    EXPECT_FALSE(list[i].custom);
    EXPECT_EQ(list[i].attest_status, "unverified");
  }
  // The exact text fixes the member order and shows that attested_by, attested_at and expires_at
  // are left out while they are empty, whereas false flags are written.
  EXPECT_EQ(*json::Marshal(list[0]),
            R"({"id":"gmail","name":"Gmail","target":"send-email","category":"mail",)"
            R"("desc":"Send, read, and search email on the agent's behalf.",)"
            R"("scope":"Send, read, search","risk":"high","tools":["send","read","search"],)"
            R"("enabled":true,"verified":false,"observed":false,"custom":false,)"
            R"("attest_status":"unverified"})");
  EXPECT_EQ(list[6].target, "internal-*");
  // Catalog hands out copies.
  std::vector<Connector> copy = Catalog();
  // If Catalog returned a reference to the shared table, this change would leak into every later
  // projection in the process.
  copy[0].name = "changed";
  EXPECT_EQ(Catalog()[0].name, "Gmail");
  EXPECT_EQ(findCatalog("web")->name, "Web browsing");
  // Ids are compared byte by byte, so a capital letter makes a different id.
  EXPECT_FALSE(findCatalog("Web").has_value());
}

TEST(ProjectionTest, OnlyDenyRulesDisableAndOtherConnectorRulesGoOnApply) {
  const policy::Policy p = Decode(kMixed);
  EXPECT_EQ(disabledTargets(p), (std::set<std::string>{"ghost", "slack"}));

  Connector crm;
  crm.id = "crm";
  crm.name = "CRM";
  crm.target = "crm-api";
  // Seven catalog rows plus crm give eight entries: internal-tools is at index 6 and crm, appended
  // last, at index 7.
  auto [desired, found] = SetEnabledWith(p, {}, {crm}, "internal-tools", false);
  ASSERT_TRUE(found);
  ASSERT_EQ(desired.size(), 8u);
  EXPECT_TRUE(desired[0].enabled);   // gmail: its rule escalates, it does not deny
  EXPECT_FALSE(desired[1].enabled);  // slack
  EXPECT_FALSE(desired[6].enabled);  // internal-tools, as asked
  EXPECT_TRUE(desired[7].custom);
  // The policy has no "connector:crm" rule, and a connector without a deny rule counts as on.
  EXPECT_TRUE(desired[7].enabled);

  const policy::Policy applied = RoundTrip(Apply(p, desired));
  // The escalating gmail rule and the unknown ghost rule are gone; the deny rules mirror the
  // whole desired list, in list order, at their place in the precedence order.
  EXPECT_EQ(Ids(applied),
            (std::vector<std::string>{"approved:s1", "plain:protect:block_personal_info",
                                      "connector:slack", "connector:internal-tools",
                                      "plain:action:send_email", "hand-1"}));
  EXPECT_EQ(applied.version, "3");
  EXPECT_EQ(applied.id, "p-mixed");
  EXPECT_EQ(applied.name, "mixed");
  EXPECT_EQ(applied.default_decision, "allow");
  EXPECT_EQ(applied.on_error, "deny");

  const policy::Rule* internal = Find(applied, "connector:internal-tools");
  ASSERT_NE(internal, nullptr);
  policy::Rule want;
  want.id = "connector:internal-tools";
  want.description = "Connector \"Internal tools\" is turned off.";
  want.when.targets = {"internal-*"};
  want.decision = "deny";
  want.reason = "Connector Internal tools is disabled; the agent may not use it.";
  want.owasp = {"AAI-excessive-agency"};
  // Comparing the whole rule also catches a member that connectorRule sets without being expected
  // to, which checks of single members would miss.
  EXPECT_EQ(*internal, want);

  // The projection of the applied policy is the desired state.
  std::vector<Connector> again = ProjectWith(applied, {}, {crm});
  // Agreement at every index shows that ids, decisions and order came through Apply, encoding and
  // decoding well enough to rebuild the same switches.
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].enabled, desired[i].enabled);

  // Enabling everything removes every connector rule.
  auto [all_on, _] = SetEnabledWith(applied, {}, {crm}, "slack", true);
  // SetEnabledWith turned on slack alone. internal-tools, at index 6, is still off from the
  // applied policy and has to be switched on by hand before no connector rule is left.
  all_on[6].enabled = true;
  EXPECT_EQ(Ids(RoundTrip(Apply(applied, all_on))),
            (std::vector<std::string>{"approved:s1", "plain:protect:block_personal_info",
                                      "plain:action:send_email", "hand-1"}));
}

TEST(ProjectionTest, ObservedIsAnExactTargetMatch) {
  const policy::Policy p = Decode(kNoRules);
  struct Case {
    std::set<std::string> seen;
    std::set<std::string> observed;  // connector ids
  } cases[] = {
      {{}, {}},
      {{"send-email", "internal-calc", "internal-tools", "Slack"}, {"gmail"}},
      {{"internal-*", "web"}, {"internal-tools", "web"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> got;
    for (const Connector& conn : ProjectWith(p, c.seen, {})) {
      if (conn.observed) got.insert(conn.id);
    }
    EXPECT_EQ(got, c.observed);
  }
}

TEST(ProjectionTest, UnknownIdAndQuotedNames) {
  const policy::Policy p = Decode(kNoRules);
  // An unknown id is reported through the bool alone; the list still comes back complete with
  // nothing switched off.
  auto [list, found] = SetEnabledWith(p, {}, {}, "Gmail", false);
  EXPECT_FALSE(found);
  EXPECT_EQ(list.size(), 7u);
  for (const Connector& c : list) EXPECT_TRUE(c.enabled);

  Connector odd;
  odd.id = "odd";
  // Quotes, a colon and a hash sign all have a meaning in YAML. The name is put into the
  // description and reason unescaped, so only the encoder's quoting keeps it intact.
  odd.name = "My \"quoted\" CRM: 'x' #1";
  odd.target = "crm \"prod\"";
  auto [desired, ok] = SetEnabledWith(p, {}, {odd}, "odd", false);
  ASSERT_TRUE(ok);
  const policy::Policy applied = RoundTrip(Apply(p, desired));
  // The starting policy has no rules, so the single rule here is the one compiled for `odd`.
  ASSERT_EQ(applied.rules.size(), 1u);
  EXPECT_EQ(applied.rules[0].description,
            "Connector \"My \"quoted\" CRM: 'x' #1\" is turned off.");
  EXPECT_EQ(applied.rules[0].reason,
            "Connector My \"quoted\" CRM: 'x' #1 is disabled; the agent may not use it.");
  EXPECT_EQ(applied.rules[0].when.targets, std::vector<std::string>{"crm \"prod\""});
}

TEST(ValidIDTest, RefusesPathLikeIds) {
  for (std::string_view id : {"gmail", "my-crm", "a.b", ".hidden", "x.json"}) {
    EXPECT_TRUE(ValidID(id)) << id;
  }
  for (std::string_view id :
       {std::string_view("a/b"), std::string_view("a\\b"), std::string_view(".."),
        std::string_view("x..y"), std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ValidID(id)) << id;
  }
}

}  // namespace
}  // namespace korvane::connectors
