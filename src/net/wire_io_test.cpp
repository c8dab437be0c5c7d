#include "net/wire_io.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <gtest/gtest.h>

namespace korvane::net {
namespace {

using tcp = boost::asio::ip::tcp;
using Pieces = std::array<boost::asio::const_buffer, 3>;

// Whatever the socket takes at once, copied flat or gathered, is the message's next bytes: a
// writer that goes on from where WriteNow stopped, as the server and the client do, delivers the
// message whole and in order. The peer's small buffers make the socket take a part at a time.
TEST(WireIoTest, WriteNowSendsTheMessageInOrderWhateverTheSocketTakes) {
  for (std::size_t total : {std::size_t{100}, detail::kFlatWrite, detail::kFlatWrite + 1, 4 * detail::kFlatWrite}) {
    SCOPED_TRACE(total);
    boost::asio::io_context io{1};
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io), b(io);
    a.open(tcp::v4());
    a.set_option(boost::asio::socket_base::send_buffer_size(4096));
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    b.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    a.non_blocking(true);
    b.non_blocking(true);

    std::string message(total, '\0');
    for (std::size_t i = 0; i < total; ++i) message[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const std::size_t head = total / 3;
    // A head, an empty piece and the body, as a message without a second part is written.
    const Pieces pieces{boost::asio::buffer(message.data(), head), boost::asio::const_buffer(),
                        boost::asio::buffer(message.data() + head, total - head)};

    std::string got;
    std::size_t sent = 0;
    // The peer's small window opens again on the kernel's timers, so the rounds are bounded in
    // time, not in number.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < total && std::chrono::steady_clock::now() < until) {
      boost::beast::buffers_suffix<Pieces> rest(pieces);
      rest.consume(sent);
      boost::system::error_code ec;
      sent += detail::WriteNow(a, rest, ec);
      ASSERT_FALSE(ec) << ec.message();
      char buf[8192];
      const std::size_t n = b.read_some(boost::asio::buffer(buf), ec);
      if (!ec) got.append(buf, n);
      if (ec == boost::asio::error::would_block) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(sent, total);
    while (got.size() < total && std::chrono::steady_clock::now() < until) {
      char buf[8192];
      boost::system::error_code ec;
      const std::size_t n = b.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::would_block) continue;
      ASSERT_FALSE(ec) << ec.message();
      got.append(buf, n);
    }
    EXPECT_EQ(got, message);
  }
}

}  // namespace
}  // namespace korvane::net
