// read_hint.cpp: the reactor's per-socket read state, reached where Asio keeps it.
#include "net/read_hint.h"

#include <sys/epoll.h>

#include <cstdint>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/version.hpp>

// What follows reads and sets members of Boost 1.81's epoll reactor that have no public face:
// a new Boost must be checked against it before this builds.
static_assert(BOOST_VERSION == 108100, "read_hint.cpp follows Boost 1.81's epoll reactor");
#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "read_hint.cpp needs Asio's epoll reactor"
#endif

namespace korvane::net::detail {

namespace {

namespace adetail = boost::asio::detail;
using tcp = boost::asio::ip::tcp;
using State = adetail::epoll_reactor::descriptor_state;
constexpr int kRead = adetail::epoll_reactor::read_op;
constexpr int kWrite = adetail::epoll_reactor::write_op;
constexpr int kOps = adetail::epoll_reactor::max_ops;

// An explicit instantiation may name a private member; the friend it defines hands the member
// pointer out.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Get(Tag) { return Member; }
};
struct SpeculativeTag {
  using type = bool (State::*)[kOps];
  friend type Get(SpeculativeTag);
};
struct QueueTag {
  using type = adetail::op_queue<adetail::reactor_op> (State::*)[kOps];
  friend type Get(QueueTag);
};
struct MutexTag {
  using type = adetail::conditionally_enabled_mutex State::*;
  friend type Get(MutexTag);
};
struct RegisteredTag {
  using type = std::uint32_t State::*;
  friend type Get(RegisteredTag);
};
struct ReactorTag {
  using type = adetail::epoll_reactor* State::*;
  friend type Get(ReactorTag);
};
struct EpollFdTag {
  using type = int adetail::epoll_reactor::*;
  friend type Get(EpollFdTag);
};
struct EventsTag {
  using type = unsigned int adetail::scheduler_operation::*;
  friend type Get(EventsTag);
};
template struct Expose<SpeculativeTag, &State::try_speculative_>;
template struct Expose<ReactorTag, &State::reactor_>;
template struct Expose<EpollFdTag, &adetail::epoll_reactor::epoll_fd_>;
template struct Expose<EventsTag, &adetail::scheduler_operation::task_result_>;
template struct Expose<QueueTag, &State::op_queue_>;
template struct Expose<MutexTag, &State::mutex_>;
template struct Expose<RegisteredTag, &State::registered_events_>;

// The socket's implementation is a protected member; a pointer to it formed in a derived class
// may be applied to any socket.
struct SocketAccess : tcp::socket {
  static State* Of(tcp::socket& s) { return (s.*(&SocketAccess::impl_)).get_implementation().reactor_data_; }
};

}  // namespace

bool WatchPeerClose(tcp::socket& socket) {
  State* state = SocketAccess::Of(socket);
  if (state == nullptr) return false;
  // Under the state's lock, unlike the calls below: a server calls this as it accepts, on the
  // listener's thread, while the thread of the connection's context may be handling an event of
  // the socket already.
  adetail::conditionally_enabled_mutex::scoped_lock lock(state->*Get(MutexTag{}));
  std::uint32_t& registered = state->*Get(RegisteredTag{});
  if (registered == 0) return false;
  if ((registered & EPOLLRDHUP) != 0) return true;
  // The reactor's own later changes of the registration start from registered_events_, so the
  // flag stays with them.
  epoll_event ev{};
  ev.events = registered | EPOLLRDHUP;
  ev.data.ptr = state;
  if (::epoll_ctl((state->*Get(ReactorTag{}))->*Get(EpollFdTag{}), EPOLL_CTL_MOD, socket.native_handle(), &ev) != 0) {
    return false;
  }
  registered |= EPOLLRDHUP;
  return true;
}

// What follows reads and sets the state without its lock: they run on the one thread that runs the
// socket's context, the only thread that touches the state (its reactor runs there too), so the
// lock could only be uncontended, and it would be taken several times per request.

bool ReadGoesToPoller(tcp::socket& socket) {
  State* state = SocketAccess::Of(socket);
  if (state == nullptr) return false;
  return state->*Get(RegisteredTag{}) != 0 && !(state->*Get(SpeculativeTag{}))[kRead];
}

bool ReadQueued(tcp::socket& socket) {
  State* state = SocketAccess::Of(socket);
  if (state == nullptr) return false;
  return !(state->*Get(QueueTag{}))[kRead].empty();
}

bool WriteQueued(tcp::socket& socket) {
  State* state = SocketAccess::Of(socket);
  if (state == nullptr) return false;
  return !(state->*Get(QueueTag{}))[kWrite].empty();
}

void MarkDrained(tcp::socket& socket) {
  State* state = SocketAccess::Of(socket);
  if (state == nullptr) return;
  // Without a registration the reactor never queues the read, so the mark would make it fail.
  if (state->*Get(RegisteredTag{}) == 0) return;
  (state->*Get(SpeculativeTag{}))[kRead] = false;
}

void MarkDrainedAfterShortRead(tcp::socket& socket) {
  State* state = SocketAccess::Of(socket);
  if (state == nullptr) return;
  const std::uint32_t registered = state->*Get(RegisteredTag{});
  if ((registered & EPOLLRDHUP) == 0) return;
  // The event the poller is handling (the reactor keeps it in the descriptor's operation, which it
  // inherits privately: hence the cast).
  const unsigned int events = ((adetail::scheduler_operation*)state)->*Get(EventsTag{});
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) return;
  (state->*Get(SpeculativeTag{}))[kRead] = false;
}

}  // namespace korvane::net::detail
