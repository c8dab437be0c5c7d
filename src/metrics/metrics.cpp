#include "metrics/metrics.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/format.h"

namespace korvane::metrics {

std::shared_ptr<Metrics> New() { return std::shared_ptr<Metrics>(new Metrics()); }

namespace {

std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Equal tells whether two strings hold the same bytes. The keys and the mode are short words, and
// a call of memcmp per candidate key was most of Record's time; two overlapping loads from each
// end compare any length up to 16 without a call or a loop.
bool Equal(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return ((Load64(x) ^ Load64(y)) | (Load64(x + n - 8) ^ Load64(y + n - 8))) == 0;
  }
  if (n >= 4) return ((Load32(x) ^ Load32(y)) | (Load32(x + n - 4) ^ Load32(y + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace

inline void Metrics::Counts::Add(const std::string& key) {
  for (auto& [k, n] : entries_) {
    if (Equal(k, key)) {
      ++n;
      return;
    }
  }
  entries_.emplace_back(key, 1);
}

std::vector<std::pair<std::string, std::uint64_t>> Metrics::Counts::Sorted() const {
  auto out = entries_;
  // std::string compares as unsigned bytes, which is the order the exposition promises.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void Metrics::Record(const events::Event& event) {
  const double latency = event.latency_ms;
  // The bounds ascend, so the buckets that take this event are those from the first bound at or
  // above it. Found before the lock is taken; a NaN latency fits no bound and lands only in +Inf.
  std::size_t first = 0;
  for (double bound : latencyBuckets) first += !(bound >= latency);
  const bool observe = Equal(event.mode, "observe");

  std::lock_guard lock(mu_);
  byDecision_.Add(event.decision);
  byAction_.Add(event.action_type);
  if (observe) {
    ++observeActions_;
    if (!event.would_be.empty()) wouldBe_.Add(event.would_be);
  }
  if (event.fail_closed) ++failClosed_;
  ++latencyCount_;
  latencySum_ += latency;
  // Only the event's own bucket counts here; the render adds them up into the cumulative form.
  if (first < latencyBuckets_.size()) ++latencyBuckets_[first];
}

std::string Metrics::render() const {
  // A snapshot taken under the lock, then written out without it, so Record waits only for the
  // copy and never for the formatting.
  std::vector<std::pair<std::string, std::uint64_t>> decisions, actions, would;
  std::uint64_t fail_closed, observe, count;
  double sum;
  std::array<std::uint64_t, latencyBuckets.size()> buckets;
  {
    std::lock_guard lock(mu_);
    decisions = byDecision_.Sorted();
    actions = byAction_.Sorted();
    would = wouldBe_.Sorted();
    fail_closed = failClosed_;
    observe = observeActions_;
    count = latencyCount_;
    sum = latencySum_;
    buckets = latencyBuckets_;
  }
  for (std::size_t i = 1; i < buckets.size(); ++i) buckets[i] += buckets[i - 1];

  std::string out;
  out.reserve(1536 + 64 * (decisions.size() + actions.size() + would.size()));
  out += "# HELP korvane_decisions_total Enforcement decisions by outcome.\n";
  out += "# TYPE korvane_decisions_total counter\n";
  for (const auto& [key, n] : decisions) {
    base::Appendf(out, "korvane_decisions_total{decision=%q} %d\n", key, n);
  }
  out += "# HELP korvane_actions_total Observed agent actions by type.\n";
  out += "# TYPE korvane_actions_total counter\n";
  for (const auto& [key, n] : actions) {
    base::Appendf(out, "korvane_actions_total{action_type=%q} %d\n", key, n);
  }
  out += "# HELP korvane_fail_closed_total Actions denied by a fail-closed condition.\n";
  out += "# TYPE korvane_fail_closed_total counter\n";
  base::Appendf(out, "korvane_fail_closed_total %d\n", fail_closed);
  out += "# HELP korvane_observe_actions_total Actions observed in monitor-only mode (not enforced).\n";
  out += "# TYPE korvane_observe_actions_total counter\n";
  base::Appendf(out, "korvane_observe_actions_total %d\n", observe);
  out += "# HELP korvane_observe_would_total Would-be decisions in observe mode (not actually applied).\n";
  out += "# TYPE korvane_observe_would_total counter\n";
  for (const auto& [key, n] : would) {
    base::Appendf(out, "korvane_observe_would_total{decision=%q} %d\n", key, n);
  }
  out += "# HELP korvane_enforcement_latency_ms Enforcement-path latency in milliseconds.\n";
  out += "# TYPE korvane_enforcement_latency_ms histogram\n";
  for (std::size_t i = 0; i < latencyBuckets.size(); ++i) {
    base::Appendf(out, "korvane_enforcement_latency_ms_bucket{le=%q} %d\n",
                  base::FormatFloatG(latencyBuckets[i]), buckets[i]);
  }
  base::Appendf(out, "korvane_enforcement_latency_ms_bucket{le=\"+Inf\"} %d\n", count);
  base::Appendf(out, "korvane_enforcement_latency_ms_sum %g\n", sum);
  base::Appendf(out, "korvane_enforcement_latency_ms_count %d\n", count);
  return out;
}

namespace {

boost::asio::awaitable<void> Serve(std::shared_ptr<const Metrics> m, net::ResponseWriter& w) {
  std::string body = m->render();
  w.Headers().Set("Content-Type", "text/plain; version=0.0.4");
  w.WriteHeader(200);
  // A failed write means the scraper has gone; there is no one left to tell.
  base::Status written = co_await w.Write(body);
  (void)written;
}

}  // namespace

net::Handler Metrics::Handler() {
  std::shared_ptr<const Metrics> self = shared_from_this();
  return [self](net::Request&, net::ResponseWriter& w) { return Serve(self, w); };
}

}  // namespace korvane::metrics
