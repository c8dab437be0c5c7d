// Package db: the node's clients for PostgreSQL (a small libpq connection pool) and Redis
// (a hiredis client and subscriber). Every call blocks the calling thread, so callers run them
// on the blocking pool or on threads of their own, never on I/O threads.
//
// deadline.h: the point in time by which a blocking call must have finished.
#ifndef KORVANE_DB_DEADLINE_H_
#define KORVANE_DB_DEADLINE_H_

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/error.h"

namespace korvane::db {

// Returned (possibly wrapped) by every call whose deadline passed before it finished.
inline const base::Error ErrDeadlineExceeded = base::Error::Fixed("context deadline exceeded");

// Deadline is either "none" (wait as long as it takes) or a point on the steady clock. It converts
// implicitly from a duration (counted from now) and from a steady-clock time point, so calls read
// `pool.Ping(std::chrono::seconds(10))`.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline.
  Deadline() = default;
  template <typename Rep, typename Period>
  Deadline(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(d)) {}
  Deadline(Clock::time_point at) : at_(at) {}  // NOLINT: implicit by design

  static Deadline None() { return Deadline(); }

  bool has_deadline() const { return at_.has_value(); }
  Clock::time_point at() const { return at_.value_or(Clock::time_point::max()); }
  bool Expired() const { return at_.has_value() && Clock::now() >= *at_; }

  // Milliseconds left for poll(2): -1 without a deadline, 0 once expired, otherwise the time left
  // rounded up (so a poll never wakes just before the deadline and spins).
  int PollTimeoutMs() const {
    if (!at_) return -1;
    auto left = *at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
  }

  // The earlier of the two deadlines.
  static Deadline Earlier(const Deadline& a, const Deadline& b) {
    if (!a.at_) return b;
    if (!b.at_) return a;
    return Deadline(std::min(*a.at_, *b.at_));
  }

 private:
  std::optional<Clock::time_point> at_;
};

}  // namespace korvane::db

#endif  // KORVANE_DB_DEADLINE_H_
