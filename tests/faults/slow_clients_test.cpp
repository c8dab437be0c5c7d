// Slow clients on each of the node's listeners (data plane, admin server, forward proxy): one that
// sends its request head a byte a second is cut at the head-read bound, one whose request body
// stops coming (or trickles a byte a second) is cut at the body bounds, one that never reads its
// answers holds no more than its own connection (on the proxy only until the write deadline
// frees its slot), and other clients are served all the while. Event streams and tunnels, which
// carry no request body, outlive the body bounds.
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

// What the node configures and does not let be changed: the head-read bound of every listener,
// the bounds on a request body (no progress, not whole since its head) and the proxy's bound on
// each write toward a client.
constexpr auto kHeadReadBound = 10s;
constexpr auto kBodyStallBound = 10s;
constexpr auto kBodyBound = 60s;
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

// Sends `head` (which declares a body far longer than what follows), then the body a byte a
// second, or, when `stall`, one byte and then nothing, until the peer ends the connection.
struct BodyCut {
  Clock::duration after{};  // from the end of the head to the end of the connection
  std::size_t sent = 0;     // body bytes the peer took
  bool ended = false;       // the peer ended the connection within the wait
};
BodyCut SlowBody(const std::string& address, const std::string& head, bool stall,
                 Clock::duration wait) {
  BodyCut cut;
  int fd = DialLoopback(address, true);
  if (fd < 0) return cut;
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return cut;
  }
  const auto start = Clock::now();
  while (Clock::now() - start < wait) {
    if (!stall || cut.sent == 0) {
      if (::send(fd, "b", 1, MSG_NOSIGNAL) != 1) {
        cut.ended = true;
        break;
      }
      ++cut.sent;
    }
    if (Closed(fd, 1s)) {
      cut.ended = true;
      break;
    }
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
  const std::string proxy_auth = ProxyAuthorization("slow-session", token);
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

// EchoUpstream sends back every byte it reads, for a tunnel that must outlive the body bounds.
class EchoUpstream {
 public:
  EchoUpstream()
      : server_([this](int c) {
          char buf[4096];
          while (!server_.stopping()) {
            if (!RawServer::Ready(c, POLLIN)) continue;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0 || !server_.SendAll(c, std::string_view(buf, static_cast<std::size_t>(n)))) {
              break;
            }
          }
          ::close(c);
        }) {}
  std::string address() const { return LoopbackAddress(server_.port()); }

 private:
  RawServer server_;
};

// Reads from `fd` until `want` has arrived or 10 s pass.
std::string ReadUntil(int fd, std::string_view want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(SlowClientsTest, RequestBodiesThatStopComingAreCut) {
  EchoUpstream upstream;
  TempDir home;
  DaemonOptions options;
  std::unique_ptr<Daemon> d = StartProxyNode(home, kPolicy, options);
  ASSERT_TRUE(d);
  const std::string token = d->AgentToken();
  const std::string proxy_auth = ProxyAuthorization("body-session", token);
  const std::string declared = "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";

  struct Listener {
    std::string name;
    std::string address;
    std::string head;  // declares a body of 100000 bytes
  };
  const std::vector<Listener> listeners = {
      {"data plane", d->listen(),
       "POST /mcp/call HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " + token + "\r\n" +
           declared},
      {"admin", d->admin_listen(),
       "POST /api/connection HTTP/1.1\r\nHost: " + d->admin_listen() +
           "\r\nAuthorization: Bearer " + d->OperatorToken() + "\r\n" + declared},
      {"forward proxy", d->proxy_listen(),
       "POST http://" + upstream.address() + "/upload HTTP/1.1\r\nHost: " + upstream.address() +
           "\r\n" + proxy_auth + declared},
  };

  // A tunnel and an event stream opened first, to be used again once every bound has passed.
  std::string tunnel_head;
  int tunnel = OpenTunnel(d->proxy_listen(), upstream.address(),
                          base::kBase64Std.EncodeToString("body-session:" + token), tunnel_head);
  ASSERT_GE(tunnel, 0) << tunnel_head;
  int stream = DialLoopback(d->admin_listen());
  ASSERT_GE(stream, 0);
  const std::string watch = "GET /api/events/stream HTTP/1.1\r\nHost: " + d->admin_listen() +
                            "\r\nAuthorization: Bearer " + d->OperatorToken() + "\r\n\r\n";
  ASSERT_EQ(::send(stream, watch.data(), watch.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(watch.size()));
  ASSERT_NE(ReadUntil(stream, "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);

  // On every listener at once: a body that stalls after one byte, and one that trickles.
  std::vector<BodyCut> stalls(listeners.size());
  std::vector<BodyCut> trickles(listeners.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    clients.emplace_back([&, i] {
      stalls[i] = SlowBody(listeners[i].address, listeners[i].head, true, kBodyStallBound + 30s);
    });
    clients.emplace_back([&, i] {
      trickles[i] = SlowBody(listeners[i].address, listeners[i].head, false, kBodyBound + 30s);
    });
  }
  for (std::thread& t : clients) t.join();
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(listeners[i].name);
    EXPECT_TRUE(stalls[i].ended) << "a stalled body held its connection";
    EXPECT_GE(stalls[i].after, kBodyStallBound - 1s);
    EXPECT_LT(stalls[i].after, kBodyStallBound + 15s);
    EXPECT_TRUE(trickles[i].ended) << "a trickling body held its connection";
    EXPECT_GE(trickles[i].after, kBodyBound - 1s);
    EXPECT_LT(trickles[i].after, kBodyBound + 15s);
    EXPECT_LT(trickles[i].sent, 100000u);
  }

  // The tunnel and the event stream are still there, and the node serves as before.
  EXPECT_FALSE(Closed(stream, 0s)) << "the event stream was cut";
  ASSERT_EQ(::send(tunnel, "still-there", 11, MSG_NOSIGNAL), 11);
  EXPECT_NE(ReadUntil(tunnel, "still-there").find("still-there"), std::string::npos);
  ::close(tunnel);
  ::close(stream);
  base::Result<std::string> health = RawExchange(d->listen(), "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_TRUE(health->starts_with("HTTP/1.1 200")) << *health;
  EXPECT_TRUE(d->process().Running());
  StopCleanly(*d);

  // The data plane's two cut requests failed closed as unreadable bodies, and were recorded.
  std::optional<std::vector<events::Event>> logged = VerifiedAudit(options);
  ASSERT_TRUE(logged);
  int unreadable = 0;
  for (const events::Event& ev : *logged) {
    if (ev.decision_reason != "fail-closed: unable to read request body") continue;
    ++unreadable;
    EXPECT_EQ(ev.decision, "deny");
    EXPECT_TRUE(ev.fail_closed);
  }
  EXPECT_EQ(unreadable, 2);
}

}  // namespace
}  // namespace korvane::e2e
