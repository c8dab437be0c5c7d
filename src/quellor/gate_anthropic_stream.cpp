// gate_anthropic_stream.cpp: the stream gate of the messages format, and the taint marks of the
// calls the stream gates let through.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "events/types.h"
#include "json/document.h"
#include "json/value.h"
#include "json/writer.h"
#include "net/executor.h"
#include "quellor/evaluate.h"
#include "quellor/extract.h"
#include "quellor/gates.h"
#include "quellor/sse.h"
#include "quellor/stream_gates.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

// Forwards a server-sent event stream frame by frame while withholding each tool_use block until
// its arguments are complete and have been judged. The gate class reads a frame, sends learned
// text deltas down a short path and decodes the rest by event type. A held block ends in one of
// three ways: its frames are released, a text block takes its place, or the whole stream is failed
// closed. Text deltas pass through the text holds, which can keep back part of a text until a
// later delta, the block's stop or the end of the stream. Frames are handled strictly one after
// another, and the handlers share the state of the single held block. Once a handler reports
// failure, nothing more is read.
constexpr std::string_view kToolCall = events::kActionToolCall;
constexpr std::string_view kModelCall = events::kActionModelCall;

// The members of an event the gate reads.
struct anthropicEvent {
  std::string type;
  std::optional<std::int64_t> index;
  std::optional<json::View> contentBlock;  // absent when the member is missing
  std::optional<json::View> delta;
};

// Returns nullopt on success and otherwise the reason, which frame() places in its fail-closed
// message. A null root is let past the kind check, while an array, number or string is refused.
std::optional<std::string> decodeEvent(json::View root, anthropicEvent& ev) {
  if (!root.is_object() && !root.is_null()) {
    return std::string("want an object");
  }
  if (auto err = decodeText(root, "type", ev.type)) return err;
  if (auto err = decodeIndex(root, "index", ev.index)) return err;
  ev.contentBlock = root.Find("content_block");
  ev.delta = root.Find("delta");
  return std::nullopt;
}

// A member decoded as an object of texts: a missing member does not decode, a null one reads as
// all texts empty.
std::optional<std::string> decodeTexts(std::optional<json::View> v,
                                       std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Cleared first, so that the null case below leaves empty texts and not leftovers. A null
  // content_block therefore has an empty type and is handled as a block other than tool_use, while
  // a null delta inside a held block fails on its empty type.
  for (auto& [key, out] : fields) out->clear();
  if (!v) return std::string("unexpected end of JSON input");
  if (v->is_null()) return std::nullopt;
  if (!v->is_object()) return std::string("want an object");
  for (auto& [key, out] : fields) {
    if (auto err = decodeText(*v, key, *out)) return err;
  }
  return std::nullopt;
}

// A two-state machine: idle, where frames are written as they arrive, and holding, where
// buffering_ is true and a block's frames collect in frames_. blockStart() enters the holding
// state and finishBlock() leaves it. A failure ends the run without leaving it, so the collected
// frames are never written.
class anthropicGate {
 public:
  // The Quellor is kept by reference and must outlive the gate; the context, engine and target are
  // owned, because they are used across suspensions.
  anthropicGate(const Quellor& q, streamSink& out, net::Cancellation cancel, sseSource body,
                gateCtx ctx, policy::EnginePtr eng, std::string modelTarget, int status)
      : q_(q),
        cancel_(std::move(cancel)),
        ctx_(std::move(ctx)),
        eng_(std::move(eng)),
        modelTarget_(std::move(modelTarget)),
        scrubber_(newScrubber(q)),
        sw_(out, status, &scrubber_),
        reader_(std::move(body)),
        holds_(scrubber_) {}

