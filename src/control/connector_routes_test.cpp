// The connector routes over HTTP, against the real policy store, audit log, ring and a connector
// registry in a directory of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "connectors/connectors.h"
#include "connectors/registry.h"
#include "control/api.h"
#include "control/testing.h"
#include "events/event.h"
#include "events/types.h"
#include "json/document.h"
#include "json/record.h"
#include "policy/policy.h"
#include "policystore/store.h"

namespace korvane::control {
namespace {

namespace fs = std::filesystem;
using connectors::Connector;
using testing::Fixture;
using testing::kOperator;

// The quarter second shows that an expiry keeps its fraction: the expected times end in ".25Z".
const base::Time kNow = base::Time::FromUnix(1765800000, 250000000);

// The routes' own answer types are local to their source file, so the tests declare the same keys
// again. A key renamed on one side makes the tests fail.
struct ListAnswer {
  bool attestation_enabled = false;
  std::vector<Connector> connectors;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("attestation_enabled", &ListAnswer::attestation_enabled),
                      json::Field("connectors", &ListAnswer::connectors)};
  }
};

struct EnableAnswer {
  std::vector<Connector> connectors;
  std::int64_t version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("connectors", &EnableAnswer::connectors),
                      json::Field("version", &EnableAnswer::version)};
  }
};

