#include "events/sink.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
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


// A member that finishes its record a pass of the event loop later, as the hash-chained log does,
// and one that notes which of the waiting ones had finished when it was called.
class LaterSink : public FakeSink {
 public:
  using FakeSink::FakeSink;
  boost::asio::awaitable<base::Status> EmitAwaited(const Event& e) override {
    co_await boost::asio::post(boost::asio::use_awaitable);
    co_return Emit(e);
  }
  bool Awaits() const override { return true; }
};

// EmitTwoAwaited runs the awaited emits of events e1 and e2 side by side on one thread and returns
// their results in the order they completed; `after_each` runs as each completes.
std::vector<base::Status> EmitTwoAwaited(Sink& sink, const std::function<void()>& after_each = [] {}) {
  boost::asio::io_context ctx;
  std::vector<base::Status> results;
  for (int i = 1; i <= 2; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&, i]() -> boost::asio::awaitable<void> {
          const Event e = Numbered(i);
          auto emitting = sink.EmitAwaited(e);
          results.push_back(co_await std::move(emitting));
          after_each();
        },
        boost::asio::detached);
  }
  ctx.run();
  return results;
}

// An outer fan-out of a waiting member, alone in a fan-out of its own, and the ring: each awaited
// emit completes with the member's result, the ring holds the event by then and none past a
// failure; Emit goes the same way, and a fan-out awaits only when a member does.
TEST(MultiSinkTest, AwaitedEmitThroughAFanOutOfOne) {
  for (const std::string first_error : {"", "auditlog: disk full"}) {
    auto first = std::make_shared<LaterSink>(first_error);
    auto ring = NewRingSink(4);
    auto durable = NewMultiSink({first});
    auto outer = NewMultiSink({durable, ring});
    EXPECT_TRUE(durable->Awaits() && outer->Awaits());
    EXPECT_FALSE(NewMultiSink({ring, std::make_shared<FakeSink>()})->Awaits());
    std::vector<std::vector<std::string>> ring_when_done;
    const std::vector<base::Status> results =
        EmitTwoAwaited(*outer, [&] { ring_when_done.push_back(Ids(ring->Recent())); });
    ASSERT_EQ(results.size(), 2u);
    for (const base::Status& st : results) EXPECT_EQ(st ? "" : st.error().message(), first_error);
    EXPECT_EQ(first->seen, (std::vector<std::string>{"e1", "e2"}));
    if (first_error.empty()) {
      EXPECT_EQ(ring_when_done, (std::vector<std::vector<std::string>>{{"e1"}, {"e1", "e2"}}));
    } else {
      EXPECT_TRUE(ring->Recent().empty());
    }
    const base::Status st = outer->Emit(Numbered(3));
    EXPECT_EQ(st ? "" : st.error().message(), first_error);
  }
}

class OrderSink : public FakeSink {
 public:
  explicit OrderSink(std::shared_ptr<FakeSink> before) : before_(std::move(before)) {}
  base::Status Emit(const Event& e) override {
    before_seen.push_back(before_->seen);
    return FakeSink::Emit(e);
  }
  std::vector<std::vector<std::string>> before_seen;

 private:
  std::shared_ptr<FakeSink> before_;
};

// The awaited path keeps the fan-out's contract: members in order, each after the earlier one's
// record has completed, and nothing past the first failure.
TEST(MultiSinkTest, AwaitedEmitWaitsForEachMemberInOrder) {
  struct Case {
    std::string first_error;
    std::vector<std::string> want_later;  // what the member after the waiting one was handed
  } cases[] = {{"", {"e1", "e2"}}, {"auditlog: disk full", {}}};
  for (const Case& c : cases) {
    auto first = std::make_shared<LaterSink>(c.first_error);
    auto later = std::make_shared<OrderSink>(first);
    auto ring = NewRingSink(4);
    auto outer = NewMultiSink({NewMultiSink({first, later}), ring});
    const std::vector<base::Status> results = EmitTwoAwaited(*outer);
    ASSERT_EQ(results.size(), 2u);
    for (const base::Status& st : results) {
      EXPECT_EQ(st ? "" : st.error().message(), c.first_error);
    }
    EXPECT_EQ(first->seen, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(later->seen, c.want_later);
    if (c.first_error.empty()) {
      // Each event reached the next member only once the waiting one had recorded it.
      EXPECT_EQ(later->before_seen,
                (std::vector<std::vector<std::string>>{{"e1"}, {"e1", "e2"}}));
    }
    EXPECT_EQ(Ids(ring->Recent()), c.want_later);
  }
}

}  // namespace
}  // namespace korvane::events
