/*
 * Runs the control-plane client against an in-process HTTP server on loopback and checks both the
 * requests it sends and what it makes of the answers. A test scripts answers by path, calls the
 * blocking client from the test thread, then inspects the recorded requests. The server handler
 * runs on executor threads, so scripts and records are shared with the test thread under one
 * mutex. A request is recorded before its answer is written, so it is visible once the client call
 * has returned. Policy, manifest and telemetry calls need a successful enrolment first.
 */
#include "cloud/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "base/time.h"
#include "json/document.h"
#include "net/executor.h"
#include "net/server.h"

namespace korvane::cloud {
namespace {

// One scripted answer of the fake control plane.
struct Answer {
  // Needed beside the other constructor because the handler starts from a default Answer and then
  // overwrites it, either with a scripted one or with status 404.
  Answer() = default;
  // Lets the case tables write an answer as {status, body}, adding `cut` or a redirect target only
  // where a case needs them.
  Answer(int status, std::string body, bool cut = false, std::string location = "")
      : status(status), body(std::move(body)), cut(cut), location(std::move(location)) {}
  int status = 200;
  std::string body;
  bool cut = false;  // announce the whole body, send half of it, then close
  std::string location;
};

// One request as the server saw it, held in values of its own so that it can be examined after the
// exchange is over.
struct Received {
  std::string method;
  std::string target;
  net::Header headers;
  std::string body;
};

// An in-process control plane on loopback: each path answers its queued answers in order and then
// the last one again; every request is recorded.
class FakeControlPlane {
 public:
  // The executor is started before the server that runs on it. The handler captures `this`, so the
  // object must stay at its address while the server lives.
  FakeControlPlane() {
    executor_.Start();
    server_ = std::make_unique<net::Server>(
        executor_.Get(),
        [this](net::Request& req, net::ResponseWriter& w) -> boost::asio::awaitable<void> {
          auto read = req.ReadBody(64 << 20);
          base::Result<std::string> body = co_await std::move(read);
          Answer a;
          {
            // The handler can run on either executor thread while the test thread scripts or
            // reads. The lock covers only the bookkeeping: the answer is copied into `a` and the
            // lock released before the coroutine suspends on a write.
            std::lock_guard lock(mu_);
            // A body that could not be read is recorded as an empty string, so it looks the same
            // as a request without one.
            received_.push_back({req.Method(), req.Target(), req.Headers(), body ? *body : ""});
            // Indexing creates an empty queue for a path that was never scripted, which leads to
            // the 404 branch below.
            std::deque<Answer>& queue = script_[req.Path()];
            if (!queue.empty()) {
              a = queue.front();
              // The last answer is never popped. With A and B queued, three requests get A, B and
              // B.
              if (queue.size() > 1) queue.pop_front();
            } else {
              a.status = 404;
            }
          }
          if (!a.location.empty()) w.Headers().Set("Location", a.location);
          if (a.cut) {
            // The announced length is that of the whole body, so the client can tell that bytes
            // are missing. For the 36-byte answer of the "cut short" case, 18 bytes are written
            // before the connection is dropped.
            w.Headers().Set("Content-Length", std::to_string(a.body.size()));
            w.WriteHeader(a.status);
            auto half = w.Write(std::string_view(a.body).substr(0, a.body.size() / 2));
            (void)co_await std::move(half);
            // The head and the first half have to go out before the abort. Otherwise the client
            // could fail to get a head at all, which is a transport error and not the body read
            // error this mode is meant to provoke.
            auto flushed = w.Flush();
            (void)co_await std::move(flushed);
            w.Abort();
            co_return;
          }
          w.WriteHeader(a.status);
          auto write = w.Write(a.body);
          (void)co_await std::move(write);
        });
    // Port 0 lets the system pick a free port, so fakes do not collide; the address returned is
    // the one clients must use.
    auto addr = server_->Listen("127.0.0.1:0");
    if (!addr) throw std::runtime_error(addr.error().message());
    url_ = "http://" + *addr;
  }
  ~FakeControlPlane() {
    // The server is closed while the executor still runs, since its coroutines need those threads
    // to finish. Joining afterwards ensures that no handler touches the members once they are
    // destroyed.
    server_->CloseAndWait(std::chrono::seconds(30));
    executor_.Stop();
    executor_.Join();
  }

