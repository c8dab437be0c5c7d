// e2e_fixture: what the Node.js end-to-end test needs done outside the node's own interfaces.
//
//   e2e_fixture vault-add STORE KEY NAME=VALUE...
//     registers each secret in the vault at STORE with the key file KEY (both created when
//     missing), as the operator's cloak tool would before the node starts.
//   e2e_fixture audit LOG KEY
//     replays the audit log LOG strictly and verifies LOG.checkpoints.jsonl against the public half
//     of the signing key file KEY; prints {"events":N,"checkpoints":C,"covered":M,"ok":true|false}
//     (M: the event count of the last checkpoint) and exits 0 when the replay succeeded and every
//     checkpoint verified.
#include <cstdio>
#include <memory>
#include <string>

#include "cloaking/vault.h"
#include "harness.h"

namespace {

using namespace korvane;

int Fail(const std::string& what) {
  std::fprintf(stderr, "e2e_fixture: %s\n", what.c_str());
  return 1;
}

int VaultAdd(int argc, char** argv) {
  if (argc < 5) return Fail("usage: e2e_fixture vault-add STORE KEY NAME=VALUE...");
  base::Result<std::unique_ptr<cloaking::Vault>> vault = cloaking::Vault::Open(argv[2], argv[3]);
  if (!vault) return Fail(vault.error().message());
  for (int i = 4; i < argc; ++i) {
    std::string pair = argv[i];
    std::size_t eq = pair.find('=');
    if (eq == std::string::npos) return Fail("want NAME=VALUE, got " + pair);
    base::Status added = (*vault)->Add(pair.substr(0, eq), pair.substr(eq + 1));
    if (!added) return Fail(added.error().message());
  }
  return 0;
}

int Audit(int argc, char** argv) {
  if (argc != 4) return Fail("usage: e2e_fixture audit LOG KEY");
  base::Result<e2e::AuditCheck> check = e2e::CheckAudit(argv[2], argv[3]);
  if (!check) return Fail(check.error().message());
  std::printf("{\"events\":%zu,\"checkpoints\":%lld,\"covered\":%lld,\"ok\":%s}\n",
              check->events.size(), static_cast<long long>(check->report.checkpoint_count),
              static_cast<long long>(check->latest_checkpoint_count),
              check->report.ok ? "true" : "false");
  if (!check->report.ok) return Fail("checkpoints not verified: " + check->report.latest_status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "vault-add") return VaultAdd(argc, argv);
  if (mode == "audit") return Audit(argc, argv);
  return Fail("usage: e2e_fixture vault-add|audit ...");
}
