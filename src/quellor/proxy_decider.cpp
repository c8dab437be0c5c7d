// proxy_decider.cpp: the forward proxy's connection decider. Every connection the proxy is about
// to make is a "tool_call" on its destination: guarded, evaluated, recorded and, when allowed,
// marked in the session's taint state, like any other action of the data plane.
#include <string>
#include <utility>

#include "events/types.h"
#include "net/url.h"
#include "netguard/netguard.h"
#include "quellor/evaluate.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"
#include "quellor/reply.h"
#include "urlrep/urlrep.h"

namespace korvane::quellor {

namespace {

constexpr std::string_view kRecordFailed =
    "fail-closed: connection could not be recorded to the audit log";

// connectionTarget is the host, or the host, ":" and the port when the port is not 0. An IPv6
// host is written without brackets.
std::string connectionTarget(const proxyd::Request& r) {
  if (r.Port == 0) return r.Host;
  return r.Host + ":" + std::to_string(r.Port);
}

// reputationURL is the URL looked up for reputation: the request's URL when it reads as a URL
// with a scheme (a tunnel's "name:443" does, "10.0.0.1:443" and "[::1]:443" do not), else one
// made of the scheme and the host.
std::string reputationURL(const proxyd::Request& r) {
  base::Result<net::Url> u = net::Parse(r.URL);
  if (u && !u->scheme.empty()) return r.URL;
  return r.Scheme + "://" + r.Host + "/";
}

policy::Attributes proxyAttributes(const Quellor& q, const proxyd::Request& r) {
  policy::Attributes attrs;
  attrs["egress.url_host"] = r.Host;
  attrs["url.scheme"] = r.Scheme;
  attrs["proxy.method"] = r.Method;
  std::shared_ptr<const urlrep::Store> store = q.currentURLReputation();
  urlrep::Verdict v = urlrep::Lookup(store.get(), reputationURL(r));
  attrs["url.reputation"] = v.Category;
  if (v.Listed) {
    attrs["url.reputation_source"] = v.Source;
    attrs["url.reputation_snapshot"] = v.SnapshotID;
  }
  return attrs;
}

// proxyEvent starts the event of one connection; the decision fields are the caller's.
events::Event proxyEvent(const Quellor& q, const std::string& target, base::Time start,
                         const proxyd::Request& r) {
  events::Event ev = newRecordedEvent(q, start);
  ev.action_type = std::string(events::kActionToolCall);
  ev.session_id = r.Session;
  ev.tenant_id = q.tenantFor();
  ev.principal = r.Principal;
  ev.target = target;
  ev.request_summary = r.Method + " " + target + " [proxy]";
  // A clock that did not move still took some time: at least 1 µs.
  const base::Duration took = q.cfg().now().Sub(start);
  const std::int64_t micros = took.Nanoseconds() <= 0 ? 1 : took.Microseconds();
  ev.latency_ms = static_cast<double>(micros) / 1000.0;
  ev.mode = "enforce";
  return ev;
}

class decider final : public proxyd::Decider {
 public:
  explicit decider(std::shared_ptr<const Quellor> q) : q_(std::move(q)) {}
  proxyd::Decision AuthorizeConnection(const net::Cancellation& ctx,
                                       const proxyd::Request& request) override {
    return q_->AuthorizeConnection(ctx, request);
  }

 private:
  std::shared_ptr<const Quellor> q_;
};

}  // namespace

proxyd::Decision Quellor::AuthorizeConnection(const net::Cancellation& /*ctx*/,
                                              const proxyd::Request& r) const {
  const base::Time start = cfg_.now();
  const std::string target = connectionTarget(r);

  netguard::Attempt attempt{r.Host, r.IP, r.Port, r.Scheme, ""};
  netguard::Verdict guard = netguard::Check(attempt, cfg_.AllowInternalEgress);
  if (guard.Blocked) {
    events::Event ev = proxyEvent(*this, target, start, r);
    ev.decision = std::string(events::kDecisionDeny);
    ev.decision_reason = "network guard: " + guard.Reason;
    ev.policy_id = "netguard";
    ev.rule_id = guard.Rule;
    ev.fail_closed = true;
    base::Status recorded = recordEvent(*this, ev);
    (void)recorded;  // refused either way
    return proxyd::Decision{false, "network guard: " + guard.Reason, guard.Rule};
  }

  trifecta::State tri = trifecta::Evaluate(cfg_.Trifecta.get(), r.Principal, r.Session);
  signals sig = scanSignals(*this, r.URL, proxyAttributes(*this, r), std::move(tri), false);
  policy::EnginePtr eng = currentEngine();
  policy::Result res =
      policy::Evaluate(eng, action(sig, std::string(events::kActionToolCall), target, r.Principal));

  events::Event ev = proxyEvent(*this, target, start, r);
  stamp(sig, ev);
  ev.decision = res.decision;
  ev.decision_reason = "proxy: " + res.reason;
  ev.policy_id = res.policy_id;
  ev.rule_id = res.rule_id;
  if (!res.owasp_categories.empty()) ev.owasp_categories = res.owasp_categories;
  ev.fail_closed = res.fail_closed;
  base::Status recorded = recordEvent(*this, ev);
  if (!recorded && !policy::FailOpen(eng)) {
    return proxyd::Decision{false, std::string(kRecordFailed), res.rule_id};
  }

  const bool allowed =
      res.decision == events::kDecisionAllow || res.decision == events::kDecisionRedact;
  if (allowed) {
    trifecta::Mark(cfg_.Trifecta.get(),
                   trifectaSignals(sig, r.Principal, r.Session,
                                   std::string(events::kActionToolCall), target));
  }
  return proxyd::Decision{allowed, res.reason, res.rule_id};
}

std::shared_ptr<proxyd::Authenticator> Quellor::ProxyAuthenticator(ProxyVerify verify) {
  return std::make_shared<proxyd::AuthenticatorFunc>(
      [verify = std::move(verify)](std::string session,
                                   std::string credential) -> boost::asio::awaitable<proxyd::AuthResult> {
        if (session.empty() || credential.empty() || !verify) co_return proxyd::AuthResult{};
        std::pair<std::string, bool> checked = co_await verify(std::move(credential));
        if (!checked.second || checked.first.empty()) co_return proxyd::AuthResult{};
        co_return proxyd::AuthResult{std::move(checked.first), std::move(session), true};
      });
}

std::shared_ptr<proxyd::Decider> Quellor::ProxyDecider(std::shared_ptr<const Quellor> q) {
  return std::make_shared<decider>(std::move(q));
}

}  // namespace korvane::quellor
