// The event views: a filtered page of recent events, the export of every retained event as a CSV
// or JSON file, and the live event stream. All three read only the recent-events ring, through
// Recent (which copies under the ring's own lock); they keep nothing between requests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "control/api.h"
#include "control/views.h"
#include "events/event.h"
#include "json/record.h"
#include "net/executor.h"
#include "net/server.h"
#include "net/url.h"

namespace korvane::control {

std::vector<events::Event> lastN(std::vector<events::Event> events, std::size_t n) {
  if (n < events.size()) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(n));
  }
  std::reverse(events.begin(), events.end());
  return events;
}

std::size_t pageLimit(std::string_view raw) {
  constexpr std::size_t kDefault = 100;
  std::string_view digits = raw;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefault;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    // Past 1000 the value only has to stay recognisably too large.
    if (n <= 1000) n = n * 10 + (c - '0');
  }
  if (negative || n < 1 || n > 1000) return kDefault;
  return static_cast<std::size_t>(n);
}

namespace {

constexpr std::string_view kBadSince = "since must be RFC3339, e.g. 2026-08-03T04:00:00Z";
// The most frames the stream sends at once: its backlog, and each poll's batch.
constexpr std::size_t kStreamBatch = 50;
constexpr std::string_view kHeartbeat = ": ping\n\n";

// Answer records, keys declared in sorted order like every answer object of the API.

struct EventPage {
  std::int64_t count = 0;
  std::vector<events::Event> events;  // [] when none
  std::string next_since;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("count", &EventPage::count),
                      json::Field("events", &EventPage::events),
                      json::Field("next_since", &EventPage::next_since)};
  }
};

struct ExportFile {
  std::int64_t count = 0;
  std::vector<events::Event> events;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("count", &ExportFile::count),
                      json::Field("events", &ExportFile::events)};
  }
};

// ---- CSV ----

// A field a spreadsheet would read as a formula (or whose leading tab or CR hides one) gets a
// leading apostrophe: the agent chooses targets, reasons and principals, and the export is opened
// by people with spreadsheet software.
bool formulaLead(std::string_view field) {
  if (field.empty()) return false;
  switch (field[0]) {
    case '=': case '+': case '-': case '@': case '\t': case '\r':
      return true;
    default:
      return false;
  }
}

// Quoted when it holds a comma, a quote, CR or LF, starts with white space, or is exactly "\.";
// an empty field is bare.
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return base::IsSpace(base::DecodeRune(field, 0).rune);
}

void appendField(std::string& out, std::string_view field) {
  std::string prefixed;
  if (formulaLead(field)) {
    prefixed.reserve(field.size() + 1);
    prefixed += '\'';
    prefixed += field;
    field = prefixed;
  }
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    appendField(out, f);
  }
  out += '\n';
}

// Two decimals, rounded to nearest with exact halves to even (printf rounds the exact binary
// value, as Go's formatter does); the non-finite values as Go writes them.
std::string fixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The whole second in UTC with a literal "Z"; the fraction is cut off, not rounded.
std::string csvTime(const base::Time& t) {
  return base::FormatRFC3339(base::Time::FromUnix(t.Unix(), 0));
}

std::string exportCSV(const std::vector<events::Event>& newest_first) {
  std::string out;
  out.reserve(128 + newest_first.size() * 160);
  appendRecord(out, {"timestamp", "principal", "action_type", "target", "decision", "would_be",
                     "rule_id", "policy_version", "latency_ms", "data_classes", "reason"});
  for (const events::Event& e : newest_first) {
    const std::string when = csvTime(e.timestamp);
    const std::string version = std::to_string(e.policy_version);
    const std::string latency = fixed2(e.latency_ms);
    const std::string classes = base::Join(e.data_classes.items(), " ");
    appendRecord(out, {when, e.principal, e.action_type, e.target, e.decision, e.would_be,
                       e.rule_id, version, latency, classes, e.decision_reason});
  }
  return out;
}

// ---- stream ----

struct Cursor {
  base::Time time;
  std::string id;
};

// The index of the first event after the cursor's: from the newest backwards, the first event
// with the cursor's id at the cursor's instant. All events (0) for an empty cursor, or when the
// cursor's event has left the ring.
std::size_t newerThan(const std::vector<events::Event>& events, const Cursor& c) {
  if (c.time.IsZero() && c.id.empty()) return 0;
  for (std::size_t i = events.size(); i > 0; --i) {
    const events::Event& e = events[i - 1];
    if (e.event_id == c.id && e.timestamp.Equal(c.time)) return i;
  }
  return 0;
}

// One frame; false when the stream cannot go on. An event that cannot be serialised is skipped.
asio::awaitable<bool> writeSSEEvent(net::ResponseWriter& w, const events::Event& e) {
  base::Result<std::string> data = events::MarshalEvent(e);
  if (!data) co_return true;
  std::string frame;
  frame.reserve(e.event_id.size() + data->size() + 14);
  frame += "id: ";
  frame += e.event_id;
  frame += "\ndata: ";
  frame += *data;
  frame += "\n\n";
  auto write = w.Write(frame);
  base::Status written = co_await std::move(write);
  co_return written.has_value();
}

