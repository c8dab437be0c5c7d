#include "net/read_hint.h"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace korvane::net {
namespace {

using tcp = boost::asio::ip::tcp;

// A connected pair of loopback sockets on one single-threaded context; reads are of `b`.
struct Pair {
  Pair() : a(io), b(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    b.non_blocking(true);
  }
  void StartRead() {
    b.async_read_some(boost::asio::buffer(buf), [this](boost::system::error_code ec, std::size_t n) {
      done = true;
      if (!ec) got.assign(buf, n);
    });
  }
  void Send(const std::string& s) { boost::asio::write(a, boost::asio::buffer(s)); }
  // Run runs the context until the read completed, or for a second at most.
  std::string Run() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return done ? got : "<no completion>";
  }
  boost::asio::io_context io{1};
  // Work kept, so that poll() runs the poller as a server's busy context does.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  tcp::socket a, b;
  char buf[64];
  std::string got;
  bool done = false;
};

// Whatever order the mark, the bytes' arrival, the poller's turn and the read come in, the read
// gets the bytes: the mark never hides bytes that came after it.
TEST(ReadHintTest, ReadsAfterTheMarkGetWhatComesInEveryOrder) {
  enum Order { kSendPollRead, kSendRead, kReadThenSend };
  for (Order order : {kSendPollRead, kSendRead, kReadThenSend}) {
    SCOPED_TRACE(static_cast<int>(order));
    Pair p;
    EXPECT_FALSE(detail::ReadGoesToPoller(p.b));
    detail::MarkDrained(p.b);
    EXPECT_TRUE(detail::ReadGoesToPoller(p.b));
    if (order == kReadThenSend) {
      p.StartRead();
      EXPECT_TRUE(detail::ReadQueued(p.b));
      p.Send("late");
      EXPECT_EQ(p.Run(), "late");
      continue;
    }
    p.Send("bytes");
    if (order == kSendPollRead) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.io.restart();
      p.io.poll();  // the poller sees the bytes' event and takes the mark back
      EXPECT_FALSE(detail::ReadGoesToPoller(p.b));
    }
    p.StartRead();
    EXPECT_EQ(p.Run(), "bytes");
  }
}

// A short read the poller performed marks the socket drained only when its event told of no
// close: a close that came with the bytes is still to be read, and the next read must see it.
TEST(ReadHintTest, ShortReadMarksOnlyWithoutAClose) {
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "bytes and close" : "bytes");
    Pair p;
    ASSERT_TRUE(detail::WatchPeerClose(p.b));
    detail::MarkDrained(p.b);  // so that the read below waits for the poller
    bool marked = false;
    p.b.async_read_some(boost::asio::buffer(p.buf), [&](boost::system::error_code ec, std::size_t n) {
      p.done = true;
      if (!ec) p.got.assign(p.buf, n);
      if (!ec && n < sizeof p.buf) detail::MarkDrainedAfterShortRead(p.b);
      marked = detail::ReadGoesToPoller(p.b);
    });
    ASSERT_TRUE(detail::ReadQueued(p.b));
    p.Send("x");
    if (closes) p.a.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both arrive before the poller looks
    EXPECT_EQ(p.Run(), "x");
    EXPECT_EQ(marked, !closes);
    if (closes) {
      boost::system::error_code end;
      p.done = false;
      p.b.async_read_some(boost::asio::buffer(p.buf), [&](boost::system::error_code ec, std::size_t) {
        p.done = true;
        end = ec;
      });
      p.Run();
      EXPECT_TRUE(p.done);
      EXPECT_EQ(end, boost::asio::error::eof);
    }
  }
}

// A closed socket has nothing to mark or ask about.
TEST(ReadHintTest, ClosedSocketIsLeftAlone) {
  Pair p;
  p.b.close();
  detail::MarkDrained(p.b);
  EXPECT_FALSE(detail::ReadGoesToPoller(p.b));
  EXPECT_FALSE(detail::ReadQueued(p.b));
  EXPECT_FALSE(detail::WriteQueued(p.b));
  EXPECT_FALSE(detail::WatchPeerClose(p.b));
  detail::MarkDrainedAfterShortRead(p.b);
}

}  // namespace
}  // namespace korvane::net
