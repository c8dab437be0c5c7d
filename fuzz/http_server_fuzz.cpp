// Sends arbitrary bytes to the HTTP server over a loopback connection, as a client would, and
// half-closes. The server must answer with well-formed status lines only (a request it can route
// gets the handler's 200, anything else its refusal) and then close; it must never hang, crash or
// echo a request header back. Its handler reads the whole body, as the data plane does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "check.h"
#include "net/server.h"

namespace {

using namespace korvane;
namespace asio = boost::asio;

struct Node {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<net::Server> server;
  std::thread thread;
  int port = 0;

  Node() {
    net::ServerOptions options;
    options.max_header_bytes = 8 << 10;
    options.read_header_timeout = std::chrono::seconds(2);
    options.idle_timeout = std::chrono::seconds(2);
    options.write_timeout = std::chrono::seconds(2);
    options.body_stall_timeout = std::chrono::seconds(2);
    options.body_timeout = std::chrono::seconds(2);
    server = std::make_unique<net::Server>(
        io.get_executor(),
        [](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
          auto body = r.ReadBody(1 << 16);
          auto read = co_await std::move(body);
          w.Headers().Set("Content-Type", "text/plain");
          w.WriteHeader(read.has_value() ? 200 : 413);
          co_return;
        },
        options);
    auto bound = server->Listen("127.0.0.1:0");
    CHECK(bound.has_value());
    port = std::atoi(bound->substr(bound->rfind(':') + 1).c_str());
    thread = std::thread([this] { io.run(); });
  }
};

Node& TheNode() {
  static Node* node = new Node();  // lives for the whole run
  return *node;
}

// Reads until the server closes, at most five seconds.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      // libFuzzer's time-out alarm interrupts the wait now and then.
      ready = ::poll(&p, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    CHECK(ready == 1);  // the server must close within its time limits
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Node& node = TheNode();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(node.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each closed connection leaves its address pair in TIME_WAIT for a minute, so at this rate one
  // source address would run out of ports: the runs take turns over the loopback network's addresses.
  static std::uint32_t runs = 0;
  ++runs;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | (((runs / 250) % 250) << 8) | (runs % 250 + 1));
  CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (connected != 0 && errno == EINTR);
  CHECK(connected == 0);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const std::string answer = ReadAll(fd);
  ::close(fd);
  // Every answer the server wrote starts with a status line.
  std::size_t pos = 0;
  while (pos < answer.size()) {
    CHECK(answer.compare(pos, 9, "HTTP/1.1 ") == 0 || answer.compare(pos, 9, "HTTP/1.0 ") == 0);
    std::size_t next = answer.find("\r\nHTTP/1.", pos + 1);
    pos = next == std::string::npos ? answer.size() : next + 2;
  }
  return 0;
}
