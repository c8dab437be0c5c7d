// gate_openai_stream.cpp: the entry of a streamed model answer (gateModelStream) and the stream
// gate of the chat-completions format.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "events/types.h"
#include "json/document.h"
#include "json/value.h"
#include "json/writer.h"
#include "net/executor.h"
#include "quellor/gates.h"
#include "quellor/sse.h"
#include "quellor/stream_gates.h"
#include "trifecta/trifecta.h"

namespace korvane::quellor {

namespace asio = boost::asio;

namespace {

// Action types handed to failClosed. Failures tied to a held call use the tool-call action; an
// unreadable stream, a malformed chunk or a choice without an index uses the model-call action.
constexpr std::string_view kToolCall = events::kActionToolCall;
constexpr std::string_view kModelCall = events::kActionModelCall;

// One fragment of a call. An absent field stays empty, and index is optional so that a missing
// index is not taken for index 0; holdTool fails the stream on a missing one.
struct toolDelta {
  std::optional<std::int64_t> index;
  std::string id;
  std::string name;
  std::string args;
};

// One choice of a chunk as the gate reads it.
struct choiceDelta {
  std::optional<std::int64_t> index;
  std::string role;
  std::string content;
  std::optional<std::size_t> contentAt;  // offset of the content string in the data, when a string
  std::size_t contentLen = 0;            // its length, quotes included
  std::vector<toolDelta> toolCalls;
  std::optional<toolDelta> functionCall;  // a legacy function_call delta (no index, no id)
  std::string finish;
};

// Reads name and arguments for both the `function` of a tool call and the legacy `function_call`.
// Like the other decoders here it returns an error text, or nullopt on success; `present` tells a
// missing object from one with empty fields.
std::optional<std::string> decodeFunction(json::View holder, std::string_view key, toolDelta& out,
                                          bool& present) {
  std::optional<json::View> fn;
  if (auto err = decodeObject(holder, key, fn)) return err;
  present = fn.has_value();
  if (!fn) return std::nullopt;
  if (auto err = decodeText(*fn, "name", out.name)) return err;
  return decodeText(*fn, "arguments", out.args);
}

// A null choice decodes without error but leaves `index` unset, so `{"choices":[null]}` gets past
// this function and is then refused by the index check in frame().
std::optional<std::string> decodeChoice(json::View c, choiceDelta& out) {
  if (c.is_null()) return std::nullopt;
  if (!c.is_object()) return std::string("\"choices\": want objects");
  // Index and finish reason are read before the delta because a closing choice may have no delta
  // at all, and the early return below must not lose them.
  if (auto err = decodeIndex(c, "index", out.index)) return err;
  if (auto err = decodeText(c, "finish_reason", out.finish)) return err;
  std::optional<json::View> delta;
  if (auto err = decodeObject(c, "delta", delta)) return err;
  if (!delta) return std::nullopt;
  if (auto err = decodeText(*delta, "role", out.role)) return err;
  if (auto err = decodeText(*delta, "content", out.content)) return err;
  if (std::optional<json::View> v = delta->Find("content"); v && v->is_string()) {
    // raw() points into the document's own text, so the pointer difference is a byte offset. In
    // `{"choices":[{"index":0,"delta":{"content":"Hi"}}]}` the string starts at 42 and its length
    // is 4 with the quotes, which is the span relay() later replaces.
    out.contentAt = static_cast<std::size_t>(v->raw().data() - v->document()->text().data());
    out.contentLen = v->raw().size();
  }
  toolDelta fc;
  bool hasFC = false;
  if (auto err = decodeFunction(*delta, "function_call", fc, hasFC)) return err;
  // Set whenever the object is there, even with empty fields: its mere presence makes frame()
  // treat the chunk as one that touches calls.
  if (hasFC) out.functionCall = std::move(fc);
  std::optional<json::View> calls = delta->Find("tool_calls");
  if (!calls || calls->is_null()) return std::nullopt;
  if (!calls->is_array()) return std::string("\"tool_calls\": want an array");
  for (json::View call : calls->Elements()) {
    toolDelta td;
    if (!call.is_null()) {
      if (!call.is_object()) return std::string("\"tool_calls\": want objects");
      if (auto err = decodeIndex(call, "index", td.index)) return err;
      if (auto err = decodeText(call, "id", td.id)) return err;
      bool hasFn = false;
      if (auto err = decodeFunction(call, "function", td, hasFn)) return err;
    }
    // A null element is still pushed, as a delta without an index, so it reaches holdTool and
    // fails the stream there instead of being dropped unnoticed.
    out.toolCalls.push_back(std::move(td));
  }
  return std::nullopt;
}

// A null root, or `choices` missing, null or empty, gives no choices and no error; frame() then
// relays such a chunk as received. After an error `out` may be partly filled, and the caller does
// not use it.
std::optional<std::string> decodeChunk(json::View root, std::vector<choiceDelta>& out) {
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) return std::string("want an object");
  std::optional<json::View> choices = root.Find("choices");
  if (!choices || choices->is_null()) return std::nullopt;
  if (!choices->is_array()) return std::string("\"choices\": want an array");
  for (json::View c : choices->Elements()) {
    choiceDelta d;
    if (auto err = decodeChoice(c, d)) return err;
    out.push_back(std::move(d));
  }
  return std::nullopt;
}

// One call being assembled.
struct callBuf {
  std::string id;
  std::string name;
  std::string args;
};

// What judging the held calls of one choice gave.
struct choiceVerdict {
  std::vector<std::pair<std::int64_t, callBuf>> keptTools;  // tool index, call
  std::optional<callBuf> keptFunction;
  std::vector<modelToolCall> marks;  // the kept calls, for the taint marks
  std::optional<std::pair<std::string, std::string>> failure;  // target, reason
};

// Starts from an explicit empty object, so a value that gets no keys is still written as `{}`, as
// the delta of the finishing chunk in flushChoice is.
json::Value object() { return json::Value(json::Value::Object{}); }

json::Value chunkOf(json::Value choice) {
  json::Value::Array choices;
  choices.push_back(std::move(choice));
  json::Value chunk = object();
  chunk.Set("choices", json::Value(std::move(choices)));
  return chunk;
}

// `args` is passed apart from the call because the text sent may be scrubbed and differ from
// call.args. It is set as a JSON string that itself contains JSON, not as a nested object.
json::Value functionValue(const callBuf& call, std::string_view args) {
  json::Value fn = object();
  fn.Set("arguments", json::Value(args));
  fn.Set("name", json::Value(call.name));
  return fn;
}

// Relays text as it arrives and holds tool calls back until they are whole. Fragments are
// collected per choice and tool index; a finish reason, `[DONE]` or the end of the stream has them
// judged together, and the kept ones go out as newly built chunks. Member coroutines that return
// bool give false once failClosed has been called, and each caller must then stop without writing
// more.
class openAIGate {
 public:
  openAIGate(const Quellor& q, streamSink& out, net::Cancellation cancel, sseSource body,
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
      // Checked before each read. On cancellation the loop leaves without flushing, so calls still
      // held are neither judged nor sent.
      if (cancel_.Cancelled()) co_return;
      sseRead r = co_await reader_.readSSEFrame();
      if (r.outcome == sseOutcome::end) {
        // Covers streams that end without `[DONE]`. After a `[DONE]` the holds were already
        // emptied and this normally finds nothing. finish() is skipped when the flush failed,
        // since failClosed has already dealt with the stream.
        bool flushed = co_await flushAll();
        if (flushed) sw_.finish();
        co_return;
      }
      // Held calls are not flushed here or on a read error: their arguments may lack the last
      // fragments.
      if (r.outcome == sseOutcome::cutShort) {
        co_await sw_.failClosed(q_, ctx_, kModelCall, modelTarget_, kReasonCutShort);
        co_return;
      }
      if (r.outcome == sseOutcome::failed) {
        std::string reason = std::string(kReasonReadFailed) + r.error.message();
        co_await sw_.failClosed(q_, ctx_, kModelCall, modelTarget_, reason);
        co_return;
      }
      // Tried first because a match avoids the JSON parse in frame(). The view returned points
      // into r.frame or rebuilt_, and both stay unchanged until the write is done.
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

  // Answers from the state at this moment, so rebuild() has to ask before it adds the chunk's own
  // deltas.
  bool holdingCalls(std::int64_t choice) const {
    auto it = order_.find(choice);
    return (it != order_.end() && !it->second.empty()) || functions_.contains(choice);
  }

  // The role to put on the next chunk built for `choice`: its own, else one held back earlier.
  std::string roleFor(std::int64_t choice, const std::string& own) {
    auto it = roles_.find(choice);
    if (it == roles_.end()) return own;
    // A held role is used at most once and is erased either way; a role of the chunk's own wins
    // over it. If "assistant" came with the first tool delta, the first chunk built for that
    // choice carries it and later ones do not.
    std::string role = own.empty() ? std::move(it->second) : own;
    roles_.erase(it);
    return role;
  }

  asio::awaitable<bool> frame(sseFrame& f) {
    std::string_view d = base::TrimSpace(f.data);
    // A frame without data has nothing to judge and goes out as received.
    if (d.empty()) {
      co_await sw_.write(f.raw);
      co_return true;
    }
    if (d == "[DONE]") {
      // Everything held must go out before the marker, because clients stop reading at `[DONE]`.
      // If a held call fails the stream, the marker is not sent.
      bool flushed = co_await flushAll();
      if (!flushed) co_return false;
      co_await sw_.write(f.raw);
      co_return true;
    }
    base::Result<json::Document> doc = parseFrameData(d);
    std::vector<choiceDelta> choices;
    std::optional<std::string> bad;
    if (!doc) {
      bad = doc.error().message();
    } else {
      bad = decodeChunk(doc->root(), choices);
    }
    // A chunk that cannot be decoded cannot be checked for calls, so it ends the stream instead of
    // being relayed.
    if (bad) {
      std::string reason = "malformed SSE data (not valid JSON and not [DONE]): " + *bad;
      co_await fail(kModelCall, modelTarget_, reason);
      co_return false;
    }
    // The steps below dereference *c.index without asking again, so all choices are checked here
    // before any part of the chunk is written.
    for (const choiceDelta& c : choices) {
      if (!c.index) {
        co_await fail(kModelCall, modelTarget_, "OpenAI stream choice carried no index");
        co_return false;
      }
    }
    bool touches = false;
    for (const choiceDelta& c : choices) {
      // A finish reason counts only when its choice holds calls, since it is then the signal to
      // judge them. A plain "stop" after text leaves `touches` false and the chunk goes to
      // relay().
      touches = touches || !c.toolCalls.empty() || c.functionCall.has_value() ||
                (!c.finish.empty() && holdingCalls(*c.index));
    }
    if (!touches) {
      learnShape(d, choices);
      co_await relay(f, d, choices);
      co_return true;
    }
    bool more = co_await rebuild(choices);
    co_return more;
  }

  // A chunk of one choice with a content string and no finish reason, no tool call and no function
  // call (so it touches no held call whatever the gate holds) becomes the shape of the next ones.
  void learnShape(std::string_view data, const std::vector<choiceDelta>& choices) {
    if (choices.size() != 1 || !choices.front().contentAt || !choices.front().finish.empty()) return;
    const choiceDelta& c = choices.front();
    shape_.learn(data, *c.contentAt, c.contentLen);
    // A match hands back just the text token, so the choice number that the text holds need is
    // kept beside the shape.
    shapeIndex_ = *c.index;
  }

  // A chunk of the learned shape, handled as frame() and relay() handle it once decoded: the bytes
  // to write (the frame as received, or with its text replaced when the text holds changed it), or
  // nullopt for any other frame, which frame() decodes in full.
  std::optional<std::string_view> shaped(const sseFrame& f) {
    std::string_view d = base::TrimSpace(f.data);
    std::optional<std::string_view> token = shape_.match(d);
    if (!token) return std::nullopt;
    if (!holds_.active()) return std::string_view(f.raw);
    textShape::decode(*token, shapedText_);
    // The last argument is false because learnShape accepts no chunk with a finish reason, so more
    // text may follow.
    std::string send = holds_.take(shapeIndex_, shapedText_, false);
    if (send == shapedText_) return std::string_view(f.raw);
    textSplice s;
    // The token is a view into `d`, so the difference is its offset there. The token spans the
    // quotes too, as the quoted replacement brings its own.
    s.at = static_cast<std::size_t>(token->data() - d.data());
    s.len = token->size();
    json::AppendQuoted(s.text, send);
    // Kept in a member, not a local, because the view returned must stay valid until run() has
    // written it.
    rebuilt_ = replaceSSEData(f.raw, applySplices(d, {std::move(s)}));
    return std::string_view(rebuilt_);
  }

  // A chunk that does not touch tool calls goes out as received, unless the text holds changed
  // its text: then only the text is replaced. `data` is the chunk's data the choices were read from.
  asio::awaitable<void> relay(const sseFrame& f, std::string_view data,
                              const std::vector<choiceDelta>& choices) {
    if (!holds_.active()) {
      co_await sw_.write(f.raw);
      co_return;
    }
    std::vector<textSplice> splices;
    std::vector<std::int64_t> before;  // choices whose held text goes out before the chunk
    for (const choiceDelta& c : choices) {
      bool last = !c.finish.empty();
      if (c.contentAt) {
        // What comes back can differ from this chunk's text, when a tail is kept for later or
        // earlier held text is let out. An equal result needs no splice, and the chunk keeps its
        // original bytes.
        std::string send = holds_.take(*c.index, c.content, last);
        if (send != c.content) {
          textSplice s;
          s.at = *c.contentAt;
          s.len = c.contentLen;
          json::AppendQuoted(s.text, send);
          splices.push_back(std::move(s));
        }
      } else if (last && holds_.holding(*c.index)) {
        before.push_back(*c.index);
      }
    }
    for (std::int64_t choice : before) co_await writeHeldText(choice);
    if (splices.empty()) {
      co_await sw_.write(f.raw);
      co_return;
    }
    // Replacements are handed over in the order they lie in the data. The offsets all count from
    // the data as received, so they must be applied in one pass and not to an already changed
    // text.
    std::sort(splices.begin(), splices.end(),
              [](const textSplice& a, const textSplice& b) { return a.at < b.at; });
    std::string rebuilt = replaceSSEData(f.raw, applySplices(data, splices));
    co_await sw_.write(rebuilt);
  }

  // The text still held for a choice, as a content chunk of its own.
  asio::awaitable<void> writeHeldText(std::int64_t choice) {
    std::string text = holds_.release(choice);
    json::Value delta = object();
    delta.Set("content", json::Value(text));
    std::string role = roleFor(choice, "");
    if (!role.empty()) delta.Set("role", json::Value(role));
    json::Value c = object();
    c.Set("delta", std::move(delta));
    c.Set("index", json::Value(choice));
    co_await sw_.writeJSON("", chunkOf(std::move(c)));
  }

  // Never relays the received frame. Choices without calls are rebuilt into one chunk, text of the
  // others follows in chunks of their own, then call fragments are stored, and last the finished
  // choices are judged. With text in choice 0 and a tool delta in choice 1, the text goes out now
  // and the delta waits.
  asio::awaitable<bool> rebuild(const std::vector<choiceDelta>& choices) {
    // Which choices held calls before this chunk: those are not passed through.
    std::vector<bool> passThrough;
    for (const choiceDelta& c : choices) {
      passThrough.push_back(c.toolCalls.empty() && !c.functionCall && !holdingCalls(*c.index));
    }
    json::Value::Array passed;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (!passThrough[i]) continue;
      const choiceDelta& c = choices[i];
      std::string content = holds_.take(*c.index, c.content, !c.finish.empty());
      std::string role = roleFor(*c.index, c.role);
      json::Value delta = object();
      if (!content.empty()) delta.Set("content", json::Value(content));
      if (!role.empty()) delta.Set("role", json::Value(role));
      json::Value out = object();
      out.Set("delta", std::move(delta));
      if (!c.finish.empty()) out.Set("finish_reason", json::Value(c.finish));
      out.Set("index", json::Value(*c.index));
      passed.push_back(std::move(out));
    }
    if (!passed.empty()) {
      json::Value chunk = object();
      chunk.Set("choices", json::Value(std::move(passed)));
      co_await sw_.writeJSON("", chunk);
    }
    // The finish reason of these choices is left out here: flushChoice writes one after the calls,
    // and sending it now would close the choice before its calls arrive.
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (passThrough[i]) continue;
      const choiceDelta& c = choices[i];
      std::string content = holds_.take(*c.index, c.content, !c.finish.empty());
      if (content.empty()) {
        // With no text to send there is no chunk to carry the role, so it waits in roles_ for the
        // next chunk built for this choice.
        if (!c.role.empty()) roles_[*c.index] = c.role;
        continue;
      }
      json::Value delta = object();
      delta.Set("content", json::Value(content));
      std::string role = roleFor(*c.index, c.role);
      if (!role.empty()) delta.Set("role", json::Value(role));
      json::Value out = object();
      out.Set("delta", std::move(delta));
      out.Set("index", json::Value(*c.index));
      co_await sw_.writeJSON("", chunkOf(std::move(out)));
    }
    // All fragments are stored before any choice is flushed, because the last fragment and the
    // finish reason can come in the same chunk; the other order would judge incomplete arguments.
    for (const choiceDelta& c : choices) {
      for (const toolDelta& td : c.toolCalls) {
        bool held = co_await holdTool(*c.index, td);
        if (!held) co_return false;
      }
      if (c.functionCall) {
        bool held = co_await holdFunction(*c.index, *c.functionCall);
        if (!held) co_return false;
      }
    }
    for (const choiceDelta& c : choices) {
      if (c.finish.empty()) continue;
      bool flushed = co_await flushChoice(*c.index);
      if (!flushed) co_return false;
    }
    co_return true;
  }

