// internal.h: the records the data plane's own files share (not for other packages): the per-route
// `surface`, the `gateCtx` that travels with a request to its response and stream gates, the
// `parsed` action of a request body, the detector `signals` and the `requestEvaluation` of one
// action; the deny-all authenticator and the two header sets forwarding applies.
#ifndef KORVANE_QUELLOR_INTERNAL_H_
#define KORVANE_QUELLOR_INTERNAL_H_

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "canary/canary.h"
#include "events/event.h"
#include "events/types.h"
#include "injection/injection.h"
#include "net/client.h"
#include "net/header.h"
#include "net/server.h"
#include "netguard/netguard.h"
#include "policy/engine.h"
#include "policy/manifest.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {

// parsed is the action extracted from one request body.
struct parsed {
  events::ActionType actionType;  // what the agent does
  std::string target;             // what it does it to; never empty
  // The text that is scrubbed, scanned, summarised, and read for a tool call's destinations.
  std::string scanText;
  // Attributes for the policy's `attributes` predicates and the taint tracker; empty when none.
  policy::Attributes attributes;
  bool ok = false;     // the body was usable
  std::string reason;  // why it was not; empty when ok
  // The scan text is JSON text (a whole body, the raw `arguments` or `params`) or holds JSON
  // encodings of Anthropic content, whose string escapes the detectors must see decoded.
  bool scanIsJSON = false;
  // Egress verdict for the URL of a browser request; the zero verdict elsewhere.
  netguard::Verdict guard;
};

// signals are the detector results for one text.
struct signals {
  std::vector<std::string> classes;  // sorted data classes ("pii.email", "canary.leak", ...)
  double ood = 0;                    // out-of-distribution score
  injection::Result inj;             // zero when the scan is disabled
  policy::Attributes attrs;          // the parsed request's attributes; empty when none
  trifecta::State tri;               // the session's taint before this action
  std::vector<canary::Hit> canaries;  // canary tokens of the tenant found in the text
};

// approvedCall is an action that a rule held and a human approved: the action as it was
// evaluated and the id of the rule that held it ("<default>" for the policy's default). Its
// answer is judged with EvaluateApprovedAnswer, so the approval is not undone by the rules that
// spoke about the call itself.
struct approvedCall {
  policy::Action action;
  std::string rule;
};

// requestEvaluation is one evaluated action: its signals, the final result, the event to record,
// the body to forward, whether the denial must not be relaxed by a fail-open policy, and the
// approved hold when a human approved it.
struct requestEvaluation {
  signals sig;
  policy::Result res;
  events::Event ev;
  // The redacted body on "redact"; absent otherwise, when the body goes on as received (the
  // caller holds it, so it is not copied here).
  std::optional<std::string> forwardBody;
  bool hardDeny = false;    // network guard or manifest denial
  std::shared_ptr<const approvedCall> approved;  // absent unless an approver allowed it
};

// gateCtx is what a response or stream gate knows of its request; passed by value.
struct gateCtx {
  std::string principal;
  std::string traceID;
  std::string sessionID;
  std::string tenantID;
  // The request's signals; absent when it went on unevaluated (fail-open of an unparseable body).
  std::shared_ptr<const signals> sig;
  // The session's taint, read from the tracker by every gate before it evaluates (the request's
  // own reading is in `sig`).
  trifecta::State tri;
  std::string target;   // the request event's target, set by forwarding
  // Engine and manifest policy loaded when the request started; a gate without an engine takes
  // the current one.
  policy::EnginePtr eng;
  std::shared_ptr<const policy::ManifestPolicy> mp;
  // JSON-RPC request id (its raw JSON text) to the target of that request.
  std::map<std::string, std::string, std::less<>> mcpTargets;
  // The forwarded body was a batch: mcpTargets is the table of its ids even when it is empty (a
  // batch of notifications only), so every id an answer carries is checked against it. Otherwise
  // an empty mcpTargets means no ids were forwarded and the answer's ids are not checked.
  bool mcpBatch = false;
  bool mcpNoResponse = false;  // the forwarded JSON-RPC message was a notification
  // The forwarded action when a human approved its hold; for a batch, the approved members by
  // their raw id instead. Their answers are judged as answers to approved calls.
  std::shared_ptr<const approvedCall> approved;
  std::map<std::string, std::shared_ptr<const approvedCall>, std::less<>> mcpApproved;
};

