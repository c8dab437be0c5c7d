// hop_latency: the latency half of bench/dataplane_load.sh. A small HTTP/1.1 load generator on
// plain sockets (one thread, epoll, keep-alive connections), built by that script with g++:
//
//   hop_latency -url http://127.0.0.1:PORT/path -body FILE [-H "Name: value"]...
//               (-rate R -conns C -secs S | -sequential N [-secs S])
//
// -rate sends POSTs on a fixed schedule, R per second over C connections, for S seconds; each
// latency runs from the moment its request was due, not from when a connection was free, so a
// stall counts against every request it held up (the open-loop measure wrk2 takes).
// -sequential sends N POSTs one after another on one connection (at most S seconds): the
// latency of a request on an idle path.
//
// Prints one line: "requests N errors E rps R p50_us A p90_us B p99_us C max_us D unfinished U".
// Latencies are microseconds, so a 50 us difference shows (hey prints tenths of milliseconds).
// Errors are failed requests and answers other than 200; unfinished, the requests of a path
// that could not keep the rate, still waiting for a connection or an answer when the run ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "hop_latency: %s\n", what.c_str());
  std::exit(2);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads one answer from the bytes received so far. Knows Content-Length and chunked bodies.
struct ResponseReader {
  std::string buf;
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer } state = State::kHead;
  std::size_t need = 0;
  bool close = false;
  int status = 0;

  void Reset() {
    state = State::kHead;
    need = 0;
    close = false;
    status = 0;
  }

  // true when an answer is complete (its bytes consumed); false when more bytes are needed.
  // Throws nothing: a malformed answer sets status to -1 and completes.
  bool Step() {
    while (true) {
      switch (state) {
        case State::kHead: {
          auto end = buf.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          std::string_view head(buf.data(), end);
          status = -1;
          if (head.size() > 12 && head.substr(0, 5) == "HTTP/") status = std::atoi(head.data() + 9);
          bool chunked = false;
          std::size_t length = 0;
          std::size_t pos = head.find("\r\n");
          while (pos != std::string_view::npos && pos < head.size()) {
            std::size_t next = head.find("\r\n", pos + 2);
            std::string_view line = head.substr(pos + 2, next == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : next - pos - 2);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
              std::string_view name = line.substr(0, colon);
              std::string_view value = line.substr(colon + 1);
              while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
              if (EqualFold(name, "content-length")) length = std::strtoull(std::string(value).c_str(), nullptr, 10);
              if (EqualFold(name, "transfer-encoding") && EqualFold(value, "chunked")) chunked = true;
              if (EqualFold(name, "connection") && EqualFold(value, "close")) close = true;
            }
            pos = next;
          }
          buf.erase(0, end + 4);
          if (chunked) {
            state = State::kChunkSize;
          } else {
            need = length;
            state = State::kBody;
          }
          break;
        }
        case State::kBody: {
          std::size_t n = std::min(need, buf.size());
          buf.erase(0, n);
          need -= n;
          if (need > 0) return false;
          state = State::kHead;
          return true;
        }
        case State::kChunkSize: {
          auto eol = buf.find("\r\n");
          if (eol == std::string::npos) return false;
          need = std::strtoull(buf.substr(0, eol).c_str(), nullptr, 16);
          buf.erase(0, eol + 2);
          state = need == 0 ? State::kTrailer : State::kChunkData;
          break;
        }
        case State::kChunkData: {
          std::size_t n = std::min(need, buf.size());
          buf.erase(0, n);
          need -= n;
          if (need > 0) return false;
          state = State::kChunkEnd;
          break;
        }
        case State::kChunkEnd:
          if (buf.size() < 2) return false;
          buf.erase(0, 2);
          state = State::kChunkSize;
          break;
        case State::kTrailer: {
          auto eol = buf.find("\r\n");
          if (eol == std::string::npos) return false;
          buf.erase(0, eol + 2);
          if (eol == 0) {
            state = State::kHead;
            return true;
          }
          break;
        }
      }
    }
  }
};

struct Connection {
  int fd = -1;
  bool busy = false;
  std::size_t sent = 0;
  std::int64_t due = 0;  // when the request in flight was due
  ResponseReader reader;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 80;
  std::string path = "/";
  std::string body;
  std::vector<std::string> headers;
  double rate = 0;
  int conns = 16;
  double secs = 10;
  long sequential = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "-url") {
      url = value();
    } else if (a == "-body") {
      std::ifstream in(value(), std::ios::binary);
      if (!in) Die("cannot read the body file");
      std::ostringstream s;
      s << in.rdbuf();
      o.body = s.str();
    } else if (a == "-H") {
      o.headers.push_back(value());
    } else if (a == "-rate") {
      o.rate = std::atof(value().c_str());
    } else if (a == "-conns") {
      o.conns = std::atoi(value().c_str());
    } else if (a == "-secs") {
      o.secs = std::atof(value().c_str());
    } else if (a == "-sequential") {
      o.sequential = std::atol(value().c_str());
    } else {
      Die("unknown option " + std::string(a));
    }
  }
  if (!url.starts_with("http://")) Die("-url must be an http:// URL");
  std::string rest = url.substr(7);
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  o.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) Die("-url needs a port");
  o.host = hostport.substr(0, colon);
  o.port = std::atoi(hostport.substr(colon + 1).c_str());
  if ((o.rate <= 0) == (o.sequential <= 0)) Die("give exactly one of -rate and -sequential");
  if (o.conns < 1) Die("-conns must be at least 1");
  return o;
}

