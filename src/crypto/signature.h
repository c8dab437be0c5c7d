// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// signature.h: verification of the signatures JWTs carry (RS*, PS*, ES*, EdDSA), with the rules Go's
// crypto packages and JWT library apply, so a token accepted elsewhere is accepted here and no other.
#ifndef KORVANE_CRYPTO_SIGNATURE_H_
#define KORVANE_CRYPTO_SIGNATURE_H_

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace korvane::crypto {

// Every refused signature: wrong length, wrong value, or a key that cannot make it.
inline const base::Error ErrVerification = base::Error::Fixed("crypto: verification error");
// The key is not of the kind the algorithm needs (an EC key for RS256, ...).
inline const base::Error ErrWrongKeyKind = base::Error::Fixed("crypto: key is of the wrong type");

// VerifyRsaPkcs1v15 checks an RSASSA-PKCS1-v1_5 signature over `data` hashed with `hash`. The
// signature must be exactly as long as the modulus and the exponent within [2, 2^31-1].
base::Status VerifyRsaPkcs1v15(const PublicKey& key, Hash hash, ByteView data, ByteView signature);

// VerifyRsaPss checks an RSASSA-PSS signature (MGF1 with the same hash); any salt length is
// accepted, as Go's rsa.VerifyPSS with PSSSaltLengthAuto does. Same length and exponent rules.
base::Status VerifyRsaPss(const PublicKey& key, Hash hash, ByteView data, ByteView signature);

// VerifyEcdsaJose checks an ECDSA signature in the JOSE form r || s, each half 32, 48 or 66 bytes
// by the hash (ES256, ES384, ES512) whatever the key's curve; another length is refused.
base::Status VerifyEcdsaJose(const PublicKey& key, Hash hash, ByteView data, ByteView signature);

// VerifyEd25519 checks a plain Ed25519 signature (64 bytes) with an Ed25519 key.
base::Status VerifyEd25519(const PublicKey& key, ByteView data, ByteView signature);

// The JOSE half width of ECDSA signatures under `hash`: 32, 48, 66.
std::size_t EcdsaJoseHalfSize(Hash hash);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_SIGNATURE_H_