  const std::string& url() const { return url_; }
  // Replaces whatever was left in the path's queue. An empty list makes the path answer 404.
  void Script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_[path] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // A single queued answer is never used up, so it serves every request to the path until it is
  // replaced.
  void Serve(const std::string& path, int status, std::string body) {
    Script(path, {Answer{status, std::move(body)}});
  }
  // Returns a copy taken under the lock, so the caller can walk it while handlers go on recording.
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Clears the record only; the scripted answers stay in force.
  void Forget() {
    std::lock_guard lock(mu_);
    received_.clear();
  }

 private:
  // Declared before the server so that it is destroyed after it.
  net::Executor executor_{2};
  std::unique_ptr<net::Server> server_;
  std::string url_;
  // Guards script_ and received_. url_ is written only during construction and needs no lock.
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> script_;
  std::vector<Received> received_;
};

// The bytes 0 to 31, fixed so that the pseudonyms in the expected telemetry body are the same on
// every run.
crypto::Bytes TestSalt() {
  crypto::Bytes salt(32);
  std::iota(salt.begin(), salt.end(), 0);
  return salt;
}

// The node key differs from the enrolment token, so the bearer checks can tell which of the two
// was sent.
constexpr std::string_view kEnrolled =
    R"({"node_id":"node-1","node_key":"nk-secret","tenant_id":"tenant-a"})";

class ClientTest : public ::testing::Test {
 protected:
  // The client starts out not enrolled. A test that needs the node key calls Enroll() first.
  void SetUp() override { client_ = NewClient(fake_.url(), "enroll-secret", "node-a", TestSalt()); }
  // Forgets the enrolment request, so that a test's request counts start at zero. The scripted
  // enrolment answer stays.
  void Enroll() {
    fake_.Serve("/v1/enroll", 200, std::string(kEnrolled));
    ASSERT_TRUE(client_->Enroll());
    fake_.Forget();
  }

  FakeControlPlane fake_;
  // Declared after the fake, so the client and its transport are gone before the server shuts
  // down.
  std::shared_ptr<Client> client_;
};

// The session id and principal are recognisable texts, so a test can search the posted body for
// them. The timestamp is dereferenced unchecked, which holds only while the literal parses.
events::Event MakeEvent(std::string id, std::string action, std::string principal) {
  events::Event e;
  e.schema_version = "1.4.0";
  e.event_id = std::move(id);
  e.timestamp = *base::ParseRFC3339("2026-03-01T10:20:30Z");
  e.session_id = "session-secret";
  e.principal = std::move(principal);
  e.action_type = std::move(action);
  e.target = "repo-a";
  e.decision = "allow";
  return e;
}

TEST_F(ClientTest, RequestsOfTheFourRoutes) {
  fake_.Serve("/v1/enroll", 200, std::string(kEnrolled));
  fake_.Serve("/v1/policy", 200, R"({"version":4,"yaml":"id: p\n"})");
  fake_.Serve("/v1/manifests", 200, R"({"verify_key":"ab","manifests":[]})");
  fake_.Serve("/v1/telemetry", 200, R"({"accepted":1})");
  EXPECT_EQ(client_->TenantID(), "");
  ASSERT_TRUE(client_->Enroll());
  EXPECT_EQ(client_->TenantID(), "tenant-a");
  base::Result<PulledPolicy> policy = client_->PullPolicy();
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->version, 4);
  EXPECT_EQ(policy->yaml, "id: p\n");
  base::Result<PulledManifests> manifests = client_->PullManifests();
  ASSERT_TRUE(manifests) << manifests.error().message();
  EXPECT_EQ(manifests->verify_key, "ab");
  base::Result<std::int64_t> accepted =
      client_->PushTelemetry({MakeEvent("e1", "tool_call", "alice")});
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, 1);

