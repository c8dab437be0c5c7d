// sse.h: the stream machinery the stream gates share (not for other packages): a bounded reader of
// server-sent-events frames that keeps every byte of a frame so it can be relayed unchanged; the
// stream writer, which scrubs every write of vault secrets, sends the status once, flushes every
// write and fails a stream closed (a recorded fail-closed event, then the block reply when nothing
// was sent yet, else a connection cut short); and the text holds that keep back the tail of a
// streamed text that could still become a vault secret, so a secret the model writes in pieces is
// replaced all the same.
#ifndef KORVANE_QUELLOR_SSE_H_
#define KORVANE_QUELLOR_SSE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cloaking/vault.h"
#include "events/event.h"
#include "json/document.h"
#include "json/value.h"
#include "net/server.h"
#include "quellor/internal.h"
#include "quellor/quellor.h"

namespace korvane::quellor {

// Caps of the stream gates; reaching a cap exactly is allowed, one more fails the stream closed.
inline constexpr std::size_t maxSSELineBytes = 1048576;        // one line, terminator included
inline constexpr std::size_t sseReadBufferSize = 4096;         // most bytes asked of a source at once
inline constexpr std::size_t maxToolCallArgBytes = 1048576;    // argument text of one tool call
inline constexpr std::size_t maxStreamBufferedBytes = 16777216;  // argument text of a whole stream
inline constexpr std::size_t maxStreamRawBufferBytes = 2097152;  // raw frames of one held block
inline constexpr std::size_t maxStreamToolCallFrames = 4096;
inline constexpr std::size_t maxStreamToolCallObjects = 128;   // tool calls started in a stream

// The read error of a line longer than maxSSELineBytes.
inline const base::Error errLineTooLong =
    base::Error::Fixed("streamgate: SSE line exceeded the per-line buffer cap");

// sseSource gives the next bytes of an upstream body: a piece, std::nullopt at its end, or the
// read error.
using sseSource =
    std::function<boost::asio::awaitable<base::Result<std::optional<std::string>>>()>;

// sseFrame is one server-sent-events frame.
struct sseFrame {
  std::string raw;    // every byte read for the frame, its ending blank line included
  std::string event;  // the value of the last "event:" line, or empty
  std::string data;   // the "data:" values in order, joined with "\n"
};

// How a read ended.
enum class sseOutcome {
  ok,        // a complete line / frame
  end,       // the body ended (between frames, for a frame read)
  cutShort,  // the body ended inside a frame (frame reads only)
  failed,    // a read error, errLineTooLong included
};

struct sseLine {
  std::string bytes;  // the line with its "\n" (the last line of a body may lack it)
  sseOutcome outcome = sseOutcome::ok;
  base::Error error;  // when failed
};

struct sseRead {
  sseFrame frame;  // complete when ok; what was read of it otherwise
  sseOutcome outcome = sseOutcome::ok;
  base::Error error;  // when failed
};

// sseReader reads lines and frames from a source, holding at most one line beyond what the
// source handed over. Lines end at line feeds only: a body whose lines end in bare carriage
// returns is one long line.
class sseReader {
 public:
  explicit sseReader(sseSource source) : source_(std::move(source)) {}

  // readSSELine returns the next line. A line longer than maxSSELineBytes fails with
  // errLineTooLong (with the bytes read so far); at the end of the body the bytes left (possibly
  // none) come with outcome `end`; a source error comes with what was read before it.
  boost::asio::awaitable<sseLine> readSSELine();
  // readSSEFrame returns the next frame: ok for a frame ended by a blank line (a line that is
  // empty once its trailing carriage returns and line feeds are stripped), `end` when the body
  // ended between frames, `cutShort` when it ended inside one, `failed` on a read error.
  boost::asio::awaitable<sseRead> readSSEFrame();

 private:
  sseSource source_;
  std::string buf_;
  std::size_t pos_ = 0;   // first unread byte of buf_
  std::size_t scan_ = 0;  // bytes after pos_ already known to hold no line feed
  bool done_ = false;     // the source reported its end
  std::optional<base::Error> error_;
};

// replaceSSEData returns the frame `raw` with its data replaced by `data`: the first "data:" line
// becomes "data: " + data + "\n" (one such line per line of `data`), later data lines are dropped,
// every other line stays as it was, line ending included.
std::string replaceSSEData(std::string_view raw, std::string_view data);

// streamSink is where a gated stream goes: the agent's response writer, or a recording in tests
// and benchmarks.
class streamSink {
 public:
  virtual ~streamSink() = default;
  // Send writes `bytes` and flushes them; the first call sends `status` first.
  virtual boost::asio::awaitable<void> Send(int status, std::string_view bytes) = 0;
  // Block answers `status` with the block reply of `event`; only before anything was sent.
  virtual boost::asio::awaitable<void> Block(const Quellor& q, int status,
                                             const events::Event& event) = 0;
  // Empty answers `status` with an empty body; only before anything was sent.
  virtual void Empty(int status) = 0;
  // Abort ends the answer cut short: the agent can tell it from a complete one.
  virtual void Abort() = 0;
};

// responseSink is the streamSink of a response writer (headers already set by the caller).
class responseSink final : public streamSink {
 public:
  // `format` is the route's (empty off the model routes), for the block reply.
  responseSink(net::ResponseWriter& w, std::string_view format) : w_(w), format_(format) {}
  boost::asio::awaitable<void> Send(int status, std::string_view bytes) override;
  boost::asio::awaitable<void> Block(const Quellor& q, int status,
                                     const events::Event& event) override;
  void Empty(int status) override;
  void Abort() override;

