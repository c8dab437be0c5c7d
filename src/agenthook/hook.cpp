#include "agenthook/hook.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/format.h"
#include "json/document.h"
#include "json/record.h"
#include "json/writer.h"
#include "net/client.h"
#include "net/url.h"

namespace korvane::agenthook {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBufferSize = 4096;
// The most of an answer body that is read; a value that has not ended by then is refused.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// ---- input records ----

// The arguments object of the request, already in its sent form: re-encoded from the parsed value
// with sorted keys and every number through a double. Empty when the agent sent none (or null).
struct ArgumentsText {
  std::string json;
};

}  // namespace
}  // namespace korvane::agenthook

namespace korvane::json {
template <>
struct Codec<agenthook::ArgumentsText> {
  static base::Status Write(Writer& w, const agenthook::ArgumentsText& v) {
    w.Raw(v.json);
    return {};
  }
  static bool IsEmpty(const agenthook::ArgumentsText& v) { return v.json.empty(); }
  static base::Status Read(View v, agenthook::ArgumentsText& out, DecodeContext& ctx) {
    if (v.is_null()) {
      out.json.clear();
      return {};
    }
    if (!v.is_object()) return base::Fail(ctx.TypeError(v, "object"));
    base::Result<std::string> text = SortedJSON(v);
    if (!text) return base::Fail(ctx.TypeError(v, "object"));
    out.json = std::move(*text);
    return {};
  }
};
}  // namespace korvane::json

namespace korvane::agenthook {
namespace {

// What Claude Code and Codex write before a tool call (other keys are ignored).
struct input {
  std::string session_id;
  std::string tool_name;
  ArgumentsText tool_input;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session_id", &input::session_id),
                      json::Field("tool_name", &input::tool_name),
                      json::Field("tool_input", &input::tool_input)};
  }
};

// What Cursor writes before a shell command (other keys are ignored).
struct cursorInput {
  std::string command;
  std::string cwd;
  std::string conversation_id;
  std::string hook_event_name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("command", &cursorInput::command), json::Field("cwd", &cursorInput::cwd),
                      json::Field("conversation_id", &cursorInput::conversation_id),
                      json::Field("hook_event_name", &cursorInput::hook_event_name)};
  }
};

struct korvaneDecision {
  std::string decision;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("decision", &korvaneDecision::decision),
                      json::Field("reason", &korvaneDecision::reason)};
  }
};

// The node's answer as read: a decision-only answer has the top-level pair, a block object the
// nested one.
struct korvaneResponse {
  std::string decision;
  std::string reason;
  korvaneDecision korvane;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("decision", &korvaneResponse::decision),
                      json::Field("reason", &korvaneResponse::reason),
                      json::Field("korvane", &korvaneResponse::korvane)};
  }
};

// ---- the first JSON value of a stream ----

// FirstValue finds where the first JSON value of a growing text ends, so the reader can stop
// there: bytes after it are never read, and an input that stays open after its document does not
// hold the hook up. It only delimits; the delimited text is then parsed strictly.
class FirstValue {
 public:
  // Scan continues over `text` (the whole input so far; it only ever grows). True once the first
  // value is complete; End() is then its end offset.
  bool Scan(std::string_view text) {
    for (; pos_ < text.size(); ++pos_) {
      const char c = text[pos_];
      switch (state_) {
        case State::kLead:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
          if (c == '{' || c == '[') {
            state_ = State::kContainer;
            depth_ = 1;
          } else if (c == '"') {
            state_ = State::kString;
          } else if (c == ',' || c == ':' || c == ']' || c == '}') {
            return Complete(pos_ + 1);  // not a value: the parser names the fault
          } else {
            state_ = State::kScalar;
          }
          break;
        case State::kScalar:
          if (IsDelimiter(c)) return Complete(pos_);
          break;
        case State::kString:
        case State::kContainer:
          if (escape_) {
            escape_ = false;
          } else if (in_string_ || state_ == State::kString) {
            if (c == '\\') {
              escape_ = true;
            } else if (c == '"') {
              if (state_ == State::kString) return Complete(pos_ + 1);
              in_string_ = false;
            }
          } else if (c == '"') {
            in_string_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) return Complete(pos_ + 1);
          }
          break;
        case State::kDone:
          return true;
      }
    }
    return state_ == State::kDone;
  }

  // Finish is called at the end of the input: a bare scalar ends there. True when a value is
  // complete; otherwise Error() tells why not.
  bool Finish(std::size_t size) {
    if (state_ == State::kScalar) return Complete(size);
    return state_ == State::kDone;
  }

  std::size_t End() const { return end_; }
  // Why the input held no complete value: nothing but blanks, or a value cut short.
  base::Error Error() const { return base::Error(state_ == State::kLead ? "EOF" : "unexpected EOF"); }

 private:
  enum class State { kLead, kScalar, kString, kContainer, kDone };
  static bool IsDelimiter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' || c == ']' ||
           c == '{' || c == '}' || c == '"';
  }
  bool Complete(std::size_t end) {
    state_ = State::kDone;
    end_ = end;
    return true;
  }

  State state_ = State::kLead;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

