// The counters are gathered over views into the events and turned into the report's maps once at
// the end: a ring holds up to 2000 events but only a handful of distinct decisions, action types,
// rule ids and categories, so per-event work stays a few comparisons with no allocation.
#include "compliance/compliance.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::compliance {

namespace {

// A counter keyed by text, in first-seen order.
class Tally {
 public:
  // Linear scan over the keys seen so far, so a call costs as much as there are distinct keys. The
  // match is exact, and the empty string is a key like any other: an event without a decision is
  // counted under "".
  void Add(std::string_view key) {
    for (auto& [k, n] : counts_) {
      if (k == key) {
        ++n;
        return;
      }
    }
    // Keeps the view, not a copy, so the text behind `key` must outlive the tally.
    counts_.emplace_back(key, 1);
  }
  // Copies each key into an owned string, so the result stays valid after the events are gone. The
  // map sorts by key, which removes the first-seen order from the report.
  std::map<std::string, std::int64_t> ToMap() const {
    std::map<std::string, std::int64_t> out;
    for (const auto& [k, n] : counts_) out.emplace(std::string(k), n);
    return out;
  }
  // A key never added reads as 0, so callers can sum keys without checking that they occurred.
  std::int64_t Get(std::string_view key) const {
    for (const auto& [k, n] : counts_) {
      if (k == key) return n;
    }
    return 0;
  }

 private:
  // Each key appears once with a count of at least 1; Add keeps this by appending only after its
  // scan found no match.
  std::vector<std::pair<std::string_view, std::int64_t>> counts_;
};

// Exact, case-sensitive match. Both egress counters in Generate go through this one test, so
// enforced and would-be blocks cover the same action types.
bool egress(std::string_view action_type) {
  return action_type == "tool_call" || action_type == "mcp_call" || action_type == "navigate";
}

// Widens [start, end] to take in `t`; a zero start counts as not yet set.
void widen(base::Time& start, base::Time& end, const base::Time& t) {
  // The zero check is needed because an unset start is the zero time, which ordinary timestamps
  // are never before. Times 5, 1, 9 give start 5, then 1, then 1. The two ifs are independent,
  // since the first time seen sets both ends.
  if (start.IsZero() || t.Before(start)) start = t;
  // The end needs no zero check: an ordinary timestamp is after the zero time and replaces it.
  if (t.After(end)) end = t;
}

// The sample at index q*(n-1), truncated toward zero, of the ascending samples.
double percentile(const std::vector<double>& sorted, double q) {
  // `sorted` must not be empty, or the unsigned size() - 1 wraps around. For q below 1 the index
  // stays in range: 100 samples and q = 0.95 give 94.05, so element 94, the 95th smallest. The
  // result is a real sample, never an interpolated value.
  const double index = q * static_cast<double>(sorted.size() - 1);
  return sorted[static_cast<std::size_t>(index)];
}

// Reads counters out of the report itself, so Generate may call it only after its event loop has
// finished and the open exploits are set.
std::int64_t evidenceCount(std::string_view id, const Report& r, const Tally& decisions) {
  if (id == "KOR-1") return r.event_count;
  if (id == "KOR-2") {
    // An event has one decision, so none is counted twice here. Observe-mode events count too.
    return decisions.Get("deny") + decisions.Get("redact") + decisions.Get("escalate");
  }
  // The two counters can overlap: one denied tool_call outside observe mode that also carries
  // redactions adds 2.
  if (id == "KOR-3") return r.redacted_actions + r.blocked_egress;
  if (id == "KOR-4") return r.authenticated_actions;
  if (id == "KOR-5") return r.fail_closed_count;
  if (id == "KOR-6") return r.escalated_actions;
  if (id == "KOR-7") return static_cast<std::int64_t>(r.open_exploits.size());
  return 0;  // KOR-8 to KOR-11 have no counting rule
}

}  // namespace

