/*
 * Runs SQL over pooled libpq connections and turns results and failures into base::Result values.
 * A public call goes through RunCall, which checks the text, takes a connection from Acquire,
 * drives it in RunOn and hands it back through Release, where it is either kept idle or closed.
 * The socket is non-blocking and waits go through WaitSocket, which is how one Deadline covers
 * connecting, sending and reading. The pool's lists, counters and limits are guarded by mu_, and
 * waiting callers sleep on freed_. Server errors carry an identity per SQLSTATE, kept in a
 * process-wide registry.
 */
#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace korvane::db {

namespace {

using Clock = std::chrono::steady_clock;

// SQLSTATE identities live for the whole process; the set of codes a server sends is small.
struct SqlStateRegistry {
  // Guards both maps, which hold the same entries in opposite directions and must be filled
  // together.
  std::mutex mu;
  std::map<std::string, base::Error, std::less<>> by_code;
  std::map<std::uint64_t, std::string> by_id;
};

// The registry is allocated once and never freed, so it stays usable while other statics are being
// destroyed at exit.
SqlStateRegistry& Registry() {
  static SqlStateRegistry* registry = new SqlStateRegistry();
  return *registry;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.pop_back();
  return s;
}

// The message lives in memory owned by `pg`, so this has to run before PQfinish; the returned
// error holds its own copy. A null `pg` or an empty message gives the fallback text.
base::Error ConnError(PGconn* pg, std::string_view fallback) {
  std::string msg = pg != nullptr ? TrimRight(PQerrorMessage(pg)) : std::string();
  if (msg.empty()) msg = std::string(fallback);
  return base::Error(std::move(msg));
}

// A server error becomes, for example, "ERROR: division by zero (SQLSTATE 22012)" wrapped around
// the shared identity from SqlState, which is what lets SqlStateOf recover the code later. The
// text is copied out, so the result may be cleared afterwards.
base::Error ResultError(const PGresult* res) {
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (code == nullptr || primary == nullptr) {
    // Produced by libpq itself (a lost connection and the like), not by the server.
    std::string msg = TrimRight(PQresultErrorMessage(res));
    if (msg.empty()) msg = "db: query failed";
    return base::Error(std::move(msg));
  }
  // The untranslated severity keeps messages the same whatever the server's language; a server
  // that does not send it leaves the localized field as the next choice.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (severity == nullptr) severity = "ERROR";
  return base::WrapWithMessage(fmt::format("{}: {} (SQLSTATE {})", severity, primary, code),
                               SqlState(code));
}

void IgnoreNotice(void*, const char*) {}

// Waits until the connection's socket is ready. Returns ErrDeadlineExceeded when the deadline
// passes first.
base::Status WaitSocket(PGconn* pg, short events, const Deadline& deadline, short* revents) {
  // Read afresh on each call because libpq may switch to another socket while it is connecting.
  int fd = PQsocket(pg);
  if (fd < 0) return base::Fail(ConnError(pg, "db: connection has no socket"));
  for (;;) {
    pollfd p{fd, events, 0};
    // Recomputed on every pass, so a poll interrupted by a signal resumes with only the time that
    // is left. With an expired deadline the timeout is 0, and a socket that is already ready still
    // counts as ready.
    int timeout = deadline.PollTimeoutMs();
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("db: poll: {}", std::strerror(errno)));
    }
    if (n == 0) {
      // PollTimeoutMs caps a wait at 1 << 30 ms, about 12 days, so a poll that times out does not
      // by itself prove that the deadline has passed.
      if (deadline.Expired()) return base::Fail(ErrDeadlineExceeded);
      continue;
    }
    // Error and hang-up flags also end the wait as a success; the libpq call that follows is the
    // one that reports the failure.
    if (revents != nullptr) *revents = p.revents;
    return {};
  }
}

// Cancels the running query of `pg` without waiting for it: libpq's PQcancel connects anew and
// blocks without any time limit, which must not hold up a caller whose deadline already passed.
// The number of cancels in flight is capped so that an unresponsive server cannot pile up threads.
std::atomic<int> cancels_in_flight{0};
constexpr int kMaxCancelsInFlight = 16;

