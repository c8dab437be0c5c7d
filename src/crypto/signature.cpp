/*
 * Checks RSA, ECDSA and Ed25519 signatures through OpenSSL's one-shot EVP verify call. Each public
 * verifier first compares the key's kind with its algorithm, and the RSA and ECDSA paths then
 * compare the signature length before any OpenSSL verification. The two RSA entry points share one
 * body that differs only in padding, while ECDSA first re-encodes the raw halves as DER. A refused
 * signature gives ErrVerification; a failed OpenSSL setup in the RSA and ECDSA paths gives an
 * OpenSSL error instead.
 */
#include "crypto/signature.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "crypto/internal.h"

namespace korvane::crypto {
namespace {

using internal::KeyAccess;

// Go's rsa checkPub: small exponents make forgery easy; large ones are refused by Go, so refusing
// them keeps the set of accepted tokens the same.
bool RsaExponentOk(EVP_PKEY* pkey) {
  BIGNUM* e = nullptr;
  // With e null on entry, OpenSSL allocates the BIGNUM, so the owner below must free it.
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    internal::ClearOpenSslErrors();
    return false;
  }
  internal::BignumPtr owner(e);
  // 2^31-1 has 31 bits and passes; 2^31 has 32 and is refused.
  return !BN_is_negative(e) && BN_num_bits(e) <= 31 && !BN_is_zero(e) && !BN_is_one(e);
}

base::Status VerifyRsa(const PublicKey& key, Hash hash, ByteView data, ByteView signature,
                       bool pss) {
  if (key.kind() != KeyKind::kRsa) return std::unexpected(ErrWrongKeyKind);
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (!RsaExponentOk(pkey)) return std::unexpected(ErrVerification);
  // OpenSSL takes a short signature as a small integer; Go and the JWT rules want exactly k bytes.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pkey))) {
    // A 2048-bit key needs 256 bytes, so 255 or 257 stop here.
    return std::unexpected(ErrVerification);
  }
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, EVP_MD_get0_name(internal::MdForHash(hash)),
                                           nullptr, nullptr, pkey, nullptr) == 1;
  if (ok && pss) {
    // The PSS padding must be set first, because OpenSSL refuses the MGF1 hash and salt length
    // under another mode.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, internal::MdForHash(hash)) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  } else if (ok) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  }
  if (!ok) return std::unexpected(internal::OpenSslError("crypto: rsa verify"));
  // The result is 1 for a match and 0 or negative otherwise; both of the latter count as a
  // refusal.
  int r = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
  internal::ClearOpenSslErrors();
  if (r != 1) return std::unexpected(ErrVerification);
  return {};
}

}  // namespace

// The width follows the hash, not the key's curve. P-521 numbers need 521 bits, which round up to
// 66 bytes.
std::size_t EcdsaJoseHalfSize(Hash hash) {
  switch (hash) {
    case Hash::kSha384:
      return 48;
    case Hash::kSha512:
      return 66;
    case Hash::kSha256:
      break;
  }
  return 32;
}

base::Status VerifyRsaPkcs1v15(const PublicKey& key, Hash hash, ByteView data, ByteView signature) {
  return VerifyRsa(key, hash, data, signature, /*pss=*/false);
}

base::Status VerifyRsaPss(const PublicKey& key, Hash hash, ByteView data, ByteView signature) {
  return VerifyRsa(key, hash, data, signature, /*pss=*/true);
}

base::Status VerifyEcdsaJose(const PublicKey& key, Hash hash, ByteView data, ByteView signature) {
  if (key.kind() != KeyKind::kEc) return std::unexpected(ErrWrongKeyKind);
  std::size_t half = EcdsaJoseHalfSize(hash);
  if (signature.size() != 2 * half) return std::unexpected(ErrVerification);
  // r || s to the DER SEQUENCE OpenSSL verifies.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return std::unexpected(internal::OpenSslError("crypto: ecdsa verify"));
  BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so the failure branch frees all
  // three; BN_free accepts null.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::unexpected(internal::OpenSslError("crypto: ecdsa verify"));
  }
  // A null der makes OpenSSL allocate the buffer. DER integers vary in length, so der_len must be
  // used, not 2 * half.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return std::unexpected(internal::OpenSslError("crypto: ecdsa verify"));
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr,
                                           EVP_MD_get0_name(internal::MdForHash(hash)), nullptr,
                                           nullptr, KeyAccess::Get(key), nullptr) == 1;
  int v = ok ? EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), data.data(),
                                data.size())
             : 0;
  // Freed after the verify has read it and before either return below.
  OPENSSL_free(der);
  if (!ok) return std::unexpected(internal::OpenSslError("crypto: ecdsa verify"));
  internal::ClearOpenSslErrors();
  if (v != 1) return std::unexpected(ErrVerification);
  return {};
}

// No hash is passed because Ed25519 hashes the message itself.
base::Status VerifyEd25519(const PublicKey& key, ByteView data, ByteView signature) {
  if (key.kind() != KeyKind::kEd25519) return std::unexpected(ErrWrongKeyKind);
  if (!internal::Ed25519VerifyPkey(KeyAccess::Get(key), data, signature)) {
    return std::unexpected(ErrVerification);
  }
  return {};
}

}  // namespace korvane::crypto
