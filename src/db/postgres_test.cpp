/*
 * Runs the connection pool against a live PostgreSQL server named by an environment variable, and
 * against local ports that refuse or never answer. The fixture keeps two pools: pool_ is the one
 * under test, while admin_ takes locks, ends backends and reads pg_stat_activity from outside.
 * Tests that need busy connections park them on an advisory lock held by admin_, then poll with
 * Eventually, because the server's view lags behind the client's. Tests that need a table create
 * it under the fixture's random name, and TearDown drops it.
 */
#include "db/postgres.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/testing/silent_listener.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;

// Two 32-bit draws, zero-padded, give 16 lowercase hex digits, so names built from the suffix have
// a fixed length and need no quoting in SQL.
std::string RandomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KORVANE_TEST_POSTGRES_DSN");
    ASSERT_NE(dsn, nullptr) << "KORVANE_TEST_POSTGRES_DSN is not set";
    suffix_ = RandomSuffix();
    // The application name tells this test's connections apart on the shared server.
    app_ = "korvane_db_" + suffix_;
    dsn_ = fmt::format("{} application_name={}", dsn, app_);
    table_ = "db_test_" + suffix_;
    auto pool = Pool::Open(dsn_);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
    auto admin = Pool::Open(dsn);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    // Advisory locks belong to a session. With one connection that is kept while idle, the call
    // that unlocks runs on the same backend as the call that locked.
    admin_->SetMaxOpenConns(1);
    admin_->SetMaxIdleConns(1);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped at an assertion, and admin_ may then still be
    // null. The drop goes through admin_ because a test may have closed pool_.
    if (admin_) (void)admin_->ExecScript("DROP TABLE IF EXISTS " + table_, 10s);
  }

  // Connections the server sees from pool_.
  std::int64_t ServerConnections() {
    // admin_ connects without the application name, so it is not counted here. A failed lookup
    // returns -1, which equals none of the counts the tests wait for.
    auto rows = admin_->Query("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                              {app_}, 10s);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return -1;
    return std::stoll(*rows->rows.at(0).at(0));
  }

  // Tries 200 times with 50ms pauses, about 10 seconds plus the time pred itself takes, and then
  // once more. A backend leaves pg_stat_activity some time after its client has hung up, so a
  // single look would be unreliable.
  template <typename Pred>
  bool Eventually(Pred pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  std::string suffix_, app_, dsn_, table_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Pool> admin_;
};

TEST(PostgresOpenTest, ChecksSyntaxWithoutConnecting) {
  struct Case {
    std::string dsn;
    bool ok;
  } cases[] = {
      {"host=127.0.0.1 port=1 dbname=x", true},
      {"postgresql://u@127.0.0.1:1/x?sslmode=disable", true},
      {"host=127.0.0.1 no_such_option=1", false},
      {"host='unterminated", false},
      {"postgresql://u@[::1/x", false},
  };
  for (const auto& c : cases) {
    auto pool = Pool::Open(c.dsn);
    EXPECT_EQ(pool.has_value(), c.ok) << c.dsn;
  }
  // Port 1 refuses: the failure shows at the first use, not at Open.
  auto pool = Pool::Open("host=127.0.0.1 port=1 dbname=x sslmode=disable");
  ASSERT_TRUE(pool);
  auto ping = (*pool)->Ping(5s);
  ASSERT_FALSE(ping);
  // A refused connection never reaches a server that could answer, so the error must carry no
  // SQLSTATE.
  EXPECT_FALSE(SqlStateOf(ping.error()));
}

TEST_F(PostgresTest, BoundParametersRoundTripVerbatim) {
  ASSERT_TRUE(pool_->ExecScript(fmt::format(
      "CREATE TABLE {} (id BIGINT PRIMARY KEY, name TEXT, note TEXT, score DOUBLE PRECISION, "
      "flag BOOLEAN, ts TIMESTAMPTZ, doc JSONB)", table_), 10s));
  // Spliced into the statement, this text would close the string literal and drop the table. As a
  // bound value it has to come back unchanged, and it must also match in the WHERE clause below.
  const std::string hostile = "'); DROP TABLE " + table_ + "; --";
  // Looks like a placeholder and holds a backslash, both kinds of quote and one three-byte UTF-8
  // character, so any escaping or re-encoding on the way would show.
  const std::string tricky = "$1 \\' \"quoted\" \xe2\x82\xac";
  auto n = pool_->Exec(
      fmt::format("INSERT INTO {} (id, name, note, score, flag, ts, doc) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7)", table_),
      {std::int64_t{9007199254740993}, hostile, tricky, 0.1, false,
       "2024-02-29T23:59:59.123456789+02:00", "[\"a\",null]"},
      10s);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);

  auto rows = pool_->Query(
      fmt::format("SELECT id, name, note, score, flag, ts AT TIME ZONE 'UTC', doc FROM {} "
                  "WHERE name = $1", table_),
      {hostile}, 10s);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  const auto& r = rows->rows[0];
  // AT TIME ZONE is a call of the server's timezone function, and a column without an alias takes
  // the function's name.
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "note", "score", "flag",
                                                      "timezone", "doc"}));
  // This is 2^53 + 1. Had the value passed through a double it would read 9007199254740992.
  EXPECT_EQ(r[0], "9007199254740993");
  EXPECT_EQ(r[1], hostile);
  EXPECT_EQ(r[2], tricky);
  EXPECT_EQ(r[3], "0.1");
  // Param sends the word "false", while the server's text form of a boolean is a single letter.
  EXPECT_EQ(r[4], "f");
  // Taking off the +02:00 offset turns 23:59:59 into 21:59:59 UTC, and the fraction .123456789
  // rounds to .123457.
  EXPECT_EQ(r[5], "2024-02-29 21:59:59.123457");  // microsecond precision on the server
  // JSONB is stored parsed and printed anew, hence the space after the comma that the input did
  // not have.
  EXPECT_EQ(r[6], "[\"a\", null]");
}

