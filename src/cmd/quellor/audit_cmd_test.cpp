/*
 * Runs the audit verification on real files in temporary directories and compares its output and
 * errors with expected text. The fixture supplies a fake environment, a writer that builds a log
 * with signed checkpoints, and a runner that captures both streams and the status. Some tests
 * damage the files or switch keys between runs to reach a particular failure.
 */
#include "cmd/quellor/audit_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "auditlog/checkpoint.h"
#include "auditlog/hash_chain.h"
#include "auditlog/testing_util.h"
#include "base/files.h"

namespace korvane::cmd {
namespace {

using auditlog::testing::Slurp;
using auditlog::testing::Spit;
using auditlog::testing::TestEvent;

class AuditCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { vars_["KORVANE_HOME"] = home_.path(); }

  struct Ran {
    base::Status status;
    std::string out, err;
    // A success gives a fixed text, so an unexpected success shows up as a readable mismatch
    // instead of an access to an error that is not there.
    std::string Error() const { return status ? "<success>" : status.error().message(); }
  };
  Ran Verify(const std::vector<std::string>& args) {
    std::map<std::string, std::string> vars = vars_;
    // The closure owns a copy of the map and answers nullopt for a name missing from it, as for an
    // unset variable, so a test controls each lookup made through it.
    Environ environ = [vars](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(std::string(key));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    std::ostringstream out, err;
    Ran r;
    r.status = runAuditVerify(args, environ, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Writes a log of `events` records with a signed checkpoint after each count in `marks`, signed
  // with the key at `key_path` (created when missing). Returns the checkpoint ids in order.
  std::vector<std::string> WriteLog(const std::string& log, const std::string& key_path, int events,
                                    const std::vector<int>& marks) {
    auto key = auditlog::LoadOrCreateSigningKey(key_path);
    EXPECT_TRUE(key) << key.error().message();
    auto sink = auditlog::Open(log);
    EXPECT_TRUE(sink) << sink.error().message();
    std::vector<std::string> ids;
    for (int i = 1; i <= events; ++i) {
      EXPECT_TRUE((*sink)->Emit(TestEvent("ev-" + std::to_string(i))));
      // The record is emitted before the marks are compared, so a mark of 3 signs a checkpoint
      // over three records. Ids follow the log's order, not that of `marks`: {3, 1} still yields
      // the checkpoint at 1 first. A mark outside 1..events matches nothing.
      for (int m : marks) {
        if (m != i) continue;
        auditlog::Checkpoint c;
        EXPECT_TRUE(auditlog::CreateSignedCheckpoint(**sink, log + ".checkpoints.jsonl", *key,
                                                     "test", base::Now(), c));
        ids.push_back(c.checkpoint_id);
      }
    }
    EXPECT_TRUE((*sink)->Close());
    return ids;
  }

  auditlog::testing::TempDir home_;
  std::map<std::string, std::string> vars_;
};

// A log file that does not exist replays as an empty, intact chain, so the run gets as far as the
// checkpoints and fails there. The last assertion holds the command to reading: verifying must not
// create the log.
TEST_F(AuditCmdTest, NothingButAKeyIsAnIntactChainWithoutCheckpoints) {
  const std::string log = home_.Join("events.jsonl");
  ASSERT_TRUE(auditlog::LoadOrCreateSigningKey(home_.Join("korvane-audit.key")));
  Ran r = Verify({});
  EXPECT_EQ(r.Error(), "checkpoint verification FAILED (latest status: missing)");
  EXPECT_EQ(r.out, "verifying hash chain: " + log +
                       "\n"
                       "  chain intact: every record connects to the one before it\n"
                       "verifying 0 signed checkpoint(s): " +
                       log + ".checkpoints.jsonl\n"
                       "  0 event(s) after the last verified checkpoint, not yet covered by a "
                       "signature\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(log));
}

// Neither log nor key exists here. The chain stage passes, then loading the key fails before any
// checkpoint line is printed. The key must stay absent: a freshly made one could not verify
// checkpoints signed earlier.
TEST_F(AuditCmdTest, AMissingKeyStopsBeforeTheCheckpointsAndIsNotCreated) {
  const std::string key = home_.Join("korvane-audit.key");
  Ran r = Verify({});
  EXPECT_EQ(r.Error().rfind("signing key: read signing key " + key + ": ", 0), 0u) << r.Error();
  EXPECT_EQ(r.out.find("checkpoint"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("chain intact"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(key));
}

// Checks one log of three records, with checkpoints at 1 and 3, in four states: intact, with a
// foreign key, cut short, and reordered. The later runs build on the files and variables set up by
// the earlier steps, so the order matters.
TEST_F(AuditCmdTest, ReportsEveryCheckpointInFileOrder) {
  // The files live outside the state directory, named by the variables the daemon reads too.
  auditlog::testing::TempDir elsewhere;
  const std::string log = elsewhere.Join("audit/log.jsonl");
  const std::string key = elsewhere.Join("audit.key");
  vars_["KORVANE_EVENT_LOG"] = log;
  vars_["KORVANE_AUDIT_SIGNING_KEY"] = key;
  const std::vector<std::string> ids = WriteLog(log, key, 3, {1, 3});
  ASSERT_EQ(ids.size(), 2u);

  Ran r = Verify({"positional", "words", "are", "ignored"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "verifying hash chain: " + log +
                       "\n"
                       "  chain intact: every record connects to the one before it\n"
                       "verifying 2 signed checkpoint(s): " +
                       log + ".checkpoints.jsonl\n" + "  OK       checkpoint=" + ids[0] +
                       " event_count=1 status=verified\n" + "  OK       checkpoint=" + ids[1] +
                       " event_count=3 status=verified\n" +
                       "  0 event(s) after the last verified checkpoint, not yet covered by a "
                       "signature\n"
                       "OK: chain intact, all checkpoints verified\n");

  // Another valid key: no signature verifies.
  const std::string other = elsewhere.Join("other.key");
  ASSERT_TRUE(auditlog::LoadOrCreateSigningKey(other));
  // The flag beats KORVANE_AUDIT_SIGNING_KEY, which still names the right key for the later runs
  // without the flag.
  r = Verify({"--audit-signing-key", other});
  EXPECT_EQ(r.Error(), "checkpoint verification FAILED (latest status: signature-invalid)");
  EXPECT_NE(r.out.find("  FAIL     checkpoint=" + ids[0] + " event_count=1 status=signature-invalid\n"
                       "  FAIL     checkpoint=" + ids[1] + " event_count=3 status=signature-invalid\n"),
            std::string::npos)
      << r.out;
  // No checkpoint verifies: none of the records is covered.
  EXPECT_NE(r.out.find("  3 event(s) after the last verified checkpoint"), std::string::npos)
      << r.out;

  // The log cut back to two records: the second checkpoint claims more than there is.
  const std::string full = Slurp(log);
  auto lines = auditlog::testing::SplitLines(full);
  // The first checkpoint needs one record and still verifies; the second needs three and finds
  // two, so it alone fails and supplies the latest status.
  Spit(log, lines[0] + "\n" + lines[1] + "\n");
  r = Verify({});
  EXPECT_EQ(r.Error(), "checkpoint verification FAILED (latest status: truncated)");
  EXPECT_NE(r.out.find("  OK       checkpoint=" + ids[0] + " event_count=1 status=verified\n"
                       "  FAIL     checkpoint=" + ids[1] + " event_count=3 status=truncated\n"),
            std::string::npos)
      << r.out;

  // A broken chain is reported before the key is even read: an unusable key does not show.
  Spit(log, lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n");
  Spit(key, "garbage");
  r = Verify({});
  EXPECT_EQ(r.Error().rfind("HASH CHAIN BROKEN \xE2\x80\x94 the log shows signs of tampering: "
                            "auditlog: corrupt or tampered log: line 1: chain broken",
                            0),
            0u)
      << r.Error();
  EXPECT_EQ(r.out, "verifying hash chain: " + log + "\n");
}

// The flag comes without its value. Parsing fails before the chain stage, so nothing reaches
// `out`, while `err` gets the error and a usage text whose defaults are already resolved from the
// environment.
TEST_F(AuditCmdTest, FlagErrorsAreWrittenByTheParser) {
  Ran r = Verify({"-event-log"});
  EXPECT_EQ(r.Error(), "flag needs an argument: -event-log");
  EXPECT_EQ(r.err.rfind("flag needs an argument: -event-log\nUsage of audit verify:\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("  -audit-signing-key string\n    \tpath to the Ed25519 signing key (its "
                       "PUBLIC half verifies checkpoints; the private key never leaves this file) "
                       "(default \"" +
                       home_.Join("korvane-audit.key") + "\")\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// Records written after the last checkpoint pass, but their number is told: nothing signed
// shows they were not cut away.
TEST_F(AuditCmdTest, TellsHowManyEventsFollowTheLastCheckpoint) {
  const std::string log = home_.Join("events.jsonl");
  // Five records with a single checkpoint at 2 leave 5 - 2 = 3 uncovered, and the run still
  // succeeds.
  const std::vector<std::string> ids = WriteLog(log, home_.Join("korvane-audit.key"), 5, {2});
  ASSERT_EQ(ids.size(), 1u);
  Ran r = Verify({});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_NE(r.out.find("  OK       checkpoint=" + ids[0] +
                       " event_count=2 status=verified\n"
                       "  3 event(s) after the last verified checkpoint, not yet covered by a "
                       "signature\n"
                       "OK: chain intact, all checkpoints verified\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace korvane::cmd
