/*
 * Drives a registry through `Record` and checks what `render` writes, first as whole texts and
 * then sample by sample. Events come from `Ev`; most renderings go through `Samples`, which turns
 * the text into a map whose bucket entries are looked up with `Bucket` and `kInf`. The tests build
 * their own registries, so counts start at zero. The concurrency tests run writer threads against
 * one registry, and the last test fetches the rendering over a loopback server.
 */
#include "metrics/metrics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/executor.h"
#include "net/server.h"

namespace korvane::metrics {
namespace {

// Bounds the wait for a fetch and for the server's close, so a stalled coroutine fails the test
// instead of blocking the run.
constexpr auto kHangGuard = std::chrono::seconds(20);

// The defaults describe an enforced event with no would-be decision and no fail-closed mark, so a
// three-argument call moves only the decision, action and latency counters.
events::Event Ev(std::string decision, std::string action, double latency_ms,
                 std::string mode = "enforce", std::string would_be = "", bool fail_closed = false) {
  events::Event e;
  e.decision = std::move(decision);
  e.action_type = std::move(action);
  e.latency_ms = latency_ms;
  e.mode = std::move(mode);
  e.would_be = std::move(would_be);
  e.fail_closed = fail_closed;
  return e;
}

// Sample lines of a rendering keyed by the series (everything before the last blank).
std::map<std::string, std::string> Samples(const std::string& text) {
  // Looking up an absent series with `[]` gives an empty string, which equals neither "0" nor "1",
  // so a missing line fails a comparison instead of passing for zero.
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // The text must end in a newline, as a rendering does: `npos + 1` is 0 and would send the scan
    // back to the start.
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("#")) continue;
    // The last blank is the separator because a label value may hold blanks while the number after
    // it does not.
    std::size_t blank = line.rfind(' ');
    // A series that came twice would keep its last value only; the whole-text tests are the ones
    // that pin the exact lines.
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

// Uses the same float formatting as `render`, so the keys match to the character: bound 1 gives
// le="1", not "1.0".
std::string Bucket(double bound) {
  return "korvane_enforcement_latency_ms_bucket{le=\"" + base::FormatFloatG(bound) + "\"}";
}
// Kept apart from `Bucket` because "+Inf" is not an entry of `latencyBuckets`, and `render` fills
// it from the event count.
constexpr const char* kInf = "korvane_enforcement_latency_ms_bucket{le=\"+Inf\"}";

// Without events the families keyed by a label show their HELP and TYPE lines only, while the
// plain counters and the buckets are written as 0.
TEST(RenderTest, FreshRegistry) {
  EXPECT_EQ(New()->render(), R"(# HELP korvane_decisions_total Enforcement decisions by outcome.
# TYPE korvane_decisions_total counter
# HELP korvane_actions_total Observed agent actions by type.
# TYPE korvane_actions_total counter
# HELP korvane_fail_closed_total Actions denied by a fail-closed condition.
# TYPE korvane_fail_closed_total counter
korvane_fail_closed_total 0
# HELP korvane_observe_actions_total Actions observed in monitor-only mode (not enforced).
# TYPE korvane_observe_actions_total counter
korvane_observe_actions_total 0
# HELP korvane_observe_would_total Would-be decisions in observe mode (not actually applied).
# TYPE korvane_observe_would_total counter
# HELP korvane_enforcement_latency_ms Enforcement-path latency in milliseconds.
# TYPE korvane_enforcement_latency_ms histogram
korvane_enforcement_latency_ms_bucket{le="0.05"} 0
korvane_enforcement_latency_ms_bucket{le="0.1"} 0
korvane_enforcement_latency_ms_bucket{le="0.25"} 0
korvane_enforcement_latency_ms_bucket{le="0.5"} 0
korvane_enforcement_latency_ms_bucket{le="1"} 0
korvane_enforcement_latency_ms_bucket{le="2.5"} 0
korvane_enforcement_latency_ms_bucket{le="5"} 0
korvane_enforcement_latency_ms_bucket{le="10"} 0
korvane_enforcement_latency_ms_bucket{le="50"} 0
korvane_enforcement_latency_ms_bucket{le="+Inf"} 0
korvane_enforcement_latency_ms_sum 0
korvane_enforcement_latency_ms_count 0
)");
}

// Keys in unsigned byte order (the empty key first, 0xff after every letter), odd keys quoted as
// Go's %q, a fail-closed denial counted under its decision too, the shortest %g of the sum.
TEST(RenderTest, AfterAFewEvents) {
  // The four events land in the buckets for 0.05, 0.1, none and 0.5, so the cumulative column
  // reads 1, 2, 2, 3 and stays at 3 until "+Inf" gives 4.
  auto m = New();
  m->Record(Ev("deny", "tool_call", 0.05, "enforce", "", /*fail_closed=*/true));
  m->Record(Ev("allow", "model_call", 0.051, "observe", "deny"));
  // In observe mode with an empty would-be decision: the observe counter goes up but no would-be
  // line appears. Latency 51 lies beyond the last bound.
  m->Record(Ev("", "a\"b\\c\nd\xff", 51, "observe", ""));
  // The capital letter makes this a different mode, so neither the observe counter nor "escalate"
  // is counted.
  m->Record(Ev("allow", "\xff", 0.3, "Observe", "escalate"));
  // In the raw string `\n` and `\xff` are the escaped label text, not the bytes themselves. The
  // sum's last digits come from adding the doubles in recording order.
  EXPECT_EQ(m->render(), R"(# HELP korvane_decisions_total Enforcement decisions by outcome.
# TYPE korvane_decisions_total counter
korvane_decisions_total{decision=""} 1
korvane_decisions_total{decision="allow"} 2
korvane_decisions_total{decision="deny"} 1
# HELP korvane_actions_total Observed agent actions by type.
# TYPE korvane_actions_total counter
korvane_actions_total{action_type="a\"b\\c\nd\xff"} 1
korvane_actions_total{action_type="model_call"} 1
korvane_actions_total{action_type="tool_call"} 1
korvane_actions_total{action_type="\xff"} 1
# HELP korvane_fail_closed_total Actions denied by a fail-closed condition.
# TYPE korvane_fail_closed_total counter
korvane_fail_closed_total 1
# HELP korvane_observe_actions_total Actions observed in monitor-only mode (not enforced).
# TYPE korvane_observe_actions_total counter
korvane_observe_actions_total 2
# HELP korvane_observe_would_total Would-be decisions in observe mode (not actually applied).
# TYPE korvane_observe_would_total counter
korvane_observe_would_total{decision="deny"} 1
# HELP korvane_enforcement_latency_ms Enforcement-path latency in milliseconds.
# TYPE korvane_enforcement_latency_ms histogram
korvane_enforcement_latency_ms_bucket{le="0.05"} 1
korvane_enforcement_latency_ms_bucket{le="0.1"} 2
korvane_enforcement_latency_ms_bucket{le="0.25"} 2
korvane_enforcement_latency_ms_bucket{le="0.5"} 3
korvane_enforcement_latency_ms_bucket{le="1"} 3
korvane_enforcement_latency_ms_bucket{le="2.5"} 3
korvane_enforcement_latency_ms_bucket{le="5"} 3
korvane_enforcement_latency_ms_bucket{le="10"} 3
korvane_enforcement_latency_ms_bucket{le="50"} 3
korvane_enforcement_latency_ms_bucket{le="+Inf"} 4
korvane_enforcement_latency_ms_sum 51.400999999999996
korvane_enforcement_latency_ms_count 4
)");
}

TEST(RecordTest, ABucketTakesEveryLatencyAtOrBelowItsBound) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double latency;
    // The index of the first bound that counts the event (9: none does).
    std::size_t first;
  };
  // Values on a bound belong to that bound and values just above it to the next: 0.1 gives index
  // 1, 0.1000001 gives 2. NaN compares false with all nine bounds, so its index is 9, like
  // infinity's.
  const Case cases[] = {
      {-1, 0},   {0, 0},     {0.05, 0},          {0.051, 1},          {0.1, 1},
      {0.1000001, 2}, {2.5, 5}, {10, 7},         {49.999, 8},         {50, 8},
      {50.0001, 9},   {1e9, 9}, {std::numeric_limits<double>::infinity(), 9}, {kNaN, 9},
  };
  for (const Case& c : cases) {
    auto m = New();
    m->Record(Ev("allow", "tool_call", c.latency));
    auto s = Samples(m->render());
    // Buckets are cumulative, so one event shows as 0 before its first bound and 1 from there on.
    // Latency 2.5 leaves indexes 0 to 4 at 0 and sets 5 to 8 to 1.
    for (std::size_t i = 0; i < latencyBuckets.size(); ++i) {
      EXPECT_EQ(s[Bucket(latencyBuckets[i])], i >= c.first ? "1" : "0")
          << "latency " << c.latency << ", bound " << latencyBuckets[i];
    }
    // Holds for NaN and infinity too, since "+Inf" is the event count and not the result of a
    // comparison.
    EXPECT_EQ(s[kInf], "1") << c.latency;
    EXPECT_EQ(s["korvane_enforcement_latency_ms_count"], "1") << c.latency;
  }
}