void CancelInBackground(PGconn* pg) {
  // The cancel object holds its own copy of what it needs to reach the server, so the thread never
  // touches `pg`, which the caller may close in the meantime.
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) return;
  // The slot is reserved first and given back if there was none: the 16th concurrent cancel sees
  // 15 and proceeds, the 17th sees 16 and gives up. Giving up only means that the server is not
  // asked to stop the query.
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight.fetch_sub(1);
    PQfreeCancel(cancel);
    return;
  }
  try {
    std::thread([cancel] {
      char errbuf[256];
      PQcancel(cancel, errbuf, sizeof errbuf);
      PQfreeCancel(cancel);
      cancels_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started, so the slot and the cancel object are still ours to give back.
    cancels_in_flight.fetch_sub(1);
    PQfreeCancel(cancel);
  }
}

// Opens a connection by stepping libpq's non-blocking handshake, so that the deadline applies
// between steps. On success the caller owns the PGconn; each failure path after the allocation
// calls PQfinish first, which libpq requires even for a connection that never came up.
base::Result<PGconn*> Connect(const std::string& dsn, const Deadline& deadline) {
  PGconn* pg = PQconnectStart(dsn.c_str());
  if (pg == nullptr) return base::Fail("db: connect: out of memory");
  if (PQstatus(pg) == CONNECTION_BAD) {
    base::Error err = ConnError(pg, "db: connect failed");
    PQfinish(pg);
    return base::Fail(std::move(err));
  }
  // Without a processor of its own, libpq prints server notices to stderr.
  PQsetNoticeProcessor(pg, IgnoreNotice, nullptr);
  // libpq asks callers to behave at first as if PQconnectPoll had just returned
  // PGRES_POLLING_WRITING, so the loop waits for writability before its first poll.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) {
      base::Error err = ConnError(pg, "db: connect failed");
      PQfinish(pg);
      return base::Fail(std::move(err));
    }
    short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    base::Status ready = WaitSocket(pg, events, deadline, nullptr);
    if (!ready) {
      PQfinish(pg);
      return std::unexpected(ready.error());
    }
    status = PQconnectPoll(pg);
  }
  // In blocking mode a large query could hang inside the send, where no deadline is checked.
  // RunOn's flush loop relies on this setting.
  if (PQsetnonblocking(pg, 1) != 0) {
    base::Error err = ConnError(pg, "db: cannot make the connection non-blocking");
    PQfinish(pg);
    return base::Fail(std::move(err));
  }
  return pg;
}

// kExec and kQuery send one statement with parameters, and only kQuery keeps the rows. kScript
// uses the simple protocol, which accepts several statements but no parameters.
enum class Mode { kExec, kQuery, kScript };

// `affected` is overwritten by each successful result, so after a script it holds the count of the
// last one. `rows` is filled only for kQuery.
struct Outcome {
  std::int64_t affected = 0;
  Rows rows;
};

// libpq gives the count as text: "3" after an INSERT of three rows, and empty text for commands
// without a count, where the parse fails and n stays 0.
std::int64_t CmdTuples(PGresult* res) {
  const char* s = PQcmdTuples(res);
  std::int64_t n = 0;
  if (s != nullptr) std::from_chars(s, s + std::strlen(s), n);
  return n;
}

// In single-row mode this is called once per row, so the names are taken from the first result and
// later calls return at once.
void TakeColumns(PGresult* res, Rows& rows) {
  if (!rows.columns.empty()) return;
  int n = PQnfields(res);
  rows.columns.reserve(n);
  for (int i = 0; i < n; ++i) rows.columns.emplace_back(PQfname(res, i));
}

// Appends to what is already there, since single-row mode delivers one row per result. SQL NULL
// becomes nullopt and so stays distinct from an empty string.
void TakeRows(PGresult* res, Rows& rows) {
  int nrows = PQntuples(res);
  int ncols = PQnfields(res);
  for (int r = 0; r < nrows; ++r) {
    std::vector<std::optional<std::string>> row;
    row.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
    rows.rows.push_back(std::move(row));
  }
}