  // The client calls block one after another, so the records stand in call order and can be
  // compared with the table by index.
  std::vector<Received> got = fake_.Requests();
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    std::string method, target, bearer;
    bool has_body;
  } want[] = {{"POST", "/v1/enroll", "Bearer enroll-secret", true},
              {"GET", "/v1/policy", "Bearer nk-secret", false},
              {"GET", "/v1/manifests", "Bearer nk-secret", false},
              {"POST", "/v1/telemetry", "Bearer nk-secret", true}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].headers.Get("Authorization"), want[i].bearer);
    // An absent header is expected to read as "", which is how the GET rows show that no content
    // type was sent.
    EXPECT_EQ(got[i].headers.Get("Content-Type"), want[i].has_body ? "application/json" : "");
    EXPECT_EQ(got[i].body.empty(), !want[i].has_body);
  }
  EXPECT_EQ(got[0].body, R"({"enrollment_token":"enroll-secret","node_name":"node-a"})");
  // Pins member order as well as values. The principal and target appear only as pseudonyms and
  // the session id not at all; a change to the salt or to the pseudonymising changes this text.
  EXPECT_EQ(got[3].body,
            R"([{"event_id":"e1","schema_version":"1.4.0","timestamp":"2026-03-01T10:20:30Z",)"
            R"("principal_ref":"agent-6eefad2bed","target_ref":"target-839c7e2e2a",)"
            R"("action_type":"tool_call","decision":"allow"}])");
}

TEST_F(ClientTest, NothingIsSentBeforeEnrolment) {
  // The answer carries a node id and a tenant id but no node key. Enroll checks the key before
  // storing any of the three, so the tenant id must still be empty afterwards.
  fake_.Serve("/v1/enroll", 200, R"({"node_id":"n","tenant_id":"t","error":"token revoked"})");
  base::Status st = client_->Enroll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enroll: token revoked");
  fake_.Serve("/v1/enroll", 200, "{}");
  st = client_->Enroll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enroll: ");
  EXPECT_EQ(client_->TenantID(), "");  // nothing of a refused answer is kept
  // Drops the two refused enrolments, so that the final check sees only requests made by the calls
  // below.
  fake_.Forget();

  base::Result<PulledPolicy> policy = client_->PullPolicy();
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message(), "not enrolled");
  base::Result<PulledManifests> manifests = client_->PullManifests();
  ASSERT_FALSE(manifests);
  EXPECT_EQ(manifests.error().message(), "not enrolled");
  base::Result<std::int64_t> pushed = client_->PushTelemetry({MakeEvent("e", "tool_call", "a")});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "not enrolled");
  EXPECT_TRUE(fake_.Requests().empty());
}

// Only a 2xx answers: a redirect is not followed and fails like a 4xx, which fails even with an
// answer that holds every member.
TEST_F(ClientTest, StatusDecides) {
  Enroll();
  // Every case but 204 sends this complete answer, so a failure can only come from the status.
  const std::string good_policy = R"({"version":2,"yaml":"id: p\n"})";
  struct Case {
    int status;
    std::string location;
  } cases[] = {{200, ""}, {204, ""}, {301, "/v1/policy"}, {302, "/elsewhere"}, {307, "/v1/policy"},
               {400, ""}, {401, ""}, {404, ""},           {500, ""},           {503, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.Forget();
    fake_.Script("/v1/policy",
                 {Answer{c.status, c.status == 204 ? "" : good_policy, false, c.location}});
    base::Result<PulledPolicy> got = client_->PullPolicy();
    // Integer division gives the status class: 204 / 100 is 2, 307 / 100 is 3. The 204 case
    // succeeds with an empty policy, since the policy route reads its body leniently.
    if (c.status / 100 == 2) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "control plane GET /v1/policy: HTTP " + std::to_string(c.status));
    }
    EXPECT_EQ(fake_.Requests().size(), 1u);  // never a second request
  }
  // The redirect carries a body that would enroll the client and points back at the same route;
  // neither may turn the 302 into a success.
  fake_.Script("/v1/enroll", {Answer{302, std::string(kEnrolled), false, "/v1/enroll"}});
  base::Status st = client_->Enroll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "control plane POST /v1/enroll: HTTP 302");
  fake_.Serve("/v1/telemetry", 400, R"({"accepted":1})");
  // The failed second enrolment left the first node key in place, so this call gets as far as the
  // server and fails on its status, not with "not enrolled".
  base::Result<std::int64_t> pushed = client_->PushTelemetry({MakeEvent("e", "tool_call", "a")});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "control plane POST /v1/telemetry: HTTP 400");
}

