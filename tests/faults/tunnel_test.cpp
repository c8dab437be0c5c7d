// CONNECT tunnels through the running node's forward proxy: a bulk download arrives whole and in
// order, its event names the session and the principal, and a tunnel still open when the node is
// told to stop ends with it (the node stops in an orderly way and the upstream sees the end).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "checks.h"
#include "faults.h"
#include "raw_server.h"

namespace korvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kPolicy = R"(version: "1.0"
id: faults-tunnel
name: tunnels
default_decision: allow
rules: []
)";

constexpr std::size_t kDownload = 48u << 20;
constexpr std::size_t kPiece = 1u << 20;

// Piece is `n` bytes from position `from` of a stream whose every position has a value of its
// own, so that a piece dropped, repeated or moved shows.
std::string Piece(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(((from + i) * 0x9E3779B97F4A7C15ull) >> 56);
  }
  return out;
}

// TunnelUpstream reads one byte of each connection: 'b' asks for the bulk download (then the
// connection closes), 'h' holds the connection until its peer ends it.
class TunnelUpstream {
 public:
  TunnelUpstream() : server_([this](int fd) { Serve(fd); }) {}
  std::string address() const { return LoopbackAddress(server_.port()); }
  bool HeldOneEnded() const { return held_ended_.load(); }

 private:
  void Serve(int c) {
    char what = 0;
    const auto give_up = Clock::now() + 120s;
    while (!server_.stopping() && Clock::now() < give_up) {
      if (!RawServer::Ready(c, POLLIN)) continue;
      if (::read(c, &what, 1) != 1) what = 0;
      break;
    }
    if (what == 'b') {
      for (std::size_t at = 0; at < kDownload; at += kPiece) {
        if (!server_.SendAll(c, Piece(at, kPiece))) break;
      }
    } else if (what == 'h') {
      while (!server_.stopping() && Clock::now() < give_up) {
        if (!RawServer::Ready(c, POLLIN)) continue;
        char buf[256];
        if (::read(c, buf, sizeof buf) <= 0) {
          held_ended_.store(true);
          break;
        }
      }
    }
    ::close(c);
  }

  std::atomic<bool> held_ended_{false};
  RawServer server_;
};

TEST(TunnelTest, BulkDownloadsArriveWholeAndAnOpenTunnelEndsWithTheNode) {
  TunnelUpstream upstream;
  TempDir home;
  DaemonOptions options;
  std::unique_ptr<Daemon> d = StartProxyNode(home, kPolicy, options);
  ASSERT_TRUE(d);
  const std::string auth = base::kBase64Std.EncodeToString("tunnel-session:" + d->AgentToken());

  std::string head;
  int bulk = OpenTunnel(d->proxy_listen(), upstream.address(), auth, head);
  ASSERT_GE(bulk, 0) << head << d->Transcript();
  ASSERT_EQ(::send(bulk, "b", 1, MSG_NOSIGNAL), 1);
  const std::string got = ReadToEnd(bulk);
  ASSERT_EQ(got.size(), kDownload);
  for (std::size_t at = 0; at < kDownload; at += kPiece) {
    ASSERT_TRUE(got.compare(at, kPiece, Piece(at, kPiece)) == 0) << "the bytes differ from " << at;
  }

  // A tunnel left open: the node's orderly stop ends it.
  head.clear();
  int held = OpenTunnel(d->proxy_listen(), upstream.address(), auth, head);
  ASSERT_GE(held, 0) << head << d->Transcript();
  ASSERT_EQ(::send(held, "h", 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(200ms);
  StopCleanly(*d);
  pollfd p{held, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the client's side of the open tunnel did not end";
  char buf[4096];
  EXPECT_LE(::read(held, buf, sizeof buf), 0);
  ::close(held);
  const auto deadline = Clock::now() + 10s;
  while (!upstream.HeldOneEnded() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(upstream.HeldOneEnded()) << "the upstream's side of the open tunnel did not end";

  base::Result<AuditCheck> audit =
      CheckAudit(home.File("events.jsonl"), home.File("korvane-audit.key"));
  ASSERT_TRUE(audit) << audit.error().message();
  EXPECT_TRUE(audit->report.ok) << audit->report.latest_status;
  int tunnels = 0;
  for (const events::Event& ev : audit->events) {
    if (ev.session_id != "tunnel-session") continue;
    ++tunnels;
    EXPECT_FALSE(ev.principal.empty());
    EXPECT_NE(ev.target.find(upstream.address()), std::string::npos) << ev.target;
  }
  EXPECT_EQ(tunnels, 2);
}

}  // namespace
}  // namespace korvane::e2e
