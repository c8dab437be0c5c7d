// Package events: the decision record every enforcement surface writes, and where it goes.
//
// sink.h: the `Sink` interface every event destination fills, the in-memory ring of recent events
// and the ordered fan-out that the node composes its durable sinks and the ring with.
#ifndef KORVANE_EVENTS_SINK_H_
#define KORVANE_EVENTS_SINK_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "events/event.h"

namespace korvane::events {

// Sink records events. Implementations are safe for concurrent use and never change the caller's
// event (they copy or serialise it).
class Sink {
 public:
  virtual ~Sink() = default;
  // Close releases the destination's resources.
  virtual base::Status Close() = 0;
  // Emit records one event; an error means the event was not recorded.
  virtual base::Status Emit(const Event& e) = 0;
  // EmitAwaited records one event as Emit does, for a caller on an I/O thread that can wait: the
  // sink may finish the record after the thread has run other handlers (the hash-chained log then
  // writes the lines of every request the thread handled meanwhile at once). It completes on the
  // caller's executor once the event is recorded or has failed. The default is Emit. `e` must
  // live until it completes.
  virtual boost::asio::awaitable<base::Status> EmitAwaited(const Event& e);
  // Awaits tells whether EmitAwaited does more than Emit; a fan-out calls Emit of a sink that
  // does not, with no coroutine of its own. A sink that overrides EmitAwaited overrides this too.
  virtual bool Awaits() const { return false; }
};

// RingSink keeps the n most recent events in memory. Its slots are allocated once. Emit copies
// the event outside the ring's lock, into a spare event of the calling thread that keeps the
// capacity of the slot it last replaced, and only trades it for the oldest slot under the lock:
// every I/O thread records into the one ring. A ring of fewer than one slot keeps nothing.
class RingSink : public Sink {
 public:
  explicit RingSink(int n);

  // Close does nothing; the content stays readable.
  base::Status Close() override { return {}; }
  // Emit copies the event into the next slot. Never fails.
  base::Status Emit(const Event& e) override;
  // Recent returns copies of the stored events, oldest first.
  std::vector<Event> Recent() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Event>> buf_;  // every slot set; its size never changes
  std::size_t next_ = 0;
  bool full_ = false;
};

// MultiSink writes each event to its members in order and stops at the first failure, so a later
// member sees only events every earlier one accepted.
class MultiSink : public Sink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<Sink>> sinks);

  // Close closes every member, whatever the earlier ones returned, and returns the first error.
  base::Status Close() override;
  // Emit returns the first member's error unchanged; the members after it are not called.
  base::Status Emit(const Event& e) override;
  // EmitAwaited is Emit through each member's EmitAwaited, or its Emit where it does not await
  // (see Awaits): a member is called once every earlier one's has completed with success.
  boost::asio::awaitable<base::Status> EmitAwaited(const Event& e) override;
  bool Awaits() const override { return awaits_; }

 private:
  boost::asio::awaitable<base::Status> EmitEach(const Event& e);

  const std::vector<std::shared_ptr<Sink>> sinks_;
  const bool awaits_;  // a member's EmitAwaited does more than its Emit
};

// NewRingSink returns a ring of n empty slots (the node uses 2000).
std::shared_ptr<RingSink> NewRingSink(int n);
// NewMultiSink returns a fan-out over `sinks`, in order.
std::shared_ptr<MultiSink> NewMultiSink(std::vector<std::shared_ptr<Sink>> sinks);

}  // namespace korvane::events

#endif  // KORVANE_EVENTS_SINK_H_
