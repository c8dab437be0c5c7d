#include "control/api.h"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/time.h"
#include "events/types.h"
#include "json/document.h"
#include "net/executor.h"
#include "policy/manifest_store.h"

namespace korvane::control {

// ---- the change mutex ----

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  auto acquire = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        using H = decltype(handler);
        std::unique_lock<std::mutex> guard(mu_);
        if (!locked_) {
          locked_ = true;
          guard.unlock();
          // Completed through the handler's executor, never inside the initiation.
          asio::post(std::move(handler));
          return;
        }
        auto held = std::make_shared<H>(std::move(handler));
        waiters_.push_back([held] { asio::post(std::move(*held)); });
      },
      asio::use_awaitable);
  co_await std::move(acquire);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  std::lock_guard<std::mutex> guard(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::Unlock() {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Handed straight to the next waiter: nobody can take it in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

// ---- api ----

api::api(Deps deps) : d(std::move(deps)) {
  if (!d.Now) d.Now = [] { return base::Now(); };
}

net::Handler api::auth(RouteMethod route) {
  return [this, route](net::Request& r, net::ResponseWriter& w) { return authorize(route, r, w); };
}

asio::awaitable<void> api::authorize(RouteMethod route, net::Request& r, net::ResponseWriter& w) {
  if (!d.Operator) {
    auto refused = writeError(w, 401, kAuthRequired);
    co_await std::move(refused);
    co_return;
  }
  auto check = d.Operator->Authenticate(r);
  base::Result<auth::Identity> identity = co_await std::move(check);
  if (!identity) {
    auto refused = writeError(w, 401, kAuthRequired);
    co_await std::move(refused);
    co_return;
  }
  const std::string principal = identity->principal;
  auto call = (this->*route)(w, r, principal);
  co_await std::move(call);
}

namespace {

// whereValueEnds returns the end of the first JSON value of `buf` when it is certain: a container
// or string that closed, a literal, or a number that something follows (or the body ended after).
// npos when more bytes could still change it.
std::size_t whereValueEnds(std::string_view buf, bool body_ended) {
  std::size_t end = json::FirstValueEnd(buf);
  if (end == std::string_view::npos || end < buf.size() || body_ended) return end;
  std::size_t i = buf.find_first_not_of(" \t\r\n");
  const char first = buf[i];
  if (first == '{' || first == '[' || first == '"') return end;
  std::string_view token = buf.substr(i);
  if (token == "null" || token == "true" || token == "false") return end;
  return std::string_view::npos;  // a number, or a literal still arriving
}

}  // namespace

asio::awaitable<bool> api::decodeInto(net::ResponseWriter& w, net::Request& r,
                                      std::function<base::Status(json::View)> fill) {
  if (net::NonJSONBody(r)) {
    // The body is left unread, so the connection cannot carry another request.
    w.Headers().Set("Connection", "close");
    auto refused = writeError(w, 415, net::kJSONContentTypeRequired);
    co_await std::move(refused);
    co_return false;
  }
  std::string buf;
  std::string piece;
  bool ended = false;
  bool ok = true;
  std::size_t end = std::string_view::npos;
  for (;;) {
    end = whereValueEnds(buf, ended);
    if (end != std::string_view::npos || ended) break;
    if (buf.size() > kMaxBody) break;
    auto read = r.ReadBodySome(piece, kMaxBody + 1 - buf.size());
    base::Status got = co_await std::move(read);
    if (!got) {
      ok = false;
      break;
    }
    if (piece.empty()) {
      ended = true;
    } else {
      buf += piece;
    }
  }
  if (end == std::string_view::npos || end > kMaxBody) ok = false;

  // What follows the value is never read: when the body may go on, the connection ends after the
  // answer rather than being drained for the next request.
  const bool fully_read =
      ended || (r.ContentLength().has_value() && *r.ContentLength() == buf.size());
  if (!fully_read) w.Headers().Set("Connection", "close");

  if (ok) {
    base::Result<json::Document> doc = json::Parse(std::string_view(buf).substr(0, end));
    ok = doc.has_value() && fill(doc->root()).has_value();
  }
  if (!ok) {
    auto refused = writeError(w, 400, kInvalidBody);
    co_await std::move(refused);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> api::writeEncoded(net::ResponseWriter& w, int status,
                                        base::Result<std::string> body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!body) co_return;  // the status is out; the body stays empty
  body->push_back('\n');
  auto write = w.Write(*body);
  base::Status written = co_await std::move(write);
  (void)written;  // the status is already sent: nothing better to do
}

asio::awaitable<void> api::writeError(net::ResponseWriter& w, int status,
                                      std::string_view message) {
  json::Value v;
  v.Set("error", json::Value(message));
  return writeJSON(w, status, v);
}

// ---- evidence ----

std::string api::id() {
  if (d.NewID) return d.NewID();
  std::int64_t ns = d.Now().UnixNano();
  {
    std::lock_guard<std::mutex> guard(id_mu_);
    // Ids name events in the audit log, which keeps one event per id: two writes within one clock
    // reading (or a clock that went back) must still get two ids.
    if (last_id_ && ns <= *last_id_) ns = *last_id_ + 1;
    last_id_ = ns;
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Unsigned arithmetic, so that the most negative value has a magnitude too.
  std::uint64_t magnitude =
      ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string digits;
  do {
    digits.push_back(kDigits[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  if (ns < 0) digits.push_back('-');
  return "pc-" + std::string(digits.rbegin(), digits.rend());
}

events::Event api::evidence(const std::string& principal, const policystore::VersionMeta& record,
                            const std::string& summary) {
  events::Event e;
  e.schema_version = std::string(events::kSchemaVersion);
  e.event_id = id();
  e.timestamp = d.Now().UTC();
  e.principal = principal;
  e.action_type = std::string(events::kActionPolicyChange);
  e.target = "policy";
  e.request_summary = summary;
  e.decision = std::string(events::kDecisionAllow);
  e.decision_reason = record.reason;
  e.policy_version = record.version;
  return e;
}

asio::awaitable<base::Status> api::audit(std::string principal, policystore::VersionMeta record,
                                         std::string summary) {
  if (!d.Audit) co_return base::Fail(std::string(kNoAuditSink));
  events::Event e = evidence(principal, record, summary);
  // The audit log's write and a PostgreSQL insert block: off the I/O threads.
  auto emit = net::Offload([sink = d.Audit, e = std::move(e)] { return sink->Emit(e); });
  co_return co_await std::move(emit);
}

// ---- conditional commit ----

asio::awaitable<base::Result<std::optional<policystore::VersionMeta>>> api::commitRebuilt(
    net::ResponseWriter& w, std::string author, ChangeBuilder build) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    policystore::Snapshot from = d.Store->Current();
    auto building = build(from.version, std::move(from.yaml));
    BuiltChange change = co_await std::move(building);
    if (change.answered) co_return std::nullopt;
    auto commit = net::Offload([store = d.Store, version = from.version, &change, &author] {
      return store->CommitIfCurrent(version, change.yaml, author, change.reason);
    });
    base::Result<policystore::VersionMeta> meta = co_await std::move(commit);
    if (meta) co_return std::optional<policystore::VersionMeta>(std::move(*meta));
    if (!base::Is(meta.error(), policystore::ErrChanged)) co_return std::unexpected(meta.error());
  }
  auto refused = writeError(w, 409, kChangedByOtherWriter);
  co_await std::move(refused);
  co_return std::nullopt;
}

// ---- the manifest store adapter ----

namespace {

const base::Error kCanceled = base::Error::Fixed("context canceled");

class pgManifestStorer final : public ManifestStorer {
 public:
  explicit pgManifestStorer(std::shared_ptr<policy::ManifestStore> store)
      : store_(std::move(store)) {}

  asio::awaitable<base::Status> Delete(net::Cancellation cancel, std::string tenant_id,
                                       std::string agent_id) override {
    if (cancel.Cancelled()) co_return base::Fail(kCanceled);
    auto call = net::Offload([s = store_, t = std::move(tenant_id), a = std::move(agent_id)] {
      return s->Delete(db::Deadline::None(), t, a);
    });
    co_return co_await std::move(call);
  }

  asio::awaitable<base::Result<std::optional<policy::PolicyManifest>>> Get(
      net::Cancellation cancel, std::string tenant_id, std::string agent_id) override {
    if (cancel.Cancelled()) co_return base::Fail(kCanceled);
    auto call = net::Offload([s = store_, t = std::move(tenant_id), a = std::move(agent_id)] {
      return s->Get(db::Deadline::None(), t, a);
    });
    co_return co_await std::move(call);
  }

  asio::awaitable<base::Result<std::vector<policy::PolicyManifest>>> List(
      net::Cancellation cancel, std::string tenant_id) override {
    if (cancel.Cancelled()) co_return base::Fail(kCanceled);
    auto call = net::Offload(
        [s = store_, t = std::move(tenant_id)] { return s->List(db::Deadline::None(), t); });
    co_return co_await std::move(call);
  }

  asio::awaitable<base::Status> Save(net::Cancellation cancel,
                                     policy::PolicyManifest manifest) override {
    if (cancel.Cancelled()) co_return base::Fail(kCanceled);
    auto call = net::Offload(
        [s = store_, m = std::move(manifest)] { return s->Save(db::Deadline::None(), m); });
    co_return co_await std::move(call);
  }

 private:
  std::shared_ptr<policy::ManifestStore> store_;
};

}  // namespace

std::shared_ptr<ManifestStorer> NewManifestStorer(std::shared_ptr<policy::ManifestStore> store) {
  if (!store) return nullptr;
  return std::make_shared<pgManifestStorer>(std::move(store));
}

}  // namespace korvane::control