TEST(RecordTest, SumIsWrittenAsShortestG) {
  struct Case {
    std::vector<double> latencies;
    const char* want;
  };
  // The cases sit on both sides of the switches to exponent form: 999999 and 0.0001 stay plain,
  // 1.5e+06 and 1e-05 do not.
  const Case cases[] = {
      {{1e6, 5e5}, "1.5e+06"},
      {{1, 1.5}, "2.5"},
      {{999999}, "999999"},
      {{0.00001}, "1e-05"},
      {{0.0001}, "0.0001"},
  };
  for (const Case& c : cases) {
    auto m = New();
    for (double l : c.latencies) m->Record(Ev("allow", "tool_call", l));
    EXPECT_EQ(Samples(m->render())["korvane_enforcement_latency_ms_sum"], c.want);
  }
}

// Keys of one length that differ in a single byte, wherever it lies, are different keys.
TEST(RecordTest, KeysDifferingInOneByteAreCountedApart) {
  // For length 3 the keys are "kkk", recorded once, and "jkk", "kjk" and "kkj", recorded twice.
  // Had two keys been taken for one, a count would be off.
  for (std::size_t len = 1; len <= 20; ++len) {
    auto m = New();
    const std::string base(len, 'k');
    m->Record(Ev("allow", base, 1));
    for (std::size_t at = 0; at < len; ++at) {
      std::string key = base;
      key[at] = 'j';
      m->Record(Ev("allow", key, 1));
      m->Record(Ev("allow", key, 1));
    }
    auto s = Samples(m->render());
    EXPECT_EQ(s["korvane_actions_total{action_type=\"" + base + "\"}"], "1") << len;
    for (std::size_t at = 0; at < len; ++at) {
      std::string key = base;
      key[at] = 'j';
      EXPECT_EQ(s["korvane_actions_total{action_type=\"" + key + "\"}"], "2") << len << " at " << at;
    }
  }
}

