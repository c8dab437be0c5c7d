// Package crypto: thin wrappers over OpenSSL 3 (EVP interfaces).
//
// openssl_interop.h: the OpenSSL objects behind the handles, for the one other place that must
// talk to OpenSSL directly (the TLS contexts of src/net). Everything else uses the handles.
#ifndef KORVANE_CRYPTO_OPENSSL_INTEROP_H_
#define KORVANE_CRYPTO_OPENSSL_INTEROP_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "crypto/keys.h"
#include "crypto/x509.h"

namespace korvane::crypto {

// The key or certificate inside a handle, owned by the handle (null for an empty key handle). Take
// a reference (EVP_PKEY_up_ref, X509_up_ref) to keep it beyond the handle's life.
EVP_PKEY* NativeKey(const PublicKey& key);
EVP_PKEY* NativeKey(const PrivateKey& key);
X509* NativeCertificate(const Certificate& cert);

// CertificateFromNative wraps a certificate OpenSSL handed out (a TLS peer's, say), taking its own
// reference; the caller keeps its own. Fails on null or when the certificate cannot be read.
base::Result<Certificate> CertificateFromNative(X509* cert);

}  // namespace korvane::crypto

#endif  // KORVANE_CRYPTO_OPENSSL_INTEROP_H_
