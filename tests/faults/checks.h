// checks.h: what every fault case checks at its start and at its end: that the node serves on
// each of its listeners, and that its audit log, after one more start (whose boot checkpoint
// covers everything written before it) and an orderly stop, replays strictly, its checkpoints
// verify, `quellor audit verify` agrees and it holds the events the case expects.
#ifndef KORVANE_TESTS_FAULTS_CHECKS_H_
#define KORVANE_TESTS_FAULTS_CHECKS_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "faults.h"

namespace korvane::e2e {

// Serving waits until the data plane listens (it starts after the admin server that answers
// /readyz) and, when the node runs one, the forward proxy.
inline ::testing::AssertionResult Serving(Daemon& d) {
  ::testing::AssertionResult data = HasLine(
      d, LogLine("quellor listening on " + RegexQuote(d.listen()) + " .*"), "data plane listening");
  if (!data || d.proxy_listen().empty()) return data;
  return HasLine(d, LogLine("korvane: forward proxy on " + RegexQuote(d.proxy_listen()) + " .*"),
                 "forward proxy listening");
}

// StartProxyNode starts a node in `home` under `policy` (written to the home's policy.yaml) with
// its forward proxy on, loopback upstreams allowed unless `allow_internal` is false, and `extra`
// flags, and waits until it serves. `options` are the node's, for starting it again.
inline std::unique_ptr<Daemon> StartProxyNode(const TempDir& home, std::string_view policy,
                                              DaemonOptions& options,
                                              std::vector<std::string> extra = {},
                                              bool allow_internal = true) {
  if (!WriteText(home.File("policy.yaml"), policy)) {
    ADD_FAILURE() << "cannot write " << home.File("policy.yaml");
    return nullptr;
  }
  options = DaemonOptions{};
  options.home = home.path();
  options.proxy = true;
  options.args = {"-policy", home.File("policy.yaml")};
  if (allow_internal) options.args.push_back("-allow-internal-egress");
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  std::unique_ptr<Daemon> d = MustStartReady(options);
  if (d && !Serving(*d)) return nullptr;
  return d;
}

// ProxyAuthorization is the Proxy-Authorization field, line end included, with which an agent
// holding `token` names its session `session` to the forward proxy.
inline std::string ProxyAuthorization(std::string_view session, std::string_view token) {
  return "Proxy-Authorization: Basic " +
         base::kBase64Std.EncodeToString(std::string(session) + ":" + std::string(token)) + "\r\n";
}

// VerifiedAudit restarts the node of `options` once, stops it, checks its audit log and gives
// its events (std::nullopt after a reported failure).
inline std::optional<std::vector<events::Event>> VerifiedAudit(const DaemonOptions& options) {
  {
    std::unique_ptr<Daemon> d = MustStartReady(options);
    if (!d) return std::nullopt;
    EXPECT_TRUE(Serving(*d));
    StopCleanly(*d);
  }
  const std::string home = options.home;
  base::Result<AuditCheck> audit =
      CheckAudit(home + "/events.jsonl", home + "/korvane-audit.key");
  if (!audit) {
    ADD_FAILURE() << audit.error().message();
    return std::nullopt;
  }
  EXPECT_TRUE(audit->report.ok) << audit->report.latest_status;
  EXPECT_EQ(audit->latest_checkpoint_count, static_cast<std::int64_t>(audit->events.size()));
  SpawnOptions verify;
  verify.args = {"audit", "verify"};
  verify.env = {{"KORVANE_HOME", home}};
  base::Result<RunResult> run = e2e::Run(QuellorBinary(), verify, 120s);
  if (!run) {
    ADD_FAILURE() << run.error().message();
    return std::nullopt;
  }
  EXPECT_TRUE(run->status.Is(0)) << run->out << run->err;
  EXPECT_NE(run->out.find("chain intact"), std::string::npos) << run->out;
  return std::move(audit->events);
}

// MissingFrom lists the ids of `wanted` that no event of `events` has.
inline std::string MissingFrom(const std::vector<events::Event>& events,
                               const std::set<std::string>& wanted) {
  std::set<std::string> logged;
  for (const events::Event& ev : events) logged.insert(ev.event_id);
  std::vector<std::string> missing;
  for (const std::string& id : wanted) {
    if (!logged.contains(id)) missing.push_back(id);
  }
  return base::Join(missing, ", ");
}

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_FAULTS_CHECKS_H_