// Only a mode of exactly "observe" counts, and only a non-empty would-be decision gets a line.
TEST(RecordTest, ObserveMode) {
  struct Case {
    const char* mode;
    const char* would_be;
    const char* observed;
    bool would_line;
  };
  // A different case, a trailing blank and an empty mode are all near misses that must leave the
  // observe counter at 0.
  const Case cases[] = {
      {"observe", "deny", "1", true},   {"observe", "", "1", false},
      {"Observe", "deny", "0", false},  {"observe ", "deny", "0", false},
      {"enforce", "deny", "0", false},  {"", "deny", "0", false},
  };
  for (const Case& c : cases) {
    auto m = New();
    m->Record(Ev("allow", "tool_call", 1, c.mode, c.would_be));
    auto s = Samples(m->render());
    EXPECT_EQ(s["korvane_observe_actions_total"], c.observed) << '"' << c.mode << '"';
    // Asks with `count` because the absence of the line is the point; `[]` would insert the series
    // it looks for.
    EXPECT_EQ(s.count(R"(korvane_observe_would_total{decision="deny"})"), c.would_line ? 1u : 0u)
        << '"' << c.mode << "\" would_be \"" << c.would_be << '"';
    EXPECT_EQ(s[R"(korvane_decisions_total{decision="allow"})"], "1");
  }
}