TEST_F(PostgresTest, NullAndEmptyStayApart) {
  ASSERT_TRUE(pool_->ExecScript(fmt::format("CREATE TABLE {} (k INT, v TEXT)", table_), 10s));
  std::optional<std::string> none;
  std::optional<std::string> empty = "";
  // Keys 1 and 3 bind NULL, keys 2 and 4 an empty string. ORDER BY k then puts them in rows 0 to
  // 3, so the checks below alternate in the same way.
  for (auto [k, v] : {std::pair{1, Param(none)}, std::pair{2, Param(empty)},
                      std::pair{3, Param::Null()}, std::pair{4, Param("")}}) {
    auto n = pool_->Exec(fmt::format("INSERT INTO {} VALUES ($1, $2)", table_), {k, v}, 10s);
    ASSERT_TRUE(n) << n.error().message();
  }
  auto rows = pool_->Query(
      fmt::format("SELECT v, v IS NULL FROM {} ORDER BY k", table_), {}, 10s);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 4u);
  EXPECT_EQ(rows->rows[0][0], std::nullopt);
  EXPECT_EQ(rows->rows[0][1], "t");
  EXPECT_EQ(rows->rows[1][0], std::optional<std::string>(""));
  EXPECT_EQ(rows->rows[1][1], "f");
  EXPECT_EQ(rows->rows[2][0], std::nullopt);
  EXPECT_EQ(rows->rows[3][0], std::optional<std::string>(""));
}

TEST_F(PostgresTest, NulByteIsRefusedNotTruncated) {
  ASSERT_TRUE(pool_->ExecScript(fmt::format("CREATE TABLE {} (v TEXT)", table_), 10s));
  // The length 7 counts "abc", the NUL and "def". Without it the string would be built only up to
  // the NUL, and the pool would never see the byte.
  auto n = pool_->Exec(fmt::format("INSERT INTO {} VALUES ($1)", table_),
                       {std::string("abc\0def", 7)}, 10s);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrInvalidParam)) << n.error().message();
  // 9 characters, the NUL and 12 more make 22. Cut at the NUL, this would run as a plain SELECT 1
  // and succeed.
  auto script = pool_->ExecScript(std::string("SELECT 1;\0DROP TABLE x", 22), 10s);
  ASSERT_FALSE(script);
  EXPECT_TRUE(base::Is(script.error(), ErrInvalidParam));
  auto rows = pool_->Query(fmt::format("SELECT count(*) FROM {}", table_), {}, 10s);
  ASSERT_TRUE(rows);
  // A count of zero shows that the refused insert did not store a shortened "abc" either.
  EXPECT_EQ(rows->rows[0][0], "0");
}

