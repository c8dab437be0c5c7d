#include "net/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "net/executor.h"

namespace korvane::net {

boost::asio::any_io_executor NewStrand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  // One thread runs every handler of such a context: they are in sequence already, and a strand
  // would only add a queue (and its lock) to every operation.
  if (SingleThreaded(ex)) return ex;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace korvane::net
