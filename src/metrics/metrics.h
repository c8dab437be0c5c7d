// Package metrics: counts what the data plane decides and exposes the counts in the text format of
// time-series scrapers. One registry is built at start-up, fed through the data plane's `Recorder`
// and served at "/metrics"; counters live in memory only and never reset.
//
// metrics.h: the `Metrics` registry.
#ifndef KORVANE_METRICS_METRICS_H_
#define KORVANE_METRICS_METRICS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.h"
#include "net/server.h"
#include "quellor/quellor.h"

namespace korvane::metrics {

// The upper bounds of the latency histogram in milliseconds, ascending. Bucket i counts the events
// whose latency is at most bound i; the "+Inf" bucket is the event count.
inline constexpr std::array<double, 9> latencyBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 50};

// Metrics is the counters registry. The counters are kept in a few shards, each a thread's own in
// practice and each under a mutex of its own: `Record` holds its thread's for the update, so the
// I/O threads do not pass one lock and one set of counters between their cores on every request,
// and `render` holds each in turn for its snapshot and adds them up, so a scrape always sees whole
// events (the buckets, the sum and the count agree). Safe for concurrent use.
class Metrics final : public quellor::Recorder, public std::enable_shared_from_this<Metrics> {
 public:
  // Record counts one event: by decision, by action type, the observe-mode and fail-closed
  // counters and the latency histogram. It allocates only when it meets a key for the first time
  // and never fails.
  void Record(const events::Event& event) override;

  // render returns the exposition text: the decision, action, fail-closed, observe-mode and
  // would-be families and the latency histogram, keys in ascending byte order, label values
  // quoted as Go's %q, the sum printed as %g.
  std::string render() const;

  // Handler answers every request, whatever its method and path, with 200, Content-Type
  // "text/plain; version=0.0.4" and the output of `render`. It asks for no authentication; a
  // failed body write (the scraper went away) is ignored. The handler keeps the registry alive.
  net::Handler Handler();

 private:
  friend std::shared_ptr<Metrics> New();
  Metrics() = default;

  // Counts keyed by an event's string, the empty string included. The keys are the few decision
  // and action-type words the data plane writes, so a linear scan beats hashing; `render` sorts.
  class Counts {
   public:
    void Add(const std::string& key);
    // Adds every count of `other`, keys this one lacks appended in `other`'s order.
    void AddAll(const Counts& other);
    // The keys and counts in ascending byte order of the keys.
    std::vector<std::pair<std::string, std::uint64_t>> Sorted() const;

   private:
    std::vector<std::pair<std::string, std::uint64_t>> entries_;
  };

  // The counts of the events the threads that share it recorded. Aligned so that no two shards
  // share a cache line.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    Counts byDecision;
    Counts wouldBe;
    Counts byAction;
    std::uint64_t observeActions = 0;
    std::uint64_t failClosed = 0;
    std::uint64_t latencyCount = 0;
    double latencySum = 0;
    // Events per bound of `latencyBuckets`: each event in the first bucket that takes it (the
    // render makes them cumulative); events beyond the last bound are in no bucket, only in the
    // count.
    std::array<std::uint64_t, latencyBuckets.size()> buckets{};
  };
  // More shards than the node has I/O threads on most machines; threads beyond share them.
  static constexpr std::size_t kShards = 8;
  std::array<Shard, kShards> shards_;
};

// New returns an empty registry: no keys, every counter and bucket at zero.
std::shared_ptr<Metrics> New();

}  // namespace korvane::metrics

#endif  // KORVANE_METRICS_METRICS_H_
