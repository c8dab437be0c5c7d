#include "transport/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/files.h"
#include "crypto/openssl_interop.h"
#include "crypto/testing/python_oracle.h"
#include "crypto/testing/test_pki.h"
#include "crypto/x509.h"
#include "net/executor.h"
#include "net/server.h"

namespace korvane::transport {
namespace {

using crypto::testing::IssuedCertificate;
using crypto::testing::TestCa;

// A scratch directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "transport-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, std::string_view content) const {
    auto st = base::WriteFileMode(Path(name), content, 0600);
    if (!st) throw std::runtime_error(st.error().message());
    return Path(name);
  }

 private:
  std::string path_;
};

std::string OpenSslErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no OpenSSL error" : out;
}

// What a TLS client offers.
struct ClientSpec {
  int max_version = 0;                     // 0: the newest the library has
  bool legacy = false;                     // allow TLS 1.0 and 1.1 (security level 0)
  const IssuedCertificate* cert = nullptr;  // presented when the server asks
};

// What the client saw of one GET over a fresh connection.
struct ClientResult {
  bool handshake = false;       // the client's side of the handshake finished
  int version = 0;              // the negotiated protocol version
  bool cert_requested = false;  // a CertificateRequest arrived
  int requested_ca_names = 0;   // CA names it carried
  std::string peer_cert_pem;    // the server's leaf certificate
  std::string body;             // the answer's body, when a 200 answer arrived whole
  std::string error;            // the first failure; empty when the answer arrived
};

// Runs when the server asks for a certificate, whether or not the client has one to give.
int OnCertificateRequest(SSL* ssl, void* arg) {
  auto* r = static_cast<ClientResult*>(arg);
  r->cert_requested = true;
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  r->requested_ca_names = names != nullptr ? sk_X509_NAME_num(names) : 0;
  return 1;
}

bool UsePem(SSL_CTX* ctx, const IssuedCertificate& cert) {
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = x != nullptr && k != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  return ok;
}

// Get connects to 127.0.0.1:port, sends one GET and reads the answer to its end.
ClientResult Get(int port, const ClientSpec& spec) {
  ClientResult r;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  if (spec.legacy) {
    // The library refuses the old versions itself at its default security level.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  }
  if (spec.max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), spec.max_version);
  SSL_CTX_set_cert_cb(ctx.get(), OnCertificateRequest, &r);
  // The server ends a "Connection: close" answer by closing the socket without a close_notify;
  // the Content-Length check below tells a whole answer from a cut one.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (spec.cert != nullptr && !UsePem(ctx.get(), *spec.cert)) {
    r.error = "client certificate: " + OpenSslErrors();
    return r;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};  // a generous bound so a fault fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    r.error = "connect failed";
    return r;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    r.error = "handshake: " + OpenSslErrors();
    ::close(fd);
    return r;
  }
  r.handshake = true;
  r.version = SSL_version(ssl.get());
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, peer);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    r.peer_cert_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(b);
    X509_free(peer);
  }

  std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    r.error = "write: " + OpenSslErrors();
  } else {
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl.get(), n) != SSL_ERROR_ZERO_RETURN) {
        r.error = "read: " + OpenSslErrors();
      }
      break;
    }
  }
  ::close(fd);
  if (!r.error.empty()) return r;
  std::size_t head_end = answer.find("\r\n\r\n");
  std::size_t length_at = answer.find("\r\nContent-Length: ");
  if (!answer.starts_with("HTTP/1.1 200 ") || head_end == std::string::npos ||
      length_at == std::string::npos || length_at > head_end ||
      std::stoul(answer.substr(length_at + 18)) != answer.size() - head_end - 4) {
    r.error = "answer: " + answer.substr(0, 200);
    return r;
  }
  r.body = answer.substr(head_end + 4);
  return r;
}

// A TLS HTTP server on loopback whose answer names the caller as the mTLS authenticator sees it:
// "<principal>|mtls", or "<refused>" when the request carried no verified certificate.
class TlsServer {
 public:
  base::Status Start(std::shared_ptr<net::TlsServerConfig> tls) {
    executor_.Start();
    net::ServerOptions options;
    options.tls = std::move(tls);
    server_ = std::make_unique<net::Server>(
        executor_.Get(),
        [this](net::Request& req, net::ResponseWriter& w) -> boost::asio::awaitable<void> {
          auto check = auth_.Authenticate(req);
          auto id = co_await std::move(check);
          std::string body = id ? id->principal + "|" + id->method : "<refused>";
          auto written = w.Write(body);
          auto st = co_await std::move(written);
          (void)st;
        },
        options);
    auto addr = server_->Listen("127.0.0.1:0");
    if (!addr) return std::unexpected(addr.error());
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    return {};
  }
  ~TlsServer() {
    if (server_) server_->CloseAndWait(std::chrono::seconds(30));
    executor_.Stop();
    executor_.Join();
  }
  int port() const { return port_; }

