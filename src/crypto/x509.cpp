/*
 * Turns X.509 certificates into Certificate values and builds and signs new ones, on top of
 * OpenSSL. DER, PEM, native X509 and CreateCertificate input all end in CertAccess::Make, which
 * copies the fields out once and then gives the X509 to the object, so the accessors read plain
 * copies. GenerateSelfSignedP256 fills a template for CreateCertificate, which signs and reads its
 * own result back through Make. OpenSSL objects made here are freed on the failing paths too, so
 * each step has to know whether a call copied its argument or took it over.
 */
#include "crypto/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "crypto/internal.h"
#include "crypto/openssl_interop.h"
#include "crypto/pem.h"

namespace korvane::crypto {
namespace internal {

// Friend of Certificate, and so the way to its private constructor and fields. The class holds its
// X509 as shared_ptr<void>, which keeps OpenSSL types out of the header; Get casts it back and
// adds no reference.
struct CertAccess {
  static X509* Get(const Certificate& c) { return static_cast<X509*>(c.x509_.get()); }
  static base::Result<Certificate> Make(X509Ptr x);
};

}  // namespace internal

namespace {

using internal::CertAccess;
using internal::KeyAccess;
using internal::OpenSslError;
using internal::X509Ptr;

// OpenSSL converts the string from whatever ASN.1 type it has into a new buffer, which is copied
// and then freed with OPENSSL_free. A value that can't be converted becomes "" and its error is
// cleared, so it does not fail the certificate.
std::string Asn1ToUtf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int len = ASN1_STRING_to_UTF8(&out, s);
  if (len < 0) {
    internal::ClearOpenSslErrors();
    return "";
  }
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return text;
}

std::vector<std::string> NameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // The search starts after the index it is given, so -1 begins at entry 0 and each hit is fed
  // back to find the next. A negative result ends the loop, and values come out in encoded order.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    out.push_back(Asn1ToUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
  }
  return out;
}

std::string NameLine(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  // The RFC 2253 flags print the last encoded entry first: O=Acme followed by CN=agent-1 gives
  // "CN=agent-1,O=Acme". Clearing ESC_MSB leaves non-ASCII characters as UTF-8 instead of
  // backslash-hex escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // data points into the BIO's own memory, so the copy must be made before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts a leap day at the very end; January and February
  // therefore belong to the year before. For 2024-02-29: y = 2023, era = 5, yoe = 23, doy = 365,
  // doe = 8765, and the result is 5 * 146097 + 8765 - 719468 = 19782.
  y -= m <= 2;
  // Division truncates toward zero, so subtracting 399 from a negative year first makes it round
  // down and keeps yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and wraps, but the sum wraps back: March gives 0, December 9,
  // January 10 and February 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

base::Result<std::int64_t> Asn1TimeToUnix(const ASN1_TIME* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  // ASN1_TIME_to_tm reads a null pointer as the current time, so null has to be refused before the
  // call.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return std::unexpected(OpenSslError("crypto: certificate time"));
  }
  // struct tm counts years from 1900 and months from 0, while DaysFromCivil wants the calendar
  // numbers.
  std::int64_t days = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                    static_cast<unsigned>(tm.tm_mday));
  // The fields are in UTC, so they are summed directly; mktime would apply the local time zone.
  // 2024-02-29 12:00:01 gives 19782 * 86400 + 43201 = 1709208001. days is 64-bit, so dates after
  // 2038 do not overflow.
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Go's net.IP String form of a 16-byte IPv6 address: the longest run of two or more zero groups
// (the first on a tie) becomes "::", groups in lower-case hex without leading zeros.
std::string FormatIpv6(const std::uint8_t* b) {
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (b[2 * i] == 0 && b[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
      // The strict comparison keeps the first of two equally long runs, and a single zero group is
      // never shortened.
      if (j - i >= 2 && j - i > best_len) {
        best_start = i;
        best_len = j - i;
      }
      i = j;
    } else {
      ++i;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i supplies the last step. In ::1 the run starts at 0 with length 7, so i
      // becomes 6 here and 7 on the next turn, where the final group is written.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", (b[2 * i] << 8) | b[2 * i + 1]);
  }
  return out;
}

bool IsV4Mapped(const std::uint8_t* b) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, 12) == 0;
}