// blocker writes a refusal: (response, status, event, request body).
using blocker = std::function<boost::asio::awaitable<void>(
    net::ResponseWriter& response, int status, const events::Event& event, std::string_view body)>;
// responseGate turns an upstream answer body into the body to send to the agent. The context is
// handed over by reference to an rvalue so that only the gate's own coroutine moves it into its
// frame: through a by-value parameter each layer of the std::function moved it once more. A gate
// may do its work when it is called rather than when its awaitable is awaited (the model gate
// does for a small answer), so the caller awaits it at once.
using responseGate =
    std::function<boost::asio::awaitable<std::string>(std::string body, gateCtx&& ctx)>;
// credentialResolver finds a vault credential for an allowed action: (value, found).
using credentialResolver = std::function<std::pair<std::string, bool>(const parsed& action)>;

// The formats of the two model routes (`surface::format`).
inline constexpr std::string_view kFormatOpenAI = "openai";
inline constexpr std::string_view kFormatAnthropic = "anthropic";

// surface is one data-plane route, built once by the route table and never changed.
struct surface {
  std::function<parsed(std::string_view body)> parse;
  blocker block;
  std::string upstream;  // base URL the route forwards to; empty for decision-only routes
  std::string kind;      // "model", "mcp", "memory", "hook" or "browser"; keys UpstreamCredentials
  bool model = false;    // one of the two model routes
  responseGate respGate;  // absent on routes whose answers pass unchanged
  std::string format;    // "openai" or "anthropic" on the model routes, else empty
  bool mcpRPC = false;   // the JSON-RPC MCP route
  bool decisionOnly = false;  // nothing is forwarded; an allowed action gets the decision reply
  bool postFetch = false;     // reports content already fetched: a denial still marks exposure
  bool delegateEscalation = false;  // "escalate" goes back to the caller instead of being held
  credentialResolver resolveCredential;  // may be absent
};

// denyAllAuth is the authenticator used when none is configured: it refuses every request with
// auth::ErrUnauthenticated and reports the mode "deny-all".
class denyAllAuth final : public auth::Authenticator {
 public:
  boost::asio::awaitable<base::Result<auth::Identity>> Authenticate(
      const net::Request& request) override;
  auth::Mode Mode() const override { return auth::Mode("deny-all"); }
};

// HeaderSet is a fixed set of header names held in canonical form, so a name matches whatever the
// case it arrives in.
class HeaderSet {
 public:
  HeaderSet(std::initializer_list<std::string_view> names);
  // Has tells whether `name` canonicalises to one of the set's names. The names are all tokens,
  // and canonicalising changes nothing but the case of a token's letters (and nothing of a name
  // that is not a token), so that is a match without regard to ASCII case, made without building
  // the canonical key.
  // A name known to be canonical (one of a Header's own) is matched exactly.
  bool Has(net::HeaderName name) const;
  std::size_t Size() const { return names_.size(); }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

 private:
  // ASCII case-insensitive order; on canonical names the same order as their bytes'.
  struct FoldLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  std::set<std::string, FoldLess> names_;
  // The names again, by length: a lookup compares a name only with the few of its own length,
  // which costs far less than the set's walk of ordered comparisons (it runs for every field of
  // every forwarded request and answer).
  static constexpr std::size_t kIndexedLength = 32;
  std::array<std::vector<std::string_view>, kIndexedLength> by_length_;
};

// Headers never copied from an upstream answer to the agent.
extern const HeaderSet hopHeaders;
// Request headers copied from the agent's request to the upstream request ("Mcp-Protocol-Version"
// among them: MCP clients send it on every request after the handshake, and without it a server
// falls back to an older protocol version).
extern const HeaderSet forwardHeaderAllowlist;

// DefaultClientOptions are the options of the upstream client New makes when Config has none.
net::ClientOptions DefaultClientOptions();

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_INTERNAL_H_
