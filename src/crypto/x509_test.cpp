/*
 * Checks the certificate code mostly against a second implementation, Python's cryptography
 * package: Python reads what the C++ code made, and the C++ code reads what Python made. The
 * scripts run through RunPython and either print key=value lines, which Lines turns into a map, or
 * assert on their own and print "ok". The remaining tests stay in C++ and cover chains and bundles
 * built from a TestCa, the round trip through native pointers, refused templates and address
 * parsing.
 */
#include "crypto/x509.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "crypto/openssl_interop.h"
#include "crypto/pem.h"
#include "crypto/signature.h"
#include "crypto/testing/python_oracle.h"
#include "crypto/testing/test_pki.h"

namespace korvane::crypto {
namespace {

using testing::RunPython;

// Splits script output into a map. Lines without '=' are dropped, and a repeated key keeps its
// last value.
std::map<std::string, std::string> Lines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    // The last line may come without a newline; treating the end of the text as one keeps it from
    // being lost.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    // Only the first '=' splits, so "subject=O=Korvane (self-signed)" gives the key "subject" and
    // the value "O=Korvane (self-signed)".
    if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    at = nl + 1;
  }
  return m;
}

TEST(SelfSignedTest, PythonReadsWhatWeMade) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  SelfSignedOptions options;
  options.organization = {"Korvane (self-signed)"};
  // Names and addresses are interleaved on purpose of the split: each kind must come out in its
  // own list, still in this order.
  options.hosts = {"localhost", "127.0.0.1", "::1", "admin.example"};
  options.not_before = now - 3600;
  options.not_after = now + 365 * 86400;
  auto made = GenerateSelfSignedP256(options);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->key.curve(), EcCurve::kP256);
  // The returned key and the key inside the certificate must be the same pair.
  EXPECT_TRUE(made->key.Matches(made->certificate.public_key()));

  auto out = RunPython(R"(
import sys
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import serialization as s, hashes
from cryptography.hazmat.primitives.asymmetric import ec
c = x509.load_pem_x509_certificate(sys.argv[1].encode())
k = s.load_pem_private_key(sys.argv[2].encode(), None)
pub = lambda x: x.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
assert pub(k.public_key()) == pub(c.public_key())
c.public_key().verify(c.signature, c.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName)
ku = c.extensions.get_extension_for_class(x509.KeyUsage)
eku = c.extensions.get_extension_for_class(x509.ExtendedKeyUsage)
bc = c.extensions.get_extension_for_class(x509.BasicConstraints)
print("version=" + c.version.name)
print("subject=" + c.subject.rfc4514_string()); print("issuer=" + c.issuer.rfc4514_string())
print("cn=" + str(len(c.subject.get_attributes_for_oid(NameOID.COMMON_NAME))))
print("dns=" + ",".join(san.value.get_values_for_type(x509.DNSName)))
print("ip=" + ",".join(str(i) for i in san.value.get_values_for_type(x509.IPAddress)))
print("ku=%s,%s,%s,%s" % (ku.critical, ku.value.digital_signature, ku.value.key_encipherment, ku.value.key_cert_sign))
print("eku=" + ",".join(o.dotted_string for o in eku.value))
print("bc=%s,%s" % (bc.critical, bc.value.ca))
print("sigalg=" + c.signature_algorithm_oid._name)
print("serial=%d" % c.serial_number)
print("serial_ok=%s" % (0 <= c.serial_number < 2**128))
print("nb=%d" % int(c.not_valid_before.replace(tzinfo=__import__("datetime").timezone.utc).timestamp()))
print("na=%d" % int(c.not_valid_after.replace(tzinfo=__import__("datetime").timezone.utc).timestamp()))
)",
                       {made->cert_pem, made->key_pem});
  // This has to be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(out) << out.error().message();
  auto f = Lines(*out);
  // A key the script did not print reads as "" through operator[], so a missing line shows up as a
  // mismatch here.
  EXPECT_EQ(f["version"], "v3");
  EXPECT_EQ(f["subject"], "O=Korvane (self-signed)");
  // Issuer equals subject because no issuer certificate was given.
  EXPECT_EQ(f["issuer"], "O=Korvane (self-signed)");
  // The common name was left empty, so no CN entry may exist at all, not even a blank one.
  EXPECT_EQ(f["cn"], "0");
  EXPECT_EQ(f["dns"], "localhost,admin.example");
  EXPECT_EQ(f["ip"], "127.0.0.1,::1");
  // The order is critical, digital signature, key encipherment, cert sign, as in the script's
  // format string.
  EXPECT_EQ(f["ku"], "True,True,False,False");
  // This is the OID for server authentication; as the only entry, it also shows that client
  // authentication was not added.
  EXPECT_EQ(f["eku"], "1.3.6.1.5.5.7.3.1");
  // The extension is present and critical even though the certificate is not a CA.
  EXPECT_EQ(f["bc"], "True,False");
  EXPECT_EQ(f["sigalg"], "ecdsa-with-SHA256");
  EXPECT_EQ(f["serial_ok"], "True");
  // The serial is random, so the test can only compare Python's decimal text with ours.
  EXPECT_EQ(f["serial"], made->certificate.serial_decimal());
  // Certificate times have whole-second precision, so the values must match exactly.
  EXPECT_EQ(f["nb"], std::to_string(now - 3600));
  EXPECT_EQ(f["na"], std::to_string(now + 365 * 86400));

  // Our own reading of it agrees.
  const Certificate& c = made->certificate;
  EXPECT_EQ(c.subject_common_name(), "");
  EXPECT_EQ(c.subject_organization(), std::vector<std::string>{"Korvane (self-signed)"});
  EXPECT_EQ(c.dns_names(), (std::vector<std::string>{"localhost", "admin.example"}));
  EXPECT_EQ(c.ip_addresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_FALSE(c.is_ca());
  // A self-signed certificate verifies under its own key.
  EXPECT_TRUE(c.CheckSignatureFrom(c));
  EXPECT_EQ(c.not_before(), now - 3600);
}

