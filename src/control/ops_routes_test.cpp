// The escalation, manifest and audit-verification routes over real components: an escalation
// manager holding a real awaited action, the PostgreSQL manifest store with the live manifest
// policy, and a hash-chained audit log with signed checkpoints.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auditlog/checkpoint.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/time.h"
#include "control/control.h"
#include "control/testing.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "db/postgres.h"
#include "escalation/escalation.h"
#include "events/event.h"
#include "json/record.h"
#include "net/executor.h"
#include "policy/manifest.h"
#include "policy/manifest_store.h"

namespace korvane::policy {
// Failures show a manifest in its JSON form rather than as bytes.
void PrintTo(const PolicyManifest& m, std::ostream* os) {
  // GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
  // PolicyManifest. Marshal can fail, and the fallback text keeps a failure message from
  // dereferencing an empty result.
  auto text = json::Marshal(m);
  *os << (text ? *text : "<unencodable manifest>");
}
}  // namespace korvane::policy

namespace korvane::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Fixture;
using testing::FixtureOptions;
using testing::kOperator;

// An upper bound for waits on other threads. A passing run goes on as soon as the condition holds,
// so a generous value costs time only when something hangs.
constexpr auto kHangGuard = 30s;

// Polls about every millisecond and returns false once the guard time has passed. The predicate is
// tested before the deadline, so a condition that already holds returns at once.
template <typename Pred>
bool WaitUntil(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The answer body of an error, in the API's JSON text form.
std::string ErrorBody(std::string_view message) {
  // Going through the marshaller gets quotes in the message escaped as in a real answer, which the
  // stale-manifest texts with their quoted agent name depend on. The newline matches the one that
  // ends the API's answers.
  struct ErrorAnswer {
    std::string error;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("error", &ErrorAnswer::error)};
    }
  };
  return *json::Marshal(ErrorAnswer{std::string(message)}) + "\n";
}

// One POST body and the exact answer it must get.
struct PostCase {
  const char* name;
  std::string body;
  int status;
  std::string want;
};

// Posts the cases in order against one running fixture without resetting it, so the state a case
// leaves behind is seen by the next. The trace names the case in a failure.
void ExpectPosts(Fixture& f, std::string_view path, const std::vector<PostCase>& cases) {
  for (const PostCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.Post(path, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.want);
  }
}

// ---- escalations ----

// Holds actions the way the data plane does: Await in a coroutine on I/O threads of its own.
struct Holder {
  // Tests declare the Holder after the Fixture, so it is destroyed first: its threads are stopped
  // and joined before the fixture goes away.
  Holder() : io(2) { io.Start(); }
  ~Holder() {
    io.Stop();
    io.Join();
  }
  // Returns at once, perhaps before the action is registered with the manager. Callers therefore
  // wait for PendingCount to reach 1 before they list or resolve it.
  std::future<escalation::AwaitResult> Hold(const std::shared_ptr<escalation::Manager>& m,
                                            std::string target) {
    escalation::Meta meta;
    meta.principal = "agent-7";
    meta.action_type = std::string(events::kActionToolCall);
    meta.target = std::move(target);
    meta.rule_id = "ask-shell";
    // With use_future, the result of Await, or an exception thrown in it, reaches the test thread
    // through the returned future.
    return asio::co_spawn(io.Get(), m->Await(net::Cancellation(), std::move(meta)),
                          asio::use_future);
  }
  net::Executor io;
};

// get() empties the future, so this can be called once per hold.
escalation::AwaitResult Wait(std::future<escalation::AwaitResult>& f) {
  EXPECT_EQ(f.wait_for(kHangGuard), std::future_status::ready) << "the hold never returned";
  return f.get();
}