TEST_F(PostgresTest, ServerErrorsCarrySqlState) {
  ASSERT_TRUE(pool_->ExecScript(fmt::format("CREATE TABLE {} (id TEXT PRIMARY KEY)", table_), 10s));
  // This row makes the first case below fail as a duplicate key.
  ASSERT_TRUE(pool_->Exec(fmt::format("INSERT INTO {} VALUES ($1)", table_), {"a"}, 10s));
  struct Case {
    std::string sql;
    std::vector<Param> params;
    std::string code;
  } cases[] = {
      {fmt::format("INSERT INTO {} VALUES ($1)", table_), {"a"}, "23505"},
      {"SELEC 1", {}, "42601"},
      {"SELECT * FROM no_such_table_" + suffix_, {}, "42P01"},
      {"SELECT $1::int", {"x"}, "22P02"},
  };
  for (const auto& c : cases) {
    auto n = pool_->Exec(c.sql, c.params, 10s);
    ASSERT_FALSE(n) << c.sql;
    // Both ways of recognising the error are tested behind a wrapper, since callers see it only
    // after a prefix has been added.
    base::Error wrapped = base::Wrap("events: insert: ", n.error());
    EXPECT_EQ(SqlStateOf(wrapped), c.code) << wrapped.message();
    EXPECT_TRUE(base::Is(wrapped, SqlState(c.code)));
    EXPECT_NE(n.error().message().find("(SQLSTATE " + c.code + ")"), std::string::npos)
        << n.error().message();
  }
  // The connection that met the errors is still good.
  EXPECT_TRUE(pool_->Ping(10s));
}

TEST_F(PostgresTest, ScriptRunsSeveralStatementsAtomically) {
  auto ok = pool_->ExecScript(fmt::format(R"(
      CREATE TABLE IF NOT EXISTS {0} (id TEXT PRIMARY KEY, n INT);
      ALTER TABLE {0} ADD COLUMN IF NOT EXISTS extra TEXT;
      CREATE INDEX IF NOT EXISTS {0}_n ON {0} (n);
      INSERT INTO {0} (id, n) VALUES ('x', 1);
  )", table_), 10s);
  ASSERT_TRUE(ok) << ok.error().message();
  // Applying the same idempotent part again works (and its notices stay quiet).
  ASSERT_TRUE(pool_->ExecScript(fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (id TEXT PRIMARY KEY, n INT); "
      "ALTER TABLE {0} ADD COLUMN IF NOT EXISTS extra TEXT;", table_), 10s));

  // A failing statement undoes the statements before it in the same text.
  auto bad = pool_->ExecScript(fmt::format(
      "INSERT INTO {0} (id, n) VALUES ('y', 2); INSERT INTO {0} (id, n) VALUES ('x', 3);",
      table_), 10s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(SqlStateOf(bad.error()), "23505");
  auto rows = pool_->Query(fmt::format("SELECT id FROM {} ORDER BY id", table_), {}, 10s);
  ASSERT_TRUE(rows);
  // The second INSERT collides with the 'x' stored earlier, so 'y', inserted just before it, must
  // be gone as well.
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], "x");
}

TEST_F(PostgresTest, ErrorAfterRowsKeepsTheRows) {
  // g = 1 gives 10 / 2 = 5, g = 2 gives 10 / 1 = 10, and g = 3 divides by zero. Two rows therefore
  // arrive before the error, and the call as a whole still succeeds.
  auto rows = pool_->Query("SELECT 10 / (3 - g) FROM generate_series(1, 5) g", {}, 10s);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0], "5");
  EXPECT_EQ(rows->rows[1][0], "10");
  ASSERT_TRUE(rows->err.has_value());
  EXPECT_EQ(SqlStateOf(*rows->err), "22012");

  auto none = pool_->Query("SELECT 1 WHERE false", {}, 10s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  // The server describes the columns even when no row follows.
  EXPECT_EQ(none->columns.size(), 1u);
  EXPECT_FALSE(none->err);
}

