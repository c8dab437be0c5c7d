// Test support for package auth: the committed token vectors, requests built in the test, a
// scratch directory, and a way to run an authenticator's coroutine to completion.
#ifndef KORVANE_AUTH_TESTUTIL_H_
#define KORVANE_AUTH_TESTUTIL_H_

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/files.h"
#include "json/document.h"
#include "net/header.h"
#include "net/server.h"

namespace korvane::auth::testutil {

// The vectors written by testdata/gen_vectors.py (PyJWT), loaded once.
class Vectors {
 public:
  static const Vectors& Get() {
    // Never destroyed: a json::Document that outlives the main thread's thread-locals must not
    // run its destructor (it hands its buffers to a per-thread slot that is already gone).
    static const Vectors* v = new Vectors;
    return *v;
  }
  std::string Token(std::string_view name) const { return Lookup("tokens", name); }
  std::string Key(std::string_view name) const { return Lookup("keys", name); }
  std::string JwkN(std::string_view key) const { return Jwk(key, "n"); }
  std::string JwkE(std::string_view key) const { return Jwk(key, "e"); }
  std::string Issuer() const { return doc_.root().Find("issuer")->GetString(); }
  std::string Audience() const { return doc_.root().Find("audience")->GetString(); }
  std::int64_t Boundary() const { return *doc_.root().Find("boundary")->GetInt64(); }

 private:
  Vectors() {
    auto text = base::ReadFile(std::string(KORVANE_AUTH_TESTDATA) + "/vectors.json");
    if (!text) throw std::runtime_error(text.error().message());
    auto doc = json::Parse(std::move(*text));
    if (!doc) throw std::runtime_error(doc.error().message());
    doc_ = std::move(*doc);
  }
  std::string Lookup(std::string_view section, std::string_view name) const {
    auto v = doc_.root().Find(section)->Find(name);
    if (!v) throw std::runtime_error("no vector " + std::string(name));
    return v->GetString();
  }
  std::string Jwk(std::string_view key, std::string_view part) const {
    return doc_.root().Find("jwk")->Find(key)->Find(part)->GetString();
  }
  json::Document doc_;
};

// A request that did not come from a connection, carrying only `headers`.
inline std::unique_ptr<net::Request> MakeRequest(net::Header headers) {
  return net::Request::Synthetic("GET", "/", std::move(headers));
}

inline std::unique_ptr<net::Request> BearerRequest(const std::string& token) {
  net::Header h;
  h.Set("Authorization", "Bearer " + token);
  return MakeRequest(std::move(h));
}

// Runs `a.Authenticate(request)` on an io_context of its own until it completes.
inline base::Result<Identity> RunAuthenticate(Authenticator& a, const net::Request& request) {
  boost::asio::io_context io;
  std::optional<base::Result<Identity>> out;
  boost::asio::co_spawn(io, a.Authenticate(request),
                        [&](std::exception_ptr e, base::Result<Identity> r) {
                          if (e) std::rethrow_exception(e);
                          out.emplace(std::move(r));
                        });
  io.run();
  return std::move(*out);
}

// The principal admitted, or "<refused>" when the refusal is exactly ErrUnauthenticated, or
// "<other error: ...>" for anything else (which an authenticator must never return).
inline std::string Outcome(const base::Result<Identity>& r) {
  if (r) return r->principal;
  if (base::Is(r.error(), ErrUnauthenticated) && r.error().message() == "unauthenticated") {
    return "<refused>";
  }
  return "<other error: " + r.error().message() + ">";
}

// A scratch directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "auth-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Writes `name` in the directory and returns its path.
  std::string Write(const std::string& name, std::string_view content) const {
    std::string p = path_ + "/" + name;
    auto st = base::WriteFileMode(p, content, 0600);
    if (!st) throw std::runtime_error(st.error().message());
    return p;
  }

 private:
  std::string path_;
};

}  // namespace korvane::auth::testutil

#endif  // KORVANE_AUTH_TESTUTIL_H_
