/*
 * Replicates taint marks between nodes through Redis while reads are answered from the local
 * MemStore. Mark and Clear change the local store first and then queue a WriteOp; the writer
 * thread takes these in order, updates the session's hash and publishes a message. The subscriber
 * thread receives the messages of the other replicas and applies them to the local store directly,
 * so they are not sent out again. Hydrate fills the local store from the hashes. The queue and the
 * stop flag are shared under mu_, which is not held during Redis calls.
 */
#include "trifecta/redis_store.h"

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/ids.h"
#include "json/record.h"

namespace korvane::trifecta {
namespace wire {

// A time in its JSON form: an RFC 3339 string with up to nine fraction digits and its zone offset.
struct JsonTime {
  base::Time t;
};

// The JSON of a LegMark as it is stored in a session hash.
struct MarkRecord {
  // The field names are part of the stored format: Hydrate decodes hashes that other processes may
  // have written, so a rename here leaves their values unread.
  JsonTime At;
  std::string Source;
  std::string Target;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("At", &MarkRecord::At), json::Field("Source", &MarkRecord::Source),
                      json::Field("Target", &MarkRecord::Target)};
  }
};

// One published replication message.
struct Message {
  // For a clear the leg, source and target are empty and left out of the JSON. The time has no
  // omit flag, so it is sent with a clear too, though the receiver ignores it there.
  std::string op;
  std::string key;
  std::string leg;
  JsonTime at;
  std::string source;
  std::string target;
  std::string origin;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("op", &Message::op),
                      json::Field("key", &Message::key),
                      json::Field("leg", &Message::leg, json::kOmitEmpty),
                      json::Field("at", &Message::at),
                      json::Field("source", &Message::source, json::kOmitEmpty),
                      json::Field("target", &Message::target, json::kOmitEmpty),
                      json::Field("origin", &Message::origin)};
  }
};

}  // namespace wire
}  // namespace korvane::trifecta

namespace korvane::json {

// Lets the record and message types above carry a base::Time. A time that JSON cannot represent
// makes the whole Marshal fail, and ApplyRemoteWrite then logs the error and drops that write.
template <>
struct Codec<trifecta::wire::JsonTime> {
  static base::Status Write(Writer& w, const trifecta::wire::JsonTime& v) {
    base::Status valid = base::ValidForJSON(v.t);
    if (!valid) {
      return base::Fail(
          base::Wrap("json: error calling MarshalJSON for type time.Time: ", valid.error()));
    }
    w.String(base::FormatRFC3339Nano(v.t));
    return {};
  }
  static bool IsEmpty(const trifecta::wire::JsonTime&) { return false; }
  static base::Status Read(View v, trifecta::wire::JsonTime& out, DecodeContext&) {
    // A null leaves the time as it was, which is the default value for a freshly decoded record.
    if (v.is_null()) return {};
    if (!v.is_string()) return base::Fail("Time.UnmarshalJSON: input is not a JSON string");
    base::Result<base::Time> t = base::ParseRFC3339(v.GetString());
    if (!t) return std::unexpected(t.error());
    out.t = *t;
    return {};
  }
};

}  // namespace korvane::json

