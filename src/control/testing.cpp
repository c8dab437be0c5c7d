/*
 * Builds a node's control API from real parts, serves it on a loopback port and talks HTTP to it
 * for the tests. The constructor opens the store, audit log and ring and wires them into deps; a
 * test may then change deps before Start turns them into a handler and Serve puts it behind a
 * server. Do sends requests through that server, while AuditLogLines, Evidence and AuthCalls look
 * at what they left behind without going through HTTP. Destruction runs the other way, from server
 * to executor to audit log.
 */
#include "control/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

#include "auth/auth.h"
#include "base/files.h"
#include "base/strings.h"
#include "net/client.h"

namespace korvane::control::testing {

TempDir::TempDir() {
  // The leading :: is needed because plain testing would name this namespace, not GoogleTest's.
  std::string pattern = ::testing::TempDir() + "/control_XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr) << "mkdtemp " << pattern;
  // mkdtemp has replaced the X's inside the string's own buffer, so the pattern is now the real
  // path.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A body that does not parse fails the test but still yields a document, holding null, so the
// caller's lookups have something to work on.
json::Document Response::Json() const {
  base::Result<json::Document> doc = json::Parse(body);
  EXPECT_TRUE(doc.has_value()) << "answer is not JSON: " << body;
  if (!doc) return *json::Parse("null");
  return std::move(*doc);
}

// The operator authenticator the fixture installs: the token authenticator, counting its calls.
struct Fixture::Counter final : auth::Authenticator {
  explicit Counter(std::shared_ptr<auth::Authenticator> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<base::Result<auth::Identity>> Authenticate(
      const net::Request& request) override {
    // Counted before the inner authenticator is asked, so refused credentials count too. This is a
    // plain function that passes on the inner awaitable, so the count rises at the call, not when
    // the result is awaited.
    ++calls;
    return inner_->Authenticate(request);
  }
  auth::Mode Mode() const override { return inner_->Mode(); }

  // Atomic because the server's I/O threads raise it while the test's thread reads it.
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<auth::Authenticator> inner_;
};

// A component that fails to open is recorded as a test failure and its member stays null;
// construction still runs to the end.
Fixture::Fixture(FixtureOptions options) {
  auto opened = policystore::Store::Open(store_dir(), options.seed, {});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
  if (opened) store = std::move(opened->store);

  auto log = auditlog::Open(audit_log_path());
  EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message());
  if (log) chain = std::move(*log);
  ring = events::NewRingSink(2000);
  outer = events::NewMultiSink({chain, ring});
  escalations = escalation::NewManager(60 * base::kSecond);
  counter_ = std::make_shared<Counter>(
      auth::NewTokenAuthenticator({{std::string(kOperatorToken), std::string(kOperator)}}));
  // counter_ keeps the concrete type, which AuthCalls needs. A test that puts another
  // authenticator into deps leaves this count unchanged.
  operator_auth = counter_;

  deps.Store = store;
  // Captures its own shared pointer instead of the fixture, so the callback keeps the ring alive
  // by itself.
  deps.Recent = [ring = ring] { return ring->Recent(); };
  if (!options.no_audit) deps.Audit = outer;
  deps.Operator = operator_auth;
  if (!options.no_escalations) deps.Escalations = escalations;
  deps.TenantID = "tenant-test";
}

Fixture::~Fixture() {
  // Null when the test never called Start or Serve.
  if (server_) server_->CloseAndWait(std::chrono::seconds(10));
  server_.reset();
  if (io_) {
    // A call this server made into another context may still be completing back here.
    io_->Drain(std::chrono::seconds(20));
  }
  // Closed last, because requests still finishing above may write to it.
  if (chain) (void)chain->Close();
}

void Fixture::Start() { Serve(Handler(deps)); }

void Fixture::Serve(net::Handler handler) {
  io_ = std::make_unique<net::Executor>(4);
  io_->Start();
  server_ = std::make_unique<net::Server>(io_->Get(), std::move(handler));
  // Port 0 lets the system choose a free port, so fixtures running side by side do not collide;
  // the address actually bound is kept for url().
  base::Result<std::string> bound = server_->Listen("127.0.0.1:0");
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  address_ = *bound;
}

// Fails the test only when no answer arrives, and then returns status 0. An error status such as
// 409 is an ordinary result for the caller to check.
Response Fixture::Do(std::string_view method, std::string_view path, std::string body,
                     std::string_view token, net::Header headers) {
  net::BlockingClient client;
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = url(path);
  req.header = std::move(headers);
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  // The bodies the tests post are JSON; a test of another type sets its own.
  if (!body.empty() && !req.header.Has("Content-Type")) {
    req.header.Set("Content-Type", "application/json");
  }
  // Moved only now, since the check above still had to see whether it was empty.
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(60);
  base::Result<net::BufferedResponse> got = client.Do(std::move(req), 64 << 20);
  Response out;
  EXPECT_TRUE(got.has_value()) << method << " " << path << ": "
                               << (got ? "" : got.error().message());
  if (!got) return out;
  out.status = got->status;
  out.header = std::move(got->header);
  out.body = std::move(got->body);
  return out;
}

std::unique_ptr<policystore::Store> Fixture::OpenSecondStore() {
  auto opened = policystore::Store::Open(store_dir(), "", {});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
  return opened ? std::move(opened->store) : nullptr;
}

// Reads the file afresh on each call. An unreadable file gives an empty list without failing the
// test.
std::vector<std::string> Fixture::AuditLogLines() const {
  base::Result<std::string> text = base::ReadFile(audit_log_path());
  std::vector<std::string> lines;
  if (!text) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<events::Event> Fixture::Evidence() const {
  std::vector<events::Event> out;
  for (events::Event& e : ring->Recent()) {
    if (e.action_type == events::kActionPolicyChange) out.push_back(std::move(e));
  }
  return out;
}

int Fixture::AuthCalls() const { return counter_->calls.load(); }

}  // namespace korvane::control::testing
