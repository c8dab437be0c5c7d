// Managed mode seen from outside: the built quellor enrolled with the project's fake control plane
// (tests/fakes/control_plane.py), driven through its data plane and checked against what the fake
// received and what the node logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "events/event.h"
#include "harness.h"
#include "json/document.h"
#include "json/writer.h"

namespace korvane::e2e {
namespace {

constexpr std::string_view kEnrollToken = "enroll-tok-5f1c9e-secret";
constexpr std::string_view kNodeKey = "nk-e2e-node-key-77aa31";
constexpr std::string_view kTenant = "tenant-e2e";

const std::string kPolicy = R"(version: "1.0"
id: cp-policy
name: control plane policy
default_decision: allow
rules:
  - id: no-delete
    when:
      action_types: [tool_call]
      targets: [delete_repo]
    decision: deny
    reason: destructive
)";

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// One answer of the fake, as its script takes it.
std::string PolicyAnswer(std::int64_t version, std::string_view yaml) {
  return base::Sprintf(R"({"json":{"version":%d,"yaml":%s}})", version, Quoted(yaml));
}

std::string Enrolled() {
  return base::Sprintf(R"({"json":{"node_id":"node-7","node_key":%s,"tenant_id":%s}})",
                       Quoted(kNodeKey), Quoted(kTenant));
}

// ---- the fake control plane ----

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double time = 0;
  int answered = 0;  // the status the fake answered with

  // The first value of the header `name` (any letter case); nullopt when it was not sent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return std::nullopt;
  }
};

class ControlPlane {
 public:
  static std::unique_ptr<ControlPlane> Start() {
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    if (source == nullptr) {
      ADD_FAILURE() << "KORVANE_SOURCE_DIR is not set";
      return nullptr;
    }
    SpawnOptions options;
    options.args = {std::string(source) + "/tests/fakes/control_plane.py"};
    base::Result<std::unique_ptr<Process>> p = Process::Spawn("/usr/bin/python3", options);
    if (!p) {
      ADD_FAILURE() << "python3: " << p.error().message();
      return nullptr;
    }
    std::optional<std::string> ready = (*p)->WaitForLine("ready ", 60s);
    if (!ready) {
      ADD_FAILURE() << "the fake control plane did not start: " << (*p)->Stderr();
      return nullptr;
    }
    std::unique_ptr<ControlPlane> cp(new ControlPlane);
    cp->process_ = std::move(*p);
    cp->url_ = "http://127.0.0.1:" + ready->substr(ready->find(' ') + 1);
    return cp;
  }

  const std::string& url() const { return url_; }

  // Script sets the answers of `route` (a JSON array of answers; the last is used again).
  void Script(std::string_view route, std::string_view answers) {
    Call("POST", "/__script",
         base::Sprintf(R"({"route":%s,"answers":%s})", Quoted(route), answers));
  }

  std::vector<Recorded> Received() {
    std::vector<Recorded> out;
    base::Result<json::Document> doc = json::Parse(Call("GET", "/__received", ""));
    if (!doc) {
      ADD_FAILURE() << "bad /__received";
      return out;
    }
    for (json::View r : doc->root().Elements()) {
      Recorded rec;
      rec.method = r.Find("method")->GetString();
      rec.path = r.Find("path")->GetString();
      for (json::View h : r.Find("headers")->Elements()) {
        std::vector<std::string> pair;
        for (json::View part : h.Elements()) pair.push_back(part.GetString());
        rec.headers.emplace_back(pair.at(0), pair.at(1));
      }
      rec.body = r.Find("body")->GetString();
      rec.time = *r.Find("time")->GetDouble();
      rec.answered = static_cast<int>(*r.Find("answered")->GetInt64());
      out.push_back(std::move(rec));
    }
    return out;
  }

