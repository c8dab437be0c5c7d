#include "cloud/pseudonymize.h"

#include <array>
#include <cstdint>

namespace korvane::cloud {
namespace {

constexpr std::string_view kGrantPrefix = "grant:";
// A reference keeps the first 10 hexadecimal digits: 5 bytes of the MAC.
constexpr std::size_t kRefBytes = 5;

}  // namespace

Pseudonymizer::Pseudonymizer(crypto::Bytes salt) {
  // RFC 2104: a key longer than the hash's block is hashed first; then it is padded with zeros to
  // one block and XORed with the inner and the outer pad.
  constexpr std::size_t kBlock = 64;
  if (salt.size() > kBlock) {
    const crypto::Sha256Digest digest = crypto::Sha256(salt);
    salt.assign(digest.begin(), digest.end());
  }
  std::array<std::uint8_t, kBlock> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t k = i < salt.size() ? salt[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  inner_.Update(ipad);
  outer_.Update(opad);
}

std::string Pseudonymizer::ref(std::string_view prefix, std::string_view value) const {
  if (value.empty()) return {};
  crypto::Sha256Hasher inner = inner_;
  inner.Update(value);
  crypto::Sha256Hasher outer = outer_;
  outer.Update(inner.Final());
  const crypto::Sha256Digest mac = outer.Final();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(prefix.size() + 2 * kRefBytes);
  out.append(prefix);
  for (std::size_t i = 0; i < kRefBytes; ++i) {
    out.push_back(kDigits[mac[i] >> 4]);
    out.push_back(kDigits[mac[i] & 0xf]);
  }
  return out;
}

std::shared_ptr<const Pseudonymizer> NewPseudonymizer(crypto::Bytes salt) {
  return std::make_shared<const Pseudonymizer>(std::move(salt));
}

std::string sanitizeRuleID(std::string_view rule_id, const Pseudonymizer& p) {
  if (!rule_id.starts_with(kGrantPrefix)) return std::string(rule_id);
  std::string out(kGrantPrefix);
  out += p.ref(kPrincipalRefPrefix, rule_id.substr(kGrantPrefix.size()));
  return out;
}

CloudEvent Project(const events::Event& e, const Pseudonymizer& p) {
  CloudEvent c;
  c.EventID = e.event_id;
  c.SchemaVersion = e.schema_version;
  c.Timestamp = e.timestamp;
  c.PrincipalRef = p.ref(kPrincipalRefPrefix, e.principal);
  c.TargetRef = p.ref(kTargetRefPrefix, e.target);
  c.ActionType = e.action_type;
  c.DataClasses = e.data_classes;
  c.Decision = e.decision;
  c.WouldBe = e.would_be;
  c.RuleID = sanitizeRuleID(e.rule_id, p);
  c.PolicyVersion = e.policy_version;
  c.OWASP = e.owasp_categories;
  for (const events::Redaction& r : e.redactions) c.RedactionCount += r.count;
  c.LatencyMS = e.latency_ms;
  c.FailClosed = e.fail_closed;
  c.Mode = e.mode;
  c.InjectionScore = e.injection_score;
  c.InjectionTags = e.injection_tags;
  c.TrifectaArmed = e.trifecta_armed;
  c.TrifectaLegs = e.trifecta_legs;
  return c;
}

base::Result<std::string> MarshalTelemetry(const std::vector<events::Event>& events,
                                           const Pseudonymizer& p) {
  std::vector<CloudEvent> batch;
  batch.reserve(events.size());
  for (const events::Event& e : events) {
    // Operator change events never leave the node.
    if (e.action_type == events::kActionPolicyChange) continue;
    batch.push_back(Project(e, p));
  }
  if (batch.empty()) return std::string();
  std::string body;
  // Room for a typical projected event up front: growing a body of a full ring step by step costs
  // more than writing it.
  body.reserve(batch.size() * 384);
  if (base::Status st = json::MarshalTo(body, batch); !st) return base::Fail(st.error());
  return body;
}

}  // namespace korvane::cloud
