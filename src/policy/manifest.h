// Package policy: the policy language, its validation, least-privilege grants and the engine.
//
// manifest.h: signed per-agent manifests. The tenant's operator holds an Ed25519 private key and
// signs, for each agent, the tools it may call and the destinations each sensitive-data class may
// go to; the node holds only the public key, verifies manifests and keeps the verified ones in a
// `ManifestPolicy` that answers every tool call of an agent, independently of the policy engine.
#ifndef KORVANE_POLICY_MANIFEST_H_
#define KORVANE_POLICY_MANIFEST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "json/record.h"

namespace korvane::policy {

// A spending cap. Stored and signed with its manifest; nothing enforces it: no spend surface is
// intercepted, so no decision of the node reads it.
struct Budget {
  std::int64_t cap = 0;
  std::string currency;

  bool operator==(const Budget&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("cap", &Budget::cap),
                      json::Field("currency", &Budget::currency)};
  }
};

// An approval threshold. Stored and signed with its manifest; nothing enforces it: no approval
// flow consults it, and no decision of the node reads it.
struct Approval {
  std::string op;
  std::int64_t threshold = 0;

  bool operator==(const Approval&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("op", &Approval::op),
                      json::Field("threshold", &Approval::threshold)};
  }
};

// Data class name -> the destination globs data of that class may go to ("*" allows every
// destination).
using DataRules = std::map<std::string, json::List<std::string>>;

// One manifest, in the JSON form it is stored and exchanged in. `tools` and `data` are always
// written (null when absent); `budget` is left out when absent, `approvals` and `signature` when
// empty. Decoding ignores keys the record does not define.
struct PolicyManifest {
  std::string agent_id;
  std::string tenant_id;
  json::List<std::string> tools;   // tool names, compared exactly
  std::optional<DataRules> data;   // unset is written as null, an empty map as {}
  std::optional<Budget> budget;    // not enforced, see Budget
  std::vector<Approval> approvals; // not enforced, see Approval
  std::int64_t issued_at = 0;      // a replacement must carry a larger stamp
  std::string signature;           // hex Ed25519 signature over SigningBytes

  bool operator==(const PolicyManifest&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("agent_id", &PolicyManifest::agent_id),
                      json::Field("tenant_id", &PolicyManifest::tenant_id),
                      json::Field("tools", &PolicyManifest::tools),
                      json::Field("data", &PolicyManifest::data),
                      json::Field("budget", &PolicyManifest::budget, json::kOmitEmpty),
                      json::Field("approvals", &PolicyManifest::approvals, json::kOmitEmpty),
                      json::Field("issued_at", &PolicyManifest::issued_at),
                      json::Field("signature", &PolicyManifest::signature, json::kOmitEmpty)};
  }
};

// SigningBytes returns the canonical bytes an operator signs for `m`: compact JSON of one object
// with the keys agent_id, approvals (sorted by op, then threshold), budget (only when present),
// data (classes in byte order, each destination list sorted, an empty list as null), issued_at,
// tenant_id and tools (sorted, null when empty). Lists are sorted, so reordering a manifest's
// lists keeps its signature; duplicates are kept. The signature itself is not covered. Strings use
// the node's JSON escapes (<, >, & as \u003c, \u003e, \u0026; each invalid UTF-8 byte as \ufffd).
// Does not fail for any manifest; the error is part of the contract for callers that verify.
base::Result<std::string> SigningBytes(const PolicyManifest& m);

// VerifyManifest reports whether `m.signature` (hex, either case) is a valid plain Ed25519
// signature by `public_key` over SigningBytes(m). False for an empty or non-hex signature, one
// that is not 64 bytes, and a key that is not 32 bytes.
bool VerifyManifest(crypto::ByteView public_key, const PolicyManifest& m);

// The question put to AuthorizeToolCall for one tool call.
struct ToolCallContext {
  std::string tool;
  // One list per recipient of the call, holding the candidate destinations found for it.
  std::vector<std::vector<std::string>> destination_groups;
  // Sensitive-data classes found in the call.
  std::vector<std::string> data_classes;
};

// The answer of AuthorizeToolCall; `reason` is empty when allowed.
struct ManifestDecision {
  bool allowed = false;
  std::string reason;

  bool operator==(const ManifestDecision&) const = default;
};

// ManifestPolicy holds the verified manifests of agents, keyed by tenant and agent, and answers
// tool calls against them. It is edited in place (the control API adds and removes manifests while
// requests read it): every operation is safe to call from many threads at once; checks share a
// read lock held only for their look-up.
class ManifestPolicy {
 public:
  explicit ManifestPolicy(const crypto::Ed25519PublicKeyBytes& verify_key);
  ManifestPolicy(const ManifestPolicy&) = delete;
  ManifestPolicy& operator=(const ManifestPolicy&) = delete;

  // AddManifest verifies `m` with the policy's key and installs it for its own tenant and agent,
  // replacing an older one. Fails, changing nothing, with
  //   "manifest_policy: agent %q in tenant %q: ids must not hold a NUL byte",
  //   "manifest_policy: invalid signature for agent %q in tenant %q", or
  //   "manifest_policy: stale manifest for agent %q (issued_at %d <= current %d); refusing
  //    downgrade/replay" when the held manifest's stamp is equal (a replay) or larger.
  base::Status AddManifest(const PolicyManifest& m);

  // RemoveManifest drops the agent's manifest; afterwards any validly signed manifest for the agent
  // is accepted again, whatever its stamp. Removing an agent that has none does nothing.
  void RemoveManifest(std::string_view tenant_id, std::string_view agent_id);

  // AuthorizeToolCall decides one tool call of an agent: refused when the agent has no manifest,
  // when the tool is empty or not listed, or when a data class found in the call is listed in the
  // manifest and some recipient has no destination matching that class's globs (no recipient at
  // all counts as unverifiable unless the class allows "*"). Classes the manifest does not list
  // are not restricted. Never fails: every doubt ends in a refusal.
  ManifestDecision AuthorizeToolCall(std::string_view tenant_id, std::string_view agent_id,
                                     const ToolCallContext& call) const;

 private:
  // Per-agent bookkeeping for spend and granted approvals, created with an agent's first manifest,
  // kept across replacements and dropped on removal. Nothing reads or changes its content, since
  // budgets and approvals are not enforced.
  struct PolicyState {
    std::mutex mu;
    std::map<std::string, std::int64_t> spent;  // by currency
    std::set<std::string> approvals_granted;
  };

  const crypto::Ed25519PublicKeyBytes verify_key_;
  mutable std::shared_mutex mu_;
  // Keyed by tenant id, NUL, agent id. A held manifest is never changed in place, so a check that
  // took a reference keeps a consistent manifest while it is replaced.
  std::unordered_map<std::string, std::shared_ptr<const PolicyManifest>> manifests_;
  std::unordered_map<std::string, std::shared_ptr<PolicyState>> states_;
};

// NewManifestPolicy returns an empty manifest policy that verifies with `verify_key`.
std::shared_ptr<ManifestPolicy> NewManifestPolicy(const crypto::Ed25519PublicKeyBytes& verify_key);

}  // namespace korvane::policy

#endif  // KORVANE_POLICY_MANIFEST_H_
