// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// wire_io.h (internal to src/net): what the server and the client share of moving HTTP/1.1 over a
// connection. A message is parsed from the connection's own buffer and the socket is read only
// when the parser wants more, and a non-blocking plain socket is written at once, leaving only
// what it did not take to an asynchronous write.
#ifndef KORVANE_NET_WIRE_IO_H_
#define KORVANE_NET_WIRE_IO_H_

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "base/strings.h"
#include "net/header.h"
#include "net/read_hint.h"

namespace korvane::net::detail {

// FieldName is the name under which a parsed field is kept. Beast has already matched a field it
// knows against its own spelling, without regard to case, and every casing of a token has the
// one canonical form: such a field's name is that of Beast's spelling, from a table, and only an
// unknown field's name is walked.
inline HeaderName FieldName(boost::beast::http::field f, std::string_view sent) {
  using boost::beast::http::field;
  static const auto kNames = [] {
    std::array<std::string, static_cast<std::size_t>(field::xref) + 1> names;
    for (std::size_t i = 1; i < names.size(); ++i) {
      const auto spelled = boost::beast::http::to_string(static_cast<field>(i));
      names[i] = CanonicalHeaderKey(std::string_view(spelled.data(), spelled.size()));
    }
    return names;
  }();
  const auto i = static_cast<std::size_t>(f);
  if (f == field::unknown || i >= kNames.size()) return HeaderName(sent);
  return HeaderName::Canonical(kNames[i]);
}

// AppendField writes the header line "name: value" and its CRLF to `out` in one step (a head is
// laid out once per message, a handful of lines each time). A CR or LF in the value would split
// the header block: it is written as a space.
inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  const std::size_t size = at + name.size() + value.size() + 4;
  // The size is returned as computed here: g++ 12's string may hand the operation a larger one
  // when it has to grow.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* q = p + at;
    std::memcpy(q, name.data(), name.size());
    q += name.size();
    *q++ = ':';
    *q++ = ' ';
    if (!value.empty()) std::memcpy(q, value.data(), value.size());
    for (const char split : {'\r', '\n'}) base::ReplaceByte(q, value.size(), split, ' ');
    q += value.size();
    *q++ = '\r';
    *q++ = '\n';
    return size;
  });
}

// ParseBuffered hands `parser` what `buffer` holds, one parse step as Beast's read_some makes it:
// need_more when the parser wants more bytes.
template <typename Parser>
boost::system::error_code ParseBuffered(boost::beast::flat_buffer& buffer, Parser& parser) {
  if (buffer.size() == 0) return boost::beast::http::error::need_more;
  boost::system::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  return ec;
}

// ReadRoom is how much one read into `buffer` asks for: as much as Beast's reads ask for at once.
inline std::size_t ReadRoom(const boost::beast::flat_buffer& buffer) {
  const std::size_t size = buffer.size();
  return std::min<std::size_t>(std::max<std::size_t>(512, buffer.capacity() - size),
                               std::min<std::size_t>(65536, buffer.max_size() - size));
}

// ReadEnded is a read's outcome for the parser: the end of input ends a message that needs it
// (an error when it is cut short), and is end_of_stream before any byte of one.
template <typename Parser>
boost::system::error_code ReadEnded(boost::system::error_code ec, Parser& parser) {
  if (ec == boost::asio::error::eof) {
    if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
    ec = {};
    parser.put_eof(ec);
  }
  return ec;
}

