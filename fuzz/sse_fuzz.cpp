// Reads arbitrary bytes as a server-sent-events body handed over in pieces (the first byte picks
// the piece size). Frames come out in order, each frame's raw bytes are exactly the bytes it
// consumed, and the frames together with what was left at the end are the whole body; no frame is
// read past a failure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "check.h"
#include "quellor/sse.h"

namespace {

using namespace korvane;
namespace asio = boost::asio;

asio::awaitable<void> ReadAll(std::string body, std::size_t piece, bool* done) {
  std::size_t offset = 0;
  quellor::sseReader reader([&]() -> asio::awaitable<base::Result<std::optional<std::string>>> {
    if (offset >= body.size()) co_return std::optional<std::string>();
    std::string next = body.substr(offset, piece);
    offset += next.size();
    co_return std::optional<std::string>(std::move(next));
  });
  std::string seen;
  for (;;) {
    quellor::sseRead read = co_await reader.readSSEFrame();
    seen += read.frame.raw;
    if (read.outcome == quellor::sseOutcome::ok) {
      CHECK(!read.frame.raw.empty());
      continue;
    }
    if (read.outcome == quellor::sseOutcome::end || read.outcome == quellor::sseOutcome::cutShort) {
      CHECK(seen == body);
    } else {
      CHECK(body.starts_with(seen));
    }
    break;
  }
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, ReadAll(std::move(body), piece, &done), asio::detached);
  io.run();
  CHECK(done);
  return 0;
}