template <typename T>
T Decode(const testing::Response& r) {
  // The ASSERT macros need a function that returns void, so a body that does not decode is
  // recorded as a failure and a default value returned; the test then goes on with empty fields.
  base::Result<T> v = json::Unmarshal<T>(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : T{};
}

// The whole error body with its closing newline, since the tests compare bodies exactly.
std::string Error(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

// Decodes the text in force at the moment of the call; a result kept across a commit is stale.
policy::Policy Current(const policystore::Store& store) {
  base::Result<policy::Policy> p = policy::DecodePolicy(store.CurrentYAML());
  EXPECT_TRUE(p.has_value());
  return p ? *p : policy::Policy{};
}

// Keeps the order of the policy, which several tests compare.
std::vector<std::string> RuleIds(const policystore::Store& store) {
  std::vector<std::string> ids;
  for (const policy::Rule& r : Current(store).rules) ids.push_back(r.id);
  return ids;
}

// The pointer leads into `list`, so that list has to outlive it; a temporary is good for a single
// expression. Null when the id is absent, and many tests dereference it directly, so a missing
// connector crashes there instead of failing an expectation.
const Connector* Find(const std::vector<Connector>& list, std::string_view id) {
  for (const Connector& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// A fixture with a registry (over a fixed clock) in "connectors" beside the policy store.
struct WithRegistry {
  // Declared first because the initializer of `dir` calls fx.dir(), and members are initialized in
  // order of declaration.
  Fixture fx;
  std::string dir = fx.dir() + "/connectors";
  std::shared_ptr<connectors::Registry> reg;
  // Pass false to do something before the server runs, such as opening a second store; the test
  // then calls fx.Start() itself. The registry is put into the dependencies before the start in
  // either case.
  explicit WithRegistry(bool start = true) {
    reg = *connectors::NewRegistry(dir, [] { return kNow; });
    fx.deps.Connectors = reg;
    if (start) fx.Start();
  }
  ListAnswer List() { return Decode<ListAnswer>(fx.Get("/api/connectors")); }
};

// Clears the build hook once the fixture declared after it has stopped its server.
struct HookReset {
  ~HookReset() { api::connectorsBuiltForTest = nullptr; }
};

TEST(ConnectorRoutesTest, ListShowsCatalogThenCustomAndObservedTraffic) {
  WithRegistry t;
  // The target "policy" is chosen on purpose: it is the one operator evidence names, so counting
  // evidence as traffic would mark this connector as observed. Zeta is added before Alpha, so the
  // order expected below cannot be that of insertion.
  ASSERT_EQ(t.fx.Post("/api/connectors/add", R"({"name":"Zeta","target":"policy"})").status, 200);
  ASSERT_EQ(t.fx.Post("/api/connectors/add", R"({"name":"Alpha","target":"alpha-api"})").status,
            200);
  events::Event traffic;
  traffic.action_type = std::string(events::kActionToolCall);
  traffic.target = "alpha-api";
  // Put straight into the ring, as if an agent had called the tools. "send-email" is the target of
  // gmail in the catalog.
  ASSERT_TRUE(t.fx.ring->Emit(traffic));
  traffic.target = "send-email";
  ASSERT_TRUE(t.fx.ring->Emit(traffic));

  testing::Response got = t.fx.Get("/api/connectors");
  ASSERT_EQ(got.status, 200) << got.body;
  ListAnswer list = Decode<ListAnswer>(got);
  EXPECT_TRUE(list.attestation_enabled);
  std::vector<std::string> ids;
  for (const Connector& c : list.connectors) {
    ids.push_back(c.id);
    // The policy has no rules yet, and a connector without a deny rule is enabled.
    EXPECT_TRUE(c.enabled) << c.id;
    EXPECT_EQ(c.attest_status, "unverified") << c.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"gmail", "slack", "github", "production-db", "stripe",
                                           "web", "internal-tools", "alpha", "zeta"}));
  EXPECT_TRUE(Find(list.connectors, "gmail")->observed);
  EXPECT_TRUE(Find(list.connectors, "alpha")->observed);
  EXPECT_TRUE(Find(list.connectors, "alpha")->custom);
  // "policy" appears only as the target of the operator evidence of the two adds.
  EXPECT_EQ(t.fx.Evidence().size(), 2u);
  // Two evidence events with the target "policy" exist at this point, and zeta still does not
  // count as observed.
  EXPECT_FALSE(Find(list.connectors, "zeta")->observed);
  EXPECT_TRUE(base::Contains(got.body, "{\"attestation_enabled\":true,\"connectors\":[{\"id\":"))
      << got.body;
}

TEST(ConnectorRoutesTest, EnableAndDisableCommit) {
  WithRegistry t;
  // No "enabled" key, which means disable.
  testing::Response got = t.fx.Post("/api/connectors/enable", R"({"id":"gmail"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EnableAnswer answer = Decode<EnableAnswer>(got);
  // The store starts at version 1, so the first commit is 2. With no custom connectors the list
  // holds the seven of the catalog.
  EXPECT_EQ(answer.version, 2);
  ASSERT_EQ(answer.connectors.size(), 7u);
  EXPECT_FALSE(Find(answer.connectors, "gmail")->enabled);
  EXPECT_TRUE(Find(answer.connectors, "slack")->enabled);
  EXPECT_TRUE(got.body.ends_with(",\"version\":2}\n"));

  policy::Policy p = Current(*t.fx.store);
  ASSERT_EQ(p.rules.size(), 1u);
  // Compares the whole rule, not just its id, so a changed decision or target shows here.
  EXPECT_EQ(p.rules[0], connectors::connectorRule(*connectors::findCatalog("gmail")));
  EXPECT_EQ(p.rules[0].when.targets, std::vector<std::string>{"send-email"});
  std::vector<policystore::VersionMeta> history = t.fx.store->History();
  // The empty reason leaves the colon and the space behind.
  EXPECT_EQ(history.back().reason, "connector gmail disabled: ");
  EXPECT_EQ(history.back().author, kOperator);
  EXPECT_FALSE(Find(t.List().connectors, "gmail")->enabled);

  // An attestation shows in the list, never in the enable answer.
  ASSERT_EQ(t.fx.Post("/api/connectors/attest", R"({"id":"slack"})").status, 200);
  // The scope is edited after the attestation, which is what makes the list show slack as "drift"
  // below.
  ASSERT_EQ(t.fx.Post("/api/connectors/config", R"({"id":"slack","scope":"narrow"})").status, 200);
  got = t.fx.Post("/api/connectors/enable", R"({"id":"gmail","enabled":true,"reason":"back"})");
  ASSERT_EQ(got.status, 200) << got.body;
  answer = Decode<EnableAnswer>(got);
  // The attest and the config edit made no policy version, so this enable follows directly on
  // version 2.
  EXPECT_EQ(answer.version, 3);
  const Connector* slack = Find(answer.connectors, "slack");
  EXPECT_EQ(slack->attest_status, "unverified");
  // The enable answer is built from the catalog and the policy, so the edited scope "narrow" does
  // not appear in it.
  EXPECT_EQ(slack->scope, "Post, read 3 channels");
  EXPECT_FALSE(slack->attested_at.has_value());
  EXPECT_EQ(Find(t.List().connectors, "slack")->attest_status, "drift");
  // Enabling deletes the deny rule instead of adding one that allows.
  EXPECT_TRUE(RuleIds(*t.fx.store).empty());
  EXPECT_EQ(t.fx.store->History().back().reason, "connector gmail enabled: back");

  // Already enabled: a new version all the same, with the same text.
  ASSERT_EQ(Decode<EnableAnswer>(t.fx.Post("/api/connectors/enable",
                                           R"({"id":"gmail","enabled":true})"))
                .version,
            4);
  history = t.fx.store->History();
  // The history starts at version 1, so index 3 is version 4 and index 2 is version 3. Equal
  // hashes show that enabling an enabled connector changes no byte of the policy.
  EXPECT_EQ(history[3].sha256, history[2].sha256);

  std::vector<events::Event> evidence = t.fx.Evidence();
  // One event for each successful change: disable, attest, config and two enables.
  ASSERT_EQ(evidence.size(), 5u);
  EXPECT_EQ(evidence[0].request_summary, "connector gmail disabled");
  EXPECT_EQ(evidence[0].policy_version, 2);
  EXPECT_EQ(evidence[0].decision_reason, "connector gmail disabled: ");
  EXPECT_EQ(evidence[1].request_summary, "attested connector slack");
  // An attestation has no version of its own, so its evidence names the one in force, 2, and has
  // no reason.
  EXPECT_EQ(evidence[1].policy_version, 2);
  EXPECT_EQ(evidence[1].decision_reason, "");
  EXPECT_EQ(evidence[2].request_summary, "edited connector config slack");
  EXPECT_EQ(evidence[3].request_summary, "connector gmail enabled");
  EXPECT_EQ(evidence[3].decision_reason, "connector gmail enabled: back");
  EXPECT_EQ(evidence[4].policy_version, 4);
}

TEST(ConnectorRoutesTest, RefusalsChangeNothing) {
  WithRegistry t;
  // The cases share one fixture, so the checks after the loop cover them together: a single
  // refusal that left something behind would show there.
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/connectors/enable", R"({"id":"nope"})", 404, Error("connector not found")},
      {"/api/connectors/enable", R"({"id":"Gmail","enabled":false})", 404,
       Error("connector not found")},
      {"/api/connectors/enable", R"({"enabled":false})", 400, Error("connector id required")},
      {"/api/connectors/enable", R"({"id":"../gmail"})", 400, Error("invalid connector id")},
      {"/api/connectors/enable", "{\"id\":", 400, Error("invalid JSON body")},
      {"/api/connectors/remove", R"({"id":"gmail"})", 404,
       Error("not a removable (custom) connector")},
      {"/api/connectors/remove", R"({"id":""})", 400, Error("connector id required")},
      {"/api/connectors/remove", R"({"id":"a\\b"})", 400, Error("invalid connector id")},
      {"/api/connectors/attest", R"({"id":"nope"})", 404, Error("connector not found")},
      {"/api/connectors/attest", R"({"id":"a/b"})", 400, Error("invalid connector id")},
      {"/api/connectors/attest", R"({"id":"gm\u0000ail"})", 400, Error("invalid connector id")},
      {"/api/connectors/revoke", R"({})", 400, Error("connector id required")},
      {"/api/connectors/revoke", R"({"id":".."})", 400, Error("invalid connector id")},
      {"/api/connectors/config", R"({"id":"nope","scope":"x"})", 404,
       Error("connector not found")},
      {"/api/connectors/config", "[1]", 400, Error("invalid JSON body")},
      {"/api/connectors/add", R"({"name":"!!!","target":"x"})", 400,
       Error("connector name has no usable letters or digits")},
      {"/api/connectors/add", R"({"name":"Gmail","target":"x"})", 400,
       Error("a built-in connector already uses id gmail")},
      {"/api/connectors/add", R"({"name":"Production DB","target":"x"})", 400,
       Error("a built-in connector already uses id production-db")},
      {"/api/connectors/add", R"({"name":"X"})", 400,
       Error("connector target (the tool/endpoint the agent calls) is required")},
      {"/api/connectors/add", "nope", 400, Error("invalid JSON body")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    testing::Response got = t.fx.Post(c.path, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
  // Still the version the store started with.
  EXPECT_EQ(t.fx.store->CurrentVersion(), 1);
  EXPECT_TRUE(t.fx.Evidence().empty());
  EXPECT_TRUE(t.reg->CustomConnectors().empty());
  // The registry has created the directory by now; fs::is_empty would throw on a missing path.
  EXPECT_TRUE(fs::is_empty(t.dir + "/attestations"));
  // A missing id is answered as an unknown one, 404, not as an invalid one.
  EXPECT_EQ(t.fx.Get("/api/connectors/attestation").body, Error("connector not found"));
  EXPECT_EQ(t.fx.Get("/api/connectors/attestation?id=nope").status, 404);
  // The slash arrives percent-encoded, so this shows that the id is checked after decoding.
  EXPECT_EQ(t.fx.Get("/api/connectors/attestation?id=..%2Fx").body,
            Error("invalid connector id"));

  // "Web browsing" has its own slug, apart from the catalog's "web".
  testing::Response added =
      t.fx.Post("/api/connectors/add", R"({"name":"Web browsing","target":"web2","tools":[]})");
  ASSERT_EQ(added.status, 200) << added.body;
  // The record as stored, before any policy is applied: "enabled" is false and "attest_status"
  // empty. The list read next shows the same connector as enabled, because no rule denies it.
  EXPECT_EQ(added.body,
            "{\"connector\":{\"id\":\"web-browsing\",\"name\":\"Web browsing\",\"target\":"
            "\"web2\",\"category\":\"custom\",\"desc\":\"Operator-registered connector.\","
            "\"scope\":\"\",\"risk\":\"medium\",\"tools\":[],\"enabled\":false,\"verified\":"
            "false,\"observed\":false,\"custom\":true,\"attest_status\":\"\"}}\n");
  EXPECT_TRUE(Find(t.List().connectors, "web-browsing")->enabled);
  ASSERT_EQ(t.fx.Evidence().size(), 1u);
  EXPECT_EQ(t.fx.Evidence()[0].request_summary, "registered connector web-browsing");
  // Registering a connector commits no policy, so the evidence still names version 1.
  EXPECT_EQ(t.fx.Evidence()[0].policy_version, 1);
}

TEST(ConnectorRoutesTest, WithoutARegistry) {
  Fixture fx;
  fx.Start();
  for (const char* path : {"/api/connectors/add", "/api/connectors/remove",
                           "/api/connectors/attest", "/api/connectors/revoke",
                           "/api/connectors/config"}) {
    // The second body is not JSON and gets the same answer, which shows that the registry is
    // looked for before the body is decoded.
    for (const char* body : {R"({"id":"gmail","name":"x","target":"y"})", "not JSON"}) {
      testing::Response got = fx.Post(path, body);
      EXPECT_EQ(got.status, 200) << path;
      EXPECT_EQ(got.body, "{\"available\":false}\n") << path;
    }
  }
  EXPECT_EQ(fx.Get("/api/connectors/attestation?id=gmail").body, "{\"available\":false}\n");
  ListAnswer list = Decode<ListAnswer>(fx.Get("/api/connectors"));
  EXPECT_FALSE(list.attestation_enabled);
  // The catalog and its on/off state come without a registry; attestation is what is missing.
  EXPECT_EQ(list.connectors.size(), 7u);

  testing::Response got = fx.Post("/api/connectors/enable", R"({"id":"web","reason":"r"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Decode<EnableAnswer>(got).version, 2);
  EXPECT_EQ(RuleIds(*fx.store), std::vector<std::string>{"connector:web"});
  // This route does not stop at the missing registry, so here a malformed body is refused as such.
  EXPECT_EQ(fx.Post("/api/connectors/enable", "not JSON").body, Error("invalid JSON body"));
  // The enable is the one request above that changed something.
  EXPECT_EQ(fx.Evidence().size(), 1u);
}

TEST(ConnectorRoutesTest, RemoveCustomConnectors) {
  WithRegistry t;
  ASSERT_EQ(t.fx.Post("/api/connectors/add", R"({"name":"CRM","target":"crm-api"})").status, 200);
  ASSERT_EQ(t.fx.Post("/api/connectors/add", R"({"name":"Wiki","target":"wiki"})").status, 200);
  // crm is disabled before web, the reverse of the rule order checked below. The two commits bring
  // the policy from version 1 to 3.
  ASSERT_EQ(t.fx.Post("/api/connectors/enable", R"({"id":"crm"})").status, 200);
  ASSERT_EQ(t.fx.Post("/api/connectors/enable", R"({"id":"web"})").status, 200);
  ASSERT_EQ(t.fx.Post("/api/connectors/attest", R"({"id":"crm"})").status, 200);
  // Catalog connectors come first in the list, so their rules do too.
  EXPECT_EQ(RuleIds(*t.fx.store), (std::vector<std::string>{"connector:web", "connector:crm"}));

  // Disabled: the removal commits a version without its rule.
  testing::Response got = t.fx.Post("/api/connectors/remove", R"({"id":"crm"})");
  EXPECT_EQ(got.body, "{\"status\":\"removed\"}\n");
  // Versions 2 and 3 came from the two disables, so the removal is the fourth. The rule of web has
  // to survive it.
  EXPECT_EQ(t.fx.store->CurrentVersion(), 4);
  EXPECT_EQ(RuleIds(*t.fx.store), std::vector<std::string>{"connector:web"});
  EXPECT_EQ(t.fx.store->History().back().reason,
            "removed connector crm (dropped its deny rule)");
  // The attestation goes with its connector, both the file and what the detail route answers.
  EXPECT_FALSE(fs::exists(t.dir + "/attestations/crm.json"));
  EXPECT_EQ(t.fx.Get("/api/connectors/attestation?id=crm").status, 404);

  // Enabled: nothing to commit.
  EXPECT_EQ(t.fx.Post("/api/connectors/remove", R"({"id":"wiki"})").body,
            "{\"status\":\"removed\"}\n");
  // An enabled connector has no deny rule, so its removal leaves the version where it was and
  // still gets evidence and a normal answer.
  EXPECT_EQ(t.fx.store->CurrentVersion(), 4);
  EXPECT_EQ(t.fx.Post("/api/connectors/remove", R"({"id":"wiki"})").status, 404);
  EXPECT_EQ(t.List().connectors.size(), 7u);

  std::vector<events::Event> evidence = t.fx.Evidence();
  // Stops the test before size() - 2 can wrap around on a short list.
  ASSERT_GE(evidence.size(), 2u);
  EXPECT_EQ(evidence[evidence.size() - 2].request_summary, "removed connector crm");
  // The number was read after the commit, so it is the version without the rule of crm.
  EXPECT_EQ(evidence[evidence.size() - 2].policy_version, 4);
  EXPECT_EQ(evidence.back().request_summary, "removed connector wiki");
  EXPECT_EQ(evidence.back().decision_reason, "");
}

TEST(ConnectorRoutesTest, AttestTimeToLive) {
  WithRegistry t;
  // The number is kept as text so that 1.5 and 1e30 reach the server as written; both fail in the
  // decoder. 36501 decodes and is refused by the route's own limit, while 0 and -3 fall back to
  // ninety days.
  struct Case {
    std::string ttl;
    int status;
    std::string answer;  // for 200: the expiry
  } cases[] = {
      {"0", 200, "2026-03-15T12:00:00.25Z"},
      {"-3", 200, "2026-03-15T12:00:00.25Z"},
      {"1", 200, "2025-12-16T12:00:00.25Z"},
      {"36500", 200, "2125-11-21T12:00:00.25Z"},
      {"36501", 400, Error("ttl_days must be at most 36500")},
      {"1.5", 400, Error("invalid JSON body")},
      {"1e30", 400, Error("invalid JSON body")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    // The same connector is attested again and again, so a success has to replace the expiry left
    // by the case before it.
    testing::Response got =
        t.fx.Post("/api/connectors/attest", R"({"id":"github","reason":"x","ttl_days":)" + c.ttl + "}");
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(got.body, "{\"attested_by\":\"alice\",\"expires_at\":\"" + c.answer +
                              "\",\"status\":\"verified\"}\n");
      // Held in a variable because `gh` points into it.
      const ListAnswer list = t.List();
      const Connector* gh = Find(list.connectors, "github");
      EXPECT_EQ(gh->attest_status, "verified");
      EXPECT_TRUE(gh->verified);
      EXPECT_EQ(base::FormatRFC3339Nano(*gh->expires_at), c.answer);
    } else {
      EXPECT_EQ(got.body, c.answer);
    }
  }
  // The four successes are audited, the three refusals are not.
  EXPECT_EQ(t.fx.Evidence().size(), 4u);
}

TEST(ConnectorRoutesTest, ConfigDriftAndRevoke) {
  WithRegistry t;
  // Returns a copy: the list is a temporary that is gone when the lambda returns, so a reference
  // or a pointer would dangle.
  auto shown = [&t] { return *Find(t.List().connectors, "stripe"); };
  ASSERT_EQ(t.fx.Post("/api/connectors/attest", R"({"id":"stripe"})").status, 200);
  // The cases build on each other, each editing what the one before it left. Reordering the tools
  // keeps "verified", so their order does not count; dropping "refund" gives "drift".
  struct Case {
    std::string body;
    std::string scope;
    json::List<std::string> tools;
    std::string status;
  } cases[] = {
      {R"({"id":"stripe"})", "Refunds, read", {"refund", "read"}, "verified"},
      {R"({"id":"stripe","tools":null})", "Refunds, read", {"refund", "read"}, "verified"},
      {R"({"id":"stripe","tools":["read","refund"]})", "Refunds, read", {"read", "refund"},
       "verified"},
      {R"({"id":"stripe","tools":["read"]})", "Refunds, read", {"read"}, "drift"},
      {R"({"id":"stripe","tools":[],"scope":"none"})", "none", json::List<std::string>::Empty(),
       "drift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing::Response got = t.fx.Post("/api/connectors/config", c.body);
    EXPECT_EQ(got.body, "{\"status\":\"ok\"}\n");
    Connector s = shown();
    EXPECT_EQ(s.scope, c.scope);
    EXPECT_EQ(s.tools, c.tools);
    EXPECT_EQ(s.attest_status, c.status);
  }
  testing::Response detail = t.fx.Get("/api/connectors/attestation?id=stripe");
  ASSERT_EQ(detail.status, 200);
  json::Document doc = detail.Json();
  EXPECT_EQ(doc.root().Find("status")->GetString(), "drift");
  EXPECT_EQ(doc.root().Find("attested_by")->GetString(), "alice");
  EXPECT_EQ(doc.root().Find("public_key")->GetString(), t.reg->PublicKeyHex());
  // Drift does not end the attestation: it is still there, with a configuration that no longer
  // matches.
  EXPECT_TRUE(doc.root().Find("attested")->GetBool());

  EXPECT_EQ(t.fx.Post("/api/connectors/revoke", R"({"id":"stripe"})").body,
            "{\"status\":\"unverified\"}\n");
  EXPECT_EQ(shown().attest_status, "unverified");
  EXPECT_FALSE(t.fx.Get("/api/connectors/attestation?id=stripe").Json().root().Find("attested")
                   ->GetBool());
  // Never attested, or no such connector: answered the same, with evidence.
  EXPECT_EQ(t.fx.Post("/api/connectors/revoke", R"({"id":"stripe"})").body,
            "{\"status\":\"unverified\"}\n");
  EXPECT_EQ(t.fx.Post("/api/connectors/revoke", R"({"id":"nope"})").body,
            "{\"status\":\"unverified\"}\n");
  std::vector<events::Event> evidence = t.fx.Evidence();
  EXPECT_EQ(evidence.back().request_summary, "revoked attestation for connector nope");
  // One attestation, five config edits and three revokes, so nine in all; revokes that found
  // nothing to drop count too.
  EXPECT_EQ(evidence.size(), 1u + std::size(cases) + 3u);
}

// A registry file that cannot be written: 500 with the fixed text, and the list, the
// attestation detail and the files as they were.
TEST(ConnectorRoutesTest, FailingRegistryWritesAnswer500) {
  WithRegistry t;
  // crm is set up while the files can still be written, so that revoke and remove have something
  // to fail on.
  ASSERT_EQ(t.fx.Post("/api/connectors/add", R"({"name":"CRM","target":"crm"})").status, 200);
  ASSERT_EQ(t.fx.Post("/api/connectors/attest", R"({"id":"crm"})").status, 200);
  // Every file the routes below would write or remove has a directory in its place.
  for (const char* name : {"custom-connectors.json", "connector-config.json",
                           "attestations/crm.json", "attestations/gmail.json"}) {
    const std::string path = t.dir + "/" + name;
    // fs::remove just returns false for a file that does not exist, so the loop needs no test for
    // it. With a directory at the path, neither writing nor removing a file of that name can
    // succeed.
    fs::remove(path);
    ASSERT_TRUE(base::MkdirAll(path, 0700));
  }
  // Taken after the files were replaced, so that a difference later on comes from the failed
  // requests alone.
  const std::string before = t.fx.Get("/api/connectors").body;
  const std::string detail = t.fx.Get("/api/connectors/attestation?id=crm").body;
  const std::size_t evidence = t.fx.Evidence().size();
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/connectors/add", R"({"name":"Wiki","target":"wiki"})"},
           {"/api/connectors/config", R"({"id":"gmail","scope":"x"})"},
           {"/api/connectors/attest", R"({"id":"gmail"})"},
           {"/api/connectors/revoke", R"({"id":"crm"})"},
           {"/api/connectors/remove", R"({"id":"crm"})"}}) {
    SCOPED_TRACE(path);
    testing::Response got = t.fx.Post(path, body);
    EXPECT_EQ(got.status, 500);
    // The fixed text and nothing else: no path or system error reaches the client.
    EXPECT_EQ(got.body, Error("failed to persist connector registry"));
    // Compared as raw bytes after each request, so a change kept in memory although its file could
    // not be written would show here.
    EXPECT_EQ(t.fx.Get("/api/connectors").body, before);
    EXPECT_EQ(t.fx.Get("/api/connectors/attestation?id=crm").body, detail);
  }
  EXPECT_EQ(t.fx.Evidence().size(), evidence);
  // The remove route stopped at the registry and did not get to the policy.
  EXPECT_EQ(t.fx.store->CurrentVersion(), 1);
}

TEST(ConnectorRoutesTest, ConcurrentEnablesAllLand) {
  WithRegistry t;
  const std::vector<std::string> ids = {"gmail", "slack", "github", "stripe"};
  std::vector<std::thread> senders;
  // Sized before the threads start: each writes its own element, so no lock is needed and no
  // element moves.
  std::vector<testing::Response> answers(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    senders.emplace_back([&t, &answers, &ids, i] {
      answers[i] = t.fx.Post("/api/connectors/enable", "{\"id\":\"" + ids[i] + "\"}");
    });
  }
  // Joined before the first ASSERT, because leaving the test with a joinable thread would end the
  // program.
  for (std::thread& s : senders) s.join();
  std::set<std::int64_t> versions;
  for (const testing::Response& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    versions.insert(Decode<EnableAnswer>(a).version);
  }
  // The set drops duplicates, so four different numbers show that each request made its own
  // version. Which request got which depends on the timing and is not checked.
  EXPECT_EQ(versions, (std::set<std::int64_t>{2, 3, 4, 5}));
  // Each read the policy the one before it committed: no disable was lost.
  EXPECT_EQ(RuleIds(*t.fx.store),
            (std::vector<std::string>{"connector:gmail", "connector:slack", "connector:github",
                                      "connector:stripe"}));
}

TEST(ConnectorRoutesTest, AnotherWriterCommitsBeforeTheCommit) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    int in_window;  // commits of the other writer after each of the first builds
    int status;
  } cases[] = {
      {"enable, one commit in between", "/api/connectors/enable", R"({"id":"web"})", 1, 200},
      {"enable, a commit in between each build", "/api/connectors/enable", R"({"id":"web"})", 2,
       409},
      {"remove, one commit in between", "/api/connectors/remove", R"({"id":"crm"})", 1, 200},
      {"remove, a commit in between each build", "/api/connectors/remove", R"({"id":"crm"})", 2,
       409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture and so destroyed after it, when no request can call the hook any
    // more.
    HookReset reset;
    WithRegistry t(/*start=*/false);
    // Opened before the server starts, which is why the fixture is built with start=false. It
    // stands for another program that writes the same policy.
    std::unique_ptr<policystore::Store> other = t.fx.OpenSecondStore();
    ASSERT_NE(other, nullptr);
    t.fx.Start();
    ASSERT_EQ(t.fx.Post("/api/connectors/add", R"({"name":"CRM","target":"crm"})").status, 200);
    ASSERT_EQ(t.fx.Post("/api/connectors/enable", R"({"id":"crm"})").status, 200);
    // This is 2: the add commits no policy, the disable of crm does.
    const std::int64_t start = t.fx.store->CurrentVersion();

    // The hook runs on the server's side while this thread waits for the answer, hence the atomic.
    std::atomic<int> builds{0};
    int others = 0;
    api::connectorsBuiltForTest = [&] {
      // Commits in the window of the first in_window builds. With 1 the second build goes through;
      // with 2 both are overtaken and the route gives up.
      if (++builds > c.in_window) return;
      ++others;
      // The other writer keeps the rules in force and adds one of its own.
      policy::Policy p = Current(*t.fx.store);
      policy::Rule mine;
      mine.id = "other-" + std::to_string(others);
      mine.decision = "deny";
      mine.when.targets = {mine.id};
      p.rules.push_back(mine);
      // Commits through the second store while the route holds its lock, which that store does not
      // know about. ASSERT works here because the lambda returns nothing.
      ASSERT_TRUE(other->Commit(*policy::Encode(p), "cli", "policy apply").has_value());
    };
    testing::Response got = t.fx.Post(c.path, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    // Two in both kinds of case: the route does not try a third time.
    EXPECT_EQ(builds.load(), 2);  // built once, and again from the other writer's version
    std::vector<std::string> ids = RuleIds(*t.fx.store);
    if (c.status == 200) {
      // One version from the other writer and then the route's own, so 4 from a start of 2.
      EXPECT_EQ(t.fx.store->CurrentVersion(), start + 2);
      EXPECT_EQ(t.fx.store->History().back().author, kOperator);
      // Built from the other writer's text, so its rule is kept.
      EXPECT_NE(std::find(ids.begin(), ids.end(), "other-1"), ids.end());
      const bool web_off = std::find(ids.begin(), ids.end(), "connector:web") != ids.end();
      const bool crm_off = std::find(ids.begin(), ids.end(), "connector:crm") != ids.end();
      // The disabled web has a rule after the enable route and none after the remove route.
      EXPECT_EQ(web_off, std::string(c.path).ends_with("enable"));
      // crm keeps its rule in the enable cases, so its absence is required for remove alone.
      EXPECT_FALSE(crm_off && std::string(c.path).ends_with("remove"));
    } else {
      EXPECT_EQ(got.body, Error("policy changed by another writer; reload and try again"));
      // The same number as on success, but here both versions are the other writer's, as the
      // author shows.
      EXPECT_EQ(t.fx.store->CurrentVersion(), start + 2);
      EXPECT_EQ(t.fx.store->History().back().author, "cli");
    }
  }
}

}  // namespace
}  // namespace korvane::control
