/*
 * Turns encoded or raw key material into PublicKey and PrivateKey handles, and handles back into
 * DER and PEM. The parsers and builders obtain an EVP_PKEY from OpenSSL, check it and pass it to
 * KeyAccess::MakePublic or MakePrivate, which read its kind, curve and size through Describe and
 * move it into shared ownership. Failures come back as base::Result errors; OpenSslError empties
 * the thread's error queue as it reports, and code that drops OpenSSL's reason clears the queue
 * itself. PemPkcs8 and ParsePrivateKeyPem wipe the private DER they hold before returning.
 */
#include "crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/param_build.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "crypto/internal.h"
#include "crypto/pem.h"

namespace korvane::crypto {
namespace internal {
namespace {

// What Describe learns about a key. The defaults stand for a key that is not RSA, EC or Ed25519:
// no curve and size 0.
struct Described {
  KeyKind kind = KeyKind::kOther;
  EcCurve curve = EcCurve::kNone;
  int bits = 0;
};

// One curve can go by several names: prime256v1, P-256 and secp256r1 all give kP256. kNone means
// unknown and makes Describe refuse the key.
EcCurve CurveFromGroupName(std::string_view name) {
  if (name == "prime256v1" || name == "P-256" || name == "secp256r1") return EcCurve::kP256;
  if (name == "secp384r1" || name == "P-384") return EcCurve::kP384;
  if (name == "secp521r1" || name == "P-521") return EcCurve::kP521;
  if (name == "secp224r1" || name == "P-224") return EcCurve::kP224;
  return EcCurve::kNone;
}

base::Result<Described> Describe(EVP_PKEY* pkey) {
  Described d;
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    d.kind = KeyKind::kRsa;
    d.bits = EVP_PKEY_get_bits(pkey);
  } else if (EVP_PKEY_is_a(pkey, "EC")) {
    d.kind = KeyKind::kEc;
    char name[80] = {0};
    std::size_t len = 0;
    // Cleared by hand because this path gives a fixed message and does not go through
    // OpenSslError.
    if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) {
      ClearOpenSslErrors();
      return base::Fail("crypto: unsupported elliptic curve");
    }
    d.curve = CurveFromGroupName(std::string_view(name, len));
    if (d.curve == EcCurve::kNone) return base::Fail("crypto: unsupported elliptic curve");
    d.bits = EVP_PKEY_get_bits(pkey);
  } else if (EVP_PKEY_is_a(pkey, "ED25519")) {
    d.kind = KeyKind::kEd25519;
    d.bits = 256;
  }
  return d;
}

// The checks Go's x509 makes on an RSA public key it parses.
base::Status CheckRsaPublic(EVP_PKEY* pkey) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
             EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // Both numbers are copies that must be freed here. They get owners before `got` is tested, so n
  // is released even when reading e failed.
  BignumPtr n_owner(n), e_owner(e);
  if (!got) return std::unexpected(OpenSslError("crypto: rsa public key"));
  if (BN_is_zero(n) || BN_is_negative(n) || BN_is_zero(e) || BN_is_negative(e)) {
    return base::Fail("crypto: rsa public key contains zero or negative value");
  }
  // Allows exponents up to 2^31 - 1 = 2147483647; the common 65537 has 17 bits and passes.
  if (BN_num_bits(e) > 31) return base::Fail("crypto: rsa public key contains large public exponent");
  return {};
}

}  // namespace

// Accepts a key of kind kOther, unlike MakePrivate. Describe only borrows the key, so on an early
// return `key` still owns it and frees it.
base::Result<PublicKey> KeyAccess::MakePublic(EvpPkeyPtr key) {
  auto d = Describe(key.get());
  if (!d) return std::unexpected(d.error());
  PublicKey k;
  k.kind_ = d->kind;
  k.curve_ = d->curve;
  k.bits_ = d->bits;
  k.pkey_ = SharePkey(std::move(key));
  return k;
}

base::Result<PrivateKey> KeyAccess::MakePrivate(EvpPkeyPtr key) {
  auto d = Describe(key.get());
  if (!d) return std::unexpected(d.error());
  if (d->kind == KeyKind::kOther) return base::Fail("crypto: unsupported private key type");
  PrivateKey k;
  k.kind_ = d->kind;
  k.curve_ = d->curve;
  k.bits_ = d->bits;
  k.pkey_ = SharePkey(std::move(key));
  return k;
}

}  // namespace internal