base::Error SqlTextError() {
  return base::WrapWithMessage("db: query text holds a NUL byte", ErrInvalidParam);
}

}  // namespace

// The lookup and the insertion happen under one lock, so two threads meeting a new code at once
// cannot create two identities for it. Later calls with the same code return a copy of the first
// error.
base::Error SqlState(std::string_view code) {
  SqlStateRegistry& reg = Registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.by_code.find(code);
  if (it != reg.by_code.end()) return it->second;
  base::Error err = base::Error::Fixed(fmt::format("SQLSTATE {}", code));
  reg.by_code.emplace(std::string(code), err);
  reg.by_id.emplace(err.identity(), std::string(code));
  return err;
}

// Searches the error's identities from the end, so if several are registered the last one in the
// list wins. Gives nullopt when the error carries no code seen by SqlState.
std::optional<std::string> SqlStateOf(const base::Error& err) {
  SqlStateRegistry& reg = Registry();
  std::lock_guard lock(reg.mu);
  const auto& ids = err.identities();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto found = reg.by_id.find(*it);
    if (found != reg.by_id.end()) return found->second;
  }
  return std::nullopt;
}

// The longest int64 takes 20 characters, a sign and 19 digits, so the buffer cannot run out and
// `ec` needs no check.
Param::Param(std::int64_t v) : type_(20) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  value_ = std::string(buf, end);
}

Param::Param(double v) : type_(701) {
  // NaN and the infinities are written with the names PostgreSQL uses, not in the short forms of
  // std::to_chars.
  if (std::isnan(v)) {
    value_ = "NaN";
  } else if (std::isinf(v)) {
    value_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip form
    value_ = std::string(buf, end);
  }
}

// Owns one libpq connection and closes it on destruction. `returned` keeps its zero value until
// Release first puts the connection on the idle list, and `broken` is set by RunOn through a
// reference.
struct Pool::Conn {
  PGconn* pg = nullptr;
  Clock::time_point created;
  Clock::time_point returned;
  bool broken = false;

  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }

  // False when the server spoke while the connection sat idle. The server sends nothing to an
  // idle session of ours except its goodbye (a terminated backend, a shutdown, an idle time-out),
  // and such a connection would fail the next caller's query for no fault of theirs.
  bool Healthy() {
    if (broken || PQstatus(pg) != CONNECTION_OK) return false;
    pollfd p{PQsocket(pg), POLLIN, 0};
    if (p.fd < 0) return false;
    // The zero timeout makes this a mere peek, which matters because Acquire calls it while
    // holding mu_. PQstatus alone reflects only what libpq has already read. A failing poll counts
    // as unhealthy too.
    if (::poll(&p, 1, 0) != 0) return false;
    return PQtransactionStatus(pg) == PQTRANS_IDLE;
  }
};

// Only parses the connection string; no connection is made until a call needs one, so an
// unreachable server shows up in the first Ping or query. The NUL check comes first because libpq
// would read the text only up to that byte.
base::Result<std::unique_ptr<Pool>> Pool::Open(std::string_view dsn) {
  std::string text(dsn);
  if (text.find('\0') != std::string::npos) return base::Fail("db: dsn holds a NUL byte");
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &errmsg);
  if (options == nullptr) {
    std::string msg = errmsg != nullptr ? TrimRight(errmsg) : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    return base::Fail(fmt::format("db: invalid connection string: {}", msg));
  }
  // libpq reads connect_timeout as an integer of seconds and waits at least 2; a value it cannot
  // read fails every connect on its own.
  std::chrono::seconds connect_timeout{0};
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(o->val, &end, 10);
    // "1" becomes 2 and "10" stays 10, while zero and negative values leave 0, which Acquire takes
    // as no connect limit.
    if (errno == 0 && end != o->val && n > 0) connect_timeout = std::chrono::seconds(n < 2 ? 2 : n);
  }
  PQconninfoFree(options);
  return std::unique_ptr<Pool>(new Pool(std::move(text), connect_timeout));
}

