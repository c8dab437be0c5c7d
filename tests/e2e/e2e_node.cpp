// e2e_node: the data plane built from its real components and served on loopback, for the
// end-to-end tests until the node program serves it itself.
//
//   e2e_node serve --home DIR --policy FILE --agent-token T --approver-token A
//            [--model-upstream URL] [--mcp-upstream URL] [--memory-upstream URL]
//            [--model-connection PROVIDER,BASE_URL,KEY] [--secret NAME=VALUE]...
//     builds a token authenticator, the policy engine from FILE, the hash-chained audit log
//     DIR/audit.jsonl with a signed checkpoint at start and at exit (key DIR/audit.key), the vault
//     (DIR/vault.json, DIR/vault.key), a canary store, an in-memory taint tracker (every detector
//     is on) and an escalation manager whose approver routes are served on a second listener;
//     prints
//     "ready <data-plane port> <approver port>" and runs until its standard input closes.
//   e2e_node verify --home DIR
//     replays DIR/audit.jsonl strictly and verifies its checkpoints; prints the event count and
//     exits 0 when both pass.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "auditlog/checkpoint.h"
#include "auditlog/hash_chain.h"
#include "auth/auth.h"
#include "canary/canary.h"
#include "base/time.h"
#include "cloaking/vault.h"
#include "escalation/escalation.h"
#include "events/sink.h"
#include "net/client.h"
#include "net/executor.h"
#include "net/router.h"
#include "net/server.h"
#include "policy/engine.h"
#include "policy/policy.h"
#include "quellor/quellor.h"
#include "trifecta/mem_store.h"
#include "trifecta/trifecta.h"

namespace {

using namespace korvane;

struct Args {
  std::string mode;
  std::map<std::string, std::string> one;
  std::vector<std::string> secrets;
};

Args ParseArgs(int argc, char** argv) {
  Args a;
  if (argc > 1) a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--secret") {
      a.secrets.push_back(argv[i + 1]);
    } else {
      a.one[key] = argv[i + 1];
    }
  }
  return a;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "e2e_node: %s\n", what.c_str());
  return 1;
}

int Verify(const Args& a) {
  std::string home = a.one.count("--home") ? a.one.at("--home") : ".";
  std::string log = home + "/audit.jsonl";
  auto events = auditlog::ReplayForRebuild(log);
  if (!events) return Fail("replay: " + events.error().message());
  auto key = auditlog::LoadSigningKey(home + "/audit.key");
  if (!key) return Fail(key.error().message());
  auto report = auditlog::VerifyCheckpoints(log, log + ".checkpoints.jsonl", key->PublicKey());
  if (!report) return Fail("checkpoints: " + report.error().message());
  if (!report->ok || report->checkpoint_count < 2) {
    return Fail("checkpoints not verified: " + report->latest_status);
  }
  std::printf("ok %zu events, %lld checkpoints\n", events->size(),
              static_cast<long long>(report->checkpoint_count));
  return 0;
}

