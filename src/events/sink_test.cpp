#include "events/sink.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvane::events {
namespace {

Event Numbered(int i) {
  Event e;
  e.event_id = "e" + std::to_string(i);
  return e;
}

std::vector<std::string> Ids(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_id);
  return out;
}

TEST(RingSinkTest, KeepsTheLastNOldestFirst) {
  struct Case {
    int slots;
    int emits;
    std::vector<std::string> want;
  } cases[] = {
      {3, 0, {}},
      {3, 2, {"e0", "e1"}},
      {3, 3, {"e0", "e1", "e2"}},
      {3, 4, {"e1", "e2", "e3"}},
      {3, 7, {"e4", "e5", "e6"}},
      {1, 5, {"e4"}},
      {0, 2, {}},
  };
  for (const auto& c : cases) {
    RingSink ring(c.slots);
    for (int i = 0; i < c.emits; ++i) ASSERT_TRUE(ring.Emit(Numbered(i)));
    EXPECT_EQ(Ids(ring.Recent()), c.want) << c.slots << " slots, " << c.emits << " emits";
  }
}

TEST(RingSinkTest, CopiesAndStaysReadableAfterClose) {
  RingSink ring(2);
  Event e = Numbered(1);
  ASSERT_TRUE(ring.Emit(e));
  e.event_id = "changed";
  ASSERT_TRUE(ring.Close());
  EXPECT_EQ(Ids(ring.Recent()), std::vector<std::string>{"e1"});
}

TEST(RingSinkTest, ConcurrentEmitAndRecent) {
  RingSink ring(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(ring.Emit(Numbered(t * 1000 + i)));
        if (i % 50 == 0) {
          EXPECT_LE(ring.Recent().size(), 64u);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ring.Recent().size(), 64u);
}

// A sink that records what reached it and fails as told.
class FakeSink : public Sink {
 public:
  explicit FakeSink(std::string emit_error = "", std::string close_error = "")
      : emit_error_(std::move(emit_error)), close_error_(std::move(close_error)) {}
  base::Status Emit(const Event& e) override {
    seen.push_back(e.event_id);
    if (!emit_error_.empty()) return base::Fail(emit_error_);
    return {};
  }
  base::Status Close() override {
    closed = true;
    if (!close_error_.empty()) return base::Fail(close_error_);
    return {};
  }
  std::vector<std::string> seen;
  bool closed = false;

 private:
  std::string emit_error_;
  std::string close_error_;
};

TEST(MultiSinkTest, StopsAtTheFirstFailureWithItsErrorUnchanged) {
  auto failing = std::make_shared<FakeSink>("auditlog: disk full");
  auto ring = NewRingSink(4);
  auto durable = NewMultiSink({failing});
  auto outer = NewMultiSink({durable, ring});
  auto st = outer->Emit(Numbered(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "auditlog: disk full");
  EXPECT_EQ(failing->seen, std::vector<std::string>{"e1"});
  EXPECT_TRUE(ring->Recent().empty());
}

TEST(MultiSinkTest, AllMembersSeeTheEventInOrder) {
  auto a = std::make_shared<FakeSink>();
  auto b = std::make_shared<FakeSink>();
  MultiSink multi({a, b});
  ASSERT_TRUE(multi.Emit(Numbered(1)));
  ASSERT_TRUE(multi.Emit(Numbered(2)));
  EXPECT_EQ(a->seen, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(b->seen, (std::vector<std::string>{"e1", "e2"}));
}

TEST(MultiSinkTest, CloseClosesEveryMemberAndReportsTheFirstError) {
  auto a = std::make_shared<FakeSink>("", "close a");
  auto b = std::make_shared<FakeSink>("", "close b");
  auto c = std::make_shared<FakeSink>();
  MultiSink multi({a, b, c});
  auto st = multi.Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "close a");
  EXPECT_TRUE(a->closed && b->closed && c->closed);
  EXPECT_TRUE(MultiSink({c}).Close());
}

}  // namespace
}  // namespace korvane::events
