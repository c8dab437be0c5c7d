#include "db/redis.h"

#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/testing/redis_server.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;

std::string RandomHex() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

std::string TestURL() {
  const char* url = std::getenv("KORVANE_TEST_REDIS_URL");
  return url != nullptr ? url : "";
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = TestURL();
    ASSERT_FALSE(url_.empty()) << "KORVANE_TEST_REDIS_URL is not set";
    auto client = Client::Connect(url_, 5s);
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    // A NUL byte in every key, as the taint store's session keys have.
    prefix_ = std::string("korvane_db_test:") + RandomHex() + std::string("\0:", 2);
  }
  void TearDown() override {
    if (!client_) return;
    std::vector<std::string> keys;
    (void)client_->ScanAll(prefix_ + "*", 500, [&](std::string_view k) { keys.emplace_back(k); });
    if (!keys.empty()) (void)client_->Del(keys);
  }

  std::string url_;
  std::string prefix_;
  std::unique_ptr<Client> client_;
};

TEST(RedisURLTest, ParsesTheAcceptedForms) {
  struct Case {
    std::string url;
    bool ok;
    std::string host = "", user = "", password = "";
    int port = 6379;
    int db = 0;
  } cases[] = {
      {"redis://127.0.0.1:6380/0", true, "127.0.0.1", "", "", 6380, 0},
      {"redis://localhost", true, "localhost", "", "", 6379, 0},
      {"redis://localhost/", true, "localhost", "", "", 6379, 0},
      {"redis://:s3cret@h:1/2", true, "h", "", "s3cret", 1, 2},
      {"redis://alice:p%40ss%3Aw@h:7000/15", true, "h", "alice", "p@ss:w", 7000, 15},
      {"redis://alice@h", true, "h", "alice", "", 6379, 0},
      {"redis://u:a@b@h:1", true, "h", "u", "a@b", 1, 0},
      {"redis://[::1]:6390/3", true, "::1", "", "", 6390, 3},
      {"10.0.0.5:6379", true, "10.0.0.5", "", "", 6379, 0},
      {"cache.internal", true, "cache.internal", "", "", 6379, 0},
      {"rediss://h:1", false},
      {"http://h:1", false},
      {"redis://h:0", false},
      {"redis://h:65536", false},
      {"redis://h:port", false},
      {"redis://h:1/x", false},
      {"redis://h:1/-1", false},
      {"redis://h:1/0?timeout=1", false},
      {"redis://:p@/0", false},
      {"redis://%zz:p@h", false},
      {"redis://[::1", false},
      {"::1:6379", false},
  };
  for (const auto& c : cases) {
    auto o = ParseRedisURL(c.url);
    ASSERT_EQ(o.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->username, c.user) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
  }
}

TEST_F(RedisTest, KeysAndValuesHoldAnyBytes) {
  const std::string key = prefix_ + std::string("a\0b\r\n", 5);
  const std::string value = std::string("\0\xff\r\n$3\r\n", 9);
  ASSERT_TRUE(client_->Command({"SET", key, value}));
  auto got = client_->Command({"GET", key});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, Reply::Type::kString);
  EXPECT_EQ(got->str, value);
  // The key with its NUL byte is one key, not a shorter one.
  auto cut = client_->Command({"EXISTS", prefix_ + "a"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->integer, 0);
  auto missing = client_->Command({"GET", prefix_ + "missing"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_nil());

  auto wrong = client_->Command({"HGETALL", key});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrRedisReply));
  EXPECT_EQ(wrong.error().message().rfind("WRONGTYPE", 0), 0u) << wrong.error().message();
}

TEST_F(RedisTest, HashRoundTrip) {
  const std::string key = prefix_ + "sess:alice" + std::string("\0", 1) + "s1";
  std::vector<std::pair<std::string, std::string>> fields = {
      {"private_data", "{\"At\":\"2024-01-01T00:00:00Z\",\"Source\":\"a\",\"Target\":\"b\"}"},
      {std::string("f\0x", 3), std::string("v\0y", 3)},
  };
  auto added = client_->HSet(key, fields);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 2);
  auto updated = client_->HSet(key, std::span(fields).first(1));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 0);
  auto all = client_->HGetAll(key);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, std::string>(fields.begin(), fields.end())));
  auto none = client_->HGetAll(prefix_ + "none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto removed = client_->Del(key);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
}