  asio::awaitable<void> run() {
    for (;;) {
      // Checked before each read. A cancelled run returns without finish() and without a failure
      // record, and whatever is still held is dropped.
      if (cancel_.Cancelled()) co_return;
      sseRead r = co_await reader_.readSSEFrame();
      if (r.outcome == sseOutcome::end) {
        // A block without its stop has incomplete arguments that cannot be judged, so the end of
        // the stream counts as a failure here.
        if (buffering_) {
          co_await fail(kToolCall, curName_,
                        "stream ended before the in-progress tool_use block's content_block_stop");
          co_return;
        }
        // A block whose stop never came can still have held text; it has to go out before finish()
        // closes the output.
        for (std::int64_t index : holds_.keys()) co_await writeHeldText(index);
        sw_.finish();
        co_return;
      }
      // Charged to the model call even while a block is held, unlike an orderly end inside a
      // block, because here it is the transport that gave out.
      if (r.outcome == sseOutcome::cutShort) {
        co_await fail(kModelCall, modelTarget_, kReasonCutShort);
        co_return;
      }
      if (r.outcome == sseOutcome::failed) {
        std::string reason = std::string(kReasonReadFailed) + r.error.message();
        co_await fail(kModelCall, modelTarget_, reason);
        co_return;
      }
      // The returned bytes may view the frame or rebuilt_, so they are written before the next
      // frame is read.
      if (std::optional<std::string_view> bytes = shaped(r.frame)) {
        co_await sw_.write(*bytes);
        continue;
      }
      bool more = co_await frame(r.frame);
      if (!more) co_return;
    }
  }

 private:
  asio::awaitable<void> fail(std::string_view actionType, std::string_view target,
                             std::string_view reason) {
    co_await sw_.failClosed(q_, ctx_, actionType, target, reason);
  }

  // Holding: the held block's action type and name; idle: the model call.
  std::string_view failType() const { return buffering_ ? kToolCall : kModelCall; }
  const std::string& failTarget() const { return buffering_ ? curName_ : modelTarget_; }

  // One frame; false once the stream was failed closed.
  asio::awaitable<bool> frame(sseFrame& f) {
    // A frame without data is passed on between blocks, but inside a held block it is neither a
    // delta nor the stop, so the stream fails.
    if (f.data.empty()) {
      if (buffering_) {
        co_await fail(kToolCall, curName_,
                      "unexpected dataless SSE frame while assembling a tool_use block");
        co_return false;
      }
      co_await sw_.write(f.raw);
      co_return true;
    }
    base::Result<json::Document> doc = parseFrameData(f.data);
    anthropicEvent ev;
    std::optional<std::string> bad;
    if (!doc) {
      bad = doc.error().message();
    } else {
      bad = decodeEvent(doc->root(), ev);
    }
    if (bad) {
      std::string reason = "malformed SSE data (not valid JSON): " + *bad;
      co_await fail(failType(), failTarget(), reason);
      co_return false;
    }

    // Tested before the held state, so these pass at once even while a block is held. A ping that
    // arrives mid-block reaches the client ahead of that block's start frame, and it is not
    // counted in the held frames.
    if (ev.type == "ping" || ev.type == "error") {
      co_await sw_.write(f.raw);
      co_return true;
    }
    if (ev.type == "content_block_start") {
      bool more = co_await blockStart(f, ev);
      co_return more;
    }
    if (ev.type == "content_block_delta") {
      bool more = false;
      if (buffering_) {
        more = co_await heldDelta(f, ev);
      } else {
        more = co_await textDelta(f, *doc, ev);
      }
      co_return more;
    }
    if (ev.type == "content_block_stop") {
      if (!buffering_) {
        std::int64_t index = ev.index.value_or(0);
        // Held text must precede the stop, since a delta written after it would belong to a block
        // that is already closed.
        if (holds_.holding(index)) co_await writeHeldText(index);
        co_await sw_.write(f.raw);
        co_return true;
      }
      // Both sides are optionals and curIndex_ is set while holding, so a stop without an index
      // also differs and fails.
      if (ev.index != curIndex_) {
        co_await fail(kToolCall, curName_,
                      "content_block_stop for an unexpected index while assembling a tool_use block");
        co_return false;
      }
      bool more = co_await finishBlock(f);
      co_return more;
    }
    // Starts, deltas and stops have returned by now, so what is left, such as message_delta or
    // message_stop, cannot belong inside a held block.
    if (buffering_) {
      co_await fail(kToolCall, curName_, "unexpected SSE event type while assembling a tool_use block");
      co_return false;
    }
    // Counts start afresh with each message. With two tool blocks and one released they stand at 2
    // and 1, and the message_delta passes unchanged; with both replaced they stand at 2 and 0, and
    // endedTurn() looks at the stop reason.
    if (ev.type == "message_start") {
      toolBlocks_ = 0;
      keptToolBlocks_ = 0;
    } else if (ev.type == "message_delta" && toolBlocks_ > 0 && keptToolBlocks_ == 0) {
      co_await sw_.write(endedTurn(f, *doc));
      co_return true;
    }
    co_await sw_.write(f.raw);
    co_return true;
  }

