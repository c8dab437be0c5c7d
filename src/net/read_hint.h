// read_hint.h: telling the reactor that a plain TCP socket holds nothing more to read, so that the
// next read waits for the poller at once instead of first asking the socket.
//
// Asio's epoll reactor tries every read on the socket before it queues it for the poller, and
// only stops trying at the end of input. Most of a proxy's reads would find nothing: the watch on
// a client while its request is handled, the read of an answer just after the request went out.
// Each such try is a recv(2) that fails with EAGAIN, and a system call costs more here than
// parsing a request's head does.
//
// What keeps it sound: a socket is marked drained only at a moment when it is known to hold
// nothing, neither bytes nor the peer's close: right after a read of ours failed with EAGAIN, or in
// the completion of a read that took less than it asked for, which the poller itself performed on
// this thread with no other operation of the socket's between, for an event that did not tell of
// the peer's close (the socket is registered for EPOLLRDHUP for that: the close is a state a
// short read leaves pending, not bytes it takes). The registration is edge-triggered, so every
// byte or close that arrives after that moment raises a new event, and the reactor takes the mark
// back when it sees one; a read queued while the mark holds is therefore woken for whatever comes.
// Only an io_context run by one thread gives "performed and completed with nothing between"; the
// callers check that. They make every call but WatchPeerClose on that thread, the only one that
// then touches the reactor's state of the socket, so those calls take no lock.
#ifndef KORVANE_NET_READ_HINT_H_
#define KORVANE_NET_READ_HINT_H_

#include <boost/asio/ip/tcp.hpp>

namespace korvane::net::detail {

// WatchPeerClose registers `socket` with the poller for the peer's close as well (EPOLLRDHUP), so
// that MarkDrainedAfterShortRead can tell a short read that left a close pending. False when it
// could not; MarkDrainedAfterShortRead then marks nothing. Safe from any thread.
bool WatchPeerClose(boost::asio::ip::tcp::socket& socket);

// ReadGoesToPoller tells whether a read started on `socket` now waits for the poller without
// asking the socket first: the socket is marked drained and no event has come since.
bool ReadGoesToPoller(boost::asio::ip::tcp::socket& socket);

// ReadQueued tells whether a read is queued for the poller on `socket`: right after starting
// one, that it did not complete at once.
bool ReadQueued(boost::asio::ip::tcp::socket& socket);

// WriteQueued tells whether a write is queued for the poller on `socket`.
bool WriteQueued(boost::asio::ip::tcp::socket& socket);

// MarkDrained marks `socket` drained. Call it only right after a read of ours on the socket failed
// with EAGAIN, on the thread that runs the socket's single-threaded context.
void MarkDrained(boost::asio::ip::tcp::socket& socket);

// MarkDrainedAfterShortRead marks `socket` drained unless the event being handled told of the
// peer's close, an error or a hang-up, or the socket is not watched for the peer's close. Call it
// only from the completion of a short read that the poller performed, on the thread that runs the
// socket's single-threaded context, when no write was queued on the socket meanwhile (see above).
void MarkDrainedAfterShortRead(boost::asio::ip::tcp::socket& socket);

}  // namespace korvane::net::detail

#endif  // KORVANE_NET_READ_HINT_H_
