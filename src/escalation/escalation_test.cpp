/*
 * Exercises the escalation manager directly and through its HTTP surface on a real loopback
 * server. Holds run on a pool of I/O threads while the test thread plays the approver, the clock
 * or the departing client, so tests wait for PendingCount to show a registration before they act
 * on it. Counting ids and a movable clock make the listed ids, times and ages exact. The HTTP
 * tests compare whole response bodies byte for byte, so any change in field order, escaping or
 * error text shows up here.
 */
#include "escalation/escalation.h"

#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/files.h"
#include "net/executor.h"
#include "net/router.h"
#include "net/server.h"

namespace korvane::escalation {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long a test waits for something that should happen promptly before it calls it a hang.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Ids "esc-1", "esc-2", ... in the order holds are registered.
Manager::IDGenerator CountingIDs() {
  // The counter is shared because copies of a std::function must draw from one sequence, and
  // atomic because holds start on several I/O threads. The first call returns "esc-1".
  auto next = std::make_shared<std::atomic<int>>(0);
  return [next] { return fmt::format("esc-{}", ++*next); };
}

// A clock the test sets and moves.
struct FakeClock {
  // Needed because the manager reads the clock from I/O threads while the test moves it.
  std::mutex mu;
  base::Time now;
  explicit FakeClock(base::Time t) : now(t) {}
  base::Time Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu);
    now = now.Add(d);
  }
  Manager::Clock AsClock() {
    // Captures a bare pointer, so the FakeClock must outlive the manager that uses it.
    return [this] { return Now(); };
  }
};

template <typename Pred>
bool WaitUntil(Pred pred) {
  // A steady clock keeps the deadline unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs holds on real I/O threads.
struct IoThreads {
  explicit IoThreads(unsigned n = 4) : executor(n) { executor.Start(); }
  ~IoThreads() {
    executor.Stop();
    executor.Join();
  }
  std::future<AwaitResult> Hold(const std::shared_ptr<Manager>& m, net::Cancellation cancel,
                                Meta meta) {
    // The coroutine starts on an I/O thread, so the hold may not be registered yet when this
    // returns. The future delivers the result, or rethrows an exception that escaped the
    // coroutine.
    return asio::co_spawn(executor.Get(), m->Await(std::move(cancel), std::move(meta)),
                          asio::use_future);
  }
  net::Executor executor;
};

AwaitResult Get(std::future<AwaitResult>& f) {
  // The bounded wait reports a lost wake-up as a named failure.
  EXPECT_EQ(f.wait_for(kHangGuard), std::future_status::ready) << "hold never returned";
  return f.get();
}

Meta ToolCall(std::string target) {
  Meta m;
  m.principal = "agent-7";
  m.action_type = std::string(events::kActionToolCall);
  m.target = std::move(target);
  return m;
}

TEST(ManagerTest, EveryWayAHoldEndsGivesItsOutcomeAndRemovesTheHold) {
  // kCancel fires after the hold is registered, whereas kCancelledBefore hands Await a
  // cancellation that has already fired, so its callback settles the hold before the waiter has
  // parked.
  enum class Ending { kApprove, kDeny, kTimeout, kCancel, kCancelledBefore };
  struct Case {
    const char* name;
    base::Duration timeout;
    Ending ending;
    Outcome want;
  };
  const Case cases[] = {
      {"approval before the time-out", kDefaultTimeout, Ending::kApprove,
       {true, "alice", "approved by alice"}},
      {"denial", kDefaultTimeout, Ending::kDeny, {false, "bob", "denied by bob"}},
      {"time-out", 20 * base::kMillisecond, Ending::kTimeout, {false, "", "timeout"}},
      {"zero time-out", base::Duration(0), Ending::kTimeout, {false, "", "timeout"}},
      {"negative time-out", -base::kSecond, Ending::kTimeout, {false, "", "timeout"}},
      {"request cancelled while held", kDefaultTimeout, Ending::kCancel,
       {false, "", "client disconnected"}},
      {"request cancelled before the hold", kDefaultTimeout, Ending::kCancelledBefore,
       {false, "", "client disconnected"}},
  };
  IoThreads io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager and generator for each case restart the ids, which is why every case can
    // expect "esc-1".
    auto m = NewManager(c.timeout, CountingIDs());
    net::Cancellation cancel;
    if (c.ending == Ending::kCancelledBefore) cancel.Cancel();
    auto held = io.Hold(m, cancel, ToolCall("shell.exec"));
    switch (c.ending) {
      case Ending::kApprove:
      case Ending::kDeny:
        // Without this wait, Resolve could run before Await has registered the hold and would fail
        // with ErrNotFound.
        ASSERT_TRUE(WaitUntil([&] { return m->PendingCount() == 1; }));
        ASSERT_EQ(m->List().at(0).id, "esc-1");
        ASSERT_TRUE(m->Resolve("esc-1", c.ending == Ending::kApprove, c.want.approved_by));
        break;
      case Ending::kCancel:
        // The wait makes this a cancellation of a registered hold, unlike the kCancelledBefore
        // case.
        ASSERT_TRUE(WaitUntil([&] { return m->PendingCount() == 1; }));
        cancel.Cancel();
        break;
      // The time-out cases and the cancellation made beforehand end without any further action
      // from the test.
      default:
        break;
    }
    AwaitResult got = Get(held);
    EXPECT_EQ(got.id, "esc-1");
    EXPECT_EQ(got.outcome, c.want);
    // Exact without polling, because Settle erases the record before it wakes the waiter whose
    // result was just received.
    EXPECT_EQ(m->PendingCount(), 0);
    EXPECT_TRUE(m->List().empty());
    // Settled, whoever settled it: no longer held, exactly like an id never issued.
    for (const char* id : {"esc-1", "never-issued"}) {
      base::Status again = m->Resolve(id, true, "carol");
      ASSERT_FALSE(again) << id;
      EXPECT_TRUE(base::Is(again.error(), ErrNotFound)) << id;
      EXPECT_EQ(again.error().message(), "escalation: not found");
    }
  }
}