// Runs the whole cycle three times on one fixture: hold, list, resolve, wake, evidence, second
// resolve. Each round must end with nothing pending, because the next one waits for a count of
// exactly 1.
TEST(EscalationRoutesTest, ResolveWakesTheHeldActionWithTheOperatorsOutcome) {
  Fixture f;
  f.Start();
  EXPECT_EQ(f.Get("/api/escalations").body, "{\"enabled\":true,\"escalations\":[]}\n");

  Holder holder;
  struct Case {
    const char* name;
    std::string body_tail;  // after the id
    std::string status;
    escalation::Outcome want;
  };
  const std::string op(kOperator);
  // body_tail carries the rest of the JSON object including its closing brace. With "}" the
  // request is just the id, which shows that a missing approve denies.
  const Case cases[] = {
      {"approve, keys in another case", ",\"APPROVE\":true,\"reason\":\"looks fine\"}", "approved",
       {true, op, "approved by " + op}},
      {"approve absent denies", "}", "denied", {false, op, "denied by " + op}},
      {"explicit deny", ",\"approve\":false}", "denied", {false, op, "denied by " + op}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = holder.Hold(f.escalations, "shell.exec");
    // The hold starts on another thread; listing without this wait could find nothing yet.
    ASSERT_TRUE(WaitUntil([&] { return f.escalations->PendingCount() == 1; }));

    auto list = f.Get("/api/escalations");
    ASSERT_EQ(list.status, 200);
    auto doc = list.Json();
    auto views = doc.root().Find("escalations");
    ASSERT_TRUE(views && views->size() == 1) << list.body;
    json::View view = *views->Elements().begin();
    // The id is issued by the manager, so the listing is where the test learns which one to
    // resolve.
    const std::string id = view.Find("id")->GetString();
    EXPECT_EQ(view.Find("principal")->GetString(), "agent-7");
    EXPECT_EQ(view.Find("target")->GetString(), "shell.exec");
    EXPECT_EQ(view.Find("rule_id")->GetString(), "ask-shell");
    EXPECT_TRUE(view.Find("created_at")->GetString().ends_with("Z")) << list.body;

    // "Id" here and "APPROVE" in the first case differ from the declared keys in letter case, so
    // the test fails if decoding becomes case-sensitive.
    auto resolved = f.Post("/api/escalations/resolve", "{\"Id\":\"" + id + "\"" + c.body_tail);
    EXPECT_EQ(resolved.status, 200);
    EXPECT_EQ(resolved.body, "{\"status\":\"" + c.status + "\"}\n");

    // The HTTP answer alone would not show that the waiting coroutine woke up; this checks the
    // outcome it actually received.
    escalation::AwaitResult got = Wait(held);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.outcome, c.want);
    EXPECT_EQ(f.Get("/api/escalations").body, "{\"enabled\":true,\"escalations\":[]}\n");

    // The evidence follows the resolution, stamped with the current policy version.
    std::vector<events::Event> evidence = f.Evidence();
    // Stops the test before back() is called on an empty vector.
    ASSERT_FALSE(evidence.empty());
    const events::Event& e = evidence.back();
    EXPECT_EQ(e.request_summary, "escalation " + id + " " + c.status + " by operator");
    EXPECT_EQ(e.principal, op);
    EXPECT_EQ(e.policy_version, f.store->CurrentVersion());
    EXPECT_EQ(e.decision_reason, "");

    // Settled: no longer held, so a second resolution finds nothing.
    auto again = f.Post("/api/escalations/resolve", "{\"id\":\"" + id + "\",\"approve\":true}");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, ErrorBody("escalation: not found"));
  }
  // One event for each of the three successful resolutions. The three repeated attempts that got
  // 404 added none.
  EXPECT_EQ(f.Evidence().size(), 3u);
}

// Keeps one real action pending while bad requests arrive, so a request that resolved something by
// mistake would show up in the count or in the evidence.
TEST(EscalationRoutesTest, ResolveRefusalsAnswerOnceAndChangeNothing) {
  Fixture f;
  f.Start();
  Holder holder;
  auto held = holder.Hold(f.escalations, "payments.send");
  ASSERT_TRUE(WaitUntil([&] { return f.escalations->PendingCount() == 1; }));

  // The first three bodies fail in decoding. "no id" and "JSON null" decode and stop at the empty
  // id, and the last one gets as far as the manager.
  const std::vector<PostCase> cases = {
      {"not JSON", "approve it", 400, ErrorBody("invalid JSON body")},
      {"empty body", "", 400, ErrorBody("invalid JSON body")},
      {"wrong type", "{\"id\":\"x\",\"approve\":\"yes\"}", 400, ErrorBody("invalid JSON body")},
      {"no id", "{\"approve\":true}", 400, ErrorBody("escalation id required")},
      {"JSON null", "null", 400, ErrorBody("escalation id required")},
      {"never issued", "{\"id\":\"never-issued\",\"approve\":true}", 404,
       ErrorBody("escalation: not found")},
  };
  ExpectPosts(f, "/api/escalations/resolve", cases);
  EXPECT_EQ(f.escalations->PendingCount(), 1);
  EXPECT_TRUE(f.Evidence().empty());
  // Settles the hold directly on the manager, so that the waiting coroutine finishes before the
  // fixture and its threads are torn down.
  ASSERT_TRUE(f.escalations->Resolve(f.escalations->List().at(0).id, false, "cleanup"));
  Wait(held);
}

TEST(EscalationRoutesTest, WithoutAManagerTheRoutesSayUnavailable) {
  FixtureOptions options;
  options.no_escalations = true;
  Fixture f(options);
  f.Start();
  EXPECT_EQ(f.Get("/api/escalations").body, "{\"enabled\":false,\"escalations\":[]}\n");
  // The feature check comes before the body is read.
  auto got = f.Post("/api/escalations/resolve", "not json at all");
  // A 400 would mean that the body had been decoded before the check for a manager.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"available\":false}\n");
}

// ---- manifests ----

constexpr std::string_view kTenant = "acme";
// What a failing store says; the answers must never carry it.
constexpr std::string_view kStoreSecret = "connection to 10.9.8.7 refused for user=korvane";

// Identifies the storer's operations as keys of the countdown map, so each can be armed on its
// own.
enum class Op { kGet, kSave, kDelete, kList };

// FailingStorer passes every call on to the real store, except the ones it is told to fail:
// FailAfter(op, n) lets the next n calls of `op` through and fails the one after.
class FailingStorer : public ManifestStorer {
 public:
  explicit FailingStorer(std::shared_ptr<ManifestStorer> real) : real_(std::move(real)) {}

