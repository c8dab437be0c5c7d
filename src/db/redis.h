// Package db: the node's clients for PostgreSQL and Redis.
//
// redis.h: a Redis client and a publish/subscribe receiver over hiredis. Every command is sent
// with explicit lengths, so keys and values may hold any bytes, NUL included. A lost connection
// fails the call that met it; the next call connects afresh.
#ifndef KORVANE_DB_REDIS_H_
#define KORVANE_DB_REDIS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/deadline.h"

namespace korvane::db {

// Returned by every call after Close.
inline const base::Error ErrRedisClosed = base::Error::Fixed("redis: client is closed");
// Identity of an error reply of the server; the error's message is the server's text, such as
// "WRONGTYPE Operation against a key holding the wrong kind of value".
inline const base::Error ErrRedisReply = base::Error::Fixed("redis: error reply");
// The server's answer to a transaction that it aborted (EXEC replied nil or EXECABORT).
inline const base::Error ErrRedisTxAborted = base::Error::Fixed("redis: transaction aborted");

// Where and how to connect.
struct RedisOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;  // sent with AUTH only together with a password
  std::string password;  // AUTH when not empty
  int db = 0;            // SELECT when not 0
  std::chrono::milliseconds connect_timeout{5000};  // connecting, AUTH and SELECT together
  std::chrono::milliseconds command_timeout{3000};  // one command or transaction
};

// ParseRedisURL reads "redis://[[user]:password@]host[:port][/db]" (user and password
// percent-decoded, the port 6379 when absent, IPv6 hosts in brackets) or a bare "host:port".
// Returns an error for any other scheme, a bad port or database number, or a query or fragment.
base::Result<RedisOptions> ParseRedisURL(std::string_view url);

// One reply of the server.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string str;          // kStatus, kError, kString (binary-safe)
  std::int64_t integer = 0;  // kInteger
  std::vector<Reply> elements;  // kArray

  bool is_nil() const { return type == Type::kNil; }
};

// A MULTI ... EXEC block: the commands queued with Add are sent together and run atomically.
class Transaction {
 public:
  Transaction& Add(std::vector<std::string> args) {
    commands_.push_back(std::move(args));
    return *this;
  }
  Transaction& Add(std::initializer_list<std::string_view> args) {
    commands_.emplace_back(args.begin(), args.end());
    return *this;
  }
  const std::vector<std::vector<std::string>>& commands() const { return commands_; }

 private:
  std::vector<std::vector<std::string>> commands_;
};

// One page of SCAN.
struct ScanPage {
  std::string cursor;  // "0" once the iteration is complete
  std::vector<std::string> keys;
};

class RedisConn;
class RedisWaker;

