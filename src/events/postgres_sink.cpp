/*
 * Writes decision events into one PostgreSQL table and brings that table up to date when a sink is
 * opened. NewPostgresSink opens the pool, pings, applies the schema and then hands the pool to the
 * sink, so Emit can count on the table being there. Emit turns an event into parameters through
 * RowValues and runs one fixed INSERT with them. The column list of that INSERT, its placeholders
 * and the array in RowValues are tied by position alone, so a new column has to be added to them
 * together, and to the schema and kPostgresColumns.
 */
#include "events/postgres_sink.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/time.h"
#include "db/deadline.h"
#include "json/record.h"

namespace korvane::events {

// The ALTER lines repeat columns of the CREATE because CREATE TABLE IF NOT EXISTS leaves an
// existing table as it is. They must stay ahead of the indexes: those on session_id, tenant_id and
// trifecta_armed would fail on an older table that still lacks the columns.
const std::string_view kPostgresSchema = R"sql(
CREATE TABLE IF NOT EXISTS korvane_events (
  event_id TEXT PRIMARY KEY,
  schema_version TEXT NOT NULL,
  trace_id TEXT,
  correlation_id TEXT,
  ts TIMESTAMPTZ NOT NULL,
  principal TEXT,
  action_type TEXT NOT NULL,
  target TEXT,
  request_summary TEXT,
  content_sha256 TEXT,
  request_bytes INTEGER,
  data_classes JSONB,
  decision TEXT NOT NULL,
  decision_reason TEXT,
  policy_id TEXT,
  rule_id TEXT,
  redactions JSONB,
  owasp_categories JSONB,
  latency_ms DOUBLE PRECISION,
  fail_closed BOOLEAN,
  session_id TEXT,
  tenant_id TEXT,
  injection_score DOUBLE PRECISION,
  injection_tags JSONB,
  trifecta_armed BOOLEAN,
  trifecta_legs JSONB
);
ALTER TABLE korvane_events ADD COLUMN IF NOT EXISTS session_id TEXT;
ALTER TABLE korvane_events ADD COLUMN IF NOT EXISTS tenant_id TEXT;
ALTER TABLE korvane_events ADD COLUMN IF NOT EXISTS injection_score DOUBLE PRECISION;
ALTER TABLE korvane_events ADD COLUMN IF NOT EXISTS injection_tags JSONB;
ALTER TABLE korvane_events ADD COLUMN IF NOT EXISTS trifecta_armed BOOLEAN;
ALTER TABLE korvane_events ADD COLUMN IF NOT EXISTS trifecta_legs JSONB;
CREATE INDEX IF NOT EXISTS idx_korvane_events_ts ON korvane_events (ts);
CREATE INDEX IF NOT EXISTS idx_korvane_events_principal ON korvane_events (principal);
CREATE INDEX IF NOT EXISTS idx_korvane_events_decision ON korvane_events (decision);
CREATE INDEX IF NOT EXISTS idx_korvane_events_session ON korvane_events (session_id);
CREATE INDEX IF NOT EXISTS idx_korvane_events_tenant ON korvane_events (tenant_id);
CREATE INDEX IF NOT EXISTS idx_korvane_events_trifecta ON korvane_events (session_id) WHERE trifecta_armed;
)sql";

namespace {

// A repeated event_id inserts nothing and is no error, which lets a caller send the same event
// again.
constexpr std::string_view kInsert =
    "INSERT INTO korvane_events (event_id, schema_version, trace_id, correlation_id, ts, principal, "
    "action_type, target, request_summary, content_sha256, request_bytes, data_classes, decision, "
    "decision_reason, policy_id, rule_id, redactions, owasp_categories, latency_ms, fail_closed, "
    "session_id, tenant_id, injection_score, injection_tags, trifecta_armed, trifecta_legs) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, "
    "$20, $21, $22, $23, $24, $25, $26) ON CONFLICT (event_id) DO NOTHING";

// The deadline of one insert: without one a server that stops
// answering would hold every request worker that records an event.
constexpr auto kInsertTimeout = std::chrono::seconds(10);
constexpr auto kOpenTimeout = std::chrono::seconds(10);

// For nullable text columns: the NOT NULL ones, such as action_type, are bound directly, so an
// empty value is stored as '' and not refused.
db::Param NullIfEmpty(const std::string& s) {
  if (s.empty()) return db::Param::Null();
  return db::Param(s);
}

// Keeps three states apart: a list never set becomes null, an empty one [], a filled one an array.
// The column itself is therefore not SQL NULL in a row written here.
template <typename T>
base::Result<db::Param> ListJSON(const json::List<T>& list) {
  base::Result<std::string> text = json::Marshal(list);  // "null" for a list never set
  if (!text) return std::unexpected(text.error());
  return db::Param(std::move(*text));
}

}  // namespace