// Writers record from several threads while a reader renders: every rendering must show whole
// events. The latencies are exact binary fractions, so the buckets tell how many events of each
// latency a rendering holds and the sum must equal exactly what they add up to.
TEST(ConcurrencyTest, EveryRenderingIsConsistent) {
  // Writers take consecutive shard numbers as they first record, so these six use six of the eight
  // shards and `render` has to combine them.
  constexpr int kWriters = 6;
  constexpr int kPerWriter = 20000;
  // 0.5 lands in bucket "0.5", 2 in "2.5", 8 in "10", 100 only in "+Inf".
  constexpr std::array<double, 4> kLatencies = {0.5, 2, 8, 100};
  const std::array<const char*, 3> decisions = {"allow", "deny", "redact"};
  auto m = New();
  std::atomic<int> running{kWriters};
  // jthreads join on every way out, a failed assertion included.
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Stepping by 7 modulo 4 visits all four latencies, so a writer records 5000 of each.
        // Decision, action and latency follow different cycles and mix in many combinations.
        m->Record(Ev(decisions[(i + w) % 3], i % 2 ? "tool_call" : "model_call",
                     kLatencies[(i * 7 + w) % 4]));
      }
      // Comes after the writer's last `Record`, so a reader that loads 0 knows that all events are
      // in.
      running.fetch_sub(1);
    });
  }

  // `stoull` throws on an empty string, so a series missing from the rendering fails the test
  // rather than reading as 0.
  auto num = [](const std::string& v) { return std::stoull(v); };
  // One slot per bound and a last one for "+Inf".
  std::vector<std::uint64_t> previous(latencyBuckets.size() + 1, 0);
  int renderings = 0;
  bool last = false;
  while (!last) {
    // Read before rendering: when it is 0, the rendering that follows holds all events. Read
    // afterwards, it could end the loop on a rendering that missed the last ones.
    last = running.load() == 0;
    auto s = Samples(m->render());
    ++renderings;
    std::uint64_t count = num(s["korvane_enforcement_latency_ms_count"]);
    std::vector<std::uint64_t> b;
    for (double bound : latencyBuckets) b.push_back(num(s[Bucket(bound)]));
    b.push_back(num(s[kInf]));
    ASSERT_EQ(b.back(), count);
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i > 0) ASSERT_LE(b[i - 1], b[i]) << "bucket " << i << " below its predecessor";
      // Shard counters only grow, so no bucket may fall from one rendering to the next, even
      // though the shards are copied at different moments.
      ASSERT_LE(previous[i], b[i]) << "bucket " << i << " went down between renderings";
    }
    previous = b;
    // Undoes the cumulative form to get the events per latency. With one event of each, the
    // buckets for 0.5, 2.5, 10 and 50 read 1, 2, 3, 3 and the count 4, giving 1, 1, 1 and 1 and a
    // sum of 110.5.
    std::uint64_t halves = num(s[Bucket(0.5)]);
    std::uint64_t twos = num(s[Bucket(2.5)]) - halves;
    std::uint64_t eights = num(s[Bucket(10)]) - halves - twos;
    std::uint64_t hundreds = count - num(s[Bucket(50)]);
    ASSERT_EQ(halves + twos + eights + hundreds, count);
    double want_sum = 0.5 * halves + 2.0 * twos + 8.0 * eights + 100.0 * hundreds;
    // Comparing text is exact here: all partial sums are multiples of 0.5 and far below the range
    // where doubles round, so the order of the additions does not matter.
    ASSERT_EQ(s["korvane_enforcement_latency_ms_sum"], base::FormatFloatG(want_sum));
    std::uint64_t by_decision = 0;
    for (const char* d : decisions) {
      // An early rendering may come before a decision was first met, so a missing line counts as
      // zero here instead of going to `num`.
      auto it = s.find(std::string("korvane_decisions_total{decision=\"") + d + "\"}");
      if (it != s.end()) by_decision += num(it->second);
    }
    std::uint64_t by_action = 0;
    for (const char* a : {"tool_call", "model_call"}) {
      auto it = s.find(std::string("korvane_actions_total{action_type=\"") + a + "\"}");
      if (it != s.end()) by_action += num(it->second);
    }
    // An event adds one to a decision and one to an action under the same lock as the count; a
    // copy taken halfway through an event would break these equalities.
    ASSERT_EQ(by_decision, count);
    ASSERT_EQ(by_action, count);
  }
  for (auto& t : writers) t.join();
  // The loop's last rendering began after all writers had finished, so it must hold 6 * 20000 =
  // 120000 events.
  EXPECT_EQ(previous.back(), std::uint64_t{kWriters} * kPerWriter);
  EXPECT_GE(renderings, 1);
}

