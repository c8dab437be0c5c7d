/*
 * Holds escalated actions until something settles them, and serves the HTTP routes through which
 * approvers list and decide them. Await puts a record in the table, arms a timer and a
 * cancellation callback, then sleeps; the timer, the callback and Resolve compete through Settle,
 * where the first one wins, removes the record and wakes the sleeper. The HTTP handlers
 * authenticate first, validate the request next, and only then call List or Resolve. The manager's
 * mutex guards the table and each record's settlement state, and it is released before a waiter is
 * woken.
 */
#include "escalation/escalation.h"

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth.h"
#include "base/ids.h"
#include "json/document.h"
#include "json/writer.h"
#include "net/router.h"

namespace korvane::escalation {

namespace asio = boost::asio;

// A held action. `resolved`, `result` and `wake` are guarded by the manager's mutex.
struct Manager::Pending {
  // The id, meta and created_at are filled in before the record enters the table and do not change
  // afterwards, which is why Await may read the id without the lock.
  std::string id;
  Meta meta;
  base::Time created_at;
  bool resolved = false;
  Outcome result;
  // The waiter's resumption, parked here while it sleeps; taken out by the settlement.
  std::move_only_function<void()> wake;
};

Manager::Manager(base::Duration timeout, IDGenerator new_id, Clock now)
    : timeout_(timeout),
      new_id_(new_id ? std::move(new_id) : IDGenerator(base::NewID)),
      now_(now ? std::move(now) : Clock(base::Now)) {}

std::shared_ptr<Manager> NewManager(base::Duration timeout, Manager::IDGenerator new_id,
                                    Manager::Clock now) {
  // The constructor is private, so make_shared cannot reach it and this friend calls new itself.
  // Shared ownership is required from the start because Await and AdminHandler call
  // shared_from_this.
  return std::shared_ptr<Manager>(new Manager(timeout, std::move(new_id), std::move(now)));
}

bool Manager::Settle(const std::shared_ptr<Pending>& p, Outcome outcome) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (p->resolved) return false;
    p->resolved = true;
    p->result = std::move(outcome);
    auto it = pending_.find(p->id);
    // The pointer comparison matters if the id generator ever repeats an id: a later hold then
    // replaces the earlier one in the table, and settling the earlier one must not remove its
    // successor.
    if (it != pending_.end() && it->second == p) pending_.erase(it);
    wake = std::move(p->wake);
  }
  // Empty when the settlement came before the waiter parked itself; WaitSettled then finds the
  // resolved flag instead. Calling it outside the lock keeps foreign code from running under the
  // mutex.
  if (wake) wake();
  return true;
}

asio::awaitable<void> Manager::WaitSettled(const std::shared_ptr<Pending>& p) {
  // The completion is parked in the record under the lock, so a settlement on any thread either
  // finds it there and posts it, or happened before and is seen here.
  auto initiate = [this, p](auto handler) {
    std::unique_lock lock(mu_);
    if (p->resolved) {
      lock.unlock();
      // Posting, rather than calling the handler here, lets the coroutine finish suspending before
      // it is resumed.
      asio::post(std::move(handler));
      return;
    }
    // The wrapper only posts, so the coroutine resumes through its own executor and not inside the
    // thread that called Settle.
    p->wake = [handler = std::move(handler)]() mutable { asio::post(std::move(handler)); };
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate,
                                                                      asio::use_awaitable);
}

asio::awaitable<AwaitResult> Manager::Await(net::Cancellation cancel, Meta meta) {
  auto self = shared_from_this();
  auto p = std::make_shared<Pending>();
  p->id = new_id_();
  p->meta = std::move(meta);
  p->created_at = now_();
  {
    std::lock_guard lock(mu_);
    // The record is listed before the timer and the cancellation callback exist, so whichever of
    // them fires finds it in the table to remove.
    pending_[p->id] = p;
  }

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(std::chrono::nanoseconds(timeout_.Nanoseconds()));
  timer.async_wait([self, p](const boost::system::error_code& ec) {
    // An error code here means the timer was cancelled after another settlement. An expiry already
    // queued at that moment still arrives without an error, and Settle turns it away.
    if (!ec) self->Settle(p, Outcome{false, "", std::string(kReasonTimeout)});
  });
  // Runs at once when the request is already cancelled.
  net::Cancellation::Registration registration = cancel.OnCancel(
      [self, p] { self->Settle(p, Outcome{false, "", std::string(kReasonDisconnected)}); });

  co_await WaitSettled(p);

  // Cancelling the timer and dropping the registration release the references their callbacks hold
  // on the manager and the record, instead of keeping both until the full time-out has passed.
  timer.cancel();
  registration.Reset();
  AwaitResult out;
  out.id = p->id;
  {
    std::lock_guard lock(mu_);
    out.outcome = p->result;
  }
  co_return out;
}

