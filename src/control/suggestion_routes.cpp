// The suggestion review routes: list the queue, approve a suggestion (a blocking rule placed first
// in the policy), reject it, and re-prove it (judge the recorded attack with and without the
// approved rule).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/api.h"
#include "control/suggestions.h"
#include "events/types.h"
#include "json/record.h"
#include "net/executor.h"
#include "net/server.h"
#include "policy/engine.h"
#include "policy/glob.h"
#include "policy/policy.h"
#include "policystore/store.h"

namespace korvane::control {

namespace {

// Approve and reject share this 409 text for an unknown id, a decided suggestion and an absent
// queue, so a caller can't tell the three apart.
constexpr std::string_view kNotPending = "suggestion not found or already decided";
constexpr std::string_view kEvidenceFailed = "failed to persist suggestion audit evidence";
constexpr std::string_view kExploitNotFound = "exploit not found";
constexpr std::string_view kWouldAllow =
    "suggested rule would allow actions; it cannot be approved";
constexpr std::string_view kMatchesEverything =
    "suggested rule matches every action; it cannot be approved";

constexpr std::string_view kNoteClosed =
    "Re-ran the recorded attack through the live gate — the action that used to go through is "
    "now blocked.";
constexpr std::string_view kNoteBlocked = "The action is blocked by the live policy.";
constexpr std::string_view kNoteOpen =
    "The live policy does not block this action; the exploit is not closed.";

// Ties a rule in the policy to the suggestion it came from: ruleFromSuggestion writes the prefix
// and reproveSuggestion searches for it. Changing it would cut off rules already stored in a
// policy, and their re-proof would then judge the same policy twice.
constexpr std::string_view kApprovedPrefix = "approved:";

// Request body of both approve and reject. The reason goes into the audit evidence and is handed
// to the queue with the decision.
struct decisionBody {
  std::string id;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &decisionBody::id),
                      json::Field("reason", &decisionBody::reason)};
  }
};

struct reproveBody {
  std::string id;
  static constexpr auto JsonFields() { return std::tuple{json::Field("id", &reproveBody::id)}; }
};

struct suggestionList {
  std::vector<Suggestion> suggestions;  // [] when empty
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("suggestions", &suggestionList::suggestions)};
  }
};

// The action as it was judged, after the defaults of actionFromSuggestion were filled in, so it
// can hold values the suggestion itself doesn't have.
struct judgedAction {
  std::string action_type;
  std::string target;
  std::vector<std::string> data_classes;
  std::string principal;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("action_type", &judgedAction::action_type),
                      json::Field("target", &judgedAction::target),
                      json::Field("data_classes", &judgedAction::data_classes, json::kOmitEmpty),
                      json::Field("principal", &judgedAction::principal)};
  }
};

// Here `before` is the verdict without the approved rule and `after` the verdict of the live
// policy. Both are computed at the time of the call; neither is a stored result from the past.
struct reproofResult {
  std::string exploit_id;
  judgedAction action;
  std::string before;
  std::string after;
  // True only when the approved rule makes the difference: the live policy denies and the policy
  // without the rule does not.
  bool closed = false;
  std::string note;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("exploit_id", &reproofResult::exploit_id),
                      json::Field("action", &reproofResult::action),
                      json::Field("before", &reproofResult::before),
                      json::Field("after", &reproofResult::after),
                      json::Field("closed", &reproofResult::closed),
                      json::Field("note", &reproofResult::note)};
  }
};

// Answer to a successful approval. An unset `reproof` drops its key from the JSON, which tells the
// client that the rule was committed but could not be re-proved.
struct approved {
  std::string applied_rule;
  std::optional<reproofResult> reproof;
  std::int64_t version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("applied_rule", &approved::applied_rule),
                      json::Field("reproof", &approved::reproof, json::kOmitEmpty),
                      json::Field("version", &approved::version)};
  }
};

struct rejected {
  std::string status;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("status", &rejected::status)};
  }
};

std::vector<std::string> items(const json::List<std::string>& l) { return l.items(); }