const std::vector<Control>& Controls() {
  // Built on the first call and shared from then on, so the returned reference stays valid. The
  // ids must match the strings tested in evidenceCount; a row without a branch there gets a count
  // of 0. The order here is the order of the findings.
  static const std::vector<Control> controls = {
      {"KOR-1", "Inline observation of every agent action", "Repudiation & Untraceability",
       "MEASURE / MANAGE (continuous logging & traceability)",
       "Record-keeping & automatic logging of high-risk AI activity",
       "Operational logging & monitoring of the AI system",
       "Every model/tool/MCP/retrieval action is captured as a structured, hashed event."},
      {"KOR-2", "Deterministic least-privilege enforcement (allow/deny/redact)",
       "Tool Misuse & Excessive Agency", "MANAGE (risk treatment via enforced controls)",
       "Technical risk-management measures for high-risk AI",
       "AI risk controls & operational planning",
       "Deny/redact decisions on tool calls, each tied to an auditable policy rule."},
      {"KOR-3", "Sensitive-data egress prevention (PII)", "Sensitive Information Disclosure",
       "MEASURE / MANAGE (data-leak detection & prevention)",
       "Data governance & protection measures", "Data quality & protection in the AIMS",
       "Deterministic detectors classify PII; egress to external tools is denied/redacted "
       "inline."},
      {"KOR-4", "Proven, authenticated principal (no spoofing)",
       "Identity Spoofing & Impersonation", "GOVERN (access control & accountability)",
       "Access control supporting human oversight",
       "Identity & access management for the AI system",
       "Every action is attributed to a cryptographically/identity-proven principal."},
      {"KOR-5", "Fail-closed enforcement", "Intent Breaking & Goal Manipulation",
       "MANAGE (safe failure modes)", "Robustness & fail-safe behavior",
       "Resilience of AI controls",
       "Unevaluable or unrecordable actions are denied rather than forwarded."},
      {"KOR-6", "Human-in-the-loop escalation path", "Overwhelming Human-in-the-Loop",
       "GOVERN (human oversight)", "Human oversight of high-risk AI",
       "Defined human responsibilities in the AIMS",
       "Policy can route actions to escalate-to-human; recorded distinctly in the log."},
      {"KOR-7", "Continuous adversarial probing with reproducible exploits",
       "Memory Poisoning / Prompt Injection (proactive testing)",
       "MEASURE (red-teaming & ongoing assessment)", "Post-market monitoring & testing",
       "Continual improvement & evaluation of the AIMS",
       "The prober produces verified, replayable exploit artifacts and suggested mitigations."},
      {"KOR-8", "Prompt-injection detection over untrusted content",
       "Prompt Injection (direct & indirect)",
       "MEASURE (input integrity & adversarial robustness)",
       "Accuracy, robustness & cybersecurity of high-risk AI",
       "AI system input controls & threat treatment",
       "Retrieved content is scored deterministically after normalization (encoding, "
       "zero-width, homoglyph, hidden markup); the score and matched categories are recorded "
       "per event. MEASURED: 1.9% recall at 0.0% false positives against "
       "deepset/prompt-injections (ADR-0047) \u2014 English-only rules aimed at mechanical "
       "evasion, not conversational paraphrase. Supporting evidence only; KOR-9 is the "
       "enforceable control."},
      {"KOR-9", "Session-scoped taint tracking (lethal trifecta)",
       "Sensitive Information Disclosure via Prompt Injection",
       "MANAGE (contextual risk treatment across a session)",
       "Technical risk-management measures for high-risk AI",
       "AI risk controls responsive to operational context",
       "A session that has accessed private data and ingested untrusted content is recorded as "
       "armed; outbound calls to unapproved destinations are denied or held on the FIRST "
       "attempt, with the marked legs on the event."},
      {"KOR-10", "Pre-navigation destination control for web-browsing agents",
       "Tool Misuse & Unsafe Resource Access",
       "MANAGE (egress control & third-party resource risk)",
       "Cybersecurity measures & third-party resource governance",
       "Third-party & supply-relationship controls in the AIMS",
       "Navigation is authorized before the fetch against a pinned, content-addressed "
       "threat-intelligence snapshot; an unlisted URL is recorded as unknown, never as safe."},
      {"KOR-11", "Measured adversarial evaluation with a deploy gate",
       "Prompt Injection (ongoing assurance)", "MEASURE (repeatable evaluation & metrics)",
       "Post-market monitoring, testing & performance logging",
       "Performance evaluation & continual improvement",
       "Attack corpora are replayed against the running control plane; true- and "
       "false-positive rates are reported together per source, and a regression fails the "
       "gate. Benign cases are required for a valid score."},
  };
  return controls;
}

