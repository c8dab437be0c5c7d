/*
 * Runs ManifestStore against a live PostgreSQL server whose dsn comes from the environment. The
 * fixture uses two pools: an admin pool on the plain dsn, which creates and drops a fresh schema,
 * and a second one bound to that schema, on which the store is built. Tests write through the
 * store and then look at the table itself through the admin pool, so those queries spell out the
 * schema name. Manifests are signed with a fixture key, and its public half goes to a
 * ManifestPolicy where loading is tested.
 */
#include "policy/manifest_store.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ids.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "db/deadline.h"
#include "db/postgres.h"

namespace korvane::policy {
namespace {

using namespace std::chrono_literals;
using json::List;

// Each test gets a schema of its own and reaches it through search_path in the dsn, so the fixed
// table name does not collide with other test programs running against the same server.
class ManifestStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the members after it null and skips the test body, yet TearDown still
  // runs, which is why TearDown tests both pools before using them.
  void SetUp() override {
    const char* dsn = std::getenv("KORVANE_TEST_POSTGRES_DSN");
    ASSERT_NE(dsn, nullptr) << "KORVANE_TEST_POSTGRES_DSN is not set";
    auto admin = db::Pool::Open(dsn);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    // The name is spliced into SQL unquoted and later compared as text with the catalog, so it
    // must be a plain lower-case identifier: PostgreSQL folds unquoted names to lower case.
    schema_ = "korvane_manifests_test_" + base::NewID();
    auto st = admin_->ExecScript("CREATE SCHEMA " + schema_, 10s);
    ASSERT_TRUE(st) << st.error().message();
    // The suffix is in keyword=value form, so the variable must hold a dsn of that form. Setting
    // search_path on the connection makes the store's unqualified table name resolve inside this
    // schema.
    auto pool = db::Pool::Open(std::string(dsn) + " options='-csearch_path=" + schema_ + "'");
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
    auto store = NewManifestStore(pool_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);

    std::array<std::uint8_t, crypto::kEd25519SeedSize> seed;
    seed.fill(0x44);
    key_ = std::make_unique<crypto::Ed25519PrivateKey>(*crypto::Ed25519PrivateKey::FromSeed(seed));
  }
  // The store's pool is closed before the drop, so that none of its connections can hold a lock on
  // the table that is being removed.
  void TearDown() override {
    if (pool_) (void)pool_->Close();
    if (admin_) {
      (void)admin_->ExecScript("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", 10s);
      (void)admin_->Close();
    }
  }

  // Signs last, over the fields as given. A test that edits a signed field of the result
  // afterwards therefore holds a manifest whose signature no longer fits.
  PolicyManifest Make(std::string tenant, std::string agent, std::int64_t issued_at,
                      List<std::string> tools) {
    PolicyManifest m;
    m.tenant_id = std::move(tenant);
    m.agent_id = std::move(agent);
    m.tools = std::move(tools);
    m.issued_at = issued_at;
    auto sig = key_->Sign(*SigningBytes(m));
    m.signature = crypto::HexEncode(*sig);
    return m;
  }

  std::vector<std::string> Agents(const std::vector<PolicyManifest>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.agent_id);
    return out;
  }

  // Returns the first column of a one-row result as text, so counts are compared as strings such
  // as "1". No row, or more than one, gives "<no row>", and SQL NULL gives "<null>".
  std::string Scalar(const std::string& sql, std::initializer_list<db::Param> params = {}) {
    auto rows = admin_->Query(sql, params, 10s);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->rows.size() != 1) return "<no row>";
    return rows->rows[0][0].value_or("<null>");
  }

  std::string schema_;
  std::unique_ptr<db::Pool> admin_;
  // Shared with the store: closing it here makes the store's later calls fail.
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<ManifestStore> store_;
  std::unique_ptr<crypto::Ed25519PrivateKey> key_;
};