  std::vector<Recorded> Received(std::string_view path) {
    std::vector<Recorded> out;
    for (Recorded& r : Received()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // WaitFor waits until at least `n` requests to `path` have arrived.
  bool WaitFor(std::string_view path, std::size_t n, Timeout timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Received(path).size() >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string VerifyKey() {
    base::Result<json::Document> doc = json::Parse(Call("GET", "/__key", ""));
    return doc ? doc->root().Find("verify_key")->GetString() : "";
  }

  // Signed returns the manifests (a JSON array) signed by the tenant's key, as a JSON array text.
  std::string Signed(std::string_view manifests) {
    base::Result<json::Document> doc =
        json::Parse(Call("POST", "/__sign", base::Sprintf(R"({"manifests":%s})", manifests)));
    return doc ? std::string(doc->root().Find("manifests")->raw()) : "[]";
  }

 private:
  ControlPlane() = default;
  std::string Call(std::string method, std::string_view path, std::string body) {
    base::Result<HttpResponse> r =
        http_.Do(std::move(method), url_ + std::string(path), std::move(body));
    if (!r || r->status != 200) {
      ADD_FAILURE() << "fake control plane " << path << ": "
                    << (r ? std::to_string(r->status) : r.error().message());
      return "";
    }
    return r->body;
  }

  std::unique_ptr<Process> process_;
  std::string url_;
  HttpClient http_;
};

// ---- the node ----

std::unique_ptr<Daemon> StartManaged(ControlPlane& cp, std::vector<std::string> extra = {}) {
  DaemonOptions options;
  options.args = {"-control-plane-url",
                  cp.url(),
                  "-enrollment-token",
                  std::string(kEnrollToken),
                  "-node-name",
                  "node-e2e",
                  "-policy-sync-interval",
                  "1s",
                  "-telemetry-flush-interval",
                  "1s"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  base::Result<std::unique_ptr<Daemon>> d = Daemon::Start(std::move(options));
  if (!d) {
    ADD_FAILURE() << "quellor did not start: " << d.error().message();
    return nullptr;
  }
  if (base::Status ready = (*d)->WaitReady(); !ready) {
    ADD_FAILURE() << ready.error().message();
    return nullptr;
  }
  return std::move(*d);
}

::testing::AssertionResult HasLine(Daemon& d, const std::string& pattern, std::size_t from = 0,
                                   Timeout timeout = 60s) {
  if (d.process().WaitForMatch(pattern, timeout, from)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "no log line " << pattern << " after line " << from << "; the log:\n"
         << d.Transcript();
}

::testing::AssertionResult HasMessage(Daemon& d, std::string_view message, std::size_t from = 0,
                                      Timeout timeout = 60s) {
  return HasLine(d, Logged(message), from, timeout);
}

// Lines at or after `from` that the pattern matches as a whole.
std::size_t CountLines(Daemon& d, const std::string& pattern, std::size_t from = 0) {
  std::vector<std::string> lines = d.process().Lines();
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += Matches(lines[i], pattern) ? 1 : 0;
  return n;
}

// The answer of one hook call.
struct Verdict {
  int status = 0;
  std::string decision, reason, policy_id, rule_id, event_id;
};

std::string Member(json::View v, std::string_view key) {
  std::optional<json::View> m = v.Find(key);
  return m && m->is_string() ? m->GetString() : "";
}

Verdict Hook(Daemon& d, std::string_view tool, const Headers& extra = {}) {
  std::string body = "{\"tool\":" + Quoted(tool) + ",\"arguments\":{}}";
  Headers headers{{"Content-Type", "application/json"}, Bearer(d.AgentToken())};
  headers.insert(headers.end(), extra.begin(), extra.end());
  base::Result<HttpResponse> r = d.http().Post(d.DataURL("/hook/pretooluse"), body, headers);
  Verdict v;
  if (!r) {
    ADD_FAILURE() << "hook " << tool << ": " << r.error().message();
    return v;
  }
  v.status = r->status;
  base::Result<json::Document> doc = json::Parse(r->body);
  if (!doc) return v;
  json::View root = doc->root();
  if (std::optional<json::View> block = root.Find("korvane")) root = *block;
  v.decision = Member(root, "decision");
  v.reason = Member(root, "reason");
  v.policy_id = Member(root, "policy_id");
  v.rule_id = Member(root, "rule_id");
  v.event_id = Member(root, "event_id");
  return v;
}

// The events of the node's audit log (complete once the node has stopped).
std::vector<events::Event> AuditEvents(Daemon& d) {
  std::vector<events::Event> out;
  base::Result<std::string> text = base::ReadFile(d.HomeFile("events.jsonl"));
  if (!text) return out;
  for (std::string_view line : base::Split(*text, "\n")) {
    if (line.empty()) continue;
    if (base::Result<events::Event> e = events::UnmarshalEvent(line)) out.push_back(*e);
  }
  return out;
}

// ---- enrolment ----

// Refused enrolments are retried about every 5 s, and nothing else reaches the control plane
// before one succeeds; until the first policy sync every hook call meets the bootstrap policy;
// the tenant of the enrolment is the data plane's from then on.
TEST(ManagedTest, EnrolmentIsRetriedAndBootstrapDeniesUntilTheFirstSync) {
  std::unique_ptr<ControlPlane> cp = ControlPlane::Start();
  ASSERT_TRUE(cp);
  cp->Script("/v1/enroll",
             "[" + std::string(R"({"status":503,"json":{"error":"busy"}},)") +
                 R"({"status":302,"location":"/v1/enroll","json":{"node_key":"nk-r"}},)" +
                 R"({"status":200,"json":{"error":"enrollment token unknown"}},)" + Enrolled() +
                 "]");
  cp->Script("/v1/policy", "[" + PolicyAnswer(5, kPolicy) + "]");
  cp->Script("/v1/manifests", R"([{"json":{"verify_key":"","manifests":[]}}])");
  std::unique_ptr<Daemon> d = StartManaged(*cp);
  ASSERT_TRUE(d);

  // Until the policy has synced, every call meets the bootstrap policy; afterwards the synced one.
  const std::string synced =
      Logged("policy synced from control plane -> v2 (now enforcing locally)");
  bool allowed_once = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int bootstrap_denials = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool synced_before = CountLines(*d, synced) > 0;
    Verdict v = Hook(*d, "search");
    if (v.status == 403) {
      EXPECT_FALSE(allowed_once) << "denied after the sync: " << v.reason;
      EXPECT_FALSE(synced_before) << v.reason;
      EXPECT_EQ(v.decision, "deny");
      EXPECT_EQ(v.policy_id, "bootstrap-deny-all");
      ++bootstrap_denials;
    } else {
      EXPECT_EQ(v.status, 200);
      EXPECT_EQ(v.decision, "allow");
      allowed_once = true;
    }
    if (allowed_once && synced_before) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(allowed_once);
  EXPECT_GT(bootstrap_denials, 0);

  const std::string refused =
      "control-plane enroll failed (retrying; enforcement is fail-closed until policy syncs): ";
  EXPECT_TRUE(HasMessage(*d, refused + "control plane POST /v1/enroll: HTTP 503"));
  EXPECT_TRUE(HasMessage(*d, refused + "control plane POST /v1/enroll: HTTP 302"));
  EXPECT_TRUE(HasMessage(*d, refused + "enroll: enrollment token unknown"));
  EXPECT_TRUE(HasMessage(*d, "enrolled with control plane (tenant tenant-e2e)"));

  // The exact requests: no header beyond the credential and, with a body, its type and framing.
  auto names = [](const Recorded& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) out.push_back(base::ToLowerASCII(k));
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<Recorded> got = cp->Received();
  ASSERT_GE(got.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/v1/enroll");
    EXPECT_EQ(got[i].Header("Authorization"), "Bearer " + std::string(kEnrollToken));
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(names(got[i]), (std::vector<std::string>{"authorization", "content-length",
                                                       "content-type", "host"}));
    EXPECT_EQ(got[i].body, base::Sprintf(R"({"enrollment_token":%s,"node_name":"node-e2e"})",
                                         Quoted(kEnrollToken)));
    // Never sooner than the 5-second pause after the last attempt (a little slack for clocks).
    if (i > 0) {
      EXPECT_GE(got[i].time - got[i - 1].time, 4.8) << "attempt " << i;
    }
  }
  EXPECT_EQ(got[4].method, "GET");
  EXPECT_EQ(got[4].path, "/v1/policy");
  EXPECT_EQ(got[5].method, "GET");
  EXPECT_EQ(got[5].path, "/v1/manifests");
  for (std::size_t i : {4u, 5u}) {
    EXPECT_EQ(got[i].Header("Authorization"), "Bearer " + std::string(kNodeKey));
    EXPECT_EQ(names(got[i]), (std::vector<std::string>{"authorization", "host"}));
    EXPECT_EQ(got[i].body, "");
  }

  // The tenant: events before enrolment carry the configured (empty) one, later ones the tenant.
  ASSERT_TRUE(d->Stop(60s));
  std::vector<events::Event> audit = AuditEvents(*d);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.front().tenant_id, "");
  EXPECT_EQ(audit.front().policy_id, "bootstrap-deny-all");
  EXPECT_EQ(audit.back().tenant_id, kTenant);
  EXPECT_EQ(audit.back().decision, "allow");
}

// A salt file that holds no usable salt stops the start with one line; the file stays as it was.
TEST(ManagedTest, UnusableSaltFileIsFatal) {
  TempDir home;
  const std::string salt = home.File("korvane-salt");
  ASSERT_TRUE(WriteText(salt, "0123456789abcdef0123456789abcd\n"));  // 15 bytes
  DaemonOptions options;
  options.home = home.path();
  options.args = {"-control-plane-url", "http://127.0.0.1:9", "-enrollment-token", "t"};
  base::Result<std::unique_ptr<Daemon>> d = Daemon::Start(std::move(options));
  ASSERT_TRUE(d) << d.error().message();
  std::optional<ExitStatus> st = (*d)->process().WaitExit(60s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Is(1)) << st->String();
  (*d)->process().WaitForOutputEnd(10s);  // its last line may still be in the pipe
  std::vector<std::string> lines = (*d)->process().Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(Matches(lines.back(), Logged("salt init: salt file " + salt +
                                           " holds 15 bytes; a salt needs at least 16")))
      << lines.back();
  EXPECT_EQ(base::ReadFile(salt).value_or(""), "0123456789abcdef0123456789abcd\n");
}

// ---- the policy step ----

TEST(ManagedTest, PolicyStepCommitsOnlyChangedText) {
  std::unique_ptr<ControlPlane> cp = ControlPlane::Start();
  ASSERT_TRUE(cp);
  cp->Script("/v1/enroll", "[" + Enrolled() + "]");
  cp->Script("/v1/policy", "[" + PolicyAnswer(10, kPolicy) + "]");
  cp->Script("/v1/manifests", R"([{"json":{"verify_key":"","manifests":[]}}])");
  std::unique_ptr<Daemon> d = StartManaged(*cp);
  ASSERT_TRUE(d);

  const std::string change_v2 = Logged("policy -> v2 by control-plane: policy sync v10");
  const std::string synced_v2 =
      Logged("policy synced from control plane -> v2 (now enforcing locally)");
  ASSERT_TRUE(HasLine(*d, synced_v2));
  const long change_at = d->process().IndexOf("policy -> v2 by control-plane: policy sync v10");
  const long synced_at = d->process().IndexOf("policy synced from control plane -> v2");
  ASSERT_GE(change_at, 0);
  EXPECT_LT(change_at, synced_at);  // the commit's own line comes first
  EXPECT_EQ(Hook(*d, "delete_repo").status, 403);
  EXPECT_EQ(Hook(*d, "search").status, 200);

  // The same text under a new number: no commit, no line.
  std::size_t mark = d->process().LineCount();
  cp->Script("/v1/policy", "[" + PolicyAnswer(11, kPolicy) + "]");
  std::size_t pulls = cp->Received("/v1/policy").size();
  ASSERT_TRUE(cp->WaitFor("/v1/policy", pulls + 3));
  EXPECT_EQ(CountLines(*d, LogLine("policy .*"), mark), 0u) << d->Transcript();

  // A change of white space alone is a new text: committed with the control plane's number.
  mark = d->process().LineCount();
  cp->Script("/v1/policy", "[" + PolicyAnswer(12, kPolicy + "\n") + "]");
  ASSERT_TRUE(HasMessage(*d, "policy -> v3 by control-plane: policy sync v12", mark));
  ASSERT_TRUE(
      HasMessage(*d, "policy synced from control plane -> v3 (now enforcing locally)", mark));

  // An invalid policy is refused on every tick while it is offered; the version stays.
  mark = d->process().LineCount();
  cp->Script("/v1/policy", "[" + PolicyAnswer(13, kPolicy + R"(  - id: undecided
    when:
      targets: [read_file]
    decision: maybe
)") + "]");
  const std::string rejected = LogLine(
      RegexQuote(
          "pulled policy rejected, keeping current (fail-safe): policystore: rejected invalid "
          "policy: ") +
      ".*maybe.*");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (CountLines(*d, rejected, mark) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(CountLines(*d, rejected, mark), 3u) << d->Transcript();
  EXPECT_EQ(Hook(*d, "read_file").status, 200);

  // Pull failures keep the policy in force.
  struct Case {
    std::string answer, line;
  } cases[] = {
      {R"({"json":{"version":14,"yaml":"","error":"no policy published"}})",
       Logged("policy pull failed (keeping current policy): pull policy: no policy published")},
      {R"({"status":500,"json":{"version":14,"yaml":"id: x\n"}})",
       Logged(
           "policy pull failed (keeping current policy): control plane GET /v1/policy: HTTP 500")},
      {R"({"status":307,"location":"/v1/policy"})",
       Logged(
           "policy pull failed (keeping current policy): control plane GET /v1/policy: HTTP 307")},
      {R"({"status":200,"body":"{\"version\":15,\"yaml\":\"id: x"})",
       LogLine(RegexQuote("pulled policy rejected, keeping current (fail-safe): policystore: "
                          "rejected invalid policy: ") +
               ".*")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    mark = d->process().LineCount();
    cp->Script("/v1/policy", "[" + c.answer + "]");
    EXPECT_TRUE(HasLine(*d, c.line, mark));
    EXPECT_EQ(Hook(*d, "delete_repo").status, 403);
    EXPECT_EQ(Hook(*d, "search").status, 200);
  }
  EXPECT_EQ(d->process().IndexOf("policy -> v4"), -1) << d->Transcript();
}

// ---- the manifest step, seen through the data plane's answers ----

class ManifestStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_ = ControlPlane::Start();
    ASSERT_TRUE(cp_);
    cp_->Script("/v1/enroll", "[" + Enrolled() + "]");
    cp_->Script("/v1/policy", "[" + PolicyAnswer(1, kPolicy) + "]");
    key_ = cp_->VerifyKey();
    ASSERT_EQ(key_.size(), 64u);
    Offer(Manifest("agent", {"search"}, 1));
    d_ = StartManaged(*cp_);
    ASSERT_TRUE(d_);
    ASSERT_TRUE(HasMessage(*d_, Synced(1)));
  }

  // A manifest of the tenant for `agent`, as JSON.
  static std::string Manifest(std::string_view agent, std::vector<std::string> tools,
                              std::int64_t issued_at) {
    std::string list = "[";
    for (std::size_t i = 0; i < tools.size(); ++i) list += (i ? "," : "") + Quoted(tools[i]);
    return base::Sprintf(R"({"agent_id":%s,"tenant_id":%s,"tools":%s],"data":null,"issued_at":%d})",
                         Quoted(agent), Quoted(kTenant), list, issued_at);
  }
  // Signs the manifests (a comma-separated list of objects) and offers them with the tenant's key.
  void Offer(const std::string& manifests, std::string_view key = {}) {
    OfferSigned(cp_->Signed("[" + manifests + "]"), key);
  }
  void OfferSigned(const std::string& signed_list, std::string_view key = {}) {
    Answer(base::Sprintf(R"({"json":{"verify_key":%s,"manifests":%s}})",
                         Quoted(key.empty() ? key_ : key), signed_list));
  }
  void Answer(const std::string& answer) { cp_->Script("/v1/manifests", "[" + answer + "]"); }
  static std::string Synced(int n) {
    return base::Sprintf(
        "manifests synced from control plane -> %d agent manifest(s) enforced locally", n);
  }
  // Waits for two more manifest pulls: the step has then run on what was offered.
  void AwaitPulls() {
    const std::size_t n = cp_->Received("/v1/manifests").size();
    ASSERT_TRUE(cp_->WaitFor("/v1/manifests", n + 2));
  }
  std::size_t Mark() { return d_->process().LineCount(); }
  std::string NotListed(std::string_view tool) {
    return "manifest: tool " + Quoted(tool) + " not in manifest allowlist";
  }
  // The tool is allowed (200), or refused with `reason` (403).
  void Expect(std::string_view tool, std::string_view reason = {}) {
    Verdict v = Hook(*d_, tool);
    if (reason.empty()) {
      EXPECT_EQ(v.status, 200) << tool << ": " << v.reason;
    } else {
      EXPECT_EQ(v.status, 403) << tool;
      EXPECT_EQ(v.reason, reason) << tool;
      EXPECT_EQ(v.policy_id, "manifest") << tool;
    }
  }

  std::unique_ptr<ControlPlane> cp_;
  std::unique_ptr<Daemon> d_;
  std::string key_;
};

TEST_F(ManifestStepTest, SignedManifestsAreEnforcedAndRefusalsLogged) {
  // Manifests of the enrolment's tenant apply: the tenant was taken over.
  Expect("search");
  Expect("write_file", NotListed("write_file"));

  // A newer manifest for the agent, one with a bad signature and a stale duplicate.
  std::size_t mark = Mark();
  std::string good = cp_->Signed("[" + Manifest("agent", {"search", "write_file"}, 2) + "]");
  std::string other = cp_->Signed("[" + Manifest("other", {"search"}, 2) + "]");
  std::string stale = cp_->Signed("[" + Manifest("agent", {"read_file"}, 2) + "]");
  // Signed for other tools than it lists: the signature no longer fits.
  const std::string signed_tools = R"("tools":["search"])";
  ASSERT_NE(other.find(signed_tools), std::string::npos) << other;
  other.replace(other.find(signed_tools), signed_tools.size(), R"("tools":["search","mail"])");
  auto inner = [](const std::string& list) { return list.substr(1, list.size() - 2); };
  OfferSigned("[" + inner(good) + "," + inner(other) + "," + inner(stale) + "]");
  ASSERT_TRUE(HasMessage(*d_,
                         "manifest pull: rejected a manifest (bad signature): "
                         "manifest_policy: invalid signature for agent \"other\" in tenant "
                         "\"tenant-e2e\"",
                         mark));
  const std::string stale_line =
      "manifest pull: rejected a manifest (bad signature): manifest_policy: stale manifest for "
      "agent \"agent\" (issued_at 2 <= current 2); refusing downgrade/replay";
  ASSERT_TRUE(HasMessage(*d_, stale_line, mark));
  // The count of this very step (an earlier step may have logged one for the older answer).
  ASSERT_TRUE(HasMessage(*d_, Synced(1), d_->process().IndexOf(stale_line, mark)));
  Expect("write_file");
  Expect("read_file", NotListed("read_file"));

  // Every manifest refused: the (empty) manifest policy refuses every agent of the tenant.
  mark = Mark();
  OfferSigned("[" + inner(other) + "]");
  ASSERT_TRUE(HasMessage(*d_, Synced(0), mark));
  Expect("search", "manifest: no manifest registered for agent agent");

  // A well-formed answer with an empty list switches manifest checks off, without a line.
  mark = Mark();
  Answer(base::Sprintf(R"({"json":{"verify_key":%s,"manifests":[]}})", Quoted(key_)));
  AwaitPulls();
  Expect("search");
  Expect("read_file");
  EXPECT_EQ(CountLines(*d_, LogLine("manifest.*"), mark), 0u);

  // An empty key with manifests: off as well.
  Offer(Manifest("agent", {"search"}, 1));
  ASSERT_TRUE(HasMessage(*d_, Synced(1), Mark()));
  Expect("read_file", NotListed("read_file"));
  Answer(base::Sprintf(R"({"json":{"verify_key":"","manifests":%s}})",
                       cp_->Signed("[" + Manifest("agent", {"search"}, 1) + "]")));
  AwaitPulls();
  Expect("read_file");

  // A key of 31 bytes: the line, and off.
  Offer(Manifest("agent", {"search"}, 1));
  ASSERT_TRUE(HasMessage(*d_, Synced(1), Mark()));
  Expect("read_file", NotListed("read_file"));
  mark = Mark();
  Offer(Manifest("agent", {"search"}, 1), key_.substr(0, 62));
  ASSERT_TRUE(
      HasMessage(*d_, "manifest pull: invalid verify key, leaving manifests disabled", mark));
  Expect("read_file");
}

// Answers that cannot be read whole, are no JSON, or fail: the manifest policy in force stays.
TEST_F(ManifestStepTest, FailedPullsKeepTheManifestPolicyInForce) {
  const std::string failed = "manifest pull failed (keeping current): ";
  const std::string get = "control plane GET /v1/manifests: ";
  struct Case {
    std::string name, answer, line;
  } cases[] = {
      {"empty body", R"({"body":""})",
       LogLine(RegexQuote(failed + get + "answer is not valid JSON") + ".*")},
      {"not JSON", R"({"body":"{\"verify_key\":\"\",\"manifests\":["})",
       LogLine(RegexQuote(failed + get + "answer is not valid JSON") + ".*")},
      {"cut short", R"({"cut":true,"json":{"verify_key":"","manifests":[]}})",
       LogLine(RegexQuote(failed + get + "read answer: ") + ".*")},
      {"over 16 MiB",
       base::Sprintf(R"({"fill":{"prefix":"{\"verify_key\":\"\",\"x\":\"","char":"a","count":%d,)"
                     R"("suffix":"\",\"manifests\":[]}"}})",
                     16 << 20),
       Logged(failed + get + "answer larger than 16777216 bytes")},
      {"null", R"({"body":"null"})", Logged(failed + get + "answer is not a JSON object")},
      {"list of the wrong type", R"({"json":{"verify_key":"","manifests":"none"}})",
       Logged(failed + get + "answer member \"manifests\" is not an array")},
      {"error member", R"({"json":{"verify_key":"","manifests":[],"error":"tenant suspended"}})",
       Logged(failed + "pull manifests: tenant suspended")},
      {"status", R"({"status":500,"json":{"verify_key":"","manifests":[]}})",
       Logged(failed + get + "HTTP 500")},
      {"redirect", R"({"status":302,"location":"/v1/manifests"})",
       Logged(failed + get + "HTTP 302")},
      // The body does not arrive within the request's 15 seconds.
      {"time-out", R"({"body_delay":25,"json":{"verify_key":"","manifests":[]}})",
       LogLine(RegexQuote(failed + get + "read answer: ") + ".*Client.Timeout exceeded.*")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = Mark();
    Answer(c.answer);
    ASSERT_TRUE(HasLine(*d_, c.line, mark, 90s));
    Expect("search");
    Expect("write_file", NotListed("write_file"));
  }
}

