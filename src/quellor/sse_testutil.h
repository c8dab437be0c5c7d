// sse_testutil.h: helpers of the stream tests and the stream benchmark: a stream sink that keeps
// what a gate wrote, byte sources over fixed bytes, and a runner for one coroutine.
#ifndef KORVANE_QUELLOR_SSE_TESTUTIL_H_
#define KORVANE_QUELLOR_SSE_TESTUTIL_H_

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "events/event.h"
#include "quellor/reply.h"
#include "quellor/sse.h"

namespace korvane::quellor::testutil {

// memorySink keeps every write of a gate, the block reply or the empty answer, and an abort.
class memorySink final : public streamSink {
 public:
  boost::asio::awaitable<void> Send(int s, std::string_view bytes) override {
    if (status == 0) status = s;
    writes.emplace_back(bytes);
    co_return;
  }
  boost::asio::awaitable<void> Block(const Quellor&, int s, const events::Event& event) override {
    status = s;
    blocked = event;
    block = blockObject(event, "");
    co_return;
  }
  void Empty(int s) override {
    status = s;
    empty = true;
  }
  void Abort() override { aborted = true; }

  // Body is what the agent got: the writes in order, or the block reply.
  std::string Body() const {
    if (blocked) return block;
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
  }

  int status = 0;
  std::vector<std::string> writes;
  std::optional<events::Event> blocked;
  std::string block;
  bool empty = false;
  bool aborted = false;
};

// PiecesOf hands out `bytes` in pieces of `piece` bytes (all at once for 0), then the end of the
// body, or `failure` when given.
inline sseSource PiecesOf(std::string bytes, std::size_t piece = 0,
                          std::optional<base::Error> failure = std::nullopt) {
  struct State {
    std::string bytes;
    std::size_t at = 0;
    std::size_t piece;
    std::optional<base::Error> failure;
  };
  auto st = std::make_shared<State>(State{std::move(bytes), 0, piece, std::move(failure)});
  return [st]() -> boost::asio::awaitable<base::Result<std::optional<std::string>>> {
    if (st->at >= st->bytes.size()) {
      if (st->failure) co_return base::Fail(*st->failure);
      co_return std::optional<std::string>();
    }
    std::size_t n = st->piece == 0 ? st->bytes.size() - st->at
                                   : std::min(st->piece, st->bytes.size() - st->at);
    std::string out = st->bytes.substr(st->at, n);
    st->at += n;
    co_return std::optional<std::string>(std::move(out));
  };
}

// RunCoroutine runs the coroutine `make()` returns on an io_context of its own until it ends;
// an exception it throws is rethrown here.
template <typename Make>
void RunCoroutine(Make make) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, make(), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvane::quellor::testutil

#endif  // KORVANE_QUELLOR_SSE_TESTUTIL_H_