  // A message_delta frame after every tool call of the message was replaced: a stop_reason of
  // "tool_use" becomes "end_turn" (an agent loop would look for a call that is not there); every
  // other byte of the frame stays.
  std::string_view endedTurn(const sseFrame& f, const json::Document& doc) {
    std::optional<json::View> delta = doc.root().Find("delta");
    std::optional<json::View> stop = delta ? delta->Find("stop_reason") : std::nullopt;
    if (!stop || !stop->is_string() || !stop->StringEquals("tool_use")) return f.raw;
    // The splice is made in the data text and then put back into the raw frame. The result lives
    // in rebuilt_ because the caller gets a view of it.
    rebuilt_ = replaceSSEData(f.raw, applySplices(doc.text(), {spliceFor(doc, *stop, "end_turn")}));
    return rebuilt_;
  }

  // Passes a non-tool block through, or takes a tool_use frame as the first of a new held block.
  // Any start while a block is held fails, whatever its type, because blocks may not overlap.
  asio::awaitable<bool> blockStart(sseFrame& f, const anthropicEvent& ev) {
    std::string type, id, name;
    // The texts are copied into local strings, which stay usable after the frame is moved into
    // frames_.
    if (auto err = decodeTexts(ev.contentBlock, {{"type", &type}, {"id", &id}, {"name", &name}})) {
      std::string reason = "malformed content_block_start.content_block: " + *err;
      co_await fail(failType(), failTarget(), reason);
      co_return false;
    }
    if (!ev.index) {
      if (buffering_) {
        co_await fail(kToolCall, name, "content_block_start carried no index");
      } else {
        co_await fail(kModelCall, modelTarget_, "content_block_start carried no index");
      }
      co_return false;
    }
    if (type != "tool_use") {
      if (buffering_) {
        co_await fail(kToolCall, curName_,
                      "content_block_start for a new block before the in-progress tool_use "
                      "block's content_block_stop");
        co_return false;
      }
      co_await sw_.write(f.raw);
      co_return true;
    }
    if (buffering_) {
      co_await fail(kToolCall, curName_,
                    "content_block_start for a new tool_use block before the previous one's "
                    "content_block_stop");
      co_return false;
    }
    // The name is what the call is judged and reported under. The id is only required to be
    // present; it reaches the client inside the start frame.
    if (id.empty() || name.empty()) {
      co_await fail(kToolCall, name, "content_block_start for a tool_use block carried no id or name");
      co_return false;
    }
    ++toolBlocks_;
    // Incremented before the comparison, so a stream may hold exactly the cap and the next block
    // fails. Replaced blocks count too, and message_start does not reset this.
    if (++toolObjectCount_ > maxStreamToolCallObjects) {
      co_await fail(kToolCall, name, "tool call object count exceeded the whole-stream cap");
      co_return false;
    }
    buffering_ = true;
    curIndex_ = *ev.index;
    curName_ = std::move(name);
    argBuf_.clear();
    frames_.clear();
    deltaFrames_.clear();
    // The size is read before the move below empties the frame.
    rawBytes_ = f.raw.size();
    frames_.push_back(std::move(f));
    if (rawBytes_ > maxStreamRawBufferBytes) {
      co_await fail(kToolCall, curName_, "tool call retained raw bytes exceeded the raw-byte buffer cap");
      co_return false;
    }
    co_return true;
  }