// ---- telemetry ----

// The kinds of member a pushed event may have, and whether it is left out when empty.
const std::map<std::string, bool>& CloudEventKeys() {
  static const std::map<std::string, bool> keys = {
      {"event_id", false},       {"schema_version", false},
      {"timestamp", false},      {"principal_ref", false},
      {"target_ref", false},     {"action_type", false},
      {"data_classes", true},    {"decision", false},
      {"would_be", true},        {"rule_id", true},
      {"policy_version", true},  {"owasp", true},
      {"redaction_count", true}, {"latency_ms", true},
      {"fail_closed", true},     {"mode", true},
      {"injection_score", true}, {"injection_tags", true},
      {"trifecta_armed", true},  {"trifecta_legs", true}};
  return keys;
}

bool IsEmptyValue(json::View v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.GetString().empty();
  if (v.is_array() || v.is_object()) return v.size() == 0;
  if (v.is_bool()) return !v.GetBool();
  if (v.is_number()) return *v.GetDouble() == 0;
  return false;
}

// HMAC-SHA-256 references made by Python's hmac from the salt file: prefix + 10 hex digits.
std::map<std::string, std::string> PythonRefs(const std::string& salt_file,
                                              const std::vector<std::string>& values) {
  SpawnOptions options;
  options.args = {"-c",
                  "import hmac, hashlib, sys\n"
                  "salt = bytes.fromhex(open(sys.argv[1]).read().strip())\n"
                  "for v in sys.argv[2:]:\n"
                  "    print(hmac.new(salt, v.encode(), hashlib.sha256).hexdigest()[:10])\n",
                  salt_file};
  options.args.insert(options.args.end(), values.begin(), values.end());
  base::Result<RunResult> r = Run("/usr/bin/python3", options, 60s);
  std::map<std::string, std::string> out;
  if (!r || !r->status.Is(0)) {
    ADD_FAILURE() << "python3 hmac: " << (r ? r->err : r.error().message());
    return out;
  }
  std::vector<std::string_view> lines = base::Split(base::TrimSpace(r->out), "\n");
  for (std::size_t i = 0; i < values.size() && i < lines.size(); ++i) {
    out[values[i]] = std::string(lines[i]);
  }
  return out;
}