// Client is one connection to a Redis server, opened lazily. It is internally locked: any number
// of threads may share it, their commands run one at a time. Each command is bounded by
// RedisOptions::command_timeout and, when given, by its deadline; a command that runs out of time
// fails with ErrDeadlineExceeded and its connection is dropped.
class Client {
 public:
  // Open returns a client that connects on its first command; it never fails on its own.
  static std::unique_ptr<Client> Open(RedisOptions options);
  // Connect parses `url` (see ParseRedisURL), connects with `timeout` as connect timeout and
  // checks the connection with PING.
  static base::Result<std::unique_ptr<Client>> Connect(std::string_view url,
                                                       std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Command sends one command and returns its reply. An error reply is returned as an error with
  // the identity ErrRedisReply.
  base::Result<Reply> Command(std::span<const std::string_view> args, Deadline deadline = {});
  base::Result<Reply> Command(std::initializer_list<std::string_view> args,
                              Deadline deadline = {}) {
    return Command(std::span<const std::string_view>(args.begin(), args.size()), deadline);
  }

  base::Status Ping(Deadline deadline = {});
  // HSET key field value [field value ...]; returns the number of fields added.
  base::Result<std::int64_t> HSet(std::string_view key,
                                  std::span<const std::pair<std::string, std::string>> fields,
                                  Deadline deadline = {});
  // HGETALL key: every field and value (empty for a missing key).
  base::Result<std::map<std::string, std::string>> HGetAll(std::string_view key,
                                                           Deadline deadline = {});
  // EXPIRE / PEXPIRE; returns whether the key exists (and so got the expiry).
  base::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl, Deadline deadline = {});
  base::Result<bool> PExpire(std::string_view key, std::chrono::milliseconds ttl,
                             Deadline deadline = {});
  // DEL; returns the number of keys removed.
  base::Result<std::int64_t> Del(std::span<const std::string> keys, Deadline deadline = {});
  base::Result<std::int64_t> Del(std::string_view key, Deadline deadline = {});
  // PUBLISH; returns the number of subscribers that received the message.
  base::Result<std::int64_t> Publish(std::string_view channel, std::string_view payload,
                                     Deadline deadline = {});
  // One SCAN page from `cursor` ("0" to start), with MATCH `match` (all keys when empty) and COUNT.
  base::Result<ScanPage> Scan(std::string_view cursor, std::string_view match, int count,
                              Deadline deadline = {});
  // ScanAll iterates SCAN from "0" to the end, calling `on_key` for each key (a key may be seen
  // more than once, as SCAN allows). Stops with ErrDeadlineExceeded when `deadline` passes and
  // with the first failed page's error.
  base::Status ScanAll(std::string_view match, int count,
                       const std::function<void(std::string_view key)>& on_key,
                       Deadline deadline = {});
  // Exec runs the transaction as MULTI, the queued commands, EXEC, sent in one write, and returns
  // one reply per queued command (an error reply of one command stays a Reply of type kError
  // there, as Redis runs the rest). Fails with ErrRedisTxAborted when Redis refused the block.
  base::Result<std::vector<Reply>> Exec(const Transaction& tx, Deadline deadline = {});

  // Close drops the connection; a command running in another thread fails at once. Later calls
  // fail with ErrRedisClosed. Calling it again does nothing.
  base::Status Close();

 private:
  explicit Client(RedisOptions options);
  base::Result<std::vector<Reply>> Run(const std::vector<std::vector<std::string_view>>& commands,
                                       Deadline deadline);

  RedisOptions options_;
  std::mutex mu_;  // one command at a time
  std::unique_ptr<RedisConn> conn_;
  std::unique_ptr<RedisWaker> waker_;  // interrupts a running call on Close
  std::atomic<bool> closed_{false};
};

// One message received on a subscription.
struct Message {
  std::string channel;
  std::string payload;  // binary-safe
};

// Subscriber holds its own connection in subscribe mode. Receive is meant for one thread; Close
// may be called from any other thread and wakes a waiting Receive at once.
class Subscriber {
 public:
  explicit Subscriber(RedisOptions options);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Subscribe connects afresh and subscribes to `channels` (remembered for Resubscribe; an
  // earlier subscription is replaced), waiting for the server's confirmation of each, within the
  // connect timeout.
  base::Status Subscribe(std::vector<std::string> channels);
  // Resubscribe drops the connection, connects afresh and subscribes to the remembered channels.
  base::Status Resubscribe();
  // Receive waits up to `timeout` for the next message: a message, nothing when the time ran out
  // (the subscription stays intact), or an error when the connection was lost (call Resubscribe
  // to go on) or the subscriber was closed (ErrRedisClosed).
  base::Result<std::optional<Message>> Receive(std::chrono::milliseconds timeout);
  // Close ends the subscription and wakes a Receive in another thread. Idempotent.
  void Close();

 private:
  base::Status ConnectAndSubscribeLocked();

  RedisOptions options_;
  std::mutex mu_;
  std::vector<std::string> channels_;
  std::deque<Message> pending_;  // messages that arrived while subscribing
  std::unique_ptr<RedisConn> conn_;
  std::unique_ptr<RedisWaker> waker_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvane::db

#endif  // KORVANE_DB_REDIS_H_
