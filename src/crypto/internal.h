// Private to src/crypto: RAII over OpenSSL objects and the one way OpenSSL failures become errors.
#ifndef KORVANE_CRYPTO_INTERNAL_H_
#define KORVANE_CRYPTO_INTERNAL_H_

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace korvane::crypto::internal {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// Shared ownership of an EVP_PKEY that several handles may hold; OpenSSL's own reference count is
// not used, the shared_ptr's is.
std::shared_ptr<EVP_PKEY> SharePkey(EvpPkeyPtr key);

// OpenSslError returns an error "<what>: <OpenSSL's reason>" and clears OpenSSL's error queue, so a
// failure never leaks into the next, unrelated call on this thread.
base::Error OpenSslError(std::string_view what);

// Clears the thread's OpenSSL error queue (after an expected failure, e.g. a bad signature).
inline void ClearOpenSslErrors() { ERR_clear_error(); }

// The digests, fetched once: implicit fetching on every call costs a provider lookup.
const EVP_MD* Sha256Md();
const EVP_MD* Sha384Md();
const EVP_MD* Sha512Md();
const EVP_MD* MdForHash(Hash hash);

// Stops the process when OpenSSL cannot hash at all (memory exhausted): a digest operation has no
// failure to report, and returning a wrong digest would be worse.
[[noreturn]] void DieDigest();

// The one door to the EVP_PKEY inside the key handles.
struct KeyAccess {
  static EVP_PKEY* Get(const PublicKey& k) { return static_cast<EVP_PKEY*>(k.pkey_.get()); }
  static EVP_PKEY* Get(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.pkey_.get()); }
  // Wraps a key, reading its kind, curve and size. Fails for an EC key on a curve we do not know.
  static base::Result<PublicKey> MakePublic(EvpPkeyPtr key);
  static base::Result<PrivateKey> MakePrivate(EvpPkeyPtr key);
};

// Plain Ed25519 verification with a key already made; false on any failure.
bool Ed25519VerifyPkey(EVP_PKEY* pkey, ByteView message, ByteView signature);

}  // namespace korvane::crypto::internal

#endif  // KORVANE_CRYPTO_INTERNAL_H_