base::Status Manager::Resolve(const std::string& id, bool approve, const std::string& approver) {
  Outcome outcome{approve, approver, std::string(approve ? "approved" : "denied") + " by " + approver};
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    // Copying the pointer keeps the record alive once the lock is gone. The lock has to go first,
    // since Settle takes the same non-recursive mutex.
    if (it != pending_.end()) p = it->second;
  }
  // A time-out or cancellation can win between the lookup and this call. Settle then returns false
  // and the table is consulted again to choose the error.
  if (p && Settle(p, std::move(outcome))) return {};
  std::lock_guard lock(mu_);
  if (pending_.contains(id)) return base::Fail(ErrAlreadyResolved);
  return base::Fail(ErrNotFound);
}

std::vector<PendingView> Manager::List() const {
  std::lock_guard lock(mu_);
  // The clock runs under the mutex, so a supplied clock must not call back into the manager or it
  // would deadlock.
  base::Time now = now_();
  std::vector<PendingView> views;
  views.reserve(pending_.size());
  for (const auto& [id, p] : pending_) {
    PendingView v;
    v.id = id;
    v.principal = p->meta.principal;
    v.action_type = p->meta.action_type;
    v.target = p->meta.target;
    v.data_classes = p->meta.data_classes;
    v.rule_id = p->meta.rule_id;
    v.rule_reason = p->meta.rule_reason;
    // Approvers read times in UTC, as every other answer of the node writes them.
    v.created_at = p->created_at.UTC();
    v.age_seconds = now.Sub(p->created_at).Seconds();
    views.push_back(std::move(v));
  }
  return views;
}

int Manager::PendingCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(pending_.size());
}

// ---- approver surface ----

namespace {

// The most of a decision body that is read; the first JSON value must end within it.
constexpr std::size_t kMaxDecisionBody = 65536;

struct ErrorReply {
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &ErrorReply::error)}; }
};

struct ListReply {
  std::vector<PendingView> pending;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("pending", &ListReply::pending)};
  }
};

// Keys in sorted order.
struct ResolveReply {
  std::string approver;
  std::string decision;
  std::string id;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("approver", &ResolveReply::approver),
                      json::Field("decision", &ResolveReply::decision),
                      json::Field("id", &ResolveReply::id)};
  }
};

struct DecisionBody {
  std::string decision;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("decision", &DecisionBody::decision)};
  }
};

template <typename T>
asio::awaitable<void> WriteJSON(net::ResponseWriter& w, int status, const T& value) {
  // Marshalling comes before any status is written, so a failure can still turn the answer into a
  // 500.
  base::Result<std::string> body = json::Marshal(value);
  w.Headers().Set("Content-Type", "application/json");
  if (!body) {
    // Only a clock outside the years JSON times can carry gets here.
    w.WriteHeader(500);
    body = json::Marshal(ErrorReply{body.error().message()});
  } else {
    w.WriteHeader(status);
  }
  body->push_back('\n');
  base::Status st = co_await w.Write(*body);
  (void)st;  // the client went away; nothing more to tell it
}

asio::awaitable<void> WriteErr(net::ResponseWriter& w, int status, std::string_view message) {
  ErrorReply reply{std::string(message)};
  co_await WriteJSON(w, status, reply);
}

// Reads the decision from at most kMaxDecisionBody bytes of the body; what follows the first
// JSON value is ignored.
asio::awaitable<base::Result<DecisionBody>> ReadDecision(net::Request& r) {
  std::string window;
  std::string chunk;
  // Each read asks only for the room left: with 60000 bytes gathered, the next asks for at most
  // 5536. An empty chunk marks the end of the body.
  while (window.size() < kMaxDecisionBody) {
    base::Status st = co_await r.ReadBodySome(chunk, kMaxDecisionBody - window.size());
    if (!st) co_return base::Fail(st.error());
    if (chunk.empty()) break;
    window += chunk;
  }
  // For a body holding one object followed by other text, the end falls just after the first
  // object and the rest is cut off before parsing. A value still open at the size limit has no end
  // and is refused.
  std::size_t end = json::FirstValueEnd(window);
  if (end == std::string_view::npos) co_return base::Fail("unexpected end of JSON input");
  co_return json::Unmarshal<DecisionBody>(std::string_view(window).substr(0, end));
}