struct PushedEvent {
  std::size_t batch = 0;                       // index among the telemetry requests
  bool accepted = false;                       // the fake answered the request with a 2xx
  std::string raw;                             // the element's JSON
  std::map<std::string, std::string> strings;  // its string members
};

class TelemetryTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    cp_ = ControlPlane::Start();
    ASSERT_TRUE(cp_);
    cp_->Script("/v1/enroll", "[" + Enrolled() + "]");
    cp_->Script("/v1/policy", "[" + PolicyAnswer(1, kPolicy) + "]");
    cp_->Script("/v1/manifests", R"([{"json":{"verify_key":"","manifests":[]}}])");
    d_ = StartManaged(*cp_, std::move(extra));
    ASSERT_TRUE(d_);
    ASSERT_TRUE(HasMessage(*d_, "policy synced from control plane -> v2 (now enforcing locally)"));
  }

  // Every event of every telemetry request so far.
  std::vector<PushedEvent> Pushed() {
    std::vector<PushedEvent> out;
    std::vector<Recorded> got = cp_->Received("/v1/telemetry");
    for (std::size_t b = 0; b < got.size(); ++b) {
      base::Result<json::Document> doc = json::Parse(got[b].body);
      if (!doc || !doc->root().is_array()) {
        ADD_FAILURE() << "telemetry body is no JSON array: " << got[b].body;
        continue;
      }
      for (json::View e : doc->root().Elements()) {
        PushedEvent p;
        p.batch = b;
        p.accepted = got[b].answered / 100 == 2;
        p.raw = std::string(e.raw());
        for (json::View::Member m : e.Members()) {
          if (m.value.is_string()) p.strings[m.key.GetString()] = m.value.GetString();
        }
        out.push_back(std::move(p));
      }
    }
    return out;
  }

  // Waits until every id has gone with a push that the fake accepted.
  bool AwaitPushed(const std::vector<std::string>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::set<std::string> seen;
      for (PushedEvent& p : Pushed()) {
        if (p.accepted) seen.insert(p.strings["event_id"]);
      }
      if (std::all_of(ids.begin(), ids.end(),
                      [&](const std::string& id) { return seen.count(id); })) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<ControlPlane> cp_;
  std::unique_ptr<Daemon> d_;
};