  // Arms a single failure. With passes = 1 for kSave, the first save sees 1 and goes through, the
  // second sees 0 and fails, and the entry is erased, so a third goes through again. Arming the
  // same operation again replaces the count.
  void FailAfter(Op op, int passes) {
    std::lock_guard lock(mu_);
    countdown_[op] = passes;
  }
  // After the next successful Save, fire the request's cancellation, as a client that goes away
  // at that moment does.
  void CancelAfterSave() {
    std::lock_guard lock(mu_);
    cancel_after_save_ = true;
  }
  // Counts calls that were made to fail as well, since Failing increments before it decides.
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // As in the other overrides, an injected failure returns before the real store is called, so the
  // database stays as it was.
  asio::awaitable<base::Status> Delete(net::Cancellation cancel, std::string tenant_id,
                                       std::string agent_id) override {
    if (Failing(Op::kDelete)) co_return base::Fail(Secret("delete"));
    auto call = real_->Delete(std::move(cancel), std::move(tenant_id), std::move(agent_id));
    co_return co_await std::move(call);
  }
  asio::awaitable<base::Result<std::optional<policy::PolicyManifest>>> Get(
      net::Cancellation cancel, std::string tenant_id, std::string agent_id) override {
    if (Failing(Op::kGet)) co_return base::Fail(Secret("get"));
    auto call = real_->Get(std::move(cancel), std::move(tenant_id), std::move(agent_id));
    co_return co_await std::move(call);
  }
  asio::awaitable<base::Result<std::vector<policy::PolicyManifest>>> List(
      net::Cancellation cancel, std::string tenant_id) override {
    if (Failing(Op::kList)) co_return base::Fail(Secret("list"));
    auto call = real_->List(std::move(cancel), std::move(tenant_id));
    co_return co_await std::move(call);
  }
  asio::awaitable<base::Status> Save(net::Cancellation cancel,
                                     policy::PolicyManifest manifest) override {
    if (Failing(Op::kSave)) co_return base::Fail(Secret("save"));
    // cancel is passed as a copy and not moved, because it is needed again below to fire the
    // cancellation.
    auto call = real_->Save(cancel, std::move(manifest));
    base::Status saved = co_await std::move(call);
    bool fire = false;
    {
      std::lock_guard lock(mu_);
      // The exchange disarms the flag, so one request is cancelled per arming. It is evaluated
      // only after a successful save; a failed save leaves the flag set.
      fire = saved && std::exchange(cancel_after_save_, false);
    }
    // Fired after the lock is released, so nothing that reacts to the cancellation runs while mu_
    // is held.
    if (fire) cancel.Cancel();
    co_return saved;
  }

 private:
  // Called once at the start of each operation. An operation with no entry in the map succeeds;
  // otherwise the count is tested and then lowered, and the call that finds it at 0 fails.
  bool Failing(Op op) {
    std::lock_guard lock(mu_);
    ++calls_;
    auto it = countdown_.find(op);
    if (it == countdown_.end()) return false;
    if (it->second-- > 0) return false;
    countdown_.erase(it);
    return true;
  }
  // Builds an error with connection details in its text, so that a route passing the store's
  // message on would be caught by the comparison of bodies.
  static base::Error Secret(const char* op) {
    return base::Error("manifest_store: " + std::string(op) + ": " + std::string(kStoreSecret));
  }

  std::shared_ptr<ManifestStorer> real_;
  // Guards the three members below. Tests arm failures from their own thread while the routes call
  // the storer from the server's side. It is released before the real store is awaited.
  mutable std::mutex mu_;
  std::map<Op, int> countdown_;
  bool cancel_after_save_ = false;
  int calls_ = 0;
};

// Fills the whole seed with one byte, so the same argument gives the same key on each run and a
// different one gives a key that does not match.
crypto::Ed25519PrivateKey KeyFromSeed(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kEd25519SeedSize> seed;
  seed.fill(fill);
  auto key = crypto::Ed25519PrivateKey::FromSeed(seed);
  EXPECT_TRUE(key);
  return *key;
}

// The control API over a real PostgreSQL manifest store (a schema of its own per test, so the
// fixed table name meets no other test program) and a live manifest policy.
class ManifestRoutesTest : public ::testing::Test {
 protected:
  // Opens two pools: admin_ on the plain connection string to create and later drop the schema,
  // and pool_ with its search path set to that schema. A missing connection string fails the test
  // instead of skipping it.
  void SetUp() override {
    const char* dsn = std::getenv("KORVANE_TEST_POSTGRES_DSN");
    ASSERT_NE(dsn, nullptr) << "KORVANE_TEST_POSTGRES_DSN is not set";
    auto admin = db::Pool::Open(dsn);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    schema_ = "korvane_control_manifests_" + base::NewID();
    auto st = admin_->ExecScript("CREATE SCHEMA " + schema_, 10s);
    ASSERT_TRUE(st) << st.error().message();
    // The option is appended as text, which needs the connection string in keyword=value form; a
    // URI would not take it.
    auto pool = db::Pool::Open(std::string(dsn) + " options='-csearch_path=" + schema_ + "'");
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
    auto store = policy::NewManifestStore(pool_);
    ASSERT_TRUE(store) << store.error().message();
    pg_ = std::shared_ptr<policy::ManifestStore>(std::move(*store));
    // Both handles lead to the same store. The routes go through the failing wrapper, while tests
    // use pg_ to inspect or seed the data without touching the call count or an armed failure.
    storer_ = std::make_shared<FailingStorer>(NewManifestStorer(pg_));
    live_ = policy::NewManifestPolicy(key_.PublicKey());
  }
  // Also runs when SetUp stopped halfway, hence the null checks. The API goes first so that no
  // route still uses the pool, and the schema is dropped last through admin_, after the pool
  // working in it has been closed.
  void TearDown() override {
    f_.reset();
    if (pool_) (void)pool_->Close();
    if (admin_) {
      (void)admin_->ExecScript("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", 10s);
      (void)admin_->Close();
    }
  }