TEST(SelfSignedTest, EveryCallMakesANewKeyAndSerial) {
  SelfSignedOptions options;
  options.hosts = {"localhost"};
  // not_before stays at its default of 0, the start of 1970. Both calls get identical options, so
  // whatever differs below comes from the fresh key and serial.
  options.not_after = 2000000000;
  auto a = GenerateSelfSignedP256(options).value();
  auto b = GenerateSelfSignedP256(options).value();
  // With sixteen random bytes each, an accidental match is too unlikely to matter.
  EXPECT_NE(a.certificate.serial(), b.certificate.serial());
  EXPECT_FALSE(a.key.Matches(b.certificate.public_key()));
  EXPECT_NE(a.cert_pem, b.cert_pem);
}

// Python builds a certificate whose values are all known, so every field can be compared with a
// literal or with what the script printed.
TEST(CertificateTest, ReadsFieldsOfAPythonCertificate) {
  auto out = RunPython(R"(
import datetime, ipaddress
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import serialization as s, hashes
from cryptography.hazmat.primitives.asymmetric import rsa
k = rsa.generate_private_key(65537, 2048)
name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Acme"), x509.NameAttribute(NameOID.COMMON_NAME, "agent-1")])
issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Acme CA")])
nb = datetime.datetime(2024, 2, 29, 12, 0, 1); na = datetime.datetime(2051, 1, 1, 0, 0, 0)
c = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer).public_key(k.public_key())
     .serial_number(0x0102030405060708090a).not_valid_before(nb).not_valid_after(na)
     .add_extension(x509.SubjectAlternativeName([x509.DNSName("a.example"), x509.IPAddress(ipaddress.ip_address("10.0.0.1")),
         x509.DNSName("b.example"), x509.IPAddress(ipaddress.ip_address("2001:db8::1")),
         x509.UniformResourceIdentifier("spiffe://acme/agent"), x509.RFC822Name("ops@acme.example")]), False)
     .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
     .sign(k, hashes.SHA256()))
