#include "net/server.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/testing/test_pki.h"
#include "net/executor.h"
#include "net/router.h"
#include "net/tls.h"

namespace korvane::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// How long a test waits for something that should happen promptly before it calls it a hang.
constexpr auto kHangGuard = std::chrono::seconds(20);

// PatternedBody is `n` letters in which nearby places differ, so a byte read out of place shows.
std::string PatternedBody(std::size_t n) {
  std::string body(n, '\0');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 23 + i / 23 % 3);
  return body;
}

// TlsClient is a blocking TLS client of a server on 127.0.0.1 that trusts `ca_pem`, presenting
// `cert` when one is given.
struct TlsClient {
  TlsClient(unsigned short port, const std::string& ca_pem,
            const crypto::testing::IssuedCertificate* cert = nullptr)
      : ctx(Context(ca_pem, cert)), stream(io, ctx) {
    stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::client, ec);
    return ec;
  }
  static boost::asio::ssl::context Context(const std::string& ca_pem,
                                           const crypto::testing::IssuedCertificate* cert) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.add_certificate_authority(boost::asio::buffer(ca_pem));
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    if (cert != nullptr) {
      ctx.use_certificate_chain(boost::asio::buffer(cert->cert_pem));
      ctx.use_private_key(boost::asio::buffer(cert->key_pem), boost::asio::ssl::context::pem);
    }
    return ctx;
  }
  boost::asio::io_context io;
  boost::asio::ssl::context ctx;
  boost::asio::ssl::stream<tcp::socket> stream;
};

// TestServer runs a Server on 127.0.0.1 with its own I/O threads.
struct TestServer {
  explicit TestServer(Handler handler, ServerOptions options = {}) : executor(2) {
    executor.Start();
    server = std::make_unique<Server>(executor.Get(), std::move(handler), std::move(options));
    auto addr = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr.has_value()) << (addr ? "" : addr.error().message());
    if (addr) port = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }
  ~TestServer() {
    server->CloseAndWait(kHangGuard);
    server.reset();
    executor.Stop();
    executor.Join();
  }
  Executor executor;
  std::unique_ptr<Server> server;
  unsigned short port = 0;
};

// RawClient is a blocking client on a plain socket, so tests see exactly the bytes on the wire.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view data) { boost::asio::write(socket_, boost::asio::buffer(data)); }
  // ReadUntil reads until `marker` has arrived; returns everything read so far.
  std::string ReadUntil(std::string_view marker) {
    while (raw_.find(marker) == std::string::npos) {
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      raw_.append(buf, n);
    }
    return raw_;
  }
  // AtEof reads on until the server closes; true when it did.
  bool AtEof() {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) socket_.read_some(boost::asio::buffer(buf), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  http::response<http::string_body> Response(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    if (!raw_.empty()) {
      auto dst = buffer_.prepare(raw_.size());
      std::memcpy(dst.data(), raw_.data(), raw_.size());
      buffer_.commit(raw_.size());
      raw_.clear();
    }
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  }
  void Close() { socket_.close(); }
  // Clear forgets what ReadUntil has read, so the next ReadUntil looks at the next answer.
  void Clear() { raw_.clear(); }
  tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string raw_;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", target, extra);
}

// A one-shot event the test thread raises and a handler awaits.
struct Gate {
  Cancellation c;
  void Open() { c.Cancel(); }
  asio::awaitable<void> Wait() { return c.Wait(); }
};

TEST(ServerTest, RoutesByMethodAndPathWithDecodedWildcards) {
  Router router;
  auto reply = [](std::string name) {
    return [name](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      std::string body = name;
      for (const char* key : {"id", "name", "rest"}) {
        if (!r.PathValue(key).empty()) body += fmt::format(" {}={}", key, r.PathValue(key));
      }
      auto st = co_await w.Write(body);
      (void)st;
    };
  };
  ASSERT_TRUE(router.Handle("", "/healthz", reply("health")));
  ASSERT_TRUE(router.Handle("POST", "/v1/messages", reply("messages")));
  ASSERT_TRUE(router.Handle("GET", "/events/{id}", reply("event")));
  ASSERT_TRUE(router.Handle("GET", "/events/latest", reply("latest")));
  ASSERT_TRUE(router.Handle("", "/files/{name}/meta", reply("meta")));
  ASSERT_TRUE(router.Handle("", "/blob/{rest...}", reply("blob")));
  ASSERT_TRUE(router.Handle("", "/app/", reply("app")));
  EXPECT_FALSE(router.Handle("", "/healthz", reply("dup")));
  EXPECT_FALSE(router.Handle("", "/x/{a}/{a}", reply("bad")));
  EXPECT_FALSE(router.Handle("", "/x/{rest...}/y", reply("bad")));
  EXPECT_FALSE(router.Handle("", "no-slash", reply("bad")));
  TestServer ts(router.AsHandler());

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "health"},
      {"DELETE", "/healthz", 200, "health"},
      {"POST", "/v1/messages", 200, "messages"},
      {"GET", "/v1/messages", 405, "Method Not Allowed\n"},
      {"GET", "/events/e42?x=1", 200, "event id=e42"},
      {"HEAD", "/events/e42", 200, ""},
      {"GET", "/events/latest", 200, "latest"},  // literal beats wildcard
      {"GET", "/events/", 404, "404 page not found\n"},
      {"GET", "/events/a/b", 404, "404 page not found\n"},
      {"GET", "/files/a%2Fb/meta", 200, "meta name=a/b"},  // %2F stays in its segment
      {"GET", "/files/a/b/meta", 404, "404 page not found\n"},
      {"GET", "/files/%7Euser/meta", 200, "meta name=~user"},
      {"GET", "/blob/x/y%2Fz", 200, "blob rest=x/y/z"},
      {"GET", "/app/", 200, "app"},
      {"GET", "/app/deep/page", 200, "app"},
      {"GET", "/app", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  RawClient client(ts.port);  // all over one keep-alive connection
  for (const auto& c : cases) {
    client.Send(fmt::format("{} {} HTTP/1.1\r\nHost: t\r\n\r\n", c.method, c.target));
    auto res = client.Response(c.method == "HEAD");
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    if (c.status == 405) EXPECT_EQ(res[http::field::allow], "POST");
    if (c.status == 404) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
  }
}