TEST(ManagerTest, HoldsAreIndependentAndListedWithTheirMeta) {
  IoThreads io;
  FakeClock clock(base::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0));
  auto m = NewManager(kDefaultTimeout, CountingIDs(), clock.AsClock());
  Meta full = ToolCall("db.drop");
  full.data_classes = {"pii.email"};
  full.rule_id = "r-1";
  // The policy id is set although PendingView has no field for it; it stays inside the manager.
  full.policy_id = "p-1";
  full.rule_reason = "dangerous";
  net::Cancellation c1, c2;
  auto first = io.Hold(m, c1, full);
  // Await reads the clock before it inserts the record, so a count of 1 proves the registration
  // time was taken and the clock may be moved.
  ASSERT_TRUE(WaitUntil([&] { return m->PendingCount() == 1; }));
  clock.Advance(2 * base::kSecond);
  auto second = io.Hold(m, c2, ToolCall("fs.read"));
  ASSERT_TRUE(WaitUntil([&] { return m->PendingCount() == 2; }));
  // The first hold was registered at 12:00:00 and the second at 12:00:02. The clock now reads
  // 12:00:02.5, which gives the ages 2.5 and 0.5 expected below.
  clock.Advance(base::kSecond / 2);

  // Keyed by id because List walks an unordered map and promises no order.
  std::map<std::string, PendingView> views;
  for (PendingView& v : m->List()) views[v.id] = std::move(v);
  ASSERT_EQ(views.size(), 2u);
  const PendingView& a = views.at("esc-1");
  EXPECT_EQ(a.principal, "agent-7");
  EXPECT_EQ(a.action_type, "tool_call");
  EXPECT_EQ(a.target, "db.drop");
  EXPECT_EQ(a.data_classes, std::vector<std::string>{"pii.email"});
  EXPECT_EQ(a.rule_id, "r-1");
  EXPECT_EQ(a.rule_reason, "dangerous");
  EXPECT_DOUBLE_EQ(a.age_seconds, 2.5);
  EXPECT_DOUBLE_EQ(views.at("esc-2").age_seconds, 0.5);
  EXPECT_EQ(views.at("esc-2").target, "fs.read");

  // Settling one leaves the other held.
  ASSERT_TRUE(m->Resolve("esc-2", false, "bob"));
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas into separate macro arguments.
  EXPECT_EQ(Get(second).outcome, (Outcome{false, "bob", "denied by bob"}));
  EXPECT_EQ(m->PendingCount(), 1);
  EXPECT_EQ(m->List().at(0).id, "esc-1");
  // The first hold is ended by cancellation after the second was denied, which shows that settling
  // one left the other's callback working.
  c1.Cancel();
  EXPECT_EQ(Get(first).outcome.reason, "client disconnected");
  EXPECT_EQ(m->PendingCount(), 0);
}