  // A delta frame of a block that is not held: text deltas go through the text holds. A text delta
  // with a text string becomes the shape of the next ones.
  asio::awaitable<bool> textDelta(sseFrame& f, const json::Document& doc, const anthropicEvent& ev) {
    std::string type, text;
    // decodeText returns an error or nullopt, so the negation means that the type was decoded.
    bool isText = ev.delta && ev.delta->is_object() && !decodeText(*ev.delta, "type", type) &&
                  type == "text_delta";
    std::optional<json::View> textValue = isText ? ev.delta->Find("text") : std::nullopt;
    bool textString = textValue && textValue->is_string();
    std::size_t at = 0;
    if (textString) {
      // The token's view points into the document's text, so the pointer difference is its offset
      // there.
      at = static_cast<std::size_t>(textValue->raw().data() - doc.text().data());
      // Learned even when no holds are active, so that later deltas of this form skip the JSON
      // decoding in either case.
      shape_.learn(doc.text(), at, textValue->raw().size());
      shapeIndex_ = ev.index.value_or(0);
    }
    // With no active holds, or for a delta of another type, there is no text to examine and the
    // frame goes out as received.
    if (!holds_.active() || !isText || decodeText(*ev.delta, "text", text)) {
      co_await sw_.write(f.raw);
      co_return true;
    }
    if (!textString) {
      // A null or missing text still goes through the holds, as an empty piece.
      (void)holds_.take(ev.index.value_or(0), text, false);
      co_await sw_.write(f.raw);
      co_return true;
    }
    std::string_view bytes =
        textBytes(f, doc.text(), ev.index.value_or(0), text, at, textValue->raw().size());
    co_await sw_.write(bytes);
    co_return true;
  }

  // The bytes to write for a text delta of block `index` whose text (the string token at
  // [at, at + len) of the frame's `data`) is `text`: the frame as received, unless the text holds
  // change its text.
  std::string_view textBytes(const sseFrame& f, std::string_view data, std::int64_t index,
                             const std::string& text, std::size_t at, std::size_t len) {
    // The holds may return less than they were given, even nothing, and the frame is still sent
    // with its shortened text. In {"text":"abc"} the token is at 8 with length 5, quotes included;
    // if "ab" comes back, those 5 bytes are replaced by the quoted "ab".
    std::string send = holds_.take(index, text, false);
    if (send == text) return f.raw;
    textSplice splice;
    splice.at = at;
    splice.len = len;
    json::AppendQuoted(splice.text, send);
    rebuilt_ = replaceSSEData(f.raw, applySplices(data, {std::move(splice)}));
    return rebuilt_;
  }

  // A text delta of the learned shape while no block is held, handled as frame() and textDelta()
  // handle it once decoded: the bytes to write, or nullopt for any other frame, which frame()
  // decodes in full.
  std::optional<std::string_view> shaped(const sseFrame& f) {
    // While a block is held each delta must reach heldDelta(), where its index, type and size are
    // checked.
    if (buffering_) return std::nullopt;
    std::optional<std::string_view> token = shape_.match(f.data);
    if (!token) return std::nullopt;
    if (!holds_.active()) return std::string_view(f.raw);
    textShape::decode(*token, shapedText_);
    std::size_t at = static_cast<std::size_t>(token->data() - f.data.data());
    // The index is not decoded on this path; the one stored when the shape was learned stands in
    // for it.
    return textBytes(f, f.data, shapeIndex_, shapedText_, at, token->size());
  }