// decodeFirst reads `in` until its first JSON value is complete and decodes that value as T.
template <typename T>
base::Result<T> decodeFirst(Reader& in) {
  std::string text;
  FirstValue scanner;
  char buf[kBufferSize];
  for (;;) {
    base::Result<std::size_t> n = in.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (!scanner.Finish(text.size())) return base::Fail(scanner.Error());
      break;
    }
    text.append(buf, *n);
    if (scanner.Scan(text)) break;
  }
  text.resize(scanner.End());
  return json::Unmarshal<T>(std::string_view(text));
}

// BomStripped is the buffered reader of bomStripped.
class BomStripped final : public Reader {
 public:
  explicit BomStripped(Reader& in) : in_(in) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!checked_) {
      // Look at the first three bytes, however they arrive, before handing anything out.
      while (end_ < 3) {
        base::Result<std::size_t> got = in_.Read(buf_ + end_, sizeof buf_ - end_);
        if (!got) return got;
        if (*got == 0) break;
        end_ += *got;
      }
      checked_ = true;
      if (end_ >= 3 && std::memcmp(buf_, "\xEF\xBB\xBF", 3) == 0) start_ = 3;
    }
    if (start_ == end_) {
      start_ = end_ = 0;
      if (n >= sizeof buf_) return in_.Read(buf, n);
      base::Result<std::size_t> got = in_.Read(buf_, sizeof buf_);
      if (!got || *got == 0) return got;
      end_ = *got;
    }
    const std::size_t k = std::min(n, end_ - start_);
    std::memcpy(buf, buf_ + start_, k);
    start_ += k;
    return k;
  }

 private:
  Reader& in_;
  char buf_[kBufferSize];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool checked_ = false;
};

// ---- the exchange ----

// What the coroutine of one exchange found.
struct Answer {
  std::optional<base::Error> transport;  // no status arrived
  int status = 0;
  bool auth_failed = false;
  std::string body;                  // the first value's text when `body_error` is empty
  std::optional<base::Error> body_error;
};

asio::awaitable<Answer> exchange(net::Client& client, net::ClientRequest request) {
  Answer answer;
  auto sent = client.Do(std::move(request));
  base::Result<net::ClientResponse> response = co_await std::move(sent);
  if (!response) {
    answer.transport = response.error();
    co_return answer;
  }
  answer.status = response->status;
  if (answer.status == 401 || answer.status == 407) {
    answer.auth_failed = true;
    response->Close();
    co_return answer;
  }
  // Read only as far as the first value ends, and never past the limit.
  FirstValue scanner;
  std::string& body = answer.body;
  for (;;) {
    auto next = response->ReadChunk();
    base::Result<std::optional<std::string>> chunk = co_await std::move(next);
    if (!chunk) {
      answer.body_error = chunk.error();
      break;
    }
    const bool at_end = !chunk->has_value();
    if (!at_end) body.append(**chunk, 0, kMaxAnswerBytes - body.size());
    if (scanner.Scan(body)) {
      body.resize(scanner.End());
      break;
    }
    if (at_end || body.size() == kMaxAnswerBytes) {
      if (scanner.Finish(body.size())) {
        body.resize(scanner.End());
      } else {
        answer.body_error = scanner.Error();
      }
      break;
    }
  }
  response->Close();
  co_return answer;
}

// runExchange runs one exchange on an event loop of its own on the calling thread.
Answer runExchange(const net::ClientOptions& options, net::ClientRequest request) {
  asio::io_context io;
  std::optional<Answer> result;
  std::exception_ptr failure;
  {
    net::Client client(io.get_executor(), options);
    asio::co_spawn(io, exchange(client, std::move(request)), [&](std::exception_ptr e, Answer a) {
      if (e) {
        failure = e;
      } else {
        result = std::move(a);
      }
      io.stop();  // pooled connections would keep the loop alive
    });
    io.run();
  }
  if (!result) {
    Answer broken;
    std::string what = "exchange failed";
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    broken.transport = base::Error(what);
    return broken;
  }
  return std::move(*result);
}

