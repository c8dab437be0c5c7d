// stub_node_testing.h (tests only): a stand-in for the node's data plane on loopback that records
// every request it receives exactly as it arrived and answers with a scripted reply.
#ifndef KORVANE_AGENTHOOK_STUB_NODE_TESTING_H_
#define KORVANE_AGENTHOOK_STUB_NODE_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/executor.h"
#include "net/header.h"
#include "net/server.h"

namespace korvane::agenthook::testing {

struct StubReply {
  int status = 200;
  std::string body;
  // Hold the answer back this long, or until the client goes away.
  std::chrono::milliseconds delay{0};
};

struct StubRequest {
  std::string method;
  std::string target;
  net::Header headers;
  std::string body;
};

class StubNode {
 public:
  StubNode() : executor_(2) {
    executor_.Start();
    server_ = std::make_unique<net::Server>(
        executor_.Get(), [this](net::Request& r, net::ResponseWriter& w) { return Serve(r, w); });
    auto addr = server_->Listen("127.0.0.1:0");
    if (addr) url_ = "http://" + *addr;
  }
  ~StubNode() {
    server_->CloseAndWait(std::chrono::seconds(20));
    server_.reset();
    // A call this server made into another context may still be completing back here.
    executor_.Drain(std::chrono::seconds(20));
  }

  // The base URL ("http://127.0.0.1:PORT"); empty when listening failed.
  const std::string& URL() const { return url_; }

  void SetReply(StubReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::vector<StubRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  boost::asio::awaitable<void> Serve(net::Request& r, net::ResponseWriter& w) {
    auto read = r.ReadBody(16 << 20);
    auto body = co_await std::move(read);
    StubReply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(StubRequest{r.Method(), r.Target(), r.Headers(), body ? *body : "<unreadable>"});
      reply = reply_;
    }
    if (reply.delay.count() > 0) {
      auto wait = r.Cancel().WaitFor(reply.delay);
      co_await std::move(wait);
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    auto write = w.Write(reply.body);
    co_await std::move(write);
  }

  net::Executor executor_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
  mutable std::mutex mu_;
  StubReply reply_;
  std::vector<StubRequest> requests_;
};

// ClosedLoopbackURL is an http URL of a loopback port on which nothing listens.
inline std::string ClosedLoopbackURL() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace korvane::agenthook::testing

#endif  // KORVANE_AGENTHOOK_STUB_NODE_TESTING_H_
