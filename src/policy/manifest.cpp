/*
 * Builds the canonical bytes of a manifest, checks its Ed25519 signature over them and answers
 * tool calls from the manifests that passed. AddManifest verifies first and then installs under
 * the exclusive lock, so what the maps hold has a valid signature. AuthorizeToolCall takes a
 * reference under the shared lock and decides without it: first the tool name, then the
 * destinations for each sensitive-data class of the call. Both maps use the same tenant and agent
 * key and are filled and erased together.
 */
#include "policy/manifest.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "json/writer.h"
#include "policy/glob.h"

namespace korvane::policy {
namespace {

// The agent key joins the two ids with one NUL byte; AddManifest refuses ids that hold one, so
// two different pairs never share a key.
std::string AgentKey(std::string_view tenant_id, std::string_view agent_id) {
  std::string key;
  key.reserve(tenant_id.size() + 1 + agent_id.size());
  key.append(tenant_id);
  // Without a separator the pairs ("ab", "c") and ("a", "bc") would both give "abc" and one agent
  // would get the other's manifest.
  key.push_back('\0');
  key.append(agent_id);
  return key;
}

// Works on a copy, so the caller's manifest keeps its own order. Byte order does not depend on the
// locale, which signer and verifier need in order to agree: "B" sorts before "a".
std::vector<std::string> Sorted(const std::vector<std::string>& items) {
  std::vector<std::string> out = items;
  std::sort(out.begin(), out.end());  // std::string compares by bytes (char_traits<char>)
  return out;
}

// An empty list is written as null, whether it was absent or set to [].
void WriteSortedOrNull(json::Writer& w, const std::vector<std::string>& items) {
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : Sorted(items)) w.String(s);
  w.EndArray();
}

ManifestDecision Refuse(std::string reason) { return ManifestDecision{false, std::move(reason)}; }

ManifestDecision DecideTool(const PolicyManifest& m, std::string_view tool) {
  // Tested before the list, so an empty name is refused even if the manifest were to list an empty
  // entry.
  if (tool.empty()) return Refuse("tool: missing name argument");
  for (const std::string& allowed : m.tools) {
    if (allowed == tool) return ManifestDecision{true, ""};
  }
  return Refuse("tool " + base::Quote(tool) + " not in manifest allowlist");
}

ManifestDecision DecideDataEgress(std::string_view data_class,
                                  const std::vector<std::string>& globs,
                                  const std::vector<std::vector<std::string>>& groups) {
  // Compared as text, not matched as a glob: as a pattern, "*" would not cover a destination that
  // holds a slash. It also has to come before the empty check, since it permits calls with no
  // known destination.
  if (std::find(globs.begin(), globs.end(), "*") != globs.end()) return ManifestDecision{true, ""};
  if (groups.empty()) {
    return Refuse("data egress: class " + base::Quote(data_class) +
                  " has no verifiable destination (fail closed)");
  }
  for (const std::vector<std::string>& group : groups) {
    // any_of is false for an empty group, so a recipient without candidates is refused.
    bool covered = std::any_of(group.begin(), group.end(), [&](const std::string& dest) {
      // An empty destination identifies nobody, yet a glob such as "" would match it, so it is
      // never counted as covered.
      return !dest.empty() && AnyGlob(globs, dest);
    });
    if (!covered) {
      return Refuse("data egress: class " + base::Quote(data_class) +
                    " not permitted to a requested destination");
    }
  }
  return ManifestDecision{true, ""};
}

}  // namespace

base::Result<std::string> SigningBytes(const PolicyManifest& m) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();

  w.Key("agent_id");
  w.String(m.agent_id);

  std::vector<Approval> approvals = m.approvals;
  std::sort(approvals.begin(), approvals.end(), [](const Approval& a, const Approval& b) {
    // std::tie compares op first and then the threshold as a number, so ("pay", 5) comes before
    // ("pay", 10). Two approvals that tie are identical, so the unstable sort cannot change the
    // bytes.
    return std::tie(a.op, a.threshold) < std::tie(b.op, b.threshold);
  });
  w.Key("approvals");
  w.BeginArray();
  for (const Approval& a : approvals) {
    w.BeginObject();
    w.Key("op");
    w.String(a.op);
    w.Key("threshold");
    w.Int(a.threshold);
    w.EndObject();
  }
  w.EndArray();

  // An absent budget leaves the key out, so it signs differently from a budget with cap 0.
  if (m.budget) {
    w.Key("budget");
    w.BeginObject();
    w.Key("cap");
    w.Int(m.budget->cap);
    w.Key("currency");
    w.String(m.budget->currency);
    w.EndObject();
  }

  // Written even when unset: no data rules and an empty map both sign as {}, and both restrict
  // nothing in AuthorizeToolCall.
  w.Key("data");
  w.BeginObject();
  if (m.data) {
    for (const auto& [data_class, destinations] : *m.data) {  // std::map: keys in byte order
      w.Key(data_class);
      WriteSortedOrNull(w, destinations.items());
    }
  }
  w.EndObject();

  w.Key("issued_at");
  w.Int(m.issued_at);

  w.Key("tenant_id");
  w.String(m.tenant_id);

  w.Key("tools");
  WriteSortedOrNull(w, m.tools.items());

  w.EndObject();
  return out;
}

