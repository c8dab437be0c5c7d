// Package cloud: the node's side of the hosted control plane in managed mode.
//
// client.h: the control-plane client. JSON over HTTP, four routes: POST /v1/enroll with the
// tenant's enrollment token as bearer, then GET /v1/policy, GET /v1/manifests and POST
// /v1/telemetry with the node key received at enrolment. Each request has 15 seconds in all;
// answers are read up to 16 MiB; only a 2xx answer succeeds (redirects are never followed, a 3xx
// fails like a status of 400 or more). The client never retries: its caller decides when to try
// again. The model key and the node's local tokens are never part of this protocol, and events
// leave only as Project makes them.
#ifndef KORVANE_CLOUD_CLIENT_H_
#define KORVANE_CLOUD_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/pseudonymize.h"
#include "crypto/bytes.h"
#include "events/event.h"
#include "json/document.h"
#include "policy/manifest.h"

namespace korvane::net {
class Cancellation;
}  // namespace korvane::net

namespace korvane::cloud {

// The longest answer body read; what lies beyond is not read.
inline constexpr std::size_t kMaxAnswerBytes = 16 << 20;

// What GET /v1/policy brought: the control plane's version number and the policy's YAML text
// (possibly empty: the caller decides what to make of it).
struct PulledPolicy {
  std::int64_t version = 0;
  std::string yaml;
};

// What GET /v1/manifests brought: the tenant's verify key as hexadecimal text and the manifests,
// neither checked here.
struct PulledManifests {
  std::string verify_key;
  std::vector<policy::PolicyManifest> manifests;
};

// Client talks to one control plane. Enrolment is the only change of state (the node key, node id
// and tenant id, kept in memory only); everything else is fixed at construction. Safe for use from
// several threads, though the node uses it from one task, one request at a time; no lock is held
// during a request. Every operation takes an optional cancellation: when it fires the request
// ends with the transport's cancellation error.
class Client {
 public:
  // Prefer NewClient.
  Client(std::string base_url, std::string enroll_token, std::string node_name,
         std::shared_ptr<const Pseudonymizer> pseud);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Enroll posts {"enrollment_token", "node_name"} to /v1/enroll. An answer with a non-empty
  // node_key enrolls the client (node key, node id and tenant id stored together); one without
  // fails with "enroll: " and the answer's `error` member, storing nothing. A failed request fails
  // as described for Do.
  base::Status Enroll(const net::Cancellation* cancel = nullptr);

  // TenantID is the tenant id received at enrolment; "" before.
  std::string TenantID() const;

  // PullPolicy fetches the tenant's policy. Fails with "not enrolled" (nothing sent), as Do, or
  // with "pull policy: %s" when the answer has an empty `yaml` and a non-empty `error`.
  base::Result<PulledPolicy> PullPolicy(const net::Cancellation* cancel = nullptr);

  // PullManifests fetches the tenant's verify key and manifests. Fails with "not enrolled", as Do,
  // with "pull manifests: %s" when the answer's `error` member is not empty, and - because an
  // answer that says nothing would switch manifest enforcement off - when a 2xx answer cannot be
  // read whole (a read error or time-out, more than 16 MiB), is not a valid JSON object (an empty
  // body included), or holds `verify_key`, `manifests` or `error` with the wrong JSON type.
  base::Result<PulledManifests> PullManifests(const net::Cancellation* cancel = nullptr);

  // PushTelemetry drops the "policy_change" events, projects the rest in order and posts them as
  // one JSON array to /v1/telemetry; the answer's `accepted` count (0 when absent). No request
  // and 0 when nothing is left. Fails with "not enrolled" or as Do, with the count 0.
  base::Result<std::int64_t> PushTelemetry(const std::vector<events::Event>& events,
                                           const net::Cancellation* cancel = nullptr);

 private:
  // How Do treats the answer body of a 2xx answer.
  enum class Body {
    kLenient,  // as much as can be read; an unreadable or invalid body leaves every member empty
    kWhole,    // must be read whole and be valid JSON, else the request fails
  };
  // A decoder of the answer's root value; with Body::kWhole its error fails the request.
  using Decoder = std::function<base::Status(json::View root)>;

  // Do sends one request to the base URL followed by `path`, with "Authorization: Bearer
  // <credential>" (also for an empty credential) and, when `body` is given, "Content-Type:
  // application/json". A transport failure or time-out is returned unchanged; an answer other
  // than 2xx fails with "control plane %s %s: HTTP %d" (the answer's own error is not shown).
  base::Status Do(const net::Cancellation* cancel, std::string_view method, std::string_view path,
                  std::string_view credential, const std::string* body, const Decoder& decode,
                  Body rule);
  // nodeKey copies the node key under the mutex; "not enrolled" when there is none.
  base::Result<std::string> nodeKey() const;

  struct Transport;

  const std::string baseURL_;
  const std::string enrollToken_;
  const std::string nodeName_;
  const std::shared_ptr<const Pseudonymizer> pseud_;
  const std::unique_ptr<Transport> http_;
  mutable std::mutex mu_;  // guards the three below
  std::string nodeKey_;
  std::string nodeID_;
  std::string tenantID_;
};

// NewClient returns a client of the control plane at `base_url` (used as it stands, so it should
// not end in "/") that enrolls as `node_name` with `enroll_token`, pseudonymising with `salt`. Not
// enrolled.
std::shared_ptr<Client> NewClient(std::string base_url, std::string enroll_token,
                                  std::string node_name, crypto::Bytes salt);

}  // namespace korvane::cloud

#endif  // KORVANE_CLOUD_CLIENT_H_
