#include "net/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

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

  template <typename Stream>
  asio::awaitable<void> Serve(Stream& s) {
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(s, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string target(req.target());
      if (target == "/hello") {
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-custom-header: v1\r\nX-CUSTOM-header: v2\r\n\r\nhello");
      } else if (target == "/echo") {
        std::string body = std::string(req.method_string()) + " " + std::string(req[http::field::host]) + " " +
                           std::string(req["X-Test"]) + " " + req.body();
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      } else if (target == "/redirect") {
        co_await Write(s, "HTTP/1.1 302 Found\r\nLocation: /hello\r\nContent-Length: 0\r\n\r\n");
      } else if (target == "/big") {
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
      } else if (target == "/bigger") {  // more than one read takes
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'));
      } else if (target == "/stream") {
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "c\r\ndata: first\n\r\n");
        while (!release_ && !stopping_) co_await Sleep(5ms);
        co_await Write(s, "d\r\ndata: second\n\r\n4\r\ntail\r\n0\r\n\r\n");
      } else if (target == "/stall") {
        co_await Write(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n");
        while (!stopping_) co_await Sleep(20ms);
        co_return;
      } else if (target == "/silent") {
        while (!stopping_) co_await Sleep(20ms);
        co_return;
      } else if (target == "/close") {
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

// ---- a raw-socket upstream: blocking sockets, one thread per connection, a scripted handler ----

class RawUpstream {
 public:
  class Conn {
   public:
    // ReadRequest returns the next request (head and a Content-Length body), nullopt at its end.
    std::optional<std::string> ReadRequest() {
      while (true) {
        const auto end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          std::string head = buffer_.substr(0, end + 4);
          std::string lower = head;
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::stoul(lower.substr(at + 17));
          }
          if (buffer_.size() >= end + 4 + length) {
            std::string request = buffer_.substr(0, end + 4 + length);
            buffer_.erase(0, request.size());
            up_->Record(request);
            return request;
          }
        }
        char data[4096];
        const long n = tls_ ? SSL_read(tls_, data, sizeof data) : ::recv(fd_, data, sizeof data, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(data, static_cast<std::size_t>(n));
      }
    }
    // Write sends the bytes in one write (one TLS record); false once the peer is gone.
    bool Write(std::string_view bytes) {
      if (tls_) return SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
      return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<long>(bytes.size());
    }
    // Sleep waits `d`; false when the upstream is stopping.
    bool Sleep(std::chrono::milliseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < until) {
        if (up_->stopping_) return false;
        std::this_thread::sleep_for(2ms);
      }
      return !up_->stopping_;
    }
    int index = 0;  // 0 for the first connection the upstream accepted

   private:
    friend class RawUpstream;
    RawUpstream* up_ = nullptr;
    int fd_ = -1;
    SSL* tls_ = nullptr;
    std::string buffer_;
  };
  using Handler = std::function<void(Conn&)>;

  // With `leaf`, every connection is TLS with that certificate.
  explicit RawUpstream(Handler handler, const KeyCert* leaf = nullptr) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);  // SSL_write to a peer that left must fail, not end the test
    if (leaf != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, leaf->cert);
      SSL_CTX_use_PrivateKey(ctx_, leaf->key);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawUpstream() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(ctx_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  unsigned short Port() const { return port_; }
  int Connections() const { return connections_; }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string LastSni() const {
    std::lock_guard lock(mu_);
    return sni_;
  }

 private:
  void Record(const std::string& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      const int index = connections_++;
      threads_.emplace_back([this, fd, index] {
        Conn conn;
        conn.up_ = this;
        conn.fd_ = fd;
        conn.index = index;
        if (ctx_) {
          conn.tls_ = SSL_new(ctx_);
          SSL_set_fd(conn.tls_, fd);
          const bool accepted = SSL_accept(conn.tls_) == 1;
          {
            const char* name = SSL_get_servername(conn.tls_, TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mu_);
            sni_ = name ? name : "";
          }
          if (!accepted) {
            SSL_free(conn.tls_);
            conn.tls_ = nullptr;
            return;
          }
        }
        handler_(conn);
        if (conn.tls_) {
          SSL_shutdown(conn.tls_);
          SSL_free(conn.tls_);
        }
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;  // shut down on stop to end blocked reads, closed after the threads end
  std::vector<std::string> requests_;
  std::string sni_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

// The path of a raw request's target ("GET /x HTTP/1.1" -> "/x").
std::string PathOf(const std::string& request) {
  const auto sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

std::string Answer(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
         "\r\n" + std::string(body);
}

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

// More hosts than the pool keeps empty entries for: each host's pooled connection stays and is
// reused, whichever host's exchange is under way when the pool clears empty entries out.
TEST_F(ClientTest, EveryHostKeepsItsPooledConnectionAmongManyHosts) {
  constexpr int kHosts = 80;
  std::vector<std::unique_ptr<TestServer>> servers;
  for (int i = 0; i < kHosts; ++i) servers.push_back(std::make_unique<TestServer>());
  Client client(exec_.Get());
  for (int round = 0; round < 2; ++round) {
    for (auto& s : servers) {
      auto got = Fetch(client, Get(s->Url("/hello")));
      ASSERT_TRUE(got.resp) << got.resp.error().message();
      ASSERT_TRUE(got.body) << got.body.error().message();
    }
  }
  EXPECT_EQ(client.IdleConnections(), static_cast<std::size_t>(kHosts));
  for (auto& s : servers) EXPECT_EQ(s->Connections(), 1);
}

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

  // A body more than the socket takes at once still goes out whole, on the reused connection.
  std::string large(1000000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  ClientRequest big = Get(server.Url("/echo"));
  big.method = "PUT";
  big.body = large;
  auto echoed = Fetch(client, std::move(big));
  ASSERT_TRUE(echoed.resp) << echoed.resp.error().message();
  EXPECT_TRUE(*echoed.body == "PUT " + server.Url("", "127.0.0.1").substr(7) + "  " + large)
      << echoed.body->size() << " bytes";
  EXPECT_EQ(server.Connections(), 1);

  ClientRequest bad = Get(server.Url("/echo"));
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
    auto resp = co_await uncapped.Do(Get(server.Url("/bigger")));
    if (!resp) co_return base::Fail(resp.error());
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
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto got = Fetch(client, Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(got.resp);
  EXPECT_NE(got.resp.error().message().find("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"),
            std::string::npos)
      << got.resp.error().message();
  // A password in the URL never reaches the error text (it is logged).
  auto secret = Fetch(client, Get("http://u:pw-SECRET@127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(secret.resp);
  EXPECT_EQ(secret.resp.error().message().find("pw-SECRET"), std::string::npos) << secret.resp.error().message();
  EXPECT_NE(secret.resp.error().message().find("u:xxxxx@127.0.0.1"), std::string::npos)
      << secret.resp.error().message();
}

// Header values are checked eight bytes at a time: a byte to refuse is found wherever it sits in
// the value (in a word, across the words, in the tail), and a tab or a byte above DEL next to it
// neither hides it nor is refused itself.
TEST_F(ClientTest, RefusesControlBytesAnywhereInAHeaderValue) {
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Client client(exec_.Get());
  auto refused = [&](const std::string& value) {
    ClientRequest req = Get(url);
    req.header.Set("X-Test", value);
    auto got = Fetch(client, std::move(req));
    EXPECT_FALSE(got.resp);
    return !got.resp && got.resp.error().message().find("invalid header field value") != std::string::npos;
  };
  const std::string fillers[] = {std::string(24, 'a'), std::string("\t\x80\xff ~\t\xfe\x81" "aaaaaaaaaaaaaaaa")};
  for (const std::string& filler : fillers) {
    for (std::size_t size = 1; size <= filler.size(); ++size) {
      EXPECT_FALSE(refused(filler.substr(0, size))) << size;
      for (std::size_t at = 0; at < size; ++at) {
        for (const char bad : {'\0', '\n', '\r', '\x08', '\x1f', '\x7f'}) {
          std::string value = filler.substr(0, size);
          value[at] = bad;
          EXPECT_TRUE(refused(value)) << "size " << size << " at " << at << " byte " << int(bad);
        }
      }
    }
  }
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

// An answer the next request on a connection must never receive: it is not that request's.
constexpr std::string_view kSmuggled = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong";

// Each row answers its first request with `answer`, which leaves bytes after the answer or ends
// it in a way the connection cannot be reused after. The next request on the same client must
// get its own answer ("right") on a fresh connection.
TEST_F(ClientTest, ConnectionWithBytesAfterTheAnswerIsNotReused) {
  auto ca = MakeCert("Test CA", nullptr, nullptr);
  auto leaf = MakeCert("localhost", ca.get(), "DNS:localhost");
  struct Row {
    const char* name;
    const char* method;
    std::string answer;
    int status;
    std::string body;
    bool late = false;  // the trailing bytes arrive after the client has read the answer
    int connections = 2;
    bool closes = false;  // the upstream closes the connection after the answer (late, as above)
  } rows[] = {
      {"two answers in one write", "GET", Answer("one") + std::string(kSmuggled), 200, "one"},
      {"body on a HEAD answer", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 37\r\n\r\n" + std::string(kSmuggled), 200, ""},
      {"body on a 204", "GET", "HTTP/1.1 204 No Content\r\n\r\n" + std::string(kSmuggled), 204, ""},
      {"body on a 304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 37\r\n\r\n" + std::string(kSmuggled), 304, ""},
      {"body on a 204, late", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"101 switching protocols", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", 101, ""},
      {"a clean answer is reused", "GET", Answer("fine"), 200, "fine", false, 1},
      {"closed after the answer", "GET", Answer("one"), 200, "one", true, 2, true},
  };
  for (const bool tls : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (tls ? " (TLS)" : ""));
      std::atomic<bool> late_written{false};
      RawUpstream upstream(
          [&](RawUpstream::Conn& conn) {
            bool first = true;
            while (auto req = conn.ReadRequest()) {
              if (PathOf(*req) == "/next" && !(first == false && conn.index == 0 && row.status == 101)) {
                if (!conn.Write(Answer("right"))) return;
              } else if (first) {
                if (!conn.Write(row.answer)) return;
                if (row.closes && conn.Sleep(100ms)) {
                  late_written = true;
                  return;  // the upstream closes the connection
                }
                if (row.late && conn.Sleep(100ms)) {
                  conn.Write(kSmuggled);
                  late_written = true;
                }
              } else {
                if (!conn.Write(kSmuggled)) return;  // an upgraded connection speaks something else
              }
              first = false;
            }
          },
          tls ? leaf.get() : nullptr);
      ClientOptions options;
      options.tls.root_cas_pem = ca->cert_pem;
      Client client(exec_.Get(), options);
      ClientRequest req = Get(upstream.Url("/first", "localhost"));
      req.method = row.method;
      auto got = Fetch(client, std::move(req));
      ASSERT_TRUE(got.resp) << got.resp.error().message();
      EXPECT_EQ(got.resp->status, row.status);
      ASSERT_TRUE(got.body) << got.body.error().message();
      EXPECT_EQ(*got.body, row.body);
      if (row.late) {
        for (int i = 0; i < 500 && !late_written; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(late_written);
        std::this_thread::sleep_for(20ms);
      }
      // A POST is never sent again, so the stale connection must be seen before it goes out.
      ClientRequest next_req = Get(upstream.Url("/next", "localhost"));
      if (row.closes) {
        next_req.method = "POST";
        next_req.body = "x";
      }
      auto next = Fetch(client, std::move(next_req));
      ASSERT_TRUE(next.resp) << next.resp.error().message();
      ASSERT_TRUE(next.body) << next.body.error().message();
      EXPECT_EQ(*next.body, "right");
      EXPECT_EQ(upstream.Connections(), row.connections);
    }
  }
}

// Whether a connection is pooled after its answer follows the answer's version and Connection
// field, whatever their case and however many tokens the field lists.
TEST_F(ClientTest, ConnectionFieldDecidesReuse) {
  struct Row {
    const char* version;
    const char* connection;  // null: no Connection field
    bool reused;
  } rows[] = {
      {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "Keep-Alive", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "keep-alive, close", false},
      {"HTTP/1.1", "keep-alive ", true},
      {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "KEEP-ALIVE", true},
      {"HTTP/1.0", "x, keep-alive", true},
      {"HTTP/1.0", "close", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.version) + " Connection: " + (row.connection ? row.connection : "(none)"));
    RawUpstream upstream([&](RawUpstream::Conn& conn) {
      // The upstream keeps every connection open: only the client decides whether to reuse it.
      while (conn.ReadRequest()) {
        std::string head = std::string(row.version) + " 200 OK\r\nContent-Length: 2\r\n";
        if (row.connection) head += "Connection: " + std::string(row.connection) + "\r\n";
        if (!conn.Write(head + "\r\nok")) return;
      }
    });
    Client client(exec_.Get());
    for (int i = 0; i < 2; ++i) {
      auto got = Fetch(client, Get(upstream.Url("/x")));
      ASSERT_TRUE(got.resp) << got.resp.error().message();
      ASSERT_TRUE(got.body) << got.body.error().message();
      EXPECT_EQ(*got.body, "ok");
    }
    EXPECT_EQ(upstream.Connections(), row.reused ? 1 : 2);
  }
}

// A body of a known length comes whole and exact, in chunks of at most 16 KiB, whether it ends
// within the first chunk, right at its end or just past it, and whether it arrives with the
// answer's head or in parts after it.
TEST_F(ClientTest, KnownLengthBodiesAroundTheChunkSize) {
  constexpr std::size_t kChunk = 16 * 1024;
  struct Row {
    std::size_t length;
    std::size_t first_part;  // body bytes written with the head; the rest follows in a later write
  } rows[] = {
      {1, 1},          {956, 956},          {956, 100},           {kChunk - 1, kChunk - 1},
      {kChunk, kChunk}, {kChunk + 1, kChunk + 1}, {kChunk + 1, kChunk}, {kChunk, 1},
      {3 * kChunk + 7, 5}, {2 * kChunk, kChunk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("length " + std::to_string(row.length) + ", " + std::to_string(row.first_part) + " with the head");
    std::string body(row.length, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    RawUpstream upstream([&](RawUpstream::Conn& conn) {
      while (conn.ReadRequest()) {
        const std::string answer = Answer(body);
        const std::size_t split = answer.size() - body.size() + row.first_part;
        if (!conn.Write(std::string_view(answer).substr(0, split))) return;
        if (split < answer.size()) {
          if (!conn.Sleep(20ms) || !conn.Write(std::string_view(answer).substr(split))) return;
        }
      }
    });
    Client client(exec_.Get());
    for (int i = 0; i < 2; ++i) {  // the second on the pooled connection: nothing was left behind
      auto chunks = Run([&]() -> asio::awaitable<base::Result<std::vector<std::string>>> {
        auto resp = co_await client.Do(Get(upstream.Url("/x")));
        if (!resp) co_return base::Fail(resp.error());
        std::vector<std::string> out;
        while (true) {
          auto c = co_await resp->ReadChunk();
          if (!c) co_return base::Fail(c.error());
          if (!*c) co_return out;
          out.push_back(std::move(**c));
        }
      });
      ASSERT_TRUE(chunks) << chunks.error().message();
      std::string joined;
      for (const auto& c : *chunks) {
        EXPECT_LE(c.size(), kChunk);
        EXPECT_FALSE(c.empty());
        joined += c;
      }
      EXPECT_TRUE(joined == body) << joined.size() << " bytes";
    }
    EXPECT_EQ(upstream.Connections(), 1);
  }
}

// The caller's framing headers never reach the wire: the body alone frames the request.
TEST_F(ClientTest, CallerFramingHeadersAreDropped) {
  RawUpstream upstream([](RawUpstream::Conn& conn) {
    while (conn.ReadRequest()) {
      if (!conn.Write(Answer("ok"))) return;
    }
  });
  Client client(exec_.Get());
  struct Row {
    const char* method;
    std::string body;
    const char* want_length;  // the one Content-Length on the wire, or null for none
  } rows[] = {{"POST", "abc", "3"}, {"GET", "", nullptr}, {"PUT", "", "0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    ClientRequest req = Get(upstream.Url("/framed"));
    req.method = row.method;
    req.body = row.body;
    req.header.Set("Content-Length", "100");
    req.header.Set("Transfer-Encoding", "chunked");
    req.header.Set("Trailer", "X-After");
    req.header.Set("Connection", "close, X-Keep");
    req.header.Set("X-Keep", "kept");
    auto got = Fetch(client, std::move(req));
    ASSERT_TRUE(got.resp) << got.resp.error().message();
    ASSERT_TRUE(got.body);
    const std::string wire = upstream.Requests().back();
    std::string lower = wire;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("transfer-encoding"), std::string::npos) << wire;
    EXPECT_EQ(lower.find("trailer"), std::string::npos) << wire;
    EXPECT_EQ(lower.find("connection"), std::string::npos) << wire;
    EXPECT_NE(lower.find("\r\nx-keep: kept\r\n"), std::string::npos) << wire;
    const auto first = lower.find("content-length");
    if (row.want_length == nullptr) {
      EXPECT_EQ(first, std::string::npos) << wire;
    } else {
      EXPECT_NE(lower.find(std::string("\r\ncontent-length: ") + row.want_length + "\r\n"), std::string::npos) << wire;
      EXPECT_EQ(lower.find("content-length", first + 1), std::string::npos) << wire;
    }
    EXPECT_TRUE(wire.ends_with("\r\n\r\n" + row.body)) << wire;
  }
  // The dropped Connection header did not close anything: every request used one connection.
  EXPECT_EQ(upstream.Connections(), 1);
}

// The request goes out byte for byte as Beast's serializer writes the same message: the request
// line, Host first, the caller's fields in the header map's order (every value of a repeated one),
// the Content-Length last, then the body. Over TLS too, where the bytes pass through the TLS layer.
TEST_F(ClientTest, RequestBytesAreWhatBeastWrites) {
  auto ca = MakeCert("Test CA", nullptr, nullptr);
  auto leaf = MakeCert("localhost", ca.get(), "DNS:localhost");
  struct Row {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;  // added in this order
    std::string body;
  } rows[] = {
      {"GET", "/plain", {}, ""},
      {"GET", "/q?a=1&b=%2F#frag", {{"Accept", "*/*"}}, ""},
      {"POST", "/v1/messages", {{"content-type", "application/json"}, {"X-Api-Key", "k"}, {"anthropic-version", "2023-06-01"}}, R"({"a":1})"},
      {"POST", "/empty", {{"X-Multi", "one"}, {"X-Multi", "two"}, {"X-Multi", ""}}, ""},
      {"PUT", "/put", {{"Host", "other.example:8080"}}, ""},
      {"PATCH", "/patch", {{"X-Tab", "a\tb"}}, std::string(70000, 'x')},
      {"DELETE", "/delete", {}, "gone"},
      {"PROPFIND", "/dav", {{"Depth", "1"}}, ""},
      {"HEAD", "/head", {}, ""},  // last: the upstream's body after it spoils the connection
  };
  for (const bool tls : {false, true}) {
    RawUpstream upstream(
        [](RawUpstream::Conn& conn) {
          while (conn.ReadRequest()) {
            if (!conn.Write(Answer("ok"))) return;
          }
        },
        tls ? leaf.get() : nullptr);
    ClientOptions options;
    options.tls.root_cas_pem = ca->cert_pem;
    Client client(exec_.Get(), options);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.method) + " " + row.path + (tls ? " (TLS)" : ""));
      ClientRequest req = Get(upstream.Url(row.path, "localhost"));
      req.method = row.method;
      for (const auto& [name, value] : row.fields) req.header.Add(name, value);
      req.body = row.body;

      http::request<http::string_body> want;
      want.version(11);
      want.method_string(row.method);
      std::string target = row.path;
      target = target.substr(0, target.find('#'));
      want.target(target);
      std::string host(req.header.Get("Host"));
      want.set(http::field::host, host.empty() ? "localhost:" + std::to_string(upstream.Port()) : host);
      for (const auto& [name, values] : req.header) {
        if (name == "Host") continue;
        for (const auto& v : values) want.insert(name, v);
      }
      const std::string method = row.method;
      if (!row.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        want.content_length(row.body.size());
      }
      want.body() = row.body;
      std::ostringstream expected;
      expected << want;

      auto got = Fetch(client, std::move(req));
      ASSERT_TRUE(got.resp) << got.resp.error().message();
      EXPECT_EQ(upstream.Requests().back(), expected.str());
    }
    // Every request shared the one connection.
    EXPECT_EQ(upstream.Connections(), 1);
  }
}

TEST_F(ClientTest, HostHeaderIsChecked) {
  RawUpstream upstream([](RawUpstream::Conn& conn) {
    while (auto req = conn.ReadRequest()) {
      const auto at = req->find("\r\nHost: ") + 8;
      if (!conn.Write(Answer(req->substr(at, req->find("\r\n", at) - at)))) return;
    }
  });
  Client client(exec_.Get());
  const std::string own = "127.0.0.1:" + std::to_string(upstream.Port());
  struct Row {
    std::string host;
    std::string sent;  // the Host on the wire; empty: the request fails
  } rows[] = {
      {"", own},
      {"api.example:8443", "api.example:8443"},
      {"[::1]:80", "[::1]:80"},
      {"evil.example\r\nX-Injected: 1", ""},
      {"evil.example\nX-Injected: 1", ""},
      {std::string("a\0b", 3), ""},
      {"a b", ""},
      {"host/path", ""},
      {"user@host", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    ClientRequest req = Get(upstream.Url("/host"));
    if (!row.host.empty()) req.header.Set("Host", row.host);
    const auto before = upstream.Requests().size();
    auto got = Fetch(client, std::move(req));
    if (row.sent.empty()) {
      ASSERT_FALSE(got.resp);
      EXPECT_EQ(got.resp.error().message(), "Get \"" + upstream.Url("/host") + "\": http: invalid Host header");
      EXPECT_EQ(upstream.Requests().size(), before);
    } else {
      ASSERT_TRUE(got.resp) << got.resp.error().message();
      EXPECT_EQ(*got.body, row.sent);
    }
  }
}

// A header (or trailer) field Beast cannot store fails the exchange; the process and the client
// go on.
TEST_F(ClientTest, OversizedAnswerFieldFailsTheCall) {
  RawUpstream upstream([](RawUpstream::Conn& conn) {
    while (auto req = conn.ReadRequest()) {
      const std::string path = PathOf(*req);
      std::string out;
      if (path == "/value-64k") out = Answer("x", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n");
      if (path == "/value-65533") out = Answer("x", "X-Big: " + std::string(65533, 'a') + "\r\n");
      if (path == "/value-65534") out = Answer("x", "X-Big: " + std::string(65534, 'a') + "\r\n");
      if (path == "/name-64k") out = Answer("x", std::string(64 * 1024, 'N') + ": v\r\n");
      if (path == "/trailer-64k") {
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Big\r\n\r\n1\r\nx\r\n0\r\nX-Big: " +
              std::string(64 * 1024, 'a') + "\r\n\r\n";
      }
      if (path == "/small") out = Answer("small");
      if (!conn.Write(out)) return;
    }
  });
  Client client(exec_.Get());
  for (const char* path : {"/value-64k", "/value-65534", "/name-64k", "/trailer-64k"}) {
    SCOPED_TRACE(path);
    auto got = Fetch(client, Get(upstream.Url(path)));
    const base::Error err = got.resp ? (got.body ? base::Error("no error") : got.body.error()) : got.resp.error();
    EXPECT_NE(err.message().find("response header field longer than 65533 bytes"), std::string::npos) << err.message();
    auto after = Fetch(client, Get(upstream.Url("/small")));
    ASSERT_TRUE(after.resp) << after.resp.error().message();
    EXPECT_EQ(*after.body, "small");
  }
  auto boundary = Fetch(client, Get(upstream.Url("/value-65533")));
  ASSERT_TRUE(boundary.resp) << boundary.resp.error().message();
  EXPECT_EQ(boundary.resp->header.Get("X-Big").size(), 65533u);
}

// Every 3xx comes back as it was sent; the place its Location names is never contacted.
TEST_F(ClientTest, UpstreamClientReturnsRedirectsUnfollowed) {
  RawUpstream elsewhere([](RawUpstream::Conn& conn) {
    while (conn.ReadRequest()) {
      if (!conn.Write(Answer("stolen"))) return;
    }
  });
  const std::string location = elsewhere.Url("/collect?key=1");
  RawUpstream upstream([&](RawUpstream::Conn& conn) {
    while (auto req = conn.ReadRequest()) {
      const std::string code = PathOf(*req).substr(1);
      const std::string out = "HTTP/1.1 " + code + " Moved\r\nLocation: " + location +
                              "\r\nContent-Length: 9\r\nX-Upstream: yes\r\n\r\nmoved off";
      if (!conn.Write(out)) return;
    }
  });
  Client client(exec_.Get(), UpstreamClientOptions());
  for (const char* code : {"301", "302", "303", "307", "308"}) {
    SCOPED_TRACE(code);
    ClientRequest req = Get(upstream.Url(std::string("/") + code));
    req.method = "POST";
    req.header.Set("Authorization", "Bearer brokered");
    req.body = "{}";
    auto got = Fetch(client, std::move(req));
    ASSERT_TRUE(got.resp) << got.resp.error().message();
    EXPECT_EQ(got.resp->status, std::stoi(code));
    EXPECT_EQ(got.resp->reason, "Moved");
    EXPECT_EQ(got.resp->header.Get("Location"), location);
    EXPECT_EQ(got.resp->header.Get("X-Upstream"), "yes");
    EXPECT_EQ(*got.body, "moved off");
  }
  EXPECT_EQ(elsewhere.Connections(), 0);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// The upstream client's TLS: chain and name checked against the roots it has, SNI sent.
TEST_F(ClientTest, UpstreamClientVerifiesCertificatesAndSendsSni) {
  auto ca = MakeCert("Test CA", nullptr, nullptr);
  auto right = MakeCert("localhost", ca.get(), "DNS:localhost");
  auto other_name = MakeCert("other.example", ca.get(), "DNS:other.example");
  auto self_signed = MakeCert("localhost", nullptr, nullptr);
  auto serve = [](RawUpstream::Conn& conn) {
    while (conn.ReadRequest()) {
      if (!conn.Write(Answer("secret"))) return;
    }
  };
  RawUpstream good(serve, right.get());
  RawUpstream wrong_name(serve, other_name.get());
  RawUpstream untrusted(serve, self_signed.get());

  ClientOptions trusting = UpstreamClientOptions();
  trusting.tls.root_cas_pem = ca->cert_pem;
  Client client(exec_.Get(), trusting);
  for (int i = 0; i < 2; ++i) {
    auto ok = Fetch(client, Get(good.Url("/", "localhost")));
    ASSERT_TRUE(ok.resp) << ok.resp.error().message();
    EXPECT_EQ(*ok.body, "secret");
  }
  EXPECT_EQ(good.LastSni(), "localhost");
  EXPECT_EQ(good.Connections(), 1);  // kept alive over TLS

  struct Row {
    const char* name;
    Client* client;
    RawUpstream* upstream;
  };
  Client system_roots(exec_.Get(), UpstreamClientOptions());
  for (const Row& row : {Row{"certificate for another name", &client, &wrong_name},
                         Row{"self-signed certificate", &client, &untrusted},
                         Row{"CA unknown to the system roots", &system_roots, &good}}) {
    SCOPED_TRACE(row.name);
    const auto before = row.upstream->Requests().size();
    auto got = Fetch(*row.client, Get(row.upstream->Url("/", "localhost")));
    ASSERT_FALSE(got.resp);
    EXPECT_TRUE(base::Is(got.resp.error(), ErrCertificate)) << got.resp.error().message();
    EXPECT_EQ(row.upstream->Requests().size(), before);
  }
  EXPECT_EQ(wrong_name.LastSni(), "localhost");
}

// The overall limit covers connecting, headers and a buffered body; an event stream leaves it
// once its headers are in and is held to an idle limit instead, or to none when asked.
TEST_F(ClientTest, UpstreamClientTimeLimits) {
  constexpr auto kLimit = 300ms;
  const std::string sse_head = "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](std::string_view data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
  };
  RawUpstream upstream([&](RawUpstream::Conn& conn) {
    while (auto req = conn.ReadRequest()) {
      const std::string path = PathOf(*req);
      if (path == "/sse-steady") {  // 25 events 40 ms apart: a second in all, never 300 ms silent
        if (!conn.Write(sse_head)) return;
        for (int i = 0; i < 25; ++i) {
          if (!conn.Sleep(40ms) || !conn.Write(chunk("data: " + std::to_string(i) + "\n\n"))) return;
        }
        if (!conn.Write("0\r\n\r\n")) return;
      } else if (path == "/sse-pause") {  // one event, then 900 ms of silence, then the end
        if (!conn.Write(sse_head + chunk("data: a\n\n"))) return;
        if (!conn.Sleep(900ms) || !conn.Write(chunk("data: b\n\n") + "0\r\n\r\n")) return;
      } else if (path == "/head-trickle" || path == "/sse-head-trickle") {
        const std::string head = path == "/head-trickle" ? Answer("x") : sse_head + "0\r\n\r\n";
        for (char c : head) {
          if (!conn.Sleep(15ms) || !conn.Write(std::string(1, c))) return;
        }
      } else if (path == "/body-trickle") {
        if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")) return;
        for (int i = 0; i < 40; ++i) {
          if (!conn.Sleep(20ms) || !conn.Write("b")) return;
        }
      }
    }
  });
  Client upstream_client(exec_.Get(), UpstreamClientOptions(kLimit));
  ClientOptions plain_options;
  plain_options.timeout = kLimit;
  Client plain_client(exec_.Get(), plain_options);

  struct Row {
    const char* path;
    Client* client;
    bool without_idle_limit;
    std::optional<base::Error> want;  // nullopt: the whole body arrives
    std::string body;                 // the body, or what arrived before the error ("*": some of it)
  } rows[] = {
      {"/sse-steady", &upstream_client, false, std::nullopt, ""},
      {"/sse-pause", &upstream_client, false, ErrIdleTimeout, "data: a\n\n"},
      {"/sse-pause", &upstream_client, true, std::nullopt, "data: a\n\ndata: b\n\n"},
      {"/sse-pause", &plain_client, false, ErrRequestTimeout, "data: a\n\n"},
      {"/head-trickle", &upstream_client, false, ErrRequestTimeout, ""},
      {"/sse-head-trickle", &upstream_client, true, ErrRequestTimeout, ""},
      {"/body-trickle", &upstream_client, false, ErrRequestTimeout, "*"},
  };
  std::string steady;
  for (int i = 0; i < 25; ++i) steady += "data: " + std::to_string(i) + "\n\n";
  rows[0].body = steady;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + (row.without_idle_limit ? " without idle limit" : "") +
                 (row.client == &plain_client ? " (plain client)" : ""));
    ClientRequest req = Get(upstream.Url(row.path));
    req.event_stream_without_idle_limit = row.without_idle_limit;
    auto outcome = Run([&]() -> asio::awaitable<std::pair<std::string, std::optional<base::Error>>> {
      std::string body;
      auto resp = co_await row.client->Do(std::move(req));
      if (!resp) co_return std::pair{body, std::optional<base::Error>(resp.error())};
      while (true) {
        auto c = co_await resp->ReadChunk();
        if (!c) co_return std::pair{body, std::optional<base::Error>(c.error())};
        if (!*c) co_return std::pair{body, std::optional<base::Error>()};
        body += **c;
      }
    });
    if (row.want) {
      ASSERT_TRUE(outcome.second.has_value());
      EXPECT_TRUE(base::Is(*outcome.second, *row.want)) << outcome.second->message();
    } else {
      EXPECT_FALSE(outcome.second.has_value()) << outcome.second->message();
    }
    if (row.body == "*") {
      EXPECT_LT(outcome.first.size(), 40u);
    } else {
      EXPECT_EQ(outcome.first, row.body);
    }
  }
}

// The idle bound cuts only an operation that waits for the upstream: a caller that pauses longer
// than it between the steps of an exchange, or between exchanges on a pooled connection, finds
// the connection as it left it.
TEST_F(ClientTest, IdleBoundCutsOnlyAWaitingOperation) {
  std::atomic<int> connections{0};
  RawUpstream upstream([&](RawUpstream::Conn& conn) {
    ++connections;
    while (conn.ReadRequest()) {
      // The body's end follows its start a moment later, long before the caller reads it.
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nfirst") || !conn.Sleep(20ms) ||
          !conn.Write("end")) {
        return;
      }
    }
  });
  ClientOptions options;
  options.idle_timeout = 100ms;
  Client client(exec_.Get(), options);
  auto bodies = Run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 2; ++i) {
      auto resp = co_await client.Do(Get(upstream.Url("/")));
      if (!resp) {
        out.push_back("do: " + resp.error().message());
        co_return out;
      }
      pause.expires_after(300ms);
      co_await pause.async_wait(asio::use_awaitable);
      auto body = co_await resp->ReadAtMost(1024);
      out.push_back(body ? *body : "read: " + body.error().message());
      pause.expires_after(300ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return out;
  });
  EXPECT_EQ(bodies, (std::vector<std::string>{"firstend", "firstend"}));
  EXPECT_EQ(connections, 1);
}

// TCP keep-alive is on for the upstream client's connections (the kernel's keep-alive timer runs
// on the idle socket) and off when set to zero.
TEST_F(ClientTest, TcpKeepAliveOnUpstreamConnections) {
  auto timer_of_client_socket = [](unsigned short server_port) -> std::string {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", server_port);
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer;
      fields >> sl >> local >> remote >> state >> queues >> timer;
      if (remote.ends_with(want) && state == "01") return timer.substr(0, 2);
    }
    return "none";
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    RawUpstream upstream([](RawUpstream::Conn& conn) {
      while (conn.ReadRequest()) {
        if (!conn.Write(Answer("ok"))) return;
      }
    });
    ClientOptions options = UpstreamClientOptions();
    if (!on) options.tcp_keepalive = {};
    Client client(exec_.Get(), options);
    auto got = Fetch(client, Get(upstream.Url("/")));
    ASSERT_TRUE(got.resp) << got.resp.error().message();
    ASSERT_EQ(client.IdleConnections(), 1u);
    // Timer kinds in /proc/net/tcp: 00 none, 01 retransmit, 02 keep-alive.
    EXPECT_EQ(timer_of_client_socket(upstream.Port()), on ? "02" : "00");
  }
}

// The upstream client's connections send each write at once (TCP_NODELAY): with Nagle on, the
// last short segment of a large request waited for the peer's acknowledgement of those before it.
TEST_F(ClientTest, UpstreamConnectionsSendWithoutDelay) {
  // The client's socket is the one in this process whose peer is the upstream's port.
  auto nodelay_of_client_socket = [](unsigned short server_port) -> int {
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server_port) continue;
      int on = -1;
      socklen_t on_len = sizeof on;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) != 0) return -1;
      return on != 0 ? 1 : 0;
    }
    return -1;
  };
  RawUpstream upstream([](RawUpstream::Conn& conn) {
    while (conn.ReadRequest()) {
      if (!conn.Write(Answer("ok"))) return;
    }
  });
  Client client(exec_.Get(), UpstreamClientOptions());
  auto got = Fetch(client, Get(upstream.Url("/")));
  ASSERT_TRUE(got.resp) << got.resp.error().message();
  ASSERT_EQ(client.IdleConnections(), 1u);
  EXPECT_EQ(nodelay_of_client_socket(upstream.Port()), 1);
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
