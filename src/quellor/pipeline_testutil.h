// pipeline_testutil.h: helpers of the pipeline, forwarding and route tests: a fake upstream on
// loopback that records every request it gets and answers as the test scripts it, a data plane
// served on loopback behind a token authenticator, and a client for it.
#ifndef KORVANE_QUELLOR_PIPELINE_TESTUTIL_H_
#define KORVANE_QUELLOR_PIPELINE_TESTUTIL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "cloaking/vault.h"
#include "net/client.h"
#include "net/server.h"
#include "policy/policy.h"
#include "quellor/gate_testutil.h"
#include "quellor/quellor.h"

namespace korvane::quellor::testutil {

// One request as the fake upstream received it.
struct Received {
  std::string method;
  std::string target;
  net::Header headers;
  std::string body;
};

using Script = std::function<boost::asio::awaitable<void>(net::Request&, net::ResponseWriter&)>;

// A script answering `status` with a JSON body.
inline Script AnswerJSON(std::string body, int status = 200) {
  return [body = std::move(body), status](net::Request&,
                                           net::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    base::Status st = co_await w.Write(body);
    (void)st;
  };
}

// FakeUpstream records every request (its body read whole) and then runs the current script
// (default: 200 with {"ok":true}).
class FakeUpstream {
 public:
  FakeUpstream()
      : script_(AnswerJSON(R"({"ok":true})")),
        server_([this](net::Request& r, net::ResponseWriter& w) { return Serve(r, w); }) {}

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  boost::asio::awaitable<void> Serve(net::Request& r, net::ResponseWriter& w) {
    auto reading = r.ReadBody(64 << 20);
    base::Result<std::string> body = co_await std::move(reading);
    Script script;
    {
      std::lock_guard lock(mu_);
      got_.push_back({r.Method(), r.Target(), r.Headers(), body ? *body : std::string()});
      script = script_;
    }
    co_await script(r, w);
  }

  std::mutex mu_;
  Script script_;
  std::vector<Received> got_;
  Loopback server_;
};

inline const char* kAgentToken = "agent-token-1";
inline const char* kAgent = "agent-1";

inline policy::EnginePtr ParseEngine(const std::string& yaml) {
  auto e = policy::Parse(yaml);
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// A data plane with a token authenticator (kAgentToken -> kAgent, sent in Authorization) served on
// loopback through Handler().
class Plane {
 public:
  Plane(std::shared_ptr<RecordingSink> sink, const std::function<void(Config&)>& tweak)
      : sink_(std::move(sink)),
        q_(NewTestQ(sink_, log_.logger,
                    [&](Config& cfg) {
                      cfg.Auth = auth::NewTokenAuthenticator({{kAgentToken, kAgent}});
                      cfg.AuthUsesAuthorizationHeader = true;
                      if (tweak) tweak(cfg);
                    })),
        server_(q_->Handler()) {}

  Quellor& q() { return *q_; }
  RecordingSink& sink() { return *sink_; }
  CapturedLog& log() { return log_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  unsigned short port() const { return server_.port(); }

  // Call sends one request with the agent's token (unless `headers` has an Authorization) and
  // reads the whole answer.
  base::Result<net::BufferedResponse> Call(const std::string& method, const std::string& target,
                                           const std::string& body, net::Header headers = {}) {
    if (!headers.Has("Authorization")) {
      headers.Set("Authorization", std::string("Bearer ") + kAgentToken);
    }
    net::ClientRequest req;
    req.method = method;
    req.url = URL() + target;
    req.header = std::move(headers);
    req.body = body;
    return client_.Do(std::move(req), 40 << 20);
  }

  bool Logged(const std::string& fragment) {
    for (const std::string& line : log_.Lines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<RecordingSink> sink_;
  CapturedLog log_;
  std::shared_ptr<Quellor> q_;
  net::BlockingClient client_{[] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    return o;
  }()};
  Loopback server_;
};

// PlaneOver is a Plane whose engine is `policy` and whose three upstreams are `up`; `tweak` edits
// the config afterwards.
inline std::unique_ptr<Plane> PlaneOver(std::shared_ptr<RecordingSink> sink, FakeUpstream& up,
                                        const std::string& policy,
                                        const std::function<void(Config&)>& tweak = nullptr) {
  return std::make_unique<Plane>(std::move(sink), [&](Config& cfg) {
    cfg.Engine = ParseEngine(policy);
    cfg.ModelUpstream = up.URL();
    cfg.MCPUpstream = up.URL();
    cfg.MemoryUpstream = up.URL();
    if (tweak) tweak(cfg);
  });
}

// VaultWith is a memory-only vault (its key under `dir`) holding one secret.
inline std::shared_ptr<cloaking::Vault> VaultWith(const TempDir& dir, const std::string& name,
                                                  const std::string& value) {
  auto vault = cloaking::Vault::Open("", dir.path() + "/vault.key");
  EXPECT_TRUE(vault);
  if (!vault) return nullptr;
  std::shared_ptr<cloaking::Vault> v(std::move(*vault));
  EXPECT_TRUE(v->Add(name, value));
  return v;
}

}  // namespace korvane::quellor::testutil

#endif  // KORVANE_QUELLOR_PIPELINE_TESTUTIL_H_
