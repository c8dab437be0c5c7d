// The header maps of one forwarded request, filled and read the way the node's request path does
// it: the agent's request (a map its connection refills), the upstream request (a new map), the
// upstream's answer (a new map) and the answer to the agent (a map its connection refills). Each
// step is a function of its own, so a profile gives its instructions per call:
//   valgrind --tool=callgrind header_bench --benchmark_min_time=0.05, then callgrind_annotate
//   --inclusive=yes: ReadRequest, UpstreamRequest, ReadAnswer, WriteAnswer.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "net/header.h"

namespace {

using korvane::net::Header;
using korvane::net::HeaderName;

// Names the parsers keep a field under: Beast knows them, so they come canonical from a table.
HeaderName Parsed(std::string_view name) { return HeaderName::Canonical(name); }

[[gnu::noinline]] void ReadRequest(Header& h) {
  h.Clear();
  h.AddCopy(Parsed("Host"), "127.0.0.1:21451");
  h.AddCopy(Parsed("Content-Type"), "application/json");
  h.AddCopy(Parsed("Authorization"), "Bearer load-token");
  h.AddCopy(Parsed("Content-Length"), "1024");
  benchmark::DoNotOptimize(h.Values("Host").size());
  benchmark::DoNotOptimize(korvane::net::ConnectionHas(h, "close"));
  for (HeaderName name : {HeaderName("Expect"), HeaderName("Authorization"), HeaderName("X-Api-Key"),
                          HeaderName("Api-Key"), HeaderName("Authorization"), HeaderName("X-Korvane-Session-Id"),
                          HeaderName("X-Korvane-Principal"), HeaderName("Traceparent")}) {
    benchmark::DoNotOptimize(h.Get(name).size());
  }
}

[[gnu::noinline]] Header UpstreamRequest(const Header& in) {
  Header out;
  for (const auto& [name, values] : in) {
    if (name != "Content-Type") continue;  // the allow list
    for (const std::string& value : values) out.AddCanonical(name, value);
  }
  out.Set("Accept-Encoding", "identity");
  out.Set("Content-Type", "application/json");
  out.Set("X-Korvane-Event-Id", "0123456789abcdef0123456789abcdef");
  out.Set("X-Korvane-Decision", "allow");
  out.Set("X-Api-Key", "load-key-of-the-model-connection");
  if (!out.Has("Anthropic-Version")) out.Set("Anthropic-Version", "2023-06-01");
  out.Del("Authorization");
  benchmark::DoNotOptimize(out.Get("Host").size());
  std::size_t bytes = 0;
  for (const auto& [name, values] : out) bytes += name.size() + values.front().size();  // the request's head
  benchmark::DoNotOptimize(bytes);
  return out;
}

[[gnu::noinline]] Header ReadAnswer() {
  Header h;
  h.AddCopy(Parsed("Server"), "nginx/1.22.1");
  h.AddCopy(Parsed("Date"), "Thu, 17 Dec 2026 13:49:01 GMT");
  h.AddCopy(Parsed("Content-Type"), "application/json");
  h.AddCopy(Parsed("Content-Length"), "956");
  h.AddCopy(Parsed("Connection"), "keep-alive");
  benchmark::DoNotOptimize(h.Get("Content-Type").size());
  return h;
}

[[gnu::noinline]] void WriteAnswer(Header& w, const Header& up) {
  w.Clear();
  const korvane::net::ConnectionTokens named(up);
  for (const auto& [name, values] : up) {
    if (name == "Connection" || name == "Content-Length" || named.Has(name)) continue;
    for (const std::string& value : values) w.AddCopy(HeaderName::Canonical(name), value);
  }
  w.Set("X-Korvane-Event-Id", "0123456789abcdef0123456789abcdef");
  w.Set("X-Korvane-Decision", "allow");
  benchmark::DoNotOptimize(up.Get("Content-Type").size());
  benchmark::DoNotOptimize(up.Get("Content-Encoding").size());
  w.Set("Content-Length", "956");
  std::size_t bytes = 0;
  for (const auto& [name, values] : w) bytes += name.size() + values.front().size();  // the answer's head
  benchmark::DoNotOptimize(bytes);
  benchmark::DoNotOptimize(w.Has("Content-Type") && w.Has("Date"));
  benchmark::DoNotOptimize(w.Get("Content-Length").size());
}

// The agent's request read, and the upstream request built from it.
void BM_HeaderRequest(benchmark::State& state) {
  Header in;
  for (auto _ : state) {
    ReadRequest(in);
    benchmark::DoNotOptimize(UpstreamRequest(in));
  }
}
BENCHMARK(BM_HeaderRequest);

// The upstream's answer read, and the answer to the agent written from it.
void BM_HeaderAnswer(benchmark::State& state) {
  Header w;
  for (auto _ : state) WriteAnswer(w, ReadAnswer());
}
BENCHMARK(BM_HeaderAnswer);

}  // namespace

BENCHMARK_MAIN();