// ---- answers ----

constexpr std::string_view kAuthFailed = "Korvane authentication failed with HTTP %d; refresh the hook token";

void warn(std::ostream& err, std::string_view line) {
  err << line << '\n';
  err.flush();
}

base::Status emit(std::ostream& out, const std::string& text) {
  errno = 0;
  out << text;
  out.flush();
  if (!out) {
    const int e = errno;
    return base::Fail(std::string("write standard output: ") + (e != 0 ? std::strerror(e) : "I/O error"));
  }
  return {};
}

// The Claude Code answer, also Codex's denial: {"hookSpecificOutput":{...}} and a line feed.
std::string claudeAnswer(std::string_view permission, std::string_view reason) {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  w.Key("hookSpecificOutput");
  w.BeginObject();
  w.Key("hookEventName");
  w.String("PreToolUse");
  w.Key("permissionDecision");
  w.String(permission);
  if (!reason.empty()) {
    w.Key("permissionDecisionReason");
    w.String(reason);
  }
  w.EndObject();
  w.EndObject();
  text.push_back('\n');
  return text;
}

// The Cursor answer: {"permission", "user_message", "agent_message"} and a line feed. An allowance
// carries no message; the other answers tell the user and the agent why.
std::string cursorAnswer(std::string_view permission, std::string_view message) {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  w.Key("permission");
  w.String(permission);
  if (!message.empty() && permission != "allow") {
    w.Key("user_message");
    w.String(message);
    w.Key("agent_message");
    w.String(message);
  }
  w.EndObject();
  text.push_back('\n');
  return text;
}

// The agent's permission word for a node decision; empty for a decision the adapters do not know.
std::string_view permissionFor(std::string_view decision) {
  if (decision == "allow") return "allow";
  if (decision == "deny" || decision == "redact") return "deny";
  if (decision == "escalate") return "ask";
  return {};
}

// Codex takes only a denial from a PreToolUse hook: it reports "allow" and "ask" as a failed hook,
// and a denial without a reason too, and runs the tool in all three cases. An allowed call is
// therefore answered with the bare event object, which Codex takes as success; a call that needs a
// human's approval is denied, since this hook cannot ask for one; and a denial always has a reason.
constexpr std::string_view kCodexDenied = "blocked by Korvane policy";

std::string codexAnswer(std::string_view permission, std::string_view reason) {
  if (permission == "allow") return "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"}}\n";
  return claudeAnswer("deny", reason.empty() ? kCodexDenied : reason);
}

// An agent's own answer for a permission word and the reason that goes with it.
using AnswerWriter = std::string (*)(std::string_view permission, std::string_view reason);

// reply writes the agent's answer for the outcome of the exchange, or the warning of a hook that
// fails open.
base::Status reply(const base::Result<decisionOutcome>& outcome, AnswerWriter answer, std::ostream& out,
                   std::ostream& err) {
  if (!outcome) return base::Fail(outcome.error());
  if (!outcome->transportWarning.empty()) {
    warn(err, outcome->transportWarning);
    return {};
  }
  if (outcome->authFailed) return emit(out, answer("deny", base::Sprintf(kAuthFailed, outcome->statusCode)));
  const std::string_view permission = permissionFor(outcome->Decision);
  if (permission.empty()) {
    warn(err, base::Sprintf("KORVANE WARNING: unknown daemon decision %q; failing open", outcome->Decision));
    return {};
  }
  return emit(out, answer(permission, outcome->Reason));
}

// runPreToolUse is the Claude Code and Codex protocol, answered in the agent's own form.
base::Status runPreToolUse(const Config& config, Reader& in, std::ostream& out, std::ostream& err,
                           std::string_view default_principal, AnswerWriter answer) {
  std::unique_ptr<Reader> reader = bomStripped(in);
  base::Result<input> doc = decodeFirst<input>(*reader);
  if (!doc) {
    warn(err, base::Sprintf("KORVANE WARNING: malformed hook input; failing open: %v", doc.error()));
    return {};
  }
  return reply(postDecision(config, doc->tool_name, doc->tool_input.json, doc->session_id, default_principal),
               answer, out, err);
}

}  // namespace

base::Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(std::string("read /dev/stdin: ") + std::strerror(errno));
  }
}

