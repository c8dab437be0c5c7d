// Package control: the operator's HTTP interface to a standalone node.
//
// api.h (internal to the package and its tests): the object behind every route and what the
// routes share: the operator authentication wrapper, the body decoder, the answer writer, the
// evidence writer and its id source, the change mutex and the conditional commit of a change
// built from the current policy.
//
// Writing a route: a route handler is a member of `api` taking (response writer, request,
// operator principal). It reads a body only through `decode` (after its own feature check) and
// answers only through `writeJSON` / `writeError`. Blocking work (the policy store's Commit and
// Rollback, which write files under a cross-process lock; the manifest store) runs off the I/O
// threads through net::Offload or the awaitable wrappers here. Per the coroutine rule, build an
// awaitable first and then await it:
//   auto answer = writeJSON(w, 200, value);
//   co_await std::move(answer);
#ifndef KORVANE_CONTROL_API_H_
#define KORVANE_CONTROL_API_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "control/control.h"
#include "events/event.h"
#include "json/record.h"
#include "json/value.h"
#include "net/router.h"
#include "net/server.h"
#include "policystore/store.h"

namespace korvane::control {

namespace asio = boost::asio;

// The most body bytes `decode` reads.
inline constexpr std::size_t kMaxBody = 1 << 20;

// Error texts shared by several routes.
inline constexpr std::string_view kAuthRequired = "operator authentication required";
inline constexpr std::string_view kInvalidBody = "invalid JSON body";
inline constexpr std::string_view kChangedByOtherWriter =
    "policy changed by another writer; reload and try again";
inline constexpr std::string_view kNoAuditSink = "audit sink not configured";

// AsyncMutex is a lock held across suspensions: a coroutine that finds it taken queues and is
// resumed on its own executor when its turn comes, without blocking the thread it ran on. Waiters
// get the lock in the order they asked. The Guard releases it on every way out of its scope.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    // Release unlocks early; the destructor then does nothing.
    void Release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Lock completes once the caller holds the mutex.
  asio::awaitable<Guard> Lock();
  // TryLock takes the mutex when it is free; an empty optional when it is not.
  std::optional<Guard> TryLock();

 private:
  void Unlock();

  std::mutex mu_;  // guards the two members below; never held across a suspension
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;  // each resumes one waiting coroutine
};

// The cause returned by api::commitRebuilt when a change raced another writer twice; its route
// has already answered 409.
inline const base::Error ErrRaced = base::Error::Fixed("control: policy changed twice while rebuilding");

class api;

// A route handler: (response writer, request, operator principal).
using RouteMethod = asio::awaitable<void> (api::*)(net::ResponseWriter&, net::Request&,
                                                   const std::string&);

// What a change builder hands back to commitRebuilt: the text to commit and its reason, or, with
// `answered` set, nothing to commit because the builder has answered the request itself.
struct BuiltChange {
  bool answered = false;
  std::string yaml;
  std::string reason;
};

// A change builder: given the version and text it starts from, repeat every step the route takes
// from its read (evidence written before the commit included) and return what to commit.
using ChangeBuilder =
    std::function<asio::awaitable<BuiltChange>(std::int64_t version, std::string yaml)>;

// api is the object behind every route. It lives as long as the handler built from it.
class api {
 public:
  explicit api(Deps deps);

  // The dependencies, with Now defaulted to the system clock. Read-only.
  Deps d;
  // The change mutex: taken by every route that reads state it then changes, after decoding its
  // body and before that read; released when the handler returns.
  AsyncMutex mutation;

  // ---- shared by the routes ----

  // auth wraps a route: 401 {"error":"operator authentication required"} unless the operator
  // authenticator admits the request (always 401 without one); otherwise calls the route with the
  // admitted principal. The authenticator's own error text is never shown.
  net::Handler auth(RouteMethod route);

