/*
 * Runs the HTTP client against a scripted server in the same process, over plain TCP and over TLS
 * with certificates made in memory. A test starts a server on a loopback port, builds a request
 * with its URL and runs the exchange as a coroutine on the fixture's executor while the test
 * thread blocks for the result. The server runs on a thread of its own, chooses its answer by
 * request path, and shares its connection count and its release and stop flags with the test
 * thread as atomics. Several paths hold back part or all of the answer, which is how streaming,
 * timeouts and cancellation are provoked.
 */
#include "net/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvane::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- certificates made at test time ----

struct KeyCert {
  // Both raw pointers are owned and freed by the destructor. Copying a KeyCert would free them
  // twice, so it is handed around by unique_ptr or by address.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_pem, key_pem;
  ~KeyCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The data pointer refers to memory inside the BIO, so the text is copied into a string before
// BIO_free.
std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

// Works like the certificate overload. The null cipher and passphrase arguments write the key
// unencrypted, so the server can load it without a password callback.
std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

// The context tells OpenSSL which certificates are subject and issuer while it parses the text
// value. X509_add_ext stores a copy, so the extension made here still has to be freed; -1 appends
// it at the end.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// MakeCert makes a P-256 certificate: self-signed CA when `issuer` is null, else a leaf with the
// given subjectAltName signed by it.
std::unique_ptr<KeyCert> MakeCert(const char* cn, const KeyCert* issuer, const char* san) {
  auto kc = std::make_unique<KeyCert>();
  kc->key = EVP_EC_gen("P-256");
  kc->cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(kc->cert, 2);
  // The counter lives across calls and is raised before use, so the first certificate gets serial
  // 2 and a CA and its leaf get different serials.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(kc->cert), ++serial);
  // Valid from one hour ago until one day ahead (86400 seconds), so a certificate is already in
  // force when the handshake follows at once.
  X509_gmtime_adj(X509_getm_notBefore(kc->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kc->cert), 86400);
  X509_set_pubkey(kc->cert, kc->key);
  X509_NAME* name = X509_get_subject_name(kc->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // For a CA the issuer is the certificate itself. Its subject name must therefore be filled in
  // before it is copied to the issuer field below.
  X509* issuer_cert = issuer ? issuer->cert : kc->cert;
  X509_set_issuer_name(kc->cert, X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    AddExt(kc->cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(kc->cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(kc->cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    // The name check in the TLS test depends on this entry: "DNS:localhost" covers that host name
    // but not the address 127.0.0.1.
    AddExt(kc->cert, issuer_cert, NID_subject_alt_name, san);
    AddExt(kc->cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the names, key, dates and extensions set
  // above; a later change to one of them would invalidate it. A leaf is signed with the issuer's
  // key, a CA with its own.
  X509_sign(kc->cert, issuer ? issuer->key : kc->key, EVP_sha256());
  kc->cert_pem = ToPem(kc->cert);
  kc->key_pem = ToPem(kc->key);
  return kc;
}

// ---- a small HTTP/1.1 server with scripted answers ----

class TestServer {
 public:
  // Binding to port 0 lets the system pick a free port, so tests do not collide. A non-null leaf
  // switches the server to TLS; it is needed only during construction, as the pointer is not kept.
  explicit TestServer(const KeyCert* tls_leaf = nullptr) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls_leaf != nullptr) {
      ssl_.emplace(ssl::context::tls_server);
      ssl_->use_certificate_chain(asio::buffer(tls_leaf->cert_pem));
      ssl_->use_private_key(asio::buffer(tls_leaf->key_pem), ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    // Accept is spawned before the thread starts, because io_.run() returns at once when the
    // context has no work.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members it uses are destroyed. Stopping the context makes
  // run() return even while connections are still waiting on a timer or a read.
  ~TestServer() {
    stopping_ = true;
    io_.stop();
    thread_.join();
  }

  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(ssl_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  int Connections() const { return connections_; }
  // Lets a connection waiting in /stream send the rest of its body. The flag is not reset, so
  // later /stream requests to this server do not wait.
  void ReleaseStream() { release_ = true; }

 private:
  // Each connection is served by its own detached coroutine, so a stalled one does not keep the
  // next from being accepted. The count rises before any TLS handshake, so failed handshakes are
  // counted too.
  asio::awaitable<void> Accept() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections_;
      if (ssl_) {
        asio::co_spawn(io_, ServeTls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, ServePlain(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> ServePlain(tcp::socket socket) { co_await Serve(socket); }

  // The stream lives in this coroutine's frame, which stays alive while Serve uses it by
  // reference. A failed handshake, as when the client rejects the certificate, just ends the
  // connection.
  asio::awaitable<void> ServeTls(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), *ssl_);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await Serve(stream);
  }

  // Waits on a timer rather than blocking, since a single thread serves the acceptor and the
  // connections together.
  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io_, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The text is taken by value so that it stays in the coroutine frame until the write completes.
  // A write error is dropped here; Serve stops when a later read fails.
  template <typename Stream>
  asio::awaitable<void> Write(Stream& s, std::string text) {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  }

  // Answers requests on one connection until a read fails or a path ends it with co_return.
  // Returning lets the caller's frame go, which closes the socket.
  template <typename Stream>
  asio::awaitable<void> Serve(Stream& s) {
    // Kept outside the loop because a read may take in bytes beyond the current request, and the
    // next read needs them.
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(s, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string target(req.target());
      if (target == "/hello") {
        // The same header is sent twice in different letter case, which lets the client's name
        // folding and its keeping of both values be tested together.
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-custom-header: v1\r\nX-CUSTOM-header: v2\r\n\r\nhello");
      } else if (target == "/echo") {
        // Sends back method, Host, X-Test and body joined by spaces, so one string comparison
        // shows what reached the server.
        std::string body = std::string(req.method_string()) + " " + std::string(req[http::field::host]) + " " +
                           std::string(req["X-Test"]) + " " + req.body();
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      } else if (target == "/redirect") {
        co_await Write(s, "HTTP/1.1 302 Found\r\nLocation: /hello\r\nContent-Length: 0\r\n\r\n");
      } else if (target == "/big") {
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
      } else if (target == "/stream") {
        // Chunk sizes are hexadecimal: c is 12, the length of "data: first" with its newline. The
        // server then holds the body open until the test releases it.
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "c\r\ndata: first\n\r\n");
        while (!release_ && !stopping_) co_await Sleep(5ms);
        // d is 13, for "data: second" with its newline. The chunk "tail" has no newline, so it
        // tests a last line without an ending, and the zero chunk closes the body.
        co_await Write(s, "d\r\ndata: second\n\r\n4\r\ntail\r\n0\r\n\r\n");
      } else if (target == "/stall") {
        // Sends headers and one chunk but no closing chunk, so a client gets its response and then
        // hangs while reading the body. /silent below hangs earlier, before any header.
        co_await Write(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n");
        while (!stopping_) co_await Sleep(20ms);
        co_return;
      } else if (target == "/silent") {
        while (!stopping_) co_await Sleep(20ms);
        co_return;
      } else if (target == "/close") {
        // The header announces the close and the return carries it out, so the client can see that
        // the connection must not be reused.
        co_await Write(s, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
        co_return;
      } else {
        co_await Write(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> ssl_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<bool> release_{false};
  std::atomic<bool> stopping_{false};
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { exec_.Start(); }

  // Starts the coroutine on the executor and blocks the test thread until it finishes; get() also
  // rethrows an exception from it. The callable is held by value for the whole wait, because a
  // coroutine lambda reads its captures through the closure object. Calling this from an executor
  // thread would block that thread.
  template <typename F>
  auto Run(F make) {
    return asio::co_spawn(exec_.Get(), make(), asio::use_future).get();
  }

  // One exchange with the whole body read.
  struct Got {
    base::Result<ClientResponse> resp;
    // Starts as a successful empty string and is replaced only when a response arrived. Check resp
    // first, since after a failed request body still looks fine.
    base::Result<std::string> body = std::string();
  };
  // Capturing by reference is sound because Run does not return before the coroutine ends. An
  // error from ReadAll lands in body, apart from an error of Do in resp.
  Got Fetch(Client& client, ClientRequest req) {
    return Run([&]() -> asio::awaitable<Got> {
      auto resp = co_await client.Do(std::move(req));
      Got got{std::move(resp)};
      if (got.resp) {
        auto body = co_await got.resp->ReadAll();
        got.body = std::move(body);
      }
      co_return got;
    });
  }
  static ClientRequest Get(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
  }

  Executor exec_{2};
};

// The /close request still travels on the first connection, so after five requests the server has
// counted two.
TEST_F(ClientTest, KeepAliveReusesOneConnection) {
  TestServer server;
  Client client(exec_.Get());
  for (int i = 0; i < 3; ++i) {
    auto got = Fetch(client, Get(server.Url("/hello")));
    ASSERT_TRUE(got.resp) << got.resp.error().message();
    EXPECT_EQ(got.resp->status, 200);
    EXPECT_EQ(got.resp->reason, "OK");
    ASSERT_TRUE(got.body) << got.body.error().message();
    EXPECT_EQ(*got.body, "hello");
    // Names are canonical and repeated headers keep both values.
    EXPECT_EQ(got.resp->header.Values("X-Custom-Header").size(), 2u);
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // A server that closes after its answer is not reused, and the next request dials again.
  auto closed = Fetch(client, Get(server.Url("/close")));
  ASSERT_TRUE(closed.resp);
  EXPECT_EQ(*closed.body, "ok");
  auto again = Fetch(client, Get(server.Url("/hello")));
  ASSERT_TRUE(again.resp) << again.resp.error().message();
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(ClientTest, SendsMethodHeadersBodyAndHost) {
  TestServer server;
  Client client(exec_.Get());
  ClientRequest req = Get(server.Url("/echo"));
  req.method = "POST";
  req.header.Set("x-test", "abc");
  req.body = "payload";
  auto got = Fetch(client, std::move(req));
  ASSERT_TRUE(got.resp) << got.resp.error().message();
  EXPECT_EQ(*got.body, "POST " + server.Url("", "127.0.0.1").substr(7) + " abc payload");

  ClientRequest bad = Get(server.Url("/echo"));
  // CR LF inside a value would end the header line and start another, so the request is expected
  // to fail with an error instead of being sent.
  bad.header.Set("X-Test", "a\r\nInjected: yes");
  auto refused = Fetch(client, std::move(bad));
  ASSERT_FALSE(refused.resp);
  EXPECT_NE(refused.resp.error().message().find("invalid header field value"), std::string::npos);
}

TEST_F(ClientTest, RedirectIsReturnedNotFollowed) {
  TestServer server;
  Client client(exec_.Get());
  auto got = Fetch(client, Get(server.Url("/redirect")));
  ASSERT_TRUE(got.resp) << got.resp.error().message();
  EXPECT_EQ(got.resp->status, 302);
  EXPECT_EQ(got.resp->header.Get("Location"), "/hello");
  EXPECT_EQ(*got.body, "");
}

// The body is 1000 bytes, so the caps 999 and 1000 test both sides of the limit. Going over fails
// the body read, not Do: status and content length stay available.
TEST_F(ClientTest, ResponseCapIsADistinctError) {
  TestServer server;
  ClientOptions options;
  options.max_response_bytes = 999;
  Client client(exec_.Get(), options);
  auto got = Fetch(client, Get(server.Url("/big")));
  ASSERT_TRUE(got.resp);
  EXPECT_EQ(got.resp->content_length, 1000);
  ASSERT_FALSE(got.body);
  EXPECT_TRUE(base::Is(got.body.error(), ErrResponseTooLarge)) << got.body.error().message();

  Client uncapped(exec_.Get());
  auto prefix = Run([&]() -> asio::awaitable<base::Result<std::string>> {
    auto resp = co_await uncapped.Do(Get(server.Url("/big")));
    if (!resp) co_return base::Fail(resp.error());
    // Takes 11 of the 1000 bytes and leaves 989 unread. The connection cannot serve another
    // request with those still in the way.
    co_return co_await resp->ReadAtMost(11);
  });
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, std::string(11, 'x'));
  EXPECT_EQ(uncapped.IdleConnections(), 0u);  // a body left unread is not reused

  options.max_response_bytes = 1000;  // exactly the cap is fine
  Client exact(exec_.Get(), options);
  auto whole = Fetch(exact, Get(server.Url("/big")));
  ASSERT_TRUE(whole.body) << whole.body.error().message();
  EXPECT_EQ(whole.body->size(), 1000u);
}

// Would hang if the client held lines back until the body ended, because the server waits for
// ReleaseStream and that call comes only after the first line.
TEST_F(ClientTest, StreamedLinesArriveBeforeTheBodyEnds) {
  TestServer server;
  Client client(exec_.Get());
  auto lines = Run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto resp = co_await client.Do(Get(server.Url("/stream")));
    if (!resp) co_return std::vector<std::string>{"error: " + resp.error().message()};
    auto first = co_await resp->ReadLine();
    // A line has two layers: the outer result holds an error, the inner optional is empty at the
    // end of the body. Hence the double dereference.
    out.push_back(first && *first ? **first : "missing");
    server.ReleaseStream();  // the server sends the rest only now
    while (true) {
      auto line = co_await resp->ReadLine();
      if (!line) {
        out.push_back("error: " + line.error().message());
        break;
      }
      if (!*line) break;
      out.push_back(**line);
    }
    co_return out;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"data: first\n", "data: second\n", "tail"}));
  // Reading up to the end of the body is what lets the connection go back to the idle pool.
  EXPECT_EQ(client.IdleConnections(), 1u);
}

TEST_F(ClientTest, OverallTimeoutFiresAgainstSilentServer) {
  TestServer server;
  ClientOptions options;
  options.timeout = 200ms;
  Client client(exec_.Get(), options);
  auto got = Fetch(client, Get(server.Url("/silent")));
  ASSERT_FALSE(got.resp);
  EXPECT_TRUE(base::Is(got.resp.error(), ErrRequestTimeout)) << got.resp.error().message();
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // method and quoted URL.
  EXPECT_EQ(got.resp.error().message().rfind("Get \"" + server.Url("/silent") + "\": ", 0), 0u);
}

// The first chunk arrives at once and the second never does, so the 200 ms limit runs out between
// reads, after Do has already succeeded.
TEST_F(ClientTest, IdleTimeoutBetweenChunks) {
  TestServer server;
  ClientOptions options;
  options.idle_timeout = 200ms;
  Client client(exec_.Get(), options);
  auto result = Run([&]() -> asio::awaitable<std::pair<std::string, base::Error>> {
    auto resp = co_await client.Do(Get(server.Url("/stall")));
    if (!resp) co_return std::pair{std::string("do failed"), resp.error()};
    auto first = co_await resp->ReadChunk();
    std::string got = first && *first ? **first : "missing";
    auto second = co_await resp->ReadChunk();
    co_return std::pair{got, second ? base::Error("no error") : second.error()};
  });
  EXPECT_EQ(result.first, "part");
  EXPECT_TRUE(base::Is(result.second, ErrIdleTimeout)) << result.second.message();
}

// The two paths cancel at different stages: /silent while Do waits for headers, /stall while
// ReadAll waits for more body.
TEST_F(ClientTest, CancellationEndsWaitingAndReading) {
  TestServer server;
  Client client(exec_.Get());
  for (const char* path : {"/silent", "/stall"}) {
    Cancellation cancel;
    ClientRequest req = Get(server.Url(path));
    req.cancel = cancel;
    // The thread gets its own copy of the Cancellation, and the test relies on that copy reaching
    // the one in the request. It must be joined before the loop body ends, as destroying a
    // joinable std::thread terminates the process.
    std::thread canceller([cancel]() mutable {
      std::this_thread::sleep_for(100ms);
      cancel.Cancel();
    });
    auto got = Fetch(client, std::move(req));
    canceller.join();
    // Takes the error from whichever stage failed: resp for /silent, body for /stall.
    const base::Error err = got.resp ? (got.body ? base::Error("no error") : got.body.error()) : got.resp.error();
    EXPECT_TRUE(base::Is(err, ErrCanceled)) << path << ": " << err.message();
  }
  // A request whose cancellation was triggered beforehand must fail too, even though /hello would
  // answer at once.
  Cancellation already;
  already.Cancel();
  ClientRequest req = Get(server.Url("/hello"));
  req.cancel = already;
  auto got = Fetch(client, std::move(req));
  ASSERT_FALSE(got.resp);
  EXPECT_TRUE(base::Is(got.resp.error(), ErrCanceled));
}

// The listed URLs are rejected for their form, so no server is started. The messages are compared
// whole, which fixes their exact wording.
TEST_F(ClientTest, BadTargetsAndRefusedDials) {
  Client client(exec_.Get());
  struct Case {
    std::string url;
    std::string err;
  } cases[] = {
      {"ftp://h/", "Get \"ftp://h/\": unsupported protocol scheme \"ftp\""},
      {"http:///x", "Get \"http:///x\": http: no Host in request URL"},
      {"http://[::1/", "Get \"http://[::1/\": parse \"http://[::1/\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto got = Fetch(client, Get(c.url));
    ASSERT_FALSE(got.resp) << c.url;
    EXPECT_EQ(got.resp.error().message(), c.err);
  }
  // A port nobody listens on: take one from a closed listener.
  unsigned short port;
  {
    // The inner scope closes the acceptor before the request is made; while it was open, the dial
    // would succeed.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto got = Fetch(client, Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(got.resp);
  EXPECT_NE(got.resp.error().message().find("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"),
            std::string::npos)
      << got.resp.error().message();
}

// One server is tried with four combinations of trust and host name. Both the chain and the name
// must hold, unless verification is switched off.
TEST_F(ClientTest, TlsVerifiesChainAndName) {
  auto ca = MakeCert("Test CA", nullptr, nullptr);
  auto leaf = MakeCert("localhost", ca.get(), "DNS:localhost");
  TestServer server(leaf.get());

  ClientOptions trusting;
  trusting.tls.root_cas_pem = ca->cert_pem;
  Client client(exec_.Get(), trusting);
  auto ok = Fetch(client, Get(server.Url("/hello", "localhost")));
  ASSERT_TRUE(ok.resp) << ok.resp.error().message();
  EXPECT_EQ(*ok.body, "hello");

  // The certificate names localhost only: the same server reached by IP fails the name check.
  auto wrong_name = Fetch(client, Get(server.Url("/hello", "127.0.0.1")));
  ASSERT_FALSE(wrong_name.resp);
  EXPECT_TRUE(base::Is(wrong_name.resp.error(), ErrCertificate)) << wrong_name.resp.error().message();

  // The system roots do not know the test CA.
  Client system_roots(exec_.Get());
  auto unknown_ca = Fetch(system_roots, Get(server.Url("/hello", "localhost")));
  ASSERT_FALSE(unknown_ca.resp);
  EXPECT_TRUE(base::Is(unknown_ca.resp.error(), ErrCertificate)) << unknown_ca.resp.error().message();

  ClientOptions insecure;
  // This client has neither the test CA nor a matching name, so success shows that both checks are
  // skipped.
  insecure.tls.insecure_skip_verify = true;
  Client bypass(exec_.Get(), insecure);
  auto accepted = Fetch(bypass, Get(server.Url("/hello", "127.0.0.1")));
  ASSERT_TRUE(accepted.resp) << accepted.resp.error().message();
  EXPECT_EQ(*accepted.body, "hello");
}

// A limit below the body size cuts the body and sets truncated, without an error, unlike
// max_response_bytes above. A limit of exactly 1000 returns everything and is not marked as cut.
TEST(BlockingClient, ReadsUpToTheLimit) {
  TestServer server;
  BlockingClient client;
  ClientRequest req;
  req.url = server.Url("/big");
  auto cut = client.Do(req, 10);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(10, 'x'));
  EXPECT_TRUE(cut->truncated);
  auto whole = client.Do(req, 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 1000u);
  EXPECT_FALSE(whole->truncated);
}

}  // namespace
}  // namespace korvane::net