 private:
  net::ResponseWriter& w_;
  const std::string format_;
};

// streamWriter writes one gated stream. Write errors are ignored: a departed agent is noticed by
// the gate's cancellation check or its next read.
class streamWriter {
 public:
  // `scrubber` may be null (no vault); it must outlive the writer.
  streamWriter(streamSink& out, int status, const cloaking::Scrubber* scrubber)
      : out_(out), status_(status), scrubber_(scrubber) {}

  // write scrubs `bytes`, sends the status once, writes and flushes.
  boost::asio::awaitable<void> write(std::string_view bytes);
  // writeJSON writes one frame: "event: " + event + "\n" when `event` is not empty, then
  // "data: " + the value with its keys sorted + "\n\n".
  boost::asio::awaitable<void> writeJSON(std::string_view event, const json::Value& value);
  // failClosed records a denied, fail-closed event for the action type and target with the
  // reason "fail-closed: " + `reason` (an emit error is ignored), logs it, and answers 403 with
  // the block reply when nothing was sent yet; otherwise it aborts the answer, so the agent sees
  // a stream cut short. The gate returns right after it.
  boost::asio::awaitable<void> failClosed(const Quellor& q, const gateCtx& ctx,
                                          std::string_view actionType, std::string_view target,
                                          std::string_view reason);
  // finish ends a stream that completed: when nothing was sent, the agent gets the status with an
  // empty body; otherwise the body simply ends.
  void finish();

  bool sent() const { return sent_; }

 private:
  streamSink& out_;
  const int status_;
  const cloaking::Scrubber* scrubber_;
  bool sent_ = false;
};

// Frame data. parseFrameData parses the data of one frame; data that is not one JSON value, or in
// which some object repeats a key, is an error (its text goes into the gate's reason).
base::Result<json::Document> parseFrameData(std::string_view data);
// The decoders of one member of `object` (which may be any value; a non-object has no members)
// return nullopt on success and the error text otherwise. A missing member and a JSON null read
// as absent: the empty text, no index, no object.
std::optional<std::string> decodeText(json::View object, std::string_view key, std::string& out);
std::optional<std::string> decodeIndex(json::View object, std::string_view key,
                                       std::optional<std::int64_t>& out);
std::optional<std::string> decodeObject(json::View object, std::string_view key,
                                        std::optional<json::View>& out);
// textSplice replaces the bytes of `value` (a string of the document parsed from `data`) by the
// JSON string of `text`.
struct textSplice {
  std::size_t at = 0;
  std::size_t len = 0;
  std::string text;
};
textSplice spliceFor(const json::Document& doc, json::View value, std::string_view text);
// applySplices returns `data` with the splices (in ascending order, not overlapping) applied.
std::string applySplices(std::string_view data, const std::vector<textSplice>& splices);

// textShape remembers the data of the last text frame a gate decoded in full, split around its
// text value. A later data that is the same bytes with another well-formed JSON string in place of
// that value parses to the same document but for the text (every key, member and nesting level is
// unchanged, so validity and repeated keys are too), and decodes to the same event with the new
// text: the gate then skips the parse. Learning copies the data; matching allocates nothing.
class textShape {
 public:
  // learn remembers `data`, whose text value is the string token at [at, at + len).
  void learn(std::string_view data, std::size_t at, std::size_t len);
  // match returns the string token in place of the remembered value when `data` has the learned
  // shape, nullopt otherwise (the offset of the token in `data` is the learned one).
  std::optional<std::string_view> match(std::string_view data) const;
  // decode sets `out` to the decoded text of a token match returned.
  static void decode(std::string_view token, std::string& out);

 private:
  bool known_ = false;
  std::string prefix_;  // the data before the value
  std::string suffix_;  // the data after it
};

// newScrubber opens the configured vault's secrets for one answer (an empty scrubber without a
// vault).
cloaking::Scrubber newScrubber(const Quellor& q);

// textHolds keeps, per content block or choice (the key), the scrubbed tail of a streamed text
// that could still grow into a vault secret: at most one byte less than the longest secret, and
// only a tail that begins a secret, cut on a character boundary. Without secrets it holds nothing
// and every text passes as it is.
class textHolds {
 public:
  explicit textHolds(const cloaking::Scrubber& scrubber) : scrubber_(scrubber) {}
  bool active() const { return !scrubber_.Empty(); }
  // take returns the text to send now for the next piece `text` of `key`: the held text and
  // `text` scrubbed together, less the tail it now holds back (nothing is held when `last`).
  std::string take(std::int64_t key, std::string_view text, bool last);
  // release returns and forgets the text held for `key` (empty when none).
  std::string release(std::int64_t key);
  bool holding(std::int64_t key) const { return held_.contains(key); }
  // keys are the keys with held text, ascending.
  std::vector<std::int64_t> keys() const;

 private:
  const cloaking::Scrubber& scrubber_;
  std::map<std::int64_t, std::string> held_;
};

}  // namespace korvane::quellor

#endif  // KORVANE_QUELLOR_SSE_H_
