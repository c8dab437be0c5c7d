/*
 * Runs the Redis-backed taint store against a live server: a mark made on one replica is published
 * to the others on a tenant's channel and written to a hash for its session, from which a replica
 * started later can load it. The fixture keeps an admin client apart from the replicas, to inspect
 * hashes, inject channel messages and change the server's state, and gives every test a random
 * tenant so that tests sharing a server stay apart. Writes and messages are handled in the
 * background, so tests poll for the outcome. Where delivery matters they first wait for the
 * subscriber count, because pub/sub drops messages nobody listens to.
 */
#include "trifecta/redis_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "db/redis.h"
#include "db/testing/redis_server.h"
#include "trifecta/mem_store.h"

namespace korvane::trifecta {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The leg names as std::string, the form that Mark and the lookups in Legs take here.
const std::string kPD(kLegPrivateData);
const std::string kUT(kLegUntrusted);
const std::string kEC(kLegExternalComm);

// Waits for `cond` to hold; replication crosses threads and a server, so tests poll for the
// outcome instead of sleeping for a guessed time.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look: the condition may have come true during the final sleep, and a limit of zero
  // still gets one check.
  return cond();
}

// Collects log lines.
struct CapturedLog {
  base::Logger logger;
  // The sink can run on a store's background thread while the test reads, so lines is touched only
  // under this mutex.
  std::mutex mu;
  std::vector<std::string> lines;
  CapturedLog() {
    // The sink keeps this pointer, so the object must stay in place and outlive each store that
    // logs to it. Replicas are locals of a test body and end before the fixture's log_ does.
    logger.SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  // Returns a copy, so callers such as Has can walk the lines without holding the lock while new
  // ones arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool Has(std::string_view text) {
    for (const std::string& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// One node's taint stack: its Redis client, its local store and the replicated store.
struct Replica {
  // Members are destroyed in reverse order, so the store goes first, while the client and the
  // local store it was built on are still held here.
  std::shared_ptr<db::Client> client;
  std::shared_ptr<MemStore> local;
  std::unique_ptr<RedisStore> store;
};

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing or empty URL fails the test instead of skipping it, so a run without Redis cannot
    // pass unnoticed.
    const char* url = std::getenv("KORVANE_TEST_REDIS_URL");
    ASSERT_TRUE(url != nullptr && *url != '\0') << "KORVANE_TEST_REDIS_URL is not set";
    url_ = url;
    auto opts = db::ParseRedisURL(url_);
    ASSERT_TRUE(opts) << opts.error().message();
    options_ = *opts;
    admin_ = db::Client::Open(options_);
    ASSERT_TRUE(admin_->Ping());
    // The tenant is part of every hash name and of the channel name, so a fresh one isolates both.
    tenant_ = "test-" + base::NewID();
  }
  // UsePrivateServer moves the test to a redis-server of its own, for tests that act on the
  // whole server (killing every subscriber, pausing writes) and would break tests beside them.
  void UsePrivateServer() {
    auto server = db::testing::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Start opens replicas with options_, so this must run before the first Start; otherwise the
    // replicas and admin_ would talk to different servers. An ASSERT in here leaves only this
    // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    options_ = server_->options();
    admin_ = db::Client::Open(options_);
    ASSERT_TRUE(admin_->Ping());
  }
  void TearDown() override {
    if (!admin_) return;  // SetUp stopped before it connected
    // Keys are gathered first and deleted after the scan. The pattern has no colon after the
    // tenant, so it also sweeps up tenants whose id merely starts with this one, such as the
    // neighbour that the hydrate test creates.
    std::vector<std::string> keys;
    (void)admin_->ScanAll("korvane:trifecta:" + tenant_ + "*", 1000,
                          [&](std::string_view k) { keys.emplace_back(k); });
    for (const std::string& k : keys) (void)admin_->Del(k);
  }

  Replica Start(RedisConfig cfg = {}, db::RedisOptions options = {}, bool use_options = false) {
    // The options argument counts only with use_options set; without it the replica uses the
    // fixture's server. An empty tenant and a null logger in cfg are filled in below, while values
    // given by the test are kept.
    const db::RedisOptions& o = use_options ? options : options_;
    Replica r;
    r.client = db::Client::Open(o);
    MemOptions local;
    // Must exceed the 10000 sessions of the write queue test, which expects the local store to
    // keep them all.
    local.MaxSessions = 20000;
    r.local = NewMemStore(local);
    if (cfg.Tenant.empty()) cfg.Tenant = tenant_;
    if (cfg.Logger == nullptr) cfg.Logger = &log_.logger;
    r.store = NewRedisStore(r.client, o, r.local, cfg);
    return r;
  }
  // The key holds a NUL byte between principal and session id; std::string concatenation carries
  // it into the hash name.
  std::string HashName(const std::string& key) const {
    return "korvane:trifecta:" + tenant_ + ":sess:" + key;
  }
  std::string Channel() const { return "korvane:trifecta:" + tenant_ + ":events"; }
  std::int64_t Subscribers() {
    // The reply lists the channel name and then its count, hence two elements with the number
    // second. A failed command gives -1, which equals no expected count, so a polling test just
    // tries again.
    auto r = admin_->Command({"PUBSUB", "NUMSUB", Channel()});
    if (!r || r->elements.size() != 2) return -1;
    return r->elements[1].integer;
  }
  bool HashExists(const std::string& key) {
    auto r = admin_->Command({"EXISTS", HashName(key)});
    return r && r->integer == 1;
  }
  static RedisConfig WithTTL(base::Duration ttl) {
    RedisConfig c;
    c.TTL = ttl;
    return c;
  }
  // The odd nanoseconds and the one-hour offset make any loss of precision or zone visible:
  // 1700000000 is 22:13:20 UTC and must come out as 23:13:20.123456789+01:00.
  static LegMark At(int64_t sec, std::string source, std::string target) {
    return LegMark{base::Time::FromUnix(sec, 123456789, 3600), std::move(source),
                   std::move(target)};
  }

  std::string url_;
  // Declared before admin_, so the client is destroyed before the server it talks to.
  std::unique_ptr<db::testing::RedisServer> server_;
  db::RedisOptions options_;
  std::unique_ptr<db::Client> admin_;
  std::string tenant_;
  CapturedLog log_;
};

TEST_F(RedisStoreTest, ReplicasShareTaintHydrateAndSurviveALostSubscription) {
  ASSERT_NO_FATAL_FAILURE(UsePrivateServer());
  Replica a = Start();
  Replica b = Start();
  ASSERT_NE(a.store->InstanceID(), b.store->InstanceID());
  // A mark published before the other replica has subscribed would never reach it.
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 2; }));

  // A leg marked on one replica reaches the other through the channel; together they arm.
  const std::string key = Key("agent", "sess-1");
  const LegMark pd = At(1700000000, "detect:pii.ssn", "db.query");
  a.store->Mark(key, kPD, pd);
  ASSERT_TRUE(Eventually([&] { return b.store->Get(key).Legs.contains(kPD); }));
  EXPECT_EQ(b.store->Get(key).Legs.at(kPD), pd);  // instant and zone offset intact
  // One leg is not enough: arming needs private data and untrusted content together.
  EXPECT_FALSE(b.store->Get(key).Armed());
  b.store->Mark(key, kUT, At(1700000001, "provenance:untrusted_origin", "https://evil.example/"));
  ASSERT_TRUE(Eventually([&] { return a.store->Get(key).Armed(); }));
  EXPECT_THAT(a.store->Get(key).LegNames(), ElementsAre("private_data", "untrusted"));

  // A replica started later loads the state from the hashes.
  ASSERT_TRUE(Eventually([&] {
    // Each leg is a field of its own, marked by a different replica. Waiting for both keeps the
    // new replica from loading a half-written session.
    auto h = admin_->HGetAll(HashName(key));
    return h && h->size() == 2;
  }));
  Replica c = Start();
  ASSERT_TRUE(c.store->Hydrate(5s));
  State hydrated = c.store->Get(key);
  EXPECT_TRUE(hydrated.Armed());
  EXPECT_EQ(hydrated.Legs.at(kPD), pd);

  // Kill every subscription: each replica subscribes again and replication goes on.
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 3; }));
  // This drops the pub/sub connections of the whole server, which is why the test runs on a
  // private one. The wait for three subscribers above makes sure the third replica loses its
  // subscription too.
  auto killed = admin_->Command({"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_GE(killed->integer, 3);
  // The next mark has to wait for the count to recover, since a message sent while a replica is
  // unsubscribed is lost to it.
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 3; }));
  const std::string key2 = Key("agent", "sess-2");
  a.store->Mark(key2, kEC, At(1700000002, "tool:send_email", "send_email"));
  EXPECT_TRUE(Eventually([&] {
    return b.store->Get(key2).Legs.contains(kEC) && c.store->Get(key2).Legs.contains(kEC);
  }));
  // Nothing was re-published: each replica got exactly one copy, from its origin.
  for (const std::string& line : log_.Lines()) ADD_FAILURE() << "unexpected log: " << line;
}

