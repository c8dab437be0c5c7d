// proxyd_testutil.h: test support for the forward proxy (header only, for tests): the proxy served
// on a loopback port by the real HTTP server, curl as the client, blocking raw sockets, and a
// scripted raw upstream that shows exactly the bytes on the wire.
#ifndef KORVANE_PROXYD_PROXYD_TESTUTIL_H_
#define KORVANE_PROXYD_PROXYD_TESTUTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "net/executor.h"
#include "net/server.h"
#include "proxyd/proxyd.h"

namespace korvane::proxyd::testing {

using namespace std::chrono_literals;

inline unsigned short PortOf(const std::string& addr) {
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// MapResolver answers names from a table (every name of the tests is on loopback); a name it
// does not know fails as an unknown host.
class MapResolver final : public Resolver {
 public:
  explicit MapResolver(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {}
  asio::awaitable<base::Result<std::vector<net::Addr>>> LookupNetIP(
      const net::Cancellation&, std::string, std::string host,
      std::chrono::steady_clock::duration) override {
    auto it = table_.find(host);
    if (it == table_.end()) co_return base::Fail("lookup " + host + ": no such host");
    std::vector<net::Addr> out;
    for (const auto& a : it->second) out.push_back(*net::ParseAddr(a));
    co_return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

// Serving runs one net::Server on its own executor, listening on 127.0.0.1.
struct Serving {
  Serving(net::Handler handler, net::ServerOptions options) : executor(2) {
    executor.Start();
    server = std::make_unique<net::Server>(executor.Get(), std::move(handler), std::move(options));
    auto addr = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr.has_value()) << (addr ? "" : addr.error().message());
    if (addr) port = PortOf(*addr);
  }
  ~Serving() {
    server->CloseAndWait(10s);
    server.reset();
    // A call this server made into another context may still be completing back here.
    executor.Drain(std::chrono::seconds(20));
  }
  net::Executor executor;
  std::unique_ptr<net::Server> server;
  unsigned short port = 0;
};

// CurlResult is what a curl run gave: its exit status, standard output and standard error.
struct CurlResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// RunCurl runs curl with `args` (each passed as one argument, no shell) and waits for it.
inline CurlResult RunCurl(const std::vector<std::string>& args) {
  CurlResult res;
  char out_path[] = "/tmp/proxyd_curl_outXXXXXX";
  char err_path[] = "/tmp/proxyd_curl_errXXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv;
    std::string curl = "curl";
    argv.push_back(curl.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
  };
  res.out = slurp(out_fd);
  res.err = slurp(err_fd);
  unlink(out_path);
  unlink(err_path);
  return res;
}

// ProxyAuthHeader is the Proxy-Authorization value of Basic credentials.
inline std::string ProxyAuthHeader(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  return "Basic " + base::kBase64Std.EncodeToString(std::string_view(plain));
}

// Raw is a blocking loopback TCP connection with bounded waits.
class Raw {
 public:
  explicit Raw(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  explicit Raw(int fd) : fd_(fd), connected_(true) {}
  ~Raw() { Close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return connected_; }
  int fd() const { return fd_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void CloseWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // ReadSome waits up to `wait` for bytes: >0 read, 0 end of input, -1 error, -2 timed out.
  long ReadSome(std::string& into, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(wait.count()));
    if (r == 0) return -2;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n;
  }
  // ReadUntil reads until `marker` is in what was read (true), the end of input or `limit`.
  bool ReadUntil(std::string& into, std::string_view marker, std::chrono::milliseconds limit = 10000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (into.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (ReadSome(into, left) <= 0) return into.find(marker) != std::string::npos;
    }
    return true;
  }
  // ReadToEnd reads until the end of input (true) or until `limit` passes (false). An error
  // (a reset) counts as the end.
  bool ReadToEnd(std::string& into, std::chrono::milliseconds limit = 10000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      long n = ReadSome(into, left);
      if (n == 0 || n == -1) return true;
      if (n == -2) return false;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// RawUpstream accepts connections on 127.0.0.1 and runs `script` for each on its own thread.
class RawUpstream {
 public:
  explicit RawUpstream(std::function<void(Raw&)> script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listen_fd_, 64);
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        if (stopping_) {
          close(fd);
          return;
        }
        accepted_++;
        workers_.emplace_back([this, fd] {
          Raw conn(fd);
          script_(conn);
        });
      }
    });
  }
  ~RawUpstream() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  unsigned short port = 0;

 private:
  std::function<void(Raw&)> script_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
  bool stopping_ = false;
};

// WaitFor polls `cond` every 10 ms until it holds (true) or `limit` passes (false).
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace korvane::proxyd::testing

#endif  // KORVANE_PROXYD_PROXYD_TESTUTIL_H_
