// Package auditlog: the tamper-evident audit log and what the node signs with its audit key.
//
// hash_chain.h: the log itself, a file of JSON lines, one event per line, in which every line
// names the SHA-256 digest of the line before it in its `prev_hash`; the sink that appends to it
// and the strict replay that the operator's verification runs.
#ifndef KORVANE_AUDITLOG_HASH_CHAIN_H_
#define KORVANE_AUDITLOG_HASH_CHAIN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "events/event.h"
#include "events/sink.h"

namespace korvane::auditlog {

// Every chain break and unparseable record the readers find wraps this.
inline const base::Error ErrCorruptLog = base::Error::Fixed("auditlog: corrupt or tampered log");

// Emit refuses a record whose line would be longer than Open can read back (this many bytes
// without its LF), so that an oversized event fails when it is recorded rather than at the next
// start of the node.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024 - 1;
inline const base::Error ErrRecordTooLarge = base::Error::Fixed("auditlog: record too large");

// The record count and chain head, read together.
struct ChainState {
  std::int64_t event_count = 0;
  std::string chain_head;  // empty for an empty log
};

// HashChainSink appends events to the log. A record is put in the chain (its link to the line
// before, its place in the file) and appended to a buffer of pending lines under one short lock;
// the buffer is then written by whoever needs its line on disk first, under a second lock that
// keeps the writes in chain order, so a record never waits for a write to get its place. Emit
// builds its line before it takes the first lock; a second Emit meanwhile spins for a while
// before it sleeps.
class HashChainSink : public events::Sink {
 public:
  ~HashChainSink() override;
  HashChainSink(const HashChainSink&) = delete;
  HashChainSink& operator=(const HashChainSink&) = delete;

  // Emit appends the event with `prev_hash` set to the current chain head (on the written copy
  // only) and returns once its line and every line before it have been handed to the operating
  // system (write(2); no sync). An event whose non-empty id is already in the log succeeds
  // without writing. Fails with "auditlog: marshal: ..." (a non-finite number, a year outside
  // 0-9999), with ErrRecordTooLarge, with events::ErrIDError for the id "id-error", or with the
  // write's own error; the event is then not in the log and the chain state is unchanged. A write
  // failure is sticky: every record whose line it held, every later Emit and Close fail with it,
  // so nothing is appended behind a partly written line (the next Open heals the log).
  base::Status Emit(const events::Event& e) override;
  // EmitAwaited is Emit for a coroutine on an I/O thread: the line takes its place in the chain
  // at once, then the coroutine yields to the handlers already queued on its executor, so that
  // every request its thread handles in one pass gets its line into one write(2); it resumes on
  // its own executor once its line is written (or the write failed), with Emit's result.
  boost::asio::awaitable<base::Status> EmitAwaited(const events::Event& e) override;
  bool Awaits() const override { return true; }
  // Close writes the pending lines and closes the file; after a write failure it returns that
  // failure and keeps the file open.
  base::Status Close() override;
  // ChainState returns the record count and the chain head of the lines written so far, read
  // together: a line still pending is not in it.
  auditlog::ChainState ChainState() const;

 private:
  friend base::Result<std::unique_ptr<HashChainSink>> Open(const std::string& path);
  HashChainSink(std::string path, int fd);
  base::Status Rebuild();
  // Append puts the event's line in the chain and the pending buffer; `through` is then the
  // count of records that must be written for it to be on disk (for a repeated id, every record
  // in the chain so far).
  base::Status Append(const events::Event& e, std::int64_t& through);
  // WriteThrough returns once the first `through` records are written: at once when they are,
  // else after writing the pending buffer (or waiting for the write that holds them).
  base::Status WriteThrough(std::int64_t through);
  // Writes the pending buffer as it is now; `write_mu_` is held.
  base::Status WritePendingLocked();

  // mu_ guards the chain (chain_, count_, seen_), the pending buffer, the written state and the
  // flags; write_mu_ is held across each write(2) and guards batch_, batch_head_ and the use of
  // fd_. A writer takes write_mu_ before mu_, never the other way round.
  mutable std::mutex mu_;
  std::mutex write_mu_;
  const std::string path_;
  int fd_ = -1;
  bool closed_ = false;
  std::optional<base::Error> write_error_;
  struct SeenIDs;
  std::unique_ptr<SeenIDs> seen_;
  std::string chain_;       // the head of the last record in the chain, written or pending
  std::int64_t count_ = 0;  // records in the chain, written or pending
  std::string pending_;     // the lines after the first written_ records, in chain order
  std::string written_head_;
  // Records written; also read without the lock, to tell a waiter its line is out already.
  std::atomic<std::int64_t> written_{0};
  std::string batch_;       // the lines being written
  std::string batch_head_;  // the chain head after them
};

// Open opens (creating it and its directory, mode 0755, when missing) the log at `path` for
// appending. A last line without its LF (a write torn by a crash) is cut away first; the chain state
// is then rebuilt from every line that decodes as an event, skipping the others (one warning line is
// logged when any was skipped). Fails with the operating system's message, or when a line is longer
// than kMaxLineBytes.
base::Result<std::unique_ptr<HashChainSink>> Open(const std::string& path);

// ReplayForRebuild reads the whole log strictly: every record must decode and link to the one
// before it. A missing file is an empty log; a last record that does not decode (torn) is
// tolerated. Failures wrap ErrCorruptLog: "...: line N: <decode error>" or "...: line N: chain
// broken (record edited, inserted, deleted, or reordered)", lines numbered from 1 with empty lines
// counted; other read failures are returned as they are.
base::Result<std::vector<events::Event>> ReplayForRebuild(const std::string& path);

}  // namespace korvane::auditlog

#endif  // KORVANE_AUDITLOG_HASH_CHAIN_H_
