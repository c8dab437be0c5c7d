#include "trifecta/mem_store.h"

#include <string>
#include <utility>

#include "base/format.h"

namespace korvane::trifecta {
namespace {

constexpr int kEvictionsPerMark = 8;
constexpr base::Duration kSaturationLogInterval = base::kMinute;

}  // namespace

MemStore::MemStore(MemOptions options)
    : ttl_(options.TTL > base::Duration() ? options.TTL : DefaultTTL),
      max_(options.MaxSessions > 0 ? static_cast<std::size_t>(options.MaxSessions)
                                   : static_cast<std::size_t>(DefaultMaxSessions)),
      now_(options.Now ? std::move(options.Now) : std::function<base::Time()>(base::Now)),
      logger_(options.Logger != nullptr ? options.Logger : &base::DefaultLogger()) {}

MemStore::~MemStore() = default;

std::shared_ptr<MemStore> NewMemStore(MemOptions options) {
  return std::make_shared<MemStore>(std::move(options));
}

State MemStore::StateOf(const Entry& e, std::string key) const {
  State s;
  s.Key = std::move(key);
  s.Legs = e.legs;
  s.FirstSeen = e.first_seen;
  s.LastSeen = e.last_seen;
  return s;
}

void MemStore::Touch(Entry& e) {
  lru_.splice(lru_.begin(), lru_, e.lru_pos);
  if (!e.armed) unarmed_.splice(unarmed_.begin(), unarmed_, e.unarmed_pos);
}

void MemStore::RemoveLocked(Entry& e) {
  lru_.erase(e.lru_pos);
  if (!e.armed) unarmed_.erase(e.unarmed_pos);
  entries_.erase(*e.key);
  held_.store(!entries_.empty(), std::memory_order_release);
}

void MemStore::ExpireLocked(const base::Time& now) {
  for (int i = 0; i < kEvictionsPerMark && !lru_.empty(); ++i) {
    Entry& oldest = *lru_.back();
    if (now.Sub(oldest.last_seen) <= ttl_) return;
    RemoveLocked(oldest);
  }
}

bool MemStore::EvictLocked(const Entry* created) {
  bool dropped_new = false;
  while (entries_.size() > max_) {
    // The least recently used unarmed session is the back of unarmed_; armed ones are never
    // candidates.
    if (unarmed_.empty()) break;
    Entry& victim = *unarmed_.back();
    if (&victim == created) dropped_new = true;
    RemoveLocked(victim);
  }
  return dropped_new;
}

State MemStore::Mark(const std::string& key, const Leg& leg, const LegMark& mark) {
  std::string saturation_line;
  State out;
  {
    std::lock_guard lock(mu_);
    const base::Time now = now_();
    ExpireLocked(now);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      Touch(it->second);
      Entry& e = it->second;
      e.legs[leg] = mark;
      e.last_seen = now;
      if (!e.armed && e.legs.contains(std::string(kLegPrivateData)) &&
          e.legs.contains(std::string(kLegUntrusted))) {
        e.armed = true;
        unarmed_.erase(e.unarmed_pos);
      }
      out = StateOf(e, key);
    } else {
      auto [pos, inserted] = entries_.try_emplace(key);
      held_.store(true, std::memory_order_release);
      Entry& e = pos->second;
      e.key = &pos->first;
      e.first_seen = now;
      lru_.push_front(&e);
      e.lru_pos = lru_.begin();
      unarmed_.push_front(&e);
      e.unarmed_pos = unarmed_.begin();
      // A new entry has no legs yet, so it is unarmed and itself a candidate for eviction. Build
      // the answer first: the entry may be gone after eviction.
      out.Key = key;
      out.Legs.emplace(leg, mark);
      out.FirstSeen = now;
      out.LastSeen = now;
      const bool dropped = EvictLocked(&e);
      if (!dropped) {
        e.legs.emplace(leg, mark);
        e.last_seen = now;
        // One leg never arms a session.
      } else {
        ++saturated_drops_;
        if (!saturation_logged_ || now.Sub(last_saturation_log_) >= kSaturationLogInterval) {
          saturation_line = base::Sprintf(
              "korvane: trifecta taint store saturated: all %d held sessions are armed; %d new "
              "session(s) not tracked",
              static_cast<std::int64_t>(entries_.size()), saturated_drops_);
          saturated_drops_ = 0;
          last_saturation_log_ = now;
          saturation_logged_ = true;
        }
      }
    }
  }
  if (!saturation_line.empty()) logger_->Print(saturation_line);
  return out;
}

State MemStore::Get(std::string key) {
  // An empty store has nothing to find, expire or touch: the answer is the one the lookup under
  // the lock would give. A Mark under way may be missed, as it would be by a Get just before it.
  if (!held_.load(std::memory_order_acquire)) return State{std::move(key), {}, {}, {}};
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return State{std::move(key), {}, {}, {}};
  Entry& e = it->second;
  if (now_().Sub(e.last_seen) > ttl_) {
    RemoveLocked(e);
    return State{std::move(key), {}, {}, {}};
  }
  Touch(e);
  return StateOf(e, std::move(key));
}

void MemStore::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) RemoveLocked(it->second);
}

std::size_t MemStore::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace korvane::trifecta
