// Per-request cost of the authenticators: the token check over a 1000-token file (a hit and a
// miss cost the same full pass), and JWT verification with RS256 and EdDSA keys. Tokens and keys
// are the committed PyJWT vectors of src/auth/testdata.
#include <stdlib.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/auth.h"
#include "auth/jwt.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "json/document.h"
#include "net/server.h"

namespace {

using namespace korvane;

// Looks up one string of vectors.json by section and entry name. The file is read and parsed on
// the first call only, and later calls search the same document. Neither lookup is checked, so
// both names must exist in the file.
std::string Vector(std::string_view section, std::string_view name) {
  // Never destroyed (see the json Document's per-thread buffer reuse).
  static const json::Document* doc = [] {
    auto text = base::ReadFile(std::string(KORVANE_AUTH_TESTDATA) + "/vectors.json");
    if (!text) base::Fatalf("%v", text.error());
    auto d = json::Parse(std::move(*text));
    if (!d) base::Fatalf("%v", d.error());
    return new json::Document(std::move(*d));
  }();
  return doc->root().Find(section)->Find(name)->GetString();
}

// Writes content under a directory made once per process and returns the path. The path depends on
// the name alone, so two calls with one name share a file, as the RS256 and PS256 runs do with
// rsa.pem.
std::string TempFile(const std::string& name, std::string_view content) {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/auth-bench-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so tmpl must be writable and holds the
    // real directory name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) base::Fatalf("mkdtemp failed");
    return tmpl;
  }();
  std::string path = dir + "/" + name;
  if (auto st = base::WriteFileMode(path, content, 0600); !st) base::Fatalf("%v", st.error());
  return path;
}

std::unique_ptr<net::Request> Bearer(const std::string& token) {
  net::Header h;
  h.Set("Authorization", "Bearer " + token);
  return net::Request::Synthetic("POST", "/v1/messages", std::move(h));
}

// Runs Authenticate once per iteration inside one coroutine, as a request handler would.
void Loop(benchmark::State& state, auth::Authenticator& a, const net::Request& req, bool admit) {
  // The coroutine captures state, a, req and admit by reference. That holds because run() below
  // does not return before the coroutine is done.
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // One untimed call checks the outcome first, so a token that is wrongly refused or
        // admitted ends the run with an error instead of giving a time for the wrong path.
        auto first = co_await a.Authenticate(req);
        if (first.has_value() != admit) {
          state.SkipWithError("unexpected outcome");
          co_return;
        }
        for (auto _ : state) {
          auto r = co_await a.Authenticate(req);
          benchmark::DoNotOptimize(r);
        }
      },
      boost::asio::detached);
  // co_spawn only queues the coroutine. It executes here, on the calling thread, and run() returns
  // once no work is left.
  io.run();
}

// Loads an authenticator from a generated file that maps tok-0000 to tok-0999 to agent-0 to
// agent-999. A load failure ends the process, so callers get a usable pointer.
std::shared_ptr<auth::TokenAuthenticator> ThousandTokens() {
  std::string yaml = "tokens:\n";
  for (int i = 0; i < 1000; ++i) {
    // Zero padding to four digits makes each token 41 characters long. The miss token, numbered
    // 9999, has that length too, so it cannot be told apart by size.
    yaml += base::Sprintf("  - token: \"tok-%04d-0123456789abcdef0123456789abcdef\"\n    principal: agent-%d\n", i, i);
  }
  auto a = auth::LoadTokenAuthenticator(TempFile("tokens.yaml", yaml));
  if (!a) base::Fatalf("%v", a.error());
  return *a;
}

void BM_Token1000_Hit(benchmark::State& state) {
  auto a = ThousandTokens();
  auto req = Bearer("tok-0500-0123456789abcdef0123456789abcdef");
  Loop(state, *a, *req, true);
}
BENCHMARK(BM_Token1000_Hit);

void BM_Token1000_Miss(benchmark::State& state) {
  auto a = ThousandTokens();
  auto req = Bearer("tok-9999-0123456789abcdef0123456789abcdef");
  Loop(state, *a, *req, false);
}
BENCHMARK(BM_Token1000_Miss);

// Runs Loop with one key and one token from the vectors. The key argument names both the entry in
// the "keys" section and the .pem file written from it, which must exist before the authenticator
// loads it. The token has to be one that this key verifies, since Loop is told to expect
// admission.
void Jwt(benchmark::State& state, const char* key, const char* token) {
  auto a = auth::LoadJWTAuthenticator(
      {TempFile(std::string(key) + ".pem", Vector("keys", key)), "https://issuer.test", "korvane", ""});
  if (!a) base::Fatalf("%v", a.error());
  auto req = Bearer(Vector("tokens", token));
  Loop(state, **a, *req, true);
}

void BM_JwtRS256(benchmark::State& state) { Jwt(state, "rsa", "RS256"); }
BENCHMARK(BM_JwtRS256);
// Uses the same RSA key as BM_JwtRS256, so the two differ in the signature padding: PSS here, PKCS
// #1 v1.5 there.
void BM_JwtPS256(benchmark::State& state) { Jwt(state, "rsa", "PS256"); }
BENCHMARK(BM_JwtPS256);
void BM_JwtES256(benchmark::State& state) { Jwt(state, "ec256", "ES256"); }
BENCHMARK(BM_JwtES256);
void BM_JwtEdDSA(benchmark::State& state) { Jwt(state, "ed25519", "EdDSA"); }
BENCHMARK(BM_JwtEdDSA);
// HS256 is a keyed hash with a shared secret, so this run has no public-key operation, unlike the
// four above.
void BM_JwtHS256(benchmark::State& state) { Jwt(state, "hmac", "HS256"); }
BENCHMARK(BM_JwtHS256);

}  // namespace

BENCHMARK_MAIN();