Pool::Pool(std::string dsn, std::chrono::seconds connect_timeout)
    : dsn_(std::move(dsn)), connect_timeout_(connect_timeout) {}

Pool::~Pool() { (void)Close(); }

// Zero or less means unlimited. Connections in use are not interrupted; Release closes those that
// no longer fit the idle limit. Lowering the limit pulls max_idle_ down with it and raising it
// does not restore it: with 8 idle allowed, a limit of 5 followed by 20 leaves 5.
void Pool::SetMaxOpenConns(int n) {
  // Declared before the lock and so destroyed after it, which keeps the closing of connections
  // outside mu_.
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    doomed.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --num_open_;
  }
  // A raised limit may make room for several waiters at once, so all of them look again.
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lock(mu_);
  max_idle_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  // Release appends at the back, so trimming from the front drops the connections that have been
  // idle longest.
  while (static_cast<int>(idle_.size()) > max_idle_) {
    doomed.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --num_open_;
  }
  freed_.notify_all();
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  max_lifetime_ = d > std::chrono::nanoseconds::zero() ? d : std::chrono::nanoseconds::zero();
  StartCleanerLocked();
  // Wakes a sleeping cleaner, which sweeps with the new limit and then works out a new period.
  cleaner_.notify_all();
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  max_idle_time_ = d > std::chrono::nanoseconds::zero() ? d : std::chrono::nanoseconds::zero();
  StartCleanerLocked();
  cleaner_.notify_all();
}

// Requires mu_ to be held. At most one thread is started, once some limit is set; it then runs
// until Close, even if both limits go back to zero.
void Pool::StartCleanerLocked() {
  if (closed_ || cleaner_thread_.joinable()) return;
  if (max_lifetime_.count() == 0 && max_idle_time_.count() == 0) return;
  cleaner_thread_ = std::thread([this] { CleanerLoop(); });
}

// Requires mu_, since it reads the limits. A limit of zero is off, and a connection that has never
// been on the idle list has no `returned` time to measure from.
bool Pool::Expired(const Conn& conn, Clock::time_point now) const {
  if (max_lifetime_.count() > 0 && now - conn.created >= max_lifetime_) return true;
  if (max_idle_time_.count() > 0 && conn.returned != Clock::time_point() &&
      now - conn.returned >= max_idle_time_) {
    return true;
  }
  return false;
}

// Closes idle connections past their lifetime or idle time even when nobody uses the pool.
void Pool::CleanerLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    std::chrono::nanoseconds period = std::chrono::hours(1);
    if (max_lifetime_.count() > 0) period = std::min(period, max_lifetime_);
    if (max_idle_time_.count() > 0) period = std::min(period, max_idle_time_);
    // The period is the shorter limit, held between one second and one hour: 30 minutes of
    // lifetime and 5 of idle time give a sweep every 5 minutes, and a limit of 200 ms gives one
    // every second. Acquire checks expiry itself, so a late sweep does not hand out an expired
    // connection.
    period = std::max<std::chrono::nanoseconds>(period, std::chrono::seconds(1));
    cleaner_.wait_for(lock, period);
    if (closed_) break;
    std::vector<std::unique_ptr<Conn>> doomed;
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (Expired(**it, now)) {
        doomed.push_back(std::move(*it));
        it = idle_.erase(it);
        --num_open_;
      } else {
        ++it;
      }
    }
    if (!doomed.empty()) {
      freed_.notify_all();
      // Closing may touch the network, so mu_ is released meanwhile. No iterator into idle_
      // survives this point, and the loop condition checks closed_ again.
      lock.unlock();
      doomed.clear();
      lock.lock();
    }
  }
}

