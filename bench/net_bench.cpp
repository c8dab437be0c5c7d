// HTTP server throughput: a hello-world route served by net::Server (router, request and response
// writer included) against a minimal Beast coroutine loop, both loaded by wrk on loopback in the
// same run. Prints requests/s and p99 latency of each and the ratio ours/minimal.
//
//   net_bench [seconds=10] [connections=64] [wrk_threads=4] [server_threads=4] [only=both]
//
// `only` ("ours" or "minimal") loads one server alone, for profiling it; the ratio then is not
// computed and the exit status is 0.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "net/executor.h"
#include "net/router.h"
#include "net/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Both servers answer with these same 13 bytes and the same content type, so the ratio compares
// the serving code and not the payload.
constexpr std::string_view kHello = "Hello, World!";

// The baseline: the smallest keep-alive Beast server written with coroutines.
asio::awaitable<void> MinimalSession(beast::tcp_stream stream) {
  // Lives across requests because a read may take in bytes beyond the current message; those stay
  // here for the next async_read, and a buffer made anew per request would lose them.
  beast::flat_buffer buffer;
  while (true) {
    // A fresh message for each pass, so no header or body of the previous request is carried into
    // the next parse.
    http::request<http::string_body> req;
    // as_tuple hands the error back as a value instead of throwing, so a client that closes its
    // connection simply ends the loop.
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = kHello;
    // Sets Content-Length from the body, so it must follow the body assignment. Without a length
    // the client could not tell where a keep-alive response ends.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Accepts until an error, which is also how closing the acceptor in main ends it. The acceptor is
// borrowed by reference and must outlive this coroutine.
asio::awaitable<void> MinimalAccept(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Turns off Nagle's algorithm, so a small response is not held back waiting for an
    // acknowledgement.
    socket.set_option(tcp::no_delay(true));
    // The session takes ownership of the socket and runs detached, so the loop goes straight back
    // to accepting. Each session has one operation pending at a time and therefore needs no
    // strand.
    asio::co_spawn(acceptor.get_executor(), MinimalSession(beast::tcp_stream(std::move(socket))),
                   asio::detached);
  }
}

struct WrkResult {
  double rps = 0;
  // Kept as text with wrk's own unit, such as 1.85ms, because it is printed and not computed with.
  std::string p99 = "?";
};

// Runs wrk as a child process, blocks until it exits and picks two figures out of its report. A
// failed run leaves the defaults, rps 0 and p99 "?".
WrkResult RunWrk(const std::string& url, int seconds, int connections, int threads) {
  // 2>&1 folds wrk's error output into the pipe, so the text printed on failure includes the
  // reason, for example that the shell found no wrk.
  std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency {} 2>&1", threads, connections,
                                seconds, url);
  std::FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  if (pipe != nullptr) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
  }
  WrkResult r;
  std::smatch m;
  // A report line "Requests/sec:  81234.56" gives rps 81234.56. The match points into out, which
  // therefore has to stay unchanged while m is read.
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+\w+))"))) r.p99 = m[1];
  if (r.rps == 0) std::fprintf(stderr, "wrk output:\n%s\n", out.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  int wrk_threads = argc > 3 ? std::atoi(argv[3]) : 4;
  unsigned server_threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 4;
  std::string only = argc > 5 ? argv[5] : "both";
  if (only != "both" && only != "ours" && only != "minimal") {
    std::fprintf(stderr,
                 "usage: net_bench [seconds] [connections] [wrk_threads] [server_threads] "
                 "[ours|minimal|both]\n");
    return 1;
  }

  korvane::net::Executor ours_exec(server_threads);
  korvane::net::Router router;
  auto added = router.Handle("GET", "/hello",
                             [](korvane::net::Request&, korvane::net::ResponseWriter& w)
                                 -> asio::awaitable<void> {
                               w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
                               auto st = co_await w.Write(kHello);
                               (void)st;
                             });
  if (!added) return 1;
  korvane::net::Server server(ours_exec.Get(), router.AsHandler());
  // Port 0 lets the system pick a free port, so the URL for wrk is built from the address Listen
  // returns.
  auto ours_addr = server.Listen("127.0.0.1:0");
  if (!ours_addr) {
    std::fprintf(stderr, "%s\n", ours_addr.error().message().c_str());
    return 1;
  }
  ours_exec.Start();

  korvane::net::Executor minimal_exec(server_threads);
  tcp::acceptor acceptor(minimal_exec.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(minimal_exec.Context(), MinimalAccept(acceptor), asio::detached);
  minimal_exec.Start();
  std::string minimal_addr = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());

  std::printf("wrk: %d s, %d connections, %d threads; servers: %u I/O threads each\n", seconds,
              connections, wrk_threads, server_threads);
  WrkResult ours, minimal;
  // The two loads run one after the other, so the servers do not compete for the processor while
  // being measured. A skipped server keeps its zero result.
  if (only != "minimal") ours = RunWrk("http://" + *ours_addr + "/hello", seconds, connections, wrk_threads);
  if (only != "ours") minimal = RunWrk("http://" + minimal_addr + "/hello", seconds, connections, wrk_threads);
  std::printf("%-22s %12.0f req/s   p99 %s\n", "net::Server", ours.rps, ours.p99.c_str());
  std::printf("%-22s %12.0f req/s   p99 %s\n", "minimal Beast loop", minimal.rps, minimal.p99.c_str());
  // Guards the division: if minimal was not loaded or its run failed, the ratio is 0, which in a
  // "both" run counts as below the floor.
  double ratio = minimal.rps > 0 ? ours.rps / minimal.rps : 0;
  if (only == "both") {
    std::printf("ratio ours/minimal    %12.3f   (%s the 0.8 floor)\n", ratio,
                ratio >= 0.8 ? "meets" : "BELOW");
  }

  server.ShutdownAndWait(std::chrono::seconds(5));
  beast::error_code ec;
  asio::post(minimal_exec.Context(), [&] { acceptor.close(ec); });
  ours_exec.Stop();
  minimal_exec.Stop();
  if (only != "both") return 0;
  // Status 2 means the floor was missed, apart from 1 for bad arguments or a failed setup. For
  // example 80000 against 100000 req/s gives 0.8 and exits 0, while 79000 exits 2.
  return ratio >= 0.8 ? 0 : 2;
}
