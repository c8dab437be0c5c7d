/*
 * Exercises the signing-key file, checkpoint signatures and the verdicts on checkpoints, using
 * real files in a temporary directory. The key tests write key files and read them back; the
 * signature test has Python rebuild the signed bytes, so a mistake shared by Sign and
 * VerifySignature would still show. The VerifyTest fixture ties a log, a checkpoint file and a key
 * together: Grow emits events and signs a checkpoint over them, tests then damage the files as
 * text, and Verify judges what is on disk. The expected verdicts and uncovered counts follow from
 * how many records existed when each checkpoint was taken.
 */
#include "auditlog/checkpoint.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "auditlog/internal.h"
#include "auditlog/testing_util.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "crypto/testing/python_oracle.h"

namespace korvane::auditlog {
namespace {

using testing::JoinLines;
using testing::Slurp;
using testing::SplitLines;
using testing::Spit;
using testing::TempDir;
using testing::TestEvent;

// The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: a file created by another thread between the two calls would get unmasked
// permissions.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(SigningKeyTest, CreatedOnceThenLoaded) {
  TempDir dir;
  std::string path = dir.Join("keys/audit.key");
  auto key = LoadOrCreateSigningKey(path);
  ASSERT_TRUE(key) << key.error().message();
  std::string text = Slurp(path);
  // An exact match, so the file holds the hex digits alone, with no line feed after them.
  EXPECT_EQ(text, crypto::HexEncode(key->PrivateKeyBytes()));
  EXPECT_EQ(text.size(), 128u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The system clears the umask's bits from the requested mode, so the expected value is masked in
  // the same way. With a umask of 022, 0600 stays 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~Umask());
  ASSERT_EQ(::stat(dir.Join("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~Umask());

  // The file exists now, so this call has to read it. Generating again would give another public
  // key and fail the comparison.
  auto again = LoadOrCreateSigningKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicKey(), key->PublicKey());
  auto loaded = LoadSigningKey(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->PublicKey(), key->PublicKey());

  // Upper case with surrounding white space loads too.
  std::string upper = text;
  // std::toupper is only defined for unsigned char values and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Spit(path, " \t" + upper + "\r\n");
  auto upper_key = LoadOrCreateSigningKey(path);
  ASSERT_TRUE(upper_key) << upper_key.error().message();
  EXPECT_EQ(upper_key->PublicKey(), key->PublicKey());
}

TEST(SigningKeyTest, MalformedFilesAreErrorsAndLeftUntouched) {
  TempDir dir;
  auto good = crypto::GenerateEd25519();
  auto other = crypto::GenerateEd25519();
  std::string good_hex = crypto::HexEncode(good->PrivateKeyBytes());
  // The seed of one key with the public half of another.
  std::string mismatched =
      good_hex.substr(0, 64) + crypto::HexEncode(other->PrivateKeyBytes()).substr(64);
  // Each content breaks one rule: the length, the alphabet, the match between the halves, or white
  // space being allowed only around the digits. The empty file also shows that an existing but
  // empty file does not count as a missing one.
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"127 hex digits", good_hex.substr(0, 127)},
      {"126 hex digits", good_hex.substr(0, 126)},
      {"130 hex digits", good_hex + "ab"},
      {"not hex", std::string(128, 'g')},
      {"empty", ""},
      {"public half of another key", mismatched},
      {"inner white space", good_hex.substr(0, 64) + " " + good_hex.substr(64)},
  };
  for (const auto& c : cases) {
    // `c` refers into the array, so the pointer difference is the case's index and the files are
    // named k-0, k-1 and so on.
    std::string path = dir.Join("k-" + std::to_string(&c - cases));
    Spit(path, c.content);
    // Both functions have the same signature, so the braced list deduces one function pointer type
    // and the checks run unchanged for either loader.
    for (auto load : {LoadOrCreateSigningKey, LoadSigningKey}) {
      auto key = load(path);
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().message(), "signing key " + path + " is not a valid Ed25519 key") << c.name;
      // Guards against a rejected key being replaced by a fresh one, which would lose the old key
      // for good.
      EXPECT_EQ(Slurp(path), c.content) << c.name;
    }
  }
  // A path that cannot be read (a directory) is a read failure, not a reason for a new key.
  auto unreadable = LoadOrCreateSigningKey(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read signing key " + dir.path() + ": "))
      << unreadable.error().message();
  auto missing = LoadSigningKey(dir.Join("missing.key"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read signing key " + dir.Join("missing.key") +
                                                    ": open "))
      << missing.error().message();
}

// Checks a checkpoint line with Python's `cryptography`: the signed bytes are rebuilt from the line
// by blanking the signature's value in the text, and the public key is derived from the key file's
// seed, not taken from the line.
constexpr const char* kVerifyCheckpointPy = R"py(
import json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
line = open(sys.argv[1], 'rb').read().split(b'\n')[int(sys.argv[3])]
seed = bytes.fromhex(open(sys.argv[2]).read().strip()[:64])
pub = Ed25519PrivateKey.from_private_bytes(seed).public_key()
obj = json.loads(line)
sig = obj['signature']
signed = line.replace(b'"signature":"' + sig.encode() + b'"', b'"signature":""')
assert signed.endswith(b'"signature":""}'), signed
raw = pub.public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
assert obj['public_key'] == raw, (obj['public_key'], raw)
pub.verify(bytes.fromhex(sig), signed)
print(obj['event_count'], obj['chain_head'], obj['created_at'])
)py";

TEST(CheckpointTest, SignatureVerifiesWithAnIndependentImplementation) {
  TempDir dir;
  std::string log = dir.Join("audit.jsonl");
  std::string cps = log + ".checkpoints.jsonl";
  std::string key_path = dir.Join("audit.key");
  auto key = LoadOrCreateSigningKey(key_path);
  ASSERT_TRUE(key);
  auto sink = Open(log);
  ASSERT_TRUE(sink);
  Checkpoint empty;
  // Midnight at an offset of 3600 seconds is 23:00 UTC on the day before, and the 5 is
  // nanoseconds. This is the time the Python output must show below.
  ASSERT_TRUE(CreateSignedCheckpoint(**sink, cps, *key, "node-a",
                                     base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 5, 3600), empty));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*sink)->Emit(TestEvent("e" + std::to_string(i))));
  Checkpoint three;
  ASSERT_TRUE(CreateSignedCheckpoint(**sink, cps, *key, "node-a", base::Now(), three));

  // The last argument picks the line of the checkpoint file, counted from 0.
  auto out = crypto::testing::RunPython(kVerifyCheckpointPy, {cps, key_path, "0"});
  ASSERT_TRUE(out) << out.error().message();
  // Python's print puts one space between values, so the empty chain head leaves two spaces in a
  // row.
  EXPECT_EQ(*out, "0  2023-12-31T23:00:00.000000005Z");  // empty head, created_at in UTC
  out = crypto::testing::RunPython(kVerifyCheckpointPy, {cps, key_path, "1"});
  ASSERT_TRUE(out) << out.error().message();
  // Nothing was emitted after the checkpoint, so the sink's present head is still the one signed.
  // The closing space makes the whole head match, not just a prefix.
  EXPECT_TRUE(out->starts_with("3 " + (*sink)->ChainState().chain_head + " ")) << *out;

  EXPECT_EQ(three.schema_version, "1.0");
  EXPECT_EQ(three.checkpoint_id.size(), 16u);
  EXPECT_NE(three.checkpoint_id, empty.checkpoint_id);
  EXPECT_EQ(three.signature.size(), 128u);
  auto loaded = LoadCheckpoints(cps);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // Compares each field after a round trip through the file's JSON, including created_at.
  EXPECT_EQ((*loaded)[1], three);
  EXPECT_TRUE(VerifySignature(key->PublicKey(), three));
  Checkpoint bad_sig = three;
  // Keeps the length at 128 so that only the two non-hex characters can cause the refusal. The
  // next case is valid hex but 126 digits, which is 63 bytes instead of 64.
  bad_sig.signature = "zz" + three.signature.substr(2);
  EXPECT_FALSE(VerifySignature(key->PublicKey(), bad_sig));
  bad_sig.signature = three.signature.substr(0, 126);
  EXPECT_FALSE(VerifySignature(key->PublicKey(), bad_sig));
  EXPECT_FALSE(VerifySignature(crypto::ByteView(key->PublicKey()).subview(0, 31), three));
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Join("audit.jsonl");
    cps_ = log_ + ".checkpoints.jsonl";
    auto key = crypto::GenerateEd25519();
    ASSERT_TRUE(key);
    key_.emplace(*key);
  }
  // Emits `n` more events and takes a checkpoint.
  Checkpoint Grow(HashChainSink& sink, int n) {
    // next_ runs on across calls, so no two events are built from the same name. The sink adds no
    // record for an event_id it already holds, and a repeat would upset the counts the tests rely
    // on.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(sink.Emit(TestEvent("e" + std::to_string(next_++))));
    Checkpoint c;
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a Checkpoint.
    EXPECT_TRUE(CreateSignedCheckpoint(sink, cps_, *key_, "node", base::Now(), c));
    return c;
  }
  VerificationReport Verify() {
    auto r = VerifyCheckpoints(log_, cps_, key_->PublicKey());
    EXPECT_TRUE(r) << r.error().message();
    // A failed call has already been recorded by the EXPECT above; the default report lets the
    // test go on without reading an absent value.
    return r ? std::move(*r) : VerificationReport{};
  }
  std::vector<std::string> Statuses(const VerificationReport& r) {
    std::vector<std::string> out;
    for (const auto& v : r.results) out.push_back(v.status);
    return out;
  }

  TempDir dir_;
  std::string log_, cps_;
  std::optional<crypto::Ed25519PrivateKey> key_;
  int next_ = 0;
};

