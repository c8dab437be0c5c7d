// sse.cpp: the frame reader, the stream writer and the text holds of the stream gates.
#include "quellor/sse.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "events/types.h"
#include "json/writer.h"
#include "net/executor.h"
#include "quellor/reply.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

// Consumed bytes are dropped from the front of the buffer once they pass this size, so a long
// stream neither grows the buffer nor moves it for every line.
constexpr std::size_t kCompactAfter = 64 * 1024;

// Strips a whole run of CR and LF, so "data: x\r\n" gives "data: x" and a lone "\r\n" gives an
// empty view, which readSSEFrame takes as the end of a frame.
std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The value of a field line "name:value" with one leading blank removed, or nullopt when the
// line is not that field.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name) {
  // The size test guarantees a character after the name, so the index below stays in range. A bare
  // "data" is not a field here, and "database: x" fails because a letter stands where the colon
  // must be.
  if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
      line[name.size()] != ':') {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

}  // namespace

// Unread bytes start at pos_, and the first scan_ of them are known to hold no line feed. Each
// pass returns a line or an outcome, or else appends one more piece from source_ and looks again.
// The view is rebuilt on every pass because appending can move the buffer.
asio::awaitable<sseLine> sseReader::readSSELine() {
  sseLine out;
  for (;;) {
    std::string_view pending(buf_.data() + pos_, buf_.size() - pos_);
    const void* lf = std::memchr(pending.data() + scan_, '\n', pending.size() - scan_);
    if (lf != nullptr) {
      std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - pending.data()) + 1;
      out.bytes.assign(pending.data(), len);
      pos_ += len;
      scan_ = 0;
      if (pos_ >= kCompactAfter) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      // An overlong line is still handed back in full with the failure, and it already counts as
      // consumed.
      if (len > maxSSELineBytes) {
        out.outcome = sseOutcome::failed;
        out.error = errLineTooLong;
      }
      co_return out;
    }
    // The next search starts where this one stopped. If 3 bytes are pending without a line feed
    // and 5 more arrive, only the 5 are searched.
    scan_ = pending.size();
    // Fails without waiting for a line feed that may never come, which keeps an endless line from
    // growing the buffer without limit.
    if (pending.size() > maxSSELineBytes) {
      out.bytes.assign(pending);
      pos_ = buf_.size();
      scan_ = 0;
      out.outcome = sseOutcome::failed;
      out.error = errLineTooLong;
      co_return out;
    }
    // Reached only when no full line is left, so lines buffered before an end or an error are
    // delivered first. Both states stay set: later calls return empty bytes with the same outcome
    // and never call source_ again.
    if (done_ || error_) {
      out.bytes.assign(pending);
      buf_.clear();
      pos_ = 0;
      scan_ = 0;
      if (error_) {
        out.outcome = sseOutcome::failed;
        out.error = *error_;
      } else {
        out.outcome = sseOutcome::end;
      }
      co_return out;
    }
    base::Result<std::optional<std::string>> piece = co_await source_();
    if (!piece) {
      error_ = piece.error();
    } else if (!piece->has_value()) {
      done_ = true;
    } else {
      // Moves the unfinished line to the front before the buffer grows. Since scan_ counts from
      // pos_, it stays valid.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      buf_.append(**piece);
    }
  }
}

// Collects lines up to a blank one. The raw bytes are kept exactly as read, blank line included,
// beside the decoded event and data, so a frame can be passed on unchanged or rewritten with
// replaceSSEData.
asio::awaitable<sseRead> sseReader::readSSEFrame() {
  sseRead out;
  std::vector<std::string_view> data;
  std::string dataText;
  bool content = false;
  bool firstData = true;
  for (;;) {
    sseLine line = co_await readSSELine();
    if (!line.bytes.empty()) {
      out.frame.raw += line.bytes;
      std::string_view text = stripLineEnd(line.bytes);
      if (text.empty()) {
        out.frame.data = std::move(dataText);
        out.outcome = sseOutcome::ok;
        co_return out;
      }
      content = true;
      if (std::optional<std::string_view> v = fieldValue(text, "event")) {
        out.frame.event.assign(*v);
      } else if (std::optional<std::string_view> d = fieldValue(text, "data")) {
        // A flag decides this rather than dataText being empty, because an empty first line counts
        // too: "data:" followed by "data: b" gives "\nb".
        if (!firstData) dataText.push_back('\n');
        dataText.append(*d);
        firstData = false;
      }
    }
    // Any unterminated last line has been added above by now. "data: a" followed by the end of the
    // stream is therefore cutShort with data "a", while an end right after a blank line is a plain
    // end.
    if (line.outcome == sseOutcome::end) {
      if (content) {
        out.frame.data = std::move(dataText);
        out.outcome = sseOutcome::cutShort;
      } else {
        out.outcome = sseOutcome::end;
      }
      co_return out;
    }
    if (line.outcome == sseOutcome::failed) {
      out.frame.data = std::move(dataText);
      out.outcome = sseOutcome::failed;
      out.error = line.error;
      co_return out;
    }
  }
}