 private:
  net::Executor executor_{2};
  auth::MTLSAuthenticator auth_;
  std::unique_ptr<net::Server> server_;
  int port_ = 0;
};

// Certificates shared by the tests: the server's own, and client CAs with a member each.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto must = [](auto r) {
      if (!r) throw std::runtime_error(r.error().message());
      return std::move(*r);
    };
    server_ca_ = new TestCa(must(TestCa::Create("server CA")));
    server_cert_ = new IssuedCertificate(must(server_ca_->IssueServer("localhost", {"127.0.0.1"})));
    client_ca_ = new TestCa(must(TestCa::Create("client CA")));
    member_ = new IssuedCertificate(must(client_ca_->IssueClient("agent-1", {})));
    other_ca_ = new TestCa(must(TestCa::Create("another CA")));
    stranger_ = new IssuedCertificate(must(other_ca_->IssueClient("stranger", {})));
  }

  // Serve starts this test's server (replacing one already running) with `config`.
  void Serve(base::Result<std::shared_ptr<net::TlsServerConfig>> config) {
    ASSERT_TRUE(config) << config.error().message();
    server_ = std::make_unique<TlsServer>();
    auto started = server_->Start(*config);
    ASSERT_TRUE(started) << started.error().message();
  }
  ClientResult Get(const ClientSpec& spec) { return transport::Get(server_->port(), spec); }

  TLSOptions ServerFiles() {
    return {dir_.Write("server.pem", server_cert_->cert_pem),
            dir_.Write("server.key", server_cert_->key_pem), ""};
  }

  TempDir dir_;
  std::unique_ptr<TlsServer> server_;
  static TestCa* server_ca_;
  static IssuedCertificate* server_cert_;
  static TestCa* client_ca_;
  static IssuedCertificate* member_;
  static TestCa* other_ca_;
  static IssuedCertificate* stranger_;
};
TestCa* TransportTest::server_ca_;
IssuedCertificate* TransportTest::server_cert_;
TestCa* TransportTest::client_ca_;
IssuedCertificate* TransportTest::member_;
TestCa* TransportTest::other_ca_;
IssuedCertificate* TransportTest::stranger_;

