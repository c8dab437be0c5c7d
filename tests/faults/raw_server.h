// raw_server.h: a loopback TCP server on raw sockets for peers that misbehave on purpose (an
// upstream that stalls or resets, one that sends more than a client reads): every accepted
// connection is handed to the test's function on a thread of its own.
#ifndef KORVANE_TESTS_FAULTS_RAW_SERVER_H_
#define KORVANE_TESTS_FAULTS_RAW_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::e2e {

// DialLoopback connects to "127.0.0.1:<port>" (blocking); with `small_buffers` its socket buffers
// are 4 KiB, so that a peer whose bytes it does not read fills them quickly. -1 on failure.
inline int DialLoopback(const std::string& address, bool small_buffers = false) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (small_buffers) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ReadToEnd reads `fd` until the peer ends or resets it, or 30 s pass without a byte, then closes
// it; it returns every byte read.
inline std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// OpenTunnel sends a CONNECT for `target` and reads the proxy's answer head; the connection, or
// -1 when it failed or was refused (the answer then in `head`).
inline int OpenTunnel(const std::string& proxy, const std::string& target, const std::string& auth,
                      std::string& head) {
  int fd = DialLoopback(proxy);
  if (fd < 0) return -1;
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                          "\r\nProxy-Authorization: Basic " + auth + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  // Byte by byte up to the blank line: what follows it belongs to the tunnel.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1 || ::read(fd, &c, 1) != 1) break;
    head += c;
  }
  if (!head.starts_with("HTTP/1.1 200 ")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RawServer {
 public:
  // `serve` owns the connection and closes it; it must return soon once `stopping()` is true.
  explicit RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawServer() {
    stop_.store(true);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stop_.load(); }

  // Waits up to 100 ms for `events` on `fd`; false on a time-out.
  static bool Ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 100) == 1;
  }

  // SendAll sends all of `data`, waiting while the peer does not read; false once the peer has
  // gone away or the server stops.
  bool SendAll(int fd, std::string_view data) const {
    while (!data.empty()) {
      if (stopping()) return false;
      if (!Ready(fd, POLLOUT)) continue;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void AcceptLoop() {
    while (!stopping()) {
      if (!Ready(fd_, POLLIN)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.emplace_back([this, c] { serve_(c); });
    }
  }

  std::function<void(int fd)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_FAULTS_RAW_SERVER_H_
