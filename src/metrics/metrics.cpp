#include "metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"

namespace korvane::metrics {

std::shared_ptr<Metrics> New() { return std::shared_ptr<Metrics>(new Metrics()); }

inline void Metrics::Counts::Add(const std::string& key) {
  for (auto& [k, n] : entries_) {
    if (base::EqualShort(k, key)) {
      ++n;
      return;
    }
  }
  entries_.emplace_back(key, 1);
}

void Metrics::Counts::AddAll(const Counts& other) {
  for (const auto& [key, n] : other.entries_) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it == entries_.end()) {
      entries_.emplace_back(key, n);
    } else {
      it->second += n;
    }
  }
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
  const bool observe = base::EqualShort(event.mode, "observe");

  // Each thread keeps to one shard, handed out in turn as threads first record.
  static std::atomic<std::size_t> next_shard{0};
  thread_local const std::size_t my_shard =
      next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  Shard& s = shards_[my_shard];
  std::lock_guard lock(s.mu);
  s.byDecision.Add(event.decision);
  s.byAction.Add(event.action_type);
  if (observe) {
    ++s.observeActions;
    if (!event.would_be.empty()) s.wouldBe.Add(event.would_be);
  }
  if (event.fail_closed) ++s.failClosed;
  ++s.latencyCount;
  s.latencySum += latency;
  // Only the event's own bucket counts here; the render adds them up into the cumulative form.
  if (first < s.buckets.size()) ++s.buckets[first];
}

std::string Metrics::render() const {
  // A snapshot taken shard by shard, each under its lock, then written out without them, so
  // Record waits only for the copy and never for the formatting.
  Counts decision_counts, action_counts, would_counts;
  std::uint64_t fail_closed = 0, observe = 0, count = 0;
  double sum = 0;
  std::array<std::uint64_t, latencyBuckets.size()> buckets{};
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    decision_counts.AddAll(s.byDecision);
    action_counts.AddAll(s.byAction);
    would_counts.AddAll(s.wouldBe);
    fail_closed += s.failClosed;
    observe += s.observeActions;
    count += s.latencyCount;
    sum += s.latencySum;
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += s.buckets[i];
  }
  const auto decisions = decision_counts.Sorted();
  const auto actions = action_counts.Sorted();
  const auto would = would_counts.Sorted();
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