TEST_F(TransportTest, LoadErrorsNameWhatFailed) {
  TLSOptions good = ServerFiles();
  std::string missing = dir_.Path("missing.pem");
  std::string other_key = dir_.Write("other.key", member_->key_pem);
  std::string key_only = dir_.Write("key-only.pem", member_->key_pem);
  std::string not_pem = dir_.Write("not-pem.txt", "just some text\nnot a certificate\n");
  // Blocks that look like certificates but are not: bad base64, good base64 of no DER, and a
  // certificate with headers (which CA bundles may not carry).
  // The CA's certificate block from its body on ("-----BEGIN CERTIFICATE-----\n" is 28 bytes).
  std::string cert_body = client_ca_->ca().cert_pem.substr(28);
  std::string broken = dir_.Write(
      "broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
                    "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + cert_body);
  const std::string kBoth = "transport: both -tls-cert and -tls-key are required for TLS";
  auto no_certs = [](const std::string& p) {
    return "transport: client CA file " + p + " contained no valid certificates";
  };
  struct Case {
    const char* name;
    TLSOptions options;
    bool enabled;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"certificate without key", {good.CertFile, "", ""}, true, kBoth},
      {"key without certificate", {"", good.KeyFile, ""}, true, kBoth},
      {"only a client CA named", {"", "", "clients.pem"}, false, kBoth},
      {"certificate file missing", {missing, good.KeyFile, ""}, true,
       "transport: load server keypair: open " + missing, true},
      {"key of another certificate", {good.CertFile, other_key, ""}, true,
       "transport: load server keypair: ", true},
      {"key file holding a certificate", {good.CertFile, good.CertFile, ""}, true,
       "transport: load server keypair: ", true},
      {"client CA file missing", {good.CertFile, good.KeyFile, missing}, true,
       "transport: read client CA: open " + missing + ": no such file or directory"},
      {"client CA file holding only a key", {good.CertFile, good.KeyFile, key_only}, true,
       no_certs(key_only)},
      {"client CA file of plain text", {good.CertFile, good.KeyFile, not_pem}, true,
       no_certs(not_pem)},
      {"client CA file of broken blocks only", {good.CertFile, good.KeyFile, broken}, true,
       no_certs(broken)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.Enabled(), c.enabled);
    EXPECT_EQ(c.options.RequireClientCert(), !c.options.ClientCAFile.empty());
    auto got = LoadServerTLS(c.options);
    ASSERT_FALSE(got.has_value());
    if (c.prefix) {
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
      EXPECT_GT(got.error().message().size(), c.want.size());  // the cause follows
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// An encrypted key must fail at once: the library's default would ask for a pass phrase on the
// terminal, holding start-up until someone types. The attempt runs in a child without a
// controlling terminal whose standard input holds the pass phrase, where a prompt would read it
// and succeed.
TEST_F(TransportTest, EncryptedKeyFailsWithoutAskingForAPassPhrase) {
  static const char kPass[] = "korvane-pass";
  EVP_PKEY* pkey = crypto::NativeKey(server_cert_->key);
  auto encode = [&](bool pkcs8) {
    BIO* b = BIO_new(BIO_s_mem());
    int ok = pkcs8 ? PEM_write_bio_PKCS8PrivateKey(b, pkey, EVP_aes_256_cbc(), kPass,
                                                   sizeof kPass - 1, nullptr, nullptr)
                   : PEM_write_bio_PrivateKey_traditional(
                         b, pkey, EVP_aes_256_cbc(),
                         reinterpret_cast<const unsigned char*>(kPass), sizeof kPass - 1, nullptr,
                         nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(b);
    EXPECT_EQ(ok, 1);
    return pem;
  };
  std::string cert_file = ServerFiles().CertFile;
  struct Case {
    const char* name;
    std::string key_pem;
    const char* marker;
  } cases[] = {
      {"PKCS #8", encode(true), "ENCRYPTED PRIVATE KEY"},
      {"traditional with a Proc-Type header", encode(false), "Proc-Type: 4,ENCRYPTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(c.key_pem, ::testing::HasSubstr(c.marker));
    std::string key_file = dir_.Write("encrypted.key", c.key_pem);
    auto attempt = [&] {
      setsid();
      int fds[2];
      if (pipe(fds) != 0) _exit(4);
      std::string line = std::string(kPass) + "\n";
      if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
      close(fds[1]);
      dup2(fds[0], 0);
      auto got = LoadServerTLS({cert_file, key_file, ""});
      if (got) _exit(2);
      _exit(got.error().message().starts_with("transport: load server keypair: ") ? 0 : 3);
    };
    EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("pass phrase")));
  }
}

TEST_F(TransportTest, OnlyTls12AndNewerAreSpoken) {
  for (bool self_signed : {false, true}) {
    SCOPED_TRACE(self_signed ? "self-signed" : "operator files");
    ASSERT_NO_FATAL_FAILURE(Serve(self_signed ? SelfSignedConfig({"localhost", "127.0.0.1"})
                                              : LoadServerTLS(ServerFiles())));

    ClientResult old = Get({TLS1_1_VERSION, true});
    EXPECT_FALSE(old.handshake);
    // The server's refusal, not the client's: the alert came from the other side.
    EXPECT_THAT(old.error, ::testing::HasSubstr("alert protocol version"));

    ClientResult v12 = Get({TLS1_2_VERSION, true});
    EXPECT_EQ(v12.error, "");
    EXPECT_EQ(v12.version, TLS1_2_VERSION);

    ClientResult newest = Get({});
    EXPECT_EQ(newest.error, "");
    EXPECT_EQ(newest.version, TLS1_3_VERSION);
    EXPECT_FALSE(newest.cert_requested);
    EXPECT_EQ(newest.body, "<refused>");  // plain TLS: no principal
  }
}

TEST_F(TransportTest, ClientCaRequiresACertificateFromIt) {
  TLSOptions o = ServerFiles();
  o.ClientCAFile = dir_.Write("clients.pem", client_ca_->ca().cert_pem);
  ASSERT_NO_FATAL_FAILURE(Serve(LoadServerTLS(o)));

  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    // Under TLS 1.3 the client finishes its half of the handshake before the server has judged
    // its certificate: the refusal then arrives when it reads.
    ClientResult none = Get({version});
    EXPECT_TRUE(none.cert_requested);
    EXPECT_EQ(none.requested_ca_names, 1);
    EXPECT_NE(none.error, "");
    EXPECT_EQ(none.body, "");

    ClientResult stranger = Get({version, false, stranger_});
    EXPECT_NE(stranger.error, "");
    EXPECT_EQ(stranger.body, "");

    ClientResult member = Get({version, false, member_});
    EXPECT_EQ(member.error, "");
    EXPECT_EQ(member.version, version);
    EXPECT_EQ(member.body, "agent-1|mtls");
  }
}

// Every certificate of the CA file is trusted on its own, as an anchor: an intermediate CA in the
// file vouches for its leaves although its own issuer is not there and the client sends no
// chain. Broken blocks around the certificates do not hide them.
TEST_F(TransportTest, EveryCertificateOfTheCaFileIsAnAnchor) {
  auto root = TestCa::Create("offline root");
  ASSERT_TRUE(root);
  crypto::CertificateTemplate t;
  t.common_name = "issuing intermediate";
  t.not_before = std::time(nullptr) - 3600;
  t.not_after = std::time(nullptr) + 86400;
  t.key_usage = crypto::kKeyUsageCertSign | crypto::kKeyUsageDigitalSignature;
  t.is_ca = true;
  auto intermediate = root->Issue(t);
  ASSERT_TRUE(intermediate) << intermediate.error().message();
  auto leaf_key = crypto::GenerateEcKey(crypto::EcCurve::kP256);
  ASSERT_TRUE(leaf_key);
  crypto::CertificateTemplate lt;
  lt.serial = {0x2a};
  lt.common_name = "agent-via-intermediate";
  lt.not_before = t.not_before;
  lt.not_after = t.not_after;
  lt.key_usage = crypto::kKeyUsageDigitalSignature;
  lt.client_auth = true;
  auto leaf_cert = crypto::CreateCertificate(lt, leaf_key->Public(), &intermediate->certificate,
                                             intermediate->key);
  ASSERT_TRUE(leaf_cert) << leaf_cert.error().message();
  IssuedCertificate leaf{*leaf_cert, *leaf_key, leaf_cert->Pem(), *leaf_key->PemPkcs8()};
  auto root_member = root->IssueClient("agent-of-root", {});
  ASSERT_TRUE(root_member);

  TLSOptions o = ServerFiles();
  o.ClientCAFile = dir_.Write(
      "bundle.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                        member_->key_pem + intermediate->cert_pem + "trailing text\n" +
                        "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" +
                        client_ca_->ca().cert_pem);
  ASSERT_NO_FATAL_FAILURE(Serve(LoadServerTLS(o)));

  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    ClientResult via_intermediate = Get({version, false, &leaf});
    EXPECT_EQ(via_intermediate.error, "");
    EXPECT_EQ(via_intermediate.body, "agent-via-intermediate|mtls");
    EXPECT_EQ(via_intermediate.requested_ca_names, 2);

    ClientResult second_ca = Get({version, false, member_});
    EXPECT_EQ(second_ca.error, "");
    EXPECT_EQ(second_ca.body, "agent-1|mtls");

    // The root itself was never named: its direct leaves are strangers.
    ClientResult of_root = Get({version, false, &*root_member});
    EXPECT_NE(of_root.error, "");
    EXPECT_EQ(of_root.body, "");
  }
}

TEST_F(TransportTest, WithoutClientCaNoCertificateIsAskedFor) {
  ASSERT_NO_FATAL_FAILURE(Serve(LoadServerTLS(ServerFiles())));
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    for (const IssuedCertificate* cert : std::vector<const IssuedCertificate*>{nullptr, member_}) {
      ClientResult r = Get({version, false, cert});
      EXPECT_EQ(r.error, "");
      EXPECT_FALSE(r.cert_requested);
      EXPECT_EQ(r.body, "<refused>");  // a certificate the client holds is never sent
    }
  }
}