// Threads record into counters of their own, more threads than there are of them included, and
// meet a key each in another order: a rendering counts every key once, with every thread's events.
TEST(ConcurrencyTest, ThreadsMeetingKeysInAnyOrderAreCountedTogether) {
  // More than twice the eight shards, so threads share them: three shards serve three threads and
  // five serve two.
  constexpr int kThreads = 19;
  const std::vector<std::string> keys = {"allow", "deny", "redact", "escalate", ""};
  auto m = New();
  {
    // The threads are joined at the end of this scope, so the rendering below sees all their
    // events.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Thread t meets the keys from its own starting point and records key k k+1 times.
        for (std::size_t i = 0; i < keys.size(); ++i) {
          // Thread 2 goes through "redact", "escalate", "", "allow", "deny". Shards therefore hold
          // their keys in different orders, and merging by position instead of by key would mix up
          // the counts.
          const std::size_t k = (i + static_cast<std::size_t>(t)) % keys.size();
          for (std::size_t n = 0; n <= k; ++n) {
            // The key serves as decision, action and would-be decision at once, and only "deny" is
            // fail-closed. A latency of 1 makes the sum equal the count.
            m->Record(Ev(keys[k], keys[k], 1, "observe", keys[k], k == 1));
          }
        }
      });
    }
  }
  auto s = Samples(m->render());
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // With 19 threads the keys come to 19, 38, 57, 76 and 95 events, 285 in total.
    const std::string want = std::to_string(kThreads * (k + 1));
    const std::string label = "{decision=\"" + keys[k] + "\"}";
    EXPECT_EQ(s["korvane_decisions_total" + label], want) << keys[k];
    EXPECT_EQ(s["korvane_actions_total{action_type=\"" + keys[k] + "\"}"], want) << keys[k];
    // The empty would-be decision is not counted, so it has no line to check, though its events
    // still count as observed.
    if (!keys[k].empty()) EXPECT_EQ(s["korvane_observe_would_total" + label], want) << keys[k];
    total += kThreads * (k + 1);
  }
  // Key 1 is recorded twice by a thread, hence 19 * 2 = 38.
  EXPECT_EQ(s["korvane_fail_closed_total"], std::to_string(kThreads * 2));
  EXPECT_EQ(s["korvane_observe_actions_total"], std::to_string(total));
  EXPECT_EQ(s["korvane_enforcement_latency_ms_count"], std::to_string(total));
  EXPECT_EQ(s["korvane_enforcement_latency_ms_sum"], std::to_string(total));
  EXPECT_EQ(s[Bucket(1)], std::to_string(total));
}

// The handler answers any method and path with the rendering as plain text.
TEST(HandlerTest, ServesTheRenderingToAnyRequest) {
  net::Executor io(2);
  // Must be running before the fetches: the test thread blocks on their futures, so the coroutines
  // need other threads to run on.
  io.Start();
  auto m = New();
  m->Record(Ev("deny", "tool_call", 0.2));
  net::Server server(io.Get(), m->Handler());
  // Port 0 lets the system pick a free port; the returned address carries the real one, cut out
  // after its last colon.
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  std::string port = addr->substr(addr->rfind(':') + 1);

  // Carries the outcome back to the test thread, because gtest's ASSERT macros expand to a plain
  // `return`, which a coroutine may not contain.
  struct Got {
    int status = 0;
    std::string content_type;
    std::string body;
    std::string error;
  };
  net::Client client(io.Get());
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The coroutine uses the lambda's captures by reference, so `fetch` and the loop variable must
    // outlive it; the wait on the future below keeps them in scope until it is done.
    auto fetch = [&]() -> boost::asio::awaitable<Got> {
      net::ClientRequest req;
      req.method = method;
      req.url = "http://127.0.0.1:" + port + (method[0] == 'G' ? "/metrics" : "/elsewhere?x=1");
      req.body = method[0] == 'P' ? "ignored" : "";
      Got got;
      auto send = client.Do(std::move(req));
      auto resp = co_await std::move(send);
      if (!resp) {
        got.error = resp.error().message();
        co_return got;
      }
      got.status = resp->status;
      got.content_type = std::string(resp->header.Get("Content-Type"));
      auto read = resp->ReadAll();
      auto body = co_await std::move(read);
      // A failed read leaves the body empty, which the comparison with the rendering then catches.
      if (body) got.body = *body;
      co_return got;
    };
    auto f = boost::asio::co_spawn(io.Get(), fetch(), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    Got got = f.get();
    ASSERT_EQ(got.error, "") << method;
    EXPECT_EQ(got.status, 200) << method;
    EXPECT_EQ(got.content_type, "text/plain; version=0.0.4") << method;
    // Nothing records between the fetch and this call, and serving a request adds no event, so the
    // two renderings are identical.
    EXPECT_EQ(got.body, m->render()) << method;
    EXPECT_NE(got.body.find("korvane_decisions_total{decision=\"deny\"} 1\n"), std::string::npos);
  }
  // Idle client connections are dropped before the server's close is awaited, and the executor
  // stops last so that it is still running while both wind down.
  client.CloseIdleConnections();
  EXPECT_TRUE(server.CloseAndWait(kHangGuard));
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace korvane::metrics