// The committed rule: the suggested match only, the suggestion's own owasp, a fixed reason.
policy::Rule ruleFromSuggestion(const Suggestion& s) {
  policy::Rule rule;
  // The id comes from the suggestion, not from the suggested rule: suggestion "s1" gives
  // "approved:s1". If the policy already holds a rule of that id, the store refuses the commit as
  // a duplicate.
  rule.id = std::string(kApprovedPrefix) + s.id;
  rule.description = "approved prober suggestion: " + s.title;
  rule.when.action_types = items(s.rule.when.action_types);
  rule.when.targets = items(s.rule.when.targets);
  rule.when.principals = items(s.rule.when.principals);
  rule.when.data_classes_any = items(s.rule.when.data_classes_any);
  // A suggestion that names no decision blocks. approvalRefusal relies on this when it lets an
  // empty decision through.
  rule.decision = s.rule.decision.empty() ? std::string(events::kDecisionDeny) : s.rule.decision;
  rule.reason = "blocked by approved suggestion (exploit " + s.id + ")";
  rule.owasp = items(s.owasp);
  return rule;
}

// Why a suggestion may not be approved, or nothing. Placed first, a rule that lets actions through
// ("allow", or "redact", which forwards them redacted) would bypass every deny rule after it, and
// one with an empty match would decide every action.
std::optional<std::string_view> approvalRefusal(const Suggestion& s) {
  // Only the two forwarding decisions are refused here. An empty one becomes a deny in
  // ruleFromSuggestion, and an unknown one such as "block" passes this check and is refused by the
  // store at commit, after the evidence was written.
  const std::string& decision = s.rule.decision;
  if (decision == events::kDecisionAllow || decision == events::kDecisionRedact) {
    return kWouldAllow;
  }
  const SuggestedWhen& when = s.rule.when;
  // One non-empty list is enough to narrow the match, so all four have to be empty for a refusal.
  // A list that is absent counts the same as one that is present but empty.
  if (when.action_types.empty() && when.targets.empty() && when.principals.empty() &&
      when.data_classes_any.empty()) {
    return kMatchesEverything;
  }
  return std::nullopt;
}

// The recorded attack as an action. A target taken from traffic is stored as a pattern matching
// exactly that name, so it is judged as the name it escapes.
policy::Action actionFromSuggestion(const Suggestion& s) {
  const SuggestedWhen& when = s.rule.when;
  policy::Action action;
  // An action has one type and one target, so only the first entry of each list is judged; further
  // entries play no part in the re-proof.
  action.type = !when.action_types.empty() ? when.action_types[0] : std::string("tool_call");
  action.target = !when.targets.empty() ? policy::UnescapeGlob(when.targets[0]) : std::string();
  // The rule's own principal goes first, because an approved rule limited to certain principals
  // would not match an action by someone else.
  if (!when.principals.empty()) {
    action.principal = when.principals[0];
  } else if (!s.principal.empty()) {
    action.principal = s.principal;
  } else {
    action.principal = "agent";
  }
  // Unlike the other lists this one is taken whole, since an action can carry several data
  // classes.
  action.data_classes = items(when.data_classes_any);
  return action;
}

// policyWithoutRule returns the policy text with every rule of id `rule_id` removed.
base::Result<std::string> policyWithoutRule(const std::string& yaml, const std::string& rule_id) {
  base::Result<policy::Policy> p = policy::DecodePolicy(yaml);
  if (!p) return std::unexpected(p.error());
  // If no rule has this id, nothing is erased and the result describes the same policy, so
  // `before` and `after` come out equal and nothing is reported as closed.
  std::erase_if(p->rules, [&](const policy::Rule& r) { return r.id == rule_id; });
  return policy::Encode(*p);
}

// reproveSuggestion judges the suggestion's action by the live policy and by the live policy
// without the suggestion's approved rule.
base::Result<reproofResult> reproveSuggestion(const policystore::Store& store,
                                              const Suggestion& s) {
  const policy::Action action = actionFromSuggestion(s);
  base::Result<policy::EnginePtr> after = store.CurrentEngine();
  if (!after) return std::unexpected(after.error());
  base::Result<std::string> without =
      policyWithoutRule(store.CurrentYAML(), std::string(kApprovedPrefix) + s.id);
  if (!without) return std::unexpected(without.error());
  base::Result<policy::EnginePtr> before = store.EngineForYAML(*without);
  if (!before) return std::unexpected(before.error());

  reproofResult r;
  r.exploit_id = s.id;
  r.action.action_type = action.type;
  r.action.target = action.target;
  r.action.data_classes = action.data_classes;
  r.action.principal = action.principal;
  r.before = (*before)->Evaluate(action).decision;
  r.after = (*after)->Evaluate(action).decision;
  // Worked cases, before and after: allow and deny gives closed; deny and deny gives not closed
  // with the "blocked" note, as another rule denies anyway; allow and escalate gives the "open"
  // note, because only a deny counts as blocking.
  const bool after_denies = r.after == events::kDecisionDeny;
  r.closed = after_denies && r.before != events::kDecisionDeny;
  r.note = std::string(r.closed ? kNoteClosed : after_denies ? kNoteBlocked : kNoteOpen);
  return r;
}

