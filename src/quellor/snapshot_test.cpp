#include "quellor/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::quellor {
namespace {

TEST(SnapshotTest, LoadsWhatWasLastStoredOnEveryThread) {
  Snapshot<std::string> s;
  EXPECT_EQ(s.Load(), nullptr);
  s.Store(std::make_shared<const std::string>("one"));
  ASSERT_NE(s.Load(), nullptr);
  EXPECT_EQ(*s.Load(), "one");

  // A thread that loaded before a store and loads again after it sees the new value.
  std::string seen_before, seen_after;
  std::atomic<int> step{0};
  std::thread reader([&] {
    seen_before = *s.Load();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    seen_after = *s.Load();
  });
  while (step.load() != 1) std::this_thread::yield();
  s.Store(std::make_shared<const std::string>("two"));
  step = 2;
  reader.join();
  EXPECT_EQ(seen_before, "one");
  EXPECT_EQ(seen_after, "two");

  s.Store(nullptr);
  EXPECT_EQ(s.Load(), nullptr);
}

// A loaded value stays whole while it is held, across stores and the snapshot's end; snapshots of
// one type that share a thread's slot each load their own value.
TEST(SnapshotTest, HeldValuesOutliveStoresAndSnapshotsKeepTheirOwn) {
  std::shared_ptr<const std::string> held;
  {
    Snapshot<std::string> s;
    s.Store(std::make_shared<const std::string>("kept"));
    held = s.Load();
    s.Store(std::make_shared<const std::string>("next"));
    EXPECT_EQ(*s.Load(), "next");
  }
  EXPECT_EQ(*held, "kept");

  std::vector<std::unique_ptr<Snapshot<std::string>>> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(std::make_unique<Snapshot<std::string>>());
    many.back()->Store(std::make_shared<const std::string>(std::to_string(i)));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*many[i]->Load(), std::to_string(i));
  }
}

// Readers on several threads while a writer stores an increasing count: every value read is one
// that was stored, and each reader's values never go back.
TEST(SnapshotTest, ConcurrentReadersSeeStoredValuesInOrder) {
  Snapshot<int> s;
  s.Store(std::make_shared<const int>(0));
  constexpr int kLast = 20000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (last < kLast) {
        std::shared_ptr<const int> v = s.Load();
        if (!v || *v < last || *v > kLast) failed = true;
        if (v) last = *v;
        if (failed) return;
      }
    });
  }
  for (int i = 1; i <= kLast; ++i) s.Store(std::make_shared<const int>(i));
  for (std::thread& r : readers) r.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace korvane::quellor