TEST(ServerTest, RequestFieldsAndCanonicalHeaders) {
  std::promise<std::string> seen;
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    seen.set_value(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.Method(), r.Target(), r.RawPath(),
                               r.Path(), r.RawQuery(), r.Host(),
                               fmt::join(r.Headers().Values("X-Multi"), ","),
                               r.Headers().Get("content-type")));
    EXPECT_TRUE(r.RemoteAddr().starts_with("127.0.0.1:"));
    co_return;
  });
  RawClient client(ts.port);
  client.Send(
      "POST /a%2Fb/c?q=1&r=%20 HTTP/1.1\r\nHost: example.test\r\nx-multi: one\r\n"
      "X-MULTI: two\r\ncontent-TYPE: text/plain\r\nContent-Length: 0\r\n\r\n");
  auto res = client.Response();
  EXPECT_EQ(seen.get_future().get(),
            "POST|/a%2Fb/c?q=1&r=%20|/a%2Fb/c|/a/b/c|q=1&r=%20|example.test|one,two|text/plain");
  // A handler that writes nothing answers 200 with an empty body.
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_length], "0");
  EXPECT_EQ(res.body(), "");
}

TEST(ServerTest, ParsedFieldsAreCanonicalAndNothingCarriesOverToTheNextRequest) {
  // Every request of one connection fills the same header map again: a field the parser knows
  // and one it does not, in any casing, and values longer, shorter or more than the last time.
  struct Case {
    std::string fields;  // as sent, each ending in CRLF
    std::string want;    // the handler's view: name=values in name order
  };
  const Case cases[] = {
      {"www-authenticate: Basic\r\nX-LONG-UNKNOWN-NAME: a value long enough for the heap\r\n"
       "etag: \"1\"\r\nx-forwarded-for: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n",
       "Etag=\"1\";Host=test;Www-Authenticate=Basic;X-Forwarded-For=10.0.0.1,10.0.0.2;"
       "X-Long-Unknown-Name=a value long enough for the heap;"},
      {"X-FORWARDED-FOR: 1\r\nte: trailers\r\nuser_agent: u\r\n",
       "Host=test;Te=trailers;User_agent=u;X-Forwarded-For=1;"},
      {"x-long-unknown-name: b\r\nx-long-unknown-name: c\r\nX-long-unknown-name: d\r\n",
       "Host=test;X-Long-Unknown-Name=b,c,d;"},
      {"", "Host=test;"},
      {"Www-Authenticate: x\r\nCONTENT-TYPE: text/plain; charset=utf-8\r\n",
       "Content-Type=text/plain; charset=utf-8;Host=test;Www-Authenticate=x;"},
  };
  TestServer ts([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string seen;
    for (const auto& [name, values] : r.Headers()) seen += fmt::format("{}={};", name, fmt::join(values, ","));
    co_await w.Write(seen);
  });
  RawClient client(ts.port);
  for (const Case& c : cases) {
    client.Send(Get("/", c.fields));
    EXPECT_EQ(client.Response().body(), c.want) << c.fields;
  }
}

TEST(ServerTest, AnswerHeadWritesCarriageReturnsAndLineFeedsInValuesAsSpaces) {
  // Values that would split the head, and a value long enough that the head outgrows the room a
  // previous answer on the connection left.
  const std::string long_value(5000, 'v');
  struct Case {
    std::string value;
    std::string want;  // the field's line as sent
  };
  const Case cases[] = {
      {"plain", "X-Value: plain\r\n"},
      {"a\r\nInjected: yes", "X-Value: a  Injected: yes\r\n"},
      {"\rfirst", "X-Value:  first\r\n"},
      {"last\n", "X-Value: last \r\n"},
      {"\n\r\n\r", "X-Value:     \r\n"},
      {long_value + "\n" + long_value, "X-Value: " + long_value + " " + long_value + "\r\n"},
      {"", "X-Value: \r\n"},
  };
  std::size_t at = 0;
  TestServer ts([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("X-Value", cases[at].value);
    w.Headers().Set("X-After", "1");
    co_await w.Write("ok");
  });
  RawClient client(ts.port);
  std::string seen;
  for (at = 0; at < std::size(cases); ++at) {
    client.Send(Get("/"));
    seen = client.ReadUntil("\r\n\r\n");
    std::string head = seen.substr(0, seen.find("\r\n\r\n") + 4);
    EXPECT_NE(head.find("\r\nX-After: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\n" + cases[at].want), std::string::npos) << head;
    // No CR or LF is left but those ending the lines.
    for (std::size_t crlf; (crlf = head.find("\r\n")) != std::string::npos;) head.replace(crlf, 2, "|");
    EXPECT_EQ(head.find_first_of("\r\n"), std::string::npos) << head;
    client.Clear();
  }
}

TEST(ServerTest, BodyCapRefusesOneByteOverAndAcceptsExactlyTheCap) {
  constexpr std::size_t kCap = 16;
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await r.ReadBody(kCap);
    if (!body) {
      EXPECT_TRUE(base::Is(body.error(), ErrBodyTooLarge)) << body.error().message();
      co_await HttpError(w, "too large", 413);
      co_return;
    }
    std::string answer = "got " + std::to_string(body->size()) + ":" + *body;
    auto st = co_await w.Write(answer);
    (void)st;
  });
  auto chunked = [](std::string_view body) {
    // Split in two chunks so the cap is crossed inside the second one.
    std::size_t half = body.size() / 2;
    return fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half, body.substr(0, half),
                       body.size() - half, body.substr(half));
  };
  const std::string at_cap(kCap, 'a');
  const std::string over_cap(kCap + 1, 'b');
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"length at cap",
       fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", kCap, at_cap), 200,
       "got 16:" + at_cap},
      {"length over cap",
       fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", kCap + 1, over_cap),
       413, "too large\n"},
      {"chunked at cap",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(at_cap), 200,
       "got 16:" + at_cap},
      {"chunked over cap",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(over_cap), 413,
       "too large\n"},
      {"empty", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "got 0:"},
  };
  for (const auto& c : cases) {
    RawClient client(ts.port);
    client.Send(c.request);
    auto res = client.Response();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
  }

  // A body far over Beast's own 1 MiB default limit is readable with a larger cap, byte for byte
  // (declared or chunked), and the requests after it on the connection, one sent right behind
  // it, are read from their first byte.
  const std::string payload = PatternedBody(3 << 20);
  TestServer big([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await r.ReadBody(8 << 20);
    std::string answer = !body               ? body.error().message()
                         : *body == payload ? "whole"
                                            : std::to_string(body->size()) + " bytes, not the payload";
    if (body && body->size() < 64) answer = *body;
    auto st = co_await w.Write(answer);
    (void)st;
  });
  RawClient client(big.port);
  client.Send(fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", payload.size()));
  client.Send(payload + "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nafter");
  EXPECT_EQ(client.Response().body(), "whole");
  EXPECT_EQ(client.Response().body(), "after");
  client.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(payload));
  EXPECT_EQ(client.Response().body(), "whole");
  client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nlast");
  EXPECT_EQ(client.Response().body(), "last");
}