int Serve(const Args& a) {
  auto get = [&](const std::string& k) { return a.one.count(k) ? a.one.at(k) : std::string(); };
  std::string home = get("--home");
  if (home.empty()) return Fail("--home is required");

  std::ifstream policy_file(get("--policy"));
  std::stringstream yaml;
  yaml << policy_file.rdbuf();
  auto engine = policy::Parse(yaml.str());
  if (!engine) return Fail("policy: " + engine.error().message());

  std::string log = home + "/audit.jsonl";
  auto chain = auditlog::Open(log);
  if (!chain) return Fail("audit log: " + chain.error().message());
  std::shared_ptr<auditlog::HashChainSink> audit(std::move(*chain));
  auto signing = auditlog::LoadOrCreateSigningKey(home + "/audit.key");
  if (!signing) return Fail(signing.error().message());
  auto checkpoint = [&] {
    auditlog::Checkpoint c;
    base::Status st = auditlog::CreateSignedCheckpoint(*audit, log + ".checkpoints.jsonl",
                                                       *signing, "e2e", base::Now(), c);
    if (!st) std::fprintf(stderr, "e2e_node: checkpoint: %s\n", st.error().message().c_str());
  };
  checkpoint();
  auto sink = events::NewMultiSink({audit, events::NewRingSink(2000)});

  auto vault_or = cloaking::Vault::Open(home + "/vault.json", home + "/vault.key");
  if (!vault_or) return Fail(vault_or.error().message());
  std::shared_ptr<cloaking::Vault> vault(std::move(*vault_or));
  for (const std::string& s : a.secrets) {
    std::size_t eq = s.find('=');
    if (eq == std::string::npos) return Fail("--secret wants NAME=VALUE");
    if (auto st = vault->Add(s.substr(0, eq), s.substr(eq + 1)); !st) {
      return Fail("vault: " + st.error().message());
    }
  }

  trifecta::Config tc;
  tc.EgressTools = {"send_*", "http_*"};
  std::shared_ptr<trifecta::Tracker> tracker =
      trifecta::NewTracker(trifecta::NewMemStore({}), tc);
  auto manager = escalation::NewManager(base::Duration(30 * base::kSecond.Nanoseconds()));

  net::Executor executor(2);
  quellor::Config cfg;
  cfg.Engine = *engine;
  cfg.Sink = sink;
  cfg.Auth = auth::NewTokenAuthenticator({{get("--agent-token"), "e2e-agent"}});
  cfg.AuthUsesAuthorizationHeader = true;
  cfg.Trifecta = tracker;
  cfg.Canary = std::make_shared<canary::Store>();
  cfg.Cloak = vault;
  cfg.Escalator = manager;
  // Upstream calls run on the data plane's own I/O threads, not on a thread of their own.
  cfg.Client = std::make_shared<net::Client>(executor.Get(), net::UpstreamClientOptions());
  cfg.ModelUpstream = get("--model-upstream");
  cfg.MCPUpstream = get("--mcp-upstream");
  cfg.MemoryUpstream = get("--memory-upstream");
  auto q = quellor::Quellor::New(std::move(cfg));
  if (std::string conn = get("--model-connection"); !conn.empty()) {
    std::size_t c1 = conn.find(','), c2 = conn.rfind(',');
    if (c1 == std::string::npos || c1 == c2) return Fail("--model-connection wants P,URL,KEY");
    q->SetConnection(conn.substr(0, c1), conn.substr(c1 + 1, c2 - c1 - 1), conn.substr(c2 + 1));
  }

  net::Router admin;
  net::Handler approver =
      manager->AdminHandler(auth::NewTokenAuthenticator({{get("--approver-token"), "approver"}}));
  (void)admin.Handle("", "/escalations", approver);
  (void)admin.Handle("", "/escalations/", approver);

  net::Server data(executor.Get(), q->Handler());
  net::Server approvals(executor.Get(), admin.AsHandler());
  auto data_addr = data.Listen("127.0.0.1:0");
  auto admin_addr = approvals.Listen("127.0.0.1:0");
  if (!data_addr || !admin_addr) return Fail("listen failed");
  executor.Start();
  auto port = [](const std::string& addr) { return addr.substr(addr.rfind(':') + 1); };
  std::printf("ready %s %s\n", port(*data_addr).c_str(), port(*admin_addr).c_str());
  std::fflush(stdout);

  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  data.ShutdownAndWait(std::chrono::seconds(5));
  approvals.ShutdownAndWait(std::chrono::seconds(2));
  checkpoint();
  executor.Stop();
  executor.Join();
  base::Status closed = sink->Close();
  return closed ? 0 : Fail(closed.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  if (a.mode == "serve") return Serve(a);
  if (a.mode == "verify") return Verify(a);
  return Fail("usage: e2e_node serve|verify ...");
}