// The queue's copy of a suggestion that is still pending, or nothing.
std::optional<Suggestion> pendingSuggestion(const Deps& d, const std::string& id) {
  // Without a queue nothing is pending. Callers that get a suggestion back may therefore use
  // d.Queue without checking it again.
  if (!d.Queue) return std::nullopt;
  std::optional<Suggestion> s = d.Queue->Get(id);
  if (!s || s->status != kSuggestionPending) return std::nullopt;
  return s;
}

// One build of an approval from the text it starts from: the rule in front of the policy's
// rules, and the evidence of the version it is meant to become.
asio::awaitable<BuiltChange> buildApproval(api& a, net::ResponseWriter& w, const std::string& op,
                                           const Suggestion& s, const std::string& reason,
                                           std::int64_t version, std::string yaml) {
  // Works on the text handed in, not on the store's current text. When the commit is rebuilt after
  // another writer's change, this keeps that writer's rules in the result.
  base::Result<policy::Policy> p = policy::DecodePolicy(yaml);
  if (!p) {
    auto answer = api::writeError(w, 500, p.error().message());
    co_await std::move(answer);
    // `answered` tells the caller that the response is already written, so that no second answer
    // is sent and nothing is committed.
    co_return BuiltChange{.answered = true};
  }
  // The front position matters: behind an existing rule that allows the same action, the new deny
  // would not take effect.
  p->rules.insert(p->rules.begin(), ruleFromSuggestion(s));
  base::Result<std::string> text = policy::Encode(*p);
  if (!text) {
    auto answer = api::writeError(w, 500, text.error().message());
    co_await std::move(answer);
    co_return BuiltChange{.answered = true};
  }
  const std::string commit_reason = "approved suggested rule for exploit " + s.id + ": " + reason;
  policystore::VersionMeta record;
  // The version this change will get if no one else commits first: built from version 1, the
  // evidence names 2. A rebuild from version 2 writes a second record, naming 3.
  record.version = version + 1;
  record.reason = commit_reason;
  auto writing =
      a.audit(op, record, "suggestion approval requested (pre-activation) " + s.id + ": " + reason);
  // The evidence has to be stored before the commit can happen. A failed write stops the approval
  // with a 503, and a commit that fails later leaves its evidence in the log.
  base::Status written = co_await std::move(writing);
  if (!written) {
    auto answer = api::writeError(w, 503, kEvidenceFailed);
    co_await std::move(answer);
    co_return BuiltChange{.answered = true};
  }
  // Runs after the evidence is written and before the commit, which is the window where a test can
  // let another writer commit.
  if (api::approvalBuiltForTest) api::approvalBuiltForTest();
  BuiltChange change;
  change.yaml = std::move(*text);
  change.reason = commit_reason;
  co_return change;
}

}  // namespace

// Reads the queue without taking the mutation lock. Without a queue the answer is an empty list,
// not an error.
asio::awaitable<void> api::listSuggestions(net::ResponseWriter& w, net::Request&,
                                           const std::string&) {
  suggestionList list;
  if (d.Queue) list.suggestions = d.Queue->List();
  auto answer = writeJSON(w, 200, list);
  co_await std::move(answer);
}