TEST(ServerTest, StreamedChunksReachTheClientBeforeTheHandlerEnds) {
  Gate second_chunk, last_chunk;
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "text/event-stream");
    auto st = co_await w.Write("data: one\n\n");
    st = co_await w.Flush();
    EXPECT_TRUE(st);
    co_await second_chunk.Wait();
    st = co_await w.Write("data: two\n\n");
    EXPECT_TRUE(st);
    co_await last_chunk.Wait();
    st = co_await w.Write("data: three\n\n");
  });
  RawClient client(ts.port);
  client.Send(Get("/stream"));
  std::string seen = client.ReadUntil("data: one\n\n\r\n");
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("data: two"), std::string::npos);
  second_chunk.Open();
  seen = client.ReadUntil("data: two\n\n\r\n");
  EXPECT_NE(seen.find("b\r\ndata: two\n\n\r\n"), std::string::npos) << seen;
  last_chunk.Open();
  seen = client.ReadUntil("0\r\n\r\n");
  EXPECT_TRUE(seen.ends_with("d\r\ndata: three\n\n\r\n0\r\n\r\n")) << seen;
}

TEST(ServerTest, ResponseWriterFollowsGoSemantics) {
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/once") {
      w.Headers().Set("X-Before", "kept");
      w.WriteHeader(201);
      w.Headers().Set("X-After", "ignored");  // headers are fixed by WriteHeader
      w.WriteHeader(500);                     // the first status wins
      auto st = co_await w.Write("hello");
      (void)st;
    } else if (r.Path() == "/declared") {
      w.Headers().Set("Content-Length", "6");
      auto st = co_await w.Write("abc");
      st = co_await w.Write("def");
      EXPECT_TRUE(st);
      st = co_await w.Write("g");
      EXPECT_TRUE(base::Is(st.error(), ErrContentLength));
    } else if (r.Path() == "/inject") {
      w.Headers().Set("X-Value", "a\r\nX-Evil: 1");
      auto st = co_await w.Write("<html><body>x</body></html>");
      (void)st;
    } else if (r.Path() == "/error") {
      w.Headers().Set("Content-Length", "999");
      co_await HttpError(w, "bad thing", 418);
    }
  });
  RawClient client(ts.port);
  client.Send(Get("/once"));
  auto res = client.Response();
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res["X-Before"], "kept");
  EXPECT_EQ(res["X-After"], "");
  EXPECT_EQ(res[http::field::content_length], "5");  // a single write carries its length
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(res[http::field::date].empty());
  EXPECT_EQ(res.body(), "hello");

  client.Send(Get("/declared"));
  res = client.Response();
  EXPECT_EQ(res[http::field::content_length], "6");
  EXPECT_EQ(res[http::field::transfer_encoding], "");
  EXPECT_EQ(res.body(), "abcdef");

  client.Send(Get("/inject"));
  res = client.Response();
  EXPECT_EQ(res["X-Value"], "a  X-Evil: 1");
  EXPECT_EQ(res["X-Evil"], "");
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");

  client.Send(Get("/error"));
  res = client.Response();
  EXPECT_EQ(res.result_int(), 418);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.body(), "bad thing\n");
}

// WriteOwned puts on the wire what Write does, byte for byte, and fails where Write fails: a body
// held for its length, one that a second write or a flush turns into chunks, one past the flat
// send buffer, one the status or a HEAD request leaves out, one past a declared length.
TEST(ServerTest, WriteOwnedAnswersAsWriteDoes) {
  const std::string big = PatternedBody(40 << 10);
  std::mutex mu;
  std::map<std::string, std::vector<bool>> outcomes;  // per "/<how>/<case>": each write's success
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    const bool owned = r.Path().starts_with("/owned/");
    const std::string_view what = std::string_view(r.Path()).substr(r.Path().find('/', 1) + 1);
    std::vector<bool> ok;
    const auto write = [&](std::string data) -> asio::awaitable<void> {
      base::Status st;
      if (owned) {
        st = co_await w.WriteOwned(std::move(data));
      } else {
        st = co_await w.Write(data);
      }
      ok.push_back(st.has_value());
    };
    if (what == "one") {
      co_await write("hello");
    } else if (what == "two") {
      co_await write("abc");
      co_await write("defg");
    } else if (what == "flush") {
      co_await write("abc");
      base::Status st = co_await w.Flush();
      ok.push_back(st.has_value());
      co_await write("defg");
    } else if (what == "big") {
      co_await write(big);
    } else if (what == "nobody") {
      w.WriteHeader(204);
      co_await write("x");
    } else if (what == "declared") {
      w.Headers().Set("Content-Length", "3");
      co_await write("abcd");
      co_await write("abc");
    }
    std::lock_guard lock(mu);
    outcomes[r.Path()] = ok;
  });
  // The answer as it came, its Date field's value blanked.
  const auto fetch = [&](std::string_view method, const std::string& target) {
    RawClient client(ts.port);
    client.Send(fmt::format("{} {} HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n", method, target));
    std::string raw;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) raw.append(buf, client.Socket().read_some(boost::asio::buffer(buf), ec));
    const std::size_t date = raw.find("\r\nDate: ");
    if (date != std::string::npos) raw.erase(date + 8, raw.find("\r\n", date + 2) - date - 8);
    return raw;
  };
  for (std::string_view method : {"GET", "HEAD"}) {
    for (std::string c : {"one", "two", "flush", "big", "nobody", "declared"}) {
      const std::string by_view = fetch(method, "/view/" + c);
      const std::string by_owned = fetch(method, "/owned/" + c);
      EXPECT_NE(by_view.find("HTTP/1.1 "), std::string::npos) << method << " " << c;
      EXPECT_TRUE(by_owned == by_view) << method << " " << c << ":\n" << by_owned << "\n--- Write sent:\n" << by_view;
      std::lock_guard lock(mu);
      EXPECT_EQ(outcomes["/owned/" + c], outcomes["/view/" + c]) << method << " " << c;
    }
  }
}