TEST_F(VerifyTest, NoCheckpointIsMissing) {
  auto r = Verify();
  EXPECT_EQ(*json::Marshal(r), R"({"ok":false,"checkpoint_count":0,"latest_status":"missing","results":null,"uncovered_events":0})");
  // An empty line, a line that is not JSON, and valid JSON that is not an object: none of them
  // counts as a checkpoint.
  Spit(cps_, "\n{not json\n[]\n");
  r = Verify();
  EXPECT_EQ(r.latest_status, "missing");
  EXPECT_FALSE(r.ok);
  // Without a checkpoint, no record of the log is covered.
  auto sink = Open(log_);
  ASSERT_TRUE(sink);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*sink)->Emit(TestEvent("u" + std::to_string(i))));
  ASSERT_TRUE((*sink)->Close());
  EXPECT_EQ(Verify().uncovered_events, 3);
}

TEST_F(VerifyTest, CheckpointOfAnEmptyLogVerifiesWithoutTheLog) {
  auto sink = Open(log_);
  ASSERT_TRUE(sink);
  Checkpoint c = Grow(**sink, 0);
  EXPECT_EQ(c.event_count, 0);
  EXPECT_EQ(c.chain_head, "");
  ASSERT_TRUE((*sink)->Close());
  // With a count of 0 there is no record to look up: ChainHeadsAt gives the empty head for it even
  // when the log cannot be opened.
  std::remove(log_.c_str());
  auto r = Verify();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Statuses(r), std::vector<std::string>{"verified"});
}

