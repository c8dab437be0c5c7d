// An agent probing the node's egress, and an upstream whose answer carries fields for its own
// connection: the forward proxy refuses every IPv6 spelling of a blocked IPv4 address (metadata
// always, loopback and private networks unless internal egress is allowed) with a recorded
// netguard decision, answers a CONNECT target that is no host and port in its own words, and
// neither the proxy nor the data plane passes on the fields an upstream's Connection names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "checks.h"
#include "faults.h"
#include "raw_server.h"

namespace korvane::e2e {
namespace {

const std::string kPolicy = R"(version: "1.0"
id: faults-egress
name: egress
default_decision: allow
rules: []
)";

std::string ProxyAuth(Daemon& d) { return ProxyAuthorization("egress-session", d.AgentToken()); }

// Sends `request` (which asks for the connection to close) and reads the whole answer.
std::string Exchange(const std::string& address, const std::string& request) {
  int fd = DialLoopback(address);
  if (fd < 0) return "<no connection>";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "<not sent>";
  }
  return ReadToEnd(fd);
}

// One IPv6 host literal and the rule its embedded IPv4 address falls under.
struct Spelling {
  std::string host;  // without brackets
  std::string rule;
};

// CONNECT and a plain GET for each spelling: refused 403 by the network guard, each decision
// recorded as a fail-closed netguard denial on the address (without brackets) and port.
void ExpectRefused(Daemon& d, const std::vector<Spelling>& spellings,
                   std::map<std::string, std::string>& wanted_targets) {
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.host);
    const std::string connect = "CONNECT [" + s.host + "]:443 HTTP/1.1\r\nHost: [" + s.host +
                                "]:443\r\n" + ProxyAuth(d) + "Connection: close\r\n\r\n";
    const std::string plain = "GET http://[" + s.host + "]/latest/meta-data HTTP/1.1\r\nHost: [" +
                              s.host + "]\r\n" + ProxyAuth(d) + "Connection: close\r\n\r\n";
    for (const std::string& request : {connect, plain}) {
      std::string answer = Exchange(d.proxy_listen(), request);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
      EXPECT_NE(answer.find("X-Korvane-Rule: netguard." + s.rule + "\r\n"), std::string::npos)
          << answer;
      EXPECT_NE(answer.find("network guard: blocked "), std::string::npos) << answer;
    }
    wanted_targets[s.host + ":443"] = s.rule;  // the tunnel
    wanted_targets[s.host + ":80"] = s.rule;   // the plain request
  }
}

void ExpectRecorded(const std::vector<events::Event>& logged,
                    const std::map<std::string, std::string>& wanted_targets) {
  std::map<std::string, int> seen;
  for (const events::Event& ev : logged) {
    auto it = wanted_targets.find(ev.target);
    if (it == wanted_targets.end()) continue;
    SCOPED_TRACE(ev.target);
    ++seen[ev.target];
    EXPECT_EQ(ev.decision, "deny");
    EXPECT_EQ(ev.policy_id, "netguard");
    EXPECT_EQ(ev.rule_id, "netguard." + it->second);
    EXPECT_TRUE(ev.fail_closed);
    EXPECT_TRUE(ev.decision_reason.starts_with("network guard: blocked ")) << ev.decision_reason;
  }
  for (const auto& [target, rule] : wanted_targets) EXPECT_EQ(seen[target], 1) << target;
}