  // Starts the API; `adjust` edits the dependencies first.
  Fixture& Start(const std::function<void(Deps&)>& adjust = nullptr) {
    f_ = std::make_unique<Fixture>();
    f_->deps.ManifestStore = storer_;
    f_->deps.ManifestPolicy = live_;
    f_->deps.ManifestVerifyKey = key_.PublicKey();
    f_->deps.TenantID = std::string(kTenant);
    // Runs after the defaults are set and before the server starts, so a test can take a single
    // dependency away and leave the rest in place.
    if (adjust) adjust(f_->deps);
    f_->Start();
    return *f_;
  }

  // Builds a manifest whose signature covers the fields set here. A test that changes a field
  // afterwards must sign again, unless it wants a manifest that fails verification.
  policy::PolicyManifest Signed(std::string agent, std::int64_t issued_at,
                                json::List<std::string> tools,
                                std::string tenant = std::string(kTenant)) {
    policy::PolicyManifest m;
    m.agent_id = std::move(agent);
    m.tenant_id = std::move(tenant);
    m.tools = std::move(tools);
    m.data = policy::DataRules{{"pii.email", {"*.acme.example"}}};
    m.issued_at = issued_at;
    // The bytes are taken before the signature field is filled and after the other fields are set,
    // so the order of these lines matters.
    auto bytes = policy::SigningBytes(m);
    EXPECT_TRUE(bytes);
    auto sig = key_.Sign(*bytes);
    EXPECT_TRUE(sig);
    m.signature = crypto::HexEncode(*sig);
    return m;
  }

  // What the durable store holds for one of the tenant's agents, read past the routes.
  std::optional<policy::PolicyManifest> Stored(std::string_view agent,
                                               std::string_view tenant = kTenant) {
    // Reads through pg_, so it neither uses up an armed failure nor adds to Calls().
    auto got = pg_->Get(10s, tenant, agent);
    EXPECT_TRUE(got) << got.error().message();
    // A failed read also comes back as nullopt, but the expectation above has already marked the
    // test as failed.
    return got ? *got : std::nullopt;
  }

  // Asks the live policy directly. Together with Stored it shows whether the durable and the live
  // side agree after a request.
  bool Allowed(std::string_view agent, std::string tool) {
    policy::ToolCallContext call;
    call.tool = std::move(tool);
    return live_->AuthorizeToolCall(kTenant, agent, call).allowed;
  }

  // Posts through f_, so Start must have been called first.
  testing::Response Submit(const policy::PolicyManifest& m) {
    auto body = json::Marshal(m);
    EXPECT_TRUE(body);
    return f_->Post("/api/manifests", *body);
  }

  // Signs the test manifests and supplies the public key for both the route's check and the live
  // policy's.
  crypto::Ed25519PrivateKey key_ = KeyFromSeed(0x5a);
  std::string schema_;
  std::unique_ptr<db::Pool> admin_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<policy::ManifestStore> pg_;
  std::shared_ptr<FailingStorer> storer_;
  std::shared_ptr<policy::ManifestPolicy> live_;
  std::unique_ptr<Fixture> f_;
};