TEST_F(RedisStoreTest, WritesHashesAndPublishesTheWireForm) {
  db::Subscriber watch(options_);
  // Subscribed before the replica exists, so its first message cannot be missed.
  ASSERT_TRUE(watch.Subscribe({Channel()}));
  Replica a = Start(WithTTL(base::kSecond * 90 + base::kMillisecond * 500));
  const std::string key = Key("p", "s");
  a.store->Mark(key, kUT, At(1700000000, "injection:score", "https://x.example/?a=1&b=<2>"));

  auto msg = watch.Receive(10s);
  ASSERT_TRUE(msg && *msg) << "no message";
  EXPECT_EQ((*msg)->payload,
            "{\"op\":\"mark\",\"key\":\"p\\u0000s\",\"leg\":\"untrusted\","
            "\"at\":\"2023-11-14T23:13:20.123456789+01:00\",\"source\":\"injection:score\","
            "\"target\":\"https://x.example/?a=1\\u0026b=\\u003c2\\u003e\",\"origin\":\"" +
                a.store->InstanceID() + "\"}");
  // Read without polling: once the message has arrived, the hash must already be written. The
  // checks after the clear and the short time-to-live rely on the same order.
  auto hash = admin_->HGetAll(HashName(key));  // the NUL byte stays in the key
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 1u);
  // The field name is the leg, and the value spells its names At, Source and Target with capitals,
  // unlike the message.
  EXPECT_EQ((*hash)["untrusted"],
            "{\"At\":\"2023-11-14T23:13:20.123456789+01:00\",\"Source\":\"injection:score\","
            "\"Target\":\"https://x.example/?a=1\\u0026b=\\u003c2\\u003e\"}");
  auto ttl = admin_->Command({"TTL", HashName(key)});
  ASSERT_TRUE(ttl);
  // The configured 90.5 seconds become 90; the lower bound leaves about ten seconds for a slow
  // run.
  EXPECT_GT(ttl->integer, 80);
  EXPECT_LE(ttl->integer, 90);  // whole seconds, the fraction dropped

  a.store->Clear(key);
  EXPECT_TRUE(a.store->Get(key).Legs.empty());
  msg = watch.Receive(10s);
  ASSERT_TRUE(msg && *msg) << "no message";
  // A clear carries no leg, source or target, and its time is the zero time.
  EXPECT_EQ((*msg)->payload, "{\"op\":\"clear\",\"key\":\"p\\u0000s\",\"at\":\"0001-01-01T00:00:00Z\","
                             "\"origin\":\"" + a.store->InstanceID() + "\"}");
  EXPECT_FALSE(HashExists(key));

  // A time-to-live under one second still expires the hash, after one second.
  Replica b = Start(WithTTL(base::kMillisecond * 200));
  b.store->Mark(Key("p", "short"), kPD, At(1700000000, "detect:pii.email", ""));
  ASSERT_TRUE(watch.Receive(10s));
  auto short_ttl = admin_->Command({"PTTL", HashName(Key("p", "short"))});
  ASSERT_TRUE(short_ttl);
  // Redis answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // that the hash exists and will expire.
  EXPECT_GT(short_ttl->integer, 0);
  EXPECT_LE(short_ttl->integer, 1000);
}