std::string FormatIp(const std::uint8_t* b, std::size_t len) {
  if (len == 16 && IsV4Mapped(b)) {
    b += 12;
    len = 4;
  }
  if (len == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  return FormatIpv6(b);
}

std::string SerialDecimal(const BIGNUM* bn) {
  char* dec = BN_bn2dec(bn);
  if (dec == nullptr) return "";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

}  // namespace

// x must not be null. It stays the owner until the end, so an early return frees the certificate,
// and the subject and issuer pointers are borrowed from it.
base::Result<Certificate> internal::CertAccess::Make(X509Ptr x) {
  Certificate c;
  const X509_NAME* subject = X509_get_subject_name(x.get());
  const X509_NAME* issuer = X509_get_issuer_name(x.get());
  // Go keeps the last common name when a name holds several.
  std::vector<std::string> cns = NameValues(subject, NID_commonName);
  if (!cns.empty()) c.subject_cn_ = cns.back();
  c.subject_o_ = NameValues(subject, NID_organizationName);
  c.subject_ = NameLine(subject);
  std::vector<std::string> issuer_cns = NameValues(issuer, NID_commonName);
  if (!issuer_cns.empty()) c.issuer_cn_ = issuer_cns.back();
  c.issuer_ = NameLine(issuer);

  int crit = 0;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, &crit, nullptr));
  // A null result has several meanings, told apart by crit: -1 is an absent extension, which is
  // fine, -2 a repeated one, and 0 or 1 one that was found but did not decode. Those others fail
  // the certificate.
  if (sans == nullptr && crit != -1) {
    return std::unexpected(OpenSslError("crypto: parse certificate: subject alternative names"));
  }
  if (sans != nullptr) {
    // A bad address is only noted here, so that the list is freed in one place before the error is
    // returned; the break below leaves the switch, not the loop.
    bool bad_ip = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      // The copy goes by the encoded length, so a zero byte inside a name is kept and does not cut
      // it short.
      auto text = [](const ASN1_STRING* s) {
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
      };
      switch (gn->type) {
        case GEN_DNS:
          c.dns_names_.push_back(text(gn->d.dNSName));
          break;
        case GEN_EMAIL:
          c.emails_.push_back(text(gn->d.rfc822Name));
          break;
        case GEN_URI:
          c.uris_.push_back(text(gn->d.uniformResourceIdentifier));
          break;
        case GEN_IPADD: {
          int len = ASN1_STRING_length(gn->d.iPAddress);
          if (len != 4 && len != 16) {
            bad_ip = true;
            break;
          }
          c.ip_addresses_.push_back(
              FormatIp(ASN1_STRING_get0_data(gn->d.iPAddress), static_cast<std::size_t>(len)));
          break;
        }
        // Other kinds of name, such as directory names, are passed over without an error.
        default:
          break;
      }
    }
    GENERAL_NAMES_free(sans);
    if (bad_ip) return base::Fail("crypto: parse certificate: IP address of bad length");
  }

  crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  // An absent extension leaves is_ca_ false; a repeated or undecodable one is an error, by the
  // same reading of crit as above.
  if (bc != nullptr) {
    c.is_ca_ = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
  } else if (crit != -1) {
    return std::unexpected(OpenSslError("crypto: parse certificate: basic constraints"));
  }

  internal::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  if (!serial) return std::unexpected(OpenSslError("crypto: parse certificate: serial"));
  // BN_num_bytes is 0 for the number zero, so serial 0 gives empty bytes and the text "0".
  // BN_bn2bin writes the magnitude alone, while the decimal text keeps a minus sign: -5 gives the
  // byte 05 and "-5".
  c.serial_.resize(static_cast<std::size_t>(BN_num_bytes(serial.get())));
  BN_bn2bin(serial.get(), c.serial_.data());
  c.serial_decimal_ = SerialDecimal(serial.get());

  auto nb = Asn1TimeToUnix(X509_get0_notBefore(x.get()));
  if (!nb) return std::unexpected(nb.error());
  auto na = Asn1TimeToUnix(X509_get0_notAfter(x.get()));
  if (!na) return std::unexpected(na.error());
  c.not_before_ = *nb;
  c.not_after_ = *na;

  // An algorithm OpenSSL does not know leaves the key empty rather than failing the certificate.
  internal::EvpPkeyPtr pkey(X509_get_pubkey(x.get()));
  if (pkey) {
    auto pub = KeyAccess::MakePublic(std::move(pkey));
    // Unlike an unknown algorithm, a key that OpenSSL can read but MakePublic refuses fails the
    // whole certificate.
    if (!pub) return std::unexpected(base::Wrap("crypto: parse certificate: ", pub.error()));
    c.public_key_ = std::move(*pub);
  } else {
    // X509_get_pubkey left an error in the thread's queue; it is dropped because the missing key
    // is accepted.
    internal::ClearOpenSslErrors();
  }

  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, and it must be freed with OPENSSL_free
  // after the copy.
  int der_len = i2d_X509(x.get(), &der);
  if (der_len <= 0) return std::unexpected(OpenSslError("crypto: parse certificate"));
  c.der_.assign(der, der + der_len);
  OPENSSL_free(der);
  // Ownership moves last, when nothing can fail any more. The shared_ptr remembers X509_free even
  // after conversion to shared_ptr<void>, so the last copy of the Certificate frees the X509.
  c.x509_ = std::shared_ptr<X509>(x.release(), X509_free);
  return c;
}