// Hands out an idle connection, opens a new one or waits for either to become possible. The caller
// must pass the connection to Release, which gives back its place in num_open_.
base::Result<std::unique_ptr<Pool::Conn>> Pool::Acquire(const Deadline& deadline) {
  std::vector<std::unique_ptr<Conn>> doomed;  // closed after the lock is released
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return base::Fail(ErrPoolClosed);
    // A call whose deadline has already passed fails before it touches a connection, also when an
    // idle one could answer at once.
    if (deadline.Expired()) return base::Fail(ErrDeadlineExceeded);
    auto now = Clock::now();
    while (!idle_.empty()) {
      // Taking the most recently returned connection lets the surplus at the front age until the
      // cleaner removes it.
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*conn, now) || !conn->Healthy()) {
        doomed.push_back(std::move(conn));
        --num_open_;
        continue;
      }
      return conn;
    }
    if (deadline.Expired()) return base::Fail(ErrDeadlineExceeded);
    if (max_open_ <= 0 || num_open_ < max_open_) {
      // The place is reserved before the lock is dropped; otherwise two callers could both see
      // room for one connection and exceed max_open_.
      ++num_open_;
      lock.unlock();
      Deadline connect_deadline = deadline;
      bool bounded_by_timeout = false;
      // libpq does not enforce connect_timeout for connections driven by PQconnectPoll, so it is
      // applied here. It starts counting now, after any wait for a free place.
      if (connect_timeout_.count() > 0) {
        const Deadline timeout(connect_timeout_);
        if (!deadline.has_deadline() || timeout.at() < deadline.at()) {
          connect_deadline = timeout;
          bounded_by_timeout = true;
        }
      }
      auto pg = Connect(dsn_, connect_deadline);
      // Reports which limit ran out: with a connect_timeout of 5 s and 30 s left for the call, the
      // caller gets this message, whereas with 3 s left it gets ErrDeadlineExceeded.
      if (!pg && bounded_by_timeout && base::Is(pg.error(), ErrDeadlineExceeded)) {
        pg = base::Fail(fmt::format("db: connect: timeout expired after {}s (connect_timeout)",
                                    connect_timeout_.count()));
      }
      if (!pg) {
        lock.lock();
        // Gives the reserved place back and wakes a waiter that may use it.
        --num_open_;
        freed_.notify_one();
        return std::unexpected(pg.error());
      }
      auto conn = std::make_unique<Conn>();
      conn->pg = *pg;
      conn->created = Clock::now();
      return conn;
    }
    // Counts calls that had to wait, not wake-ups, so a call that waits repeatedly adds one.
    if (!waited) {
      waited = true;
      ++wait_count_;
    }
    if (deadline.has_deadline()) {
      freed_.wait_until(lock, deadline.at());
    } else {
      freed_.wait(lock);
    }
  }
}

// Takes back each connection that Acquire handed out, broken or not. One left inside a
// transaction, say by a script with BEGIN and no COMMIT, is closed so that the next caller does
// not inherit it.
void Pool::Release(std::unique_ptr<Conn> conn) {
  bool reusable = !conn->broken && PQstatus(conn->pg) == CONNECTION_OK &&
                  PQtransactionStatus(conn->pg) == PQTRANS_IDLE;
  // Outlives the inner lock scope, so the connection is closed after mu_ is released.
  std::unique_ptr<Conn> doomed;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (reusable && !closed_ && !Expired(*conn, now) &&
        static_cast<int>(idle_.size()) < max_idle_) {
      conn->returned = now;
      idle_.push_back(std::move(conn));
    } else {
      doomed = std::move(conn);
      --num_open_;
    }
    // Either an idle connection or a free place has become available, and each serves one waiter.
    freed_.notify_one();
  }
}

namespace {

// Runs one call on a connection: sends it, then collects every result until libpq has none left.
// Marks the connection broken whenever it cannot be trusted for the next caller.
base::Result<Outcome> RunOn(PGconn* pg, bool& broken, Mode mode, const std::string& sql,
                            std::span<const Param> params, const Deadline& deadline) {
  int sent;
  if (mode == Mode::kScript) {
    sent = PQsendQuery(pg, sql.c_str());
  } else {
    // These arrays only point into `params`, which is enough because libpq copies the values while
    // sending. A null pointer stands for SQL NULL, and the final 0 asks for results in text form.
    std::vector<Oid> types(params.size());
    std::vector<const char*> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      types[i] = params[i].type_oid();
      values[i] = params[i].is_null() ? nullptr : params[i].value()->c_str();
    }
    sent = PQsendQueryParams(pg, sql.c_str(), static_cast<int>(params.size()), types.data(),
                             values.data(), nullptr, nullptr, 0);
  }
  if (sent == 0) {
    broken = true;
    return base::Fail(ConnError(pg, "db: cannot send the query"));
  }
  // Must directly follow the send, before any result is read. Row-by-row delivery is what
  // preserves the rows that arrived before a failure in mid-query.
  if (mode == Mode::kQuery) PQsetSingleRowMode(pg);