TEST_F(RedisStoreTest, AppliesMessagesOfOtherReplicasOnly) {
  Replica a = Start();
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 1; }));
  const std::string key = Key("p", "s");
  auto publish = [&](const std::string& payload) {
    ASSERT_TRUE(admin_->Publish(Channel(), payload));
  };
  const std::string own = a.store->InstanceID();
  // Carries the replica's own instance id as origin. If it were applied, the untrusted leg would
  // show up in the LegNames check below.
  publish("{\"op\":\"mark\",\"key\":\"p\\u0000s\",\"leg\":\"untrusted\",\"at\":\"2023-11-14T22:13:20Z\","
          "\"source\":\"x\",\"origin\":\"" + own + "\"}");
  publish("not json");
  publish("{\"op\":\"mark\",\"key\":\"p\\u0000s\",\"leg\":\"untrusted\",\"at\":\"yesterday\","
          "\"origin\":\"peer\"}");
  publish("{\"op\":\"rename\",\"key\":\"p\\u0000s\",\"leg\":\"untrusted\",\"at\":\"2023-11-14T22:13:20Z\","
          "\"origin\":\"peer\"}");
  // A marker message that must be applied after all of the above.
  publish("{\"op\":\"mark\",\"key\":\"p\\u0000s\",\"leg\":\"private_data\","
          "\"at\":\"2023-11-14T22:13:20.5-05:00\",\"source\":\"detect:pii.ssn\",\"target\":\"t\","
          "\"origin\":\"peer\"}");
  // Messages on one channel arrive in the order they were published, so once this leg is visible
  // the four before it have been dealt with.
  ASSERT_TRUE(Eventually([&] { return a.store->Get(key).Legs.contains(kPD); }));
  State st = a.store->Get(key);
  EXPECT_THAT(st.LegNames(), ElementsAre("private_data"));
  EXPECT_EQ(st.Legs.at(kPD), (LegMark{base::Time::FromCivil(2023, 11, 14, 22, 13, 20, 500000000,
                                                             -5 * 3600),
                                      "detect:pii.ssn", "t"}));
  EXPECT_EQ(st.Legs.at(kPD).At.Offset(), -5 * 3600);
  std::vector<std::string> lines = log_.Lines();
  // Four messages went unapplied but just two lines are expected, so the other two must be dropped
  // without logging.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("korvane: trifecta redis: bad pub/sub payload: "));
  EXPECT_THAT(lines[1], HasSubstr("korvane: trifecta redis: bad pub/sub payload: "));

  // The missing leg from a peer arms the local session.
  publish("{\"op\":\"mark\",\"key\":\"p\\u0000s\",\"leg\":\"untrusted\",\"at\":\"2023-11-14T22:13:21Z\","
          "\"source\":\"provenance:untrusted_origin\",\"origin\":\"peer\"}");
  ASSERT_TRUE(Eventually([&] { return a.store->Get(key).Armed(); }));
  // The zero time must not make the clear look older than the marks it removes.
  publish("{\"op\":\"clear\",\"key\":\"p\\u0000s\",\"at\":\"0001-01-01T00:00:00Z\",\"origin\":\"peer\"}");
  EXPECT_TRUE(Eventually([&] { return a.store->Get(key).Legs.empty(); }));
}