  // decode reads one JSON value of at most kMaxBody bytes from the body into `target`, matching
  // keys exactly or else regardless of letter case and ignoring unknown keys; nothing after that
  // value is read (when bytes remain, the connection closes after the answer). JSON null succeeds
  // and leaves `target` as it is. A body whose Content-Type is not application/json is not read
  // and answered 415 "Content-Type must be application/json"; on any other failure it answers 400
  // "invalid JSON body". Either way it returns false and the caller returns without writing
  // anything.
  template <typename T>
  asio::awaitable<bool> decode(net::ResponseWriter& w, net::Request& r, T& target) {
    return decodeInto(w, r, [&target](json::View v) {
      json::DecodeOptions options;
      options.fold_keys = true;
      return json::UnmarshalInto(v, target, options);
    });
  }

  // writeJSON answers `status` with Content-Type "application/json" and the value as compact JSON
  // and a line feed (<, > and & escaped; a json::Value's object keys sorted, a record's fields in
  // declaration order). A value that cannot be encoded leaves the body empty after the status; a
  // failure to write is ignored.
  template <typename T>
  static asio::awaitable<void> writeJSON(net::ResponseWriter& w, int status, const T& value) {
    return writeEncoded(w, status, json::Marshal(value));
  }
  static asio::awaitable<void> writeJSON(net::ResponseWriter& w, int status,
                                         const json::Value& value) {
    return writeEncoded(w, status, value.ToJSON(/*sort_keys=*/true));
  }
  // writeError answers {"error": message}.
  static asio::awaitable<void> writeError(net::ResponseWriter& w, int status,
                                          std::string_view message);

  // audit writes one operator evidence event ("policy_change" on "policy", decision "allow") with
  // the principal, the summary and the record's version and reason, and returns the sink's result.
  // Without an audit sink: "audit sink not configured", nothing written. Runs the sink's write on
  // the blocking pool.
  asio::awaitable<base::Status> audit(std::string principal, policystore::VersionMeta record,
                                      std::string summary);
  // evidence builds the event audit writes (for tests and for the routes' own checks).
  events::Event evidence(const std::string& principal, const policystore::VersionMeta& record,
                         const std::string& summary);

  // id returns the next evidence event id: NewID's, or "pc-" and the clock's nanoseconds since the
  // epoch in base 36, never the same one twice (a reading not above the last one used becomes
  // that one plus one).
  std::string id();

  // commitRebuilt runs a read-build-commit change: it reads the store's current version and text
  // in one step, calls `build` with them and commits the result only if the store still holds that
  // version (another process's commit included). When another writer got in between, it reads and
  // builds once more from the new current version and commits again; when that races too it
  // answers 409 "policy changed by another writer; reload and try again" and commits nothing.
  // Returns the committed record; nothing when the request has been answered (by `build`, or the
  // 409); the store's error (anything else that refused the commit) for the caller to answer.
  // Call it holding `mutation`.
  asio::awaitable<base::Result<std::optional<policystore::VersionMeta>>> commitRebuilt(
      net::ResponseWriter& w, std::string author, ChangeBuilder build);