TEST_F(ClientTest, PolicyAnswersAreReadMemberByMember) {
  Enroll();
  // For a row with an error, version and yaml are not compared. In the truncated row the version
  // is 0 and not 3, because the decoder never runs on a body that fails to parse.
  struct Case {
    std::string body;
    std::int64_t version;
    std::string yaml;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"version":"9","yaml":"id: p\n"})", 0, "id: p\n", ""},  // a wrong type stays empty
      {R"({"version":3,"yaml":7})", 3, "", ""},
      {R"({"version":3,"yaml":"a","yaml":"b"})", 3, "b", ""},  // the last repeat counts
      {R"({"version":3,"yaml":"id: p\n","error":"ignored"})", 3, "id: p\n", ""},
      {R"({"version":3,"yaml":"","error":"no policy yet"})", 0, "", "pull policy: no policy yet"},
      {R"({"version":3,"yaml":"id: p)", 0, "", ""},  // not JSON: every member empty
      {"", 0, "", ""},
      {"[1,2]", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.Serve("/v1/policy", 200, c.body);
    base::Result<PulledPolicy> got = client_->PullPolicy();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->yaml, c.yaml);
  }
}

TEST_F(ClientTest, ManifestAnswersMustBeWhole) {
  Enroll();
  // Includes a null member and an unknown one, neither of which may spoil the reading of the
  // others.
  const std::string manifest =
      R"({"agent_id":"agent","tenant_id":"tenant-a","tools":["search"],"data":null,)"
      R"("issued_at":5,"signature":"00","unknown":1})";
  // A well-formed answer is taken as it stands, an empty key or list included.
  struct Good {
    std::string body;
    std::string key;
    // Counts list elements of whatever shape: the number 7 in the last row still yields a
    // manifest, with its members left at their defaults.
    std::size_t count;
  } good[] = {
      {R"({"verify_key":"ab12","manifests":[)" + manifest + "]}", "ab12", 1},
      {R"({"verify_key":"","manifests":[]})", "", 0},
      {R"({"verify_key":"ab12"})", "ab12", 0},
      {R"({"verify_key":null,"manifests":null})", "", 0},
      {"{}", "", 0},
      // One manifest of the wrong shape is read as far as it goes; the caller's check refuses it.
      {R"({"verify_key":"ab12","manifests":[{"agent_id":5,"issued_at":2},7]})", "ab12", 2},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.body);
    fake_.Serve("/v1/manifests", 200, c.body);
    base::Result<PulledManifests> got = client_->PullManifests();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->verify_key, c.key);
    EXPECT_EQ(got->manifests.size(), c.count);
  }
  // Scripted again because the loop's last answer, with its malformed manifests, would otherwise
  // still be served.
  fake_.Serve("/v1/manifests", 200, R"({"verify_key":"ab12","manifests":[)" + manifest + "]}");
  base::Result<PulledManifests> one = client_->PullManifests();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->manifests[0].agent_id, "agent");
  EXPECT_EQ(one->manifests[0].tools.items(), std::vector<std::string>{"search"});
  EXPECT_EQ(one->manifests[0].issued_at, 5);
  EXPECT_EQ(one->manifests[0].signature, "00");

  // Everything else fails, so that the manifest policy in force stays.
  const std::string path = "control plane GET /v1/manifests: ";
  // The "over 16 MiB" body has a key of 16777216 characters plus 32 bytes of JSON around it. The
  // client asks for one byte more than the limit, and getting that byte is what tells it the
  // answer is too large.
  struct Bad {
    std::string name;
    Answer answer;
    // Only a prefix, because read and parse errors end in details from lower layers. The "error
    // member" row lacks the route prefix, since PullManifests raises that error itself after Do
    // has succeeded.
    std::string error_prefix;
  } bad[] = {
      {"error member",
       {200, R"({"verify_key":"ab12","manifests":[],"error":"tenant gone"})"},
       "pull manifests: tenant gone"},
      {"empty body", {200, ""}, path + "answer is not valid JSON"},
      {"not JSON",
       {200, R"({"verify_key":"ab12","manifests":[)"},
       path + "answer is not valid JSON"},
      {"cut short", {200, R"({"verify_key":"ab12","manifests":[]})", true}, path + "read answer: "},
      {"over 16 MiB",
       {200, R"({"verify_key":")" + std::string(kMaxAnswerBytes, 'a') + R"(","manifests":[]})"},
       path + "answer larger than 16777216 bytes"},
      {"not an object", {200, "[]"}, path + "answer is not a JSON object"},
      {"null", {200, "null"}, path + "answer is not a JSON object"},
      {"key of the wrong type",
       {200, R"({"verify_key":12,"manifests":[]})"},
       path + "answer member \"verify_key\" is not a string"},
      {"list of the wrong type",
       {200, R"({"verify_key":"ab12","manifests":{}})"},
       path + "answer member \"manifests\" is not an array"},
      {"error of the wrong type",
       {200, R"({"verify_key":"","manifests":[],"error":{}})"},
       path + "answer member \"error\" is not a string"},
      {"status", {500, R"({"verify_key":"","manifests":[]})"}, path + "HTTP 500"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    // Script and not Serve, because the whole Answer, including `cut`, has to reach the handler.
    fake_.Script("/v1/manifests", {c.answer});
    base::Result<PulledManifests> got = client_->PullManifests();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
  }
}