print("pem=" + c.public_bytes(s.Encoding.PEM).hex())
print("fp=" + c.fingerprint(hashes.SHA256()).hex())
print("nb=%d" % int(nb.replace(tzinfo=datetime.timezone.utc).timestamp()))
print("na=%d" % int(na.replace(tzinfo=datetime.timezone.utc).timestamp()))
print("spki=" + k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())
)",
                       {});
  ASSERT_TRUE(out) << out.error().message();
  auto f = Lines(*out);
  // The script sends the PEM as hex because its line breaks would not fit into one key=value line.
  Bytes pem_bytes = HexDecode(f["pem"]).value();
  std::string pem(pem_bytes.begin(), pem_bytes.end());
  // The text in front shows that the PEM reader looks for the block and does not need it at the
  // start.
  auto c = ParseCertificatePem("leading text\n" + pem);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->subject_common_name(), "agent-1");
  // The script encodes O before CN, and the one-line form reverses that.
  EXPECT_EQ(c->subject(), "CN=agent-1,O=Acme");
  EXPECT_EQ(c->issuer(), "CN=Acme CA");
  EXPECT_EQ(c->issuer_common_name(), "Acme CA");
  // The certificate mixes DNS names and addresses; each accessor returns its own kind in the order
  // they were encoded.
  EXPECT_EQ(c->dns_names(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(c->ip_addresses(), (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(c->uris(), std::vector<std::string>{"spiffe://acme/agent"});
  EXPECT_EQ(c->email_addresses(), std::vector<std::string>{"ops@acme.example"});
  // The integer's leading zero digit is part of its first byte, 01, so all ten bytes appear.
  EXPECT_EQ(HexEncode(c->serial()), "0102030405060708090a");
  // The number needs 73 bits, so the decimal text cannot come from a 64-bit integer.
  EXPECT_EQ(c->serial_decimal(), "4759477275222530853130");
  // The start date is 29 February 2024 at 12:00:01, which exercises the leap day in the date
  // arithmetic.
  EXPECT_EQ(c->not_before(), std::stoll(f["nb"]));  // UTCTime
  EXPECT_EQ(c->not_after(), std::stoll(f["na"]));   // GeneralizedTime (2050 and later)
  EXPECT_TRUE(c->is_ca());
  EXPECT_EQ(HexEncode(c->Sha256Fingerprint()), f["fp"]);
  // Both sides encode the key as SubjectPublicKeyInfo, so the bytes can be compared directly.
  EXPECT_EQ(HexEncode(c->public_key().MarshalPkix().value()), f["spki"]);
  EXPECT_EQ(c->public_key().kind(), KeyKind::kRsa);
  // Writing the certificate again gives Python's PEM byte for byte, without the text that stood in
  // front of it.
  EXPECT_EQ(c->Pem(), pem);
  // Python signed it with the subject's own key: the check looks at the signature only, not names.
  EXPECT_TRUE(c->CheckSignatureFrom(*c));
}

TEST(CertificateTest, ChainsBundlesAndRefusals) {
  auto ca = testing::TestCa::Create("Test CA").value();
  auto leaf = ca.IssueServer("svc", {"svc.local", "127.0.0.1"}).value();
  const std::string key_block = leaf.key_pem;
  // The PEM framing is valid and only the content is not DER, so the failure comes from the
  // certificate parser.
  const std::string broken = EncodePem("CERTIFICATE", ByteView("not DER"));
  // Puts a header and its blank line after the BEGIN line of a good certificate. The body is
  // unchanged, so the header is the only reason for the bundle reader to skip it.
  const std::string with_headers = "-----BEGIN CERTIFICATE-----\nX: y\n\n" +
                                   leaf.cert_pem.substr(leaf.cert_pem.find('\n') + 1);

  auto chain = ParseCertificateChainPem(leaf.cert_pem + ca.ca().cert_pem);
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].subject_common_name(), "svc");
  EXPECT_EQ((*chain)[1].subject_common_name(), "Test CA");
  // The leaf alone would parse; the broken block after it fails the whole chain.
  EXPECT_FALSE(ParseCertificateChainPem(leaf.cert_pem + broken));
  EXPECT_FALSE(ParseCertificateChainPem(key_block));

  std::vector<Certificate> bundle =
      ParseCertificateBundlePem(key_block + broken + "garbage\n" + with_headers + ca.ca().cert_pem);
  // Of the key, the broken block, the loose text, the block with headers and the CA, only the CA
  // is left.
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(bundle[0].subject_common_name(), "Test CA");
  // Finding nothing is an empty list for a bundle, where the chain reader above reports an error.
  EXPECT_TRUE(ParseCertificateBundlePem(key_block + "no pem").empty());

  // The DER is still complete and valid, so only the check for leftover bytes can refuse it.
  Bytes trailing = leaf.certificate.der();
  trailing.push_back(0);
  EXPECT_FALSE(ParseCertificate(trailing));
  EXPECT_FALSE(ParseCertificate(ByteView("")));
  // The text holds a well-formed block, but of the wrong type.
  EXPECT_FALSE(ParseCertificatePem(key_block));
}

TEST(TestCaTest, IssuedCertificatesChainToTheCaInPython) {
  auto ca = testing::TestCa::Create("Korvane Test CA").value();
  auto server = ca.IssueServer("localhost", {"localhost", "127.0.0.1"}).value();
  auto client = ca.IssueClient("", {"agent-a", "agent-b"}).value();
  EXPECT_TRUE(ca.ca().certificate.is_ca());
  EXPECT_TRUE(server.certificate.CheckSignatureFrom(ca.ca().certificate));
  // The server certificate was signed with the CA's key, so its own key must not verify it.
  EXPECT_FALSE(server.certificate.CheckSignatureFrom(server.certificate));
  EXPECT_EQ(server.certificate.issuer_common_name(), "Korvane Test CA");
  // An empty subject name is the case that makes the alternative names critical, which the script
  // asserts for the client.
  EXPECT_EQ(client.certificate.subject_common_name(), "");
  EXPECT_EQ(client.certificate.dns_names(), (std::vector<std::string>{"agent-a", "agent-b"}));
  EXPECT_TRUE(ParsePrivateKeyPem(client.key_pem)->Matches(client.certificate.public_key()));

  auto out = RunPython(R"(
import sys
from cryptography import x509
from cryptography.x509.oid import ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
ca, srv, cli = (x509.load_pem_x509_certificate(a.encode()) for a in sys.argv[1:4])
for leaf in (srv, cli):
    ca.public_key().verify(leaf.signature, leaf.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
    assert leaf.issuer == ca.subject
eku = lambda c: list(c.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value)
assert eku(srv) == [ExtendedKeyUsageOID.SERVER_AUTH] and eku(cli) == [ExtendedKeyUsageOID.CLIENT_AUTH]
assert ca.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
san = cli.extensions.get_extension_for_class(x509.SubjectAlternativeName)
assert san.critical, "an empty subject makes the names critical"
print("ok")
)",
                       {ca.ca().cert_pem, server.cert_pem, client.cert_pem});
  // The arguments are passed in the order the script unpacks them: CA, server, client.
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ok");
}

TEST(CertificateTest, NativeRoundTrip) {
  auto ca = testing::TestCa::Create("n").value();
  X509* raw = NativeCertificate(ca.ca().certificate);
  ASSERT_NE(raw, nullptr);
  // The new Certificate holds its own reference to the same X509, so both objects can be destroyed
  // in either order.
  auto again = CertificateFromNative(raw);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->der(), ca.ca().certificate.der());
  EXPECT_FALSE(CertificateFromNative(nullptr));
  EXPECT_NE(NativeKey(ca.ca().key), nullptr);
}

