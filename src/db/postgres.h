// Package db: the node's clients for PostgreSQL and Redis.
//
// postgres.h: a small, thread-safe pool of libpq connections. Parameters are always bound, never
// spliced into SQL text; every call takes a deadline that holds even against a server that never
// answers (the query is then cancelled and the connection dropped).
#ifndef KORVANE_DB_POSTGRES_H_
#define KORVANE_DB_POSTGRES_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "db/deadline.h"

namespace korvane::db {

// Returned by every call on a pool after Close.
inline const base::Error ErrPoolClosed = base::Error::Fixed("sql: database is closed");
// Returned when a text parameter holds a NUL byte, which libpq would silently cut short.
inline const base::Error ErrInvalidParam = base::Error::Fixed("db: parameter holds a NUL byte");

// Errors reported by the server. Such an error's message is "ERROR: <server message> (SQLSTATE
// <code>)", and it carries the identity of SqlState(code), so that both
//   db::SqlStateOf(err) == "23505"   and   base::Is(err, db::SqlState("23505"))
// hold through any number of base::Wrap calls.
//
// SqlState returns the fixed error standing for one five-character SQLSTATE code (the same
// identity on every call with the same code).
base::Error SqlState(std::string_view code);
// SqlStateOf returns the SQLSTATE code of the innermost server error `err` is or wraps, or nothing
// when `err` did not come from the server (connection failures, deadlines, refused parameters).
std::optional<std::string> SqlStateOf(const base::Error& err);

// One bound parameter: SQL NULL or a value sent in text form. Timestamps are passed as RFC 3339
// text (the server casts it to the column's type).
class Param {
 public:
  // SQL NULL.
  Param() = default;
  static Param Null() { return Param(); }
  Param(std::nullopt_t) {}                                     // NOLINT
  Param(std::string v) : value_(std::move(v)) {}               // NOLINT
  Param(std::string_view v) : value_(std::string(v)) {}        // NOLINT
  Param(const char* v) : value_(std::string(v)) {}             // NOLINT
  Param(const std::optional<std::string>& v) : value_(v) {}    // NOLINT: nullopt is SQL NULL
  Param(bool v) : value_(v ? "true" : "false"), type_(16) {}   // NOLINT
  Param(std::int64_t v);                                       // NOLINT
  Param(int v) : Param(static_cast<std::int64_t>(v)) {}        // NOLINT
  Param(double v);                                             // NOLINT

  bool is_null() const { return !value_.has_value(); }
  const std::optional<std::string>& value() const { return value_; }
  // The PostgreSQL type oid sent with the value: 0 (let the server infer it) for text and NULL,
  // int8, float8 or bool otherwise.
  unsigned type_oid() const { return type_; }

 private:
  std::optional<std::string> value_;
  unsigned type_ = 0;
};

// The rows of a query, all values in text form; a NULL value is an empty optional, an empty
// string is an engaged one.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Set when the server reported an error after it had already sent some rows (the rows read
  // until then are kept, like Go's rows.Err()).
  std::optional<base::Error> err;
};

// Pool is a set of connections to one database. All of its operations are safe to call from many
// threads at once.
class Pool {
 public:
  // Open checks the syntax of `dsn` (libpq's "key=value" or "postgresql://" form, passed to
  // libpq unchanged) and returns a pool. It does NOT connect: the first Ping or query does.
  // Default settings: no limit on open connections, 2 idle connections, no lifetime, no idle time.
  // A connect_timeout in `dsn` bounds each new connection's set-up as libpq's blocking connect
  // would (at least 2 seconds; 0 or less: no bound), which libpq itself ignores for the
  // non-blocking connect the pool uses.
  static base::Result<std::unique_ptr<Pool>> Open(std::string_view dsn);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // At most n connections open at once (n <= 0: no limit). Callers beyond the limit wait for a
  // connection to come back, up to their deadline. Lowers the idle limit to n when it is higher.
  void SetMaxOpenConns(int n);
  // At most n idle connections are kept (n <= 0: none); capped by the open limit.
  void SetMaxIdleConns(int n);
  // Connections older than d are closed instead of reused (d <= 0: no limit).
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  // Connections idle for longer than d are closed (d <= 0: no limit).
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  // Ping makes sure one connection to the server works (connecting when none is idle).
  base::Status Ping(Deadline deadline);
  // Exec runs one statement with bound parameters and returns the number of rows it affected.
  base::Result<std::int64_t> Exec(std::string_view sql, std::span<const Param> params,
                                  Deadline deadline);
  base::Result<std::int64_t> Exec(std::string_view sql, std::initializer_list<Param> params,
                                  Deadline deadline) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()), deadline);
  }
  // Query runs one statement with bound parameters and returns its rows.
  base::Result<Rows> Query(std::string_view sql, std::span<const Param> params, Deadline deadline);
  base::Result<Rows> Query(std::string_view sql, std::initializer_list<Param> params,
                           Deadline deadline) {
    return Query(sql, std::span<const Param>(params.begin(), params.size()), deadline);
  }
  // ExecScript sends `sql`, which may hold several statements separated by semicolons, in one
  // call without parameters; the statements run in one implicit transaction, and the first
  // failing statement's error is returned.
  base::Status ExecScript(std::string_view sql, Deadline deadline);

  // Close closes the idle connections and makes every later call fail with ErrPoolClosed;
  // connections in use are closed when their call ends. Calling it again does nothing.
  base::Status Close();

  // Counts for tests and metrics.
  struct Stats {
    int open = 0;  // connections open or being opened
    int idle = 0;
    int in_use = 0;
    std::int64_t wait_count = 0;  // calls that had to wait for a connection
  };
  Stats GetStats() const;

 private:
  struct Conn;
  Pool(std::string dsn, std::chrono::seconds connect_timeout);
  base::Result<std::unique_ptr<Conn>> Acquire(const Deadline& deadline);
  void Release(std::unique_ptr<Conn> conn);
  bool Expired(const Conn& conn, std::chrono::steady_clock::time_point now) const;
  void CleanerLoop();
  void StartCleanerLocked();

  const std::string dsn_;
  const std::chrono::seconds connect_timeout_;  // 0: none
  mutable std::mutex mu_;
  std::condition_variable freed_;    // a connection came back or a slot opened
  std::condition_variable cleaner_;  // the cleaner's wake-up
  std::deque<std::unique_ptr<Conn>> idle_;  // most recently used at the back
  int num_open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::nanoseconds max_lifetime_{0};
  std::chrono::nanoseconds max_idle_time_{0};
  std::int64_t wait_count_ = 0;
  bool closed_ = false;
  std::thread cleaner_thread_;
};

}  // namespace korvane::db

#endif  // KORVANE_DB_POSTGRES_H_