// ReadMore reads what `stream` has into `buffer` (ReadRoom bytes at most), and returns what
// ReadEnded makes of it.
template <typename Stream, typename Parser>
boost::asio::awaitable<boost::system::error_code> ReadMore(Stream& stream, boost::beast::flat_buffer& buffer,
                                                          Parser& parser) {
  const std::size_t room = ReadRoom(buffer);
  if (room == 0) co_return boost::beast::http::error::buffer_overflow;
  boost::system::error_code ec;
  const std::size_t n = co_await stream.async_read_some(
      buffer.prepare(room), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  buffer.commit(n);
  co_return ReadEnded(ec, parser);
}

// ReadMoreDrained is ReadMore for a plain socket whose reads nothing else overlaps (no write is
// queued on it while it reads), which one thread's context runs and which is watched for the
// peer's close (read_hint.h). Unless the socket is marked drained, it is asked at once; when it
// holds nothing it is marked drained, and so is it after a short read the poller performed, so
// that the next read of an answer waits for the poller without first failing with EAGAIN. Bytes it
// had are handed back after the thread's other handlers have run, as Asio hands back a read that
// completed at once, so that a stream that keeps coming cannot hold the thread.
template <typename Parser>
boost::asio::awaitable<boost::system::error_code> ReadMoreDrained(boost::asio::ip::tcp::socket& socket,
                                                                 boost::beast::flat_buffer& buffer, Parser& parser) {
  const std::size_t room = ReadRoom(buffer);
  if (room == 0) co_return boost::beast::http::error::buffer_overflow;
  boost::system::error_code ec;
  std::size_t n = 0;
  const auto into = buffer.prepare(room);
  bool by_poller = ReadGoesToPoller(socket);
  if (!by_poller) {
    const ssize_t got = ::recv(socket.native_handle(), into.data(), room, MSG_DONTWAIT);
    if (got > 0) {
      // A short read here says nothing of a close that came with the bytes, so it marks nothing.
      n = static_cast<std::size_t>(got);
      co_await boost::asio::post(boost::asio::use_awaitable);
    } else if (got == 0) {
      ec = boost::asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      MarkDrained(socket);
      by_poller = ReadGoesToPoller(socket);
    } else if (errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (n == 0 && !ec) {
    n = co_await socket.async_read_some(into, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The poller performed this read and resumed here at once: the socket is empty if the read
    // took less than it could and the event told of no close.
    if (by_poller && !ec && n > 0 && n < room) MarkDrainedAfterShortRead(socket);
  }
  buffer.commit(n);
  co_return ReadEnded(ec, parser);
}

// WriteNow writes what the non-blocking `socket` takes of `bufs` at once, without waiting: how
// many bytes went out; `ec` is left clear when the socket merely took no more. The asynchronous
// write would make the same system call first, then hand its completion back through the
// scheduler.
//
// A message of a few pieces (a head and its body) that fits kFlatWrite goes out as one buffer:
// copying it costs less than the kernel's walk of a gather write's vector, and the system call
// is the plain send a proxy makes.
inline constexpr std::size_t kFlatWrite = 16 * 1024;

// The thread's buffer for such a message, one for every kind of buffer sequence WriteNow writes
// (a buffer inside the template would be one per kind): the server's answer and the client's
// request then reuse the same cache lines. WriteNow never suspends, so nothing else on the
// thread uses it meanwhile.
inline char* FlatWriteBuffer() {
  thread_local char flat[kFlatWrite];
  return flat;
}

template <typename Buffers>
std::size_t WriteNow(boost::asio::ip::tcp::socket& socket, const Buffers& bufs, boost::system::error_code& ec) {
  const std::size_t total = boost::asio::buffer_size(bufs);
  char* const flat = FlatWriteBuffer();
  const bool flattened = total <= kFlatWrite && std::distance(boost::asio::buffer_sequence_begin(bufs),
                                                              boost::asio::buffer_sequence_end(bufs)) > 1;
  if (flattened) boost::asio::buffer_copy(boost::asio::buffer(flat, kFlatWrite), bufs);
  std::size_t n = 0;
  while (n < total) {
    if (flattened) {
      n += socket.write_some(boost::asio::buffer(flat + n, total - n), ec);
    } else {
      boost::beast::buffers_suffix<Buffers> rest(bufs);
      rest.consume(n);
      n += socket.write_some(rest, ec);
    }
    if (ec) break;
  }
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return n;
}

}  // namespace korvane::net::detail

#endif  // KORVANE_NET_WIRE_IO_H_