// Holds an exclusive advisory lock on the admin connection while pool_'s callers queue on it.
TEST_F(PostgresTest, MaxOpenMakesCallersWaitUntilTheDeadline) {
  std::random_device rd;
  // Advisory lock keys are visible to the whole database, so a random one keeps concurrent runs
  // from blocking each other. The shifted value stays below 2^52 and cannot overflow.
  const std::int64_t key = (static_cast<std::int64_t>(rd()) << 20) ^ rd();
  ASSERT_TRUE(admin_->Exec("SELECT pg_advisory_lock($1)", {key}, 10s));
  pool_->SetMaxOpenConns(2);

  std::atomic<int> done{0};
  std::vector<std::thread> holders;
  // With a limit of two, two of these callers block inside the server on the lock and the third
  // queues in the pool.
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&] {
      // The transaction-level lock goes away when the statement ends, so the connection returns to
      // the pool without it. Shared mode lets the holders through together once admin_ unlocks.
      auto r = pool_->Exec("SELECT pg_advisory_xact_lock_shared($1)", {key}, Deadline::None());
      EXPECT_TRUE(r) << r.error().message();
      ++done;
    });
  }
  // A wait count of 1 proves that the third caller is queued, which also means both slots are
  // taken when the counts are read.
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().wait_count >= 1; }));
  EXPECT_EQ(pool_->GetStats().open, 2);
  EXPECT_EQ(pool_->GetStats().in_use, 2);

  // Ping needs a connection too, so it waits for a slot and fails there, before it has anything to
  // send.
  auto ping = pool_->Ping(300ms);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(base::Is(ping.error(), ErrDeadlineExceeded)) << ping.error().message();
  // The caller that timed out must not have opened a third connection beyond the limit.
  EXPECT_TRUE(Eventually([&] { return ServerConnections() == 2; }));
  EXPECT_EQ(done.load(), 0);

  ASSERT_TRUE(admin_->Exec("SELECT pg_advisory_unlock($1)", {key}, 10s));
  for (auto& t : holders) t.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_LE(pool_->GetStats().open, 2);
}

TEST_F(PostgresTest, IdleConnectionsAreTrimmedToMaxIdle) {
  std::random_device rd;
  const std::int64_t key = (static_cast<std::int64_t>(rd()) << 20) ^ rd();
  ASSERT_TRUE(admin_->Exec("SELECT pg_advisory_lock($1)", {key}, 10s));
  pool_->SetMaxOpenConns(4);
  pool_->SetMaxIdleConns(1);
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) {
    holders.emplace_back([&] {
      auto r = pool_->Exec("SELECT pg_advisory_xact_lock_shared($1)", {key}, 30s);
      EXPECT_TRUE(r) << r.error().message();
    });
  }
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().in_use == 4; }));
  EXPECT_TRUE(Eventually([&] { return ServerConnections() == 4; }));
  ASSERT_TRUE(admin_->Exec("SELECT pg_advisory_unlock($1)", {key}, 10s));
  for (auto& t : holders) t.join();
  // Once the threads are joined their calls have returned their connections, so the pool's own
  // counts need no polling: one of the four was kept and three were closed.
  auto stats = pool_->GetStats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_TRUE(Eventually([&] { return ServerConnections() == 1; }));

  // Lowering the limit must also close a connection that is already idle, not just those returned
  // later.
  pool_->SetMaxIdleConns(0);
  EXPECT_EQ(pool_->GetStats().open, 0);
  EXPECT_TRUE(Eventually([&] { return ServerConnections() == 0; }));
}

TEST_F(PostgresTest, ConnectionsPastIdleTimeOrLifetimeAreReplaced) {
  // Each PostgreSQL connection has its own server process, so an equal pid means that the
  // connection was reused.
  auto backend = [&](Pool& pool) {
    auto rows = pool.Query("SELECT pg_backend_pid()", {}, 10s);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows->rows.at(0).at(0) : std::string();
  };
  // Without limits the idle connection is reused.
  std::string first = backend(*pool_);
  EXPECT_EQ(backend(*pool_), first);

  struct Case {
    const char* name;
    void (*set)(Pool&);
  } cases[] = {
      {"idle time", [](Pool& p) { p.SetConnMaxIdleTime(100ms); }},
      {"lifetime", [](Pool& p) { p.SetConnMaxLifetime(100ms); }},
  };
  for (const auto& c : cases) {
    // A new pool for each case keeps one limit from hiding a failure of the other.
    auto pool = Pool::Open(dsn_);
    ASSERT_TRUE(pool);
    c.set(**pool);
    std::string before = backend(**pool);
    // Three times the limit of 100ms. The check holds whether the old connection is closed in the
    // background or when the next call looks for one.
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(backend(**pool), before) << c.name;
  }
}