TEST_F(ManifestRoutesTest, SubmitStoresActivatesAndServesTheTenantsManifests) {
  Fixture& f = Start();
  const std::string budget_warning =
      "budget is stored and signed but NOT enforced inline in this release (no spend surface is "
      "intercepted)";
  const std::string approvals_warning =
      "approvals are stored and signed but NOT enforced inline in this release";

  policy::PolicyManifest full = Signed("agent-7", 100, {"fs.read"});
  full.budget = policy::Budget{500, "USD"};
  full.approvals = {{"wire", 1000}, {"email", 5}};
  // Budget and approvals were added after Signed had computed its signature, so it is computed
  // again; the old one would be refused with 400.
  full.signature = crypto::HexEncode(*key_.Sign(*policy::SigningBytes(full)));
  auto accepted = Submit(full);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body,
            "{\"agent_id\":\"agent-7\",\"enforced\":[\"tools\",\"data\"],\"status\":\"accepted\","
            "\"tenant_id\":\"acme\",\"warnings\":[\"" +
                budget_warning + "\",\"" + approvals_warning + "\"]}\n");
  // Compares the whole manifest, so budget, approvals and signature must survive the trip through
  // the database too.
  EXPECT_EQ(Stored("agent-7"), full);
  EXPECT_TRUE(Allowed("agent-7", "fs.read"));
  EXPECT_FALSE(Allowed("agent-7", "shell.exec"));

  // A newer manifest replaces it in both places; without budget or approvals, no warnings key.
  policy::PolicyManifest newer = Signed("agent-7", 200, {"shell.exec"});
  // Issued at 200 against the live 100, so the policy takes it as newer.
  auto replaced = Submit(newer);
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.body,
            "{\"agent_id\":\"agent-7\",\"enforced\":[\"tools\",\"data\"],\"status\":\"accepted\","
            "\"tenant_id\":\"acme\"}\n");
  EXPECT_EQ(Stored("agent-7"), newer);
  EXPECT_TRUE(Allowed("agent-7", "shell.exec"));
  EXPECT_FALSE(Allowed("agent-7", "fs.read"));

  // Reads see only this tenant's manifests.
  policy::PolicyManifest first = Signed("agent-1", 1, {"web.fetch"});
  ASSERT_EQ(Submit(first).status, 200);
  // Saved straight into the store, because the route would answer another tenant's manifest with
  // 403. The name agent-0 would turn up in the listing below if that ignored the tenant.
  ASSERT_TRUE(pg_->Save(10s, Signed("agent-0", 1, {"x"}, "globex")));
  ASSERT_TRUE(pg_->Save(10s, Signed("agent-other", 1, {"x"}, "globex")));

  auto one = f.Get("/api/manifests/agent-7");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, *json::Marshal(newer) + "\n");
  auto other = f.Get("/api/manifests/agent-other");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, ErrorBody("manifest not found"));
  auto all = f.Get("/api/manifests");
  EXPECT_EQ(all.status, 200);
  // agent-1 comes before agent-7 although it was submitted later, so the listing is not in order
  // of submission.
  EXPECT_EQ(all.body, "{\"manifests\":[" + *json::Marshal(first) + "," + *json::Marshal(newer) +
                          "]}\n");

  // Deletion leaves the durable store first, then the live policy; a second one succeeds alike.
  for (int i = 0; i < 2; ++i) {
    // The second pass finds nothing left to remove and must still give the identical answer.
    auto removed = f.Do("DELETE", "/api/manifests/agent-7");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body,
              "{\"agent_id\":\"agent-7\",\"operator\":\"" + std::string(kOperator) +
                  "\",\"status\":\"removed\"}\n");
  }
  EXPECT_FALSE(Stored("agent-7").has_value());
  EXPECT_FALSE(Allowed("agent-7", "shell.exec"));
  EXPECT_EQ(f.Get("/api/manifests/agent-7").status, 404);
  // After removal an older manifest is accepted again.
  EXPECT_EQ(Submit(Signed("agent-7", 5, {"fs.read"})).status, 200);
  // The issue time 5 is below the 200 that was live before, so this passes only if the removal
  // also cleared the live policy's memory of it.
  EXPECT_TRUE(Allowed("agent-7", "fs.read"));

  // Neither submissions nor deletions on these routes write audit events.
  EXPECT_TRUE(f.Evidence().empty());
  EXPECT_EQ(f.Get("/api/manifests/globex-only").status, 404);
  // The other tenant's entry is still there after the deletions above.
  EXPECT_EQ(Stored("agent-0", "globex")->agent_id, "agent-0");
}

TEST_F(ManifestRoutesTest, RefusedSubmissionsNeverReachTheStore) {
  Fixture& f = Start();
  policy::PolicyManifest tampered = Signed("agent-7", 1, {"fs.read"});
  // Changed after signing, so the signature is genuine but covers a different list of tools.
  tampered.tools = {"fs.read", "shell.exec"};
  policy::PolicyManifest unsigned_m = Signed("agent-7", 1, {"fs.read"});
  unsigned_m.signature.clear();
  policy::PolicyManifest not_hex = Signed("agent-7", 1, {"fs.read"});
  // Has the length of a hex-encoded 64-byte Ed25519 signature but no valid hex digit, so a length
  // check alone would let it through.
  not_hex.signature = std::string(128, 'z');
  policy::PolicyManifest other_key = Signed("agent-7", 1, {"fs.read"});
  // A correct signature over the right bytes, made with a key the node does not know.
  other_key.signature =
      crypto::HexEncode(*KeyFromSeed(0x11).Sign(*policy::SigningBytes(other_key)));

  const std::vector<PostCase> cases = {
      {"not JSON", "{\"agent_id\":", 400, ErrorBody("invalid JSON body")},
      {"wrong type", "{\"agent_id\":\"a\",\"issued_at\":\"soon\"}", 400,
       ErrorBody("invalid JSON body")},
      {"another tenant, validly signed", *json::Marshal(Signed("agent-7", 1, {"x"}, "globex")),
       403, ErrorBody("manifest tenant_id does not match this tenant")},
      {"the tenant in another letter case", *json::Marshal(Signed("agent-7", 1, {"x"}, "ACME")),
       403, ErrorBody("manifest tenant_id does not match this tenant")},
      {"signed over other bytes", *json::Marshal(tampered), 400,
       ErrorBody("invalid manifest signature")},
      {"no signature", *json::Marshal(unsigned_m), 400, ErrorBody("invalid manifest signature")},
      {"signature not hex", *json::Marshal(not_hex), 400, ErrorBody("invalid manifest signature")},
      {"another key", *json::Marshal(other_key), 400, ErrorBody("invalid manifest signature")},
  };
  ExpectPosts(f, "/api/manifests", cases);
  // Not even the read of the existing manifest took place, so both checks come before the first
  // use of the store.
  EXPECT_EQ(storer_->Calls(), 0);
  EXPECT_FALSE(Stored("agent-7").has_value());
  EXPECT_FALSE(Stored("agent-7", "globex").has_value());
  EXPECT_FALSE(Allowed("agent-7", "fs.read"));
}