// The shared pointers are taken by value so that the coroutine frame owns them across suspensions;
// the request and the writer are references and must outlive the call.
asio::awaitable<void> ServeList(std::shared_ptr<Manager> m,
                                std::shared_ptr<auth::Authenticator> approver, net::Request& r,
                                net::ResponseWriter& w) {
  bool admitted = false;
  if (approver) {
    base::Result<auth::Identity> identity = co_await approver->Authenticate(r);
    admitted = identity.has_value();
  }
  if (!admitted) {
    co_await WriteErr(w, 401, "approver authentication required");
    co_return;
  }
  ListReply reply{m->List()};
  co_await WriteJSON(w, 200, reply);
}

asio::awaitable<void> ServeResolve(std::shared_ptr<Manager> m,
                                   std::shared_ptr<auth::Authenticator> approver, net::Request& r,
                                   net::ResponseWriter& w) {
  std::string principal;
  if (approver) {
    base::Result<auth::Identity> identity = co_await approver->Authenticate(r);
    // Being admitted is not enough here: the principal is recorded as the approver, so an identity
    // with an empty name is answered 401 as well.
    if (identity) principal = identity->principal;
  }
  if (principal.empty()) {
    co_await WriteErr(w, 401, "approver authentication required");
    co_return;
  }
  std::string id(r.PathValue("id"));
  // This check follows authentication and precedes any read of the body.
  if (net::NonJSONBody(r)) {
    w.Headers().Set("Connection", "close");  // the body stays unread
    co_await WriteErr(w, 415, net::kJSONContentTypeRequired);
    co_return;
  }
  base::Result<DecisionBody> body = co_await ReadDecision(r);
  if (!body) {
    co_await WriteErr(w, 400, "invalid JSON body");
    co_return;
  }
  // The comparison is exact, so "Approve" fails. An absent key leaves the string empty and is
  // refused here too.
  if (body->decision != "approve" && body->decision != "deny") {
    co_await WriteErr(w, 400, R"(decision must be "approve" or "deny")");
    co_return;
  }
  base::Status st = m->Resolve(id, body->decision == "approve", principal);
  if (!st) {
    // Both errors give the same 409, so the approver cannot tell a settled hold from an unknown
    // id.
    if (base::Is(st.error(), ErrNotFound) || base::Is(st.error(), ErrAlreadyResolved)) {
      co_await WriteErr(w, 409, "escalation already resolved or not found");
    } else {
      co_await WriteErr(w, 500, "resolve failed");
    }
    co_return;
  }
  ResolveReply reply{principal, body->decision, id};
  co_await WriteJSON(w, 200, reply);
}

// Taking the router by value keeps it alive until Serve completes, even if the handler that
// started this coroutine is destroyed meanwhile.
asio::awaitable<void> ServeWith(std::shared_ptr<const net::Router> router, net::Request& r,
                                net::ResponseWriter& w) {
  co_await router->Serve(r, w);
}

}  // namespace

net::Handler Manager::AdminHandler(std::shared_ptr<auth::Authenticator> approver) {
  auto router = std::make_shared<net::Router>();
  // The route handlers capture this pointer, so the manager lives at least as long as the returned
  // handler.
  auto self = shared_from_this();
  base::Status list = router->Handle(
      "GET", "/escalations", [self, approver](net::Request& r, net::ResponseWriter& w) {
        return ServeList(self, approver, r, w);
      });
  base::Status resolve = router->Handle(
      "POST", "/escalations/{id}", [self, approver](net::Request& r, net::ResponseWriter& w) {
        return ServeResolve(self, approver, r, w);
      });
  // Both patterns are fixed and distinct; a failure here is a programming error.
  (void)list;
  (void)resolve;
  std::shared_ptr<const net::Router> shared = std::move(router);
  return [shared](net::Request& r, net::ResponseWriter& w) { return ServeWith(shared, r, w); };
}

}  // namespace korvane::escalation