TEST_F(ClientTest, TelemetryBatches) {
  Enroll();
  // Nothing to send: no request at all.
  base::Result<std::int64_t> pushed = client_->PushTelemetry({});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, 0);
  // A batch of operator changes alone marshals to an empty body, which the client takes as nothing
  // to send.
  pushed = client_->PushTelemetry(
      {MakeEvent("c1", "policy_change", "operator"), MakeEvent("c2", "policy_change", "cli")});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, 0);
  // The telemetry path has no script yet, so a stray request would also have failed the calls
  // above with a 404.
  EXPECT_TRUE(fake_.Requests().empty());

  // Operator changes are dropped from a mixed batch; the order stays.
  fake_.Serve("/v1/telemetry", 200, R"({"error":"partly refused","accepted":2})");
  pushed = client_->PushTelemetry({MakeEvent("a1", "tool_call", "alice"),
                                   MakeEvent("c3", "policy_change", "operator"),
                                   MakeEvent("a2", "model_call", "")});
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(*pushed, 2);  // an error member below 400 is not a failure
  std::vector<Received> got = fake_.Requests();
  ASSERT_EQ(got.size(), 1u);
  base::Result<json::Document> doc = json::Parse(got[0].body);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->root().size(), 2u);
  std::vector<std::string> ids;
  for (json::View e : doc->root().Elements()) ids.push_back(e.Find("event_id")->GetString());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(got[0].body.find("session-secret"), std::string::npos);
  EXPECT_EQ(got[0].body.find("alice"), std::string::npos);

  // The body is not JSON. Telemetry answers are read leniently, so the push still succeeds and the
  // count keeps its default.
  fake_.Serve("/v1/telemetry", 200, "taken");
  pushed = client_->PushTelemetry({MakeEvent("a3", "tool_call", "alice")});
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(*pushed, 0);  // no count in the answer
}

TEST(ClientUrlTest, BaseURLIsUsedAsItStands) {
  FakeControlPlane fake;
  // The trailing slash of the base URL and the leading one of the route both survive. Only the
  // doubled path is scripted, so a client that merged them would get a 404.
  fake.Serve("//v1/enroll", 200, std::string(kEnrolled));
  std::shared_ptr<Client> client = NewClient(fake.url() + "/", "tok", "n", TestSalt());
  ASSERT_TRUE(client->Enroll());
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].target, "//v1/enroll");
}

TEST(ClientUrlTest, TransportFailuresAreReturned) {
  // Relies on nothing listening on port 1 of the loopback address. The error must name the
  // address, as the client passes transport errors on unchanged.
  std::shared_ptr<Client> client = NewClient("http://127.0.0.1:1", "tok", "n", TestSalt());
  base::Status st = client->Enroll();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("127.0.0.1:1"), std::string::npos) << st.error().message();
  // Construction only stores the URL, so a malformed one shows up as a failure of the first
  // request.
  std::shared_ptr<Client> malformed = NewClient("not a url", "tok", "n", TestSalt());
  EXPECT_FALSE(malformed->Enroll());
}

}  // namespace
}  // namespace korvane::cloud