// The served certificate as an independent X.509 reader (Python's `cryptography`) sees it.
constexpr char kDescribe[] = R"PY(
import calendar, sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtensionOID

cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
out = []
out.append('version=' + cert.version.name)
out.append('subject=' + cert.subject.rfc4514_string() + ' (%d attributes)' % len(cert.subject))
out.append('issuer=' + cert.issuer.rfc4514_string())
out.append('signature=' + cert.signature_algorithm_oid.dotted_string)
pub = cert.public_key()
out.append('key=' + pub.curve.name)
pub.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
out.append('self-signature=valid')
out.append('serial in [0, 2^128)=%s' % (0 <= cert.serial_number < 2**128))
out.append('extensions=' + ','.join(sorted(
    e.oid.dotted_string + (':critical' if e.critical else '') for e in cert.extensions)))
ku = cert.extensions.get_extension_for_oid(ExtensionOID.KEY_USAGE).value
bits = ['digital_signature', 'content_commitment', 'key_encipherment', 'data_encipherment',
        'key_agreement', 'key_cert_sign', 'crl_sign']
out.append('key usage=' + ','.join(b for b in bits if getattr(ku, b)))
eku = cert.extensions.get_extension_for_oid(ExtensionOID.EXTENDED_KEY_USAGE).value
out.append('extended key usage=' + ','.join(o.dotted_string for o in eku))
bc = cert.extensions.get_extension_for_oid(ExtensionOID.BASIC_CONSTRAINTS).value
out.append('basic constraints=ca:%s,path length:%s' % (bc.ca, bc.path_length))
san = cert.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME).value
kinds = {x509.DNSName: 'DNS', x509.IPAddress: 'IP'}
out.append('names=' + ','.join(
    kinds.get(type(n), type(n).__name__) + ':' + str(n.value) for n in san))