namespace korvane::trifecta {
namespace {

constexpr int kScanCount = 100;
constexpr base::Duration kResubscribeDelay = base::kSecond;
// How long one Receive waits; Close wakes it earlier.
constexpr std::chrono::milliseconds kReceivePoll{1000};

// Eight random bytes give 16 hex characters. When the system source fails, each byte is the low
// byte of one random_device draw.
std::string NewInstanceID() {
  unsigned char buf[8];
  if (!base::SystemRandom(buf, sizeof buf)) {
    std::random_device rd;
    for (unsigned char& b : buf) b = static_cast<unsigned char>(rd());
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

}  // namespace

// Settles the defaults and derives the Redis names before any thread exists, because both threads
// read these members without a lock.
RedisStore::RedisStore(std::shared_ptr<db::Client> client, db::RedisOptions subscriber_options,
                       std::shared_ptr<MemStore> local, RedisConfig config)
    : local_(std::move(local)),
      rdb_(std::move(client)),
      sub_(std::make_unique<db::Subscriber>(std::move(subscriber_options))),
      cfg_(std::move(config)) {
  if (cfg_.TTL <= base::Duration()) cfg_.TTL = 30 * base::kMinute;
  if (cfg_.WriteBufferSize <= 0) cfg_.WriteBufferSize = DefaultWriteBufferSize;
  logger_ = cfg_.Logger != nullptr ? cfg_.Logger : &base::DefaultLogger();
  cfg_.Logger = logger_;
  capacity_ = static_cast<std::size_t>(cfg_.WriteBufferSize);
  instance_id_ = NewInstanceID();
  channel_ = "korvane:trifecta:" + cfg_.Tenant + ":events";
  key_prefix_ = "korvane:trifecta:" + cfg_.Tenant + ":sess:";
  // Whole seconds only, rounded down: 90.5 seconds becomes 90, and half a second would become 0,
  // which EXPIRE treats as an immediate delete.
  std::int64_t secs = cfg_.TTL.Nanoseconds() / base::kSecond.Nanoseconds();
  if (secs == 0) secs = 1;  // a positive TTL under a second
  ttl_seconds_ = std::to_string(secs);
  // The threads start last, when the channel, prefix, expiry and logger they use are all set.
  writer_ = std::thread([this] { RunWriter(); });
  subscriber_ = std::thread([this] { RunSubscriber(); });
}

RedisStore::~RedisStore() { Close(); }

std::unique_ptr<RedisStore> NewRedisStore(std::shared_ptr<db::Client> client,
                                          db::RedisOptions subscriber_options,
                                          std::shared_ptr<MemStore> local, RedisConfig config) {
  return std::make_unique<RedisStore>(std::move(client), std::move(subscriber_options),
                                      std::move(local), std::move(config));
}

std::string RedisStore::HashName(std::string_view key) const {
  std::string name = key_prefix_;
  name.append(key);
  return name;
}

State RedisStore::Get(std::string key) { return local_->Get(std::move(key)); }

// The write is queued whatever the local store did with the session. Even one it dropped because
// its cap was filled with armed sessions still goes to Redis and the other replicas.
State RedisStore::Mark(const std::string& key, const Leg& leg, const LegMark& mark) {
  State s = local_->Mark(key, leg, mark);
  Enqueue(WriteOp{"mark", key, leg, mark, instance_id_});
  return s;
}

void RedisStore::Clear(const std::string& key) {
  local_->Clear(key);
  Enqueue(WriteOp{"clear", key, {}, {}, instance_id_});
}

void RedisStore::Enqueue(WriteOp op) {
  {
    std::lock_guard lock(mu_);
    // Dropping the oldest and queueing the new write happen under one lock, so the newest write
    // always finds room.
    if (queue_.size() >= capacity_) queue_.pop_front();
    queue_.push_back(std::move(op));
  }
  cv_.notify_one();
}

std::size_t RedisStore::QueueLen() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// The result is the stop flag itself: true as soon as the store is stopping, false when the full
// wait has passed without that.
bool RedisStore::WaitStop(base::Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::nanoseconds(d.Nanoseconds()), [this] { return stopped_; });
}

void RedisStore::RunWriter() {
  for (;;) {
    WriteOp op;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      // Tested before the queue is looked at, so a stopping store abandons what is still queued
      // and does not wait on Redis to drain it.
      if (stopped_) return;
      // The operation is moved out under the lock and sent after it is released; a slow Redis call
      // would otherwise block Enqueue, and with it every Mark.
      op = std::move(queue_.front());
      queue_.pop_front();
    }
    // The node closes the client just before it stops this store; nothing can be sent after.
    if (!ApplyRemoteWrite(op)) return;
  }
}

// Updates the hash first and publishes second. A hash write that fails is logged and the message
// still goes out, so running replicas learn of the change even when the hash lacks it. Errors
// other than a closed client return true, and the operation is not retried.
bool RedisStore::ApplyRemoteWrite(const WriteOp& w) {
  const std::string hash = HashName(w.key);
  if (w.op == "mark") {
    base::Result<std::string> value =
        json::Marshal(wire::MarkRecord{{w.mark.At}, w.mark.Source, w.mark.Target});
    if (!value) {
      logger_->Printf("korvane: trifecta redis: marshal mark: %v", value.error());
      return true;
    }
    db::Transaction tx;
    tx.Add({"HSET", hash, w.leg, *value});
    // Each mark renews the expiry of the whole hash, so the legs of one session expire together,
    // counted from its latest mark.
    tx.Add({"EXPIRE", hash, ttl_seconds_});
    base::Result<std::vector<db::Reply>> replies = rdb_->Exec(tx);
    if (!replies) {
      if (base::Is(replies.error(), db::ErrRedisClosed)) return false;
      logger_->Printf("korvane: trifecta redis: write %s: %v", hash, replies.error());
    } else {
      // Exec can succeed as a whole while a single command was refused, for example on a key of
      // the wrong type. One logged error per write is enough, and publishing goes on after it.
      for (const db::Reply& r : *replies) {
        if (r.type == db::Reply::Type::kError) {
          logger_->Printf("korvane: trifecta redis: write %s: %v", hash, base::Error(r.str));
          break;
        }
      }
    }
  } else if (w.op == "clear") {
    base::Result<std::int64_t> n = rdb_->Del(hash);
    if (!n) {
      if (base::Is(n.error(), db::ErrRedisClosed)) return false;
      logger_->Printf("korvane: trifecta redis: delete %s: %v", hash, n.error());
    }
  }
  wire::Message msg{w.op, w.key, w.leg, {w.mark.At}, w.mark.Source, w.mark.Target, w.origin};
  base::Result<std::string> payload = json::Marshal(msg);
  if (!payload) {
    logger_->Printf("korvane: trifecta redis: marshal wire message: %v", payload.error());
    return true;
  }
  base::Result<std::int64_t> published = rdb_->Publish(channel_, *payload);
  if (!published) {
    if (base::Is(published.error(), db::ErrRedisClosed)) return false;
    logger_->Printf("korvane: trifecta redis: publish: %v", published.error());
  }
  return true;
}

// Keeps one subscription alive until the store stops. A failed Subscribe skips the receive loop
// and a lost connection leaves it; both then pause for a second before trying again. Redis pub/sub
// does not keep messages for absent subscribers, so those published during the gap are not
// delivered here.
void RedisStore::RunSubscriber() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    base::Status subscribed = sub_->Subscribe({channel_});
    if (!subscribed && base::Is(subscribed.error(), db::ErrRedisClosed)) return;
    while (subscribed) {
      base::Result<std::optional<db::Message>> m = sub_->Receive(kReceivePoll);
      if (!m) {
        if (base::Is(m.error(), db::ErrRedisClosed)) return;
        break;  // connection lost: subscribe afresh after a pause
      }
      // An empty result means that no message came within the poll time; the loop simply waits
      // again on the same subscription.
      if (*m) ApplyIncoming((*m)->payload);
    }
    if (WaitStop(kResubscribeDelay)) return;
  }
}

