// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// pem.h: PEM blocks, read and written with the rules of Go's encoding/pem, so a file means the
// same here as to the Go tools operators already use.
#ifndef KORVANE_CRYPTO_PEM_H_
#define KORVANE_CRYPTO_PEM_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"

namespace korvane::crypto {

// One PEM block: "-----BEGIN <type>-----", optional "Key: value" header lines, base64 body.
struct PemBlock {
  std::string type;
  std::map<std::string, std::string> headers;  // a repeated key keeps its last value
  Bytes bytes;                                 // the decoded body
};

struct PemDecoded {
  std::optional<PemBlock> block;  // empty when no well-formed block was found
  std::string_view rest;          // the text after the block; the whole input when none was found
};

// DecodePem finds the next well-formed PEM block in `text` (Go's pem.Decode): text before it is
// skipped, a BEGIN line that leads to no well-formed block (bad END line, other type, bad base64) is
// passed over and the search goes on. `rest` points into `text`.
PemDecoded DecodePem(std::string_view text);

// DecodeAllPem returns every block DecodePem finds, in order.
std::vector<PemBlock> DecodeAllPem(std::string_view text);

// EncodePem writes one block without headers: BEGIN line, base64 in lines of 64, END line, each
// ending in LF (Go's pem.EncodeToMemory).
std::string EncodePem(std::string_view type, ByteView der);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_PEM_H_