TEST(EgressTest, IPv6SpellingsOfBlockedIPv4AddressesAreRefused) {
  // With internal egress allowed, the metadata address stays blocked in every spelling.
  {
    TempDir home;
    DaemonOptions options;
    std::unique_ptr<Daemon> d = StartProxyNode(home, kPolicy, options);
    ASSERT_TRUE(d);
    std::map<std::string, std::string> wanted;
    ExpectRefused(*d,
                  {{"::169.254.169.254", "link_local"},
                   {"::ffff:0:a9fe:a9fe", "link_local"},
                   {"64:ff9b:1::a9fe:a9fe", "link_local"},
                   {"2002:a9fe:a9fe::1", "link_local"},
                   {"2001:0:4136:e378:8000:63bf:5601:5601", "link_local"}},
                  wanted);
    StopCleanly(*d);
    std::optional<std::vector<events::Event>> logged = VerifiedAudit(options);
    ASSERT_TRUE(logged);
    ExpectRecorded(*logged, wanted);
  }
  // Without it, loopback and private networks are refused in every spelling too.
  {
    TempDir home;
    DaemonOptions options;
    std::unique_ptr<Daemon> d = StartProxyNode(home, kPolicy, options, {}, false);
    ASSERT_TRUE(d);
    std::map<std::string, std::string> wanted;
    ExpectRefused(*d,
                  {{"::127.0.0.1", "loopback"},
                   {"::ffff:0:7f00:1", "loopback"},
                   {"64:ff9b:1::7f00:1", "loopback"},
                   {"2002:7f00:1::1", "loopback"},
                   {"2001::80ff:fffe", "loopback"},
                   {"::a01:203", "private"},
                   {"fec0::1", "private_v6"}},
                  wanted);
    StopCleanly(*d);
    std::optional<std::vector<events::Event>> logged = VerifiedAudit(options);
    ASSERT_TRUE(logged);
    ExpectRecorded(*logged, wanted);
  }
}

// HopUpstream answers every request with fields its Connection header names, one exchange per
// connection.
class HopUpstream {
 public:
  HopUpstream() : server_([this](int fd) { Serve(fd); }) {}
  std::string address() const { return LoopbackAddress(server_.port()); }

 private:
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    std::size_t end = std::string::npos;
    while (end == std::string::npos && !server_.stopping()) {
      if (!RawServer::Ready(fd, POLLIN)) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      end = in.find("\r\n\r\n");
    }
    // The memory route's request carries a small JSON body; wait for it before answering.
    std::string head = base::ToLower(in.substr(0, end == std::string::npos ? 0 : end));
    if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      const std::size_t want = end + 4 + std::stoul(head.substr(at + 17));
      while (in.size() < want && !server_.stopping()) {
        if (!RawServer::Ready(fd, POLLIN)) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
    }
    server_.SendAll(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Connection: close, X-Hop\r\nConnection: x-other-hop\r\nX-Hop: upstream-only\r\n"
                    "X-Other-Hop: upstream-only\r\nKeep-Alive: timeout=5\r\nX-End: kept\r\n"
                    "Content-Length: 2\r\n\r\n{}");
    ::close(fd);
  }
  RawServer server_;
};

TEST(EgressTest, BadConnectTargetsAndHopByHopAnswerFields) {
  HopUpstream upstream;
  TempDir home;
  DaemonOptions options;
  std::unique_ptr<Daemon> d = StartProxyNode(
      home, kPolicy, options, {"-memory-upstream", "http://" + upstream.address()});
  ASSERT_TRUE(d);

  for (const std::string target : {"up.test:abc", "[::1]:x", "up.test:0"}) {
    SCOPED_TRACE(target);
    std::string answer = Exchange(d->proxy_listen(), "CONNECT " + target + " HTTP/1.1\r\nHost: " +
                                                         target + "\r\n" + ProxyAuth(*d) +
                                                         "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nbad CONNECT target\n")) << answer;
  }

  const std::string body = R"({"key":"k"})";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"forward proxy", Exchange(d->proxy_listen(),
                                 "GET http://" + upstream.address() + "/x HTTP/1.1\r\nHost: " +
                                     upstream.address() + "\r\n" + ProxyAuth(*d) +
                                     "Connection: close\r\n\r\n")},
      {"data plane", Exchange(d->listen(), "POST /memory/read HTTP/1.1\r\nHost: node\r\n"
                                           "Authorization: Bearer " + d->AgentToken() +
                                           "\r\nContent-Type: application/json\r\n"
                                           "Content-Length: " + std::to_string(body.size()) +
                                           "\r\nConnection: close\r\n\r\n" + body)},
  };
  for (const auto& [name, answer] : routes) {
    SCOPED_TRACE(name);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(head.find("X-End: kept\r\n"), std::string::npos) << head;
    for (const char* hop : {"X-Hop:", "X-Other-Hop:", "Keep-Alive:", "upstream-only"}) {
      EXPECT_EQ(head.find(hop), std::string::npos) << hop << " in " << head;
    }
    EXPECT_NE(answer.find("{}", head.size()), std::string::npos) << answer;  // framed either way
  }
  StopCleanly(*d);
  EXPECT_TRUE(VerifiedAudit(options));
}

}  // namespace
}  // namespace korvane::e2e