std::string Certificate::Pem() const { return EncodePem("CERTIFICATE", der_); }

Sha256Digest Certificate::Sha256Fingerprint() const { return Sha256(der_); }

bool Certificate::CheckSignatureFrom(const Certificate& issuer) const {
  EVP_PKEY* key = KeyAccess::Get(issuer.public_key());
  // An issuer whose key algorithm is unknown has an empty public key, so nothing can be checked
  // against it.
  if (key == nullptr || !x509_) return false;
  // X509_verify gives 0 for a wrong signature and a negative number for other errors; both count
  // as false, and the errors they queue are cleared.
  bool ok = X509_verify(CertAccess::Get(*this), key) == 1;
  internal::ClearOpenSslErrors();
  return ok;
}

base::Result<Certificate> ParseCertificate(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return std::unexpected(OpenSslError("crypto: parse certificate"));
  // d2i_X509 moves p past what it consumed. One extra byte after a good certificate still decodes,
  // but leaves p short of the end.
  if (p != der.data() + der.size()) return base::Fail("crypto: parse certificate: trailing data");
  return CertAccess::Make(std::move(x));
}

base::Result<Certificate> ParseCertificatePem(std::string_view text) {
  for (;;) {
    PemDecoded d = DecodePem(text);
    if (!d.block) return base::Fail("crypto: no CERTIFICATE PEM block found");
    // The first CERTIFICATE block decides the result: if it does not parse, its error is returned
    // and later blocks are not tried.
    if (d.block->type == "CERTIFICATE") return ParseCertificate(d.block->bytes);
    text = d.rest;
  }
}

base::Result<std::vector<Certificate>> ParseCertificateChainPem(std::string_view text) {
  std::vector<Certificate> chain;
  for (const PemBlock& block : DecodeAllPem(text)) {
    if (block.type != "CERTIFICATE") continue;
    auto c = ParseCertificate(block.bytes);
    // One bad certificate rejects the chain as a whole, dropping those already read. The order of
    // the text is kept.
    if (!c) return std::unexpected(c.error());
    chain.push_back(std::move(*c));
  }
  if (chain.empty()) return base::Fail("crypto: no CERTIFICATE PEM block found");
  return chain;
}