print('\n'.join(out))
print('not_before=%d' % calendar.timegm(cert.not_valid_before.utctimetuple()))
print('not_after=%d' % calendar.timegm(cert.not_valid_after.utctimetuple()))
print('serial=%x' % cert.serial_number)
print('public key=' + pub.public_bytes(serialization.Encoding.X962,
                                       serialization.PublicFormat.UncompressedPoint).hex())
)PY";

TEST_F(TransportTest, SelfSignedCertificateFields) {
  struct Case {
    std::vector<std::string> hosts;
    std::string names;
  } cases[] = {
      {{"localhost", "127.0.0.1"}, "DNS:localhost,IP:127.0.0.1"},
      // Each kind keeps the given order; DNS names come first in the extension.
      {{"::1", "a.example", "10.0.0.1", "b.example"},
       "DNS:a.example,DNS:b.example,IP:::1,IP:10.0.0.1"},
      {{}, "DNS:localhost,IP:127.0.0.1"},
      {{"localhost", "127.0.0.1"}, "DNS:localhost,IP:127.0.0.1"},  // a second start
  };
  const std::string kFixed =
      "version=v3\n"
      "subject=O=Korvane (self-signed) (1 attributes)\n"
      "issuer=O=Korvane (self-signed)\n"
      "signature=1.2.840.10045.4.3.2\n"  // ecdsa-with-SHA256
      "key=secp256r1\n"
      "self-signature=valid\n"
      "serial in [0, 2^128)=True\n"
      // key usage (critical), basic constraints (critical), subject alternative names, extended
      // key usage: no others.
      "extensions=2.5.29.15:critical,2.5.29.17,2.5.29.19:critical,2.5.29.37\n"
      "key usage=digital_signature\n"
      "extended key usage=1.3.6.1.5.5.7.3.1\n"  // server authentication
      "basic constraints=ca:False,path length:None\n";
  std::set<std::string> serials, keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.hosts));
    std::int64_t before = std::time(nullptr);
    auto config = SelfSignedConfig(c.hosts);
    std::int64_t after = std::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(config)));
    ClientResult r = Get({});
    ASSERT_EQ(r.error, "");
    ASSERT_FALSE(r.peer_cert_pem.empty());

    auto described =
        crypto::testing::RunPython(kDescribe, {dir_.Write("served.pem", r.peer_cert_pem)});
    ASSERT_TRUE(described) << described.error().message();
    std::map<std::string, std::string> fields;
    std::string fixed;
    for (std::string_view rest = *described; !rest.empty();) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      std::string key(line.substr(0, line.find('=')));
      if (key == "not_before" || key == "not_after" || key == "serial" || key == "public key") {
        fields[key] = std::string(line.substr(key.size() + 1));
      } else if (key != "names") {
        fixed += std::string(line) + "\n";
      } else {
        EXPECT_EQ(line.substr(key.size() + 1), c.names);
      }
    }
    EXPECT_EQ(fixed, kFixed);
    std::int64_t not_before = std::stoll(fields["not_before"]);
    std::int64_t not_after = std::stoll(fields["not_after"]);
    EXPECT_GE(not_before, before - 3600);
    EXPECT_LE(not_before, after - 3600);
    EXPECT_GE(not_after, before + 365 * 86400);
    EXPECT_LE(not_after, after + 365 * 86400);
    serials.insert(fields["serial"]);
    keys.insert(fields["public key"]);
  }
  // Every call makes a new key and a new serial.
  EXPECT_EQ(serials.size(), std::size(cases));
  EXPECT_EQ(keys.size(), std::size(cases));
}

}  // namespace
}  // namespace korvane::transport