TEST_F(ManifestRoutesTest, WithoutAVerificationKeyNothingIsStored) {
  // The submitted manifest is properly signed, so the missing key is the only reason left to
  // refuse it.
  Fixture& f = Start([](Deps& d) { d.ManifestVerifyKey.reset(); });
  auto got = f.Post("/api/manifests", *json::Marshal(Signed("agent-7", 1, {"fs.read"})));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, ErrorBody("manifest verification key not configured"));
  EXPECT_EQ(storer_->Calls(), 0);
}

TEST_F(ManifestRoutesTest, WithoutALivePolicyManifestsAreStoredOnly) {
  // Detaches the policy from the API only. live_ still exists in the test, so Allowed can be asked
  // below and must find nothing.
  Fixture& f = Start([](Deps& d) { d.ManifestPolicy.reset(); });
  policy::PolicyManifest m = Signed("agent-7", 1, {"fs.read"});
  EXPECT_EQ(Submit(m).status, 200);
  // Even a replay is stored: nothing live refuses it.
  EXPECT_EQ(Submit(m).status, 200);
  EXPECT_EQ(Stored("agent-7"), m);
  EXPECT_FALSE(Allowed("agent-7", "fs.read"));
  EXPECT_EQ(f.Do("DELETE", "/api/manifests/agent-7").status, 200);
  EXPECT_FALSE(Stored("agent-7").has_value());
}

TEST_F(ManifestRoutesTest, ARefusedActivationPutsTheDurableStoreBack) {
  Start();
  // The policy refuses an issue time less than or equal to the current one, so sending the same
  // manifest twice is refused as well.
  const std::string stale =
      "manifest_policy: stale manifest for agent \"agent-7\" (issued_at 10 <= current 20); "
      "refusing downgrade/replay";

  // A replacement older than the live one: saved, refused, the previous one saved back.
  policy::PolicyManifest current = Signed("agent-7", 20, {"fs.read"});
  ASSERT_EQ(Submit(current).status, 200);
  // Correctly signed, so it passes the route's checks and is saved; the refusal comes from the
  // live policy, and its message is passed on with 400.
  auto older = Submit(Signed("agent-7", 10, {"shell.exec"}));
  EXPECT_EQ(older.status, 400);
  EXPECT_EQ(older.body, ErrorBody(stale));
  // The store held the manifest issued at 10 for a moment, and the rollback must bring back the
  // one issued at 20 in full.
  EXPECT_EQ(Stored("agent-7"), current);
  EXPECT_TRUE(Allowed("agent-7", "fs.read"));
  EXPECT_FALSE(Allowed("agent-7", "shell.exec"));

  // The same, when the client goes away right after the save: the store is still put back.
  storer_->CancelAfterSave();
  auto gone = Submit(Signed("agent-7", 10, {"shell.exec"}));
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, ErrorBody(stale));
  // The request is already cancelled when the rollback starts, so this holds only because the
  // rollback runs under a cancellation of its own.
  EXPECT_EQ(Stored("agent-7"), current);

  // A first durable manifest the live policy refuses (it holds a newer one the store does not):
  // the new one is deleted again.
  ASSERT_TRUE(live_->AddManifest(Signed("agent-9", 50, {"fs.read"})));
  // The store has nothing for agent-9, so the rollback takes its other branch and deletes instead
  // of saving back.
  auto first = Submit(Signed("agent-9", 40, {"shell.exec"}));
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body,
            ErrorBody("manifest_policy: stale manifest for agent \"agent-9\" (issued_at 40 <= "
                      "current 50); refusing downgrade/replay"));
  EXPECT_FALSE(Stored("agent-9").has_value());
  EXPECT_TRUE(Allowed("agent-9", "fs.read"));
}

