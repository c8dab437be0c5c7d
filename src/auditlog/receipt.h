// Package auditlog: the tamper-evident audit log and what the node signs with its audit key.
//
// receipt.h: decision receipts, which bind the digest of a response body to the event id and
// decision of the request that produced it (carried in the X-Korvane-Receipt header), the canonical
// JSON form the digest is taken over, and the trust document that publishes the receipt key.
#ifndef KORVANE_AUDITLOG_RECEIPT_H_
#define KORVANE_AUDITLOG_RECEIPT_H_

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "json/record.h"

namespace korvane::auditlog {

// The header a receipt travels in.
inline constexpr std::string_view kReceiptHeader = "X-Korvane-Receipt";

// A signed receipt. `payload` holds the exact signed bytes and is embedded unchanged.
struct Receipt {
  std::string schema;          // "1.0"
  std::string alg;             // "Ed25519"
  std::string public_key_hex;  // 64 lowercase hex characters
  std::string signature;       // 128 lowercase hex characters over the payload bytes
  json::RawJSON payload;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("schema", &Receipt::schema), Field("alg", &Receipt::alg),
                      Field("public_key", &Receipt::public_key_hex),
                      Field("signature", &Receipt::signature), Field("payload", &Receipt::payload)};
  }
};

// The document that publishes the receipt key and how to verify a receipt.
struct TrustDocument {
  std::string schema;  // "korvane.receipt-trust.v1"
  std::string service;
  std::string signature_alg;   // "Ed25519"
  std::string public_key_hex;  // 64 lowercase hex characters
  std::string verification_notes;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("schema", &TrustDocument::schema),
                      Field("service", &TrustDocument::service),
                      Field("receipt_signature_alg", &TrustDocument::signature_alg),
                      Field("public_key", &TrustDocument::public_key_hex),
                      Field("verification", &TrustDocument::verification_notes)};
  }
};

// CanonicalJSON parses exactly one JSON value and writes it with no whitespace, object members
// sorted by key bytes (the last of repeated keys kept), numbers re-read as 64-bit floats in their
// shortest form (1.0 -> 1, 100.50 -> 100.5) and strings in the node's escaping. Fails on any parse
// failure (an empty input, text after the value) and on a number outside the double range.
base::Result<std::string> CanonicalJSON(std::string_view body);

// ObjectSHA256 returns the lowercase hex SHA-256 of `bytes`.
std::string ObjectSHA256(std::string_view bytes);

// SignReceipt signs the canonical digest of `response_body` together with `event_id` and
// `decision` (each left out of the payload when empty). A body that is not JSON gets no receipt:
// the canonicalisation failure is returned.
base::Result<Receipt> SignReceipt(std::string_view response_body,
                                  const crypto::Ed25519PrivateKey& key, std::string_view event_id,
                                  std::string_view decision);

// ReceiptHeaderValue returns the receipt's compact JSON, the value of the X-Korvane-Receipt header.
std::string ReceiptHeaderValue(const Receipt& r);

// NewTrustDocument returns the trust document for `public_key` and the service name.
TrustDocument NewTrustDocument(crypto::ByteView public_key, std::string_view service);

}  // namespace korvane::auditlog

#endif  // KORVANE_AUDITLOG_RECEIPT_H_