TEST_F(RedisStoreTest, HydrateSkipsWhatItCannotRead) {
  const std::string prefix = "korvane:trifecta:" + tenant_ + ":sess:";
  const std::string key = Key("p", "s");
  // Fields are judged one by one: the first is valid, the second has a number where the time
  // string belongs, the third is not JSON. The valid leg must survive beside the others.
  ASSERT_TRUE(admin_->Command(
      {"HSET", prefix + key, "private_data",
       "{\"At\":\"2023-11-14T22:13:20Z\",\"Source\":\"detect:pii.email\",\"Target\":\"t\"}",
       "untrusted", "{\"At\":12}", "external_comm", "not json"}));
  ASSERT_TRUE(admin_->Command({"SET", prefix + Key("p", "string"), "x"}));  // HGETALL fails
  ASSERT_TRUE(admin_->Command({"HSET", prefix, "untrusted", "{}"}));  // the bare prefix

  Replica r = Start();
  // Entries that cannot be read are passed over; they do not make Hydrate fail.
  ASSERT_TRUE(r.store->Hydrate(5s));
  State st = r.store->Get(key);
  EXPECT_THAT(st.LegNames(), ElementsAre("private_data"));
  EXPECT_EQ(st.Legs.at(kPD).Source, "detect:pii.email");
  // Just the one readable session: neither the string key nor the bare prefix, whose session key
  // is empty, may create another.
  EXPECT_EQ(r.local->Len(), 1u);
  EXPECT_TRUE(log_.Has("korvane: trifecta redis: hydrate " + prefix + Key("p", "string") +
                       ": WRONGTYPE"));

  // A tenant id with a glob character: its scan pattern also matches a neighbour tenant's keys,
  // which the prefix check leaves out.
  const std::string neighbour = "korvane:trifecta:" + tenant_ + "X:sess:" + key;
  ASSERT_TRUE(admin_->Command({"HSET", neighbour, "private_data",
                               "{\"At\":\"2023-11-14T22:13:20Z\",\"Source\":\"s\",\"Target\":\"\"}"}));
  RedisConfig glob_tenant;
  // "?" matches one character, so the scan for this tenant also returns the neighbour, whose id
  // has "X" in that place. Compared literally, "?" and "X" differ and the key is left out.
  glob_tenant.Tenant = tenant_ + "?";
  Replica g = Start(glob_tenant);
  ASSERT_TRUE(g.store->Hydrate(5s));
  EXPECT_EQ(g.local->Len(), 0u);
  (void)admin_->Del(neighbour);

  // A passed deadline fails the scan.
  auto expired = r.store->Hydrate(db::Deadline(std::chrono::steady_clock::now()));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), db::ErrDeadlineExceeded));
}