TEST_F(ManifestStoreTest, SchemaIsCreatedOnceAndKeptOnReopen) {
  ASSERT_TRUE(store_->Save(10s, Make("acme", "bot", 1, {"fs.read"})));
  // Runs the schema script a second time over a table that already holds a row, and the row must
  // still be readable afterwards.
  auto again = NewManifestStore(pool_);
  ASSERT_TRUE(again) << again.error().message();
  auto got = (*again)->Get(10s, "acme", "bot");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_indexes WHERE schemaname = $1 AND indexname = $2",
                   {schema_, "idx_korvane_manifests_tenant"}),
            "1");
  EXPECT_EQ(Scalar("SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable, ',' "
                   "ORDER BY ordinal_position) FROM information_schema.columns "
                   "WHERE table_schema = $1 AND table_name = 'korvane_manifests'",
                   {schema_}),
            "tenant_id:text:NO,agent_id:text:NO,manifest:jsonb:NO,"
            "created_at:timestamp with time zone:NO");
}

TEST_F(ManifestStoreTest, SaveGetRoundTripKeepsTheSignatureValid) {
  PolicyManifest m;
  // Quotes and SQL text in the ids would break the statement if they were pasted into it instead
  // of bound as parameters.
  m.tenant_id = "acme'; DROP TABLE korvane_manifests; --";
  m.agent_id = "bot \"<1>&\" Zürich";
  m.tools = {"web.fetch", "fs.read"};
  m.data = DataRules{{"pii.email", {"*.acme.example"}}, {"pii.ssn", List<std::string>::Empty()}};
  m.budget = Budget{500, "USD"};
  m.approvals = {{"wire", 1000}, {"email", 5}};
  m.issued_at = 1718000000123;
  m.signature = crypto::HexEncode(*key_->Sign(*SigningBytes(m)));

  ASSERT_TRUE(store_->Save(10s, m));
  auto got = store_->Get(10s, m.tenant_id, m.agent_id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, m);
  // JSONB keeps neither key order nor spacing. The signature still verifies because the signing
  // bytes are rebuilt from the decoded fields, not taken from the stored text.
  EXPECT_TRUE(VerifyManifest(key_->PublicKey(), **got));
  // This query has no WHERE, so it must run while the table holds a single row. After the two
  // saves below it would give "<no row>".
  EXPECT_EQ(Scalar("SELECT manifest->>'tenant_id' FROM " + schema_ + ".korvane_manifests"),
            m.tenant_id);

  // An absent and an empty data map are told apart after the round trip.
  PolicyManifest bare = Make("acme", "bare", 1, {});
  ASSERT_TRUE(store_->Save(10s, bare));
  bare.data = DataRules{};
  // The new agent id makes this a second row instead of a replacement. It also leaves the
  // signature out of date, which Save does not check.
  bare.agent_id = "empty-data";
  ASSERT_TRUE(store_->Save(10s, bare));
  EXPECT_FALSE((*store_->Get(10s, "acme", "bare"))->data.has_value());
  EXPECT_TRUE((*store_->Get(10s, "acme", "empty-data"))->data.has_value());
}

