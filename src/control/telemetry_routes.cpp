// The telemetry route: in one answer, the compliance report over the whole recent-events ring, the
// risk graph of the same events with its access view, and the newest events. Everything is
// computed afresh per request from copies (the ring's, the queue's, the store's grants), so the
// route takes no lock of its own and always answers 200.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compliance/compliance.h"
#include "control/api.h"
#include "control/suggestions.h"
#include "control/views.h"
#include "events/event.h"
#include "json/record.h"
#include "net/server.h"
#include "policy/glob.h"
#include "policy/policy.h"
#include "riskgraph/riskgraph.h"

namespace korvane::control {

namespace {

// How many of the newest events the answer lists.
constexpr std::size_t kTelemetryEvents = 200;

// The answer, keys in sorted order.
struct TelemetryAnswer {
  riskgraph::AccessView accessview;
  std::vector<events::Event> events;  // newest first; [] when the ring is empty
  std::string mode;                   // always empty on a standalone node
  riskgraph::Graph riskgraph;
  compliance::Report summary;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("accessview", &TelemetryAnswer::accessview),
                      Field("events", &TelemetryAnswer::events),
                      Field("mode", &TelemetryAnswer::mode),
                      Field("riskgraph", &TelemetryAnswer::riskgraph),
                      Field("summary", &TelemetryAnswer::summary)};
  }
};

riskgraph::Grants grantsOf(const policy::Grants& grants) {
  riskgraph::Grants out;
  for (const std::string& principal : grants.Principals()) {
    out.try_emplace(principal, grants.AllowedFor(principal));
  }
  return out;
}

// The open exploits in both forms: the report's and the graph's.
struct OpenExploitLists {
  std::vector<compliance::OpenExploit> report;
  std::vector<riskgraph::OpenExploit> graph;
};

// openExploits: the queue's pending suggestions as open exploits, in the queue's List order.
OpenExploitLists openExploits(const Queue* queue) {
  OpenExploitLists out;
  if (queue == nullptr) return out;
  for (const Suggestion& s : queue->List()) {
    if (s.status != kSuggestionPending) continue;
    out.report.push_back(compliance::OpenExploit{
        .id = s.id, .title = s.title, .attack_type = s.attack_type, .owasp = s.owasp});
    // Traffic suggestions carry their target escaped as a glob so that the rule matches exactly
    // that name; the graph's nodes are the names themselves.
    const auto& targets = s.rule.when.targets;
    out.graph.push_back(riskgraph::OpenExploit{
        .ID = s.id,
        .Title = s.title,
        .Target = targets.empty() ? std::string() : policy::UnescapeGlob(targets[0])});
  }
  return out;
}

}  // namespace

asio::awaitable<void> api::telemetry(net::ResponseWriter& w, net::Request&, const std::string&) {
  std::vector<events::Event> ring;
  if (d.Recent) ring = d.Recent();
  OpenExploitLists exploits = openExploits(d.Queue.get());
  riskgraph::Grants grants;
  if (d.Store != nullptr) grants = grantsOf(d.Store->Grants());

  TelemetryAnswer answer;
  answer.summary = compliance::Generate(ring, exploits.report);
  answer.riskgraph = riskgraph::Build(ring, exploits.graph, grants);
  answer.accessview = answer.riskgraph.AccessView();
  answer.events = lastN(std::move(ring), kTelemetryEvents);
  auto written = writeJSON(w, 200, answer);
  co_await std::move(written);
}

}  // namespace korvane::control