TEST_F(VerifyTest, VerdictsForEachKindOfDamage) {
  auto sink = Open(log_);
  ASSERT_TRUE(sink);
  Grow(**sink, 2);
  Grow(**sink, 2);
  // No new event, so this checkpoint repeats the count of 4 and the same head. The four
  // checkpoints cover 2, 4, 4 and 7 records, and the event below makes the log 8 long.
  Grow(**sink, 0);
  Grow(**sink, 3);  // covers 7
  ASSERT_TRUE((*sink)->Emit(TestEvent("after-last")));  // records past a checkpoint do not matter
  ASSERT_TRUE((*sink)->Close());
  const auto lines = SplitLines(Slurp(log_));
  const auto cp_lines = SplitLines(Slurp(cps_));
  // The edited line stays valid JSON with its old prev_hash, so its own link still holds. Only its
  // digest changes, which shows in the head at that record and in the link of the next one.
  auto edit = [](std::string l) {
    l.replace(l.find(R"("decision":"deny")"), 17, R"("decision":"allow")");
    return l;
  };
  // Takes the list by value, so the intact lines stay as they were for the other cases.
  auto with = [&](std::vector<std::string> l, std::size_t i, std::string v) {
    l[i] = std::move(v);
    return l;
  };
  struct Case {
    std::string name;
    std::vector<std::string> log;
    std::vector<std::string> checkpoints;
    std::vector<std::string> want;
    // Set where the walk breaks before record 7, the count of results[3].
    bool check_error = false;     // checkpoint 3 carries an error text
    bool check_observed = false;  // checkpoint 2 carries the observed head
    // The log's record count less the largest verified count. Intact: 8 - 7 = 1. Cut to 3 records:
    // 3 - 2 = 1. Record 4 edited: 8 - 2 = 6. Record 6 unparseable: 8 - 4 = 4, as a line that does
    // not decode still counts as a record.
    std::int64_t uncovered = 1;   // records after the last checkpoint that verified
  } cases[] = {
      {"intact", lines, cp_lines, {"verified", "verified", "verified", "verified"}},
      {"log cut to 3 records", {lines[0], lines[1], lines[2]}, cp_lines,
       {"verified", "truncated", "truncated", "truncated"}},
      {"record 2 edited (a broken link at 3)", with(lines, 1, edit(lines[1])), cp_lines,
       {"chain-mismatch", "chain-mismatch", "chain-mismatch", "chain-mismatch"}, true, false, 8},
      {"record 4 edited (last covered by checkpoints 2 and 3)", with(lines, 3, edit(lines[3])),
       cp_lines, {"verified", "chain-mismatch", "chain-mismatch", "chain-mismatch"}, true, true,
       6},
      {"record 6 unparseable", with(lines, 5, "{oops"), cp_lines,
       {"verified", "verified", "verified", "chain-mismatch"}, true, false, 4},
      {"checkpoint count changed", lines,
       with(cp_lines, 1,
            [&] {
              std::string l = cp_lines[1];
              // The signature covers the count, so the verdict is signature-invalid. The uncovered
              // count stays 1 because the last checkpoint still verifies at 7.
              l.replace(l.find(R"("event_count":4)"), 15, R"("event_count":2)");
              return l;
            }()),
       {"verified", "signature-invalid", "verified", "verified"}},
      {"checkpoint key id changed", lines,
       with(cp_lines, 0,
            [&] {
              std::string l = cp_lines[0];
              l.replace(l.find(R"("key_id":"node")"), 15, R"("key_id":"nodf")");
              return l;
            }()),
       {"signature-invalid", "verified", "verified", "verified"}},
      {"undecodable checkpoint line skipped", lines,
       {cp_lines[0], cp_lines[1].substr(0, 30), cp_lines[2], cp_lines[3]},
       {"verified", "verified", "verified"}},
  };
  for (const auto& c : cases) {
    // Both files are rewritten for each case, so damage never carries over from the one before.
    Spit(log_, JoinLines(c.log));
    Spit(cps_, JoinLines(c.checkpoints));
    auto r = Verify();
    EXPECT_EQ(Statuses(r), c.want) << c.name;
    bool all = std::all_of(c.want.begin(), c.want.end(), [](auto& s) { return s == "verified"; });
    EXPECT_EQ(r.ok, all) << c.name;
    // The latest status is that of the last checkpoint in the file, not the worst one found.
    EXPECT_EQ(r.latest_status, c.want.back()) << c.name;
    EXPECT_EQ(r.checkpoint_count, static_cast<std::int64_t>(c.want.size())) << c.name;
    EXPECT_EQ(r.uncovered_events, c.uncovered) << c.name;
    for (const auto& v : r.results) {
      EXPECT_EQ(v.chain_valid, v.status == "verified") << c.name;
      // The signature is judged apart from the log: chain-mismatch and truncated both go with a
      // valid signature.
      EXPECT_EQ(v.signature_valid, v.status != "signature-invalid") << c.name;
      if (v.status == "truncated") {
        EXPECT_TRUE(v.error.empty() && v.observed_at_count.empty());
      }
    }
    if (c.check_error) {
      EXPECT_TRUE(r.results[3].error.starts_with("auditlog: corrupt or tampered log: ")) << c.name;
      // The walk stopped at the break, so there is no head at record 7 to report.
      EXPECT_TRUE(r.results[3].observed_at_count.empty()) << c.name;
    }
    if (c.check_observed) {
      // The edited record is the last one checkpoint 2 covers: the links hold, the head differs.
      EXPECT_EQ(r.results[1].observed_at_count, crypto::Sha256Hex(edit(lines[3]))) << c.name;
      EXPECT_TRUE(r.results[1].error.empty()) << c.name;
    }
  }

  // Another public key: every checkpoint is signature-invalid.
  Spit(log_, JoinLines(lines));
  // The last case left a checkpoint file with a cut line, so the intact one is put back first.
  Spit(cps_, JoinLines(cp_lines));
  auto other = crypto::GenerateEd25519();
  auto r = VerifyCheckpoints(log_, cps_, other->PublicKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(Statuses(*r), std::vector<std::string>(4, "signature-invalid"));
  // No checkpoint verified, so each of the log's 8 records is uncovered.
  EXPECT_EQ(r->uncovered_events, 8);

  // A log that cannot be read: chain-mismatch with the read failure, except a count of 0.
  std::remove(log_.c_str());
  r = VerifyCheckpoints(log_, cps_, key_->PublicKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(Statuses(*r), (std::vector<std::string>{"chain-mismatch", "chain-mismatch",
                                                   "chain-mismatch", "chain-mismatch"}));
  EXPECT_EQ(r->results[0].error, "open " + log_ + ": no such file or directory");
}

TEST_F(VerifyTest, ReportJson) {
  auto sink = Open(log_);
  ASSERT_TRUE(sink);
  Checkpoint c = Grow(**sink, 1);
  ASSERT_TRUE((*sink)->Close());
  auto r = Verify();
  // Pins the key order and shows that the empty observed head and error are left out. The id and
  // chain head are spliced in because they differ from run to run.
  EXPECT_EQ(*json::Marshal(r), R"({"ok":true,"checkpoint_count":1,"latest_status":"verified","results":[)"
                                R"({"checkpoint_id":")" + c.checkpoint_id +
                                R"(","key_id":"node","status":"verified","signature_valid":true,)"
                                R"("chain_valid":true,"event_count":1,"chain_head":")" +
                                c.chain_head + R"("}],"uncovered_events":0})");
}