std::vector<Certificate> ParseCertificateBundlePem(std::string_view text) {
  std::vector<Certificate> out;
  for (const PemBlock& block : DecodeAllPem(text)) {
    // Blocks with headers are skipped here, whereas the single and chain readers take them. A
    // parse error below is discarded so that the rest of the bundle still loads.
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    auto c = ParseCertificate(block.bytes);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<Bytes> ParseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise; the length limit
  // above bounds this copy.
  std::string s(text);
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return Bytes(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (IsV4Mapped(buf)) return Bytes(buf + 12, buf + 16);
    return Bytes(buf, buf + 16);
  }
  return std::nullopt;
}

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Appends one DNS, email or URI name to gens. These are IA5Strings, limited to ASCII, so an
// internationalised host must already be in its ASCII form.
base::Status AddIa5(GENERAL_NAMES* gens, int type, const std::string& value) {
  if (!IsAscii(value)) {
    return base::Fail("crypto: \"" + value + "\" cannot be encoded as an IA5String");
  }
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (s == nullptr || gn == nullptr ||
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    // Either pointer may be null here; the free functions accept that.
    ASN1_IA5STRING_free(s);
    GENERAL_NAME_free(gn);
    return std::unexpected(OpenSslError("crypto: subject alternative name"));
  }
  // From here gn owns s, so a failed push frees gn alone; after a successful push gens owns gn,
  // and freeing either here would be a double free.
  GENERAL_NAME_set0_value(gn, type, s);
  if (sk_GENERAL_NAME_push(gens, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return std::unexpected(OpenSslError("crypto: subject alternative name"));
  }
  return {};
}

// Stores the raw 4 or 16 bytes from ParseIpAddress, not the text. Ownership passes from s to gn to
// gens as in AddIa5.
base::Status AddIp(GENERAL_NAMES* gens, const std::string& text) {
  std::optional<Bytes> ip = ParseIpAddress(text);
  if (!ip) return base::Fail("crypto: invalid IP address \"" + text + "\"");
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (s == nullptr || gn == nullptr ||
      ASN1_OCTET_STRING_set(s, ip->data(), static_cast<int>(ip->size())) != 1) {
    ASN1_OCTET_STRING_free(s);
    GENERAL_NAME_free(gn);
    return std::unexpected(OpenSslError("crypto: subject alternative name"));
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  if (sk_GENERAL_NAME_push(gens, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return std::unexpected(OpenSslError("crypto: subject alternative name"));
  }
  return {};
}

base::Status FillName(X509_NAME* name, const CertificateTemplate& t) {
  // Go's order: O before CN.
  for (const std::string& o : t.organization) {
    // Location -1 appends and set 0 starts a new name component, so entries keep the template's
    // order. MBSTRING_UTF8 makes OpenSSL decode the bytes, which is where invalid UTF-8 fails.
    if (X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(o.data()),
                                   static_cast<int>(o.size()), -1, 0) != 1) {
      return std::unexpected(OpenSslError("crypto: subject organization"));
    }
  }
  if (!t.common_name.empty() &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(t.common_name.data()),
                                 static_cast<int>(t.common_name.size()), -1, 0) != 1) {
    return std::unexpected(OpenSslError("crypto: subject common name"));
  }
  return {};
}

// Ed25519 hashes internally, and OpenSSL requires a null digest for it. RSA and the remaining
// curves fall through to SHA-256.
const EVP_MD* SigningMd(const PrivateKey& key) {
  if (key.kind() == KeyKind::kEd25519) return nullptr;
  if (key.kind() == KeyKind::kEc && key.curve() == EcCurve::kP384) return internal::Sha384Md();
  if (key.kind() == KeyKind::kEc && key.curve() == EcCurve::kP521) return internal::Sha512Md();
  return internal::Sha256Md();
}

}  // namespace

// Fields and extensions are set first and the signature comes last, because it covers them all.
// issuer supplies only a name; the signature comes from issuer_key, so the caller must pass a
// certificate and key that belong together.
base::Result<Certificate> CreateCertificate(const CertificateTemplate& t,
                                            const PublicKey& subject_key,
                                            const Certificate* issuer,
                                            const PrivateKey& issuer_key) {
  if (KeyAccess::Get(subject_key) == nullptr || KeyAccess::Get(issuer_key) == nullptr) {
    return base::Fail("crypto: create certificate: empty key");
  }
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) {
    return std::unexpected(OpenSslError("crypto: create certificate"));
  }
  // Zero bytes of input give the number 0, so an empty template serial is valid.
  internal::BignumPtr serial(BN_bin2bn(t.serial.data(), static_cast<int>(t.serial.size()), nullptr));
  ASN1_INTEGER* serial_asn1 = serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr;
  bool ok = serial_asn1 != nullptr && X509_set_serialNumber(x.get(), serial_asn1) == 1;
  // X509_set_serialNumber stored a copy, so this one is freed on success and failure alike.
  ASN1_INTEGER_free(serial_asn1);
  if (!ok) return std::unexpected(OpenSslError("crypto: create certificate: serial"));

  X509_NAME* subject = X509_NAME_new();
  if (subject == nullptr) return std::unexpected(OpenSslError("crypto: create certificate"));
  auto named = FillName(subject, t);
  if (!named || X509_set_subject_name(x.get(), subject) != 1) {
    X509_NAME_free(subject);
    if (!named) return std::unexpected(named.error());
    return std::unexpected(OpenSslError("crypto: create certificate"));
  }
  // The certificate holds its own copy of the name, so subject is still ours: it is counted here,
  // may serve as the issuer name next, and is freed only after that.
  bool subject_empty = X509_NAME_entry_count(subject) == 0;
  ok = X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(CertAccess::Get(*issuer))
                                                        : subject) == 1;
  X509_NAME_free(subject);
  if (!ok) return std::unexpected(OpenSslError("crypto: create certificate: issuer"));

  // ASN1_TIME_set picks the encoding by year: UTCTime through 2049, GeneralizedTime from 2050.
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(t.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(t.not_after)) == nullptr) {
    return std::unexpected(OpenSslError("crypto: create certificate: validity"));
  }
  if (X509_set_pubkey(x.get(), KeyAccess::Get(subject_key)) != 1) {
    return std::unexpected(OpenSslError("crypto: create certificate: public key"));
  }

  if (t.key_usage != 0) {
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    ok = bits != nullptr;
    for (int bit = 0; ok && bit < 9; ++bit) {
      // Flag 1 << n becomes named bit n, and ASN.1 counts bits from the top of the first byte:
      // flag 1 << 0 is stored as 0x80, and cert sign with CRL sign (bits 5 and 6) as 0x06. Flags
      // above bit 8 are ignored.
      if (t.key_usage & (1u << bit)) ok = ASN1_BIT_STRING_set_bit(bits, bit, 1) == 1;
    }
    ok = ok && X509_add1_ext_i2d(x.get(), NID_key_usage, bits, 1, X509V3_ADD_DEFAULT) == 1;
    ASN1_BIT_STRING_free(bits);
    if (!ok) return std::unexpected(OpenSslError("crypto: create certificate: key usage"));
  }
  if (t.server_auth || t.client_auth) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    ok = eku != nullptr;
    if (ok && t.server_auth) ok = sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0;
    if (ok && t.client_auth) ok = sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth)) > 0;
    ok = ok && X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
    // The objects from OBJ_nid2obj are static table entries, on which ASN1_OBJECT_free does
    // nothing, so freeing the elements with the stack is fine.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (!ok) return std::unexpected(OpenSslError("crypto: create certificate: extended key usage"));
  }
  if (t.basic_constraints) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    ok = bc != nullptr;
    // 0xff is the DER encoding of TRUE.
    if (ok) bc->ca = t.is_ca ? 0xff : 0;
    ok = ok && X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT) == 1;
    BASIC_CONSTRAINTS_free(bc);
    if (!ok) return std::unexpected(OpenSslError("crypto: create certificate: basic constraints"));
  }
  if (!t.dns_names.empty() || !t.ip_addresses.empty() || !t.uris.empty() ||
      !t.email_addresses.empty()) {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    if (gens == nullptr) return std::unexpected(OpenSslError("crypto: create certificate"));
    base::Status st;
    for (const auto& n : t.dns_names) {
      // Once a name has failed, the remaining ones are skipped, so st keeps the first error and
      // gens is freed in one place below.
      if (st) st = AddIa5(gens, GEN_DNS, n);
    }
    for (const auto& n : t.email_addresses) {
      if (st) st = AddIa5(gens, GEN_EMAIL, n);
    }
    for (const auto& n : t.ip_addresses) {
      if (st) st = AddIp(gens, n);
    }
    for (const auto& n : t.uris) {
      if (st) st = AddIa5(gens, GEN_URI, n);
    }
    // With an empty subject the names are the certificate's only identity: critical (RFC 5280).
    ok = st && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, gens, subject_empty ? 1 : 0,
                                 X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(gens);
    if (!st) return std::unexpected(base::Wrap("crypto: create certificate: ", st.error()));
    if (!ok) return std::unexpected(OpenSslError("crypto: create certificate: alternative names"));
  }

  // X509_sign returns the signature's size, so zero or less is a failure.
  if (X509_sign(x.get(), KeyAccess::Get(issuer_key), SigningMd(issuer_key)) <= 0) {
    return std::unexpected(OpenSslError("crypto: create certificate: sign"));
  }
  return CertAccess::Make(std::move(x));
}

