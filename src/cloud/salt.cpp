#include "cloud/salt.h"

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"

namespace korvane::cloud {
namespace {

base::Result<crypto::Bytes> readSalt(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(base::Errorf("read salt file: %w", text.error()));
  base::Result<crypto::Bytes> salt = crypto::HexDecode(base::TrimSpace(*text));
  if (!salt)
    return base::Fail(base::Errorf("salt file %s is not hexadecimal: %w", path, salt.error()));
  if (salt->size() < kMinSaltBytes) {
    return base::Fail(base::Sprintf("salt file %s holds %d bytes; a salt needs at least %d", path,
                                    salt->size(), kMinSaltBytes));
  }
  return salt;
}

}  // namespace

base::Result<crypto::Bytes> NewSalt() { return crypto::RandomBytes(kSaltBytes); }

base::Result<crypto::Bytes> LoadOrCreateSalt(const std::string& path) {
  if (!base::Exists(path)) {
    base::Result<crypto::Bytes> salt = NewSalt();
    if (!salt) return salt;
    // Published whole or not at all: a second node starting at the same moment must not take a
    // file caught between its creation and its write for a broken salt file.
    base::Status created = base::PublishExclusive(path, crypto::HexEncode(*salt), 0600);
    if (created) return salt;
    // Another node made the file first: its salt is the one in force.
    if (!base::Is(created.error(), base::ErrExist)) {
      return base::Fail(base::Errorf("create salt file: %w", created.error()));
    }
  }
  return readSalt(path);
}

}  // namespace korvane::cloud
