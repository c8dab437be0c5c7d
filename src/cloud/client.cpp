#include "cloud/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "json/record.h"
#include "net/client.h"
#include "net/executor.h"

namespace korvane::cloud {
namespace {

namespace asio = boost::asio;

constexpr auto kRequestTimeout = std::chrono::seconds(15);

// ---- answers ----
//
// Answers are read member by member: a member of the wrong JSON type stays empty while the others
// are read, and unknown members are ignored. Keys match exactly; of repeated keys the last counts.

// readMember decodes the member `key` of `object` into `out`, which keeps its value when the
// member is absent, null or of the wrong type. False only for a present member of the wrong type.
template <typename T>
bool readMember(json::View object, std::string_view key, T& out) {
  std::optional<json::View> v = object.Find(key);
  if (!v) return true;
  T value{};
  json::DecodeOptions options;
  json::DecodeContext ctx(options);
  if (!json::Codec<T>::Read(*v, value, ctx)) return false;
  out = std::move(value);
  return true;
}

// readRecord decodes every declared member of a record that way; false when one had the wrong
// type (or the value is no object).
template <json::Record T>
bool readRecord(json::View v, T& out) {
  if (!v.is_object()) return v.is_null();
  bool ok = true;
  std::apply([&](const auto&... f) { ((ok = readMember(v, f.key, out.*(f.member)) && ok), ...); },
             T::JsonFields());
  return ok;
}

struct enrollRequest {
  std::string enrollment_token;
  std::string node_name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("enrollment_token", &enrollRequest::enrollment_token),
                      json::Field("node_name", &enrollRequest::node_name)};
  }
};

struct enrollAnswer {
  std::string node_id;
  std::string node_key;
  std::string tenant_id;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("node_id", &enrollAnswer::node_id),
                      json::Field("node_key", &enrollAnswer::node_key),
                      json::Field("tenant_id", &enrollAnswer::tenant_id),
                      json::Field("error", &enrollAnswer::error)};
  }
};

struct policyAnswer {
  std::int64_t version = 0;
  std::string yaml;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &policyAnswer::version),
                      json::Field("yaml", &policyAnswer::yaml),
                      json::Field("error", &policyAnswer::error)};
  }
};

struct telemetryAnswer {
  std::int64_t accepted = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("accepted", &telemetryAnswer::accepted)};
  }
};

// The manifest answer is read under the stricter rule of PullManifests: its three members must
// have their types, while each manifest is read member by member like any answer.
base::Status readManifestAnswer(json::View root, PulledManifests& out, std::string& error) {
  if (!root.is_object()) return base::Fail("answer is not a JSON object");
  if (!readMember(root, "verify_key", out.verify_key)) {
    return base::Fail("answer member \"verify_key\" is not a string");
  }
  if (!readMember(root, "error", error))
    return base::Fail("answer member \"error\" is not a string");
  std::optional<json::View> list = root.Find("manifests");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return base::Fail("answer member \"manifests\" is not an array");
  out.manifests.reserve(list->size());
  for (json::View item : list->Elements()) {
    policy::PolicyManifest m;
    readRecord(item, m);
    out.manifests.push_back(std::move(m));
  }
  return {};
}

// What one exchange brought back.
struct Reply {
  int status = 0;
  std::string body;                       // at most kMaxAnswerBytes
  bool too_large = false;                 // the body went on past kMaxAnswerBytes
  std::optional<base::Error> read_error;  // reading the body failed; `body` is then empty
};

}  // namespace

// The HTTP client on an I/O thread of its own, so that the client's blocking operations can be
// called from any plain thread.
struct Client::Transport {
  Transport() : executor(1) {
    net::ClientOptions options;
    options.timeout = kRequestTimeout;
    options.dial_timeout = kRequestTimeout;
    http.emplace(executor.Get(), options);
    executor.Start();
  }
  ~Transport() {
    http.reset();
    executor.Stop();
    executor.Join();
  }

  // Exchange sends `request` and reads at most kMaxAnswerBytes of the answer. Only a failure to
  // get the answer's head is an error; a body that fails to arrive is reported in the reply.
  base::Result<Reply> Exchange(net::ClientRequest request) {
    auto exchange = [](net::Client& client,
                       net::ClientRequest request) -> asio::awaitable<base::Result<Reply>> {
      auto send = client.Do(std::move(request));
      base::Result<net::ClientResponse> response = co_await std::move(send);
      if (!response) co_return base::Fail(response.error());
      Reply reply;
      reply.status = response->status;
      auto read = response->ReadAtMost(kMaxAnswerBytes + 1);
      base::Result<std::string> body = co_await std::move(read);
      response->Close();
      if (!body) {
        reply.read_error = body.error();
        co_return reply;
      }
      reply.body = std::move(*body);
      if (reply.body.size() > kMaxAnswerBytes) {
        reply.body.resize(kMaxAnswerBytes);
        reply.too_large = true;
      }
      co_return reply;
    };
    auto op = exchange(*http, std::move(request));
    std::future<base::Result<Reply>> done =
        asio::co_spawn(executor.Get(), std::move(op), asio::use_future);
    return done.get();
  }

  net::Executor executor;
  std::optional<net::Client> http;
};