  // A query given up halfway leaves unread results behind, so the connection is not reused. A
  // cancel is sent only for a passed deadline, when the server may still be working.
  auto on_wait_failure = [&](const base::Error& err) {
    if (base::Is(err, ErrDeadlineExceeded)) CancelInBackground(pg);
    broken = true;
  };

  for (;;) {
    int flushed = PQflush(pg);
    if (flushed == 0) break;
    if (flushed < 0) {
      broken = true;
      return base::Fail(ConnError(pg, "db: cannot send the query"));
    }
    short revents = 0;
    // Reading while sending avoids a deadlock in which the server waits for us to take its output
    // and so stops taking our input.
    base::Status ready = WaitSocket(pg, POLLIN | POLLOUT, deadline, &revents);
    if (!ready) {
      on_wait_failure(ready.error());
      return std::unexpected(ready.error());
    }
    if ((revents & POLLIN) != 0 && PQconsumeInput(pg) == 0) {
      broken = true;
      return base::Fail(ConnError(pg, "db: connection lost"));
    }
  }

  Outcome out;
  std::optional<base::Error> first_error;
  bool got_rows = false;
  for (;;) {
    // PQgetResult blocks while libpq is busy, so input is gathered here first, under the deadline.
    while (PQisBusy(pg)) {
      base::Status ready = WaitSocket(pg, POLLIN, deadline, nullptr);
      if (!ready) {
        on_wait_failure(ready.error());
        return std::unexpected(ready.error());
      }
      if (PQconsumeInput(pg) == 0) {
        broken = true;
        return base::Fail(ConnError(pg, "db: connection lost"));
      }
    }
    PGresult* res = PQgetResult(pg);
    if (res == nullptr) break;
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
        out.affected = CmdTuples(res);
        break;
      // In single-row mode this closes the result set and holds no rows, but it still supplies the
      // column names when the query matched nothing.
      case PGRES_TUPLES_OK:
        out.affected = CmdTuples(res);
        if (mode == Mode::kQuery) {
          TakeColumns(res, out.rows);
          TakeRows(res, out.rows);
        }
        break;
      case PGRES_SINGLE_TUPLE:
        TakeColumns(res, out.rows);
        TakeRows(res, out.rows);
        got_rows = true;
        break;
      case PGRES_EMPTY_QUERY:
      case PGRES_NONFATAL_ERROR:
        break;
      case PGRES_FATAL_ERROR:
        // The error is kept instead of returned, because results must be read until PQgetResult
        // gives null before the connection can take another query.
        if (!first_error) first_error = ResultError(res);
        break;
      default:
        // COPY and the like: the connection is in a state this pool does not drive.
        if (!first_error) first_error = base::Error("db: unsupported result (COPY and the like)");
        broken = true;
        PQclear(res);
        return base::Fail(*first_error);
    }
    PQclear(res);
  }
  if (PQstatus(pg) != CONNECTION_OK) broken = true;
  if (first_error) {
    // If two rows arrive and the third fails, the call succeeds with those two rows and the error
    // in rows.err, so callers have to check it. A failure before the first row is an ordinary
    // error.
    if (mode == Mode::kQuery && got_rows) {
      out.rows.err = *first_error;
      return out;
    }
    return base::Fail(*first_error);
  }
  return out;
}

}  // namespace

