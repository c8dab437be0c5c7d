/*
 * Checks the PostgreSQL sink against a live server, whose dsn comes from an environment variable.
 * The fixture creates a schema per test with an admin pool, points the sink's own pool at it
 * through search_path, and drops it at the end. Tests write through the sink and read back through
 * the admin pool, so what they compare is what the server stored. The two tests at the end run
 * without the fixture and cover a sink that fails to open.
 */
#include "events/postgres_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "db/deadline.h"
#include "db/postgres.h"
#include "db/testing/silent_listener.h"

namespace korvane::events {
namespace {

using namespace std::chrono_literals;
using json::List;

// Each test gets a schema of its own and reaches it through search_path in the dsn, so the fixed
// table name does not collide with other test programs running against the same server.
class PostgresSinkTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but TearDown still runs, so admin_ is set before the
  // schema is created and TearDown checks what exists.
  void SetUp() override {
    const char* dsn = std::getenv("KORVANE_TEST_POSTGRES_DSN");
    ASSERT_NE(dsn, nullptr) << "KORVANE_TEST_POSTGRES_DSN is not set";
    base_dsn_ = dsn;
    auto admin = db::Pool::Open(base_dsn_);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    // The name goes into SQL unquoted, and the server folds such names to lower case. It therefore
    // relies on NewID giving lower-case characters that an identifier allows; the pg_indexes query
    // below compares the name exactly.
    schema_ = "korvane_events_test_" + base::NewID();
    auto st = admin_->ExecScript("CREATE SCHEMA " + schema_, 10s);
    ASSERT_TRUE(st) << st.error().message();
    // Appending a keyword works for a dsn in key=value form, not for a URI. Sinks are opened with
    // dsn_; queries of the admin pool name the schema themselves.
    dsn_ = base_dsn_ + " options='-csearch_path=" + schema_ + "'";
  }
  void TearDown() override {
    if (sink_) (void)sink_->Close();
    if (admin_) {
      (void)admin_->ExecScript("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", 10s);
      (void)admin_->Close();
    }
  }

  void OpenSink() {
    auto sink = NewPostgresSink(dsn_);
    ASSERT_TRUE(sink) << sink.error().message();
    sink_ = std::move(*sink);
  }

  // One row of the test schema's table, all values as text (NULL as nullopt).
  std::vector<std::optional<std::string>> Row(const std::string& columns, const std::string& id) {
    // The columns text is spliced in as SQL and may hold casts and comparisons; the id is bound as
    // a parameter, so even an empty one can be looked up.
    auto rows = admin_->Query("SELECT " + columns + " FROM " + schema_ +
                                  ".korvane_events WHERE event_id = $1",
                              {id}, 10s);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->rows.size() != 1) {
      ADD_FAILURE() << "want one row for " << id;
      return {};
    }
    return rows->rows[0];
  }

  std::int64_t Count() {
    auto rows = admin_->Query("SELECT count(*) FROM " + schema_ + ".korvane_events", {}, 10s);
    EXPECT_TRUE(rows);
    return std::stoll(*rows->rows[0][0]);
  }

  std::string base_dsn_;
  std::string dsn_;
  std::string schema_;
  std::unique_ptr<db::Pool> admin_;
  std::unique_ptr<PostgresSink> sink_;
};

// Sets every field the table stores, each text field to a value of its own, so that two swapped
// text parameters of RowValues show up in the comparison.
Event Sample(const std::string& id) {
  Event e;
  e.schema_version = "1.4.0";
  e.event_id = id;
  e.trace_id = "trace";
  e.correlation_id = "corr";
  // 123456000 nanoseconds are 123456 whole microseconds, the finest step a timestamptz keeps, so
  // the stored value equals this one exactly.
  e.timestamp = base::Time::FromCivil(2024, 3, 4, 5, 6, 7, 123456000);
  e.session_id = "sess";
  e.tenant_id = "acme";
  e.principal = "agent";
  e.action_type = "tool_call";
  e.target = "shell";
  e.request_summary = "summary";
  e.content_sha256 = "abc";
  e.request_bytes = 42;
  e.data_classes = List<std::string>{"pii.email"};
  e.injection_score = 0.75;
  e.injection_tags = List<std::string>{"override"};
  e.trifecta_armed = true;
  e.trifecta_legs = List<std::string>{"untrusted"};
  e.decision = "deny";
  e.decision_reason = "because";
  e.policy_id = "p";
  e.rule_id = "r";
  e.redactions = List<Redaction>{Redaction{"body", "pii.email", 3}};
  e.owasp_categories = List<std::string>{"LLM01"};
  e.latency_ms = 1.5;
  e.fail_closed = true;
  return e;
}

