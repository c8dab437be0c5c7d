/*
 * Turns a response body into a signed receipt. The body is parsed and rewritten in canonical form,
 * that form is hashed, and the hash goes with the event id and decision into a small JSON payload
 * whose exact bytes are signed. The receipt then carries those bytes as raw JSON, so a client
 * checks the signature over the same text. The trust document is built separately from the public
 * key alone. No state is kept between calls, and a failure before or during signing returns an
 * error instead of a partial receipt.
 */
#include "auditlog/receipt.h"

#include "crypto/hash.h"
#include "json/document.h"
#include "json/writer.h"

namespace korvane::auditlog {

namespace {

// The field order in JsonFields is the member order of the signed text, so reordering, renaming or
// adding a field changes the bytes under the signature.
struct ReceiptPayload {
  std::string schema;
  std::string response_hash;
  std::string event_id;
  std::string decision;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("schema", &ReceiptPayload::schema),
                      Field("response_hash", &ReceiptPayload::response_hash),
                      Field("event_id", &ReceiptPayload::event_id, kOmitEmpty),
                      Field("decision", &ReceiptPayload::decision, kOmitEmpty)};
  }
};

// Clients are told here to repeat the steps of SignReceipt, so a change to the canonical form, the
// hash or the payload members must be reflected in this text.
constexpr std::string_view kVerificationNotes =
    "The decision receipt travels in the X-Korvane-Receipt response header as a JSON object and is "
    "never embedded in the response body, because embedding it would mean rewriting arbitrary "
    "proxied tool-call payloads, which the node does not do. To verify a receipt, parse the header "
    "value as JSON into a receipt with the members schema, alg, public_key, signature and payload. "
    "Canonicalise the complete response body exactly as received (object keys sorted, no "
    "insignificant whitespace), take its SHA-256, and require the lowercase hexadecimal result to "
    "equal the payload's response_hash. Then verify the hexadecimal Ed25519 signature over the "
    "exact bytes of the payload with the public key published in this trust document, not with the "
    "public_key carried in the receipt. Fail closed: a receipt that does not verify marks the "
    "response as untrusted and is never silently accepted.";

}  // namespace

base::Result<std::string> CanonicalJSON(std::string_view body) {
  base::Result<json::Document> doc = json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  return json::SortedJSON(doc->root());
}

std::string ObjectSHA256(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

base::Result<Receipt> SignReceipt(std::string_view response_body,
                                  const crypto::Ed25519PrivateKey& key, std::string_view event_id,
                                  std::string_view decision) {
  base::Result<std::string> canonical = CanonicalJSON(response_body);
  if (!canonical) return std::unexpected(canonical.error());
  ReceiptPayload payload{"korvane.decision-receipt-payload.v1", ObjectSHA256(*canonical),
                         std::string(event_id), std::string(decision)};
  // Serialised once: these bytes are signed and later moved into the receipt, because a second
  // serialisation differing by one byte would break verification.
  base::Result<std::string> bytes = json::Marshal(payload);
  if (!bytes) return std::unexpected(bytes.error());
  base::Result<crypto::Ed25519Signature> sig = key.Sign(*bytes);
  if (!sig) return std::unexpected(sig.error());
  Receipt r;
  r.schema = "1.0";
  r.alg = "Ed25519";
  r.public_key_hex = crypto::HexEncode(key.PublicKey());
  r.signature = crypto::HexEncode(*sig);
  r.payload.text = std::move(*bytes);
  return r;
}

std::string ReceiptHeaderValue(const Receipt& r) {
  // Only strings and a payload this package wrote: writing cannot fail.
  return json::Marshal(r).value_or(std::string());
}

TrustDocument NewTrustDocument(crypto::ByteView public_key, std::string_view service) {
  return TrustDocument{"korvane.receipt-trust.v1", std::string(service), "Ed25519",
                       crypto::HexEncode(public_key), std::string(kVerificationNotes)};
}

}  // namespace korvane::auditlog