TEST_F(ManifestStoreTest, SaveReplacesDeleteRemoves) {
  auto missing = store_->Get(10s, "acme", "bot");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store_->Save(10s, Make("acme", "bot", 1, {"fs.read"})));
  // Save stamps the row: replacing it keeps one row with the newer manifest.
  ASSERT_TRUE(store_->Save(10s, Make("acme", "bot", 2, {"mail.send"})));
  ASSERT_TRUE(store_->Save(10s, Make("other", "bot", 1, {"fs.read"})));
  auto got = store_->Get(10s, "acme", "bot");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->issued_at, 2);
  EXPECT_EQ((*got)->tools, (List<std::string>{"mail.send"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + schema_ + ".korvane_manifests WHERE tenant_id = $1",
                   {"acme"}),
            "1");
  // Counts both tenants: one row for acme after the replacement and one for other.
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + schema_ +
                   ".korvane_manifests WHERE created_at > now() - interval '1 hour'"),
            "2");

  ASSERT_TRUE(store_->Delete(10s, "acme", "bot"));
  EXPECT_FALSE(store_->Get(10s, "acme", "bot")->has_value());
  EXPECT_TRUE(store_->Get(10s, "other", "bot")->has_value()) << "delete is per tenant";
  auto again = store_->Delete(10s, "acme", "bot");
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(ManifestStoreTest, ListIsPerTenantOrderedByAgent) {
  // Saved out of alphabetical order, so the expected order can only come from the listing.
  for (const char* agent : {"carol", "alice", "bob"}) {
    ASSERT_TRUE(store_->Save(10s, Make("acme", agent, 1, {"fs.read"})));
  }
  ASSERT_TRUE(store_->Save(10s, Make("other", "dave", 1, {"fs.read"})));
  auto acme = store_->List(10s, "acme");
  ASSERT_TRUE(acme) << acme.error().message();
  EXPECT_EQ(Agents(*acme), (std::vector<std::string>{"alice", "bob", "carol"}));
  auto other = store_->List(10s, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(Agents(*other), (std::vector<std::string>{"dave"}));
  auto none = store_->List(10s, "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ManifestStoreTest, LoadIntoSkipsRefusedManifests) {
  ASSERT_TRUE(store_->Save(10s, Make("acme", "good", 5, {"fs.read"})));
  PolicyManifest forged = Make("acme", "forged", 5, {"fs.read"});
  forged.tools = {"fs.read", "fs.delete"};
  ASSERT_TRUE(store_->Save(10s, forged));
  PolicyManifest unsigned_manifest = Make("acme", "unsigned", 5, {"fs.read"});
  unsigned_manifest.signature.clear();
  ASSERT_TRUE(store_->Save(10s, unsigned_manifest));
  ASSERT_TRUE(store_->Save(10s, Make("acme", "stale", 3, {"old.tool"})));
  ASSERT_TRUE(store_->Save(10s, Make("other", "good", 5, {"fs.read"})));

  ManifestPolicy policy(key_->PublicKey());
  ASSERT_TRUE(policy.AddManifest(Make("acme", "stale", 9, {"new.tool"})));
  // The listing order is forged, good, stale, unsigned. A refused manifest therefore comes first,
  // and "good" is loaded only if the loop goes on after a refusal.
  auto loaded = store_->LoadInto(10s, "acme", policy);
  ASSERT_TRUE(loaded) << loaded.error().message();

  // Passes no destinations and no data classes, so only the registered manifest and its tool list
  // decide.
  auto allowed = [&](const char* tenant, const char* agent, const char* tool) {
    return policy.AuthorizeToolCall(tenant, agent, {tool, {}, {}}).allowed;
  };
  EXPECT_TRUE(allowed("acme", "good", "fs.read"));
  EXPECT_FALSE(allowed("acme", "forged", "fs.read"));
  EXPECT_FALSE(allowed("acme", "unsigned", "fs.read"));
  EXPECT_TRUE(allowed("acme", "stale", "new.tool")) << "the newer live manifest stays";
  EXPECT_FALSE(allowed("acme", "stale", "old.tool"));
  EXPECT_FALSE(allowed("other", "good", "fs.read")) << "only the given tenant is loaded";
}

TEST_F(ManifestStoreTest, UndecodableRowFailsReadsAndLoadsNothing) {
  ASSERT_TRUE(store_->Save(10s, Make("acme", "a-good", 1, {"fs.read"})));
  // Written by the admin pool because Save starts from a typed manifest, whose issued_at is a
  // number and could not produce "soon". The insert leaves out created_at, a NOT NULL column, and
  // so relies on its default.
  auto st = admin_->Exec("INSERT INTO " + schema_ +
                             ".korvane_manifests (tenant_id, agent_id, manifest) VALUES ($1, $2, $3)",
                         {"acme", "b-bad", R"({"agent_id":"b-bad","issued_at":"soon"})"}, 10s);
  ASSERT_TRUE(st) << st.error().message();

  auto got = store_->Get(10s, "acme", "b-bad");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("manifest_store: unmarshal: ")) << got.error().message();
  auto list = store_->List(10s, "acme");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("manifest_store: unmarshal: ")) << list.error().message();

  ManifestPolicy policy(key_->PublicKey());
  auto loaded = store_->LoadInto(10s, "acme", policy);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), list.error().message());
  // "a-good" sorts before "b-bad" and decodes well, yet it is not added: nothing is offered to the
  // policy until the whole listing has succeeded.
  EXPECT_FALSE(policy.AuthorizeToolCall("acme", "a-good", {"fs.read", {}, {}}).allowed);
}