TEST_F(VerifyTest, CheckpointsTakenWhileEventsAreWrittenVerify) {
  auto sink = Open(log_);
  ASSERT_TRUE(sink);
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE((*sink)->Emit(TestEvent("w" + std::to_string(i))));
  });
  for (int i = 0; i < 20; ++i) {
    Checkpoint c;
    // Count and head must belong to the same moment. ChainState reads both under one lock and
    // reports only written records, so a checkpoint never names a record that is not yet in the
    // file.
    ASSERT_TRUE(CreateSignedCheckpoint(**sink, cps_, *key_, "node", base::Now(), c));
  }
  writer.join();
  // The sink is still open here. Emit returns only once its line is written, so after the join the
  // file holds all 300 records.
  auto r = Verify();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.checkpoint_count, 20);
}

TEST_F(VerifyTest, FailedAppendStillHandsBackTheSignedCheckpoint) {
  auto sink = Open(log_);
  ASSERT_TRUE(sink);
  // A regular file stands where the checkpoint's directory would have to be, so the append fails
  // after the signing is done.
  Spit(dir_.Join("file"), "x");
  Checkpoint c;
  auto st = CreateSignedCheckpoint(**sink, dir_.Join("file/cps.jsonl"), *key_, "node", base::Now(), c);
  ASSERT_FALSE(st);
  EXPECT_EQ(c.signature.size(), 128u);
  EXPECT_TRUE(VerifySignature(key_->PublicKey(), c));
}

}  // namespace
}  // namespace korvane::auditlog