using internal::EvpPkeyPtr;
using internal::KeyAccess;
using internal::OpenSslError;

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a kind is added.
std::string_view KeyKindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa:
      return "RSA";
    case KeyKind::kEc:
      return "EC";
    case KeyKind::kEd25519:
      return "Ed25519";
    case KeyKind::kOther:
      break;
  }
  return "other";
}

// These names also go to OpenSSL as group names, from EcPublicKeyFromCoordinates and
// GenerateEcKey, so they must stay spellings it accepts. Both callers refuse kNone before asking.
std::string_view EcCurveName(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224:
      return "P-224";
    case EcCurve::kP256:
      return "P-256";
    case EcCurve::kP384:
      return "P-384";
    case EcCurve::kP521:
      return "P-521";
    case EcCurve::kNone:
      break;
  }
  return "";
}

base::Result<Bytes> PublicKey::MarshalPkix() const {
  if (!pkey_) return base::Fail("crypto: empty public key");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself; it has to go back through
  // OPENSSL_free once copied.
  int len = i2d_PUBKEY(KeyAccess::Get(*this), &der);
  if (len <= 0) return std::unexpected(OpenSslError("crypto: marshal public key"));
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> PublicKey::PemPkix() const {
  auto der = MarshalPkix();
  if (!der) return std::unexpected(der.error());
  return EncodePem("PUBLIC KEY", *der);
}

base::Result<Bytes> PublicKey::Ed25519Bytes() const {
  if (kind_ != KeyKind::kEd25519) return base::Fail("crypto: not an Ed25519 key");
  Bytes out(32);
  std::size_t len = out.size();
  // `len` goes in as the room in `out` and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(KeyAccess::Get(*this), out.data(), &len) != 1 || len != 32) {
    return std::unexpected(OpenSslError("crypto: ed25519 public key"));
  }
  return out;
}

bool PublicKey::Equal(const PublicKey& other) const {
  // An empty handle equals nothing, not even another empty one.
  if (!pkey_ || !other.pkey_) return false;
  // EVP_PKEY_eq has negative results too, for instance for keys of different types, so only 1
  // counts as equal.
  bool eq = EVP_PKEY_eq(KeyAccess::Get(*this), KeyAccess::Get(other)) == 1;
  internal::ClearOpenSslErrors();
  return eq;
}

PublicKey PrivateKey::Public() const {
  if (!pkey_) return PublicKey();
  // Re-read the public half from its DER so that the public handle carries no private material.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(KeyAccess::Get(*this), &der);
  if (len > 0) {
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy and `der` keeps the start of
    // the buffer for OPENSSL_free.
    const unsigned char* p = der;
    EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    if (pub) {
      auto k = KeyAccess::MakePublic(std::move(pub));
      if (k) return *k;
    }
  }
  internal::ClearOpenSslErrors();
  // Only reachable on memory exhaustion; the empty handle fails every operation.
  return PublicKey();
}