TEST_F(PostgresSinkTest, StoresEveryColumn) {
  OpenSink();
  ASSERT_TRUE(sink_->Emit(Sample("full")));
  // The server compares ts itself; its text form would depend on the time zone of the session.
  auto row = Row(
      "schema_version, trace_id, correlation_id, ts = '2024-03-04T05:06:07.123456Z'::timestamptz, "
      "principal, action_type, target, request_summary, content_sha256, request_bytes, "
      "data_classes::text, decision, decision_reason, policy_id, rule_id, redactions::text, "
      "owasp_categories::text, latency_ms, fail_closed, session_id, tenant_id, injection_score, "
      "injection_tags::text, trifecta_armed, trifecta_legs::text",
      "full");
  // jsonb does not keep the written key order: it sorts by key length, then by bytes, which puts
  // count and field (5) ahead of data_class (10).
  std::vector<std::optional<std::string>> want = {
      "1.4.0", "trace", "corr", "t", "agent", "tool_call", "shell", "summary", "abc", "42",
      R"(["pii.email"])", "deny", "because", "p", "r",
      R"([{"count": 3, "field": "body", "data_class": "pii.email"}])", R"(["LLM01"])", "1.5", "t",
      "sess", "acme", "0.75", R"(["override"])", "t", R"(["untrusted"])"};
  EXPECT_EQ(row, want);
}

TEST_F(PostgresSinkTest, EmptyStringsAreNullAndUnsetListsAreJsonNull) {
  OpenSink();
  // The id is the empty string here, which the primary key accepts, as '' is not NULL in
  // PostgreSQL.
  Event bare;  // every string empty, every list never set, every flag false
  bare.timestamp = base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0);
  ASSERT_TRUE(sink_->Emit(bare));
  // For a SQL NULL jsonb_typeof would give NULL; the text null together with IS NULL being f shows
  // a stored JSON null.
  auto row = Row(
      "event_id, schema_version, action_type, decision, trace_id IS NULL, correlation_id IS NULL, "
      "principal IS NULL, target IS NULL, request_summary IS NULL, content_sha256 IS NULL, "
      "decision_reason IS NULL, policy_id IS NULL, rule_id IS NULL, session_id IS NULL, "
      "tenant_id IS NULL, fail_closed, trifecta_armed, "
      "data_classes IS NULL, jsonb_typeof(data_classes), jsonb_typeof(redactions), "
      "jsonb_typeof(owasp_categories), jsonb_typeof(injection_tags), jsonb_typeof(trifecta_legs)",
      "");
  std::vector<std::optional<std::string>> want = {
      "", "", "", "", "t", "t", "t", "t", "t", "t", "t", "t", "t", "t", "t", "f", "f",
      "f", "null", "null", "null", "null", "null"};
  EXPECT_EQ(row, want);

  Event empty_lists = Sample("empty-lists");
  empty_lists.data_classes = List<std::string>::Empty();
  empty_lists.redactions = List<Redaction>::Empty();
  empty_lists.owasp_categories = List<std::string>::Empty();
  empty_lists.injection_tags = List<std::string>::Empty();
  empty_lists.trifecta_legs = List<std::string>::Empty();
  ASSERT_TRUE(sink_->Emit(empty_lists));
  auto lists = Row(
      "data_classes::text, redactions::text, owasp_categories::text, injection_tags::text, "
      "trifecta_legs::text",
      "empty-lists");
  EXPECT_EQ(lists, (std::vector<std::optional<std::string>>{"[]", "[]", "[]", "[]", "[]"}));
}

TEST_F(PostgresSinkTest, DuplicateIdSucceedsAndKeepsTheFirstRow) {
  OpenSink();
  ASSERT_TRUE(sink_->Emit(Sample("dup")));
  // A changed decision tells the two outcomes apart: an upsert would leave allow in the row.
  Event again = Sample("dup");
  again.decision = "allow";
  auto st = sink_->Emit(again);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Row("decision", "dup"), (std::vector<std::optional<std::string>>{"deny"}));
}

TEST_F(PostgresSinkTest, RefusedRowsAndValues) {
  OpenSink();
  struct Case {
    std::string name;
    Event event;
    std::string prefix;
    std::optional<std::string> sqlstate;
  };
  Event nul = Sample("nul");
  // The explicit length 8 counts 3 + 1 + 4 characters; without it the string would end at the NUL
  // and be a valid value.
  nul.request_summary = std::string("cut\0here", 8);
  Event too_big = Sample("big");
  // 1 << 40 is 1099511627776, far above the column's limit of 2147483647, yet it fits the 64-bit
  // field, so it is the server that refuses it.
  too_big.request_bytes = std::int64_t{1} << 40;  // the column is a 32-bit INTEGER
  Event id_error = Sample("id-error");
  Event nul_in_list = Sample("nul-list");
  // Inside a list the NUL travels as a JSON escape, so the parameter itself holds no NUL byte and
  // goes out; the server refuses it when converting to jsonb.
  nul_in_list.data_classes = List<std::string>{std::string("a\0b", 3)};
  Case cases[] = {
      {"NUL in text", nul, "events: insert: ", std::nullopt},
      {"integer out of range", too_big, "events: insert: 22003: ", "22003"},
      {"random source failed", id_error, "events: insert: ", std::nullopt},
      {"NUL escaped in a JSON list", nul_in_list, "events: insert: 22P05: ", "22P05"},
  };
  for (const auto& c : cases) {
    auto st = sink_->Emit(c.event);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << c.name << ": " << st.error().message();
    EXPECT_EQ(db::SqlStateOf(st.error()), c.sqlstate) << c.name;
  }
  EXPECT_EQ(Count(), 0);
  auto st = sink_->Emit(id_error);
  EXPECT_TRUE(base::Is(st.error(), ErrIDError));
  st = sink_->Emit(nul);
  EXPECT_TRUE(base::Is(st.error(), db::ErrInvalidParam)) << st.error().message();
}