// Approvers, timers and cancellations race on many holds at once; each hold must be settled by
// exactly one of them, and its waiter must return that settlement.
TEST(ManagerTest, RacingSettlementsSettleEachHoldExactlyOnce) {
  IoThreads io(4);
  // The spread shifts the balance of the race: at zero the timer competes from the start, while
  // two milliseconds leave approvers and cancellations more room.
  const base::Duration timeouts[] = {base::Duration(0), 100 * base::kMicrosecond,
                                     500 * base::kMicrosecond, 2 * base::kMillisecond};
  constexpr int kRounds = 6;
  // Four time-outs, six rounds and 120 holds make 2880 raced settlements.
  constexpr int kHolds = 120;
  std::map<std::string, int> seen;  // outcome reason -> count
  for (base::Duration timeout : timeouts) {
    for (int round = 0; round < kRounds; ++round) {
      auto m = NewManager(timeout, CountingIDs());
      std::vector<net::Cancellation> cancels(kHolds);
      std::vector<std::future<AwaitResult>> holds;
      // The holds are already running while the remaining threads are being set up, so some may
      // time out before an approver first looks.
      for (int i = 0; i < kHolds; ++i) holds.push_back(io.Hold(m, cancels[i], ToolCall("t")));

      std::mutex mu;
      std::map<std::string, std::vector<std::string>> wins;  // id -> approvers whose Resolve won
      std::atomic<bool> stop{false};
      auto approver = [&](std::string name, bool approve) {
        while (!stop.load()) {
          for (const PendingView& v : m->List()) {
            // List is only a snapshot, so an id may be settled by the time it is tried. Such a
            // Resolve fails and is ignored; only successes are recorded as wins.
            if (m->Resolve(v.id, approve, name)) {
              std::lock_guard lock(mu);
              wins[v.id].push_back(name);
            }
          }
        }
      };
      // Written by the canceller thread alone and read after it has been joined, so it needs no
      // lock.
      std::vector<char> cancelled(kHolds, 0);
      std::thread a(approver, "ann", true);
      std::thread b(approver, "ben", false);
      std::thread canceller([&] {
        // Seeding with the round number makes the shuffled order repeatable from run to run,
        // although thread timing still varies.
        std::mt19937 rng(round);
        std::vector<int> order;
        // Cancelling only the even indexes leaves 60 holds that must never end as disconnected,
        // which the check on cancelled[i] relies on.
        for (int i = 0; i < kHolds; i += 2) order.push_back(i);  // every other hold
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
          cancelled[i] = 1;
          cancels[i].Cancel();
        }
      });
      canceller.join();
      std::vector<AwaitResult> results;
      // The approvers keep running until every hold has returned, so late attempts on settled
      // holds are part of the race as well.
      for (auto& h : holds) results.push_back(Get(h));
      stop = true;
      // Both approvers are joined before wins is read below without its mutex.
      a.join();
      b.join();

      std::set<std::string> ids;
      for (int i = 0; i < kHolds; ++i) {
        // Index i ties a result to its cancellation but not to its id: the coroutines start on
        // several threads, so hold 0 need not be "esc-1".
        const AwaitResult& r = results[i];
        ids.insert(r.id);
        // The subscript creates an empty list for a hold that no approver won, which sends it to
        // the disconnected or time-out branch.
        const std::vector<std::string>& won = wins[r.id];
        // Two entries would mean that Resolve reported success twice for one hold.
        ASSERT_LE(won.size(), 1u) << r.id << " settled by two approvers";
        if (won.size() == 1) {
          // The waiter must return the winning approver's own outcome, not merely some approval or
          // denial.
          Outcome want = won[0] == "ann" ? Outcome{true, "ann", "approved by ann"}
                                         : Outcome{false, "ben", "denied by ben"};
          EXPECT_EQ(r.outcome, want) << r.id;
        } else if (r.outcome.reason == "client disconnected") {
          EXPECT_TRUE(cancelled[i]) << r.id << " ended as disconnected without a cancellation";
          EXPECT_EQ(r.outcome, (Outcome{false, "", "client disconnected"}));
        } else {
          EXPECT_EQ(r.outcome, (Outcome{false, "", "timeout"})) << r.id;
        }
        // Keeps the first word of the reason: "approved by ann" counts as "approved" and "client
        // disconnected" as "client". "timeout" has no space, so find returns npos and the whole
        // word is kept.
        seen[r.outcome.reason.substr(0, r.outcome.reason.find(' '))]++;
      }
      // A repeated id would make this set smaller than the number of holds.
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(kHolds));
      EXPECT_EQ(m->PendingCount(), 0);
    }
  }
  // Every kind of settlement took part in the races.
  for (const char* kind : {"approved", "denied", "timeout", "client"}) {
    EXPECT_GT(seen[kind], 0) << kind;
  }
}