  // The text still held for a block, as one more text delta.
  asio::awaitable<void> writeHeldText(std::int64_t index) {
    std::string text = holds_.release(index);
    json::Value delta = json::Value(json::Value::Object{});
    delta.Set("text", json::Value(text));
    delta.Set("type", json::Value("text_delta"));
    json::Value data = json::Value(json::Value::Object{});
    data.Set("delta", std::move(delta));
    data.Set("index", json::Value(index));
    data.Set("type", json::Value("content_block_delta"));
    co_await sw_.writeJSON("content_block_delta", data);
  }

  // Adds one fragment to the held call. Index and type are checked before anything is stored, so a
  // delta for another block or of another type never gets into the arguments.
  asio::awaitable<bool> heldDelta(sseFrame& f, const anthropicEvent& ev) {
    if (ev.index != curIndex_) {
      co_await fail(kToolCall, curName_,
                    "content_block_delta for an unexpected index while assembling a tool_use block");
      co_return false;
    }
    std::string type, text, partial;
    if (auto err = decodeTexts(ev.delta, {{"type", &type}, {"text", &text}, {"partial_json", &partial}})) {
      std::string reason = "malformed content_block_delta.delta while assembling a tool_use block: " + *err;
      co_await fail(kToolCall, curName_, reason);
      co_return false;
    }
    if (type != "input_json_delta") {
      std::string reason = "unexpected delta type " + base::Sprintf("%q", type) +
                           " while assembling a tool_use block";
      co_await fail(kToolCall, curName_, reason);
      co_return false;
    }
    // Fragments may break anywhere: {"a": followed by 1} gives {"a":1}. A missing or null
    // partial_json adds nothing, though its frame is still kept and counted.
    argBuf_ += partial;
    if (argBuf_.size() > maxToolCallArgBytes) {
      co_await fail(kToolCall, curName_, "tool call arguments exceeded the per-call buffer cap");
      co_return false;
    }
    // Never reduced when a block ends, so many calls that are each under the per-call cap can
    // still reach this one together.
    totalBuffered_ += partial.size();
    if (totalBuffered_ > maxStreamBufferedBytes) {
      co_await fail(kToolCall, curName_, "tool call arguments exceeded the whole-stream buffer cap");
      co_return false;
    }
    rawBytes_ += f.raw.size();
    // Recorded before the push, so it is the position the frame is about to take: the start frame
    // is at 0 and the first delta at 1.
    deltaFrames_.push_back(frames_.size());
    frames_.push_back(std::move(f));
    bool more = co_await checkHeldCaps();
    co_return more;
  }

  // Run after each delta and after the stop, so the frame cap covers the start, the deltas and the
  // stop together.
  asio::awaitable<bool> checkHeldCaps() {
    if (frames_.size() > maxStreamToolCallFrames) {
      co_await fail(kToolCall, curName_, "tool call frame count exceeded the per-call cap");
      co_return false;
    }
    if (rawBytes_ > maxStreamRawBufferBytes) {
      co_await fail(kToolCall, curName_, "tool call retained raw bytes exceeded the raw-byte buffer cap");
      co_return false;
    }
    co_return true;
  }

