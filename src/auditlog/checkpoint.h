// Package auditlog: the tamper-evident audit log and what the node signs with its audit key.
//
// checkpoint.h: the Ed25519 signing-key file, signed checkpoints of the log's record count and
// chain head (one JSON line each in the checkpoint file, only ever appended to), and their
// verification against the log and a public key.
#ifndef KORVANE_AUDITLOG_CHECKPOINT_H_
#define KORVANE_AUDITLOG_CHECKPOINT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "auditlog/hash_chain.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "json/record.h"

namespace korvane::auditlog {

// A signed statement of the log's record count and chain head at a moment. All keys are always
// written; the signature covers the checkpoint's JSON with `signature` set to "".
struct Checkpoint {
  std::string schema_version;  // "1.0"
  std::string checkpoint_id;   // 16 lowercase hex characters
  base::Time created_at;       // UTC
  std::string key_id;          // the signer's name
  std::string public_key_hex;  // 64 lowercase hex characters
  std::int64_t event_count = 0;
  std::string chain_head;  // empty for an empty log
  std::string signature;   // 128 lowercase hex characters

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("schema_version", &Checkpoint::schema_version),
                      Field("checkpoint_id", &Checkpoint::checkpoint_id),
                      Field("created_at", &Checkpoint::created_at),
                      Field("key_id", &Checkpoint::key_id),
                      Field("public_key", &Checkpoint::public_key_hex),
                      Field("event_count", &Checkpoint::event_count),
                      Field("chain_head", &Checkpoint::chain_head),
                      Field("signature", &Checkpoint::signature)};
  }
  bool operator==(const Checkpoint&) const = default;
};

// The verdict on one checkpoint (and, as "missing", on a log without any).
using CheckpointStatus = std::string;
inline constexpr std::string_view kStatusVerified = "verified";
inline constexpr std::string_view kStatusChainMismatch = "chain-mismatch";
inline constexpr std::string_view kStatusTruncated = "truncated";
inline constexpr std::string_view kStatusSignatureInvalid = "signature-invalid";
inline constexpr std::string_view kStatusMissing = "missing";

struct CheckpointVerification {
  std::string checkpoint_id;
  std::string key_id;
  CheckpointStatus status;
  bool signature_valid = false;
  bool chain_valid = false;  // true only for "verified"
  std::int64_t event_count = 0;
  std::string chain_head;
  std::string observed_at_count;  // the head found at event_count, when it differs
  std::string error;              // the prefix walk's failure

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("checkpoint_id", &CheckpointVerification::checkpoint_id),
                      Field("key_id", &CheckpointVerification::key_id),
                      Field("status", &CheckpointVerification::status),
                      Field("signature_valid", &CheckpointVerification::signature_valid),
                      Field("chain_valid", &CheckpointVerification::chain_valid),
                      Field("event_count", &CheckpointVerification::event_count),
                      Field("chain_head", &CheckpointVerification::chain_head),
                      Field("observed_chain_head_at_count",
                            &CheckpointVerification::observed_at_count, kOmitEmpty),
                      Field("error", &CheckpointVerification::error, kOmitEmpty)};
  }
  bool operator==(const CheckpointVerification&) const = default;
};

struct VerificationReport {
  bool ok = false;
  std::int64_t checkpoint_count = 0;
  CheckpointStatus latest_status;
  json::List<CheckpointVerification> results;  // null when there is no checkpoint
  // The records of the log that no verified checkpoint covers: those after the largest
  // event_count that verified (every record when none did). They carry no signature yet, so
  // nothing proves they were not cut away or rewritten. 0 when the log could not be read whole.
  std::int64_t uncovered_events = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("ok", &VerificationReport::ok),
                      Field("checkpoint_count", &VerificationReport::checkpoint_count),
                      Field("latest_status", &VerificationReport::latest_status),
                      Field("results", &VerificationReport::results),
                      Field("uncovered_events", &VerificationReport::uncovered_events)};
  }
};

// LoadOrCreateSigningKey reads the key file at `path` (128 hex digits of seed || public key, either
// case, surrounding spaces, tabs, CR and LF ignored). Only when the file does not exist, a new key is
// generated and written (lowercase, mode 0600, its directory created with mode 0700). Fails with
// "read signing key <path>: ..." or "signing key <path> is not a valid Ed25519 key" (also when the
// public half is not the seed's), leaving the file untouched; creation failures are returned as
// they are.
base::Result<crypto::Ed25519PrivateKey> LoadOrCreateSigningKey(const std::string& path);

// LoadSigningKey reads and decodes an existing key file; the same failures, a missing file being a
// read failure.
base::Result<crypto::Ed25519PrivateKey> LoadSigningKey(const std::string& path);

// SigningBytes returns the bytes a checkpoint's signature covers: its compact JSON with
// `signature` "". Fails only for a created_at whose year is outside 0-9999.
base::Result<std::string> SigningBytes(const Checkpoint& c);

// Sign sets the checkpoint's signature (plain Ed25519 over SigningBytes, lowercase hex).
base::Status Sign(Checkpoint& c, const crypto::Ed25519PrivateKey& key);

// VerifySignature reports whether the checkpoint's signature verifies under `public_key`; false
// for a signature that is not hex, a key that is not 32 bytes or a signature that is not 64.
bool VerifySignature(crypto::ByteView public_key, const Checkpoint& c);

// CreateSignedCheckpoint takes the sink's count and head together, fills, signs and appends a
// checkpoint to `checkpoint_path`. `out` receives the signed checkpoint also when the append fails;
// the append's failure is returned.
base::Status CreateSignedCheckpoint(const HashChainSink& sink, const std::string& checkpoint_path,
                                    const crypto::Ed25519PrivateKey& key, std::string_view key_id,
                                    base::Time now, Checkpoint& out);

// AppendCheckpoint appends the checkpoint's JSON and an LF in one write (file mode 0644, its
// directory created with mode 0755), so concurrent appends never interleave.
base::Status AppendCheckpoint(const std::string& path, const Checkpoint& c);

// LoadCheckpoints reads the checkpoint file in order, skipping empty lines and lines that do not
// decode as a checkpoint; a missing file is an empty list.
base::Result<std::vector<Checkpoint>> LoadCheckpoints(const std::string& path);

// VerifyCheckpoints checks every checkpoint of `checkpoint_path` against `public_key` (never the
// checkpoint's own) and the log at `log_path`, reading the log once for all of them and counting
// the records that follow the last verified one. Fails only when the checkpoint file cannot be
// read.
base::Result<VerificationReport> VerifyCheckpoints(const std::string& log_path,
                                                   const std::string& checkpoint_path,
                                                   crypto::ByteView public_key);

}  // namespace korvane::auditlog

#endif  // KORVANE_AUDITLOG_CHECKPOINT_H_
