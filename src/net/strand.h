// strand.h: the strands the server's connections and the client's connections run on.
#ifndef KORVANE_NET_STRAND_H_
#define KORVANE_NET_STRAND_H_

#include <boost/asio/any_io_executor.hpp>

namespace korvane::net {

// NewStrand is a new strand over `ex`. Over the io_context's own executor the strand fits in
// any_io_executor's small buffer, so the executor copies every operation makes neither allocate
// nor count references (a strand over an any_io_executor does not fit).
boost::asio::any_io_executor NewStrand(const boost::asio::any_io_executor& ex);

}  // namespace korvane::net

#endif  // KORVANE_NET_STRAND_H_