TEST(CreateCertificateTest, RefusesBadNames) {
  auto key = GenerateEcKey(EcCurve::kP256).value();
  struct Case {
    std::string name;
    CertificateTemplate t;
  };
  CertificateTemplate bad_ip;
  bad_ip.ip_addresses = {"300.1.1.1"};
  CertificateTemplate non_ascii_dns;
  // The literal is split because a hex escape takes every hex digit that follows; joined, the 'c'
  // of "cher" would become part of \xbc.
  non_ascii_dns.dns_names = {"b\xc3\xbc" "cher.example"};
  CertificateTemplate bad_utf8_cn;
  // Neither byte can occur anywhere in valid UTF-8.
  bad_utf8_cn.common_name = "\xff\xfe";
  for (const auto& c : std::vector<Case>{{"bad ip", bad_ip}, {"non-ASCII DNS name", non_ascii_dns},
                                         {"invalid UTF-8 CN", bad_utf8_cn}}) {
    // The other fields keep their defaults, which are acceptable (serial 0, times at 0), so the
    // one bad name must cause the failure.
    EXPECT_FALSE(CreateCertificate(c.t, key.Public(), nullptr, key)) << c.name;
  }
  // The template is fine here; the empty subject key is refused before anything is built.
  EXPECT_FALSE(CreateCertificate(CertificateTemplate{}, PublicKey(), nullptr, key));
}

TEST(ParseIpAddressTest, Cases) {
  struct Case {
    std::string in;
    std::string want_hex;  // "" means refused
  };
  // The IPv4-mapped row expects four bytes, not sixteen. "1.2.3" is a short form that older
  // address functions accept and inet_pton does not, and brackets belong to URLs, not to the
  // address itself.
  const std::vector<Case> cases = {
      {"127.0.0.1", "7f000001"},
      {"::1", "00000000000000000000000000000001"},
      {"::ffff:10.1.2.3", "0a010203"},
      {"2001:db8::", "20010db8000000000000000000000000"},
      {"localhost", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {"fe80::1%eth0", ""},
      {"", ""},
      {"[::1]", ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseIpAddress(c.in);
    // A parsed address has 4 or 16 bytes, so its hex is never empty and "" can stand for a
    // refusal.
    EXPECT_EQ(ip ? HexEncode(*ip) : "", c.want_hex) << c.in;
  }
}

}  // namespace
}  // namespace korvane::crypto
