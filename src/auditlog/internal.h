// Package auditlog, internals shared by the sink, the readers, checkpoint verification and the tests.
#ifndef KORVANE_AUDITLOG_INTERNAL_H_
#define KORVANE_AUDITLOG_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/event.h"

namespace korvane::auditlog::internal {

// The prefix walk's answer when the log holds fewer records than asked for.
inline const base::Error ErrTruncated =
    base::Error::Fixed("auditlog: checkpoint's event_count exceeds the current log length");

// Digest returns the lowercase hex SHA-256 of one line (without its LF).
std::string Digest(std::string_view line);

// DecodeLine decodes one line as an event into `scratch` (reused between calls to spare
// allocations; only `prev_hash` is meaningful afterwards, and it is reset first).
base::Status DecodeLine(std::string_view line, events::Event& scratch);

// What the chain readers take from one record line.
struct LineFacts {
  std::string event_id;
  std::string prev_hash;
};

// ScanRecordLine reports whether `line` decodes as an event, accepting and refusing exactly the
// lines DecodeLine does, and sets `facts` to the `event_id` and `prev_hash` that decoding gives
// (both empty when they are absent or null). It builds no event, which makes it several times
// cheaper than DecodeLine; `facts` is meaningful only when it returns true.
bool ScanRecordLine(std::string_view line, LineFacts& facts);

// LineReader streams a file's lines: cut at every LF, the bytes after the last LF (when any)
// forming one more line. With a limit, a line longer than `max_line` bytes (LF excluded) fails.
class LineReader {
 public:
  // Opens `path`; fails with "open <path>: ..." (wrapping base::ErrNotExist when missing).
  static base::Result<LineReader> Open(const std::string& path, std::size_t max_line = 0);
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  // Next sets `line` to the next line (valid until the next call) and returns true, or returns
  // false at the end. Fails on a read error ("read <path>: ...") or an over-long line.
  base::Result<bool> Next(std::string_view& line);
  // The number of the last line returned, from 1.
  std::int64_t line_number() const { return line_number_; }

 private:
  LineReader(std::string path, int fd, std::size_t max_line);
  std::string path_;
  int fd_ = -1;
  std::size_t max_line_;
  std::string buf_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  bool eof_ = false;
  std::int64_t line_number_ = 0;
};

// ChainHeadsAt computes, in one pass over the log, the chain head after the first n records for
// every n in `counts` (answers in the same order). Only non-empty lines are records. Per count:
// 0 gives the empty head without reading; a log that cannot be read gives the read failure; a log
// with fewer than n records ErrTruncated; a record among the first n that does not decode
// "<ErrCorruptLog>: line P unparseable" (P its position among the records); a record whose
// prev_hash is not the head before it "<ErrCorruptLog>: chain broken before reaching position n".
// With `records`, the walk goes on to the end of the log and sets it to the number of records
// the log holds (0 for a log that does not exist), or -1 when the log could not be read whole.
std::vector<base::Result<std::string>> ChainHeadsAt(const std::string& path,
                                                    const std::vector<std::int64_t>& counts,
                                                    std::int64_t* records = nullptr);

// PrefixChainHead is ChainHeadsAt for one count.
base::Result<std::string> PrefixChainHead(const std::string& path, std::int64_t n);

}  // namespace korvane::auditlog::internal

#endif  // KORVANE_AUDITLOG_INTERNAL_H_