TEST_F(RedisTest, ExpiryIsSetAndTakesEffect) {
  const std::string key = prefix_ + "ttl";
  ASSERT_TRUE(client_->Command({"SET", key, "v"}));
  auto set = client_->Expire(key, 1800s);
  ASSERT_TRUE(set);
  EXPECT_TRUE(*set);
  auto ttl = client_->Command({"TTL", key});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 1700);
  EXPECT_LE(ttl->integer, 1800);
  auto absent = client_->Expire(prefix_ + "absent", 10s);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(client_->PExpire(key, 50ms));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto exists = client_->Command({"EXISTS", key});
    ASSERT_TRUE(exists);
    gone = exists->integer == 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(RedisTest, TransactionRunsTheBlockAtomically) {
  const std::string key = prefix_ + "tx";
  Transaction tx;
  tx.Add({"HSET", key, "untrusted", "{}"}).Add({"EXPIRE", key, "60"});
  auto replies = client_->Exec(tx);
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].integer, 1);

  // A command Redis refuses while queueing discards the whole block.
  Transaction refused;
  refused.Add({"HSET", key, "external_comm", "{}"}).Add({"EXPIRE", key});
  auto aborted = client_->Exec(refused);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(base::Is(aborted.error(), ErrRedisTxAborted)) << aborted.error().message();
  auto all = client_->HGetAll(key);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count("external_comm"), 0u);

  // A command that fails while running fails alone; the others still run.
  Transaction partial;
  partial.Add({"INCR", key}).Add({"HSET", key, "private_data", "{}"});
  auto mixed = client_->Exec(partial);
  ASSERT_TRUE(mixed) << mixed.error().message();
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0].type, Reply::Type::kError);
  EXPECT_EQ((*mixed)[1].integer, 1);
  // The connection is still in step after all of this.
  auto ping = client_->Command({"PING"});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->str, "PONG");
}

TEST_F(RedisTest, ScanFindsEveryKey) {
  Transaction fill;
  std::set<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    std::string key = prefix_ + "scan:" + std::to_string(i);
    want.insert(key);
    fill.Add({"SET", key, "1"});
  }
  fill.Add({"SET", prefix_ + "other", "1"});
  ASSERT_TRUE(client_->Exec(fill));
  std::set<std::string> seen;
  auto ok = client_->ScanAll(prefix_ + "scan:*", 100, [&](std::string_view k) {
    seen.emplace(k);
  }, 30s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(seen, want);

  auto expired = client_->ScanAll(prefix_ + "scan:*", 100, [](std::string_view) {},
                                  Deadline::Clock::now() - 1s);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrDeadlineExceeded));
}

TEST_F(RedisTest, PublishReachesSubscriber) {
  auto options = ParseRedisURL(url_);
  ASSERT_TRUE(options);
  Subscriber sub(*options);
  const std::string channel = prefix_ + "events";
  ASSERT_TRUE(sub.Subscribe({channel}));

  auto idle = sub.Receive(100ms);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_FALSE(idle->has_value());

  const std::string payload = std::string("{\"key\":\"a\\u0000b\"}\0\xff", 21);
  auto receivers = client_->Publish(channel, payload);
  ASSERT_TRUE(receivers);
  EXPECT_EQ(*receivers, 1);
  ASSERT_TRUE(client_->Publish(channel, "second"));
  auto got = sub.Receive(10s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->channel, channel);
  EXPECT_EQ((*got)->payload, payload);
  auto second = sub.Receive(10s);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->payload, "second");

  // Close from another thread wakes a long Receive.
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    sub.Close();
  });
  auto closed = sub.Receive(60s);
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrRedisClosed));
}