int Dial(const Options& o) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) Die("the host must be an IPv4 address");
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    Die("connect: " + std::string(std::strerror(errno)));
  }
  return fd;
}

struct Run {
  const Options& o;
  std::string request;
  int ep = -1;
  std::vector<Connection> conns;
  std::deque<std::int64_t> waiting;  // due times of requests that found no free connection
  std::vector<std::int64_t> latencies;
  long errors = 0;
  long unfinished = 0;

  explicit Run(const Options& opts) : o(opts) {
    request = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
              "\r\nContent-Type: application/json\r\n";
    for (const auto& h : o.headers) request += h + "\r\n";
    request += "Content-Length: " + std::to_string(o.body.size()) + "\r\n\r\n" + o.body;
    ep = epoll_create1(EPOLL_CLOEXEC);
    const int n = o.sequential > 0 ? 1 : o.conns;
    conns.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) Open(static_cast<std::size_t>(i));
  }

  void Open(std::size_t i) {
    Connection& c = conns[i];
    if (c.fd >= 0) close(c.fd);
    c.fd = Dial(o);
    c.busy = false;
    c.sent = 0;
    c.reader = ResponseReader();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void Start(std::size_t i, std::int64_t due) {
    Connection& c = conns[i];
    c.busy = true;
    c.sent = 0;
    c.due = due;
    c.reader.Reset();
    Send(i);
  }

  void Send(std::size_t i) {
    Connection& c = conns[i];
    while (c.busy && c.sent < request.size()) {
      ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Fail(i);
      return;
    }
  }

  void Fail(std::size_t i) {
    ++errors;
    Open(i);
  }

  // Reads what has arrived on connection i and notes the latency of an answer it completes.
  void Receive(std::size_t i) {
    Connection& c = conns[i];
    char chunk[65536];
    while (true) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c.reader.buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (c.busy) Fail(i);  // closed or failed mid-answer
      else Open(i);
      return;
    }
    if (!c.busy) return;
    if (c.reader.Step()) {
      if (c.reader.status != 200) ++errors;
      latencies.push_back(NowNs() - c.due);
      c.busy = false;
      if (c.reader.close) Open(i);
    }
  }

  std::size_t FreeConnection() const {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i].busy) return i;
    }
    return conns.size();
  }

  void Poll(int timeout_ms) {
    epoll_event events[64];
    int n = epoll_wait(ep, events, 64, timeout_ms);
    for (int k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>(events[k].data.u64);
      if (events[k].events & EPOLLOUT) Send(i);
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Receive(i);
    }
  }

  void FixedRate() {
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(o.secs * 1e9);
    const double interval = 1e9 / o.rate;
    std::int64_t next = 0;  // index of the next request due
    while (true) {
      const std::int64_t now = NowNs();
      while (now < end) {
        const std::int64_t due = start + static_cast<std::int64_t>(static_cast<double>(next) * interval);
        if (due > now) break;
        waiting.push_back(due);
        ++next;
      }
      while (!waiting.empty()) {
        std::size_t i = FreeConnection();
        if (i == conns.size()) break;
        std::int64_t due = waiting.front();
        waiting.pop_front();
        Start(i, due);
      }
      bool any_busy = false;
      for (const auto& c : conns) any_busy = any_busy || c.busy;
      if (now >= end && waiting.empty() && !any_busy) break;
      if (now >= end + 5'000'000'000LL) break;  // answers that never come are not waited for
      std::int64_t wait_ns = 1'000'000;
      if (now < end) {
        const std::int64_t due = start + static_cast<std::int64_t>(static_cast<double>(next) * interval);
        wait_ns = std::max<std::int64_t>(0, due - now);
      }
      // epoll_wait counts milliseconds; a shorter wait spins on a zero time-out.
      Poll(wait_ns >= 1'000'000 ? static_cast<int>(wait_ns / 1'000'000) : 0);
    }
    for (const auto& c : conns) {
      if (c.busy) ++unfinished;
    }
    unfinished += static_cast<long>(waiting.size());
    Report(NowNs() - start);
  }

  void Sequential() {
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(o.secs * 1e9);
    for (long k = 0; k < o.sequential && NowNs() < end; ++k) {
      const std::size_t before = latencies.size();
      const long errors_before = errors;
      Start(0, NowNs());
      while (latencies.size() == before && errors == errors_before) Poll(100);
    }
    Report(NowNs() - start);
  }

  void Report(std::int64_t elapsed_ns) {
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) -> double {
      if (latencies.empty()) return 0;
      auto idx = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1) + 0.5);
      return static_cast<double>(latencies[idx]) / 1000.0;
    };
    const double rps = static_cast<double>(latencies.size()) / (static_cast<double>(elapsed_ns) / 1e9);
    std::printf("requests %zu errors %ld rps %.0f p50_us %.1f p90_us %.1f p99_us %.1f max_us %.1f unfinished %ld\n",
                latencies.size(), errors, rps, pct(0.50), pct(0.90), pct(0.99), pct(1.0), unfinished);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  Run run(o);
  // Let every connection finish connecting before the clock starts.
  for (int k = 0; k < 20; ++k) run.Poll(5);
  if (o.sequential > 0) {
    run.Sequential();
  } else {
    run.FixedRate();
  }
  return 0;
}