TEST(ManagerTest, CreatedAtIsUtcWhileTheProcessRunsInAnotherZone) {
  std::optional<std::string> saved;
  // The value is copied at once because setenv may invalidate the pointer that getenv returned.
  if (const char* tz = getenv("TZ")) saved = tz;
  setenv("TZ", "XST-5", 1);  // five hours east of UTC; a POSIX rule needs no zone files
  tzset();
  // Confirms that the zone took effect, at 18000 seconds east; if the process still ran in UTC,
  // the checks below would pass without proving anything.
  ASSERT_EQ(base::Now().Local().Offset(), 5 * 3600);

  IoThreads io;
  // The system clock, and a clock that reads the local zone (as a wall clock shown locally does).
  const Manager::Clock clocks[] = {nullptr, [] { return base::Now().Local(); }};
  for (const Manager::Clock& clock : clocks) {
    auto m = NewManager(kDefaultTimeout, CountingIDs(), clock);
    net::Cancellation cancel;
    // This reading and the one after registration bracket the moment at which Await takes its own.
    base::Time before = base::Now();
    auto held = io.Hold(m, cancel, ToolCall("x"));
    ASSERT_TRUE(WaitUntil([&] { return m->PendingCount() == 1; }));
    base::Time after = base::Now();
    std::vector<PendingView> views = m->List();
    ASSERT_EQ(views.size(), 1u);
    // The check goes through the JSON text, since that is where a local offset would be visible to
    // an approver.
    auto text = json::Marshal(views[0]);
    ASSERT_TRUE(text);
    auto doc = json::Parse(*text);
    ASSERT_TRUE(doc);
    std::string created = doc->root().Find("created_at")->GetString();
    // The suffix alone would also fit a local time wrongly labelled as UTC, so the instant itself
    // is compared below.
    EXPECT_TRUE(created.ends_with("Z")) << created;
    auto parsed = base::ParseRFC3339(created);
    ASSERT_TRUE(parsed) << created;
    // Phrased as "not before" and "not after" so that equal readings on a coarse clock still pass.
    EXPECT_FALSE(parsed->Before(before)) << created << " before " << base::FormatRFC3339Nano(before);
    EXPECT_FALSE(parsed->After(after)) << created << " after " << base::FormatRFC3339Nano(after);
    cancel.Cancel();
    Get(held);
  }

  // A variable that was unset is removed again rather than set to an empty string, and tzset makes
  // the C library pick up the restored value.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// ---- the approver surface on a real server ----

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    // The leading line break anchors the match to the start of a header line, so the name cannot
    // match inside another header's value. The comparison is case-sensitive.
    std::string key = fmt::format("\r\n{}: ", name);
    auto at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Exchange sends `request` on a fresh connection and reads the answer up to the server's close.
Reply Exchange(unsigned short port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string raw;
  char buf[8192];
  boost::system::error_code ec;
  // The loop ends on the error that reports the server's close, so the request must ask for the
  // connection to be closed or this would keep waiting.
  while (!ec) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    raw.append(buf, n);
  }
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // Twelve characters are the least that hold "HTTP/1.1 " and a three-digit status.
  if (raw.size() < 12 || end == std::string::npos) {
    ADD_FAILURE() << "no answer: " << raw;
    return r;
  }
  // "HTTP/1.1 " takes nine characters, so the status code occupies positions 9 to 11.
  r.status = std::stoi(raw.substr(9, 3));
  // Keeps the line break that ends the last header, which Header needs to find where that value
  // stops.
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  return r;
}

