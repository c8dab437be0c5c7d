// Package agenthook: the adapters that let coding agents ask the node before they use a tool, and
// the installers that register them in the agents' settings files.
//
// hook.h: the adapters. An agent writes one JSON document describing the pending action to the
// hook's standard input; the adapter turns it into one POST of the node's "/hook/pretooluse" route
// and writes the node's decision back in the agent's own format. Whenever no decision can be had
// the adapter fails open: nothing on standard output, one "KORVANE WARNING: " line on standard
// error, success. Only an authentication failure at the node (401, 407) is answered with a denial.
#ifndef KORVANE_AGENTHOOK_HOOK_H_
#define KORVANE_AGENTHOOK_HOOK_H_

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvane::net {
struct ClientOptions;
}

namespace korvane::agenthook {

// Config is what an adapter needs to reach the node.
struct Config {
  // Base URL of the node's data plane; trailing "/" are ignored.
  std::string Endpoint;
  // Agent bearer token; empty means trusted-header authentication with Principal.
  std::string Token;
  // Principal sent in X-Korvane-Principal when there is no token; empty means the adapter's own.
  std::string Principal;
  // Settings of the HTTP client that makes the one request; absent means the default client (no
  // overall time limit).
  std::shared_ptr<const net::ClientOptions> Client;
};

// Reader is a source of bytes that hands out what has arrived, so a decoder can stop as soon as
// it has its value even while the writer keeps the input open.
class Reader {
 public:
  virtual ~Reader() = default;
  // Read copies at most `n` bytes into `buf` and returns how many; 0 means the end of the input.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// FdReader reads a file descriptor it does not own (standard input).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

// StringReader hands out a fixed text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// bomStripped wraps `in` in a 4096-byte buffered reader that skips a leading UTF-8 byte-order
// mark (EF BB BF). `in` must outlive the result.
std::unique_ptr<Reader> bomStripped(Reader& in);

// Run is the Claude Code adapter (its PreToolUse hook). Its default principal is "claude-code".
// Returns an error only when the request to the node cannot be built (an endpoint that is not a
// URL) or standard output cannot be written; every other end is success.
base::Status Run(const Config& config, Reader& in, std::ostream& out, std::ostream& err);

// RunCodex is the Codex adapter: Claude Code's protocol, answered in the forms Codex acts on. An
// allowed call gets {"hookSpecificOutput":{"hookEventName":"PreToolUse"}} (Codex reports a
// permissionDecision of "allow" as a failed hook); an escalated call is denied with its reason
// (Codex runs a tool whose hook answers "ask"); every denial carries a reason (Codex runs a tool
// whose denial has none). Default principal "codex"; errors as for Run.
base::Status RunCodex(const Config& config, Reader& in, std::ostream& out, std::ostream& err);

// RunCursor is the Cursor adapter (its beforeShellExecution hook); default principal "cursor".
// Errors as for Run.
base::Status RunCursor(const Config& config, Reader& in, std::ostream& out, std::ostream& err);

// decisionOutcome is what one exchange with the node gave. Exactly one holds: transportWarning
// is set (the complete warning line), authFailed is set, or Decision/Reason come from the answer.
struct decisionOutcome {
  std::string Decision;
  std::string Reason;
  bool authFailed = false;
  int statusCode = 0;
  std::string transportWarning;
};

// postDecision makes the one exchange with the node: POST {"tool", "arguments"} to the endpoint's
// "/hook/pretooluse". `arguments_json` is the arguments object already in the request's text form
// ("null" or empty for none). Fails only when the request cannot be built; transport and answer
// problems are reported in the outcome.
base::Result<decisionOutcome> postDecision(const Config& config, std::string_view tool,
                                           std::string_view arguments_json, std::string_view session,
                                           std::string_view default_principal);

}  // namespace korvane::agenthook

#endif  // KORVANE_AGENTHOOK_HOOK_H_
