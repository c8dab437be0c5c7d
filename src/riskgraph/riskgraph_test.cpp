/*
 * Checks how recorded events, open exploits and grants become a graph, and how that graph folds
 * into one summary per identity. The glob matcher is tested by itself first, since the grant
 * comparison rests on it. The graph tests then feed small hand-written inputs to Build and inspect
 * the result in two ways: single nodes and edges through the Find helpers, and exact JSON text
 * where null and left-out fields matter. AccessView runs on a finished graph, so its expected
 * totals can be added up from the edges. The tests share no state.
 */
#include "riskgraph/riskgraph.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "events/event.h"
#include "json/record.h"

namespace korvane::riskgraph {
namespace {

// Fills just the fields these tests vary; the rest of the event keeps its defaults. An empty
// `classes` leaves data_classes unassigned.
events::Event Ev(std::string principal, std::string action, std::string target,
                 std::string decision, std::vector<std::string> classes = {}) {
  events::Event e;
  e.principal = std::move(principal);
  e.action_type = std::move(action);
  e.target = std::move(target);
  e.decision = std::move(decision);
  if (!classes.empty()) e.data_classes = std::move(classes);
  return e;
}

// A failed Marshal is recorded as a non-fatal failure and gives "", so the caller's comparison
// fails too instead of reading a missing value.
std::string JSON(const auto& v) {
  base::Result<std::string> s = json::Marshal(v);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// The pointer leads into `g` and is good only while the graph lives unchanged. Null means no such
// node, which the fixture uses to prove that a target was left out. The name "" is an ordinary key
// here.
const TargetNode* FindTarget(const Graph& g, std::string_view name) {
  for (const TargetNode& t : g.targets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}
const Edge* FindEdge(const Graph& g, std::string_view p, std::string_view t) {
  for (const Edge& e : g.edges) {
    if (e.principal == p && e.target == t) return &e;
  }
  return nullptr;
}
// Searches principal_nodes rather than principals, so a principal named only in the grants is
// found as well.
const PrincipalNode* FindPrincipal(const Graph& g, std::string_view name) {
  for (const PrincipalNode& n : g.principal_nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

// The glob cases grants rely on: a star stops at "/", classes and ranges, escapes, and a malformed
// pattern that matches nothing (not even where its valid prefix would).
TEST(PathMatchTest, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"db/*", "db/users", true},
      {"db/*", "db/users/1", false},
      {"*", "db/users", false},
      {"*", "", true},
      {"*/*", "db/users", true},
      {"db/?sers", "db/users", true},
      {"db?users", "db/users", false},
      {"db/[uv]sers", "db/users", true},
      {"db/[a-c]sers", "db/users", false},
      {"db/[^a-c]sers", "db/users", true},
      {"db/[^u]sers", "db/users", false},
      {"db/\\*", "db/*", true},
      {"db/\\*", "db/users", false},
      {"a\\[1\\]", "a[1]", true},
      {"Db/*", "db/users", false},
      {"db/[", "db/[", false},
      {"db/[a-", "db/a", false},
      {"x[", "y", false},
      {"db\\", "db\\", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// One fixture over the walk: skipped principals, kinds from the first event, counts, merged data
// classes, an empty target, operator evidence, and exploits with and without events.
TEST(BuildTest, Fixture) {
  // Order matters: bob's retrieval of "docs" precedes alice's tool_call, so the node and alice's
  // edge get different kinds. The first two events are the only ones naming "secret", so a node
  // for it would show that a skipped principal leaked in.
  std::vector<events::Event> evs = {
      Ev("unauthenticated", "tool_call", "secret", "deny", {"pii.ssn"}),
      Ev("", "tool_call", "secret", "deny"),
      Ev("bob", "retrieval", "docs", "allow", {"pii.email"}),
      Ev("alice", "tool_call", "docs", "allow", {"pii.phone", "pii.email"}),
      Ev("alice", "tool_call", "send", "allow"),
      Ev("alice", "mcp_call", "send", "redact", {"pii.ssn"}),
      Ev("alice", "tool_call", "send", "escalate"),
      Ev("alice", "tool_call", "send", "escalate"),
      Ev("alice", "model_call", "", "deny"),
      Ev("ops", "policy_change", "policy", "allow"),
      Ev("bob", "memory_rw", "mem", "weird"),
  };
  // x2 is listed before x1 to show that ids are sorted. "ghost" has no events, and x4 names no
  // target even though alice's model_call creates a node called "".
  std::vector<OpenExploit> exploits = {{"x2", "t", "send"}, {"x1", "t", "send"},
                                       {"x3", "t", "ghost"}, {"x4", "t", ""}};
  Graph g = Build(evs, exploits, {});

  EXPECT_EQ(g.principals.items(), (std::vector<std::string>{"alice", "bob", "ops"}));
  std::vector<std::string> names;
  for (const TargetNode& t : g.targets) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "docs", "ghost", "mem", "policy", "send"}));
  EXPECT_EQ(FindTarget(g, "secret"), nullptr);

  const TargetNode* docs = FindTarget(g, "docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->kind, "resource");  // bob's retrieval came first
  // bob brings pii.email, alice pii.phone and pii.email again: the node merges both principals'
  // classes, drops the duplicate and sorts.
  EXPECT_EQ(docs->data_classes, (std::vector<std::string>{"pii.email", "pii.phone"}));
  EXPECT_EQ(FindEdge(g, "alice", "docs")->kind, "tool");
  EXPECT_EQ(FindEdge(g, "bob", "docs")->kind, "resource");

  const TargetNode* send = FindTarget(g, "send");
  EXPECT_EQ(send->kind, "tool");
  // Four events reach "send": allow and redact count as allowed, the two escalates as blocked.
  EXPECT_EQ(send->allowed, 2);
  EXPECT_EQ(send->blocked, 2);
  EXPECT_EQ(send->open_exploits, (std::vector<std::string>{"x1", "x2"}));
  const Edge* alice_send = FindEdge(g, "alice", "send");
  EXPECT_EQ(alice_send->decisions,
            (std::map<std::string, std::int64_t>{{"allow", 1}, {"escalate", 2}, {"redact", 1}}));
  EXPECT_EQ(alice_send->data_classes, (std::vector<std::string>{"pii.ssn"}));

  const TargetNode* ghost = FindTarget(g, "ghost");
  EXPECT_EQ(ghost->kind, "tool");
  EXPECT_EQ(ghost->allowed + ghost->blocked, 0);
  EXPECT_EQ(ghost->open_exploits, (std::vector<std::string>{"x3"}));

  // An empty target is skipped in an exploit but kept in an event: alice's denied model_call gives
  // this node its kind and its one blocked count.
  const TargetNode* empty = FindTarget(g, "");
  EXPECT_EQ(empty->kind, "model");
  EXPECT_EQ(empty->blocked, 1);
  EXPECT_NE(FindEdge(g, "alice", ""), nullptr);

  EXPECT_EQ(FindTarget(g, "policy")->kind, "other");
  EXPECT_EQ(FindTarget(g, "policy")->allowed, 1);
  EXPECT_EQ(FindEdge(g, "ops", "policy")->kind, "other");
  EXPECT_EQ(FindTarget(g, "mem")->kind, "memory");
  EXPECT_EQ(FindTarget(g, "mem")->allowed, 1);  // an unknown decision is not blocking

  // FindEdge cannot show order, so the pairs are listed as stored: by principal, then target, with
  // "" first.
  std::vector<std::pair<std::string, std::string>> order;
  for (const Edge& e : g.edges) order.emplace_back(e.principal, e.target);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{{"alice", ""},
                                                                     {"alice", "docs"},
                                                                     {"alice", "send"},
                                                                     {"bob", "docs"},
                                                                     {"bob", "mem"},
                                                                     {"ops", "policy"}}));
  EXPECT_EQ(FindPrincipal(g, "alice")->used_targets,
            (std::vector<std::string>{"", "docs", "send"}));

  AccessView v = g.AccessView();
  // Fatal on mismatch, because the lines below index into the list.
  ASSERT_EQ(v.identities.size(), 3u);
  const IdentityAccess& alice = v.identities[0];
  EXPECT_EQ(alice.identity, "alice");
  EXPECT_EQ(alice.touched, (std::vector<std::string>{"", "docs", "send"}));
  EXPECT_EQ(alice.accessed, (std::vector<std::string>{"pii.email", "pii.phone", "pii.ssn"}));
  EXPECT_EQ(alice.exercised, (std::vector<std::string>{"allow", "deny", "escalate", "redact"}));
  // Summed over alice's edges: allowed is 1 from "docs" plus 2 from "send" (allow, redact);
  // blocked is 2 escalates on "send" plus the deny on "".
  EXPECT_EQ(alice.allowed, 3);
  EXPECT_EQ(alice.blocked, 3);
  // The ids come from the target nodes alice's edges lead to; here just "send" carries any.
  EXPECT_EQ(alice.open_exploits, (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(v.identities[1].identity, "bob");
  EXPECT_TRUE(v.identities[1].open_exploits.empty());  // the exploit-only target touches no one
  EXPECT_EQ(v.identities[1].exercised, (std::vector<std::string>{"allow", "weird"}));
}

// Use against grants: excess and ungranted, a principal only in the grants, an ungoverned one, an
// empty glob list and a malformed glob.
TEST(BuildTest, GrantsAnalysis) {
  std::vector<events::Event> evs = {
      Ev("reader", "tool_call", "db/users", "allow"),
      Ev("reader", "tool_call", "web/search", "allow"),
      Ev("star", "tool_call", "db/users", "allow"),
      Ev("free", "tool_call", "anything", "allow"),
      Ev("bare", "tool_call", "x", "allow"),
      Ev("broken", "tool_call", "db/[", "allow"),
  };
  Grants grants = {{"reader", {"db/*", "fs/*"}},
                   {"star", {"*"}},
                   {"idle", {"a/*", "b"}},
                   {"bare", {}},
                   {"broken", {"db/[", "web/*"}}};
  Graph g = Build(evs, {}, grants);
  std::vector<std::string> names;
  for (const PrincipalNode& n : g.principal_nodes) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "broken", "free", "idle", "reader", "star"}));
  // "idle" has grants but no events, so it gets a principal node yet is absent from this list.
  EXPECT_EQ(g.principals.items(),
            (std::vector<std::string>{"bare", "broken", "free", "reader", "star"}));

  const PrincipalNode* reader = FindPrincipal(g, "reader");
  EXPECT_TRUE(reader->governed);
  EXPECT_EQ(reader->granted_targets, (std::vector<std::string>{"db/*", "fs/*"}));
  EXPECT_EQ(reader->excess_grants, (std::vector<std::string>{"fs/*"}));
  EXPECT_EQ(reader->ungranted_used, (std::vector<std::string>{"web/search"}));

  const PrincipalNode* star = FindPrincipal(g, "star");
  // A lone star does not cross "/", so it fails to cover "db/users": the same grant is excess and
  // the target ungranted.
  EXPECT_EQ(star->excess_grants, (std::vector<std::string>{"*"}));
  EXPECT_EQ(star->ungranted_used, (std::vector<std::string>{"db/users"}));

  EXPECT_EQ(JSON(*FindPrincipal(g, "idle")),
            R"({"name":"idle","granted_targets":["a/*","b"],"excess_grants":["a/*","b"],)"
            R"("governed":true})");
  // Without an entry in the grants there is nothing to compare with, so "anything" is not reported
  // as ungranted. "bare" below differs: its empty list still governs it, and its target "x" is
  // ungranted.
  EXPECT_EQ(JSON(*FindPrincipal(g, "free")),
            R"({"name":"free","used_targets":["anything"],"governed":false})");
  EXPECT_EQ(JSON(*FindPrincipal(g, "bare")),
            R"({"name":"bare","used_targets":["x"],"ungranted_used":["x"],"governed":true})");
  // The malformed glob is excess and covers nothing, even the literal text it spells.
  const PrincipalNode* broken = FindPrincipal(g, "broken");
  EXPECT_EQ(broken->excess_grants, (std::vector<std::string>{"db/[", "web/*"}));
  EXPECT_EQ(broken->ungranted_used, (std::vector<std::string>{"db/["}));
}

// What is null and what is left out, on empty inputs and on a one-event graph.
TEST(BuildTest, GoldenNullAndOmitted) {
  Graph empty = Build({}, {}, {});
  EXPECT_EQ(JSON(empty), R"({"principals":null,"targets":null,"edges":null})");
  EXPECT_EQ(JSON(empty.AccessView()), R"({"identities":null})");

  // Nothing here yields a target: the event's principal is skipped and the exploit names none. The
  // grant alone still produces a node for "g", whose empty lists are left out while `governed` is
  // written.
  Graph granted = Build({Ev("unauthenticated", "tool_call", "t", "deny")}, {{"", "x", ""}},
                        {{"g", {}}});
  EXPECT_EQ(JSON(granted),
            R"({"principals":null,"principal_nodes":[{"name":"g","governed":true}],)"
            R"("targets":null,"edges":null})");

  // The exploit sits on "u", which "a" never used: it adds a target node with zero counts but no
  // edge, and so stays out of the access summary below.
  Graph one = Build({Ev("a", "tool_call", "t", "allow")}, {{"x1", "title", "u"}}, {});
  EXPECT_EQ(JSON(one),
            R"({"principals":["a"],"principal_nodes":[{"name":"a","used_targets":["t"],)"
            R"("governed":false}],"targets":[{"name":"t","kind":"tool","allowed":1,"blocked":0},)"
            R"({"name":"u","kind":"tool","allowed":0,"blocked":0,"open_exploits":["x1"]}],)"
            R"("edges":[{"principal":"a","target":"t","kind":"tool","decisions":{"allow":1}}]})");
  EXPECT_EQ(JSON(one.AccessView()),
            R"({"identities":[{"identity":"a","touched":["t"],"exercised":["allow"],)"
            R"("allowed":1,"blocked":0}]})");
}

}  // namespace
}  // namespace korvane::riskgraph
