// redis_store.h: taint shared between replicas of the node that serve one tenant. A RedisStore
// answers every read from its local MemStore; each mark is applied locally at once and then, on a
// writer thread, written to one Redis hash per session and published on the tenant's channel,
// from which the other replicas apply it to their own MemStore. Redis is never on the request
// path: a slow or absent Redis only delays or loses replication, and every failure is logged.
#ifndef KORVANE_TRIFECTA_REDIS_STORE_H_
#define KORVANE_TRIFECTA_REDIS_STORE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/deadline.h"
#include "db/redis.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace korvane::trifecta {

inline constexpr int DefaultWriteBufferSize = 4096;

struct RedisConfig {
  std::string Tenant;             // names every key and the channel; may be empty
  base::Duration TTL;             // hash expiry; <= 0: 30 minutes
  int WriteBufferSize = 0;        // room in the write queue; <= 0: DefaultWriteBufferSize
  base::Logger* Logger = nullptr; // nullptr: the default logger
};

// RedisStore replicates a MemStore through Redis. It starts a writer thread and a subscriber
// thread at construction; Close (or destruction) stops and joins them.
//
// Keys are "korvane:trifecta:<tenant>:sess:<session key>" (the session key keeps its NUL byte),
// one field per leg holding the JSON of its LegMark; the channel is
// "korvane:trifecta:<tenant>:events".
class RedisStore final : public Store {
 public:
  // `client` sends the hash writes, publications and the hydration reads; the subscriber opens
  // its own connection with `subscriber_options` (the same server and credentials). The client
  // may be closed before Close: the writer then stops sending.
  RedisStore(std::shared_ptr<db::Client> client, db::RedisOptions subscriber_options,
             std::shared_ptr<MemStore> local, RedisConfig config);
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Clear forgets the session locally and queues its deletion for Redis and the other replicas.
  void Clear(const std::string& key) override;
  // Get reads the local store only.
  State Get(std::string key) override;
  // Mark marks the local store and queues the replication write without waiting. With the queue
  // full the oldest queued write is dropped.
  State Mark(const std::string& key, const Leg& leg, const LegMark& mark) override;

  // Hydrate loads every session hash of the tenant into the local store. A hash that cannot be
  // read is logged and skipped, a leg value that does not decode is skipped. Returns the key
  // scan's error, ErrDeadlineExceeded when `deadline` passes.
  base::Status Hydrate(db::Deadline deadline);

  // Close stops both threads and waits for them; queued writes are dropped. Later marks still
  // work locally. Calling it again does nothing.
  void Close();

  // InstanceID tells this replica's own messages apart: 16 lower-case hex characters.
  const std::string& InstanceID() const { return instance_id_; }
  // QueueLen is the number of writes waiting for the writer.
  std::size_t QueueLen() const;

 private:
  struct WriteOp {
    std::string op;  // "mark" or "clear"
    std::string key;
    Leg leg;
    LegMark mark;
    std::string origin;
  };

  void Enqueue(WriteOp op);
  void RunWriter();
  void RunSubscriber();
  // Returns false when the client is closed for good.
  bool ApplyRemoteWrite(const WriteOp& w);
  void ApplyIncoming(std::string_view payload);
  std::string HashName(std::string_view key) const;
  // Waits up to `d` for Close; returns true when the store is stopping.
  bool WaitStop(base::Duration d);

  std::shared_ptr<MemStore> local_;
  std::shared_ptr<db::Client> rdb_;
  std::unique_ptr<db::Subscriber> sub_;
  RedisConfig cfg_;
  std::string instance_id_;
  std::string channel_;
  std::string key_prefix_;
  std::string ttl_seconds_;
  base::Logger* logger_;

  mutable std::mutex mu_;  // guards queue_ and stopped_
  std::condition_variable cv_;
  std::deque<WriteOp> queue_;
  std::size_t capacity_;
  bool stopped_ = false;

  std::mutex close_mu_;  // serialises Close
  std::thread writer_;
  std::thread subscriber_;
};

// NewRedisStore builds a RedisStore (see its constructor); it never fails.
std::unique_ptr<RedisStore> NewRedisStore(std::shared_ptr<db::Client> client,
                                          db::RedisOptions subscriber_options,
                                          std::shared_ptr<MemStore> local, RedisConfig config);

}  // namespace korvane::trifecta

#endif  // KORVANE_TRIFECTA_REDIS_STORE_H_