TEST(ServerTest, ClientDisconnectCancelsAWaitingHandler) {
  std::promise<void> started;
  std::promise<bool> outcome;
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await r.ReadBody(1024);
    EXPECT_TRUE(body.has_value());
    started.set_value();
    bool cancelled = co_await r.Cancel().WaitFor(std::chrono::hours(1));
    outcome.set_value(cancelled);
  });
  RawClient client(ts.port);
  client.Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody");
  auto started_future = started.get_future();
  ASSERT_EQ(started_future.wait_for(kHangGuard), std::future_status::ready);
  client.Close();
  auto outcome_future = outcome.get_future();
  ASSERT_EQ(outcome_future.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(outcome_future.get());
}

TEST(ServerTest, HijackHandsOverTheConnectionWithBufferedBytes) {
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    EXPECT_EQ(r.Method(), "CONNECT");
    EXPECT_EQ(r.Host(), "upstream.test:443");
    auto h = co_await w.Hijack();
    if (!h) {
      ADD_FAILURE() << h.error().message();
      co_return;
    }
    auto second = co_await w.Hijack();
    EXPECT_FALSE(second.has_value());
    auto st = co_await h->conn->Write("HTTP/1.1 200 Connection Established\r\n\r\n");
    // Echo what the server had buffered, then everything that follows, like a tunnel would.
    st = co_await h->conn->Write(h->buffered);
    char buf[1024];
    while (true) {
      auto n = co_await h->conn->ReadSome(std::span<char>(buf, sizeof buf),
                                          std::chrono::seconds(30));
      if (!n || *n == 0) break;
      st = co_await h->conn->Write(std::string_view(buf, *n));
      if (!st) break;
    }
    h->conn->Close();
  });
  RawClient client(ts.port);
  // The client speaks right behind its CONNECT, before it has seen the 200 line.
  client.Send("CONNECT upstream.test:443 HTTP/1.1\r\nHost: upstream.test:443\r\n\r\nEARLY-BYTES|");
  std::string seen = client.ReadUntil("EARLY-BYTES|");
  EXPECT_EQ(seen, "HTTP/1.1 200 Connection Established\r\n\r\nEARLY-BYTES|");
  client.Send("later");
  seen = client.ReadUntil("later");
  EXPECT_EQ(seen, "HTTP/1.1 200 Connection Established\r\n\r\nEARLY-BYTES|later");
}

TEST(ServerTest, GracefulShutdownLetsInFlightRequestsFinish) {
  std::promise<void> started;
  Gate finish;
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/slow") {
      started.set_value();
      co_await finish.Wait();
    }
    std::string answer = "done " + r.Path();
    auto st = co_await w.Write(answer);
    (void)st;
  });
  RawClient idle(ts.port);  // a keep-alive connection between requests
  idle.Send(Get("/quick"));
  EXPECT_EQ(idle.Response().body(), "done /quick");

  RawClient busy(ts.port);
  busy.Send(Get("/slow"));
  ASSERT_EQ(started.get_future().wait_for(kHangGuard), std::future_status::ready);
  auto shutdown = std::async(std::launch::async, [&] {
    return ts.server->ShutdownAndWait(std::chrono::seconds(60));
  });
  EXPECT_TRUE(idle.AtEof());  // idle connections are closed at once
  finish.Open();
  auto res = busy.Response();
  EXPECT_EQ(res.body(), "done /slow");
  EXPECT_EQ(res[http::field::connection], "close");
  ASSERT_EQ(shutdown.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  boost::system::error_code ec;
  boost::asio::io_context io;
  tcp::socket late(io);
  late.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ts.port), ec);
  EXPECT_TRUE(ec) << "the listener should be closed";
}