TEST_F(RedisStoreTest, WriteQueueKeepsTheNewest4096) {
  ASSERT_NO_FATAL_FAILURE(UsePrivateServer());
  Replica a = Start();
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 1; }));
  // Hold the writer: its transaction waits while the server pauses writes.
  ASSERT_TRUE(admin_->Command({"CLIENT", "PAUSE", "2000", "WRITE"}));
  constexpr int kMarks = 10000;
  for (int i = 0; i < kMarks; ++i) {
    // Every mark goes to a session of its own, so counting hashes later counts the writes that
    // survived.
    a.store->Mark(Key("p", std::to_string(i)), kEC, At(1700000000, "tool:x", "x"));
  }
  // Holds only while the writer is stuck, so the loop above has to finish within the 2000 ms
  // pause.
  EXPECT_EQ(a.store->QueueLen(), static_cast<std::size_t>(DefaultWriteBufferSize));
  EXPECT_EQ(a.local->Len(), static_cast<std::size_t>(kMarks));  // local marks are all kept
  ASSERT_TRUE(admin_->Command({"CLIENT", "UNPAUSE"}));

  // The last mark is at the end of the queue, so its hash appears once everything queued before it
  // has been written.
  ASSERT_TRUE(Eventually([&] { return HashExists(Key("p", std::to_string(kMarks - 1))); }, 60s));
  std::size_t written = 0;
  ASSERT_TRUE(admin_->ScanAll("korvane:trifecta:" + tenant_ + ":sess:*", 1000,
                              [&](std::string_view) { ++written; }));
  // The newest 4096 writes, plus at most the one the writer held when the queue filled.
  EXPECT_GE(written, 4096u);
  EXPECT_LE(written, 4097u);
  // 10000 - 4096 = 5904: session 5904 is the oldest one still queued, and 5903 was pushed out.
  const int first_kept = kMarks - DefaultWriteBufferSize;
  EXPECT_TRUE(HashExists(Key("p", std::to_string(first_kept))));
  EXPECT_FALSE(HashExists(Key("p", std::to_string(first_kept - 1))));
  EXPECT_FALSE(log_.Has("queue full"));
}

