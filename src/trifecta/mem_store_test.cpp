/*
 * Drives MemStore with a clock that moves only when a test advances it and a logger whose lines
 * are collected, so expiry, eviction and saturation can be checked at exact instants. Fixed
 * scenarios come first, each pinning one rule with small caps and short lifetimes. The last test
 * sends the same random operations to the store and to ReferenceStore, a slower list-and-map model
 * of the same rules, and compares the two at every step. When an eviction or expiry rule of the
 * store changes, the model has to change with it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "trifecta/mem_store.h"

namespace korvane::trifecta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kPD(kLegPrivateData);
const std::string kUT(kLegUntrusted);
const std::string kEC(kLegExternalComm);

class MemStoreTest : public ::testing::Test {
 protected:
  // The store reads now_ through the captured fixture, so an Advance takes effect on its next
  // operation. The store must not outlive the fixture, which also owns the logger.
  std::shared_ptr<MemStore> Make(int max, base::Duration ttl = base::kMinute * 30) {
    MemOptions options;
    options.TTL = ttl;
    options.MaxSessions = max;
    options.Now = [this] { return now_; };
    options.Logger = &logger_;
    return NewMemStore(options);
  }
  LegMark M(std::string source = "src") { return LegMark{now_, std::move(source), "target"}; }
  // Private data plus untrusted content is what arms a session; the external-communication leg is
  // not needed. Either leg alone leaves the session open to eviction.
  void Arm(MemStore& s, const std::string& key) {
    s.Mark(key, kPD, M());
    s.Mark(key, kUT, M());
  }
  void Advance(base::Duration d) { now_ = now_.Add(d); }

  base::Time now_ = base::Time::FromUnix(1700000000, 0);
  base::Logger logger_;
  std::vector<std::string> log_;
  void SetUp() override {
    logger_.SetSink([this](std::string_view line) { log_.emplace_back(line); });
  }
};

TEST_F(MemStoreTest, MarkAndGetReturnCopies) {
  auto s = Make(10);
  State st = s->Mark("a", kPD, M("detect:pii.email"));
  EXPECT_EQ(st.Key, "a");
  EXPECT_EQ(st.FirstSeen, now_);
  EXPECT_THAT(st.LegNames(), ElementsAre("private_data"));
  st.Legs.clear();  // the caller's copy only
  Advance(base::kSecond);
  st = s->Mark("a", kPD, M("detect:pii.ssn"));  // replaces the earlier mark of the leg
  EXPECT_EQ(st.Legs.at(kPD).Source, "detect:pii.ssn");
  EXPECT_EQ(st.LastSeen, now_);
  // Marking a leg again moves LastSeen only; FirstSeen stays at the first mark, one second
  // earlier.
  EXPECT_EQ(st.FirstSeen, now_.Add(-base::kSecond));
  EXPECT_EQ(s->Get("a").Legs.size(), 1u);

  State missing = s->Get("nobody");
  EXPECT_EQ(missing.Key, "nobody");
  EXPECT_TRUE(missing.Legs.empty());
  EXPECT_TRUE(missing.LastSeen.IsZero());

  s->Clear("a");
  EXPECT_TRUE(s->Get("a").Legs.empty());
  EXPECT_EQ(s->Len(), 0u);
}

// A Get on an empty store answers without the lock: a store emptied by each way a session goes
// must find what is marked after that again.
TEST_F(MemStoreTest, AnEmptiedStoreFindsLaterMarks) {
  struct Case {
    const char* name;
    std::function<void(MemStore&)> empty;
  };
  const Case cases[] = {
      {"clear", [](MemStore& s) { s.Clear("a"); }},
      {"expired on read",
       [this](MemStore& s) {
         Advance(base::kMinute * 11);
         EXPECT_TRUE(s.Get("a").Legs.empty());
       }},
  };
  for (const Case& c : cases) {
    auto s = Make(10, base::kMinute * 10);
    EXPECT_TRUE(s->Get("a").Legs.empty()) << c.name;  // never held
    s->Mark("a", kPD, M());
    c.empty(*s);
    ASSERT_EQ(s->Len(), 0u) << c.name;
    State missing = s->Get("a");
    EXPECT_EQ(missing.Key, "a") << c.name;
    EXPECT_TRUE(missing.Legs.empty()) << c.name;
    s->Mark("a", kUT, M());
    EXPECT_THAT(s->Get("a").LegNames(), ElementsAre("untrusted")) << c.name;
    s->Mark("b", kPD, M());
    EXPECT_THAT(s->Get("b").LegNames(), ElementsAre("private_data")) << c.name;
  }
}

TEST_F(MemStoreTest, GetDropsSessionsIdleBeyondTtl) {
  auto s = Make(10, base::kMinute * 10);
  s->Mark("a", kPD, M());
  // Reading every minute does not extend the time-to-live.
  for (int i = 0; i < 10; ++i) {
    Advance(base::kMinute);
    EXPECT_EQ(s->Get("a").Legs.size(), 1u) << "minute " << i + 1;  // exactly ttl keeps it
  }
  // The only mark was at minute 0, so the session is now idle for ten minutes and one nanosecond,
  // the smallest step past the limit.
  Advance(base::kNanosecond);
  EXPECT_TRUE(s->Get("a").Legs.empty());
  EXPECT_EQ(s->Len(), 0u);
}

TEST_F(MemStoreTest, MarkSweepsAtMostEightExpiredSessions) {
  auto s = Make(100, base::kMinute);
  // The cap of 100 is far above 21 sessions, so whatever goes missing below went through expiry
  // and not through eviction.
  for (int i = 0; i < 20; ++i) s->Mark("old" + std::to_string(i), kPD, M());
  Advance(base::kMinute * 2);
  s->Mark("new", kPD, M());
  // Each Mark sweeps eight at most: 20 expired sessions become 12, then 4, then none, while "new"
  // stays throughout. The counts are therefore 13, 5 and 1.
  EXPECT_EQ(s->Len(), 20u + 1 - 8);
  s->Mark("new", kUT, M());
  EXPECT_EQ(s->Len(), 20u + 1 - 16);
  s->Mark("new", kEC, M());
  EXPECT_EQ(s->Len(), 1u);
}

TEST_F(MemStoreTest, ExpiredSessionIsRecreatedByTheSweepOfItsOwnMark) {
  auto s = Make(10, base::kMinute);
  s->Mark("a", kPD, M());
  Advance(base::kMinute * 2);
  // The sweep runs before the lookup, so the old private-data leg is gone when the untrusted leg
  // arrives. If the lookup came first, the two legs would join and arm a session that had already
  // expired.
  State st = s->Mark("a", kUT, M());
  EXPECT_THAT(st.LegNames(), ElementsAre("untrusted"));
  EXPECT_EQ(st.FirstSeen, now_);
}

TEST_F(MemStoreTest, CapEvictsLeastRecentlyUsedUnarmed) {
  auto s = Make(2);
  s->Mark("A", kPD, M());
  Arm(*s, "B");
  // Creating C makes three sessions against a cap of 2. A is the least recently used and B is
  // armed, so A goes.
  s->Mark("C", kPD, M());
  EXPECT_TRUE(s->Get("A").Legs.empty());
  EXPECT_TRUE(s->Get("B").Armed());
  EXPECT_EQ(s->Get("C").Legs.size(), 1u);
  EXPECT_EQ(s->Len(), 2u);

  // A read makes a session recently used.
  auto t = Make(2);
  t->Mark("X", kPD, M());
  t->Mark("Y", kPD, M());
  // Without this read X would be the oldest and Z would push it out; the read moves X ahead of Y,
  // which goes instead.
  t->Get("X");
  t->Mark("Z", kPD, M());
  EXPECT_EQ(t->Get("X").Legs.size(), 1u);
  EXPECT_TRUE(t->Get("Y").Legs.empty());
}

TEST_F(MemStoreTest, ArmedSessionsAreNeverEvictedAndSaturationIsLogged) {
  auto s = Make(2);
  Arm(*s, "A");
  Arm(*s, "B");
  // C is the only unarmed session once it is created, so it is itself the one dropped. The
  // returned state still carries its leg.
  State st = s->Mark("C", kEC, M("tool:send"));
  EXPECT_THAT(st.LegNames(), ElementsAre("external_comm"));
  EXPECT_EQ(st.Key, "C");
  State after = s->Get("C");
  EXPECT_EQ(after.Key, "C");
  EXPECT_TRUE(after.Legs.empty());
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_TRUE(s->Get("A").Armed());
  EXPECT_TRUE(s->Get("B").Armed());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("trifecta taint store saturated: all 2 held sessions are armed; "
                                 "1 new session(s) not tracked"));

  // Further drops within the minute are counted, not logged.
  for (int i = 0; i < 5; ++i) s->Mark("D" + std::to_string(i), kPD, M());
  EXPECT_EQ(log_.size(), 1u);
  // Exactly one minute after the first line is enough for the next one. Its count of 6 is the five
  // D sessions plus E.
  Advance(base::kMinute);
  s->Mark("E", kPD, M());
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_THAT(log_[1], HasSubstr("6 new session(s) not tracked"));

  // Armed sessions still expire when idle, after which new sessions fit again.
  Advance(base::kMinute * 30);
  // A and B were last marked 31 minutes ago, beyond the 30-minute lifetime, so the sweep of this
  // Mark removes both before F needs room.
  s->Mark("F", kPD, M());
  EXPECT_EQ(s->Get("F").Legs.size(), 1u);
  EXPECT_EQ(log_.size(), 2u);
}

TEST_F(MemStoreTest, ZeroOptionsTakeDefaults) {
  MemStore s{MemOptions{}};
  // Each session gets a single leg and stays unarmed, so the five above the default cap can each
  // push out an older one.
  for (int i = 0; i < DefaultMaxSessions + 5; ++i) s.Mark(std::to_string(i), kPD, LegMark{});
  EXPECT_EQ(s.Len(), static_cast<std::size_t>(DefaultMaxSessions));
}

// A direct model of the store's rules: one list in use order, eviction walks it from the idle end
// past armed sessions. The store must evict exactly the same sessions.
class ReferenceStore {
 public:
  ReferenceStore(std::size_t max, base::Duration ttl) : max_(max), ttl_(ttl) {}

  // The order matters: sweep expired sessions, then find or create the entry, then evict, and only
  // then record the leg. A new entry is thus still unarmed while a victim is chosen.
  void Mark(const std::string& key, const std::string& leg, base::Time now) {
    for (int i = 0; i < 8 && !lru_.empty(); ++i) {
      // A copy, because Remove destroys the list node that holds this string and then still needs
      // the key to erase the map entry.
      const std::string back = lru_.back();
      // The list is in use order, not in order of last mark. A session kept near the front by
      // reads may have expired, yet the sweep stops at the first live one behind it; the store has
      // to stop at the same place.
      if (now.Sub(entries_[back].last) <= ttl_) break;
      Remove(back);
    }
    if (entries_.contains(key)) {
      Touch(key);
    } else {
      entries_[key] = Entry{{}, now, false};
      lru_.push_front(key);
      while (entries_.size() > max_) {
        auto it = std::find_if(lru_.rbegin(), lru_.rend(),
                               [&](const std::string& k) { return !entries_[k].armed; });
        if (it == lru_.rend()) break;
        // Copied for the same reason as in the sweep: the key must survive the removal of its list
        // node.
        Remove(std::string(*it));
      }
      // The new key was its own victim because the others are all armed. Going on would let
      // entries_[key] create it again, without a place in lru_.
      if (!entries_.contains(key)) return;
    }
    Entry& e = entries_[key];
    e.legs.insert(leg);
    e.last = now;
    // Nothing resets armed; it ends only when the entry is removed.
    if (e.legs.contains(kPD) && e.legs.contains(kUT)) e.armed = true;
  }

  std::set<std::string> Get(const std::string& key, base::Time now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    if (now.Sub(it->second.last) > ttl_) {
      Remove(key);
      return {};
    }
    Touch(key);
    return it->second.legs;
  }

  std::size_t Len() const { return entries_.size(); }

 private:
  struct Entry {
    std::set<std::string> legs;
    base::Time last;
    bool armed = false;
  };
  void Touch(const std::string& key) {
    lru_.remove(key);
    lru_.push_front(key);
  }
  void Remove(const std::string& key) {
    lru_.remove(key);
    entries_.erase(key);
  }
  std::size_t max_;
  base::Duration ttl_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> lru_;
};

TEST_F(MemStoreTest, EvictionAndExpiryAgreeWithTheDirectModel) {
  // Forty keys compete for 16 places, and the clock moves 0 to 2 seconds a step against a
  // 40-second lifetime, so both eviction and expiry occur often.
  constexpr int kMax = 16;
  const base::Duration ttl = base::kSecond * 40;
  auto s = Make(kMax, ttl);
  ReferenceStore ref(kMax, ttl);
  // The seed is fixed, so a failing step number points to the same sequence on the next run.
  std::mt19937 rng(12345);
  const std::string legs[] = {kPD, kUT, kEC};
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 40);
    Advance(base::kSecond * static_cast<std::int64_t>(rng() % 3));
    if (rng() % 3 == 0) {
      std::set<std::string> want = ref.Get(key, now_);
      std::set<std::string> got;
      for (const auto& [leg, mark] : s->Get(key).Legs) got.insert(leg);
      ASSERT_EQ(got, want) << "step " << step << " get " << key;
    } else {
      const std::string& leg = legs[rng() % 3];
      ref.Mark(key, leg, now_);
      s->Mark(key, leg, M());
    }
    // Equal sizes alone do not prove that the same session was evicted; a wrong victim shows up
    // when a later Get compares the legs.
    ASSERT_EQ(s->Len(), ref.Len()) << "step " << step;
  }
}

}  // namespace
}  // namespace korvane::trifecta