// The fixture writes this token to the approvers file for the principal alice, and requests carry
// it unless a test passes another.
constexpr std::string_view kToken = "approver-secret-1";

// A request on the wire; a body goes as `content_type` (none when empty).
std::string Request(std::string_view method, std::string_view path, std::string_view body = "",
                    std::string_view token = kToken,
                    std::string_view content_type = "application/json") {
  // An empty token leaves the header out entirely, which differs from sending a wrong one.
  std::string auth = token.empty() ? "" : fmt::format("Authorization: Bearer {}\r\n", token);
  std::string type = body.empty() || content_type.empty()
                         ? ""
                         : fmt::format("Content-Type: {}\r\n", content_type);
  // Content-Length is always sent, as 0 when there is no body. The Connection header makes the
  // server close after answering, which is what ends the read in Exchange.
  return fmt::format("{} {} HTTP/1.1\r\nHost: node\r\nConnection: close\r\n{}{}Content-Length: {}\r\n\r\n{}",
                     method, path, auth, type, body.size(), body);
}

// A decision body of exactly `size` bytes.
std::string PaddedDecision(std::size_t size) {
  std::string head = R"({"decision":"deny","pad":")";
  std::string tail = R"("})";
  // The fixed parts take 26 and 2 bytes, so a size of 65536 gets 65508 filler characters. The size
  // must be at least 28, or the unsigned subtraction wraps around.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ApproverSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the counter together keep fixtures in parallel processes, and successive
    // tests in one process, out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("escalation-test-{}-{}", getpid(), ++counter_);
    std::filesystem::create_directories(dir_);
    std::string path = (dir_ / "approvers.yaml").string();
    ASSERT_TRUE(base::WriteFileMode(path,
                                fmt::format("tokens:\n  - token: \"{}\"\n    principal: alice\n", kToken),
                                0600));
    auto authenticator = auth::LoadTokenAuthenticator(path);
    ASSERT_TRUE(authenticator) << authenticator.error().message();
    manager_ = NewManager(kDefaultTimeout, CountingIDs(), clock_.AsClock());
    server_ = std::make_unique<net::Server>(io_.executor.Get(), manager_->AdminHandler(*authenticator));
    // Port 0 lets the system choose a free port; the returned address ends with the real one,
    // which is parsed from after the last colon.
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    port_ = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }
  void TearDown() override {
    // The server may be null here, because TearDown also runs when an assertion ended SetUp early.
    if (server_) server_->CloseAndWait(kHangGuard);
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  Reply Do(const std::string& request) { return Exchange(port_, request); }
  void ExpectJSON(const Reply& r, int status, std::string_view body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, body);
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  IoThreads io_;
  // Registration shown in the node's zone, five hours east: the view must still say UTC.
  FakeClock clock_{base::Time::FromCivil(2024, 5, 1, 17, 0, 0, 500000000, 5 * 3600)};
  // Declared after clock_, so it is destroyed first; its clock function points into that member.
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<net::Server> server_;
  unsigned short port_ = 0;
};

