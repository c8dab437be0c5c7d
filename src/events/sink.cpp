#include "events/sink.h"

#include <algorithm>

namespace korvane::events {

boost::asio::awaitable<base::Status> Sink::EmitAwaited(const Event& e) { co_return Emit(e); }

RingSink::RingSink(int n) : buf_(n > 0 ? static_cast<std::size_t>(n) : 0) {}

base::Status RingSink::Emit(const Event& e) {
  std::lock_guard lock(mu_);
  if (buf_.empty()) return {};
  buf_[next_] = e;  // reuses the slot's string capacity
  next_ = (next_ + 1) % buf_.size();
  if (next_ == 0) full_ = true;
  return {};
}

std::vector<Event> RingSink::Recent() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  if (full_) {
    out.reserve(buf_.size());
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(next_), buf_.end());
  } else {
    out.reserve(next_);
  }
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

base::Status MultiSink::Close() {
  base::Status first;
  for (const auto& s : sinks_) {
    base::Status st = s->Close();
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
