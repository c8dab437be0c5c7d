/*
 * Keeps recent events in a fixed ring and passes events through an ordered chain of sinks. A
 * writer to the ring copies first and holds the lock just to swap a pointer and step the index.
 * The fan-out runs the same chain either as plain calls or as a coroutine that waits for the
 * members that need it.
 */
#include "events/sink.h"

#include <algorithm>

namespace korvane::events {

boost::asio::awaitable<base::Status> Sink::EmitAwaited(const Event& e) { co_return Emit(e); }

RingSink::RingSink(int n) {
  buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (auto& slot : buf_) slot = std::make_unique<Event>();
}

base::Status RingSink::Emit(const Event& e) {
  if (buf_.empty()) return {};
  // One spare per thread serves all rings; that works because the copy overwrites the event fully.
  thread_local std::unique_ptr<Event> spare;
  if (!spare) spare = std::make_unique<Event>();
  *spare = e;  // reuses the string capacity of the slot this thread last traded out
  std::lock_guard lock(mu_);
  buf_[next_].swap(spare);
  next_ = (next_ + 1) % buf_.size();
  if (next_ == 0) full_ = true;
  return {};
}

std::vector<Event> RingSink::Recent() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  out.reserve(full_ ? buf_.size() : next_);
  // Once full, next_ is the oldest slot. With 3 slots and 4 emits next_ is 1, so slots 1, 2 and
  // then 0 give e1, e2, e3.
  if (full_) {
    for (std::size_t i = next_; i < buf_.size(); ++i) out.push_back(*buf_[i]);
  }
  for (std::size_t i = 0; i < next_; ++i) out.push_back(*buf_[i]);
  return out;
}

base::Status MultiSink::Close() {
  base::Status first;
  for (const auto& s : sinks_) {
    base::Status st = s->Close();
    // While first still holds success, no earlier member has failed.
    if (!st && first) first = st;
  }
  return first;
}

base::Status MultiSink::Emit(const Event& e) {
  for (const auto& s : sinks_) {
    base::Status st = s->Emit(e);
    if (!st) return st;
  }
  return {};
}

// sinks_ is declared before awaits_ and so is filled before any_of reads it; swapping the
// declarations would break this.
MultiSink::MultiSink(std::vector<std::shared_ptr<Sink>> sinks)
    : sinks_(std::move(sinks)),
      awaits_(std::any_of(sinks_.begin(), sinks_.end(),
                          [](const auto& s) { return s->Awaits(); })) {}

boost::asio::awaitable<base::Status> MultiSink::EmitAwaited(const Event& e) {
  // A fan-out of one member is that member: its own coroutine is the only one.
  if (sinks_.size() == 1) return sinks_.front()->EmitAwaited(e);
  return EmitEach(e);
}

boost::asio::awaitable<base::Status> MultiSink::EmitEach(const Event& e) {
  for (const auto& s : sinks_) {
    base::Status st;
    if (s->Awaits()) {
      boost::asio::awaitable<base::Status> emitting = s->EmitAwaited(e);
      st = co_await std::move(emitting);
    } else {
      st = s->Emit(e);
    }
    if (!st) co_return st;
  }
  co_return base::Status();
}

std::shared_ptr<RingSink> NewRingSink(int n) { return std::make_shared<RingSink>(n); }

std::shared_ptr<MultiSink> NewMultiSink(std::vector<std::shared_ptr<Sink>> sinks) {
  return std::make_shared<MultiSink>(std::move(sinks));
}

}  // namespace korvane::events