bool VerifyManifest(crypto::ByteView public_key, const PolicyManifest& m) {
  if (m.signature.empty()) return false;
  base::Result<crypto::Bytes> signature = crypto::HexDecode(m.signature);
  if (!signature) return false;
  base::Result<std::string> message = SigningBytes(m);
  if (!message) return false;
  return crypto::Ed25519Verify(public_key, *message, *signature);
}

ManifestPolicy::ManifestPolicy(const crypto::Ed25519PublicKeyBytes& verify_key)
    : verify_key_(verify_key) {}

base::Status ManifestPolicy::AddManifest(const PolicyManifest& m) {
  if (m.agent_id.find('\0') != std::string::npos || m.tenant_id.find('\0') != std::string::npos) {
    return base::Fail(base::Sprintf(
        "manifest_policy: agent %q in tenant %q: ids must not hold a NUL byte", m.agent_id,
        m.tenant_id));
  }
  // Verification is the expensive part and needs no shared state: done before taking the lock.
  if (!VerifyManifest(verify_key_, m)) {
    return base::Fail(base::Sprintf("manifest_policy: invalid signature for agent %q in tenant %q",
                                    m.agent_id, m.tenant_id));
  }
  // The copy is made before locking too, and it keeps the held manifest independent of later
  // changes to the caller's object.
  auto installed = std::make_shared<const PolicyManifest>(m);
  std::string key = AgentKey(m.tenant_id, m.agent_id);

  std::unique_lock lock(mu_);
  auto held = manifests_.find(key);
  // Look-up, comparison and insertion share one exclusive lock. Otherwise two concurrent calls
  // could both pass against the old stamp and the older manifest could be installed last. With 100
  // held, 100 and 99 are refused and 101 is accepted.
  if (held != manifests_.end() && held->second->issued_at >= m.issued_at) {
    return base::Fail(base::Sprintf(
        "manifest_policy: stale manifest for agent %q (issued_at %d <= current %d); refusing "
        "downgrade/replay",
        m.agent_id, m.issued_at, held->second->issued_at));
  }
  // The key is copied here because the next line still needs it and may move from it.
  manifests_.insert_or_assign(key, std::move(installed));
  if (!states_.contains(key)) states_.emplace(std::move(key), std::make_shared<PolicyState>());
  return {};
}

void ManifestPolicy::RemoveManifest(std::string_view tenant_id, std::string_view agent_id) {
  std::string key = AgentKey(tenant_id, agent_id);
  // Locals are destroyed in reverse order, so declaring this before the lock is what delays the
  // release; swapping the two lines would free the manifest with the lock held.
  std::shared_ptr<const PolicyManifest> dropped;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = manifests_.find(key);
  if (it != manifests_.end()) {
    dropped = std::move(it->second);
    manifests_.erase(it);
  }
  // Erasing a missing key does nothing, so unknown agents need no special case.
  states_.erase(key);
}

ManifestDecision ManifestPolicy::AuthorizeToolCall(std::string_view tenant_id,
                                                   std::string_view agent_id,
                                                   const ToolCallContext& call) const {
  std::string key = AgentKey(tenant_id, agent_id);
  std::shared_ptr<const PolicyManifest> manifest;
  bool has_state = false;
  {
    std::shared_lock lock(mu_);
    auto it = manifests_.find(key);
    // Copying the shared_ptr keeps this manifest alive after the lock is released, even if it is
    // replaced or removed during the decision.
    if (it != manifests_.end()) manifest = it->second;
    has_state = states_.contains(key);
  }
  if (!manifest || !has_state) {
    return Refuse("no manifest registered for agent " + std::string(agent_id));
  }

  ManifestDecision tool = DecideTool(*manifest, call.tool);
  if (!tool.allowed) return tool;

  if (manifest->data) {
    // The first refused class ends the check and supplies the reason, so the order of the call's
    // classes decides which refusal is reported.
    for (const std::string& data_class : call.data_classes) {
      auto rule = manifest->data->find(data_class);
      if (rule == manifest->data->end()) continue;  // classes the manifest does not list pass
      ManifestDecision egress =
          DecideDataEgress(data_class, rule->second.items(), call.destination_groups);
      if (!egress.allowed) return egress;
    }
  }
  return ManifestDecision{true, ""};
}

std::shared_ptr<ManifestPolicy> NewManifestPolicy(const crypto::Ed25519PublicKeyBytes& verify_key) {
  return std::make_shared<ManifestPolicy>(verify_key);
}

}  // namespace korvane::policy