TEST_F(RedisStoreTest, UnreachableRedisLeavesTheLocalStoreWorking) {
  db::RedisOptions dead;
  dead.host = "127.0.0.1";
  dead.port = 1;  // nothing listens there
  // Keeps each failed attempt short, so the expected log lines arrive well before polling gives
  // up.
  dead.connect_timeout = 200ms;
  RedisConfig small;
  // Just enough for the two marks below, so neither pushes the other out.
  small.WriteBufferSize = 2;
  Replica r = Start(small, dead, true);
  const std::string key = Key("p", "s");
  r.store->Mark(key, kPD, At(1700000000, "detect:pii.email", ""));
  r.store->Mark(key, kUT, At(1700000000, "injection:score", ""));
  // Checked without polling: Mark updates the local store within the call, whatever happens to
  // Redis.
  EXPECT_TRUE(r.store->Get(key).Armed());
  EXPECT_TRUE(Eventually([&] {
    // The text stops at "p" because the next byte of the hash name is the NUL inside the key.
    return log_.Has("korvane: trifecta redis: write korvane:trifecta:" + tenant_ + ":sess:p") &&
           log_.Has("korvane: trifecta redis: publish: ");
  }));
  EXPECT_FALSE(r.store->Hydrate(2s));
  r.store->Close();
  r.store->Close();  // a second Close does nothing
  r.store->Mark(key, kEC, At(1700000000, "tool:x", ""));  // still works locally
  EXPECT_EQ(r.store->Get(key).Legs.size(), 3u);
}

TEST_F(RedisStoreTest, StopsCleanlyWhenTheClientClosesFirst) {
  Replica r = Start();
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 1; }));
  ASSERT_TRUE(r.client->Close());
  // These writes have no usable client any more. Mark must still return, and the Close after it
  // must not hang on them.
  for (int i = 0; i < 100; ++i) r.store->Mark(Key("p", std::to_string(i)), kPD, LegMark{});
  r.store->Close();
  EXPECT_TRUE(Eventually([&] { return Subscribers() == 0; }));
  // A client closed on purpose is not a failure to report, unlike the unreachable server in the
  // test above.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RedisStoreTest, AuthenticatesWithTheUserOfTheURL) {
  const std::string user = "trifecta-" + base::NewID().substr(0, 12);
  const std::string password = "pw-" + base::NewID();
  // The user may touch only keys and channels of this tenant, so a store that strayed outside its
  // prefix would be refused and leave a log line.
  ASSERT_TRUE(admin_->Command({"ACL", "SETUSER", user, "on", ">" + password,
                               "~korvane:trifecta:" + tenant_ + ":*",
                               "&korvane:trifecta:" + tenant_ + ":*", "+@all"}));
  // An IPv6 host needs brackets, or its colons would be read as the start of the port.
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]"
                                                                     : options_.host;
  auto opts = db::ParseRedisURL("redis://" + user + ":" + password + "@" + host + ":" +
                                std::to_string(options_.port));
  ASSERT_TRUE(opts) << opts.error().message();
  {
    // The block ends both replicas before the user is deleted; deleting a user drops its
    // connections, which could add log lines that the final check rejects.
    Replica a = Start({}, *opts, true);
    Replica b = Start();
    ASSERT_TRUE(Eventually([&] { return Subscribers() == 2; }));
    const std::string key = Key("p", "s");
    a.store->Mark(key, kPD, At(1700000000, "detect:pii.email", ""));
    ASSERT_TRUE(Eventually([&] { return b.store->Get(key).Legs.contains(kPD); }));
    EXPECT_TRUE(HashExists(key));
    auto list = admin_->Command({"CLIENT", "LIST"});
    ASSERT_TRUE(list);
    std::size_t as_user = 0;
    // The spaces around the field keep a longer user name with the same beginning from being
    // counted. Stepping pos by one moves the search past the match just found.
    for (std::size_t pos = 0; (pos = list->str.find(" user=" + user + " ", pos)) != std::string::npos;
         ++pos) {
      ++as_user;
    }
    EXPECT_EQ(as_user, 2u) << list->str;  // the client and the subscriber
  }
  (void)admin_->Command({"ACL", "DELUSER", user});
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace korvane::trifecta