TEST_F(RedisTest, ReconnectsAfterTheConnectionIsKilled) {
  auto id = client_->Command({"CLIENT", "ID"});
  ASSERT_TRUE(id);
  auto other = Client::Connect(url_, 5s);
  ASSERT_TRUE(other);
  auto killed = (*other)->Command({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(killed->integer, 1);
  // The call that meets the dead connection reports it; the next one connects afresh.
  auto failed = client_->Command({"PING"});
  EXPECT_FALSE(failed);
  auto again = client_->Command({"CLIENT", "ID"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->integer, id->integer);
}

TEST_F(RedisTest, CloseInterruptsARunningCommand) {
  auto options = ParseRedisURL(url_);
  ASSERT_TRUE(options);
  options->command_timeout = 60s;
  auto client = Client::Open(*options);
  ASSERT_TRUE(client->Ping());
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    (void)client->Close();
  });
  auto blocked = client->Command({"BLPOP", prefix_ + "never", "30"});
  closer.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), ErrRedisClosed)) << blocked.error().message();
  auto after = client->Ping();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrRedisClosed));
}

TEST_F(RedisTest, CommandTimeoutDropsTheConnection) {
  auto options = ParseRedisURL(url_);
  ASSERT_TRUE(options);
  options->command_timeout = 200ms;
  auto client = Client::Open(*options);
  auto blocked = client->Command({"BLPOP", prefix_ + "never", "5"});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), ErrDeadlineExceeded)) << blocked.error().message();
  // The late BLPOP answer must not be taken as the reply to the next command.
  auto pong = client->Command({"PING"});
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->str, "PONG");
}

TEST(RedisAuthTest, PasswordUserAndDatabase) {
  auto server = testing::RedisServer::Start("s3cret");
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->port();

  auto with_password = Client::Connect(fmt::format("redis://:s3cret@127.0.0.1:{}/3", port), 5s);
  ASSERT_TRUE(with_password) << with_password.error().message();
  auto info = (*with_password)->Command({"CLIENT", "INFO"});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_NE(info->str.find(" db=3 "), std::string::npos) << info->str;

  auto acl = (*with_password)->Command(
      {"ACL", "SETUSER", "alice", "on", ">pa:ss@", "~*", "+@all"});
  ASSERT_TRUE(acl) << acl.error().message();
  auto as_alice = Client::Connect(fmt::format("redis://alice:pa%3Ass%40@127.0.0.1:{}", port), 5s);
  ASSERT_TRUE(as_alice) << as_alice.error().message();
  auto whoami = (*as_alice)->Command({"ACL", "WHOAMI"});
  ASSERT_TRUE(whoami);
  EXPECT_EQ(whoami->str, "alice");

  struct Case {
    std::string url;
  } refused[] = {
      {fmt::format("redis://127.0.0.1:{}", port)},
      {fmt::format("redis://:wrong@127.0.0.1:{}", port)},
      {fmt::format("redis://alice:s3cret@127.0.0.1:{}", port)},
  };
  for (const auto& c : refused) {
    auto client = Client::Connect(c.url, 5s);
    ASSERT_FALSE(client) << c.url;
    EXPECT_TRUE(base::Is(client.error(), ErrRedisReply)) << client.error().message();
  }

  // A subscriber whose connection is killed reports it and resubscribes on request.
  auto options = ParseRedisURL(fmt::format("redis://:s3cret@127.0.0.1:{}", port));
  ASSERT_TRUE(options);
  Subscriber sub(*options);
  ASSERT_TRUE(sub.Subscribe({"chan"}));
  ASSERT_TRUE((*with_password)->Command({"CLIENT", "KILL", "TYPE", "pubsub"}));
  auto lost = sub.Receive(10s);
  ASSERT_FALSE(lost);
  ASSERT_TRUE(sub.Resubscribe());
  ASSERT_TRUE((*with_password)->Publish("chan", "after"));
  auto got = sub.Receive(10s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->payload, "after");
}

}  // namespace
}  // namespace korvane::db
