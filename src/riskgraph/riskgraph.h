// Package riskgraph: a read-only analysis of recorded events. Which principals reached which
// targets, with which decisions and data classes, where open exploits sit, and how each
// principal's actual use compares with its least-privilege grants (grants never used are excess
// privilege; targets used without a grant are ungranted use).
//
// Build and AccessView are pure functions of their inputs: no state, no locks, any number may run
// at once. Neither fails; a malformed grant glob matches nothing.
#ifndef KORVANE_RISKGRAPH_RISKGRAPH_H_
#define KORVANE_RISKGRAPH_RISKGRAPH_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "events/event.h"
#include "json/record.h"

namespace korvane::riskgraph {

// OpenExploit is an unresolved finding that names a target (empty: it names none and is skipped).
struct OpenExploit {
  std::string ID;
  std::string Title;  // carried for the caller; the graph does not use it
  std::string Target;
};

// Grants maps each governed principal to its allowed-target globs, in grant-file order. A
// principal present in the map is governed, even with an empty list.
using Grants = std::map<std::string, std::vector<std::string>>;

// One principal seen in the events or named in the grants.
struct PrincipalNode {
  std::string name;
  std::vector<std::string> granted_targets;  // its grant globs, in grant-file order
  std::vector<std::string> used_targets;     // distinct targets of its events, ascending
  std::vector<std::string> excess_grants;    // globs matching none of its used targets
  std::vector<std::string> ungranted_used;   // used targets no glob matches, ascending
  bool governed = false;                     // named in the grants

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("name", &PrincipalNode::name),
                      Field("granted_targets", &PrincipalNode::granted_targets, kOmitEmpty),
                      Field("used_targets", &PrincipalNode::used_targets, kOmitEmpty),
                      Field("excess_grants", &PrincipalNode::excess_grants, kOmitEmpty),
                      Field("ungranted_used", &PrincipalNode::ungranted_used, kOmitEmpty),
                      Field("governed", &PrincipalNode::governed)};
  }
  bool operator==(const PrincipalNode&) const = default;
};

// One target named by an event or an open exploit.
struct TargetNode {
  std::string name;
  std::string kind;  // "tool", "memory", "resource", "model" or "other", from its first event
  std::vector<std::string> data_classes;  // distinct, ascending
  std::int64_t allowed = 0;               // events whose decision is not "deny" or "escalate"
  std::int64_t blocked = 0;               // events whose decision is "deny" or "escalate"
  std::vector<std::string> open_exploits;  // ids of the open exploits naming it, ascending

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("name", &TargetNode::name), Field("kind", &TargetNode::kind),
                      Field("data_classes", &TargetNode::data_classes, kOmitEmpty),
                      Field("allowed", &TargetNode::allowed),
                      Field("blocked", &TargetNode::blocked),
                      Field("open_exploits", &TargetNode::open_exploits, kOmitEmpty)};
  }
  bool operator==(const TargetNode&) const = default;
};

// One (principal, target) pair.
struct Edge {
  std::string principal;
  std::string target;
  std::string kind;  // from the pair's first event
  std::map<std::string, std::int64_t> decisions;  // event count per decision text
  std::vector<std::string> data_classes;          // distinct, ascending

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("principal", &Edge::principal), Field("target", &Edge::target),
                      Field("kind", &Edge::kind), Field("decisions", &Edge::decisions),
                      Field("data_classes", &Edge::data_classes, kOmitEmpty)};
  }
  bool operator==(const Edge&) const = default;
};

// The access summary of one identity (principal) over its edges.
struct IdentityAccess {
  std::string identity;
  std::vector<std::string> touched;    // targets of its edges, ascending
  std::vector<std::string> accessed;   // distinct data classes over its edges, ascending
  std::vector<std::string> exercised;  // distinct decisions that occurred, ascending
  std::int64_t allowed = 0;            // sum of its non-blocking decision counts
  std::int64_t blocked = 0;            // sum of its "deny" and "escalate" counts
  std::vector<std::string> open_exploits;  // distinct open-exploit ids of its targets, ascending

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("identity", &IdentityAccess::identity),
                      Field("touched", &IdentityAccess::touched),
                      Field("accessed", &IdentityAccess::accessed, kOmitEmpty),
                      Field("exercised", &IdentityAccess::exercised),
                      Field("allowed", &IdentityAccess::allowed),
                      Field("blocked", &IdentityAccess::blocked),
                      Field("open_exploits", &IdentityAccess::open_exploits, kOmitEmpty)};
  }
  bool operator==(const IdentityAccess&) const = default;
};

// AccessView: one IdentityAccess per principal with edges, ascending by identity (null when the
// graph has no edges).
struct AccessView {
  json::List<IdentityAccess> identities;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("identities", &AccessView::identities)};
  }
  bool operator==(const AccessView&) const = default;
};

// Graph is what Build computes. All orders are ascending byte-wise; the three lists written null
// when empty are unset then.
struct Graph {
  json::List<std::string> principals;          // every principal seen in the events
  std::vector<PrincipalNode> principal_nodes;  // seen or granted; left out when empty
  json::List<TargetNode> targets;
  json::List<Edge> edges;  // by principal, then target

  // AccessView folds the graph into one access summary per identity.
  ::korvane::riskgraph::AccessView AccessView() const;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("principals", &Graph::principals),
                      Field("principal_nodes", &Graph::principal_nodes, json::kOmitEmpty),
                      Field("targets", &Graph::targets), Field("edges", &Graph::edges)};
  }
  bool operator==(const Graph&) const = default;
};

// Build computes the graph of `events` (read in order; events of an empty or "unauthenticated"
// principal are skipped), with the open exploits placed on their targets (a target without events
// becomes a "tool" node) and each principal's use compared with `grants`. The events must not
// change while it runs.
Graph Build(const std::vector<events::Event>& events, const std::vector<OpenExploit>& exploits,
            const Grants& grants);

// pathMatch matches all of `name` against the glob `pattern` ("*" stops at "/"); a malformed
// pattern matches nothing. Exposed for tests.
bool pathMatch(std::string_view pattern, std::string_view name);

}  // namespace korvane::riskgraph

#endif  // KORVANE_RISKGRAPH_RISKGRAPH_H_