  // Judges the held call and then returns the gate to idle. A failure on the way leaves buffering_
  // set, which does no harm because run() stops.
  asio::awaitable<bool> finishBlock(sseFrame& f) {
    rawBytes_ += f.raw.size();
    frames_.push_back(std::move(f));
    bool withinCaps = co_await checkHeldCaps();
    if (!withinCaps) co_return false;
    // Validity can be tested only now, on the joined text, as a single fragment need not be JSON
    // by itself.
    if (!json::Valid(argBuf_)) {
      co_await fail(kToolCall, curName_, "tool call arguments were not valid JSON");
      co_return false;
    }
    std::vector<modelToolCall> calls{modelToolCall{curName_, argBuf_, false}};
    const Quellor& q = q_;
    const gateCtx& ctx = ctx_;
    const policy::EnginePtr& eng = eng_;
    const modelToolCall& call = calls.front();
    toolCallVerdict verdict =
        co_await net::Offload([&q, &call, &ctx, &eng] { return evalToolCall(q, call, ctx, eng); });
    if (verdict.neutralize) {
      // The replacement takes the same block index, so the indexes of later blocks still follow
      // on.
      co_await writeAnthropicNeutralized(sw_, *curIndex_);
    } else {
      ++keptToolBlocks_;
      std::string released = release();
      co_await sw_.write(released);
      // Only a released call leaves a mark, and only after its frames were handed to the writer; a
      // replaced call never reaches this.
      co_await net::Offload([&q, &ctx, &calls] { markTrifectaOnce(q, ctx, calls); });
    }
    // Reset after release(), which reads the frames, the arguments and the byte count. The
    // whole-stream totals are left alone.
    buffering_ = false;
    argBuf_.clear();
    curName_.clear();
    frames_.clear();
    deltaFrames_.clear();
    rawBytes_ = 0;
    co_return true;
  }

  // The held frames of an allowed block as received; when the arguments spell a vault secret
  // across fragments, the first delta frame carries the scrubbed arguments whole and the other
  // delta frames are dropped.
  std::string release() {
    std::string out;
    out.reserve(rawBytes_);
    std::string scrubbed = scrubber_.Empty() ? argBuf_ : scrubJSONText(q_, argBuf_);
    // Raw frames suffice when scrubbing changed nothing. Without any delta frame there is also no
    // place to put scrubbed arguments.
    if (scrubbed == argBuf_ || deltaFrames_.empty()) {
      for (const sseFrame& f : frames_) out += f.raw;
      return out;
    }
    std::size_t first = deltaFrames_.front();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const sseFrame& f = frames_[i];
      // frames_ holds just the start, the deltas and the stop, so whatever is not a delta here is
      // one of the two ends and is kept.
      bool delta = std::find(deltaFrames_.begin(), deltaFrames_.end(), i) != deltaFrames_.end();
      if (!delta) {
        out += f.raw;
      } else if (i == first) {
        base::Result<json::Document> doc = parseFrameData(f.data);
        std::optional<json::View> d = doc ? doc->root().Find("delta") : std::nullopt;
        std::optional<json::View> pj = d ? d->Find("partial_json") : std::nullopt;
        // If {"k":"ab and cd"} were the fragments and abcd the secret, neither frame would show it
        // alone. The first frame's token is therefore replaced by the whole scrubbed text, and the
        // second is left out so that the client does not append it again.
        if (pj && pj->is_string()) {
          out += replaceSSEData(f.raw, applySplices(doc->text(), {spliceFor(*doc, *pj, scrubbed)}));
        } else {
          // The first fragment was absent or null; an object member in its place carries it.
          json::Value delta = json::Value(json::Value::Object{});
          delta.Set("partial_json", json::Value(scrubbed));
          delta.Set("type", json::Value("input_json_delta"));
          json::Value data = json::Value(json::Value::Object{});
          data.Set("delta", std::move(delta));
          data.Set("index", json::Value(*curIndex_));
          data.Set("type", json::Value("content_block_delta"));
          base::Result<std::string> text = data.ToJSON(true);
          out += replaceSSEData(f.raw, text ? *text : std::string("null"));
        }
      }
    }
    return out;
  }

  const Quellor& q_;
  net::Cancellation cancel_;
  const gateCtx ctx_;
  const policy::EnginePtr eng_;
  const std::string modelTarget_;
  // Declared before sw_ and holds_, which are constructed from it; members are initialized in
  // declaration order.
  cloaking::Scrubber scrubber_;
  streamWriter sw_;
  sseReader reader_;
  textHolds holds_;
  textShape shape_;
  std::int64_t shapeIndex_ = 0;  // the block index of a frame of shape_
  std::string shapedText_;       // the text of the last frame of shape_
  // Backs the views returned by textBytes() and endedTurn(), which are valid until the next
  // rebuild.
  std::string rebuilt_;          // the last text delta whose text was replaced

  bool buffering_ = false;
  // Meaningful only while buffering_ is true; it is not cleared when a block ends.
  std::optional<std::int64_t> curIndex_;
  std::string curName_;
  std::vector<sseFrame> frames_;          // the held block's frames, start frame first
  std::vector<std::size_t> deltaFrames_;  // positions of its delta frames in frames_
  // Sum of the raw sizes in frames_, used for the raw-byte cap and to reserve the output in
  // release().
  std::size_t rawBytes_ = 0;
  std::string argBuf_;
  // This and totalBuffered_ run over the whole stream, while the two counts below restart with
  // each message.
  std::size_t toolObjectCount_ = 0;
  std::size_t totalBuffered_ = 0;
  // tool_use blocks of the current message, and those released as received.
  std::size_t toolBlocks_ = 0;
  std::size_t keptToolBlocks_ = 0;
};

}  // namespace