// Turns a pending suggestion into the first rule of the policy. The order is fixed: check,
// evidence, commit, decision in the queue, re-proof. A failure up to the commit leaves the
// suggestion pending, so the operator can try again.
asio::awaitable<void> api::approve(net::ResponseWriter& w, net::Request& r, const std::string& op) {
  decisionBody body;
  auto decoding = decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  // A failed decode has already sent its error answer, so the handler just ends.
  if (!decoded) co_return;

  // Held until the handler returns, so the pending check, the commit and the decision are one step
  // for other approvals and rejections. Of two approvals sent at once, the second waits here and
  // then finds the suggestion decided.
  auto locking = mutation.Lock();
  AsyncMutex::Guard guard = co_await std::move(locking);

  std::optional<Suggestion> s = pendingSuggestion(d, body.id);
  if (!s) {
    auto answer = writeError(w, 409, kNotPending);
    co_await std::move(answer);
    co_return;
  }
  // Checked before the builder runs, so a refused rule leaves neither evidence nor a new version.
  if (std::optional<std::string_view> refusal = approvalRefusal(*s)) {
    auto answer = writeError(w, 400, *refusal);
    co_await std::move(answer);
    co_return;
  }

  // May run more than once, each time with the version and text to start from. The captured
  // references stay valid because commitRebuilt is awaited in this same coroutine frame.
  ChangeBuilder build = [this, &w, &op, &s, &body](std::int64_t version, std::string yaml) {
    return buildApproval(*this, w, op, *s, body.reason, version, std::move(yaml));
  };
  auto committing = commitRebuilt(w, op, std::move(build));
  base::Result<std::optional<policystore::VersionMeta>> committed = co_await std::move(committing);
  // Three outcomes: an error is the store's refusal and becomes a 400, an empty optional means the
  // response is already sent, and a value is the committed version.
  if (!committed) {
    auto answer = writeError(w, 400, committed.error().message());
    co_await std::move(answer);
    co_return;
  }
  if (!*committed) co_return;  // answered already
  const std::int64_t version = (*committed)->version;

  // Comes after the commit, so that a refused commit can't leave a suggestion marked approved with
  // no rule behind it.
  d.Queue->Decide(s->id, kSuggestionApproved, op, body.reason, d.Now());

  approved answer;
  // This is the suggested rule's id, not the id in the policy: rule "sig-s1" is reported as
  // "sig:sig-s1" but stored as "approved:s1".
  answer.applied_rule = "sig:" + s->rule.id;
  answer.version = version;
  // Judged after the commit returned: the committed policy, or a later one. Building two engines
  // is CPU work of the policy's size: off the I/O threads.
  auto proving = net::Offload([store = d.Store, &s] { return reproveSuggestion(*store, *s); });
  base::Result<reproofResult> reproof = co_await std::move(proving);
  // A failed re-proof doesn't fail the request: the rule is committed by now, and an error status
  // would suggest that it is not.
  if (reproof) answer.reproof = std::move(*reproof);
  auto writing = writeJSON(w, 200, answer);
  co_await std::move(writing);
}

// Records the operator's refusal and leaves the policy alone. As in approve, the evidence is
// written before the queue changes.
asio::awaitable<void> api::reject(net::ResponseWriter& w, net::Request& r, const std::string& op) {
  decisionBody body;
  auto decoding = decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  if (!decoded) co_return;

  auto locking = mutation.Lock();
  AsyncMutex::Guard guard = co_await std::move(locking);

  if (!pendingSuggestion(d, body.id)) {
    auto answer = writeError(w, 409, kNotPending);
    co_await std::move(answer);
    co_return;
  }
  policystore::VersionMeta record;
  // The current version, not the next one, because a rejection creates no policy version.
  record.version = d.Store->CurrentVersion();
  record.reason = body.reason;
  auto writing = audit(
      op, record, "suggestion rejection requested (pre-decision) " + body.id + ": " + body.reason);
  base::Status written = co_await std::move(writing);
  if (!written) {
    auto answer = writeError(w, 503, kEvidenceFailed);
    co_await std::move(answer);
    co_return;
  }
  // The queue has the last word: if it refuses the decision now, the client gets the same 409 as
  // above, though the evidence is already recorded.
  if (!d.Queue->Decide(body.id, kSuggestionRejected, op, body.reason, d.Now())) {
    auto answer = writeError(w, 409, kNotPending);
    co_await std::move(answer);
    co_return;
  }
  auto answer = writeJSON(w, 200, rejected{std::string(kSuggestionRejected)});
  co_await std::move(answer);
}

// Changes nothing, so it takes no lock and writes no evidence. It accepts a suggestion of any
// status, including one never approved.
asio::awaitable<void> api::reprove(net::ResponseWriter& w, net::Request& r, const std::string&) {
  reproveBody body;
  auto decoding = decode(w, r, body);
  const bool decoded = co_await std::move(decoding);
  if (!decoded) co_return;

  std::optional<Suggestion> s = d.Queue ? d.Queue->Get(body.id) : std::nullopt;
  if (!s) {
    auto answer = writeError(w, 404, kExploitNotFound);
    co_await std::move(answer);
    co_return;
  }
  // The task borrows `s` from this frame, which stays alive because the coroutine waits for the
  // result on the next line.
  auto proving = net::Offload([store = d.Store, &s] { return reproveSuggestion(*store, *s); });
  base::Result<reproofResult> reproof = co_await std::move(proving);
  if (!reproof) {
    auto answer = writeError(w, 500, reproof.error().message());
    co_await std::move(answer);
    co_return;
  }
  auto answer = writeJSON(w, 200, *reproof);
  co_await std::move(answer);
}

}  // namespace korvane::control