TEST_F(PostgresSinkTest, UpgradesATableMadeByAnOlderSchema) {
  // The 1.0.0 table: no session, tenant, injection or trifecta columns.
  auto st = admin_->ExecScript(
      "CREATE TABLE " + schema_ +
          ".korvane_events (event_id TEXT PRIMARY KEY, schema_version TEXT NOT NULL, "
          "trace_id TEXT, correlation_id TEXT, ts TIMESTAMPTZ NOT NULL, principal TEXT, "
          "action_type TEXT NOT NULL, target TEXT, request_summary TEXT, content_sha256 TEXT, "
          "request_bytes INTEGER, data_classes JSONB, decision TEXT NOT NULL, decision_reason TEXT, "
          "policy_id TEXT, rule_id TEXT, redactions JSONB, owasp_categories JSONB, "
          "latency_ms DOUBLE PRECISION, fail_closed BOOLEAN);"
          "INSERT INTO " +
          schema_ +
          ".korvane_events (event_id, schema_version, ts, action_type, decision) "
          "VALUES ('old', '1.0.0', now(), 'model_call', 'allow')",
      10s);
  ASSERT_TRUE(st) << st.error().message();
  OpenSink();
  ASSERT_TRUE(sink_->Emit(Sample("new")));
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Row("session_id, tenant_id, injection_score, trifecta_armed", "new"),
            (std::vector<std::optional<std::string>>{"sess", "acme", "0.75", "t"}));
  EXPECT_EQ(Row("schema_version, session_id IS NULL", "old"),
            (std::vector<std::optional<std::string>>{"1.0.0", "t"}));

  // Six indexes come from the schema text and korvane_events_pkey from the primary key. CREATE
  // INDEX IF NOT EXISTS goes by name alone, hence the look at the trifecta definition.
  auto indexes = admin_->Query(
      "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = $1 ORDER BY indexname",
      {schema_}, 10s);
  ASSERT_TRUE(indexes);
  std::vector<std::string> names;
  for (const auto& r : indexes->rows) {
    names.push_back(*r[0]);
    if (*r[0] == "idx_korvane_events_trifecta") {
      EXPECT_NE(r[1]->find("WHERE trifecta_armed"), std::string::npos) << *r[1];
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "idx_korvane_events_decision", "idx_korvane_events_principal",
                       "idx_korvane_events_session", "idx_korvane_events_tenant",
                       "idx_korvane_events_trifecta", "idx_korvane_events_ts",
                       "korvane_events_pkey"}));
}

TEST_F(PostgresSinkTest, ReopeningAppliesTheSchemaAgainHarmlessly) {
  OpenSink();
  ASSERT_TRUE(sink_->Emit(Sample("a")));
  auto second = NewPostgresSink(dsn_);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE((*second)->Emit(Sample("b")));
  EXPECT_TRUE((*second)->Close());
  EXPECT_EQ(Count(), 2);
  ASSERT_TRUE(sink_->Close());
  auto closed = sink_->Emit(Sample("c"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("events: insert: "));
  // Keeps TearDown from closing the sink a second time.
  sink_.reset();
}

TEST(PostgresSinkOpenTest, ServerThatNeverAnswersFailsAtTheDeadline) {
  db::testing::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  // connect_timeout=0 tells libpq to wait without limit, so the sink's own ten-second deadline is
  // what ends the attempt; the test takes about that long.
  auto sink = NewPostgresSink("host=127.0.0.1 port=" + std::to_string(listener.port()) +
                              " user=x dbname=x sslmode=disable connect_timeout=0");
  ASSERT_FALSE(sink);
  EXPECT_TRUE(sink.error().message().starts_with("events: ping postgres: "))
      << sink.error().message();
  EXPECT_TRUE(base::Is(sink.error(), db::ErrDeadlineExceeded)) << sink.error().message();
}

// The unclosed quote is caught while the dsn is parsed, so this needs no server.
TEST(PostgresSinkOpenTest, MalformedDsnFailsToOpen) {
  auto sink = NewPostgresSink("host='unterminated");
  ASSERT_FALSE(sink);
  EXPECT_TRUE(sink.error().message().starts_with("events: open postgres: "))
      << sink.error().message();
}

}  // namespace
}  // namespace korvane::events
