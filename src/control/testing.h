// Package control: the operator's HTTP interface to a standalone node.
//
// testing.h (tests only): a node's control API over real components: a policy store in a
// temporary directory, a hash-chained audit log and the recent-events ring behind a MultiSink as
// the audit sink, an escalation manager, a token operator authenticator, and the handler served
// by a net::Server on a loopback port with I/O threads of its own. Tests adjust `deps` (or the
// options) before Start and then talk HTTP to it.
#ifndef KORVANE_CONTROL_TESTING_H_
#define KORVANE_CONTROL_TESTING_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/hash_chain.h"
#include "base/error.h"
#include "control/control.h"
#include "escalation/escalation.h"
#include "events/event.h"
#include "events/sink.h"
#include "json/document.h"
#include "net/executor.h"
#include "net/header.h"
#include "net/server.h"
#include "policystore/store.h"

namespace korvane::control::testing {

// The operator credential the fixture's authenticator admits, and its principal.
inline constexpr std::string_view kOperatorToken = "operator-token-0123456789";
inline constexpr std::string_view kOperator = "alice";

// A policy that validates: allow by default, no rules.
inline constexpr std::string_view kSeedPolicy =
    "version: \"1\"\nid: p-test\nname: test policy\ndefault_decision: allow\non_error: deny\n"
    "rules: []\n";

// TempDir is a fresh directory removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An answer as the client read it.
struct Response {
  int status = 0;
  net::Header header;
  std::string body;
  // The body parsed as JSON (a failed parse fails the test that asks).
  json::Document Json() const;
};

struct FixtureOptions {
  std::string seed = std::string(kSeedPolicy);
  // Leave Deps.Audit empty (every evidence write fails).
  bool no_audit = false;
  // Leave Deps.Escalations empty.
  bool no_escalations = false;
};

class Fixture {
 public:
  explicit Fixture(FixtureOptions options = {});
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Start builds the handler from `deps` and serves it on a loopback port. Call it once.
  void Start();
  // Serve serves `handler` in place of the control API's (for tests of the shared helpers over an
  // `api` of their own). Call it, or Start, once.
  void Serve(net::Handler handler);

  // Do sends one request to the running server and reads the whole answer. `token` empty sends
  // no credential; headers are added as given, and a body goes as application/json unless they
  // name another Content-Type.
  Response Do(std::string_view method, std::string_view path, std::string body = {},
              std::string_view token = kOperatorToken, net::Header headers = {});
  Response Get(std::string_view path) { return Do("GET", path); }
  Response Post(std::string_view path, std::string body) { return Do("POST", path, std::move(body)); }

  // The server's "127.0.0.1:port" and the URL of `path` on it.
  const std::string& address() const { return address_; }
  std::string url(std::string_view path) const { return "http://" + address_ + std::string(path); }

  // OpenSecondStore opens another Store on the same directory, as another process would.
  std::unique_ptr<policystore::Store> OpenSecondStore();

  // The audit log's lines as written, and the ring's operator evidence events, oldest first.
  std::vector<std::string> AuditLogLines() const;
  std::vector<events::Event> Evidence() const;
  // How many times the operator authenticator was asked.
  int AuthCalls() const;

  const std::string& dir() const { return dir_.path(); }
  std::string store_dir() const { return dir_.path() + "/policy-store"; }
  std::string audit_log_path() const { return dir_.path() + "/events.jsonl"; }

  // The components behind `deps` (the authenticator counts its calls, then asks the token one).
  std::shared_ptr<policystore::Store> store;
  std::shared_ptr<auditlog::HashChainSink> chain;
  std::shared_ptr<events::RingSink> ring;
  std::shared_ptr<events::MultiSink> outer;
  std::shared_ptr<escalation::Manager> escalations;
  std::shared_ptr<auth::Authenticator> operator_auth;
  // What Start hands to Handler; change it before Start.
  Deps deps;

 private:
  struct Counter;
  TempDir dir_;
  std::shared_ptr<Counter> counter_;
  std::unique_ptr<net::Executor> io_;
  std::unique_ptr<net::Server> server_;
  std::string address_;
};

}  // namespace korvane::control::testing

#endif  // KORVANE_CONTROL_TESTING_H_