base::Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, text_.size() - pos_);
  std::memcpy(buf, text_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::unique_ptr<Reader> bomStripped(Reader& in) { return std::make_unique<BomStripped>(in); }

base::Result<decisionOutcome> postDecision(const Config& config, std::string_view tool,
                                           std::string_view arguments_json, std::string_view session,
                                           std::string_view default_principal) {
  std::string body;
  {
    json::Writer w(body);
    w.BeginObject();
    w.Key("tool");
    w.String(tool);
    w.Key("arguments");
    w.Raw(arguments_json);  // empty writes null
    w.EndObject();
  }

  std::string_view endpoint = config.Endpoint;
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  net::ClientRequest request;
  request.method = "POST";
  request.url = std::string(endpoint) + "/hook/pretooluse";
  base::Result<net::Url> url = net::Parse(request.url);
  if (!url) return base::Fail(url.error());
  // A password in the endpoint must not reach the warning line.
  std::string shown_url = request.url;
  if (url->user && url->user->password_set) shown_url = url->Redacted();

  request.header.Set("Content-Type", "application/json");
  request.header.Set("X-Korvane-Session-Id", std::string(session));
  if (!config.Token.empty()) {
    request.header.Set("Authorization", "Bearer " + config.Token);
  } else {
    request.header.Set("X-Korvane-Principal",
                       config.Principal.empty() ? std::string(default_principal) : config.Principal);
  }
  request.body = std::move(body);

  const net::ClientOptions options = config.Client ? *config.Client : net::ClientOptions{};
  const std::string raw_url = request.url;
  Answer answer = runExchange(options, std::move(request));

  decisionOutcome outcome;
  outcome.statusCode = answer.status;
  if (answer.transport) {
    std::string cause = answer.transport->message();
    if (shown_url != raw_url) {
      const std::string quoted = base::Quote(raw_url);
      for (std::size_t at; (at = cause.find(quoted)) != std::string::npos;) {
        cause.replace(at, quoted.size(), base::Quote(shown_url));
      }
    }
    outcome.transportWarning =
        base::Sprintf("KORVANE WARNING: local daemon unreachable; failing open: %s", cause);
    return outcome;
  }
  if (answer.auth_failed) {
    outcome.authFailed = true;
    return outcome;
  }
  base::Result<korvaneResponse> decoded =
      answer.body_error ? base::Result<korvaneResponse>(std::unexpected(*answer.body_error))
                        : json::Unmarshal<korvaneResponse>(std::string_view(answer.body));
  if (!decoded) {
    outcome.transportWarning =
        base::Sprintf("KORVANE WARNING: invalid daemon response; failing open: %v", decoded.error());
    return outcome;
  }
  if (!decoded->decision.empty()) {
    outcome.Decision = std::move(decoded->decision);
    outcome.Reason = std::move(decoded->reason);
  } else {
    outcome.Decision = std::move(decoded->korvane.decision);
    outcome.Reason = std::move(decoded->korvane.reason);
  }
  return outcome;
}

base::Status Run(const Config& config, Reader& in, std::ostream& out, std::ostream& err) {
  return runPreToolUse(config, in, out, err, "claude-code", claudeAnswer);
}

base::Status RunCodex(const Config& config, Reader& in, std::ostream& out, std::ostream& err) {
  return runPreToolUse(config, in, out, err, "codex", codexAnswer);
}

base::Status RunCursor(const Config& config, Reader& in, std::ostream& out, std::ostream& err) {
  std::unique_ptr<Reader> reader = bomStripped(in);
  base::Result<cursorInput> doc = decodeFirst<cursorInput>(*reader);
  if (!doc) {
    warn(err, base::Sprintf("KORVANE WARNING: malformed hook input; failing open: %v", doc.error()));
    return {};
  }
  if (!doc->hook_event_name.empty() && doc->hook_event_name != "beforeShellExecution") {
    warn(err, base::Sprintf("KORVANE WARNING: unsupported cursor hook event %q (only beforeShellExecution is "
                            "implemented); failing open",
                            doc->hook_event_name));
    return {};
  }
  std::string arguments;
  {
    json::Writer w(arguments);
    w.BeginObject();
    w.Key("command");
    w.String(doc->command);
    w.Key("cwd");
    w.String(doc->cwd);
    w.EndObject();
  }
  return reply(postDecision(config, "Shell", arguments, doc->conversation_id, "cursor"), cursorAnswer, out, err);
}

}  // namespace korvane::agenthook
