// Package events: the decision record every enforcement surface writes, and where it goes.
//
// postgres_sink.h: one row per event in the PostgreSQL table `korvane_events`.
#ifndef KORVANE_EVENTS_POSTGRES_SINK_H_
#define KORVANE_EVENTS_POSTGRES_SINK_H_

#include <array>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "db/postgres.h"
#include "events/event.h"
#include "events/sink.h"

namespace korvane::events {

// The schema text: the table, the columns added since older event schemas, and the indexes. Sent
// in one call, without parameters.
extern const std::string_view kPostgresSchema;

// The number of stored columns (event fields the table does not keep are left out).
inline constexpr std::size_t kPostgresColumns = 26;

// RowValues returns the 26 parameters of an event's insert, in the table's column order: empty
// strings of the optional text columns as SQL NULL, lists that were never set as the JSON literal
// null. Fails when a list cannot be written as JSON.
base::Result<std::array<db::Param, kPostgresColumns>> RowValues(const Event& e);

// PostgresSink stores events in `korvane_events`. Its pool is shared by concurrent callers.
class PostgresSink : public Sink {
 public:
  explicit PostgresSink(std::unique_ptr<db::Pool> db) : db_(std::move(db)) {}

  // Close closes the pool.
  base::Status Close() override;
  // Emit inserts the event's row; an event id already in the table succeeds and leaves the stored
  // row unchanged. Failures: "events: insert: <SQLSTATE>: <server error>" when the server refuses
  // the row, "events: insert: <cause>" otherwise (a text holding a NUL byte, a lost connection, a
  // deadline, an event whose id is "id-error").
  base::Status Emit(const Event& e) override;

 private:
  std::unique_ptr<db::Pool> db_;
};

// NewPostgresSink opens a pool for `dsn` (passed to libpq unchanged), pings the server and applies
// the schema, both within one 10-second deadline. Fails with "events: open postgres: ...",
// "events: ping postgres: ..." or "events: apply schema: ..."; the pool is closed again then.
base::Result<std::unique_ptr<PostgresSink>> NewPostgresSink(std::string_view dsn);

}  // namespace korvane::events

#endif  // KORVANE_EVENTS_POSTGRES_SINK_H_
