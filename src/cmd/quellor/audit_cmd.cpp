/*
 * Checks an audit log in two stages and reports as it goes: first the hash chain through the whole
 * log, then the signed checkpoints stored beside it. The shorter overload supplies the real
 * environment and hands over to the longer one, which resolves the paths, replays the log, loads
 * the key and prints a line for each checkpoint result. The stages run in that order, and a
 * failure returns before the next one starts.
 */
#include "cmd/quellor/audit_cmd.h"

#include <string_view>

#include "auditlog/checkpoint.h"
#include "auditlog/hash_chain.h"
#include "base/format.h"
#include "cmd/quellor/flags.h"
#include "crypto/bytes.h"

namespace korvane::cmd {

namespace {

// statusMark is the column that lets a reader spot the failing checkpoints.
std::string_view statusMark(std::string_view status) {
  return status == auditlog::kStatusVerified ? "OK" : "FAIL";
}

}  // namespace

base::Status runAuditVerify(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) {
  return runAuditVerify(args, RealEnviron(), out, err);
}

base::Status runAuditVerify(const std::vector<std::string>& args, const Environ& vars,
                            std::ostream& out, std::ostream& err) {
  const std::string state = korvaneStateDir(vars);
  FlagSet fs("audit verify", ErrorHandling::kContinueOnError);
  fs.SetOutput([&err](std::string_view text) { err << text; });
  std::string log_path, key_path;
  // The default comes from the environment variable, or from the state directory without it; a
  // flag in `args` overrides both.
  fs.String(&log_path, "event-log", env(vars, "KORVANE_EVENT_LOG", joinPath(state, "events.jsonl")),
            "path to the JSONL event log to verify");
  fs.String(&key_path, "audit-signing-key",
            env(vars, "KORVANE_AUDIT_SIGNING_KEY", joinPath(state, "korvane-audit.key")),
            "path to the Ed25519 signing key (its PUBLIC half verifies checkpoints; the private key "
            "never leaves this file)");
  base::Status parsed = fs.Parse(args);
  err.flush();
  if (!parsed) return parsed;

  // Flushed before the replay, so the reader sees which file is being read while a long log is
  // worked through.
  out << base::Sprintf("verifying hash chain: %s\n", log_path);
  out.flush();
  // Only the success or failure of the replay matters here; the events it returns are not used
  // afterwards.
  base::Result<std::vector<events::Event>> replayed = auditlog::ReplayForRebuild(log_path);
  if (!replayed) {
    return base::Fail(base::Wrap(
        "HASH CHAIN BROKEN \xE2\x80\x94 the log shows signs of tampering: ", replayed.error()));
  }
  out << "  chain intact: every record connects to the one before it\n";
  out.flush();

  base::Result<crypto::Ed25519PrivateKey> key = auditlog::LoadSigningKey(key_path);
  if (!key) return base::Fail(base::Wrap("signing key: ", key.error()));
  // The suffix goes on the full log path, so events.jsonl is paired with
  // events.jsonl.checkpoints.jsonl in the same directory.
  const std::string checkpoint_path = log_path + ".checkpoints.jsonl";
  base::Result<auditlog::VerificationReport> report = auditlog::VerifyCheckpoints(
      log_path, checkpoint_path, key->PublicKey());
  if (!report) return base::Fail(base::Wrap("checkpoint verification: ", report.error()));

  out << base::Sprintf("verifying %d signed checkpoint(s): %s\n", report->checkpoint_count,
                       checkpoint_path);
  for (const auditlog::CheckpointVerification& v : report->results) {
    out << base::Sprintf("  %-8s checkpoint=%s event_count=%d status=%s\n", statusMark(v.status),
                         v.checkpoint_id, v.event_count, v.status);
  }
  // Records behind the last checkpoint carry no signature: nothing shows that the log was not
  // cut back to it, so the count is always told, also when every checkpoint verified.
  out << base::Sprintf("  %d event(s) after the last verified checkpoint, not yet covered by a "
                       "signature\n",
                       report->uncovered_events);
  out.flush();
  // Tested only after the checkpoint lines and the uncovered count are out, so a failed run still
  // shows which checkpoints failed.
  if (!report->ok) {
    return base::Fail(base::Sprintf("checkpoint verification FAILED (latest status: %s)",
                                    report->latest_status));
  }
  out << "OK: chain intact, all checkpoints verified\n";
  return {};
}

}  // namespace korvane::cmd
