// Package cloud: the node's side of the hosted control plane in managed mode: the client that
// enrolls the node, pulls the tenant's policy and signed manifests and pushes telemetry, and the
// pseudonymising boundary that decides what of an event may leave the node.
//
// pseudonymize.h: the boundary. Principal names, targets and the principal inside a grant rule id
// leave the node only as salted one-way references; the salt never leaves it. Session, tenant,
// trace and correlation ids, delegators, request summaries, digests and sizes, decision reasons,
// policy ids, redaction and escalation details and the audit chain's hashes are not sent at all:
// `CloudEvent` has no member for them.
#ifndef KORVANE_CLOUD_PSEUDONYMIZE_H_
#define KORVANE_CLOUD_PSEUDONYMIZE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "events/event.h"
#include "json/record.h"

namespace korvane::cloud {

// The reference prefixes of principals and targets.
inline constexpr std::string_view kPrincipalRefPrefix = "agent-";
inline constexpr std::string_view kTargetRefPrefix = "target-";

// Pseudonymizer makes salted references. Immutable once built, so any number of threads may use
// one at once.
class Pseudonymizer {
 public:
  // `salt` is at least 16 bytes, as LoadOrCreateSalt returns it.
  explicit Pseudonymizer(crypto::Bytes salt);

  // ref is "" for an empty value; otherwise `prefix` followed by the first 10 characters of the
  // lower-case hexadecimal HMAC-SHA-256 of the value keyed with the salt. The same value gives
  // the same reference for as long as the salt stays the same.
  std::string ref(std::string_view prefix, std::string_view value) const;

 private:
  // The HMAC's inner and outer hash states after the salt's padded blocks, made once: every
  // reference still computes a full HMAC-SHA-256 (RFC 2104) from copies of them, without keying
  // a MAC context anew for each of the two or three references of every pushed event.
  crypto::Sha256Hasher inner_;
  crypto::Sha256Hasher outer_;
};

// NewPseudonymizer returns the pseudonymiser over `salt`.
std::shared_ptr<const Pseudonymizer> NewPseudonymizer(crypto::Bytes salt);

// sanitizeRuleID returns the rule id to send: a rule id of at least 6 characters that begins with
// "grant:" becomes "grant:" followed by the "agent-" reference of the rest (the principal the
// least-privilege grant names, so it reads as that principal's principal_ref); any other rule id
// is returned unchanged.
std::string sanitizeRuleID(std::string_view rule_id, const Pseudonymizer& p);

// CloudEvent is the reduced, pseudonymised telemetry record. principal_ref and target_ref are
// always written ("" when the event has none); the keys marked kOmitEmpty are left out when the
// value is "", an empty list, zero or false.
struct CloudEvent {
  std::string EventID;
  std::string SchemaVersion;
  base::Time Timestamp;
  std::string PrincipalRef;
  std::string TargetRef;
  std::string ActionType;
  json::List<std::string> DataClasses;
  std::string Decision;
  std::string WouldBe;
  std::string RuleID;
  std::int64_t PolicyVersion = 0;
  json::List<std::string> OWASP;
  std::int64_t RedactionCount = 0;
  double LatencyMS = 0;
  bool FailClosed = false;
  std::string Mode;
  double InjectionScore = 0;
  json::List<std::string> InjectionTags;
  bool TrifectaArmed = false;
  json::List<std::string> TrifectaLegs;

  bool operator==(const CloudEvent&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("event_id", &CloudEvent::EventID),
        Field("schema_version", &CloudEvent::SchemaVersion),
        Field("timestamp", &CloudEvent::Timestamp),
        Field("principal_ref", &CloudEvent::PrincipalRef),
        Field("target_ref", &CloudEvent::TargetRef),
        Field("action_type", &CloudEvent::ActionType),
        Field("data_classes", &CloudEvent::DataClasses, kOmitEmpty),
        Field("decision", &CloudEvent::Decision),
        Field("would_be", &CloudEvent::WouldBe, kOmitEmpty),
        Field("rule_id", &CloudEvent::RuleID, kOmitEmpty),
        Field("policy_version", &CloudEvent::PolicyVersion, kOmitEmpty),
        Field("owasp", &CloudEvent::OWASP, kOmitEmpty),
        Field("redaction_count", &CloudEvent::RedactionCount, kOmitEmpty),
        Field("latency_ms", &CloudEvent::LatencyMS, kOmitEmpty),
        Field("fail_closed", &CloudEvent::FailClosed, kOmitEmpty),
        Field("mode", &CloudEvent::Mode, kOmitEmpty),
        Field("injection_score", &CloudEvent::InjectionScore, kOmitEmpty),
        Field("injection_tags", &CloudEvent::InjectionTags, kOmitEmpty),
        Field("trifecta_armed", &CloudEvent::TrifectaArmed, kOmitEmpty),
        Field("trifecta_legs", &CloudEvent::TrifectaLegs, kOmitEmpty),
    };
  }
};

// Project reduces `e` to what may leave the node: principal and target as references, a grant
// rule id pseudonymised, the redactions as their summed count, and nothing of the members
// CloudEvent lacks. Never fails; `e` is not changed.
CloudEvent Project(const events::Event& e, const Pseudonymizer& p);

// MarshalTelemetry is the telemetry body for `events`: the JSON array of the projections of those
// whose action type is not "policy_change", in order; "" when none is left. Fails only on a value
// JSON cannot carry (a non-finite number, a year outside 0-9999).
base::Result<std::string> MarshalTelemetry(const std::vector<events::Event>& events,
                                           const Pseudonymizer& p);

}  // namespace korvane::cloud

#endif  // KORVANE_CLOUD_PSEUDONYMIZE_H_