TEST_F(ManifestRoutesTest, StoreFailuresAnswerFixedTexts) {
  Fixture& f = Start();
  policy::PolicyManifest current = Signed("agent-7", 20, {"fs.read"});
  ASSERT_EQ(Submit(current).status, 200);

  struct Case {
    const char* name;
    Op op;
    // With 1 for kSave, the manifest issued at 10 is saved, the live policy refuses it against 20,
    // and the second save, which should restore 20, fails. The older one therefore stays in the
    // store.
    int passes;  // calls of `op` let through before the failing one
    std::string method, path;
    policy::PolicyManifest body;
    std::string want;
    // What the durable store holds for agent-7 afterwards, and whether agent-9 is stored.
    policy::PolicyManifest stored;
    // True in just one case: agent-9 is saved, refused because the live policy holds 50 against
    // its 40, and the delete that should undo it fails.
    bool agent9_stored = false;
  };
  policy::PolicyManifest newer = Signed("agent-7", 30, {"shell.exec"});
  policy::PolicyManifest older = Signed("agent-7", 10, {"web.fetch"});
  policy::PolicyManifest refused_first = Signed("agent-9", 40, {"web.fetch"});
  const Case cases[] = {
      {"read of the existing manifest", Op::kGet, 0, "POST", "/api/manifests", newer,
       ErrorBody("failed to read existing manifest"), current},
      {"save", Op::kSave, 0, "POST", "/api/manifests", newer, ErrorBody("failed to save manifest"),
       current},
      {"saving the previous one back", Op::kSave, 1, "POST", "/api/manifests", older,
       ErrorBody("manifest activation and durable rollback failed"), older},
      {"deleting the refused first one", Op::kDelete, 0, "POST", "/api/manifests", refused_first,
       ErrorBody("manifest activation and durable rollback failed"), current, true},
      {"get", Op::kGet, 0, "GET", "/api/manifests/agent-7", {}, ErrorBody("store error"), current},
      {"list", Op::kList, 0, "GET", "/api/manifests", {}, ErrorBody("store error"), current},
      {"delete", Op::kDelete, 0, "DELETE", "/api/manifests/agent-7", {}, ErrorBody("store error"),
       current},
  };
  ASSERT_TRUE(live_->AddManifest(Signed("agent-9", 50, {"fs.read"})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request in this round uses the armed failure up, so it cannot spill over into the next
    // case.
    storer_->FailAfter(c.op, c.passes);
    auto body = c.method == "POST" ? *json::Marshal(c.body) : std::string();
    auto got = f.Do(c.method, c.path, body);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, c.want);
    EXPECT_EQ(got.body.find("10.9.8.7"), std::string::npos);
    EXPECT_EQ(Stored("agent-7"), c.stored);
    EXPECT_EQ(Stored("agent-9").has_value(), c.agent9_stored);
    // The live policy kept what it held: nothing activated, nothing removed.
    EXPECT_TRUE(Allowed("agent-7", "fs.read"));
    EXPECT_FALSE(Allowed("agent-7", "shell.exec"));
    // Goes through pg_ to restore the starting state after a case whose rollback failed. The
    // delete is expected to succeed even when agent-9 was not stored.
    ASSERT_TRUE(pg_->Save(10s, current));
    ASSERT_TRUE(pg_->Delete(10s, kTenant, "agent-9"));
  }
}

TEST_F(ManifestRoutesTest, WithoutAStoreTheFourRoutesAreNotFound) {
  Fixture& f = Start([](Deps& d) { d.ManifestStore.reset(); });
  const std::string want = ErrorBody("manifest management not enabled");
  // The POST body is not JSON on purpose: the answer has to be the 404 and not a decoding error.
  for (auto [method, path, body] :
       {std::tuple{"POST", "/api/manifests", "not json"}, std::tuple{"GET", "/api/manifests", ""},
        std::tuple{"GET", "/api/manifests/agent-7", ""},
        std::tuple{"DELETE", "/api/manifests/agent-7", ""}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto got = f.Do(method, path, body);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, want);
  }
}

// ---- audit verification ----

class AuditVerifyTest : public ::testing::Test {
 protected:
  // Prepares the fixture without starting it, so that a test can still set the dependencies.
  void SetUp() override {
    f_ = std::make_unique<Fixture>();
    checkpoints_ = f_->dir() + "/events.jsonl.checkpoints.jsonl";
  }
  // Wires all three parts the route asks for. It must run before f_->Start(), as it edits the
  // dependencies the API is started with.
  void Configure() {
    f_->deps.AuditLogPath = f_->audit_log_path();
    f_->deps.AuditCheckpointPath = checkpoints_;
    f_->deps.AuditPublicKey = key_.PublicKey();
  }
  void Emit(int n) {
    for (int i = 0; i < n; ++i) {
      events::Event e;
      e.schema_version = "1.4.0";
      // count_ runs on across calls, so Emit(3) followed by Emit(2) gives ev-0 to ev-4 without a
      // repeated id.
      e.event_id = "ev-" + std::to_string(count_++);
      e.timestamp = base::Time::FromCivil(2024, 6, 1, 12, 0, 0, 0);
      e.principal = "agent-7";
      e.action_type = std::string(events::kActionToolCall);
      e.target = "shell.exec";
      // The tampering test searches the log for this text, so the two have to change together.
      e.request_summary = "run ls";
      e.decision = "deny";
      ASSERT_TRUE(f_->chain->Emit(e));
    }
  }
  // Signs the chain as it stands now. Events emitted later stay uncovered until the next call.
  void Checkpoint() {
    auditlog::Checkpoint out;
    ASSERT_TRUE(auditlog::CreateSignedCheckpoint(*f_->chain, checkpoints_, key_, "node",
                                                 base::Now(), out));
  }
  // Expects a verification that ran, whatever it found, and decodes the nested report from its raw
  // JSON. If decoding fails, the test is marked as failed and an empty report is returned.
  auditlog::VerificationReport Report(const testing::Response& got) {
    EXPECT_EQ(got.status, 200) << got.body;
    auto doc = got.Json();
    EXPECT_TRUE(doc.root().Find("configured")->GetBool()) << got.body;
    auto report = json::Unmarshal<auditlog::VerificationReport>(doc.root().Find("report")->raw());
    EXPECT_TRUE(report) << got.body;
    return report ? *report : auditlog::VerificationReport{};
  }

