#include "net/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace korvane::net {

boost::asio::any_io_executor NewStrand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace korvane::net
