// strand.h: the strands the server's connections and the client's connections run on.
#ifndef KORVANE_NET_STRAND_H_
#define KORVANE_NET_STRAND_H_

#include <boost/asio/any_io_executor.hpp>

namespace korvane::net {

// NewStrand is an executor that runs handlers over `ex` one at a time: `ex` itself when one thread
// runs its context (an Executor's context; see SingleThreaded), else a new strand over it. Over the
// io_context's own executor the strand fits in any_io_executor's small buffer, so the executor
// copies every operation makes neither allocate nor count references (a strand over an
// any_io_executor does not fit).
boost::asio::any_io_executor NewStrand(const boost::asio::any_io_executor& ex);

// SameExecutor tells whether `a` and `b` run on contexts of one and the same Executor (each then
// run by one thread), so that what lives on either lives as long as the other.
bool SameExecutor(const boost::asio::any_io_executor& a, const boost::asio::any_io_executor& b);

}  // namespace korvane::net

#endif  // KORVANE_NET_STRAND_H_
