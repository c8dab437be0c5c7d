// Package cloud: the node's side of the hosted control plane in managed mode.
//
// salt.h: the pseudonymisation salt and its file. The file holds the salt as hexadecimal text (64
// lower-case digits, no line feed, mode 0600, for the 32 bytes the node makes). It persists across
// restarts so that references stay stable; deleting it makes new references from the next start.
#ifndef KORVANE_CLOUD_SALT_H_
#define KORVANE_CLOUD_SALT_H_

#include <cstddef>
#include <string>

#include "base/error.h"
#include "crypto/bytes.h"

namespace korvane::cloud {

// The size of a salt the node makes, and the least a salt file must hold.
inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::size_t kMinSaltBytes = 16;

// NewSalt returns 32 bytes from the cryptographic random source; the source's error otherwise.
base::Result<crypto::Bytes> NewSalt();

// LoadOrCreateSalt returns the salt kept at `path`. A missing file is created exclusively with a
// new salt: when another process creates it first, its salt is read instead, so two nodes never
// replace each other's. An existing file is read with white space around the text ignored and
// either letter case accepted; one that cannot be read, is not hexadecimal or holds fewer than 16
// bytes is an error naming the path, and the file is left as it is.
base::Result<crypto::Bytes> LoadOrCreateSalt(const std::string& path);

}  // namespace korvane::cloud

#endif  // KORVANE_CLOUD_SALT_H_
