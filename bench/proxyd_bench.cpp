// proxyd_bench: a 64 MiB download through a CONNECT tunnel of the forward proxy next to the same
// download straight from the upstream, in the same run, alternated round by round so both see the
// same machine. The figure that matters is the ratio (through the tunnel / direct); the target is
// at least 0.8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "net/executor.h"
#include "net/server.h"
#include "proxyd/proxyd.h"

namespace {

using namespace korvane;
constexpr std::size_t kDownload = 64u << 20;

class AllowAll final : public proxyd::Decider {
 public:
  proxyd::Decision AuthorizeConnection(const net::Cancellation&, const proxyd::Request&) override {
    return proxyd::Decision{true, "", ""};
  }
};

// Source accepts connections and sends kDownload bytes on each, then closes.
class Source {
 public:
  Source() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 16);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> chunk(1 << 16, 'x');
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::size_t left = kDownload;
        while (left > 0) {
          ssize_t n = send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= static_cast<std::size_t>(n);
        }
        close(c);
      }
    });
  }
  ~Source() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  unsigned short port = 0;

 private:
  int fd_;
  std::thread thread_;
};

int Dial(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Drain reads until the end of input and returns the byte count (`skip` head bytes excluded).
std::size_t Drain(int fd, std::size_t skip) {
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  while (true) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  close(fd);
  return total - std::min(total, skip);
}

std::size_t Direct(unsigned short source) { return Drain(Dial(source), 0); }

std::size_t Tunnelled(unsigned short proxy, unsigned short source) {
  int fd = Dial(proxy);
  const std::string target = "127.0.0.1:" + std::to_string(source);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                          "\r\nProxy-Authorization: Basic " +
                          base::kBase64Std.EncodeToString("s:c") + "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return Drain(fd, 39);  // "HTTP/1.1 200 Connection Established\r\n\r\n"
}

struct World {
  World() : executor(0) {
    executor.Start();
    proxyd::Config cfg;
    cfg.Decider = std::make_shared<AllowAll>();
    cfg.Auth = std::make_shared<proxyd::AuthenticatorFunc>(
        [](std::string, std::string) -> boost::asio::awaitable<proxyd::AuthResult> {
          co_return proxyd::AuthResult{"bench", "s", true};
        });
    proxy = *proxyd::Server::New(cfg);
    server = std::make_unique<net::Server>(executor.Get(), proxy->Handler(), proxy->ServerOptions());
    auto addr = server->Listen("127.0.0.1:0");
    proxy_port = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }
  ~World() {
    server->CloseAndWait(std::chrono::seconds(10));
    server.reset();
    executor.Stop();
    executor.Join();
  }
  Source source;
  net::Executor executor;
  std::shared_ptr<proxyd::Server> proxy;
  std::unique_ptr<net::Server> server;
  unsigned short proxy_port = 0;
};

World& TheWorld() {
  static World w;
  return w;
}

// Each iteration is one round: the direct download, then the tunnelled one. The counters give
// each side's throughput over all rounds and their ratio.
void BM_TunnelVsDirect64MiB(benchmark::State& state) {
  World& w = TheWorld();
  double direct_s = 0, tunnel_s = 0;
  std::size_t direct_bytes = 0, tunnel_bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    direct_bytes += Direct(w.source.port);
    auto t1 = std::chrono::steady_clock::now();
    tunnel_bytes += Tunnelled(w.proxy_port, w.source.port);
    auto t2 = std::chrono::steady_clock::now();
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    tunnel_s += std::chrono::duration<double>(t2 - t1).count();
  }
  if (direct_bytes != tunnel_bytes || direct_bytes != kDownload * state.iterations()) {
    state.SkipWithError("a download came up short");
    return;
  }
  const double direct_mibs = static_cast<double>(direct_bytes) / (1 << 20) / direct_s;
  const double tunnel_mibs = static_cast<double>(tunnel_bytes) / (1 << 20) / tunnel_s;
  state.counters["direct_MiB/s"] = direct_mibs;
  state.counters["tunnel_MiB/s"] = tunnel_mibs;
  state.counters["tunnel/direct"] = tunnel_mibs / direct_mibs;
}
BENCHMARK(BM_TunnelVsDirect64MiB)->Iterations(8)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
