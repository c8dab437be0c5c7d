/*
 * Runs the console's handler behind a real HTTP server on loopback and checks what a client
 * receives. Each test gets a fresh executor, server and client from the fixture; Do sends one
 * request and flattens the reply into an Answer, which the tests compare with literal statuses,
 * headers and bodies. The executor has to be running before the server listens, and is stopped
 * only after the server has shut down.
 */
#include "productui/productui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/client.h"
#include "net/executor.h"

namespace korvane::productui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Spelled out again because the handler's own constant has internal linkage; a change of policy
// has to be made in both places.
constexpr std::string_view kPolicy = "default-src 'self'";

struct Answer {
  int status = 0;
  net::Header header;
  std::string body;
};

// The handler on a loopback server, mounted for every path as the admin server mounts it for
// /app/, so that the handler's own refusal of other paths shows.
class ProductUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.Start();
    server_ = std::make_unique<net::Server>(io_.Get(), Handler());
    // Port 0 lets the system pick a free port, so the address Do uses has to come from the result.
    auto bound = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().message();
    addr_ = *bound;
  }
  void TearDown() override {
    server_->ShutdownAndWait(5s);
    io_.Stop();
    io_.Join();
  }
  // `target` is sent as written, escapes included. No credential is ever sent.
  Answer Do(std::string method, std::string target) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + addr_ + target;
    auto res = client_.Do(std::move(req), 1 << 22);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    // The failed expectation above does not stop the test; the empty answer has status 0, which no
    // test expects, so the caller's status check fails too.
    if (!res) return {};
    return Answer{res->status, res->header, res->body};
  }

  // Declared before the server so that it is destroyed after it.
  net::Executor io_{2};
  std::unique_ptr<net::Server> server_;
  std::string addr_;
  net::BlockingClient client_;
};

TEST_F(ProductUITest, ServesTheTenFilesWithFixedTypes) {
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      {"/app/index.html", ""},  // redirected, below
      {"/app/api.js", "text/javascript; charset=utf-8"},
      {"/app/app.js", "text/javascript; charset=utf-8"},
      {"/app/live.js", "text/javascript; charset=utf-8"},
      {"/app/sessions.js", "text/javascript; charset=utf-8"},
      {"/app/policy.js", "text/javascript; charset=utf-8"},
      {"/app/audit.js", "text/javascript; charset=utf-8"},
      {"/app/format.js", "text/javascript; charset=utf-8"},
      {"/app/tokens.css", "text/css; charset=utf-8"},
      {"/app/app.css", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // The index row has no type to compare, so nine files are fetched here;
    // TheFolderIsTheIndexPage covers the page itself.
    if (c.type.empty()) continue;
    SCOPED_TRACE(c.path);
    Answer a = Do("GET", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
    EXPECT_EQ(a.header.Get("Content-Security-Policy"), kPolicy);
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_GT(a.body.size(), 100u);
  }
}

TEST_F(ProductUITest, TheFolderIsTheIndexPage) {
  Answer a = Do("GET", "/app/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header.Get("Content-Security-Policy"), kPolicy);
  EXPECT_THAT(a.body, HasSubstr("<title>Korvane — control plane</title>"));
  EXPECT_THAT(a.body, HasSubstr("<script type=\"module\" src=\"app.js\"></script>"));
  // Nothing inline that the policy would refuse: no inline script, style element or attribute.
  EXPECT_THAT(a.body, Not(HasSubstr("<style")));
  EXPECT_THAT(a.body, Not(HasSubstr("style=")));
  // Matches only a tag without attributes, so the module script checked above does not trip it.
  EXPECT_THAT(a.body, Not(HasSubstr("<script>")));

  // HEAD: the same head, no body.
  Answer head = Do("HEAD", "/app/");
  EXPECT_EQ(head.status, 200);
  // The handler has no branch for HEAD: serveFile announces the file's full size for either
  // method, so this length must equal that of the GET body.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(ProductUITest, RedirectsAndRefusals) {
  struct Case {
    std::string method, target;
    int status;
    std::string location, body;
  };
  // The handler passes this text without the newline; net::HttpError adds it.
  const std::string not_found = "404 page not found\n";
  // For "/app/../app/app.css" the prefix comes off first, leaving "/../app/app.css"; the ".." has
  // nothing to remove, so the name looked up is "app/app.css", which does not exist.
  // "/app/x/../tokens.css" cleans to "tokens.css" and is found. The "/index.html" suffix is tested
  // before any lookup, so "sub" redirects without existing.
  const Case cases[] = {
      {"GET", "/app/index.html", 301, "./", ""},
      {"GET", "/app/index.html?x=1", 301, "./?x=1", ""},
      {"GET", "/app/sub/index.html", 301, "./", ""},
      {"GET", "/app/app.js/", 301, "../app.js", ""},
      {"GET", "/app/nowhere.js", 404, "", not_found},
      {"GET", "/app/static/app.js", 404, "", not_found},
      {"GET", "/app/APP.JS", 404, "", not_found},
      {"GET", "/other/app.js", 404, "", not_found},
      {"GET", "/app", 404, "", not_found},
      {"GET", "/", 404, "", not_found},
      // The escaped path must carry the prefix as well as the decoded one.
      {"GET", "/%61pp/app.js", 404, "", not_found},
      {"GET", "/app/%61pp.js", 200, "", ""},
      // Climbing out of the folder stays inside it.
      {"GET", "/app/../app/app.css", 404, "", not_found},
      {"GET", "/app/x/../tokens.css", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Location"), c.location);
    EXPECT_EQ(a.header.Get("Content-Security-Policy"), kPolicy);
    // Rows expecting 200 leave the body empty as a placeholder, so file contents are not compared.
    if (c.status != 200) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace korvane::productui
