// mem_store.h: the in-process taint store. Sessions expire after an idle time-to-live counted from
// their last newly marked leg, and the number held is capped; an armed session is never evicted
// by the cap, only by expiry.
#ifndef KORVANE_TRIFECTA_MEM_STORE_H_
#define KORVANE_TRIFECTA_MEM_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/time.h"
#include "trifecta/trifecta.h"

namespace korvane::trifecta {

inline constexpr base::Duration DefaultTTL = 30 * base::kMinute;
inline constexpr int DefaultMaxSessions = 10000;

struct MemOptions {
  base::Duration TTL;               // <= 0: DefaultTTL
  int MaxSessions = 0;              // <= 0: DefaultMaxSessions
  std::function<base::Time()> Now;  // empty: the system clock
  base::Logger* Logger = nullptr;   // for the saturation line; nullptr: the default logger
};

// MemStore keeps sessions in memory behind one mutex. Every operation is constant time apart from
// copying a session's legs; each Mark removes at most 8 expired sessions from the idle end.
//
// When the store is at its cap and every other session is armed, a new session is not kept: its
// Mark still returns the state with the new leg, but the store forgets it at once. That is logged
// at most once a minute, since it means taint tracking is saturated.
class MemStore final : public Store {
 public:
  explicit MemStore(MemOptions options = {});
  ~MemStore() override;
  MemStore(const MemStore&) = delete;
  MemStore& operator=(const MemStore&) = delete;

  void Clear(const std::string& key) override;
  // Get drops a session idle longer than the time-to-live and returns only the key for it. A read
  // counts as use for eviction order but does not extend the time-to-live.
  State Get(std::string key) override;
  // Mark records the leg and makes the session the most recently used; it creates the session
  // when it is not held.
  State Mark(const std::string& key, const Leg& leg, const LegMark& mark) override;
  // Len is the number of sessions held.
  std::size_t Len() const;

 private:
  struct Entry;
  using EntryList = std::list<Entry*>;
  struct Entry {
    const std::string* key = nullptr;  // the key of the map node that holds this entry
    std::map<Leg, LegMark> legs;
    base::Time first_seen;
    base::Time last_seen;
    bool armed = false;
    EntryList::iterator lru_pos;      // in lru_
    EntryList::iterator unarmed_pos;  // in unarmed_, while not armed
  };

  // The state of `e` under `key`, which is e's key.
  State StateOf(const Entry& e, std::string key) const;
  void Touch(Entry& e);
  void ExpireLocked(const base::Time& now);
  // Returns whether the store dropped the session just created because all others are armed.
  bool EvictLocked(const Entry* created);
  void RemoveLocked(Entry& e);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // Whether entries_ holds any session, written under mu_ after every change to it. While no
  // session has a leg (a node whose traffic shows none), a Get finds its session missing without
  // taking the lock, which every I/O thread would otherwise take twice a request.
  std::atomic<bool> held_{false};
  EntryList lru_;      // every entry, front = most recently used
  EntryList unarmed_;  // the unarmed entries in the same relative order as in lru_
  base::Duration ttl_;
  std::size_t max_;
  std::function<base::Time()> now_;
  base::Logger* logger_;
  std::int64_t saturated_drops_ = 0;  // new sessions dropped since the last saturation line
  base::Time last_saturation_log_;
  bool saturation_logged_ = false;
};

// NewMemStore returns an empty store with the given options.
std::shared_ptr<MemStore> NewMemStore(MemOptions options);

}  // namespace korvane::trifecta

#endif  // KORVANE_TRIFECTA_MEM_STORE_H_