// Writes a complete block of start, one delta and stop, because the held start frame announced a
// tool_use block and is never sent.
asio::awaitable<void> writeAnthropicNeutralized(streamWriter& sw, std::int64_t index) {
  json::Value block = json::Value(json::Value::Object{});
  // The start carries an empty text and the notice follows in the delta, the way a streamed text
  // block arrives.
  block.Set("text", json::Value(""));
  block.Set("type", json::Value("text"));
  json::Value start = json::Value(json::Value::Object{});
  start.Set("content_block", std::move(block));
  start.Set("index", json::Value(index));
  start.Set("type", json::Value("content_block_start"));
  co_await sw.writeJSON("content_block_start", start);

  json::Value delta = json::Value(json::Value::Object{});
  delta.Set("text", json::Value(kAnthropicToolBlocked));
  delta.Set("type", json::Value("text_delta"));
  json::Value deltaEvent = json::Value(json::Value::Object{});
  deltaEvent.Set("delta", std::move(delta));
  deltaEvent.Set("index", json::Value(index));
  deltaEvent.Set("type", json::Value("content_block_delta"));
  co_await sw.writeJSON("content_block_delta", deltaEvent);

  json::Value stop = json::Value(json::Value::Object{});
  stop.Set("index", json::Value(index));
  stop.Set("type", json::Value("content_block_stop"));
  co_await sw.writeJSON("content_block_stop", stop);
}

void markTrifectaOnce(const Quellor& q, const gateCtx& ctx, const std::vector<modelToolCall>& calls) {
  trifecta::Tracker* tracker = q.cfg().Trifecta.get();
  // Without a tracker there is nowhere to record marks, so the scan is skipped as well.
  if (tracker == nullptr) return;
  for (const modelToolCall& call : calls) {
    // A neutralized call did not reach the client and must not taint the session.
    if (call.neutralized) continue;
    // As the call was judged: its arguments with JSON escapes decoded, not scrubbed.
    policy::Attributes attrs = extractAttributes(call.args);
    signals sig = scanSignals(q, decodeJSONEscapes(call.args), std::move(attrs), ctx.tri, false);
    trifecta::Mark(tracker, trifectaSignals(sig, ctx.principal, ctx.sessionID,
                                            std::string(kToolCall), call.name));
  }
}

// The by-value arguments are moved into the gate, which lives in this coroutine's frame until
// run() ends. The Quellor and the sink are references and must outlive the awaited call.
asio::awaitable<void> streamAnthropic(const Quellor& q, streamSink& out, net::Cancellation cancel,
                                      sseSource body, gateCtx ctx, policy::EnginePtr eng,
                                      std::string modelTarget, int status) {
  anthropicGate gate(q, out, std::move(cancel), std::move(body), std::move(ctx), std::move(eng),
                     std::move(modelTarget), status);
  co_await gate.run();
}

}  // namespace korvane::quellor