TEST(ServerTest, ShutdownPastTheDrainDeadlineClosesAndCancels) {
  std::promise<void> started;
  std::promise<bool> outcome;
  TestServer ts([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    started.set_value();
    outcome.set_value(co_await r.Cancel().WaitFor(std::chrono::hours(1)));
  });
  RawClient client(ts.port);
  client.Send(Get("/stuck"));
  ASSERT_EQ(started.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(ts.server->ShutdownAndWait(std::chrono::milliseconds(50)));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(client.AtEof());
}

// Listen failures read as Go's net.Listen writes them, as the node's other errors do.
TEST(ServerTest, ListenFailuresReadAsGosListenErrors) {
  TestServer taken([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  const std::string port = std::to_string(taken.port);
  Executor executor(1);
  executor.Start();
  auto server = std::make_unique<Server>(
      executor.Get(), [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  auto every = server->Listen(":0");  // a port of every address, taken in turn below
  ASSERT_TRUE(every) << every.error().message();
  const std::string every_port = every->substr(every->rfind(':') + 1);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {":" + every_port, "listen tcp :" + every_port + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    Server other(executor.Get(),
                 [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
    auto got = other.Listen(address);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), want);
  }
  EXPECT_TRUE(server->CloseAndWait(kHangGuard));
  server.reset();
  executor.Stop();
  executor.Join();
}

TEST(ServerTest, ListenersCloseSafelyFromSeveralThreadsAndRightAfterListening) {
  // Shutdown, Close and the destructor each close the listeners; called together from several
  // threads, the closes must not run on one listener at the same time. And a server destroyed
  // right after Listen must outlive the accept loop it spawned, which may not have run yet.
  for (int round = 0; round < 200; ++round) {
    Executor executor(4);
    executor.Start();
    auto server = std::make_unique<Server>(
        executor.Get(), [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    if (round % 2 == 1) {
      server.reset();
      executor.Drain(kHangGuard);
      continue;
    }
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i) closers.emplace_back([&] { server->Close(); });
    for (auto& t : closers) t.join();
    EXPECT_TRUE(server->CloseAndWait(kHangGuard));
    server.reset();
    executor.Drain(kHangGuard);
  }
}

TEST(ServerTest, ExceptionsReachTheHookOrCloseTheConnection) {
  auto thrower = [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    throw std::runtime_error("handler bug");
    co_return;
  };
  ServerOptions with_hook;
  with_hook.on_exception = [](Request& r, ResponseWriter& w,
                              std::exception_ptr e) -> asio::awaitable<void> {
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
    std::string message = "internal error: " + what;
    co_await HttpError(w, message, 500);
  };
  {
    TestServer ts(thrower, with_hook);
    RawClient client(ts.port);
    client.Send(Get("/"));
    auto res = client.Response();
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "internal error: handler bug\n");
  }
  {
    TestServer ts(thrower);
    RawClient client(ts.port);
    client.Send(Get("/"));
    EXPECT_EQ(client.ReadUntil("HTTP/"), "");
    EXPECT_TRUE(client.AtEof());
  }
}

TEST(ServerTest, MalformedAndOversizedRequestsAreRefused) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  TestServer ts([](Request& r, ResponseWriter& w) -> asio::awaitable<void> { co_return; },
                options);
  struct Case {
    std::string name, request, status_line;
  };
  const Case cases[] = {
      {"header over the limit", Get("/", "X-Big: " + std::string(2000, 'x') + "\r\n"),
       "HTTP/1.1 431 "},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape", Get("/a%zz"), "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawClient client(ts.port);
    client.Send(c.request);
    std::string seen = client.ReadUntil("\r\n");
    EXPECT_TRUE(seen.starts_with(c.status_line)) << c.name << ": " << seen;
  }
}

// One connection's worth of answers: every byte the server sent until it closed, split into
// responses. Interim (1xx) answers are counted apart.
struct Exchange {
  std::string raw;
  std::vector<http::response<http::string_body>> answers;
  int interim = 0;
};

// SendAndReadAll writes `data` in one go and reads until the server closes the connection.
Exchange SendAndReadAll(unsigned short port, std::string_view data) {
  RawClient client(port);
  client.Send(data);
  Exchange ex;
  char buf[16384];
  boost::system::error_code ec;
  while (!ec) {
    std::size_t n = client.Socket().read_some(boost::asio::buffer(buf), ec);
    ex.raw.append(buf, n);
  }
  std::string_view rest = ex.raw;
  while (!rest.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more && parser.is_header_done()) {
      used = rest.size();
      parser.put_eof(ec);  // a refusal without a length ends with the connection
    }
    if (ec && ec != http::error::need_more) ADD_FAILURE() << ec.message() << " in " << rest;
    if (ec || used == 0) break;
    rest.remove_prefix(used);
    auto res = parser.release();
    if (res.result_int() / 100 == 1) {
      ++ex.interim;
    } else {
      ex.answers.push_back(std::move(res));
    }
  }
  return ex;
}

// The framing and header rules, each checked with a second request pipelined behind the
// first: it must get its own answer when the connection stays open, and nothing (not an
// answer made of the first request's body) when the first one closed it.
TEST(ServerTest, FramingAndHeaderRulesWithAPipelinedSecondRequest) {
  ServerOptions options;
  // A server that wrongly kept a connection open ends it soon, so a failure cannot hang.
  options.read_header_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(3);
  TestServer ts(
      [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        if (r.Path() == "/second") {
          co_await w.Write("second");
        } else if (r.Path() == "/noread") {
          co_await w.Write("answered without reading");
        } else if (r.Path() == "/keep-alive") {
          w.Headers().Set("Connection", "keep-alive");
          co_await w.Write("kept");
        } else if (r.Path() == "/hop") {
          w.Headers().Add("Connection", "x-hop");
          w.Headers().Add("Connection", "Close");
          w.Headers().Set("X-Hop", "1");
          w.Headers().Set("X-End", "1");
          co_await w.Write("hop");
        } else {
          auto body = co_await r.ReadBody(1 << 20);
          std::string text = "host=" + r.Host() + " body=" + (body ? *body : std::string("?"));
          co_await w.Write(text);
        }
      },
      options);
  const std::string second = "GET /second HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  const std::string big(65534, 'a');
  const std::string fits(65533, 'a');
  const std::string long_body = PatternedBody(200000);  // longer than one body read
  auto post_te = [](std::string te_fields) {
    return "POST / HTTP/1.1\r\nHost: test\r\n" + te_fields + "\r\n5\r\nhello\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name, request;
    int status;
    bool stays_open;
    std::string answer_has;  // in the first answer's bytes (status line, headers or body)
  };
  const Case cases[] = {
      {"plain GET", Get("/"), 200, true, "host=test body="},
      {"field value of 65,533 bytes", Get("/", "X-Big: " + fits + "\r\n"), 200, true, ""},
      {"field value of 65,534 bytes", Get("/", "X-Big: " + big + "\r\n"), 431, false,
       "431 Request Header Fields Too Large"},
      {"field name of 65,534 bytes", Get("/", std::string(65534, 'X') + ": v\r\n"), 431, false,
       ""},
      {"a declared body longer than one read, then the next request",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 200000\r\n\r\n" + long_body, 200, true,
       "body=" + long_body},
      {"a declared body the handler leaves unread is skipped up to the next request",
       "POST /noread HTTP/1.1\r\nHost: test\r\nContent-Length: 200000\r\n\r\n" + long_body, 200, true,
       "answered without reading"},
      {"chunked", post_te("Transfer-Encoding: chunked\r\n"), 200, true, "body=hello"},
      {"CHUNKED", post_te("Transfer-Encoding: CHUNKED\r\n"), 200, true, "body=hello"},
      {"xchunked", post_te("Transfer-Encoding: xchunked\r\n"), 501, false,
       "unsupported transfer encoding"},
      {"identity", post_te("Transfer-Encoding: identity\r\n"), 501, false, ""},
      {"chunked, identity", post_te("Transfer-Encoding: chunked, identity\r\n"), 501, false, ""},
      {"gzip, chunked", post_te("Transfer-Encoding: gzip, chunked\r\n"), 501, false, ""},
      {"empty coding", post_te("Transfer-Encoding: \r\n"), 501, false, ""},
      {"two chunked fields",
       post_te("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 501, false, ""},
      {"gzip field then chunked field",
       post_te("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501, false, ""},
      {"Transfer-Encoding on HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: test\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, false, ""},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, false,
       "400 Bad Request: missing required Host header"},
      {"two Hosts", Get("/", "Host: other\r\n"), 400, false,
       "400 Bad Request: too many Host headers"},
      {"Host with userinfo", "GET / HTTP/1.1\r\nHost: user@test\r\n\r\n", 400, false,
       "400 Bad Request: malformed Host header"},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, false,
       "malformed Host header"},
      {"HTTP/1.0 without Host",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true, "host= body="},
      {"absolute target: its host wins", "GET http://example.com:8080/x HTTP/1.1\r\nHost: test\r\n\r\n",
       200, true, "host=example.com:8080 body="},
      {"absolute target with userinfo",
       "GET http://user:pw@example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n", 400, false,
       ""},
      {"absolute target with only a user", "GET http://evil@example.com/ HTTP/1.1\r\nHost: x\r\n\r\n",
       400, false, ""},
      {"CONNECT with userinfo", "CONNECT user@example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       false, ""},
      {"CONNECT with userinfo and a bad port",
       "CONNECT user@example.com:abc HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, ""},
      // The handler (a proxy) answers a target that is no authority in its own words.
      {"CONNECT to a bad port reaches the handler", "CONNECT example.com:abc HTTP/1.1\r\n\r\n",
       200, true, "host= body="},
      {"close in the second Connection field",
       Get("/", "Connection: keep-alive\r\nConnection: close\r\n"), 200, false,
       "Connection: close"},
      {"close inside a token list", Get("/", "Connection: foo, Close\r\n"), 200, false,
       "Connection: close"},
      {"the handler's close in its second Connection field", Get("/hop"), 200, false,
       "Connection: close"},
      {"the handler's keep-alive is sent", Get("/keep-alive"), 200, true,
       "\r\nConnection: keep-alive\r\n"},
      {"the request's close wins over the handler's keep-alive",
       Get("/keep-alive", "Connection: close\r\n"), 200, false, "Connection: close"},
      {"100-continue answered without reading",
       "POST /noread HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: "
       "5\r\n\r\nhello",
       200, false, "Connection: close"},
      {"100-continue whose body is read",
       "POST / HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       200, true, "body=hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = SendAndReadAll(ts.port, c.request + second);
    ASSERT_FALSE(ex.answers.empty()) << ex.raw.substr(0, 300);
    const auto& first = ex.answers.front();
    EXPECT_EQ(first.result_int(), c.status) << ex.raw.substr(0, 300);
    std::string first_raw = ex.raw.substr(0, ex.raw.find("\r\n\r\n") + 4) + first.body();
    if (!c.answer_has.empty()) {
      EXPECT_NE(first_raw.find(c.answer_has), std::string::npos) << first_raw.substr(0, 300);
    }
    if (c.stays_open) {
      ASSERT_EQ(ex.answers.size(), 2u) << ex.raw.substr(0, 600);
      EXPECT_EQ(ex.answers[1].result_int(), 200);
      EXPECT_EQ(ex.answers[1].body(), "second");
    } else {
      EXPECT_EQ(ex.answers.size(), 1u) << ex.raw.substr(0, 600);
      if (c.status < 400) EXPECT_NE(first_raw.find("Connection: close"), std::string::npos);
    }
    // "100 Continue" comes only before the answer of a handler that reads the body.
    EXPECT_EQ(ex.interim, c.name == "100-continue whose body is read" ? 1 : 0);
    if (c.name == "the handler's close in its second Connection field") {
      EXPECT_EQ(first.count("X-Hop"), 0u);  // named by the Connection field: this hop only
      EXPECT_EQ(first.count("X-End"), 1u);
    }
  }
  // Still serving.
  Exchange after = SendAndReadAll(ts.port, second);
  ASSERT_EQ(after.answers.size(), 1u);
  EXPECT_EQ(after.answers[0].body(), "second");
}

TEST(ServerTest, ADeclaredBodyThatComesInPiecesEndsWhereTheNextRequestBegins) {
  TestServer ts([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/second") {
      co_await w.Write("second");
      co_return;
    }
    auto body = co_await r.ReadBody(1 << 20);
    std::string answer = body ? "body=" + *body : "failed: " + body.error().message();
    co_await w.Write(answer);
  });
  const std::string body = PatternedBody(150000);
  RawClient c(ts.port);
  // The head with a few body bytes, most of the body on its own, then its last bytes in the same
  // write as the next request: each read of the body must stop at its end.
  c.Send("POST /first HTTP/1.1\r\nHost: test\r\nContent-Length: 150000\r\n\r\n" + body.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  c.Send(std::string_view(body).substr(10, 100000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  c.Send(body.substr(100010) + "GET /second HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  auto first = c.Response();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(first.body() == "body=" + body) << first.body().substr(0, 200);
  auto second = c.Response();
  EXPECT_EQ(second.result_int(), 200);
  EXPECT_EQ(second.body(), "second");
}

TEST(ServerTest, TlsWithVerifiedClientCertificates) {
  auto ca = crypto::testing::TestCa::Create("korvane test ca");
  ASSERT_TRUE(ca) << ca.error().message();
  auto server_cert = ca->IssueServer("localhost", {"127.0.0.1", "localhost"});
  ASSERT_TRUE(server_cert) << server_cert.error().message();
  auto client_cert = ca->IssueClient("agent-7", {});
  ASSERT_TRUE(client_cert) << client_cert.error().message();
  auto other_ca = crypto::testing::TestCa::Create("someone else");
  ASSERT_TRUE(other_ca);
  auto stranger = other_ca->IssueClient("stranger", {});
  ASSERT_TRUE(stranger);

  auto tls = TlsServerConfig::FromPem(server_cert->cert_pem, server_cert->key_pem);
  ASSERT_TRUE(tls) << tls.error().message();
  auto none = (*tls)->RequireClientCertificates("-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n");
  EXPECT_FALSE(none.has_value());
  auto added = (*tls)->RequireClientCertificates(ca->ca().cert_pem);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 1);
  EXPECT_FALSE(TlsServerConfig::FromPem(server_cert->cert_pem, client_cert->key_pem).has_value());

  std::promise<std::string> peer;
  ServerOptions options;
  options.tls = *tls;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        EXPECT_TRUE(r.Tls());
        peer.set_value(r.PeerCertificateDer());
        auto st = co_await w.Write("secure");
        (void)st;
      },
      options);

  auto connect = [&](const crypto::testing::IssuedCertificate* cert) {
    TlsClient client(ts.port, ca->ca().cert_pem, cert);
    auto& stream = client.stream;
    boost::system::error_code ec = client.Handshake();
    if (ec) return std::string("handshake: ") + ec.message();
    boost::asio::write(stream, boost::asio::buffer(Get("/")), ec);
    http::response<http::string_body> res;
    beast::flat_buffer buf;
    http::read(stream, buf, res, ec);
    if (ec) return std::string("read: ") + ec.message();
    return res.body();
  };
  EXPECT_EQ(connect(&*client_cert), "secure");
  auto der = peer.get_future().get();
  EXPECT_FALSE(der.empty());
  EXPECT_EQ(der, std::string(client_cert->certificate.der().begin(),
                             client_cert->certificate.der().end()));
  EXPECT_NE(connect(nullptr), "secure");     // no certificate: refused
  EXPECT_NE(connect(&*stranger), "secure");  // certificate from another CA: refused
}

// Over TLS too, a declared body is read whole and ends where the next request begins.
TEST(ServerTest, TlsDeclaredBodyEndsWhereTheNextRequestBegins) {
  auto ca = crypto::testing::TestCa::Create("korvane test ca");
  ASSERT_TRUE(ca) << ca.error().message();
  auto server_cert = ca->IssueServer("localhost", {"127.0.0.1", "localhost"});
  ASSERT_TRUE(server_cert) << server_cert.error().message();
  auto tls = TlsServerConfig::FromPem(server_cert->cert_pem, server_cert->key_pem);
  ASSERT_TRUE(tls) << tls.error().message();
  ServerOptions options;
  options.tls = *tls;
  const std::string payload = PatternedBody(150000);
  TestServer ts(
      [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        auto body = co_await r.ReadBody(1 << 20);
        std::string answer = !body ? body.error().message() : *body == payload ? "whole" : *body;
        if (answer.size() > 64) answer = std::to_string(answer.size()) + " bytes, not the payload";
        co_await w.Write(answer);
      },
      options);
  TlsClient client(ts.port, ca->ca().cert_pem);
  auto& stream = client.stream;
  boost::system::error_code ec = client.Handshake();
  ASSERT_FALSE(ec) << ec.message();
  const std::string requests = fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", payload.size()) +
                               payload + "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nafter";
  boost::asio::write(stream, boost::asio::buffer(requests), ec);
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer buf;
  for (std::string_view want : {"whole", "after"}) {
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.body(), want);
  }
}

// The head-read and idle bounds: a connection that sends nothing, one that stops inside its head
// and one left idle after an answer are closed within their bounds, while a client whose requests
// keep coming stays on one connection far past both bounds (each request moves the deadline).
TEST(ServerTest, HeadReadAndIdleBoundsCloseStalledConnectionsOnly) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.read_header_timeout = 300ms;
  options.idle_timeout = 400ms;
  TestServer ts([](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Write("ok"); },
                options);
  auto closed_within = [](RawClient& c, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    bool eof = c.AtEof();
    auto took = std::chrono::steady_clock::now() - start;
    return eof && took < limit;
  };
  {
    SCOPED_TRACE("silent from the start");
    RawClient c(ts.port);
    EXPECT_TRUE(closed_within(c, 3s));
  }
  {
    SCOPED_TRACE("stops inside the first head");
    RawClient c(ts.port);
    c.Send("GET / HTTP/1.1\r\nHost: te");
    EXPECT_TRUE(closed_within(c, 3s));
  }
  {
    SCOPED_TRACE("idle after an answer, then inside the second head");
    RawClient c(ts.port);
    c.Send(Get("/"));
    EXPECT_EQ(c.Response().result_int(), 200);
    EXPECT_TRUE(closed_within(c, 3s));
    RawClient d(ts.port);
    d.Send(Get("/"));
    EXPECT_EQ(d.Response().result_int(), 200);
    std::this_thread::sleep_for(100ms);
    d.Send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(closed_within(d, 3s));
  }
  {
    SCOPED_TRACE("busy keep-alive client");
    RawClient c(ts.port);
    auto start = std::chrono::steady_clock::now();
    int answered = 0;
    while (std::chrono::steady_clock::now() - start < 1500ms) {
      c.Send(Get("/"));
      ASSERT_EQ(c.Response().result_int(), 200);
      ++answered;
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_GE(answered, 8);
    c.Send(Get("/", "Connection: close\r\n"));
    EXPECT_EQ(c.Response().result_int(), 200);
  }
}

// A body that stops coming, or comes too slowly to be whole in time, closes the connection and
// fails the handler's read with ErrTimeout; a body the handler leaves unread is bound the same
// way while the server discards it. A keep-alive request after a long idle wait gets the same
// short bounds (the idle deadline must not keep them late).
TEST(ServerTest, BodyBoundsCutBodiesThatStopComing) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.read_header_timeout = 5s;
  options.idle_timeout = 30s;
  options.body_stall_timeout = 300ms;
  options.body_timeout = 1s;
  std::mutex mu;
  std::vector<std::string> failures;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        if (r.Path() == "/noread") {
          co_await w.Write("answered");
          co_return;
        }
        auto body = co_await r.ReadBody(1 << 20);
        if (!body) {
          std::lock_guard lock(mu);
          failures.push_back(base::Is(body.error(), ErrTimeout) ? "timeout"
                                                                : body.error().message());
          co_return;
        }
        co_await w.Write("body=" + *body);
      },
      options);
  auto post = [](std::string_view path, int length) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: test\r\nContent-Length: {}\r\n\r\n", path,
                       length);
  };
  auto closed_within = [](RawClient& c, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    bool eof = c.AtEof();
    return eof && std::chrono::steady_clock::now() - start < limit;
  };
  // The handler's read fails once the connection is closed; its record may follow the close.
  auto nth_failure = [&](std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (failures.size() >= n) return failures[n - 1];
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::string("none");
  };
  {
    SCOPED_TRACE("a body that stops after its first bytes");
    RawClient c(ts.port);
    c.Send(post("/", 100) + std::string(10, 'a'));
    EXPECT_TRUE(closed_within(c, 3s));
    EXPECT_EQ(nth_failure(1), "timeout");
  }
  {
    SCOPED_TRACE("a body that trickles a byte every 100 ms");
    RawClient c(ts.port);
    c.Send(post("/", 100));
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    boost::system::error_code ec;
    while (sent < 100 && std::chrono::steady_clock::now() - start < 5s) {
      boost::asio::write(c.Socket(), boost::asio::buffer("b", 1), ec);
      if (ec) break;
      ++sent;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(sent, 50u) << "the whole-body bound did not cut the trickle";
    EXPECT_TRUE(closed_within(c, 3s));
    EXPECT_EQ(nth_failure(2), "timeout");
  }
  {
    SCOPED_TRACE("a second request on a connection idle past the body bounds");
    RawClient c(ts.port);
    c.Send(Get("/"));
    EXPECT_EQ(c.Response().result_int(), 200);
    std::this_thread::sleep_for(1500ms);
    c.Send(post("/", 100) + "x");
    EXPECT_TRUE(closed_within(c, 3s));
  }
  {
    SCOPED_TRACE("an unread body that stops while the server discards it");
    RawClient c(ts.port);
    c.Send(post("/noread", 100) + "y");
    EXPECT_NE(c.ReadUntil("answered").find("answered"), std::string::npos);
    EXPECT_TRUE(closed_within(c, 3s));
  }
  {
    SCOPED_TRACE("a body sent whole in time, and the connection kept");
    RawClient c(ts.port);
    c.Send(post("/", 5) + "hello");
    auto first = c.Response();
    EXPECT_EQ(first.body(), "body=hello");
    std::this_thread::sleep_for(1500ms);
    c.Send(post("/", 3) + "abc");
    EXPECT_EQ(c.Response().body(), "body=abc");
  }
}

// A body that came whole with its head is read from the server's buffer without waiting, and the
// whole-body bound holds for it all the same: read after the bound has passed, it fails with
// ErrTimeout and the connection closes.
TEST(ServerTest, BufferedBodyIsBoundLikeOneStillToCome) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.body_stall_timeout = 10s;
  options.body_timeout = 300ms;
  Gate late;
  std::promise<std::string> outcome;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        if (r.Path() == "/late") co_await late.Wait();
        auto body = co_await r.ReadBody(1 << 20);
        std::string seen = body ? "body=" + *body
                           : base::Is(body.error(), ErrTimeout) ? "timeout"
                                                                 : body.error().message();
        if (r.Path() == "/late") outcome.set_value(seen);
        auto st = co_await w.Write(seen);
        (void)st;
      },
      options);
  const std::string post = "POST {} HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello";
  {
    RawClient c(ts.port);
    c.Send(fmt::format(fmt::runtime(post), "/now"));
    EXPECT_EQ(c.Response().body(), "body=hello");
  }
  RawClient c(ts.port);
  c.Send(fmt::format(fmt::runtime(post), "/late"));
  std::this_thread::sleep_for(600ms);
  late.Open();
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(kHangGuard), std::future_status::ready);
  const std::string seen = got.get();
  EXPECT_EQ(seen, "timeout");
  if (seen == "timeout") EXPECT_TRUE(c.AtEof());  // else it would wait out the idle bound
}

}  // namespace

