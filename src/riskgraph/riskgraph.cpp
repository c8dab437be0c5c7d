// Build works on views into its inputs (the events and exploits outlive the call) and copies the
// texts into the graph only when it assembles the result: a ring of 2000 events names a few dozen
// principals and targets, so keying the working maps by view keeps the walk free of allocations
// except for the first sight of each principal, target, edge, decision and data class.
#include "riskgraph/riskgraph.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "policy/glob.h"

namespace korvane::riskgraph {

namespace {

std::string_view kindOf(std::string_view action_type) {
  if (action_type == "mcp_call" || action_type == "tool_call") return "tool";
  if (action_type == "memory_rw") return "memory";
  if (action_type == "retrieval") return "resource";
  if (action_type == "model_call") return "model";
  return "other";
}

bool blocking(std::string_view decision) { return decision == "deny" || decision == "escalate"; }

// mergeClasses appends to `into` the members of `from` it does not yet hold, in their order. The
// lists are a handful of data classes, so a linear scan beats any set.
template <typename From>
void mergeClasses(std::vector<std::string_view>& into, const From& from) {
  for (const auto& c : from) {
    std::string_view v(c);
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
  }
}
void mergeClasses(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const std::string& c : from) {
    if (std::find(into.begin(), into.end(), c) == into.end()) into.push_back(c);
  }
}

// setToSorted turns a list of distinct members into an ascending list of owned strings.
std::vector<std::string> setToSorted(std::vector<std::string_view> set) {
  std::sort(set.begin(), set.end());
  return std::vector<std::string>(set.begin(), set.end());
}

// anyMatch: the glob matches at least one of the targets.
bool anyMatch(std::string_view glob, const std::vector<std::string>& targets) {
  for (const std::string& t : targets) {
    if (pathMatch(glob, t)) return true;
  }
  return false;
}

// matchedByAny: at least one glob of the list matches the target.
bool matchedByAny(std::string_view target, const std::vector<std::string>& globs) {
  return policy::AnyGlob(globs, target);
}

struct WorkEdge {
  std::uint32_t principal = 0;
  std::uint32_t target = 0;
  std::string_view kind;
  std::vector<std::pair<std::string_view, std::int64_t>> decisions;  // first-seen order
  std::vector<std::string_view> classes;
};

struct WorkTarget {
  std::string_view name;
  std::string_view kind;
  std::vector<std::string_view> classes;
  std::int64_t allowed = 0;
  std::int64_t blocked = 0;
  std::vector<std::string_view> exploits;
};

// The standard hash of a view under its own name: libstdc++ takes its own string hash for a slow
// one and answers lookups in a table of up to 20 names by comparing against every key in turn,
// which is most of the walk's time over a ring's few dozen names; one hash and one compare is less.
struct NameHash {
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string_view, std::uint32_t, NameHash>;

// The walk's state: names by index, and indexes by name.
struct Work {
  std::vector<std::string_view> principals;
  NameIndex principal_index;
  std::vector<WorkTarget> targets;
  NameIndex target_index;
  std::vector<WorkEdge> edges;
  // Per principal, its edge by target index (kNoEdge where none): a ring names few targets, so
  // this stays small and spares the walk a third hash lookup per event.
  static constexpr std::uint32_t kNoEdge = UINT32_MAX;
  std::vector<std::vector<std::uint32_t>> edge_index;