TEST_F(TelemetryTest, PushesFollowTheCursorAndCarryOnlyReferences) {
  TempDir files;
  const std::string grants = files.File("grants.yaml");
  ASSERT_TRUE(WriteText(
      grants, "grants:\n  - principal: agent\n    allow_targets: [\"search*\", \"read_*\"]\n"));
  Start({"-grants", grants});

  // Agent traffic: allowed calls, a grant denial and a policy denial.
  std::map<std::string, std::string> tool_of;  // event id -> tool
  auto call = [&](std::string_view tool) {
    Verdict v = Hook(*d_, tool);
    EXPECT_FALSE(v.event_id.empty()) << tool;
    tool_of[v.event_id] = std::string(tool);
    return v;
  };
  std::vector<std::string> first;
  for (std::string_view tool : {"search", "read_file", "search_docs"})
    first.push_back(call(tool).event_id);
  Verdict granted = call("mail_send");
  EXPECT_EQ(granted.status, 403);
  EXPECT_EQ(granted.rule_id, "grant:agent");
  first.push_back(granted.event_id);
  ASSERT_TRUE(AwaitPushed(first));

  // A failed push: the same events, and newer ones, go with the next push that succeeds.
  const std::size_t mark = d_->process().LineCount();
  cp_->Script("/v1/telemetry", R"([{"status":500,"json":{"error":"down"}}])");
  std::vector<std::string> second = {call("search").event_id, call("read_notes").event_id};
  ASSERT_TRUE(HasMessage(*d_,
                         "telemetry push failed (will retry next flush): control plane POST "
                         "/v1/telemetry: HTTP 500",
                         mark));
  second.push_back(call("search").event_id);
  cp_->Script("/v1/telemetry", R"([{"status":200,"json":{"accepted":3}}])");
  ASSERT_TRUE(AwaitPushed(second));

  // Nothing new: no request while the policy ticks on.
  const std::size_t batches = cp_->Received("/v1/telemetry").size();
  ASSERT_TRUE(cp_->WaitFor("/v1/policy", cp_->Received("/v1/policy").size() + 4));
  EXPECT_EQ(cp_->Received("/v1/telemetry").size(), batches);

  // Over the accepted pushes every event went exactly once, in the order recorded; each refused
  // push was offered again whole, with what came after it, by the push that followed it.
  std::vector<PushedEvent> pushed = Pushed();
  std::vector<std::string> sent;
  std::map<std::size_t, std::vector<std::string>> batch_ids;
  std::size_t refused = 0;
  for (PushedEvent& p : pushed) {
    batch_ids[p.batch].push_back(p.strings["event_id"]);
    if (p.accepted) sent.push_back(p.strings["event_id"]);
  }
  std::vector<std::string> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(sent, want);
  for (const auto& [b, ids] : batch_ids) {
    if (pushed.end() !=
        std::find_if(pushed.begin(), pushed.end(),
                     [&, b = b](const PushedEvent& p) { return p.batch == b && !p.accepted; })) {
      ++refused;
      ASSERT_TRUE(batch_ids.count(b + 1)) << "refused push " << b << " was not followed";
      const std::vector<std::string>& next = batch_ids[b + 1];
      ASSERT_GE(next.size(), ids.size());
      EXPECT_TRUE(std::equal(ids.begin(), ids.end(), next.begin())) << "push " << b + 1;
    }
  }
  EXPECT_GT(refused, 0u);

  // The references are HMAC-SHA-256 of the salt file's salt, as Python's hmac makes them.
  const std::string salt_file = d_->HomeFile("korvane-salt");
  struct stat st {};
  ASSERT_EQ(::stat(salt_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string salt = base::ReadFile(salt_file).value_or("");
  EXPECT_TRUE(Matches(salt, "[0-9a-f]{64}")) << salt;
  std::vector<std::string> values = {"agent"};
  for (const auto& [id, tool] : tool_of) values.push_back(tool);
  std::map<std::string, std::string> refs = PythonRefs(salt_file, values);
  ASSERT_EQ(refs.size(), std::set<std::string>(values.begin(), values.end()).size());

  for (PushedEvent& p : Pushed()) {
    SCOPED_TRACE(p.raw);
    base::Result<json::Document> doc = json::Parse(p.raw);
    ASSERT_TRUE(doc);
    for (const auto& [key, omitted_when_empty] : CloudEventKeys()) {
      std::optional<json::View> v = doc->root().Find(key);
      if (!omitted_when_empty) {
        EXPECT_TRUE(v) << "missing " << key;
      } else if (v) {
        EXPECT_FALSE(IsEmptyValue(*v)) << key << " should be left out";
      }
    }
    for (json::View::Member m : doc->root().Members()) {
      EXPECT_TRUE(CloudEventKeys().count(m.key.GetString()))
          << "unexpected key " << m.key.GetString();
    }
    const std::string& id = p.strings["event_id"];
    ASSERT_TRUE(tool_of.count(id)) << id;
    EXPECT_EQ(p.strings["principal_ref"], "agent-" + refs["agent"]);
    EXPECT_EQ(p.strings["target_ref"], "target-" + refs[tool_of[id]]);
    if (tool_of[id] == "mail_send") {
      EXPECT_EQ(p.strings["rule_id"], "grant:agent-" + refs["agent"]);
    }
    EXPECT_EQ(p.strings["action_type"], "tool_call");
  }
}

// Over a whole managed run nothing secret reaches the control plane: not the model key set
// through the connection API, not the agent or operator token, not the salt, not a session id,
// principal or target; the enrollment token only on /v1/enroll and the node key only as the
// bearer credential of the other routes.
TEST_F(TelemetryTest, NoSecretLeavesTheNode) {
  Start();
  const std::string model_key = "sk-ant-model-secret-9c1d7e";
  const std::string session = "sess-secret-4711-abc";
  const std::vector<std::string> targets = {"lookup_customer_ledger", "export_payroll_sheet"};
  base::Result<HttpResponse> set = d_->http().Post(
      d_->AdminURL("/api/connection"),
      R"({"provider":"anthropic","base_url":"http://127.0.0.1:9","api_key":")" + model_key + "\"}",
      {{"Content-Type", "application/json"}, Bearer(d_->OperatorToken())});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;

  std::vector<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& tool : targets) {
      ids.push_back(Hook(*d_, tool, {{"X-Korvane-Session-Id", session}}).event_id);
    }
  }
  // A model call, too: the node forwards it with the model key (to a port where nothing listens).
  base::Result<HttpResponse> model = d_->http().Post(
      d_->DataURL("/v1/messages"),
      R"({"model":"claude-test","max_tokens":16,"messages":[{"role":"user","content":"hello"}]})",
      {{"Content-Type", "application/json"},
       Bearer(d_->AgentToken()),
       {"X-Korvane-Session-Id", session},
       {"anthropic-version", "2023-06-01"}});
  ASSERT_TRUE(model);
  ASSERT_TRUE(AwaitPushed(ids));
  // One more policy and telemetry round after the last event.
  ASSERT_TRUE(cp_->WaitFor("/v1/policy", cp_->Received("/v1/policy").size() + 2));

  const std::string salt = base::ReadFile(d_->HomeFile("korvane-salt")).value_or("");
  ASSERT_FALSE(salt.empty());
  const std::vector<std::string> never = {model_key, d_->AgentToken(), d_->OperatorToken(), salt,
                                          session,   targets[0],       targets[1]};
  std::vector<Recorded> got = cp_->Received();
  ASSERT_FALSE(got.empty());
  for (const Recorded& r : got) {
    SCOPED_TRACE(r.method + " " + r.path);
    std::string everything = r.path + "\n" + r.body;
    for (const auto& [name, value] : r.headers) everything += "\n" + name + ": " + value;
    for (const std::string& secret : never) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(everything.find(secret), std::string::npos) << "found " << secret;
    }
    if (r.path == "/v1/enroll") {
      EXPECT_EQ(everything.find(kNodeKey), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(kNodeKey));
    EXPECT_EQ(everything.find(kEnrollToken), std::string::npos);
    EXPECT_EQ(r.body.find(kNodeKey), std::string::npos);
    EXPECT_TRUE(r.path == "/v1/policy" || r.path == "/v1/manifests" || r.path == "/v1/telemetry")
        << r.path;
  }
  // No principal, session id or target as a value of any pushed member.
  for (const PushedEvent& p : Pushed()) {
    for (const auto& [key, value] : p.strings) {
      EXPECT_NE(value, "agent") << key;
      EXPECT_NE(value, session) << key;
      for (const std::string& t : targets) EXPECT_NE(value, t) << key;
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
