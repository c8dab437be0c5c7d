// gate_testutil.h: test helpers of the reply and gate tests: a recording sink that can be made to
// fail, a captured logger, a data plane with a fixed clock and counted ids, a real net server on
// loopback with a raw client that returns the exact bytes of an answer, and a runner for child
// processes (python3, node).
#ifndef KORVANE_QUELLOR_GATE_TESTUTIL_H_
#define KORVANE_QUELLOR_GATE_TESTUTIL_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "events/event.h"
#include "events/sink.h"
#include "net/executor.h"
#include "net/server.h"
#include "quellor/quellor.h"

namespace korvane::quellor::testutil {

// RecordingSink keeps every event it is given; with `fail` set it refuses them.
class RecordingSink : public events::Sink {
 public:
  base::Status Close() override { return {}; }
  base::Status Emit(const events::Event& e) override {
    std::lock_guard lock(mu_);
    if (fail) return base::Fail(base::Error::Fixed("sink refused"));
    events_.push_back(e);
    return {};
  }
  std::vector<events::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mu_;
  std::vector<events::Event> events_;
};

// CountingRecorder counts what the data plane shows its recorder.
class CountingRecorder : public Recorder {
 public:
  void Record(const events::Event&) override { ++count; }
  std::atomic<int> count{0};
};

struct CapturedLog {
  CapturedLog() {
    logger.SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  base::Logger logger;
  std::mutex mu;
  std::vector<std::string> lines;
};

// The fixed instant of the test clock.
inline base::Time FixedNow() { return base::Time::FromUnix(1700000000, 250000000); }

// A data plane over `sink` with the fixed clock, ids "ev-1", "ev-2", ... (the boot id is "ev-1")
// and the given logger; `tweak` edits the config before New.
inline std::shared_ptr<Quellor> NewTestQ(std::shared_ptr<events::Sink> sink, base::Logger& logger,
                                         const std::function<void(Config&)>& tweak = nullptr) {
  Config cfg;
  cfg.Sink = std::move(sink);
  cfg.Logger = &logger;
  cfg.now = FixedNow;
  auto counter = std::make_shared<std::atomic<int>>(0);
  cfg.newID = [counter] { return "ev-" + std::to_string(++*counter); };
  if (tweak) tweak(cfg);
  return Quellor::New(std::move(cfg));
}

// The value of header `name` in a header block (exact case as the server writes it); empty when
// absent.
inline std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string marker = "\r\n" + name + ": ";
  std::size_t at = head.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// Loopback runs a real net::Server on 127.0.0.1 with its own I/O threads.
class Loopback {
 public:
  explicit Loopback(net::Handler handler) : executor_(2) {
    executor_.Start();
    server_ = std::make_unique<net::Server>(executor_.Get(), std::move(handler));
    auto addr = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr.has_value()) << (addr ? "" : addr.error().message());
    if (addr) port_ = static_cast<unsigned short>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }
  ~Loopback() {
    server_->CloseAndWait(std::chrono::seconds(20));
    server_.reset();
    // A call this server made into another context may still be completing back here.
    executor_.Drain(std::chrono::seconds(20));
  }
  unsigned short port() const { return port_; }

  // Exchange sends one POST of `body` to `path` and returns every byte of the answer (its
  // Content-Length read).
  std::string Exchange(const std::string& path, const std::string& body) const {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: test\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string raw;
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    while (!ec) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      raw.append(buf.data(), n);
      std::size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string length = HeaderValue(raw.substr(0, end + 2), "Content-Length");
      if (!length.empty() && raw.size() >= end + 4 + std::stoul(length)) break;
    }
    return raw;
  }

 private:
  net::Executor executor_;
  std::unique_ptr<net::Server> server_;
  unsigned short port_ = 0;
};

// An answer split into its header block (the Date line removed) and its body.
struct RawAnswer {
  std::string head;
  std::string body;
};
inline RawAnswer SplitAnswer(const std::string& raw) {
  RawAnswer a;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  a.head = raw.substr(0, end + 2);
  if (std::size_t date = a.head.find("\r\nDate: "); date != std::string::npos) {
    a.head.erase(date + 2, a.head.find("\r\n", date + 2) - date);
  }
  a.body = raw.substr(end + 4);
  return a;
}
// A directory of its own under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvane-quellor-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Run runs a shell command line and returns (exit status, standard output and error together).
inline std::pair<int, std::string> Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// SourceDir is the repository root (KORVANE_SOURCE_DIR, set by ctest; else the working directory).
inline std::string SourceDir() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
}

}  // namespace korvane::quellor::testutil

#endif  // KORVANE_QUELLOR_GATE_TESTUTIL_H_