// Sends events[from, to) oldest first, at most the newest kStreamBatch of them, and moves the
// cursor to the last one sent. False when a write failed.
asio::awaitable<bool> sendBatch(net::ResponseWriter& w, const std::vector<events::Event>& events,
                                std::size_t from, Cursor& cursor) {
  if (events.size() - from > kStreamBatch) from = events.size() - kStreamBatch;
  for (std::size_t i = from; i < events.size(); ++i) {
    auto send = writeSSEEvent(w, events[i]);
    if (!co_await std::move(send)) co_return false;
    cursor.time = events[i].timestamp;
    cursor.id = events[i].event_id;
  }
  co_return true;
}

// A periodic tick's next due time: one period on, or one period from now when ticks were missed
// (missed ticks are dropped, not caught up).
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point now) {
  due += period;
  return due > now ? due : now + period;
}

}  // namespace

asio::awaitable<void> api::listEvents(net::ResponseWriter& w, net::Request& r,
                                      const std::string&) {
  const net::Values query = net::ParseQueryLenient(r.RawQuery());
  std::optional<base::Time> since;
  if (std::string raw = query.Get("since"); !raw.empty()) {
    base::Result<base::Time> parsed = base::ParseRFC3339(raw);
    if (!parsed) {
      auto refuse = writeError(w, 400, kBadSince);
      co_await std::move(refuse);
      co_return;
    }
    if (!parsed->IsZero()) since = *parsed;
  }
  const std::string decision = query.Get("decision");
  const std::size_t limit = pageLimit(query.Get("limit"));

  std::vector<events::Event> ring = d.Recent();
  EventPage page;
  for (auto it = ring.rbegin(); it != ring.rend() && page.events.size() < limit; ++it) {
    if (since && !it->timestamp.After(*since)) continue;
    if (!decision.empty() && it->decision != decision) continue;
    page.events.push_back(std::move(*it));
  }
  page.count = static_cast<std::int64_t>(page.events.size());
  if (!page.events.empty()) page.next_since = base::FormatRFC3339Nano(page.events[0].timestamp.UTC());
  auto answer = writeJSON(w, 200, page);
  co_await std::move(answer);
}

asio::awaitable<void> api::auditExport(net::ResponseWriter& w, net::Request& r,
                                       const std::string&) {
  const net::Values query = net::ParseQueryLenient(r.RawQuery());
  std::vector<events::Event> ring = d.Recent();
  const std::size_t all = ring.size();
  std::vector<events::Event> newest_first = lastN(std::move(ring), all);
  if (query.Get("format") == "csv") {
    w.Headers().Set("Content-Type", "text/csv");
    w.Headers().Set("Content-Disposition", "attachment; filename=korvane-audit.csv");
    w.WriteHeader(200);
    const std::string body = exportCSV(newest_first);
    // A failed write leaves the client a short file; there is nobody else to tell.
    auto write = w.Write(body);
    base::Status written = co_await std::move(write);
    (void)written;
    co_return;
  }
  w.Headers().Set("Content-Disposition", "attachment; filename=korvane-audit.json");
  ExportFile file;
  file.count = static_cast<std::int64_t>(newest_first.size());
  file.events = std::move(newest_first);
  auto answer = writeJSON(w, 200, file);
  co_await std::move(answer);
}

asio::awaitable<void> api::eventsStream(net::ResponseWriter& w, net::Request& r,
                                        const std::string&) {
  using clock = std::chrono::steady_clock;
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (r.Method() == "HEAD") co_return;  // the headers are the whole answer

  open_streams.fetch_add(1);
  struct Closed {
    std::atomic<int>& count;
    ~Closed() { count.fetch_sub(1); }
  } closed{open_streams};

  // The status and headers go out now, before any event exists to carry them.
  auto flush = w.Flush();
  if (!co_await std::move(flush)) co_return;

  // One wake-up for both ways a stream ends from outside: its client leaving, and the server
  // stopping (which would otherwise wait for every open stream until its drain ran out).
  net::Cancellation ended;
  net::Cancellation::Registration on_gone =
      r.Cancel().OnCancel([ended]() mutable { ended.Cancel(); });
  net::Cancellation stopping = r.ServerStopping();
  net::Cancellation::Registration on_stop =
      stopping.OnCancel([ended]() mutable { ended.Cancel(); });

  Cursor cursor;
  {
    std::vector<events::Event> ring = d.Recent();
    auto backlog = sendBatch(w, ring, 0, cursor);
    if (!co_await std::move(backlog)) co_return;
  }

  const clock::duration poll = std::max<clock::duration>(stream_poll, std::chrono::milliseconds(1));
  const clock::duration beat =
      std::max<clock::duration>(stream_heartbeat, std::chrono::milliseconds(1));
  clock::time_point next_poll = clock::now() + poll;
  clock::time_point next_beat = clock::now() + beat;
  while (!ended.Cancelled()) {
    const clock::time_point now = clock::now();
    const clock::time_point due = std::min(next_poll, next_beat);
    if (due > now) {
      auto wait = ended.WaitFor(due - now);
      if (co_await std::move(wait)) co_return;
      continue;
    }
    if (next_beat <= now) {
      auto ping = w.Write(kHeartbeat);
      if (!co_await std::move(ping)) co_return;
      next_beat = nextTick(next_beat, beat, now);
    }
    if (next_poll <= now) {
      std::vector<events::Event> ring = d.Recent();
      const std::size_t from = newerThan(ring, cursor);
      auto batch = sendBatch(w, ring, from, cursor);
      if (!co_await std::move(batch)) co_return;
      next_poll = nextTick(next_poll, poll, now);
    }
  }
}

}  // namespace korvane::control