  crypto::Ed25519PrivateKey key_ = KeyFromSeed(0x3c);
  std::unique_ptr<Fixture> f_;
  std::string checkpoints_;
  int count_ = 0;
};

TEST_F(AuditVerifyTest, NotConfiguredWhenAnyPartIsMissing) {
  const std::string want =
      "{\"configured\":false,\"reason\":\"audit verification not configured on this node (no "
      "JSONL event log, signed checkpoints disabled, or no verification key wired)\"}\n";
  // Leaves out the log path, the checkpoint path and the key in turn. The three answers must be
  // identical.
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    Fixture f;
    f.deps.AuditLogPath = missing == 0 ? "" : f.audit_log_path();
    f.deps.AuditCheckpointPath = missing == 1 ? "" : checkpoints_;
    if (missing != 2) f.deps.AuditPublicKey = key_.PublicKey();
    f.Start();
    auto got = f.Get("/api/audit/verify");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, want);
  }
}

TEST_F(AuditVerifyTest, NoCheckpointFileYetIsReportedMissing) {
  Configure();
  f_->Start();
  Emit(2);
  auto got = f_->Get("/api/audit/verify");
  EXPECT_EQ(got.status, 200);
  // A missing checkpoint file is a finding and not an error: the status is 200 with ok false, both
  // events count as uncovered, and results is null instead of an empty list.
  EXPECT_EQ(got.body,
            "{\"configured\":true,\"report\":{\"ok\":false,\"checkpoint_count\":0,"
            "\"latest_status\":\"missing\",\"results\":null,\"uncovered_events\":2}}\n");
}

TEST_F(AuditVerifyTest, CheckpointsVerifyUntilTheLogIsEdited) {
  Configure();
  f_->Start();
  Emit(3);
  Checkpoint();
  Emit(2);
  Checkpoint();
  // Two checkpoints, the first after 3 events and the second after 5, so no event is left
  // uncovered.
  auditlog::VerificationReport good = Report(f_->Get("/api/audit/verify"));
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.checkpoint_count, 2);
  EXPECT_EQ(good.latest_status, "verified");
  EXPECT_EQ(good.uncovered_events, 0);
  // Events after the last checkpoint are told apart: no signature covers them yet.
  Emit(4);
  // Nine events are in the log and the last checkpoint stops at the fifth, which leaves four.
  EXPECT_EQ(Report(f_->Get("/api/audit/verify")).uncovered_events, 4);

  // Rewrite one field of the first record: every checkpoint past it now disagrees.
  std::string text;
  {
    // Binary mode on reading and writing keeps the other bytes exactly as they were, so the edit
    // is the sole difference.
    std::ifstream in(f_->audit_log_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // find returns the first match, which lies in the first record and so within the range of both
  // checkpoints.
  auto at = text.find("run ls");
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same six characters in length, so the file keeps its size and its line
  // positions; only the content can give the change away.
  text.replace(at, 6, "run rm");
  {
    std::ofstream out(f_->audit_log_path(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  auditlog::VerificationReport edited = Report(f_->Get("/api/audit/verify"));
  EXPECT_FALSE(edited.ok);
  // The checkpoint file was not touched, so both checkpoints are still counted; it is the log that
  // no longer agrees with them.
  EXPECT_EQ(edited.checkpoint_count, 2);
  EXPECT_EQ(edited.latest_status, "chain-mismatch");
  ASSERT_EQ(edited.results.size(), 2u);
  // The earliest checkpoint fails too, because the edited record is among the three it covers.
  EXPECT_FALSE(edited.results[0].chain_valid);
}

TEST_F(AuditVerifyTest, AnUnreadableCheckpointFileIsAnError) {
  Configure();
  std::filesystem::create_directory(checkpoints_);  // a directory cannot be read as a file
  f_->Start();
  auto got = f_->Get("/api/audit/verify");
  // Unlike a missing checkpoint file, which is reported with 200, one that exists but cannot be
  // read keeps the verification from running.
  EXPECT_EQ(got.status, 500);
  auto doc = got.Json();
  EXPECT_TRUE(doc.root().Find("configured")->GetBool()) << got.body;
  EXPECT_TRUE(doc.root().Find("error")->GetString().starts_with("verification could not run: "))
      << got.body;
  // Longer than the bare prefix, so the answer must also carry the cause of the failure.
  EXPECT_GT(doc.root().Find("error")->GetString().size(),
            std::string_view("verification could not run: ").size());
}

}  // namespace
}  // namespace korvane::control
