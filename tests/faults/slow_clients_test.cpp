// Slow clients on each of the node's listeners (data plane, admin server, forward proxy): one that
// sends its request head a byte a second is cut at the head-read bound, one that never reads its
// answers holds no more than its own connection (on the proxy only until the write deadline
// frees its slot), and other clients are served all the while.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "base/encoding.h"
#include "faults.h"
#include "raw_server.h"

namespace korvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// What the node configures and does not let be changed: the head-read bound of every listener
// and the proxy's bound on each write toward a client.
constexpr auto kHeadReadBound = 10s;
constexpr auto kProxyWriteBound = 120s;

const std::string kPolicy = R"(version: "1.0"
id: faults-slow
name: slow clients
default_decision: allow
rules: []
)";

// Closed reports whether the peer has ended the connection (a FIN or a reset), waiting up to
// `timeout` and without reading what it sent.
bool Closed(int fd, Timeout timeout) {
  pollfd p{fd, POLLRDHUP, 0};
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends `head` one byte a second until the peer ends the connection; gives the time that took and
// what the peer answered.
struct Cut {
  Clock::duration after{};
  std::string answer;
  bool completed = false;  // the whole head went out: the bound did not cut it
};
Cut TrickleHead(const std::string& address, const std::string& head) {
  Cut cut;
  int fd = DialLoopback(address, true);
  if (fd < 0) return cut;
  const auto start = Clock::now();
  std::size_t sent = 0;
  for (; sent < head.size(); ++sent) {
    if (::send(fd, head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    if (Closed(fd, 1s)) break;
  }
  cut.completed = sent == head.size();
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    cut.answer.append(buf, static_cast<std::size_t>(n));
  }
  cut.after = Clock::now() - start;
  ::close(fd);
  return cut;
}

// Writes `request` over and over without reading an answer, until the peer stops taking bytes
// for two seconds; gives the connection (the caller closes it) and how much it took.
int PipelineWithoutReading(const std::string& address, const std::string& request,
                           std::size_t& taken) {
  int fd = DialLoopback(address, true);
  if (fd < 0) return -1;
  taken = 0;
  std::string batch;
  while (batch.size() < 65536) batch += request;
  std::size_t at = 0;
  while (taken < (256u << 20)) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) return fd;  // stalled: the peer has stopped reading
    ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return fd;
    taken += static_cast<std::size_t>(n);
    at = (at + static_cast<std::size_t>(n)) % batch.size();
  }
  return fd;  // the peer kept reading: the caller reports it
}

// BigUpstream answers every request for /big with 256 MiB and every other request with "small".
class BigUpstream {
 public:
  BigUpstream() : server_([this](int fd) { Serve(fd); }) {}
  std::string address() const { return LoopbackAddress(server_.port()); }

 private:
  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !server_.stopping()) {
      if (!RawServer::Ready(c, POLLIN)) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const bool big = head.find(" /big ") != std::string::npos;
    const std::string body = big ? std::string(65536, 'x') : std::string("small");
    std::size_t left = big ? (256u << 20) : body.size();
    if (!server_.SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(left) + "\r\nConnection: close\r\n\r\n")) {
      left = 0;
    }
    while (left > 0 &&
           server_.SendAll(c, std::string_view(body).substr(0, std::min(left, body.size())))) {
      left -= std::min(left, body.size());
    }
    ::close(c);
  }

  RawServer server_;
};