base::Result<SelfSignedCertificate> GenerateSelfSignedP256(const SelfSignedOptions& options) {
  auto key = GenerateEcKey(EcCurve::kP256);
  if (!key) return std::unexpected(base::Wrap("generate key: ", key.error()));
  auto serial = RandomBytes(16);
  if (!serial) return std::unexpected(base::Wrap("serial: ", serial.error()));
  // Minimal big-endian form: drop leading zero bytes.
  std::size_t skip = 0;
  while (skip < serial->size() && (*serial)[skip] == 0) ++skip;
  // If all sixteen bytes are zero the vector ends up empty, which CreateCertificate takes as
  // serial 0.
  serial->erase(serial->begin(), serial->begin() + static_cast<std::ptrdiff_t>(skip));

  CertificateTemplate t;
  t.serial = std::move(*serial);
  t.organization = options.organization;
  t.common_name = options.common_name;
  t.not_before = options.not_before;
  t.not_after = options.not_after;
  for (const std::string& host : options.hosts) {
    // AddIp later parses the text with this same function, so a host sorted as an address here is
    // not refused there.
    if (ParseIpAddress(host)) {
      t.ip_addresses.push_back(host);
    } else {
      t.dns_names.push_back(host);
    }
  }
  t.key_usage = kKeyUsageDigitalSignature;
  t.server_auth = true;
  t.basic_constraints = true;
  t.is_ca = false;
  auto cert = CreateCertificate(t, key->Public(), nullptr, *key);
  if (!cert) return std::unexpected(base::Wrap("create cert: ", cert.error()));
  auto key_pem = key->PemPkcs8();
  if (!key_pem) return std::unexpected(base::Wrap("create cert: ", key_pem.error()));
  // Both PEM texts are made before the return statement moves the certificate and key away.
  std::string cert_pem = cert->Pem();
  return SelfSignedCertificate{std::move(*cert), std::move(*key), std::move(cert_pem),
                               std::move(*key_pem)};
}

EVP_PKEY* NativeKey(const PublicKey& key) { return KeyAccess::Get(key); }
EVP_PKEY* NativeKey(const PrivateKey& key) { return KeyAccess::Get(key); }
// The pointer is borrowed: it lasts only while some copy of cert does, so a longer-lived user
// needs its own reference.
X509* NativeCertificate(const Certificate& cert) { return CertAccess::Get(cert); }

base::Result<Certificate> CertificateFromNative(X509* cert) {
  if (cert == nullptr) return base::Fail("crypto: no certificate");
  // The extra reference is what X509Ptr will own, so the caller keeps its own whether Make
  // succeeds or fails.
  if (X509_up_ref(cert) != 1) return std::unexpected(OpenSslError("crypto: certificate"));
  return CertAccess::Make(X509Ptr(cert));
}

}  // namespace korvane::crypto