// Works in one pass over the events that fills the scalar counters, tallies, samples and sessions,
// then derives maps, percentiles and session totals, and last the findings, which depend on the
// counters before them.
Report Generate(const std::vector<events::Event>& events,
                const std::vector<OpenExploit>& open_exploits) {
  Report r;
  r.generated_from = std::string(kGeneratedFrom);
  r.event_count = static_cast<std::int64_t>(events.size());
  // With no exploits the list stays null and is written as JSON null.
  if (!open_exploits.empty()) r.open_exploits = json::List<OpenExploit>(open_exploits);

  Tally decisions, actions, owasp, by_rule;
  std::vector<double> samples;
  // Ids are views into the events as well. An entry means the session was seen, and its value
  // whether any of its events was armed.
  std::unordered_map<std::string_view, bool> sessions;  // id -> armed
  for (const events::Event& e : events) {
    widen(r.period_start, r.period_end, e.timestamp);
    decisions.Add(e.decision);
    actions.Add(e.action_type);
    if (e.fail_closed) ++r.fail_closed_count;
    const bool is_egress = egress(e.action_type);
    // Observe mode is tested first, so an observed event never counts as blocked, even with
    // decision "deny". A "deny" on mcp_call with would_be "deny" adds to observe_actions and
    // would_block_egress and leaves blocked_egress alone.
    if (e.mode == "observe") {
      ++r.observe_actions;
      if (e.would_be == "deny" && is_egress) ++r.would_block_egress;
    } else if (e.decision == "deny" && is_egress) {
      ++r.blocked_egress;
    }
    if (!e.redactions.empty()) ++r.redacted_actions;
    // An empty principal matches neither branch, so the two counters need not add up to
    // event_count.
    if (e.principal == "unauthenticated") {
      ++r.unauthenticated_rejects;
    } else if (!e.principal.empty()) {
      ++r.authenticated_actions;
    }
    if (e.escalated) ++r.escalated_actions;
    // Zero and negative latencies are no samples. A NaN fails this test too, which keeps it out of
    // the sort below. The window widens only here, so it describes exactly the sampled events.
    if (e.latency_ms > 0) {
      samples.push_back(e.latency_ms);
      widen(r.latency_window_start, r.latency_window_end, e.timestamp);
    }
    // Neither mode nor action type matters here, so the per-rule counts need not add up to
    // blocked_egress.
    if (e.decision == "deny" && !e.rule_id.empty()) by_rule.Add(e.rule_id);
    if (!e.session_id.empty()) {
      // The lookup inserts false for a new id, so a session that never arms is still counted as
      // seen.
      bool& armed = sessions[e.session_id];
      // Armed is sticky: a later unarmed event does not clear it.
      armed = armed || e.trifecta_armed;
    }
    for (const std::string& category : e.owasp_categories) owasp.Add(category);
  }

  r.decision_totals = decisions.ToMap();
  r.action_totals = actions.ToMap();
  r.owasp_observed = owasp.ToMap();
  r.blocked_by_rule = by_rule.ToMap();
  // percentile needs at least one sample. Without any, the three values stay 0 and are left out of
  // the JSON.
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    r.latency_p50_ms = percentile(samples, 0.5);
    r.latency_p95_ms = percentile(samples, 0.95);
    r.latency_p99_ms = percentile(samples, 0.99);
    r.latency_samples = static_cast<std::int64_t>(samples.size());
  }
  r.sessions_seen = static_cast<std::int64_t>(sessions.size());
  // The map's iteration order is unspecified, but a sum does not depend on it.
  for (const auto& [id, armed] : sessions) r.sessions_armed += armed ? 1 : 0;

  r.control_findings.reserve(Controls().size());
  for (const Control& c : Controls()) {
    const std::int64_t count = evidenceCount(c.ID, r, decisions);
    // The control is copied, so the report owns its text apart from the shared table. A single
    // piece of evidence is enough for the observed status.
    r.control_findings.push_back(ControlFinding{
        .control = c,
        .evidence_count = count,
        .status = std::string(count >= 1 ? kActivityObserved : kNoActivityObserved)});
  }
  return r;
}

}  // namespace korvane::compliance
