// mcp_testutil.h: a raw HTTP/1.1 exchange for the MCP gate and batch tests, read to the end of a
// connection the server closes after its answer (streams and 204 answers have no length to wait for).
#ifndef KORVANE_QUELLOR_MCP_TESTUTIL_H_
#define KORVANE_QUELLOR_MCP_TESTUTIL_H_

#include <array>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace korvane::quellor::testutil {

// ExchangeToClose sends `method` `path` with "Connection: close" (and `body` when not empty) to
// 127.0.0.1:`port` and returns every byte of the answer.
inline std::string ExchangeToClose(unsigned short port, const std::string& method,
                                   const std::string& path, const std::string& body = "") {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
  }
  request += "\r\n" + body;
  asio::write(socket, asio::buffer(request));
  std::string raw;
  std::array<char, 65536> buf;
  boost::system::error_code ec;
  while (!ec) raw.append(buf.data(), socket.read_some(asio::buffer(buf), ec));
  return raw;
}

}  // namespace korvane::quellor::testutil

#endif  // KORVANE_QUELLOR_MCP_TESTUTIL_H_