// Puts the new data where the first data line stood, drops the other data lines and copies the
// rest byte for byte. With "x", "event: e\ndata: a\ndata: b\n\n" becomes "event: e\ndata: x\n\n".
// A frame without a data line comes back unchanged, and the new data is not added.
std::string replaceSSEData(std::string_view raw, std::string_view data) {
  std::string out;
  out.reserve(raw.size() + data.size());
  bool replaced = false;
  while (!raw.empty()) {
    std::size_t lf = raw.find('\n');
    std::size_t len = lf == std::string_view::npos ? raw.size() : lf + 1;
    std::string_view line = raw.substr(0, len);
    raw.remove_prefix(len);
    if (!fieldValue(stripLineEnd(line), "data")) {
      out.append(line);
      continue;
    }
    if (replaced) continue;
    replaced = true;
    // A data line cannot hold a line feed: each line of the new data gets a line of its own,
    // which the reader joins back into the same text.
    std::string_view rest = data;
    // The exit test follows the write, so empty data still produces one data line, and "a\nb"
    // produces two.
    for (;;) {
      std::size_t nl = rest.find('\n');
      out.append("data: ");
      out.append(rest.substr(0, nl));
      out.push_back('\n');
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

asio::awaitable<void> responseSink::Send(int status, std::string_view bytes) {
  // A status can be set only once per response, so the status passed with later pieces has no
  // effect.
  if (w_.Status() == 0) w_.WriteHeader(status);
  base::Status written = co_await w_.Write(bytes);
  (void)written;  // a departed agent is noticed at the next cancellation check or read
  if (!w_.Sent()) {
    base::Status flushed = co_await w_.Flush();
    (void)flushed;
  }
}

asio::awaitable<void> responseSink::Block(const Quellor& q, int status, const events::Event& event) {
  co_await writeBlock(q, w_, status, event, format_);
}

void responseSink::Empty(int status) {
  if (w_.Status() == 0) w_.WriteHeader(status);
}

void responseSink::Abort() { w_.Abort(); }

asio::awaitable<void> streamWriter::write(std::string_view bytes) {
  std::string scrubbed;
  if (scrubber_ != nullptr && !scrubber_->Empty()) {
    scrubbed = scrubber_->Scrub(bytes);
    bytes = scrubbed;
  }
  // Set before the await, so once a write has begun failClosed aborts the response instead of
  // trying to give it a second status. The scrubbed string lives in the coroutine frame, so the
  // view passed to Send stays valid while it is suspended.
  sent_ = true;
  co_await out_.Send(status_, bytes);
}

asio::awaitable<void> streamWriter::writeJSON(std::string_view event, const json::Value& value) {
  std::string frame;
  if (!event.empty()) {
    frame.append("event: ");
    frame.append(event);
    frame.push_back('\n');
  }
  base::Result<std::string> text = value.ToJSON(true);
  frame.append("data: ");
  // The gates build these values from strings and integers only, which always encode.
  frame.append(text ? *text : std::string("null"));
  frame.append("\n\n");
  co_await write(frame);
}

// Records and logs the denial first, then ends the response in one of two ways, depending on
// whether anything has been written. The offloaded closure may borrow ev because this coroutine
// stays suspended until it has run.
asio::awaitable<void> streamWriter::failClosed(const Quellor& q, const gateCtx& ctx,
                                               std::string_view actionType,
                                               std::string_view target, std::string_view reason) {
  events::Event ev = newRecordedEvent(q, q.cfg().now());
  ev.trace_id = ctx.traceID;
  ev.session_id = ctx.sessionID;
  ev.tenant_id = ctx.tenantID;
  ev.principal = ctx.principal;
  ev.action_type = std::string(actionType);
  ev.target = std::string(target);
  ev.decision = std::string(events::kDecisionDeny);
  ev.decision_reason = std::string(kFailClosedPrefix);
  ev.decision_reason += reason;
  ev.fail_closed = true;
  ev.mode = "enforce";
  // The sinks may block (PostgreSQL); the emit error is ignored: the stream ends either way.
  base::Status recorded = co_await net::Offload([&q, &ev] { return recordEvent(q, ev); });
  (void)recorded;
  q.cfg().Logger->Printf(
      "korvane: SECURITY streaming model response failed closed for principal %q (target %q): %s "
      "-- ending the stream rather than forwarding bytes that could not be fully inspected",
      ctx.principal, target, reason);
  // With nothing sent the agent can still get a proper 403. Once bytes are out the status cannot
  // be changed, so the response is aborted. In both cases sent_ ends up true, which makes a later
  // finish do nothing.
  if (!sent_) {
    sent_ = true;
    co_await out_.Block(q, 403, ev);
    co_return;
  }
  out_.Abort();
}

// Covers a stream that ended without a single write: the agent still gets the status, with no
// body.
void streamWriter::finish() {
  if (sent_) return;
  sent_ = true;
  out_.Empty(status_);
}

namespace {

std::string_view kindName(json::View v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "null";
    case json::Kind::kFalse:
    case json::Kind::kTrue: return "a boolean";
    case json::Kind::kNumber: return "a number";
    case json::Kind::kString: return "a string";
    case json::Kind::kArray: return "an array";
    case json::Kind::kObject: return "an object";
  }
  return "a value";
}

// For example, a string under "index" where decodeIndex needs a number reads: "index": want an
// integer, got a string.
std::string wrongType(std::string_view key, std::string_view want, json::View got) {
  std::string out = "\"";
  out.append(key);
  out.append("\": want ");
  out.append(want);
  out.append(", got ");
  out.append(kindName(got));
  return out;
}

}  // namespace

base::Result<json::Document> parseFrameData(std::string_view data) {
  base::Result<json::Document> doc = json::Parse(data);
  if (!doc) return doc;
  // JSON parsers differ on which of two equal keys wins, so the gate might inspect one value while
  // the agent acts on the other. Such data is refused as a parse error.
  if (doc->HasRepeatedKey()) return base::Fail(base::Error("json: an object repeats a key"));
  return doc;
}

// As in the two decoders below, nullopt means success and a string describes the wrong type. A
// missing key and a null both succeed and leave out empty, so the caller cannot tell them from an
// empty string.
std::optional<std::string> decodeText(json::View object, std::string_view key, std::string& out) {
  out.clear();
  std::optional<json::View> v = object.Find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return wrongType(key, "a string", *v);
  v->AppendString(out);
  return std::nullopt;
}

// The optional output keeps a missing index distinct from index 0.
std::optional<std::string> decodeIndex(json::View object, std::string_view key,
                                       std::optional<std::int64_t>& out) {
  out.reset();
  std::optional<json::View> v = object.Find(key);
  if (!v || v->is_null()) return std::nullopt;
  base::Result<std::int64_t> n = v->GetInt64();
  if (!n) return wrongType(key, "an integer", *v);
  out = *n;
  return std::nullopt;
}

std::optional<std::string> decodeObject(json::View object, std::string_view key,
                                        std::optional<json::View>& out) {
  out.reset();
  std::optional<json::View> v = object.Find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) return wrongType(key, "an object", *v);
  out = *v;
  return std::nullopt;
}

// The offset is a pointer difference, so value must come from this very doc. In {"a":"xy"} the
// value starts at 5 with length 4, quotes included, and the replacement is quoted as well.
textSplice spliceFor(const json::Document& doc, json::View value, std::string_view text) {
  textSplice s;
  s.at = static_cast<std::size_t>(value.raw().data() - doc.text().data());
  s.len = value.raw().size();
  json::AppendQuoted(s.text, text);
  return s;
}

// Splices must be in ascending order, must not overlap and must use offsets into the original
// data, since the unsigned subtraction below relies on s.at being at least copied. For 10 bytes
// with splices at 2 (length 3) and 7 (length 1), bytes 0-1, 5-6 and 8-9 are kept.
std::string applySplices(std::string_view data, const std::vector<textSplice>& splices) {
  std::string out;
  std::size_t copied = 0;
  for (const textSplice& s : splices) {
    out.append(data.substr(copied, s.at - copied));
    out.append(s.text);
    copied = s.at + s.len;
  }
  out.append(data.substr(copied));
  return out;
}

namespace {

// Data at or above this size is always parsed in full (the parser refuses 4 GiB and more).
constexpr std::size_t kShapeMaxData = std::size_t{1} << 30;

}  // namespace

// Remembers everything around one string value. Later data that differs only in that string can
// then be recognised by match without a full parse. The data learned from must itself have parsed,
// because match checks nothing but the string token.
void textShape::learn(std::string_view data, std::size_t at, std::size_t len) {
  prefix_.assign(data.substr(0, at));
  suffix_.assign(data.substr(at + len));
  known_ = true;
}

std::optional<std::string_view> textShape::match(std::string_view data) const {
  // The 2 stands for the token's quotes, and the sum keeps prefix and suffix from overlapping.
  // With a prefix of 5 bytes and a suffix of 1, the shortest match is 8 bytes, as in {"a":""}.
  if (!known_ || data.size() >= kShapeMaxData || data.size() < prefix_.size() + suffix_.size() + 2) {
    return std::nullopt;
  }
  if (std::memcmp(data.data(), prefix_.data(), prefix_.size()) != 0 ||
      std::memcmp(data.data() + data.size() - suffix_.size(), suffix_.data(), suffix_.size()) != 0) {
    return std::nullopt;
  }
  std::string_view token = data.substr(prefix_.size(), data.size() - prefix_.size() - suffix_.size());
  // Equal ends do not prove an equal structure: between {"a": and } could stand "x","b":"y", which
  // begins and ends with a quote but adds a key. Only a single string literal is accepted.
  if (!json::IsStringLiteral(token)) return std::nullopt;
  return token;
}

// Expects a token as match returns it, with both quotes. Plain ASCII without a backslash is copied
// directly, and everything else goes through the decoder. The cast matters where char is signed
// and bytes from 0x80 up would compare as negative.
void textShape::decode(std::string_view token, std::string& out) {
  out.clear();
  std::string_view content = token.substr(1, token.size() - 2);
  bool verbatim = std::none_of(content.begin(), content.end(), [](char c) {
    return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
  });
  if (verbatim) {
    out.assign(content);
  } else {
    json::DecodeStringContent(content, out);
  }
}

cloaking::Scrubber newScrubber(const Quellor& q) {
  const cloaking::Vault* vault = q.cfg().Cloak.get();
  return vault != nullptr ? vault->NewScrubber() : cloaking::Scrubber();
}

// Joins the text held under this key with the new piece, so a value split between pieces is
// scrubbed whole. If OpenTail reports 3 on a result of 10 bytes, 7 are returned and 3 wait for the
// next call. With last set nothing is held back.
std::string textHolds::take(std::int64_t key, std::string_view text, bool last) {
  if (!active()) return std::string(text);
  std::string combined;
  if (auto it = held_.find(key); it != held_.end()) {
    combined = std::move(it->second);
    held_.erase(it);
  }
  combined.append(text);
  std::string out = scrubber_.Scrub(combined);
  if (last) return out;
  if (std::size_t tail = scrubber_.OpenTail(out); tail > 0) {
    // The earlier entry was erased above, which matters because emplace would not overwrite it.
    // The tail is copied out before the resize cuts it off.
    held_.emplace(key, out.substr(out.size() - tail));
    out.resize(out.size() - tail);
  }
  return out;
}

// Gives up the held text without scrubbing again, since take stored it from scrubbed output. A key
// with nothing held yields an empty string.
std::string textHolds::release(std::int64_t key) {
  auto it = held_.find(key);
  if (it == held_.end()) return std::string();
  std::string out = std::move(it->second);
  held_.erase(it);
  return out;
}

// Returns a copy, so a caller can go through the keys and call release, which erases from held_,
// without invalidating its own loop.
std::vector<std::int64_t> textHolds::keys() const {
  std::vector<std::int64_t> out;
  out.reserve(held_.size());
  for (const auto& [key, text] : held_) out.push_back(key);
  return out;
}

}  // namespace korvane::quellor