// The lists are written first because each can fail; the array is then built in one go with
// nothing left to check.
base::Result<std::array<db::Param, kPostgresColumns>> RowValues(const Event& e) {
  auto data_classes = ListJSON(e.data_classes);
  if (!data_classes) return std::unexpected(data_classes.error());
  auto redactions = ListJSON(e.redactions);
  if (!redactions) return std::unexpected(redactions.error());
  auto owasp = ListJSON(e.owasp_categories);
  if (!owasp) return std::unexpected(owasp.error());
  auto tags = ListJSON(e.injection_tags);
  if (!tags) return std::unexpected(tags.error());
  auto legs = ListJSON(e.trifecta_legs);
  if (!legs) return std::unexpected(legs.error());
  // Position decides the column: the timestamp is fifth and so binds to $5, the ts column.
  return std::array<db::Param, kPostgresColumns>{
      db::Param(e.event_id),
      db::Param(e.schema_version),
      NullIfEmpty(e.trace_id),
      NullIfEmpty(e.correlation_id),
      db::Param(base::FormatRFC3339Nano(e.timestamp.UTC())),
      NullIfEmpty(e.principal),
      db::Param(e.action_type),
      NullIfEmpty(e.target),
      NullIfEmpty(e.request_summary),
      NullIfEmpty(e.content_sha256),
      db::Param(e.request_bytes),
      std::move(*data_classes),
      db::Param(e.decision),
      NullIfEmpty(e.decision_reason),
      NullIfEmpty(e.policy_id),
      NullIfEmpty(e.rule_id),
      std::move(*redactions),
      std::move(*owasp),
      db::Param(e.latency_ms),
      db::Param(e.fail_closed),
      NullIfEmpty(e.session_id),
      NullIfEmpty(e.tenant_id),
      db::Param(e.injection_score),
      std::move(*tags),
      db::Param(e.trifecta_armed),
      std::move(*legs),
  };
}

base::Status PostgresSink::Close() { return db_->Close(); }

base::Status PostgresSink::Emit(const Event& e) {
  // Events that share this id would collide on the primary key: the first would be stored and the
  // later ones dropped as duplicates with a success status.
  if (e.event_id == kIDError) return base::Fail(base::Wrap("events: insert: ", ErrIDError));
  auto row = RowValues(e);
  if (!row) return std::unexpected(row.error());
  auto r = db_->Exec(kInsert, std::span<const db::Param>(row->data(), row->size()), kInsertTimeout);
  if (!r) {
    // %w keeps the cause in the chain, so callers can still read the SQLSTATE from the returned
    // error.
    if (std::optional<std::string> code = db::SqlStateOf(r.error())) {
      return base::Fail(base::Errorf("events: insert: %s: %w", *code, r.error()));
    }
    return base::Fail(base::Wrap("events: insert: ", r.error()));
  }
  return {};
}

base::Result<std::unique_ptr<PostgresSink>> NewPostgresSink(std::string_view dsn) {
  auto pool = db::Pool::Open(dsn);
  if (!pool) return base::Fail(base::Wrap("events: open postgres: ", pool.error()));
  std::unique_ptr<db::Pool> db = std::move(*pool);
  db->SetMaxOpenConns(10);
  db->SetMaxIdleConns(5);
  db->SetConnMaxLifetime(std::chrono::minutes(30));
  db->SetConnMaxIdleTime(std::chrono::minutes(5));
  // Ping and schema draw on the same ten seconds: a ping that takes 4 leaves 6 for the script.
  const db::Deadline deadline(kOpenTimeout);
  if (base::Status st = db->Ping(deadline); !st) {
    (void)db->Close();
    return base::Fail(base::Wrap("events: ping postgres: ", st.error()));
  }
  if (base::Status st = db->ExecScript(kPostgresSchema, deadline); !st) {
    (void)db->Close();
    return base::Fail(base::Wrap("events: apply schema: ", st.error()));
  }
  return std::make_unique<PostgresSink>(std::move(db));
}

}  // namespace korvane::events