TEST_F(ApproverSurfaceTest, ListShowsHeldActionsInTheirOneTextForm) {
  ExpectJSON(Do(Request("GET", "/escalations")), 200, "{\"pending\":[]}\n");

  Meta full = ToolCall(R"(<script>&"x")");
  full.data_classes = {"pii.email", "canary.leak"};
  full.rule_id = "r1";
  full.policy_id = "p-secret";
  full.rule_reason = "needs a human > bot";
  net::Cancellation c1;
  auto first = io_.Hold(manager_, c1, full);
  ASSERT_TRUE(WaitUntil([&] { return manager_->PendingCount() == 1; }));
  // The fixture's clock starts at 17:00:00.5 five hours east, listed as 12:00:00.5Z. Moving it by
  // 1250 milliseconds gives the age 1.25 and leaves created_at alone.
  clock_.Advance(1250 * base::kMillisecond);
  ExpectJSON(Do(Request("GET", "/escalations")), 200,
             R"({"pending":[{"id":"esc-1","principal":"agent-7","action_type":"tool_call",)"
             R"("target":"\u003cscript\u003e\u0026\"x\"","data_classes":["pii.email","canary.leak"],)"
             R"("rule_id":"r1","rule_reason":"needs a human \u003e bot",)"
             R"("created_at":"2024-05-01T12:00:00.5Z","age_seconds":1.25}]})"
             "\n");
  c1.Cancel();
  // Waiting for the first hold to return guarantees that it has left the table, so the next count
  // of 1 can only mean the second hold.
  Get(first);

  // Empty data classes, rule id and rule reason are left out; empty strings of the rest are not.
  Meta bare;
  // Only the principal is set, so the listing shows which empty fields stay. The clock has not
  // moved since registration, hence the age 0, and the shared id counter makes this hold "esc-2".
  bare.principal = "p";
  net::Cancellation c2;
  auto second = io_.Hold(manager_, c2, bare);
  ASSERT_TRUE(WaitUntil([&] { return manager_->PendingCount() == 1; }));
  ExpectJSON(Do(Request("GET", "/escalations")), 200,
             R"({"pending":[{"id":"esc-2","principal":"p","action_type":"","target":"",)"
             R"("created_at":"2024-05-01T12:00:01.75Z","age_seconds":0}]})"
             "\n");
  c2.Cancel();
  Get(second);
}