// The result is the private key unencrypted, so wiping it is up to the caller, as PemPkcs8 does.
base::Result<Bytes> PrivateKey::MarshalPkcs8() const {
  if (!pkey_) return base::Fail("crypto: empty private key");
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(KeyAccess::Get(*this));
  if (p8 == nullptr) return std::unexpected(OpenSslError("crypto: marshal private key"));
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return std::unexpected(OpenSslError("crypto: marshal private key"));
  Bytes out(der, der + len);
  // Zeroes the buffer before freeing it, since it holds the private key.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

base::Result<std::string> PrivateKey::PemPkcs8() const {
  auto der = MarshalPkcs8();
  if (!der) return std::unexpected(der.error());
  std::string pem = EncodePem("PRIVATE KEY", *der);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

bool PrivateKey::Matches(const PublicKey& pub) const {
  if (!pkey_ || !KeyAccess::Get(pub)) return false;
  // EVP_PKEY_eq compares the public parts, so no public handle has to be derived from the private
  // key first.
  bool eq = EVP_PKEY_eq(KeyAccess::Get(*this), KeyAccess::Get(pub)) == 1;
  internal::ClearOpenSslErrors();
  return eq;
}

namespace {

// The tags of the children of a DER SEQUENCE that spans all of `der`; empty when it is not one.
// OpenSSL's type-specific decoders also take PKCS #8 and SubjectPublicKeyInfo input, so the
// explicit-form parsers check the outer shape themselves.
std::vector<std::uint8_t> SequenceChildTags(ByteView der) {
  // Reads the DER length at `at` and moves `at` past it. A byte below 0x80 is the length itself;
  // otherwise its low seven bits count the big-endian length bytes that follow, so 82 01 0a gives
  // 0x010a = 266.
  auto read_len = [&](std::size_t& at, std::size_t& len) -> bool {
    if (at >= der.size()) return false;
    std::uint8_t first = der[at++];
    if (first < 0x80) {
      len = first;
      return true;
    }
    int n = first & 0x7f;
    // 0x80 alone is the indefinite form, which DER forbids. The limit of four bytes keeps the
    // length within 32 bits.
    if (n == 0 || n > 4) return false;
    len = 0;
    for (int i = 0; i < n; ++i) {
      if (at >= der.size()) return false;
      len = (len << 8) | der[at++];
    }
    return true;
  };
  std::vector<std::uint8_t> tags;
  std::size_t at = 0, len = 0;
  // For 30 06 02 01 05 02 01 03 the header takes 2 bytes and 2 + 6 equals the size of 8, so the
  // loop goes on to collect the tags 02 and 02.
  if (der.size() < 2 || der[at++] != 0x30 || !read_len(at, len) || at + len != der.size()) return {};
  while (at < der.size()) {
    std::uint8_t tag = der[at++];
    std::size_t child = 0;
    // `at` is at most der.size() here, so the subtraction cannot wrap. One child running past the
    // end voids the whole result.
    if (!read_len(at, child) || child > der.size() - at) return {};
    tags.push_back(tag);
    at += child;
  }
  return tags;
}

// An exact_count of 0 leaves the number of children open. Malformed input yields no tags and so
// fails against a non-empty `leading`.
bool ShapeIs(ByteView der, std::initializer_list<std::uint8_t> leading, std::size_t exact_count = 0) {
  std::vector<std::uint8_t> tags = SequenceChildTags(der);
  if (tags.size() < leading.size() || (exact_count != 0 && tags.size() != exact_count)) return false;
  std::size_t i = 0;
  for (std::uint8_t t : leading) {
    if (tags[i++] != t) return false;
  }
  return true;
}

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;

}  // namespace

base::Result<PublicKey> ParsePkixPublicKey(ByteView der) {
  const unsigned char* p = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return std::unexpected(OpenSslError("crypto: parse PKIX public key"));
  // d2i_PUBKEY leaves p just after the structure it read, so any other position than the end means
  // extra bytes.
  if (p != der.data() + der.size()) return base::Fail("crypto: trailing data after PKIX public key");
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    if (auto st = internal::CheckRsaPublic(key.get()); !st) return std::unexpected(st.error());
  }
  return KeyAccess::MakePublic(std::move(key));
}

base::Result<PublicKey> ParsePkcs1PublicKey(ByteView der) {
  // The exact count matters: an RSAPrivateKey also starts with two INTEGERs but has more after
  // them.
  if (!ShapeIs(der, {kTagInteger, kTagInteger}, 2)) {
    return base::Fail("crypto: parse PKCS #1 public key: not an RSAPublicKey");
  }
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (dctx == nullptr) return std::unexpected(OpenSslError("crypto: parse PKCS #1 public key"));
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  // The decoder lowers `left` by what it consumes and stores the key in `raw`, whose address it
  // got when the context was made.
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  EvpPkeyPtr key(raw);
  if (ok != 1 || !key) return std::unexpected(OpenSslError("crypto: parse PKCS #1 public key"));
  if (left != 0) return base::Fail("crypto: trailing data after PKCS #1 public key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return base::Fail("crypto: parse PKCS #1 public key: not RSA");
  if (auto st = internal::CheckRsaPublic(key.get()); !st) return std::unexpected(st.error());
  return KeyAccess::MakePublic(std::move(key));
}

// Looks at the first PEM block only and ignores its label; the content decides between PKIX and
// PKCS #1. When both fail, the PKIX error is returned.
base::Result<PublicKey> ParsePublicKeyPem(std::string_view text) {
  PemDecoded d = DecodePem(text);
  if (!d.block) return base::Fail("crypto: no PEM block found");
  auto pkix = ParsePkixPublicKey(d.block->bytes);
  if (pkix) return pkix;
  auto pkcs1 = ParsePkcs1PublicKey(d.block->bytes);
  if (pkcs1) return pkcs1;
  return std::unexpected(pkix.error());
}

namespace {

// `bld` stays the caller's, while `params` belongs to this function and is freed after the import
// whether or not it worked. `what` begins the error message.
base::Result<PublicKey> FromParams(const char* type, OSSL_PARAM_BLD* bld, const char* what) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (params == nullptr) return std::unexpected(OpenSslError(what));
  internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  EvpPkeyPtr key(raw);
  if (!ok || !key) return std::unexpected(OpenSslError(what));
  return KeyAccess::MakePublic(std::move(key));
}

// Frees the builder on every return path of its user. `bld` is null when the allocation failed, so
// it is tested before the first push.
struct ParamBuilder {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  ~ParamBuilder() { OSSL_PARAM_BLD_free(bld); }
};

}  // namespace

base::Result<PublicKey> RsaPublicKeyFromComponents(ByteView modulus, std::uint64_t exponent) {
  // Reads the modulus as big-endian; an empty or all-zero one becomes 0 and is refused below.
  internal::BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  internal::BignumPtr e(BN_new());
  if (!n || !e || BN_set_word(e.get(), exponent) != 1) {
    return std::unexpected(OpenSslError("crypto: rsa public key"));
  }
  if (BN_is_zero(n.get())) return base::Fail("crypto: rsa public key: zero modulus");
  if (exponent == 0) return base::Fail("crypto: rsa public key: zero exponent");
  // The builder refers to n and e until FromParams converts it, so both must outlive that call.
  ParamBuilder pb;
  if (pb.bld == nullptr || OSSL_PARAM_BLD_push_BN(pb.bld, OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(pb.bld, OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::unexpected(OpenSslError("crypto: rsa public key"));
  }
  return FromParams("RSA", pb.bld, "crypto: rsa public key");
}

base::Result<PublicKey> EcPublicKeyFromCoordinates(EcCurve curve, ByteView x, ByteView y) {
  // Bytes per coordinate, rounded up: P-521 needs 66 because 65 bytes hold only 520 bits.
  std::size_t field;
  switch (curve) {
    case EcCurve::kP224:
      field = 28;
      break;
    case EcCurve::kP256:
      field = 32;
      break;
    case EcCurve::kP384:
      field = 48;
      break;
    case EcCurve::kP521:
      field = 66;
      break;
    case EcCurve::kNone:
    default:
      return base::Fail("crypto: ec public key: no curve");
  }
  if (x.size() > field || y.size() > field) {
    return base::Fail("crypto: ec public key: coordinate longer than the field");
  }
  // Uncompressed point: 04 || X || Y, each left-padded to the field size.
  Bytes point(1 + 2 * field, 0);
  point[0] = 0x04;
  // With P-256, a 31-byte x starts at 1 + 32 - 31 = 2 and leaves point[1] zero, while a full
  // 32-byte y starts at 1 + 64 - 32 = 33. The size check above keeps each coordinate inside its
  // slot.
  std::memcpy(point.data() + 1 + field - x.size(), x.data(), x.size());
  std::memcpy(point.data() + 1 + 2 * field - y.size(), y.data(), y.size());
  // `group` and `point` are also held by reference in the builder and must live until FromParams
  // has run.
  std::string group(EcCurveName(curve));
  ParamBuilder pb;
  if (pb.bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(pb.bld, OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(pb.bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return std::unexpected(OpenSslError("crypto: ec public key"));
  }
  auto key = FromParams("EC", pb.bld, "crypto: ec public key");
  if (!key) return key;
  internal::EvpPkeyCtxPtr check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, KeyAccess::Get(*key), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    internal::ClearOpenSslErrors();
    return base::Fail("crypto: ec public key: point is not on the curve");
  }
  return key;
}

base::Result<PublicKey> Ed25519PublicKeyFromBytes(ByteView raw) {
  if (raw.size() != 32) {
    return base::Fail("crypto: ed25519 public key must be 32 bytes, got " + std::to_string(raw.size()));
  }
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) return std::unexpected(OpenSslError("crypto: ed25519 public key"));
  return KeyAccess::MakePublic(std::move(key));
}

base::Result<PrivateKey> ParsePkcs8PrivateKey(ByteView der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (p8 == nullptr) return std::unexpected(OpenSslError("crypto: parse PKCS #8 private key"));
  // Noted now but reported only after the key is built, so input that is no key at all fails as a
  // parse error first.
  bool trailing = p != der.data() + der.size();
  EvpPkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) return std::unexpected(OpenSslError("crypto: parse PKCS #8 private key"));
  if (trailing) return base::Fail("crypto: trailing data after PKCS #8 private key");
  return KeyAccess::MakePrivate(std::move(key));
}

namespace {
// Decodes the older, algorithm-specific private key forms. `type` selects the decoder and is
// checked again on the result; callers test the outer shape with ShapeIs first.
base::Result<PrivateKey> DecodeTypeSpecific(ByteView der, const char* type, const char* what) {
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", type,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return std::unexpected(OpenSslError(what));
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  EvpPkeyPtr key(raw);
  if (ok != 1 || !key) return std::unexpected(OpenSslError(what));
  if (left != 0) return base::Fail(std::string(what) + ": trailing data");
  if (!EVP_PKEY_is_a(key.get(), type)) return base::Fail(std::string(what) + ": wrong key type");
  return KeyAccess::MakePrivate(std::move(key));
}
}  // namespace

base::Result<PrivateKey> ParsePkcs1PrivateKey(ByteView der) {
  // Version and modulus come first, both INTEGERs; the number of children after them is left open.
  if (!ShapeIs(der, {kTagInteger, kTagInteger})) {
    return base::Fail("crypto: parse PKCS #1 private key: not an RSAPrivateKey");
  }
  return DecodeTypeSpecific(der, "RSA", "crypto: parse PKCS #1 private key");
}

base::Result<PrivateKey> ParseEcPrivateKey(ByteView der) {
  // In PKCS #8 the second child is a SEQUENCE, not an OCTET STRING, so such input is turned away
  // here.
  if (!ShapeIs(der, {kTagInteger, kTagOctetString})) {
    return base::Fail("crypto: parse EC private key: not an ECPrivateKey");
  }
  return DecodeTypeSpecific(der, "EC", "crypto: parse EC private key");
}

// The second child tells the forms apart: INTEGER in PKCS #1, SEQUENCE in PKCS #8, OCTET STRING in
// the EC form. The reasons of the single attempts are dropped for one common message.
base::Result<PrivateKey> ParsePrivateKeyDer(ByteView der) {
  if (auto k = ParsePkcs1PrivateKey(der)) return k;
  if (auto k = ParsePkcs8PrivateKey(der)) return k;
  if (auto k = ParseEcPrivateKey(der)) return k;
  return base::Fail("crypto: failed to parse private key");
}

base::Result<PrivateKey> ParsePrivateKeyPem(std::string_view text) {
  for (;;) {
    PemDecoded d = DecodePem(text);
    if (!d.block) return base::Fail("crypto: no PEM private key block found");
    // The suffix test takes in labels such as "RSA PRIVATE KEY" and "EC PRIVATE KEY"; blocks with
    // other labels are skipped. The first match decides, and no later block is tried if it fails
    // to parse.
    if (d.block->type == "PRIVATE KEY" || d.block->type.ends_with(" PRIVATE KEY")) {
      auto k = ParsePrivateKeyDer(d.block->bytes);
      // Runs whether or not parsing succeeded; `k` no longer needs the decoded bytes.
      OPENSSL_cleanse(d.block->bytes.data(), d.block->bytes.size());
      return k;
    }
    text = d.rest;
  }
}

base::Result<PrivateKey> GenerateEcKey(EcCurve curve) {
  if (curve == EcCurve::kNone) return base::Fail("crypto: generate ec key: no curve");
  std::string group(EcCurveName(curve));
  // For EC the curve name is a variadic argument, so it has to be passed as a plain C string.
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group.c_str()));
  if (!key) return std::unexpected(OpenSslError("crypto: generate ec key"));
  return KeyAccess::MakePrivate(std::move(key));
}

}  // namespace korvane::crypto