TEST_F(ManifestStoreTest, FailuresNameTheStep) {
  // Values the database cannot take are errors, never silently cut.
  auto nul_id = store_->Save(10s, Make(std::string("ac\0me", 5), "bot", 1, {"fs.read"}));
  ASSERT_FALSE(nul_id);
  EXPECT_TRUE(base::Is(nul_id.error(), db::ErrInvalidParam)) << nul_id.error().message();
  EXPECT_TRUE(nul_id.error().message().starts_with("manifest_store: save: "));
  // JSONB cannot hold U+0000 in a string.
  auto nul_tool = store_->Save(10s, Make("acme", "bot", 1, {std::string("a\0b", 3)}));
  ASSERT_FALSE(nul_tool);
  // Unlike the NUL in the tenant id, this one travels as an escape inside the JSON text. It passes
  // parameter binding and is refused by the server, hence an SQLSTATE here and not
  // ErrInvalidParam.
  EXPECT_EQ(db::SqlStateOf(nul_tool.error()), "22P05") << nul_tool.error().message();

  auto expired = store_->Get(db::Deadline(db::Deadline::Clock::now() - 1s), "acme", "bot");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), db::ErrDeadlineExceeded)) << expired.error().message();
  EXPECT_TRUE(expired.error().message().starts_with("manifest_store: get: "));

  ASSERT_TRUE(pool_->Close());
  ManifestPolicy policy(key_->PublicKey());
  struct Case {
    const char* prefix;
    base::Status status;
  };
  // The calls run while this table is being built, so the pool must already be closed. The lambdas
  // reduce a Result to a Status so that one table can hold them all.
  const std::vector<Case> cases = {
      {"manifest_store: save: ", store_->Save(10s, Make("acme", "bot", 1, {"fs.read"}))},
      {"manifest_store: delete: ", store_->Delete(10s, "acme", "bot")},
      {"manifest_store: get: ",
       [&]() -> base::Status {
         auto r = store_->Get(10s, "acme", "bot");
         if (!r) return std::unexpected(r.error());
         return {};
       }()},
      {"manifest_store: list: ",
       [&]() -> base::Status {
         auto r = store_->List(10s, "acme");
         if (!r) return std::unexpected(r.error());
         return {};
       }()},
      {"manifest_store: list: ", store_->LoadInto(10s, "acme", policy)},
      {"manifest_store: apply schema: ",
       [&]() -> base::Status {
         auto r = NewManifestStore(pool_);
         if (!r) return std::unexpected(r.error());
         return {};
       }()},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.prefix;
    // Compares the whole message, so a step that added its prefix twice would fail. LoadInto is
    // expected to pass on the "list" error without a prefix of its own.
    EXPECT_EQ(c.status.error().message(), std::string(c.prefix) + "sql: database is closed");
    EXPECT_TRUE(base::Is(c.status.error(), db::ErrPoolClosed)) << c.prefix;
  }
}

}  // namespace
}  // namespace korvane::policy