Client::Client(std::string base_url, std::string enroll_token, std::string node_name,
               std::shared_ptr<const Pseudonymizer> pseud)
    : baseURL_(std::move(base_url)),
      enrollToken_(std::move(enroll_token)),
      nodeName_(std::move(node_name)),
      pseud_(std::move(pseud)),
      http_(std::make_unique<Transport>()) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string base_url, std::string enroll_token,
                                  std::string node_name, crypto::Bytes salt) {
  return std::make_shared<Client>(std::move(base_url), std::move(enroll_token),
                                  std::move(node_name), NewPseudonymizer(std::move(salt)));
}

base::Status Client::Do(const net::Cancellation* cancel, std::string_view method,
                        std::string_view path, std::string_view credential, const std::string* body,
                        const Decoder& decode, Body rule) {
  net::ClientRequest request;
  request.method = std::string(method);
  request.url = baseURL_ + std::string(path);
  request.header.Set("Authorization", "Bearer " + std::string(credential));
  if (body != nullptr) {
    request.header.Set("Content-Type", "application/json");
    request.body = *body;
  }
  if (cancel != nullptr) request.cancel = *cancel;
  base::Result<Reply> reply = http_->Exchange(std::move(request));
  if (!reply) return base::Fail(reply.error());
  // Redirects are not followed, and a 3xx is no answer to the request: it fails like a 4xx.
  if (reply->status < 200 || reply->status > 299) {
    return base::Fail(base::Sprintf("control plane %s %s: HTTP %d", method, path, reply->status));
  }
  if (!decode) return {};
  if (rule == Body::kWhole) {
    auto failed = [&](std::string_view why) {
      return base::Fail(base::Sprintf("control plane %s %s: %s", method, path, why));
    };
    if (reply->read_error) {
      return failed(base::Sprintf("read answer: %v", *reply->read_error));
    }
    if (reply->too_large)
      return failed(base::Sprintf("answer larger than %d bytes", kMaxAnswerBytes));
    base::Result<json::Document> doc = json::Parse(std::move(reply->body));
    if (!doc) return failed(base::Sprintf("answer is not valid JSON: %v", doc.error()));
    if (base::Status st = decode(doc->root()); !st) return failed(st.error().message());
    return {};
  }
  if (reply->body.empty()) return {};
  base::Result<json::Document> doc = json::Parse(std::move(reply->body));
  if (doc) (void)decode(doc->root());
  return {};
}

base::Result<std::string> Client::nodeKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (nodeKey_.empty()) return base::Fail("not enrolled");
  return nodeKey_;
}

base::Status Client::Enroll(const net::Cancellation* cancel) {
  base::Result<std::string> body = json::Marshal(enrollRequest{enrollToken_, nodeName_});
  if (!body) return base::Fail(body.error());
  enrollAnswer answer;
  base::Status st = Do(
      cancel, "POST", "/v1/enroll", enrollToken_, &*body,
      [&](json::View root) -> base::Status {
        readRecord(root, answer);
        return {};
      },
      Body::kLenient);
  if (!st) return st;
  if (answer.node_key.empty()) return base::Fail("enroll: " + answer.error);
  std::lock_guard<std::mutex> lock(mu_);
  nodeKey_ = std::move(answer.node_key);
  nodeID_ = std::move(answer.node_id);
  tenantID_ = std::move(answer.tenant_id);
  return {};
}

std::string Client::TenantID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tenantID_;
}

base::Result<PulledPolicy> Client::PullPolicy(const net::Cancellation* cancel) {
  base::Result<std::string> key = nodeKey();
  if (!key) return base::Fail(key.error());
  policyAnswer answer;
  base::Status st = Do(
      cancel, "GET", "/v1/policy", *key, nullptr,
      [&](json::View root) -> base::Status {
        readRecord(root, answer);
        return {};
      },
      Body::kLenient);
  if (!st) return base::Fail(st.error());
  if (answer.yaml.empty() && !answer.error.empty()) {
    return base::Fail("pull policy: " + answer.error);
  }
  return PulledPolicy{answer.version, std::move(answer.yaml)};
}

base::Result<PulledManifests> Client::PullManifests(const net::Cancellation* cancel) {
  base::Result<std::string> key = nodeKey();
  if (!key) return base::Fail(key.error());
  PulledManifests pulled;
  std::string error;
  base::Status st = Do(
      cancel, "GET", "/v1/manifests", *key, nullptr,
      [&](json::View root) { return readManifestAnswer(root, pulled, error); }, Body::kWhole);
  if (!st) return base::Fail(st.error());
  if (!error.empty()) return base::Fail("pull manifests: " + error);
  return pulled;
}

base::Result<std::int64_t> Client::PushTelemetry(const std::vector<events::Event>& events,
                                                 const net::Cancellation* cancel) {
  base::Result<std::string> key = nodeKey();
  if (!key) return base::Fail(key.error());
  if (events.empty()) return 0;
  base::Result<std::string> body = MarshalTelemetry(events, *pseud_);
  if (!body) return base::Fail(body.error());
  if (body->empty()) return 0;  // only operator changes: nothing leaves the node
  telemetryAnswer answer;
  base::Status st = Do(
      cancel, "POST", "/v1/telemetry", *key, &*body,
      [&](json::View root) -> base::Status {
        readRecord(root, answer);
        return {};
      },
      Body::kLenient);
  if (!st) return base::Fail(st.error());
  return answer.accepted;
}

}  // namespace korvane::cloud