namespace {

// libpq takes C strings, so a NUL byte would silently cut the text short. Parameters are numbered
// from 1 in the message, to match $1 in the SQL.
base::Status CheckText(std::string_view sql, std::span<const Param> params) {
  if (sql.find('\0') != std::string_view::npos) return base::Fail(SqlTextError());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i].value();
    if (v && v->find('\0') != std::string::npos) {
      return base::Fail(base::WrapWithMessage(
          fmt::format("db: parameter ${} holds a NUL byte", i + 1), ErrInvalidParam));
    }
  }
  return {};
}

}  // namespace

namespace {

// One call from acquisition to release; `mode` picks the protocol path. Templated on the pool's
// acquire and release so that the pool's connection type stays private.
template <typename AcquireFn, typename ReleaseFn>
base::Result<Outcome> RunCall(AcquireFn acquire, ReleaseFn release, Mode mode, std::string_view sql,
                              std::span<const Param> params, const Deadline& deadline) {
  // Checked before acquiring, so invalid text costs no connection.
  base::Status ok = CheckText(sql, params);
  if (!ok) return std::unexpected(ok.error());
  auto conn = acquire();
  if (!conn) return std::unexpected(conn.error());
  auto out = RunOn((*conn)->pg, (*conn)->broken, mode, std::string(sql), params, deadline);
  // Reached whether RunOn succeeded or failed; Release decides from the connection's state whether
  // to keep it.
  release(std::move(*conn));
  return out;
}

}  // namespace

// Sends a query without any text, which still takes a full round trip; the server's empty-query
// reply is accepted by RunOn.
base::Status Pool::Ping(Deadline deadline) {
  auto out = RunCall([&] { return Acquire(deadline); },
                     [&](std::unique_ptr<Conn> c) { Release(std::move(c)); },
                     Mode::kScript, std::string_view(), std::span<const Param>(), deadline);
  if (!out) return std::unexpected(out.error());
  return {};
}

base::Result<std::int64_t> Pool::Exec(std::string_view sql, std::span<const Param> params,
                                      Deadline deadline) {
  auto out = RunCall([&] { return Acquire(deadline); },
                     [&](std::unique_ptr<Conn> c) { Release(std::move(c)); },
                     Mode::kExec, sql, params, deadline);
  if (!out) return std::unexpected(out.error());
  return out->affected;
}

// A successful result can still be incomplete: rows.err is set when the query failed after its
// first row.
base::Result<Rows> Pool::Query(std::string_view sql, std::span<const Param> params,
                               Deadline deadline) {
  auto out = RunCall([&] { return Acquire(deadline); },
                     [&](std::unique_ptr<Conn> c) { Release(std::move(c)); },
                     Mode::kQuery, sql, params, deadline);
  if (!out) return std::unexpected(out.error());
  return std::move(out->rows);
}

// PostgreSQL runs the statements of one such message as a single transaction unless the script
// contains its own transaction commands. Row counts and rows are dropped.
base::Status Pool::ExecScript(std::string_view sql, Deadline deadline) {
  auto out = RunCall([&] { return Acquire(deadline); },
                     [&](std::unique_ptr<Conn> c) { Release(std::move(c)); },
                     Mode::kScript, sql, std::span<const Param>(), deadline);
  if (!out) return std::unexpected(out.error());
  return {};
}


// Closes idle connections and makes waiting and later calls fail with ErrPoolClosed. It does not
// wait for calls in progress, whose connections are closed on Release, so the Pool object must
// outlive them.
base::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      while (!idle_.empty()) {
        doomed.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --num_open_;
      }
      freed_.notify_all();
      cleaner_.notify_all();
    }
  }
  // Joined without holding mu_, because the cleaner needs that lock to see closed_ and leave its
  // loop.
  if (cleaner_thread_.joinable() && cleaner_thread_.get_id() != std::this_thread::get_id()) {
    cleaner_thread_.join();
  }
  return {};
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.open = num_open_;
  s.idle = static_cast<int>(idle_.size());
  // Includes connections still being opened, since their place is already counted in num_open_.
  s.in_use = s.open - s.idle;
  s.wait_count = wait_count_;
  return s;
}

}  // namespace korvane::db