// Applies the change to local_ and not through this class's own Mark or Clear, which would queue
// it again and keep it circling between replicas. An unknown op is ignored.
void RedisStore::ApplyIncoming(std::string_view payload) {
  base::Result<wire::Message> msg = json::Unmarshal<wire::Message>(payload);
  if (!msg) {
    logger_->Printf("korvane: trifecta redis: bad pub/sub payload: %v", msg.error());
    return;
  }
  // Without this a late echo could undo newer local work: after Mark and then Clear of one
  // session, the returning mark would bring it back until the returning clear arrived.
  if (msg->origin == instance_id_) return;  // our own write coming back
  if (msg->op == "mark") {
    local_->Mark(msg->key, msg->leg, LegMark{msg->at.t, msg->source, msg->target});
  } else if (msg->op == "clear") {
    local_->Clear(msg->key);
  }
}

// Walks the tenant's keys page by page and marks each stored leg locally, without queueing or
// publishing anything. Sessions loaded before an error stay loaded.
base::Status RedisStore::Hydrate(db::Deadline deadline) {
  const std::string match = key_prefix_ + "*";
  std::string cursor = "0";
  // Redis uses cursor "0" both to start a scan and to report its end, so the test has to come
  // after the first page. A page may be empty before the end, and a key may appear twice; marking
  // it again just replaces the same legs.
  do {
    if (deadline.Expired()) return base::Fail(db::ErrDeadlineExceeded);
    base::Result<db::ScanPage> page = rdb_->Scan(cursor, match, kScanCount, deadline);
    if (!page) return std::unexpected(page.error());
    cursor = page->cursor;
    for (const std::string& redis_key : page->keys) {
      base::Result<std::map<std::string, std::string>> fields = rdb_->HGetAll(redis_key, deadline);
      if (!fields) {
        logger_->Printf("korvane: trifecta redis: hydrate %s: %v", redis_key, fields.error());
        continue;
      }
      // The scan pattern is a glob and contains the tenant name, so a match need not begin with
      // the literal prefix. The size test also skips a key with nothing after the prefix.
      if (redis_key.size() <= key_prefix_.size() || !redis_key.starts_with(key_prefix_)) continue;
      const std::string key = redis_key.substr(key_prefix_.size());
      for (const auto& [leg, value] : *fields) {
        base::Result<wire::MarkRecord> mark = json::Unmarshal<wire::MarkRecord>(value);
        if (!mark) continue;
        local_->Mark(key, leg, LegMark{mark->At.t, mark->Source, mark->Target});
      }
    }
  } while (cursor != "0");
  return {};
}

// Sets the flag, wakes both threads, closes the subscriber and only then joins. mu_ is released
// before the joins because both threads need it to see the flag. A second caller waits on
// close_mu_ until the first has finished and then finds nothing left to join.
void RedisStore::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread which has just found the flag false cannot miss the
    // notification before it starts to wait.
    stopped_ = true;
  }
  cv_.notify_all();
  sub_->Close();  // wakes a waiting Receive
  if (writer_.joinable()) writer_.join();
  if (subscriber_.joinable()) subscriber_.join();
}

}  // namespace korvane::trifecta