TEST(SlowClientsTest, EachListenerBoundsSlowClientsAndServesOthers) {
  BigUpstream upstream;
  TempDir home;
  DaemonOptions options;
  std::unique_ptr<Daemon> d = StartProxyNode(home, kPolicy, options);
  ASSERT_TRUE(d);
  const std::string token = d->AgentToken();
  const std::string proxy_auth =
      "Proxy-Authorization: Basic " + base::kBase64Std.EncodeToString("slow-session:" + token) +
      "\r\n";
  auto proxied = [&](std::string_view path) {
    return "GET http://" + upstream.address() + std::string(path) + " HTTP/1.1\r\nHost: " +
           upstream.address() + "\r\n" + proxy_auth + "\r\n";
  };

  struct Listener {
    std::string name;
    std::string address;
    std::string request;  // a complete request the listener answers
  };
  const std::vector<Listener> listeners = {
      {"data plane", d->listen(), "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n"},
      // The admin server answers a loopback connection only when its Host names this machine.
      {"admin", d->admin_listen(),
       "GET /healthz HTTP/1.1\r\nHost: " + d->admin_listen() + "\r\n\r\n"},
      {"forward proxy", d->proxy_listen(), proxied("/small")},
  };
  // `request` answered by the listener within a few seconds, as a fresh client.
  auto served = [&](const Listener& l) -> ::testing::AssertionResult {
    const auto start = Clock::now();
    base::Result<std::string> r = RawExchange(l.address, l.request, 30s);
    if (!r) return ::testing::AssertionFailure() << l.name << ": " << r.error().message();
    if (!r->starts_with("HTTP/1.1 200")) {
      return ::testing::AssertionFailure() << l.name << " answered " << r->substr(0, 200);
    }
    if (Clock::now() - start > 10s) {
      return ::testing::AssertionFailure() << l.name << " took over 10 s to answer";
    }
    return ::testing::AssertionSuccess();
  };
  for (const Listener& l : listeners) EXPECT_TRUE(served(l));

  // Clients that never read their answers, one per listener, held open for the whole case.
  std::vector<int> stuck;
  for (const Listener& l : listeners) {
    SCOPED_TRACE(l.name + ": a client that never reads");
    std::size_t taken = 0;
    int fd = PipelineWithoutReading(l.address, l.name == "forward proxy" ? proxied("/big") : l.request,
                                    taken);
    ASSERT_GE(fd, 0);
    EXPECT_LT(taken, 256u << 20) << "the listener kept reading requests it could not answer";
    EXPECT_FALSE(Closed(fd, 0s)) << "the listener dropped the client before any bound";
    stuck.push_back(fd);
    for (const Listener& other : listeners) EXPECT_TRUE(served(other));
  }
  const auto proxy_stuck_at = Clock::now();

  // Slow heads on all three listeners at once, other clients served meanwhile.
  std::vector<Cut> cuts(listeners.size());
  std::vector<std::thread> tricklers;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    tricklers.emplace_back([&, i] {
      std::string head = listeners[i].request;
      head.insert(head.size() - 2, "X-Padding: " + std::string(60, 'p') + "\r\n");
      cuts[i] = TrickleHead(listeners[i].address, head);
    });
  }
  std::this_thread::sleep_for(3s);
  for (const Listener& l : listeners) EXPECT_TRUE(served(l));
  for (std::thread& t : tricklers) t.join();
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(listeners[i].name + ": a head sent a byte a second");
    EXPECT_FALSE(cuts[i].completed) << "the head-read bound did not cut the head";
    EXPECT_GE(cuts[i].after, kHeadReadBound - 1s);
    EXPECT_LT(cuts[i].after, kHeadReadBound + 15s);
    EXPECT_FALSE(cuts[i].answer.starts_with("HTTP/1.1 200")) << cuts[i].answer;
  }

  // The data plane and the admin server set no write bound: their readers hold only their own
  // connections, still open. The proxy's write bound frees the slot and closes the connection.
  EXPECT_FALSE(Closed(stuck[0], 0s));
  EXPECT_FALSE(Closed(stuck[1], 0s));
  {
    SCOPED_TRACE("forward proxy: the write deadline");
    EXPECT_TRUE(Closed(stuck[2], kProxyWriteBound + 60s - (Clock::now() - proxy_stuck_at)))
        << "the proxy kept a client that does not read past its write deadline";
    EXPECT_GE(Clock::now() - proxy_stuck_at, kProxyWriteBound - 20s);
  }
  for (const Listener& l : listeners) EXPECT_TRUE(served(l));
  for (int fd : stuck) ::close(fd);
  EXPECT_TRUE(d->process().Running());
  StopCleanly(*d);

  // Every proxied exchange and data-plane decision is in the verified log.
  std::optional<std::vector<events::Event>> logged = VerifiedAudit(options);
  ASSERT_TRUE(logged);
  int proxy_events = 0;
  for (const events::Event& ev : *logged) {
    if (ev.target.find(upstream.address()) != std::string::npos) ++proxy_events;
  }
  EXPECT_GE(proxy_events, 5);
}

}  // namespace
}  // namespace korvane::e2e