  // Counts one more tool-call delta of the stream.
  asio::awaitable<bool> countFrame() {
    // Incremented before the comparison, so the cap itself is still allowed and the next delta
    // fails. Legacy function_call deltas count too, and flushing a choice does not lower the
    // count.
    if (++toolFrameCount_ > maxStreamToolCallFrames) {
      co_await fail(kToolCall, "", "tool call frame count exceeded the whole-stream cap");
      co_return false;
    }
    co_return true;
  }

  // Called only when a fragment opens a new call, and before its buffer is created, so the number
  // of buffers is bounded for the stream as a whole.
  asio::awaitable<bool> countObject(std::string_view name) {
    if (++toolObjectCount_ > maxStreamToolCallObjects) {
      co_await fail(kToolCall, name, "tool call object count exceeded the whole-stream cap");
      co_return false;
    }
    co_return true;
  }

  // Adds a fragment and checks both byte caps. Fragments `{"a"` and `:1}` make 7 bytes in buf.args
  // and add 7 to totalBuffered_, which is not reduced when the call is flushed. The checks follow
  // the append, so a buffer can pass its cap by one fragment before the stream fails.
  asio::awaitable<bool> appendArgs(callBuf& buf, const std::string& fragment) {
    if (fragment.empty()) co_return true;
    buf.args += fragment;
    if (buf.args.size() > maxToolCallArgBytes) {
      co_await fail(kToolCall, buf.name, "tool call arguments exceeded the per-call buffer cap");
      co_return false;
    }
    totalBuffered_ += fragment.size();
    if (totalBuffered_ > maxStreamBufferedBytes) {
      co_await fail(kToolCall, buf.name, "tool call arguments exceeded the whole-stream buffer cap");
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> holdTool(std::int64_t choice, const toolDelta& td) {
    bool counted = co_await countFrame();
    if (!counted) co_return false;
    if (!td.index) {
      co_await fail(kToolCall, "", "tool call delta carried no index");
      co_return false;
    }
    std::map<std::int64_t, callBuf>& bufs = bufs_[choice];
    auto it = bufs.find(*td.index);
    if (it == bufs.end()) {
      bool created = co_await countObject(td.name);
      if (!created) co_return false;
      it = bufs.emplace(*td.index, callBuf{}).first;
      // Records the order in which calls first appear, which the sorted map would lose: indexes
      // arriving as 1, then 0 are judged and emitted as 1, 0.
      order_[choice].push_back(*td.index);
    }
    callBuf& buf = it->second;
    // Later fragments often carry no id or name, so an empty one must not erase what is stored. A
    // non-empty one replaces the earlier value and is not appended, unlike the arguments.
    if (!td.id.empty()) buf.id = td.id;
    if (!td.name.empty()) buf.name = td.name;
    bool appended = co_await appendArgs(buf, td.args);
    co_return appended;
  }

  asio::awaitable<bool> holdFunction(std::int64_t choice, const toolDelta& fd) {
    bool counted = co_await countFrame();
    if (!counted) co_return false;
    // A legacy delta has no index, so the choice alone is the key and a choice holds one
    // function_call at a time.
    auto it = functions_.find(choice);
    if (it == functions_.end()) {
      bool created = co_await countObject(fd.name);
      if (!created) co_return false;
      it = functions_.emplace(choice, callBuf{}).first;
    }
    callBuf& buf = it->second;
    if (!fd.name.empty()) buf.name = fd.name;
    bool appended = co_await appendArgs(buf, fd.args);
    co_return appended;
  }

  // Every choice still holding text or calls, in ascending order: the text first, then the calls.
  asio::awaitable<bool> flushAll() {
    for (std::int64_t choice : holds_.keys()) co_await writeHeldText(choice);
    // The choice numbers are copied into a set because flushChoice erases from order_ and
    // functions_, which would break a loop running over those maps. The set also merges a choice
    // found in both.
    std::set<std::int64_t> choices;
    for (const auto& [choice, list] : order_) {
      if (!list.empty()) choices.insert(choice);
    }
    for (const auto& [choice, fn] : functions_) choices.insert(choice);
    for (std::int64_t choice : choices) {
      bool flushed = co_await flushChoice(choice);
      if (!flushed) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> flushChoice(std::int64_t choice) {
    // Nothing held is a success, so a repeated flush or finish reason does no harm.
    if (!holdingCalls(choice)) co_return true;
    std::vector<std::pair<std::int64_t, callBuf>> calls;
    // The calls are moved out and their entries erased before the first co_await, so the same call
    // cannot be emitted twice.
    for (std::int64_t index : order_[choice]) calls.emplace_back(index, std::move(bufs_[choice][index]));
    order_.erase(choice);
    bufs_.erase(choice);
    std::optional<callBuf> function;
    if (auto it = functions_.find(choice); it != functions_.end()) {
      function = std::move(it->second);
      functions_.erase(it);
    }
    const Quellor& q = q_;
    const gateCtx& ctx = ctx_;
    const policy::EnginePtr& eng = eng_;
    // Judging blocks, so it runs off the coroutine's executor. The lambda refers to locals of this
    // coroutine, which stay alive because it is awaited here.
    choiceVerdict v = co_await net::Offload(
        [&q, &ctx, &eng, &calls, &function] { return judge(q, ctx, eng, calls, function); });
    if (v.failure) {
      co_await fail(kToolCall, v.failure->first, v.failure->second);
      co_return false;
    }
    std::string role = roleFor(choice, "");
    // When each call was neutralized, the choice ends with a notice as text and the finish reason
    // "stop"; announcing tool calls would leave the client looking for calls it never got.
    if (v.keptTools.empty() && !v.keptFunction) {
      json::Value delta = object();
      delta.Set("content", json::Value(kOpenAIToolNotice));
      if (!role.empty()) delta.Set("role", json::Value(role));
      json::Value out = object();
      out.Set("delta", std::move(delta));
      out.Set("finish_reason", json::Value("stop"));
      out.Set("index", json::Value(choice));
      co_await sw_.writeJSON("", chunkOf(std::move(out)));
      co_return true;
    }
    if (!v.keptTools.empty()) {
      json::Value::Array list;
      for (const auto& [index, call] : v.keptTools) {
        json::Value item = object();
        item.Set("function", functionValue(call, emittedArgs(call.args)));
        item.Set("id", json::Value(call.id));
        // Kept calls retain their received index. If call 0 is neutralized and call 1 kept, the
        // list has one item with index 1.
        item.Set("index", json::Value(index));
        item.Set("type", json::Value("function"));
        list.push_back(std::move(item));
      }
      json::Value delta = object();
      if (!role.empty()) delta.Set("role", json::Value(role));
      delta.Set("tool_calls", json::Value(std::move(list)));
      // Cleared so that the function_call chunk below does not repeat the role.
      role.clear();
      json::Value out = object();
      out.Set("delta", std::move(delta));
      out.Set("index", json::Value(choice));
      co_await sw_.writeJSON("", chunkOf(std::move(out)));
    }
    if (v.keptFunction) {
      json::Value delta = object();
      delta.Set("function_call", functionValue(*v.keptFunction, emittedArgs(v.keptFunction->args)));
      if (!role.empty()) delta.Set("role", json::Value(role));
      json::Value out = object();
      out.Set("delta", std::move(delta));
      out.Set("index", json::Value(choice));
      co_await sw_.writeJSON("", chunkOf(std::move(out)));
    }
    json::Value finish = object();
    finish.Set("delta", object());
    // Derived from what was kept, not from the reason received: "tool_calls" if at least one tool
    // call remains, also when a function_call does, and "function_call" when only that is left.
    finish.Set("finish_reason", json::Value(v.keptTools.empty() ? "function_call" : "tool_calls"));
    finish.Set("index", json::Value(choice));
    co_await sw_.writeJSON("", chunkOf(std::move(finish)));
    std::vector<modelToolCall>& marks = v.marks;
    // Only kept calls leave taint marks, and only after their chunks were written. This runs on
    // the blocking pool, as the judging does.
    co_await net::Offload([&q, &ctx, &marks] { markTrifectaOnce(q, ctx, marks); });
    co_return true;
  }

  // Arguments as they go to the agent: scrubbed, also where a literal spells a secret with escapes.
  std::string emittedArgs(const std::string& args) const {
    return scrubber_.Empty() ? args : scrubJSONText(q_, args);
  }

  // Checks and judges the held calls of one choice in order (blocking: events are recorded); the
  // first call that is incomplete fails the stream, and calls judged before it are dropped.
  static choiceVerdict judge(const Quellor& q, const gateCtx& ctx, const policy::EnginePtr& eng,
                             const std::vector<std::pair<std::int64_t, callBuf>>& calls,
                             const std::optional<callBuf>& function) {
    choiceVerdict v;
    // Sets v.failure and returns false for a call that cannot be judged, such as one whose
    // arguments stop at `{"a":`. The id is not required for a legacy function_call, which has
    // none.
    auto check = [&v](const callBuf& call, bool needsID) {
      if ((needsID && call.id.empty()) || call.name.empty()) {
        v.failure.emplace(call.name, "completed tool call carried no id or name");
      } else if (!json::Valid(call.args)) {
        v.failure.emplace(call.name, "tool call arguments were not valid JSON");
      }
      return !v.failure;
    };
    for (const auto& [index, call] : calls) {
      if (!check(call, true)) return v;
      modelToolCall mc{call.name, call.args, false};
      // A neutralized call is left out without failing the stream; the calls after it are still
      // judged.
      if (evalToolCall(q, mc, ctx, eng).neutralize) continue;
      v.keptTools.emplace_back(index, call);
      v.marks.push_back(std::move(mc));
    }
    if (function) {
      if (!check(*function, false)) return v;
      modelToolCall mc{function->name, function->args, false};
      if (!evalToolCall(q, mc, ctx, eng).neutralize) {
        v.keptFunction = *function;
        v.marks.push_back(std::move(mc));
      }
    }
    return v;
  }

  // Held by reference, so it must outlive the gate.
  const Quellor& q_;
  net::Cancellation cancel_;
  const gateCtx ctx_;
  const policy::EnginePtr eng_;
  const std::string modelTarget_;
  // Must stay declared before sw_ and holds_: members are initialized in declaration order, and
  // both are constructed from this scrubber.
  cloaking::Scrubber scrubber_;
  streamWriter sw_;
  sseReader reader_;
  textHolds holds_;
  textShape shape_;
  std::int64_t shapeIndex_ = 0;  // the choice of a chunk of shape_
  std::string shapedText_;       // the text of the last chunk of shape_
  std::string rebuilt_;          // the last chunk of shape_ whose text was replaced

  // order_ and bufs_ change together: an index listed for a choice here has its buffer in bufs_,
  // and flushChoice drops both.
  std::map<std::int64_t, std::vector<std::int64_t>> order_;           // choice: tool indexes
  std::map<std::int64_t, std::map<std::int64_t, callBuf>> bufs_;      // choice: tool index: call
  std::map<std::int64_t, callBuf> functions_;                         // choice: function_call
  std::map<std::int64_t, std::string> roles_;  // choice: a role held back with a delta
  // The three counters cover the whole stream and are never reset.
  std::size_t toolFrameCount_ = 0;
  std::size_t toolObjectCount_ = 0;
  std::size_t totalBuffered_ = 0;
};

}  // namespace

asio::awaitable<void> streamOpenAI(const Quellor& q, streamSink& out, net::Cancellation cancel,
                                   sseSource body, gateCtx ctx, policy::EnginePtr eng,
                                   std::string modelTarget, int status) {
  // The gate lives in this coroutine's frame, and awaiting run() keeps it there until the stream
  // is over. Returning run()'s awaitable directly would destroy the gate first.
  openAIGate gate(q, out, std::move(cancel), std::move(body), std::move(ctx), std::move(eng),
                  std::move(modelTarget), status);
  co_await gate.run();
}

asio::awaitable<void> gateModelStream(const Quellor& q, std::string_view format,
                                      net::ResponseWriter& w, net::Request& request,
                                      net::ClientResponse& upstream, gateCtx ctx,
                                      std::string modelTarget) {
  // The taint store may be remote: read it on the blocking pool.
  trifecta::Tracker* tracker = q.cfg().Trifecta.get();
  // References into ctx are enough for the offloaded read, as ctx is moved from only after it has
  // completed.
  const std::string& principal = ctx.principal;
  const std::string& session = ctx.sessionID;
  ctx.tri = co_await net::Offload(
      [tracker, &principal, &session] { return trifecta::Evaluate(tracker, principal, session); });
  // Picked once, before ctx is moved, and handed to the gate, so one stream is judged by one
  // engine from start to end. An engine already set in ctx takes precedence.
  policy::EnginePtr eng = ctx.eng ? ctx.eng : q.currentEngine();
  responseSink out(w, format);
  // Captures `upstream` by reference; it is read only while the gate below is awaited.
  sseSource body = [&upstream] { return upstream.ReadChunk(); };
  int status = upstream.status;
  // Any format other than "anthropic" is handled as chat completions; an unknown name is not
  // reported as an error.
  if (format == "anthropic") {
    co_await streamAnthropic(q, out, request.Cancel(), std::move(body), std::move(ctx),
                             std::move(eng), std::move(modelTarget), status);
  } else {
    co_await streamOpenAI(q, out, request.Cancel(), std::move(body), std::move(ctx), std::move(eng),
                          std::move(modelTarget), status);
  }
}

}  // namespace korvane::quellor