TEST_F(ApproverSurfaceTest, ApproveAndDenySettleTheHoldOnce) {
  struct Case {
    std::string body;
    Outcome want;
  };
  const Case cases[] = {
      // Only the first JSON value counts; what follows it is never looked at.
      {R"({"decision":"approve","note":1} {"decision":"deny"} trailing {[)",
       {true, "alice", "approved by alice"}},
      {"\n {\"decision\":\"deny\"}", {false, "alice", "denied by alice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    net::Cancellation cancel;
    auto held = io_.Hold(manager_, cancel, ToolCall("t"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->PendingCount() == 1; }));
    // Taken from the listing because both cases share the fixture's manager, so the second one
    // does not get "esc-1".
    std::string id = manager_->List().at(0).id;
    std::string decision = c.want.approved ? "approve" : "deny";
    // The request names no approver: "alice" comes from the token. The doubled braces are fmt's
    // way of writing literal ones.
    ExpectJSON(Do(Request("POST", "/escalations/" + id, c.body)), 200,
               fmt::format(R"({{"approver":"alice","decision":"{}","id":"{}"}})"
                           "\n",
                           decision, id));
    EXPECT_EQ(Get(held).outcome, c.want);
    EXPECT_EQ(manager_->PendingCount(), 0);
    // Repeating the identical request shows that a decision is not idempotent: once the hold is
    // gone, even the same answer gets a 409.
    ExpectJSON(Do(Request("POST", "/escalations/" + id, c.body)), 409,
               "{\"error\":\"escalation already resolved or not found\"}\n");
  }
}

TEST_F(ApproverSurfaceTest, RefusalsAndTheirExactAnswers) {
  // Every POST here targets an id that was never issued. A 409 therefore proves that the request
  // passed authentication, content type, parsing and the decision check, and failed only at
  // Resolve.
  const std::string unauthorized = "{\"error\":\"approver authentication required\"}\n";
  const std::string bad_json = "{\"error\":\"invalid JSON body\"}\n";
  const std::string bad_decision = "{\"error\":\"decision must be \\\"approve\\\" or \\\"deny\\\"\"}\n";
  const std::string gone = "{\"error\":\"escalation already resolved or not found\"}\n";
  const std::string not_json = "{\"error\":\"Content-Type must be application/json\"}\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The cases follow the order of checks in ServeResolve. An empty body sent without a
  // Content-Type gets 400 and not 415, so the type is only demanded of a body that is there. A
  // misspelt key and a bare null both parse but leave the decision empty, which gives the decision
  // error and not the JSON one.
  const Case cases[] = {
      {"list without a token", Request("GET", "/escalations", "", ""), 401, unauthorized},
      {"list with a wrong token", Request("GET", "/escalations", "", "nope"), 401, unauthorized},
      // Authentication comes before the id and the body are looked at.
      {"post without a token, unknown id, malformed body",
       Request("POST", "/escalations/never", "{not json", ""), 401, unauthorized},
      {"post with a wrong token, oversized body", Request("POST", "/escalations/never",
                                                          PaddedDecision(70000), "nope"),
       401, unauthorized},
      {"empty body", Request("POST", "/escalations/never", ""), 400, bad_json},
      {"not JSON", Request("POST", "/escalations/never", "approve"), 400, bad_json},
      {"unterminated object", Request("POST", "/escalations/never", R"({"decision":"approve")"),
       400, bad_json},
      {"an array", Request("POST", "/escalations/never", R"(["approve"])"), 400, bad_json},
      {"decision not a string", Request("POST", "/escalations/never", R"({"decision":true})"), 400,
       bad_json},
      {"decision in another case", Request("POST", "/escalations/never", R"({"decision":"Approve"})"),
       400, bad_decision},
      {"no decision", Request("POST", "/escalations/never", R"({"Decision":"approve"})"), 400,
       bad_decision},
      {"null", Request("POST", "/escalations/never", "null"), 400, bad_decision},
      {"never-issued id", Request("POST", "/escalations/never", R"({"decision":"approve"})"), 409,
       gone},
      // The first value must end within 65,536 bytes; what follows it is not read.
      {"value of exactly 65536 bytes", Request("POST", "/escalations/never", PaddedDecision(65536)),
       409, gone},
      {"value of 65536 bytes and more data",
       Request("POST", "/escalations/never", PaddedDecision(65536) + std::string(20000, '#')), 409,
       gone},
      {"value of 65537 bytes", Request("POST", "/escalations/never", PaddedDecision(65537)), 400,
       bad_json},
      // A body that does not say it is JSON is not read: another site's page can send no other.
      {"a body without a Content-Type",
       Request("POST", "/escalations/never", R"({"decision":"approve"})", kToken, ""), 415,
       not_json},
      {"a body as text/plain",
       Request("POST", "/escalations/never", R"({"decision":"approve"})", kToken, "text/plain"),
       415, not_json},
      {"JSON with a charset", Request("POST", "/escalations/never", R"({"decision":"approve"})",
                                      kToken, "application/json; charset=utf-8"),
       409, gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(Do(c.request), c.status, c.body);
  }
}

TEST_F(ApproverSurfaceTest, OtherMethodsAndPathsAreRoutedAway) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A known path with another method gives 405, while a path that matches no pattern gives 404.
  // The {id} segment matches exactly one non-empty segment, so "/escalations/" and
  // "/escalations/a/b" both miss.
  const Case cases[] = {
      {"POST", "/escalations", 405},   {"DELETE", "/escalations", 405},
      {"GET", "/escalations/esc-1", 405}, {"PUT", "/escalations/esc-1", 405},
      {"GET", "/escalations/a/b", 404}, {"POST", "/escalations/", 404},
      {"GET", "/status", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    // Only the status is compared, because these answers come from the router and not from the
    // escalation handlers.
    EXPECT_EQ(Do(Request(c.method, c.path, "")).status, c.status);
  }
}

// Without an approver authenticator nobody is admitted.
TEST(ApproverSurfaceNoAuthTest, NullAuthenticatorAdmitsNobody) {
  IoThreads io;
  auto m = NewManager(kDefaultTimeout, CountingIDs());
  net::Server server(io.executor.Get(), m->AdminHandler(nullptr));
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  auto port = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  // The requests carry a token and a well-formed decision, so the missing authenticator is the
  // only reason left for a 401.
  for (const std::string& request :
       {Request("GET", "/escalations"), Request("POST", "/escalations/x", R"({"decision":"deny"})")}) {
    Reply r = Exchange(port, request);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"approver authentication required\"}\n");
  }
  server.CloseAndWait(kHangGuard);
}

// A hold taken by a request whose client closes its socket ends as "client disconnected".
TEST(DisconnectTest, ClosedClientEndsItsHold) {
  IoThreads io;
  auto m = NewManager(kDefaultTimeout, CountingIDs());
  // Shared between the handler, which fulfils it on an I/O thread, and the test, which waits on
  // it.
  auto done = std::make_shared<std::promise<AwaitResult>>();
  net::Router router;
  ASSERT_TRUE(router.Handle("GET", "/hold",
                            [m, done](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
                              Meta meta = ToolCall("t");
                              // Despite its name, this call does not cancel anything: it returns
                              // the request's cancellation, which fires when the client goes away.
                              net::Cancellation cancel = r.Cancel();
                              auto hold = m->Await(cancel, meta);
                              // The awaitable is lazy, so the hold is registered here and not
                              // where Await was called.
                              AwaitResult result = co_await std::move(hold);
                              // The result is published before the write, so the test receives it
                              // whatever becomes of writing to a closed connection.
                              done->set_value(result);
                              base::Status st = co_await w.Write(result.outcome.reason);
                              (void)st;
                            }));
  net::Server server(io.executor.Get(), router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  auto port = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));

  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // No "Connection: close" is sent, and nothing is read back; the client simply stays connected
  // while the hold is pending.
  asio::write(client, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: node\r\n\r\n")));
  // Closing only after registration ensures that the disconnect ends a hold already in the table.
  ASSERT_TRUE(WaitUntil([&] { return m->PendingCount() == 1; }));
  client.close();

  // The future may be taken after the promise was fulfilled, since the shared state keeps the
  // value.
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(kHangGuard), std::future_status::ready);
  AwaitResult got = future.get();
  EXPECT_EQ(got.id, "esc-1");
  EXPECT_EQ(got.outcome, (Outcome{false, "", "client disconnected"}));
  EXPECT_EQ(m->PendingCount(), 0);
  EXPECT_TRUE(m->List().empty());
  EXPECT_TRUE(base::Is(m->Resolve("esc-1", true, "alice").error(), ErrNotFound));
  server.CloseAndWait(kHangGuard);
}

}  // namespace
}  // namespace korvane::escalation
