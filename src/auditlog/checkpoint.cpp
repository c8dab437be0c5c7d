/*
 * Records signed snapshots of a hash-chained log, its event count and chain head, as one JSON
 * object per line, and later checks them against the log. `CreateSignedCheckpoint` takes the state
 * from the sink, signs it and appends it. `VerifyCheckpoints` loads the lines, checks the
 * signatures and compares each signed head with the one the log has at that count. Signing and
 * verifying share `SigningBytes`, which keeps both sides on the same text.
 */
#include "auditlog/checkpoint.h"

#include <algorithm>

#include "auditlog/internal.h"
#include "base/files.h"
#include "base/format.h"
#include "crypto/hash.h"

namespace korvane::auditlog {

namespace {

// `a/b.key` gives `a`, `/b.key` gives `/` and `b.key` gives `.`, for which the callers create no
// directory.
std::string DirName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Surrounding whitespace is dropped, so a key file ending in a newline still loads. Bad hex, a
// wrong size and mismatched halves share one message that names the path and leaves out the file's
// content.
base::Result<crypto::Ed25519PrivateKey> DecodeKey(const std::string& path, std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t b = text.find_first_not_of(kSpace);
  std::size_t e = text.find_last_not_of(kSpace);
  // Text of whitespace alone has no first character to keep; it becomes empty and then fails the
  // size check.
  text = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  base::Result<crypto::Bytes> raw = crypto::HexDecode(text);
  if (raw && raw->size() == crypto::kEd25519PrivateKeySize) {
    // A key whose public half is not its seed's would sign checkpoints that verify nowhere.
    base::Result<crypto::Ed25519PrivateKey> key = crypto::Ed25519PrivateKey::FromPrivateKey(*raw);
    if (key) return key;
  }
  return base::Fail(base::Sprintf("signing key %s is not a valid Ed25519 key", path));
}

}  // namespace

base::Result<crypto::Ed25519PrivateKey> LoadSigningKey(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(base::Errorf("read signing key %s: %w", path, text.error()));
  return DecodeKey(path, *text);
}

// Only a missing file leads to a new key. An unreadable or malformed one is an error, because
// checkpoints signed with the old key would not verify under a replacement.
base::Result<crypto::Ed25519PrivateKey> LoadOrCreateSigningKey(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (text) return DecodeKey(path, *text);
  if (!base::Is(text.error(), base::ErrNotExist)) {
    return base::Fail(base::Errorf("read signing key %s: %w", path, text.error()));
  }
  base::Result<crypto::Ed25519PrivateKey> key = crypto::GenerateEd25519();
  if (!key) return std::unexpected(key.error());
  std::string dir = DirName(path);
  if (dir != "." && !dir.empty()) {
    if (base::Status st = base::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());
  }
  // Exclusive creation: a key file that appeared meanwhile is another node's and is not replaced.
  if (base::Status st = base::CreateExclusive(path, crypto::HexEncode(key->PrivateKeyBytes()), 0600);
      !st) {
    return std::unexpected(st.error());
  }
  return key;
}

// The signature is cleared in a copy, so the bytes are the same before signing and after. Changing
// the JSON form of `Checkpoint` changes them too, and older signatures would no longer match.
base::Result<std::string> SigningBytes(const Checkpoint& c) {
  Checkpoint unsigned_copy = c;
  unsigned_copy.signature.clear();
  return json::Marshal(unsigned_copy);
}

base::Status Sign(Checkpoint& c, const crypto::Ed25519PrivateKey& key) {
  base::Result<std::string> bytes = SigningBytes(c);
  if (!bytes) return std::unexpected(bytes.error());
  base::Result<crypto::Ed25519Signature> sig = key.Sign(*bytes);
  if (!sig) return std::unexpected(sig.error());
  c.signature = crypto::HexEncode(*sig);
  return {};
}

bool VerifySignature(crypto::ByteView public_key, const Checkpoint& c) {
  base::Result<crypto::Bytes> sig = crypto::HexDecode(c.signature);
  // The key comes from the caller. The checkpoint's own `public_key_hex` is not consulted, since a
  // checkpoint could otherwise vouch for itself.
  if (!sig || public_key.size() != crypto::kEd25519PublicKeySize ||
      sig->size() != crypto::kEd25519SignatureSize) {
    return false;
  }
  base::Result<std::string> bytes = SigningBytes(c);
  if (!bytes) return false;
  return crypto::Ed25519Verify(public_key, *bytes, *sig);
}

base::Status AppendCheckpoint(const std::string& path, const Checkpoint& c) {
  std::string dir = DirName(path);
  if (dir != "." && !dir.empty()) {
    if (base::Status st = base::MkdirAll(dir, 0755); !st) return st;
  }
  base::Result<std::string> line = json::Marshal(c);
  if (!line) return std::unexpected(line.error());
  // The newline goes out in the same append as the record; `LoadCheckpoints` relies on it to split
  // the file.
  line->push_back('\n');
  return base::AppendFile(path, *line, 0644);
}

base::Status CreateSignedCheckpoint(const HashChainSink& sink, const std::string& checkpoint_path,
                                    const crypto::Ed25519PrivateKey& key, std::string_view key_id,
                                    base::Time now, Checkpoint& out) {
  // Count and head come from a single call, so they describe the same moment of the chain.
  auditlog::ChainState state = sink.ChainState();
  base::Result<crypto::Bytes> id = crypto::RandomBytes(8);
  if (!id) return std::unexpected(id.error());
  Checkpoint c;
  c.schema_version = "1.0";
  c.checkpoint_id = crypto::HexEncode(*id);
  c.created_at = now.UTC();
  c.key_id = std::string(key_id);
  c.public_key_hex = crypto::HexEncode(key.PublicKey());
  c.event_count = state.event_count;
  c.chain_head = std::move(state.chain_head);
  if (base::Status st = Sign(c, key); !st) return st;
  // Set before the append: if that fails, `out` still holds the signed checkpoint, and only the
  // returned status tells that it was not stored.
  out = c;
  return AppendCheckpoint(checkpoint_path, c);
}

base::Result<std::vector<Checkpoint>> LoadCheckpoints(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    // A file that does not exist yet means no checkpoints, not a failure.
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<Checkpoint>{};
    return std::unexpected(text.error());
  }
  std::vector<Checkpoint> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is taken whole, and emptying `rest` ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    base::Result<Checkpoint> c = json::Unmarshal<Checkpoint>(line);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

// Works in two passes: signatures first, then one `ChainHeadsAt` call for the counts whose
// signature held.
base::Result<VerificationReport> VerifyCheckpoints(const std::string& log_path,
                                                   const std::string& checkpoint_path,
                                                   crypto::ByteView public_key) {
  base::Result<std::vector<Checkpoint>> checkpoints = LoadCheckpoints(checkpoint_path);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  VerificationReport report;
  std::int64_t records = -1;
  if (checkpoints->empty()) {
    report.latest_status = std::string(kStatusMissing);
    (void)internal::ChainHeadsAt(log_path, {}, &records);
    // Without checkpoints the log's records all count as uncovered; the clamp turns a count still
    // at -1 into 0.
    report.uncovered_events = std::max<std::int64_t>(records, 0);
    return report;
  }

  std::vector<CheckpointVerification> results;
  results.reserve(checkpoints->size());
  std::vector<std::int64_t> counts;    // of the checkpoints whose signature holds
  std::vector<std::size_t> consulted;  // their indexes in `results`
  // `consulted` leads from a head back to its checkpoint. If the first and third of three
  // signatures hold, it is {0, 2}, and heads[1] belongs to results[2].
  for (const Checkpoint& c : *checkpoints) {
    CheckpointVerification v;
    v.checkpoint_id = c.checkpoint_id;
    v.key_id = c.key_id;
    v.event_count = c.event_count;
    v.chain_head = c.chain_head;
    if (!VerifySignature(public_key, c)) {
      v.status = std::string(kStatusSignatureInvalid);
    } else {
      v.signature_valid = true;
      counts.push_back(c.event_count);
      consulted.push_back(results.size());
    }
    results.push_back(std::move(v));
  }

  std::vector<base::Result<std::string>> heads =
      internal::ChainHeadsAt(log_path, counts, &records);
  for (std::size_t i = 0; i < consulted.size(); ++i) {
    CheckpointVerification& v = results[consulted[i]];
    const base::Result<std::string>& head = heads[i];
    if (!head) {
      // Truncation has its own status; any other failure to obtain the head is a mismatch that
      // keeps the message.
      if (base::Is(head.error(), internal::ErrTruncated)) {
        v.status = std::string(kStatusTruncated);
      } else {
        v.status = std::string(kStatusChainMismatch);
        v.error = head.error().message();
      }
    } else if (*head == v.chain_head) {
      v.status = std::string(kStatusVerified);
      v.chain_valid = true;
    } else {
      v.status = std::string(kStatusChainMismatch);
      v.observed_at_count = *head;
    }
  }

  report.ok = true;
  // Coverage reaches to the highest verified count: with 120 records and checkpoints verified at
  // 50 and 100, 20 are uncovered. One failed checkpoint clears `ok`, even if later ones verify.
  std::int64_t covered = 0;
  for (const auto& v : results) {
    if (v.status != kStatusVerified) {
      report.ok = false;
    } else {
      covered = std::max(covered, v.event_count);
    }
  }
  report.uncovered_events = records > covered ? records - covered : 0;
  report.checkpoint_count = static_cast<std::int64_t>(results.size());
  // `results` cannot be empty here because of the early return above. The latest is the last line
  // loaded, not the highest count. Both this and the size must be read before the move below.
  report.latest_status = results.back().status;
  report.results = json::List<CheckpointVerification>(std::move(results));
  return report;
}

}  // namespace korvane::auditlog
