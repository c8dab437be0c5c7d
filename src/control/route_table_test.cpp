// The route table as a client meets it: every row stands behind operator authentication, the
// router answers unknown paths and methods before any authentication, GET rows answer HEAD, and
// every refusal is the one JSON error form. The cases come from the table itself, so a row added
// later is covered as it lands.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "control/api.h"
#include "control/testing.h"
#include "json/document.h"

namespace korvane::control {
namespace {

using testing::Fixture;
using testing::FixtureOptions;

const std::string kAuthRequired = "{\"error\":\"operator authentication required\"}\n";

// A concrete path for a row's pattern: each "{name}" becomes one segment.
std::string Concrete(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      std::size_t close = pattern.find('}', i);
      out += "x1";
      i = close + 1;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

// The methods the table serves on one pattern (GET also serves HEAD).
std::set<std::string> MethodsOf(std::string_view pattern) {
  std::set<std::string> out;
  for (const Route& r : Routes()) {
    if (r.path == pattern) out.insert(std::string(r.method));
  }
  return out;
}

// Every error answer: application/json, one object with the single key "error" holding a text.
void ExpectErrorForm(const testing::Response& got) {
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  base::Result<json::Document> doc = json::Parse(std::string_view(got.body));
  ASSERT_TRUE(doc.has_value()) << got.body;
  ASSERT_TRUE(doc->root().is_object()) << got.body;
  ASSERT_EQ(doc->root().size(), 1u) << got.body;
  std::optional<json::View> error = doc->root().Find("error");
  ASSERT_TRUE(error.has_value()) << got.body;
  EXPECT_TRUE(error->is_string()) << got.body;
}

TEST(RouteTableTest, RowsAreRegisteredOnceInOrder) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const Route& r : Routes()) {
    EXPECT_TRUE(seen.insert({std::string(r.method), std::string(r.path)}).second)
        << r.method << " " << r.path;
    EXPECT_TRUE(r.path.starts_with("/api/")) << r.path;
    EXPECT_NE(r.handler, nullptr) << r.path;
  }
  EXPECT_EQ(Routes().size(), 35u);
  EXPECT_EQ(Routes().front().path, "/api/policy");
  EXPECT_EQ(Routes().back().path, "/api/manifests");
}

// Every row refuses a request without a credential, or with a wrong one, with the one 401 form,
// and writes nothing to the audit log.
TEST(RouteTableTest, EveryRowNeedsAnOperatorCredential) {
  Fixture fx;
  fx.Start();
  int calls = 0;
  for (const Route& row : Routes()) {
    const std::string path = Concrete(row.path);
    for (std::string_view token : {std::string_view(), std::string_view("wrong-token")}) {
      SCOPED_TRACE(std::string(row.method) + " " + path + " token=" + std::string(token));
      testing::Response got = fx.Do(row.method, path, "{\"yaml\":\"id: x\\n\"}", token);
      EXPECT_EQ(got.status, 401);
      EXPECT_EQ(got.body, kAuthRequired);
      ExpectErrorForm(got);
      EXPECT_EQ(fx.AuthCalls(), ++calls);  // the authenticator was asked: the row is routed
    }
  }
  EXPECT_TRUE(fx.AuditLogLines().empty());
  EXPECT_TRUE(fx.Evidence().empty());
  EXPECT_EQ(fx.store->CurrentVersion(), 1);
}

// Without an operator authenticator nothing is admitted, whatever the credential.
TEST(RouteTableTest, NoAuthenticatorAdmitsNobody) {
  Fixture fx;
  fx.deps.Operator = nullptr;
  fx.Start();
  for (const Route& row : Routes()) {
    const std::string path = Concrete(row.path);
    testing::Response got = fx.Do(row.method, path, "{}");
    EXPECT_EQ(got.status, 401) << row.method << " " << path;
    EXPECT_EQ(got.body, kAuthRequired) << row.method << " " << path;
  }
  EXPECT_TRUE(fx.AuditLogLines().empty());
}

// The router answers before authentication: 405 with Allow for a known path under another
// method, 404 for an unknown path, credential or not.
TEST(RouteTableTest, RouterAnswersUnknownPathsAndMethodsFirst) {
  Fixture fx;
  fx.Start();
  std::set<std::string> patterns;
  for (const Route& row : Routes()) patterns.insert(std::string(row.path));
  for (const std::string& pattern : patterns) {
    std::set<std::string> methods = MethodsOf(pattern);
    const std::string path = Concrete(pattern);
    for (std::string_view method : {"GET", "POST", "DELETE", "PUT", "PATCH"}) {
      if (methods.contains(std::string(method))) continue;
      SCOPED_TRACE(std::string(method) + " " + path);
      testing::Response got = fx.Do(method, path, "{}", "");
      EXPECT_EQ(got.status, 405);
      std::set<std::string> allowed;
      const std::string allow(got.header.Get("Allow"));
      for (std::string_view m : base::Split(allow, ",")) allowed.insert(std::string(base::TrimSpace(m)));
      std::set<std::string> expected = methods;
      if (expected.contains("GET")) expected.insert("HEAD");
      EXPECT_EQ(allowed, expected) << got.header.Get("Allow");
    }
  }
  for (std::string_view path : {"/api/missing", "/api/policy/versions/1/more", "/api/",
                                "/api/manifests/a/b", "/elsewhere"}) {
    for (std::string_view token : {std::string_view(), testing::kOperatorToken}) {
      testing::Response got = fx.Do("GET", path, "", token);
      EXPECT_EQ(got.status, 404) << path;
    }
  }
  EXPECT_EQ(fx.AuthCalls(), 0);
}

// Every GET row answers HEAD: refused like GET without a credential, and with one as GET answers,
// without a body.
TEST(RouteTableTest, GetRowsAnswerHead) {
  Fixture fx;
  fx.Start();
  for (const Route& row : Routes()) {
    if (row.method != "GET") continue;
    const std::string path = Concrete(row.path);
    SCOPED_TRACE(path);
    testing::Response refused = fx.Do("HEAD", path, "", "");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "");
    if (path == "/api/events/stream") {  // its GET never ends; HEAD answers the headers alone
      testing::Response head = fx.Do("HEAD", path);
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.header.Get("Content-Type"), "text/event-stream");
      EXPECT_EQ(head.body, "");
      continue;
    }
    testing::Response got = fx.Do("GET", path);
    if (got.status >= 400) ExpectErrorForm(got);
    testing::Response head = fx.Do("HEAD", path);
    EXPECT_EQ(head.status, got.status);
    EXPECT_EQ(head.header.Get("Content-Type"), got.header.Get("Content-Type"));
    EXPECT_EQ(head.body, "");
  }
}

}  // namespace
}  // namespace korvane::control