  // ---- policy versions and simulation ----
  asio::awaitable<void> getPolicy(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> commitPolicy(net::ResponseWriter& w, net::Request& r,
                                     const std::string& op);
  asio::awaitable<void> versions(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> getVersion(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> rollback(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> simulate(net::ResponseWriter& w, net::Request& r, const std::string& op);

  // ---- plain-language rules ----
  asio::awaitable<void> getRules(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> putRules(net::ResponseWriter& w, net::Request& r, const std::string& op);

  // ---- escalations, manifests, audit verification ----
  asio::awaitable<void> listEscalations(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op);
  asio::awaitable<void> resolveEscalation(net::ResponseWriter& w, net::Request& r,
                                          const std::string& op);
  asio::awaitable<void> auditVerify(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> submitManifest(net::ResponseWriter& w, net::Request& r,
                                       const std::string& op);
  asio::awaitable<void> getManifest(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> deleteManifest(net::ResponseWriter& w, net::Request& r,
                                       const std::string& op);
  asio::awaitable<void> listManifests(net::ResponseWriter& w, net::Request& r,
                                      const std::string& op);

  // ---- suggested rules ----
  asio::awaitable<void> listSuggestions(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op);
  asio::awaitable<void> approve(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> reject(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> reprove(net::ResponseWriter& w, net::Request& r, const std::string& op);
  // Tests only: when set, an approval calls it each time it has built its change (evidence
  // written), right before the commit. Set it before the server starts, clear it after it stopped.
  static inline std::function<void()> approvalBuiltForTest;

  // ---- prober test runs ----
  asio::awaitable<void> runTests(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> testStatus(net::ResponseWriter& w, net::Request& r, const std::string& op);

  // testState is the prober-run state. A run's background task holds it too, so a run can finish
  // after the request that started it (and this object) are gone.
  struct testState {
    std::mutex mu;  // guards the fields below; never held while the runner runs
    bool running = false;
    std::int64_t lastFindings = 0;  // the count of the last successful run
    std::string lastErr;            // the last failed run's message; cleared when a run starts
    // How long a run may take before its cancellation fires (tests shorten it).
    std::chrono::nanoseconds limit = std::chrono::minutes(8);
  };
  std::shared_ptr<testState> tests = std::make_shared<testState>();

  // ---- connectors ----
  asio::awaitable<void> getConnectors(net::ResponseWriter& w, net::Request& r,
                                      const std::string& op);
  asio::awaitable<void> enableConnector(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op);
  asio::awaitable<void> addConnector(net::ResponseWriter& w, net::Request& r,
                                     const std::string& op);
  asio::awaitable<void> removeConnector(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op);
  asio::awaitable<void> attestConnector(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op);
  asio::awaitable<void> revokeConnector(net::ResponseWriter& w, net::Request& r,
                                        const std::string& op);
  asio::awaitable<void> setConnectorConfig(net::ResponseWriter& w, net::Request& r,
                                           const std::string& op);
  asio::awaitable<void> connectorAttestation(net::ResponseWriter& w, net::Request& r,
                                             const std::string& op);
  // observedTargets returns the targets of the recent events that are not operator evidence.
  std::set<std::string> observedTargets();
  // Tests only: when set, connector enable and remove call it each time they have built their
  // policy change, right before the commit. Set before the server starts, clear after it stops.
  static inline std::function<void()> connectorsBuiltForTest;

  // ---- event views, audit export and live stream ----
  asio::awaitable<void> auditExport(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> listEvents(net::ResponseWriter& w, net::Request& r, const std::string& op);
  asio::awaitable<void> eventsStream(net::ResponseWriter& w, net::Request& r,
                                     const std::string& op);
  // The live stream's poll of the ring and its heartbeat (tests shorten them before serving),
  // and the number of streams open now.
  std::chrono::steady_clock::duration stream_poll = std::chrono::seconds(1);
  std::chrono::steady_clock::duration stream_heartbeat = std::chrono::seconds(15);
  std::atomic<int> open_streams{0};

  // ---- session views ----
  asio::awaitable<void> listSessions(net::ResponseWriter& w, net::Request& r,
                                     const std::string& op);
  asio::awaitable<void> sessionDetail(net::ResponseWriter& w, net::Request& r,
                                      const std::string& op);

  // ---- telemetry ----
  // GET /api/telemetry: the compliance report over the whole ring, the risk graph and its access
  // view (the queue's pending suggestions as open exploits, the store's grants), and the newest
  // 200 events. Always 200.
  asio::awaitable<void> telemetry(net::ResponseWriter& w, net::Request& r, const std::string& op);

 private:
  asio::awaitable<void> authorize(RouteMethod route, net::Request& r, net::ResponseWriter& w);
  asio::awaitable<bool> decodeInto(net::ResponseWriter& w, net::Request& r,
                                   std::function<base::Status(json::View)> fill);
  static asio::awaitable<void> writeEncoded(net::ResponseWriter& w, int status,
                                            base::Result<std::string> body);

  std::mutex id_mu_;
  std::optional<std::int64_t> last_id_;  // the last nanosecond value `id` used; guarded by id_mu_
};

// Tests only: when set, a plain-language rules update calls it each time it has built its change,
// right before the commit: the window in which another writer's commit makes the change stale.
// Set it before the server starts and clear it after the server has stopped.
extern std::function<void()> rulesBuiltForTest;

// Route is one row of the route table.
struct Route {
  std::string_view method;
  std::string_view path;
  RouteMethod handler;
};

// Routes returns the rows this build serves, in registration order.
const std::vector<Route>& Routes();

}  // namespace korvane::control

#endif  // KORVANE_CONTROL_API_H_