// A client that half-closes once its request is sent (as `printf ... | nc` does) still reads the
// answer, then sees the connection end at once: the server must not hold it open until the idle
// bound, whether the end arrived while the handler ran or after it.
TEST(ServerTest, HalfClosedClientIsClosedRightAfterItsAnswer) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.idle_timeout = 30s;
  Gate slow;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        if (r.Path() == "/slow") co_await slow.Wait();
        co_await w.Write("ok");
      },
      options);
  for (std::string_view path : {"/", "/slow"}) {
    SCOPED_TRACE(path);
    RawClient c(ts.port);
    c.Send(Get(path));
    c.Socket().shutdown(tcp::socket::shutdown_send);
    if (path == "/slow") {
      std::this_thread::sleep_for(100ms);
      slow.Open();
    }
    EXPECT_EQ(c.Response().result_int(), 200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.AtEof());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// An answer far larger than the socket takes at once arrives whole, as one held write and as
// chunks; a client that stops reading loses its connection to the write bound, and the handler's
// write fails.
TEST(ServerTest, AnswersLargerThanTheSocketTakesAtOnce) {
  using namespace std::chrono_literals;
  std::string payload(16 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  std::promise<bool> stalled_write;
  auto handler = [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/chunked") {
      auto st = co_await w.Flush();
      if (st) st = co_await w.Write(payload);
      if (st) st = co_await w.Write("end");
      co_return;
    }
    if (r.Path() == "/stalled") {
      auto st = co_await w.Flush();
      if (st) st = co_await w.Write(payload);
      stalled_write.set_value(st.has_value());
      co_return;
    }
    auto st = co_await w.Write(payload);
    (void)st;
  };
  // A client that reads goes on past any number of partial writes: its bound is one it never
  // meets, however slowly a loaded machine lets it read 16 MiB. The client that stops reading
  // meets a short one.
  ServerOptions reading_options;
  reading_options.write_timeout = 60s;
  TestServer ts(handler, reading_options);
  ServerOptions stalled_options;
  stalled_options.write_timeout = 500ms;
  TestServer stalled_ts(handler, stalled_options);
  RawClient client(ts.port);
  client.Send(Get("/held"));
  auto held = client.Response();
  EXPECT_EQ(held[http::field::content_length], std::to_string(payload.size()));
  EXPECT_TRUE(held.body() == payload) << held.body().size() << " bytes";
  client.Send(Get("/chunked"));
  auto chunked = client.Response();
  EXPECT_EQ(chunked[http::field::transfer_encoding], "chunked");
  EXPECT_TRUE(chunked.body() == payload + "end") << chunked.body().size() << " bytes";

  // Requests that come while the answer before them still waits for the socket, in one write and
  // in two: the watch read each completes is performed beside that write, and every request
  // after it is still read.
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      client.Send(Get("/held") + Get("/held"));
    } else {
      client.Send(Get("/held"));
      client.Send(Get("/held"));
    }
    for (int j = 0; j < 2; ++j) {
      auto again = client.Response();
      ASSERT_TRUE(again.body() == payload) << i << "/" << j << ": " << again.body().size() << " bytes";
    }
  }

  RawClient stalled(stalled_ts.port);
  stalled.Send(Get("/stalled"));
  auto result = stalled_write.get_future();
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(stalled.AtEof());
}

}  // namespace korvane::net