TEST_F(PostgresTest, ConnectionKilledWhileIdleDoesNotFailTheNextCall) {
  auto rows = pool_->Query("SELECT pg_backend_pid()", {}, 10s);
  ASSERT_TRUE(rows);
  std::string pid = *rows->rows[0][0];
  ASSERT_TRUE(admin_->Query("SELECT pg_terminate_backend($1::int)", {pid}, 10s));
  // Termination is asynchronous. Without this wait the next query could still reach the old
  // backend and return the same pid.
  ASSERT_TRUE(Eventually([&] { return ServerConnections() == 0; }));
  auto again = pool_->Query("SELECT pg_backend_pid()", {}, 10s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(*again->rows[0][0], pid);
}

TEST(PostgresDeadlineTest, SilentServerCannotOutlastTheDeadline) {
  testing::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  auto pool = Pool::Open(fmt::format(
      "host=127.0.0.1 port={} user=x dbname=x sslmode=disable", listener.port()));
  ASSERT_TRUE(pool);
  auto ping = (*pool)->Ping(500ms);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(base::Is(ping.error(), ErrDeadlineExceeded)) << ping.error().message();
  // This deadline is given as a point in time, where the Ping above passes a duration.
  auto exec = (*pool)->Exec("SELECT 1", {}, Deadline::Clock::now() + 300ms);
  ASSERT_FALSE(exec);
  EXPECT_TRUE(base::Is(exec.error(), ErrDeadlineExceeded));
  // Attempts that were given up must hand their slot back, or they would count against the open
  // limit for good.
  EXPECT_EQ((*pool)->GetStats().open, 0);
}

// libpq ignores connect_timeout in the non-blocking connect the pool uses; the pool applies it.
TEST(PostgresDeadlineTest, ConnectTimeoutOfTheDsnBoundsConnecting) {
  testing::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string base =
      fmt::format("host=127.0.0.1 port={} user=x dbname=x sslmode=disable", listener.port());
  // Without a deadline of the call's own, a value of 1 waits the 2 seconds libpq would.
  auto pool = Pool::Open(base + " connect_timeout=1");
  ASSERT_TRUE(pool);
  auto ping = (*pool)->Ping(Deadline::None());
  ASSERT_FALSE(ping);
  // The message names the 2 seconds actually applied, not the 1 written in the DSN.
  EXPECT_EQ(ping.error().message(), "db: connect: timeout expired after 2s (connect_timeout)");
  // A call's earlier deadline still wins, with its own error.
  pool = Pool::Open(base + " connect_timeout=30");
  ASSERT_TRUE(pool);
  ping = (*pool)->Ping(300ms);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(base::Is(ping.error(), ErrDeadlineExceeded)) << ping.error().message();
  EXPECT_EQ((*pool)->GetStats().open, 0);
}

TEST_F(PostgresTest, QueryPastItsDeadlineIsCancelledOnTheServer) {
  // The marker travels inside a SQL comment, so admin_ can find exactly this statement by its
  // text.
  const std::string marker = "korvane_sleep_" + suffix_;
  auto r = pool_->Query(fmt::format("SELECT pg_sleep(60) /* {} */", marker), {}, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(pool_->GetStats().open, 0);  // the connection was dropped, not reused
  auto running = [&] {
    // pg_stat_activity goes on showing the last query of an idle session, so the state must be
    // tested as well as the text.
    auto rows = admin_->Query(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 "
        "AND pid <> pg_backend_pid()",
        {"%" + marker + "%"}, 10s);
    // "error" never equals "0", so a failed lookup is tried again instead of passing for a
    // finished query.
    return rows ? *rows->rows[0][0] : std::string("error");
  };
  EXPECT_TRUE(Eventually([&] { return running() == "0"; }));
  EXPECT_TRUE(pool_->Ping(10s));
}

TEST_F(PostgresTest, ClosedPoolRefusesCalls) {
  ASSERT_TRUE(pool_->Ping(10s));
  ASSERT_TRUE(pool_->Close());
  // A second Close must report success as well.
  ASSERT_TRUE(pool_->Close());
  auto ping = pool_->Ping(10s);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(base::Is(ping.error(), ErrPoolClosed));
  EXPECT_TRUE(Eventually([&] { return ServerConnections() == 0; }));
}

}  // namespace
}  // namespace korvane::db

namespace korvane::db {
namespace {

// An idle connection that could answer at once must not let a call whose deadline has already
// passed succeed.
TEST_F(PostgresTest, ExpiredDeadlineFailsEvenWithAnIdleConnection) {
  ASSERT_TRUE(pool_->Ping(10s));
  ASSERT_GE(pool_->GetStats().idle, 1);
  // Repeated because the outcome could hang on a race between the server's reply and the deadline
  // check, which a single round might win by luck.
  for (int i = 0; i < 20; ++i) {
    auto r = pool_->Query("SELECT 1", {}, Deadline(Deadline::Clock::now() - std::chrono::seconds(1)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  }
}

}  // namespace
}  // namespace korvane::db