  std::uint32_t principal(std::string_view name) {
    auto [it, added] =
        principal_index.try_emplace(name, static_cast<std::uint32_t>(principals.size()));
    if (added) {
      principals.push_back(name);
      edge_index.emplace_back();
    }
    return it->second;
  }
  // target and edge take the action type and work out the kind only for a new node or edge.
  std::uint32_t target(std::string_view name, std::string_view action_type) {
    auto [it, added] = target_index.try_emplace(name, static_cast<std::uint32_t>(targets.size()));
    if (added) {
      WorkTarget& t = targets.emplace_back();
      t.name = name;
      t.kind = kindOf(action_type);
    }
    return it->second;
  }
  WorkEdge& edge(std::uint32_t p, std::uint32_t t, std::string_view action_type) {
    std::vector<std::uint32_t>& by_target = edge_index[p];
    if (by_target.size() <= t) by_target.resize(targets.size(), kNoEdge);
    if (by_target[t] == kNoEdge) {
      by_target[t] = static_cast<std::uint32_t>(edges.size());
      WorkEdge& e = edges.emplace_back();
      e.principal = p;
      e.target = t;
      e.kind = kindOf(action_type);
    }
    return edges[by_target[t]];
  }
};

// analyzePrincipals builds one node per principal seen or granted, ascending by name. `used` maps
// each seen principal to its distinct used targets, ascending.
std::vector<PrincipalNode> analyzePrincipals(
    const std::vector<std::string>& seen,
    const std::unordered_map<std::string_view, std::vector<std::string>>& used,
    const Grants& grants) {
  std::vector<std::string_view> names(seen.begin(), seen.end());
  for (const auto& [name, globs] : grants) {
    if (!used.contains(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<PrincipalNode> nodes;
  nodes.reserve(names.size());
  for (std::string_view name : names) {
    PrincipalNode node;
    node.name = std::string(name);
    if (auto u = used.find(name); u != used.end()) node.used_targets = u->second;
    if (auto g = grants.find(node.name); g != grants.end()) {
      node.governed = true;
      node.granted_targets = g->second;
      for (const std::string& glob : g->second) {
        if (!anyMatch(glob, node.used_targets)) node.excess_grants.push_back(glob);
      }
      for (const std::string& target : node.used_targets) {
        if (!matchedByAny(target, g->second)) node.ungranted_used.push_back(target);
      }
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// assemble sorts the walk's state into the graph.
Graph assemble(const Work& w, const Grants& grants) {
  Graph g;
  std::vector<std::string> principals = setToSorted(w.principals);

  std::vector<TargetNode> targets;
  targets.reserve(w.targets.size());
  for (const WorkTarget& t : w.targets) {
    targets.push_back(TargetNode{.name = std::string(t.name),
                                 .kind = std::string(t.kind),
                                 .data_classes = setToSorted(t.classes),
                                 .allowed = t.allowed,
                                 .blocked = t.blocked,
                                 .open_exploits = setToSorted(t.exploits)});
  }
  std::sort(targets.begin(), targets.end(),
            [](const TargetNode& a, const TargetNode& b) { return a.name < b.name; });

  std::vector<const WorkEdge*> order;
  order.reserve(w.edges.size());
  for (const WorkEdge& e : w.edges) order.push_back(&e);
  std::sort(order.begin(), order.end(), [&w](const WorkEdge* a, const WorkEdge* b) {
    std::string_view ap = w.principals[a->principal], bp = w.principals[b->principal];
    if (ap != bp) return ap < bp;
    return w.targets[a->target].name < w.targets[b->target].name;
  });
  std::vector<Edge> edges;
  edges.reserve(order.size());
  // The edges of one principal come together, ascending by target: its used targets in order.
  std::unordered_map<std::string_view, std::vector<std::string>> used;
  for (const WorkEdge* e : order) {
    Edge out{.principal = std::string(w.principals[e->principal]),
             .target = std::string(w.targets[e->target].name),
             .kind = std::string(e->kind),
             .decisions = {},
             .data_classes = setToSorted(e->classes)};
    for (const auto& [decision, count] : e->decisions) out.decisions.emplace(decision, count);
    used[w.principals[e->principal]].push_back(out.target);
    edges.push_back(std::move(out));
  }

  g.principal_nodes = analyzePrincipals(principals, used, grants);
  if (!principals.empty()) g.principals = json::List<std::string>(std::move(principals));
  if (!targets.empty()) g.targets = json::List<TargetNode>(std::move(targets));
  if (!edges.empty()) g.edges = json::List<Edge>(std::move(edges));
  return g;
}

}  // namespace

bool pathMatch(std::string_view pattern, std::string_view name) {
  base::Result<bool> matched = policy::MatchGlob(pattern, name);
  return matched.has_value() && *matched;
}

Graph Build(const std::vector<events::Event>& events, const std::vector<OpenExploit>& exploits,
            const Grants& grants) {
  Work w;
  for (const events::Event& e : events) {
    if (e.principal.empty() || e.principal == "unauthenticated") continue;
    const std::uint32_t p = w.principal(e.principal);
    const std::uint32_t t = w.target(e.target, e.action_type);

    WorkEdge& edge = w.edge(p, t, e.action_type);
    auto d = std::find_if(edge.decisions.begin(), edge.decisions.end(),
                          [&e](const auto& entry) { return entry.first == e.decision; });
    if (d == edge.decisions.end()) {
      edge.decisions.emplace_back(e.decision, 1);
    } else {
      ++d->second;
    }
    mergeClasses(edge.classes, e.data_classes);

    WorkTarget& node = w.targets[t];
    mergeClasses(node.classes, e.data_classes);
    if (blocking(e.decision)) {
      ++node.blocked;
    } else {
      ++node.allowed;
    }
  }
  for (const OpenExploit& x : exploits) {
    if (x.Target.empty()) continue;
    const std::size_t known = w.targets.size();
    WorkTarget& node = w.targets[w.target(x.Target, {})];
    if (w.targets.size() > known) node.kind = "tool";  // a target no event named
    node.exploits.push_back(x.ID);
  }
  return assemble(w, grants);
}

AccessView Graph::AccessView() const {
  std::unordered_map<std::string_view, const std::vector<std::string>*> exploits_of;
  for (const TargetNode& t : targets) {
    if (!t.open_exploits.empty()) exploits_of.emplace(t.name, &t.open_exploits);
  }
  std::vector<IdentityAccess> records;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const Edge& e : edges) {
    auto [it, added] = index.try_emplace(e.principal, records.size());
    if (added) records.emplace_back().identity = e.principal;
    IdentityAccess& r = records[it->second];
    r.touched.push_back(e.target);
    mergeClasses(r.accessed, e.data_classes);
    for (const auto& [decision, count] : e.decisions) {
      if (count == 0) continue;
      if (std::find(r.exercised.begin(), r.exercised.end(), decision) == r.exercised.end()) {
        r.exercised.push_back(decision);
      }
      if (blocking(decision)) {
        r.blocked += count;
      } else {
        r.allowed += count;
      }
    }
    if (auto x = exploits_of.find(e.target); x != exploits_of.end()) {
      mergeClasses(r.open_exploits, *x->second);
    }
  }
  ::korvane::riskgraph::AccessView view;
  if (records.empty()) return view;
  for (IdentityAccess& r : records) {
    std::sort(r.touched.begin(), r.touched.end());
    std::sort(r.accessed.begin(), r.accessed.end());
    std::sort(r.exercised.begin(), r.exercised.end());
    std::sort(r.open_exploits.begin(), r.open_exploits.end());
  }
  std::sort(records.begin(), records.end(), [](const IdentityAccess& a, const IdentityAccess& b) {
    return a.identity < b.identity;
  });
  view.identities = json::List<IdentityAccess>(std::move(records));
  return view;
}

}  // namespace korvane::riskgraph
