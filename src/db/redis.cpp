/*
 * Talks to Redis through hiredis in non-blocking mode, so that waits on the socket end at a
 * deadline or when another thread closes the object. Client and Subscriber each own a waker and at
 * most one connection, guarded by mu_. A Client command goes through Command or Exec into Run,
 * which dials when needed and lets RedisConn::RoundTrip write the batch and read one reply per
 * command. Subscriber reads pushed messages instead and, after a failure, stays disconnected until
 * it is told to subscribe again. ParseRedisURL supplies the options for both.
 */
#include "db/redis.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace korvane::db {

// An eventfd that, once signalled, stays readable: Close signals it, and every poll of a call in
// flight includes it, so the call returns at once.
class RedisWaker {
 public:
  // If eventfd fails, fd_ is -1 and WaitFd polls the socket alone, so calls still end at their
  // deadline but Close cannot cut them short.
  RedisWaker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~RedisWaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  // An eventfd accepts only eight-byte writes, hence the 64-bit integer. Nothing here reads the
  // counter back, which is what keeps the descriptor readable for later polls.
  void Signal() {
    std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

// Makes a deep copy, nested arrays included, so the caller can free the hiredis object straight
// away. Strings are copied by length and may hold NUL bytes.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Takes nil and every hiredis type not listed above. Methods that expect an integer or an
    // array then refuse the reply as an unexpected type.
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

base::Error ReplyError(const std::string& text) {
  return base::WrapWithMessage(text, ErrRedisReply);
}

// Tells why a wait ended. A failure of poll itself is returned as an error instead.
enum class Ready { kSocket, kTimeout, kWoken };

// The time-out is worked out again on each round, so interruptions by signals do not lengthen the
// total wait. A hang-up or socket error also counts as kSocket, and the read or write that follows
// reports it.
base::Result<Ready> WaitFd(int fd, short events, int wake_fd, const Deadline& deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, deadline.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("redis: poll: {}", std::strerror(errno)));
    }
    if (n == 0) {
      // A return of 0 from poll is not taken as proof that time is up. Only the deadline itself
      // decides, otherwise the wait goes on.
      if (deadline.Expired()) return Ready::kTimeout;
      continue;
    }
    // The waker is looked at first, so a socket that keeps delivering data cannot hold up a Close.
    if (wake_fd >= 0 && (p[1].revents & POLLIN) != 0) return Ready::kWoken;
    return Ready::kSocket;
  }
}

}  // namespace

// One hiredis connection driven in non-blocking mode, so that every read and write is bounded by
// a deadline and can be interrupted by the waker.
class RedisConn {
 public:
  ~RedisConn() {
    if (c_ != nullptr) redisFree(c_);
  }

  // Connects, then logs in and selects the database, so the caller gets a connection ready for use
  // or an error. The TCP connect is bounded by the remaining time alone; wake_fd comes into play
  // with the set-up commands.
  static base::Result<std::unique_ptr<RedisConn>> Dial(const RedisOptions& options,
                                                       const Deadline& deadline, int wake_fd) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline.at() - Deadline::Clock::now());
    // hiredis takes a concrete timeval, so a call without a deadline gets 24 hours.
    if (!deadline.has_deadline()) left = std::chrono::hours(24);
    if (left.count() <= 0) return base::Fail(ErrDeadlineExceeded);
    // Splits microseconds into the two timeval fields: 1500000 becomes 1 second and 500000
    // microseconds.
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    redisContext* c = redisConnectWithTimeout(options.host.c_str(), options.port, tv);
    if (c == nullptr) return base::Fail("redis: connect: out of memory");
    // From here conn owns the context, so each early return below also frees it. hiredis returns a
    // context even for a failed connect, with err set.
    auto conn = std::unique_ptr<RedisConn>(new RedisConn(c));
    if (c->err != 0) {
      return base::Fail(fmt::format("redis: connect {}:{}: {}", options.host, options.port,
                                    c->errstr));
    }
    // Drive the socket ourselves from here on: hiredis treats EAGAIN as "try again later"
    // once the context is not flagged blocking.
    int flags = ::fcntl(c->fd, F_GETFL);
    if (flags < 0 || ::fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      return base::Fail(fmt::format("redis: connect: fcntl: {}", std::strerror(errno)));
    }
    c->flags &= ~REDIS_BLOCK;

    std::vector<std::vector<std::string_view>> setup;
    if (!options.password.empty()) {
      // AUTH with one argument logs in as the default user; the form with a user name takes two.
      if (options.username.empty()) {
        setup.push_back({"AUTH", options.password});
      } else {
        setup.push_back({"AUTH", options.username, options.password});
      }
    }
    // The command list holds views, so this string must live until RoundTrip has returned. New
    // connections start in database 0, which needs no SELECT.
    std::string db = std::to_string(options.db);
    if (options.db != 0) setup.push_back({"SELECT", db});
    if (!setup.empty()) {
      auto replies = conn->RoundTrip(setup, deadline, wake_fd);
      if (!replies) return std::unexpected(replies.error());
      // A refused login or SELECT is still a completed round trip, so error replies have to be
      // looked for here. Returning drops the connection.
      for (const Reply& r : *replies) {
        if (r.type == Reply::Type::kError) return base::Fail(ReplyError(r.str));
      }
    }
    return conn;
  }

  // A hiredis context cannot be used further once err is set, so that counts as broken even where
  // broken_ was not set.
  bool broken() const { return broken_ || c_->err != 0; }

  // Only formats the command into hiredis's output buffer; nothing is sent before Flush. Lengths
  // are passed separately, so arguments may hold any bytes and need no terminating NUL.
  base::Status Append(std::span<const std::string_view> args) {
    std::vector<const char*> argv(args.size());
    std::vector<std::size_t> lens(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      broken_ = true;
      return base::Fail(fmt::format("redis: {}", c_->errstr));
    }
    return {};
  }

  // The socket may take only part of the buffer, so writing and waiting alternate until hiredis
  // reports it empty. Stopping earlier could leave half a command on the wire, which is why each
  // exit but success marks the connection broken.
  base::Status Flush(const Deadline& deadline, int wake_fd) {
    for (;;) {
      int done = 0;
      if (redisBufferWrite(c_, &done) != REDIS_OK) return Lost();
      if (done) return {};
      auto ready = WaitFd(c_->fd, POLLOUT, wake_fd, deadline);
      if (!ready) return Broken(ready.error());
      if (*ready == Ready::kTimeout) return Broken(ErrDeadlineExceeded);
      if (*ready == Ready::kWoken) return Broken(ErrRedisClosed);
    }
  }

  // Reads one reply; nothing when the deadline passed first (the connection stays usable: a
  // partly read reply stays in hiredis's reader).
  base::Result<std::optional<Reply>> Read(const Deadline& deadline, int wake_fd) {
    for (;;) {
      void* raw = nullptr;
      // The reader is asked before the socket is polled, because one network read can bring
      // several replies. Polling first could wait for data that has already arrived.
      if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) {
        broken_ = true;
        return base::Fail(fmt::format("redis: protocol error: {}", c_->errstr));
      }
      if (raw != nullptr) {
        Reply reply = Convert(static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        return reply;
      }
      auto ready = WaitFd(c_->fd, POLLIN, wake_fd, deadline);
      if (!ready) return std::unexpected(Broken(ready.error()).error());
      if (*ready == Ready::kTimeout) return std::nullopt;
      if (*ready == Ready::kWoken) return std::unexpected(Broken(ErrRedisClosed).error());
      if (redisBufferRead(c_) != REDIS_OK) return std::unexpected(Lost().error());
    }
  }

  // Sends the commands in one write and reads one reply for each. Any failure, a time-out
  // included, leaves the connection broken (its replies would no longer line up).
  base::Result<std::vector<Reply>> RoundTrip(
      const std::vector<std::vector<std::string_view>>& commands, const Deadline& deadline,
      int wake_fd) {
    // All commands are buffered before the first write, so a batch costs one exchange with the
    // server and not one per command.
    for (const auto& cmd : commands) {
      base::Status ok = Append(cmd);
      if (!ok) return std::unexpected(ok.error());
    }
    base::Status flushed = Flush(deadline, wake_fd);
    if (!flushed) return std::unexpected(flushed.error());
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto reply = Read(deadline, wake_fd);
      if (!reply) return std::unexpected(reply.error());
      // Read leaves the connection usable after a time-out, but here a reply is still owed. The
      // next call would take that late reply for its own, so the connection is given up.
      if (!*reply) return std::unexpected(Broken(ErrDeadlineExceeded).error());
      replies.push_back(std::move(**reply));
    }
    return replies;
  }

 private:
  explicit RedisConn(redisContext* c) : c_(c) {}

  base::Status Broken(const base::Error& err) {
    broken_ = true;
    return base::Fail(err);
  }
  base::Status Lost() {
    broken_ = true;
    std::string why = c_->errstr[0] != '\0' ? c_->errstr : "connection lost";
    return base::Fail(fmt::format("redis: {}", why));
  }

  // Owned, and freed by the destructor. Dial has ruled out null before constructing.
  redisContext* c_;
  // Never set back to false; a broken connection is replaced, not repaired.
  bool broken_ = false;
};

// ---------------------------------------------------------------------------------------------
// URL parsing

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" gives 4 * 16 + 1 = 65, the letter A. An escape cut off by the end of the text, such as
// "%4", yields -1 for the missing digit and is refused.
base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Fail("redis: invalid URL: bad percent escape");
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

// The whole text must be one number from 0 to max. "80x" stops short of the end, "-1" parses but
// is below zero, and a value too large for int sets ec; all are refused.
base::Result<int> ParseNumber(std::string_view s, int max, const char* what) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0 || n > max) {
    return base::Fail(fmt::format("redis: invalid URL: bad {} \"{}\"", what, s));
  }
  return n;
}

// host[:port] with IPv6 literals in brackets.
base::Status ParseHostPort(std::string_view hostport, RedisOptions& options) {
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    // For "[::1]:6380" the bracket closes at index 4, so host is the three characters "::1" and
    // rest is ":6380".
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail("redis: invalid URL: missing ']'");
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Fail("redis: invalid URL: junk after ']'");
      port = rest.substr(1);
      if (port.empty()) return base::Fail("redis: invalid URL: empty port");
    }
  } else {
    auto colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      // A colon left in host means an address like "::1", where the last group cannot be told from
      // a port.
      if (host.find(':') != std::string_view::npos) {
        return base::Fail("redis: invalid URL: IPv6 host must be in brackets");
      }
      if (port.empty()) return base::Fail("redis: invalid URL: empty port");
    }
  }
  // Reached by inputs such as ":6379" and "[]". Without a port, options.port keeps its default.
  if (host.empty()) return base::Fail("redis: invalid URL: missing host");
  options.host = std::string(host);
  if (!port.empty()) {
    auto p = ParseNumber(port, 65535, "port");
    if (!p) return std::unexpected(p.error());
    // ParseNumber allows 0, which is no port to connect to.
    if (*p == 0) return base::Fail("redis: invalid URL: bad port \"0\"");
    options.port = *p;
  }
  return {};
}

}  // namespace

base::Result<RedisOptions> ParseRedisURL(std::string_view url) {
  RedisOptions options;
  constexpr std::string_view kScheme = "redis://";
  if (url.find("://") == std::string_view::npos) {
    // A bare address, as the node's settings give it.
    base::Status ok = ParseHostPort(url, options);
    if (!ok) return std::unexpected(ok.error());
    return options;
  }
  if (url.substr(0, kScheme.size()) != kScheme) {
    return base::Fail("redis: invalid URL: scheme must be redis://");
  }
  std::string_view rest = url.substr(kScheme.size());
  // This runs before the user part is split off, so a '?' or '#' in a password must be
  // percent-encoded. So must a '/', which would end the authority below.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return base::Fail("redis: invalid URL: query and fragment are not supported");
  }
  std::string_view authority = rest;
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  // Splitting at the last '@', and below at the first ':', lets a password hold both characters
  // unescaped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo;
    std::string_view pass;
    bool has_pass = false;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
      has_pass = true;
    }
    // Decoding comes after the splitting, so an escaped ':' or '@' is never taken for a separator.
    auto u = PercentDecode(user);
    if (!u) return std::unexpected(u.error());
    options.username = *u;
    if (has_pass) {
      auto p = PercentDecode(pass);
      if (!p) return std::unexpected(p.error());
      options.password = *p;
    }
  }
  base::Status ok = ParseHostPort(authority, options);
  if (!ok) return std::unexpected(ok.error());
  // A trailing slash with nothing after it is accepted and leaves the default database.
  if (!path.empty()) {
    auto db = ParseNumber(path, 1 << 30, "database number");
    if (!db) return std::unexpected(db.error());
    options.db = *db;
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(RedisOptions options)
    : options_(std::move(options)), waker_(std::make_unique<RedisWaker>()) {}

Client::~Client() { (void)Close(); }

// No connection is made here; the first command dials inside Run.
std::unique_ptr<Client> Client::Open(RedisOptions options) {
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

// The Ping forces the dial, so a wrong address or password shows here and not at first use. The
// timeout is stored as the connect limit and so also applies to later reconnects.
base::Result<std::unique_ptr<Client>> Client::Connect(std::string_view url,
                                                      std::chrono::milliseconds timeout) {
  auto options = ParseRedisURL(url);
  if (!options) return std::unexpected(options.error());
  options->connect_timeout = timeout;
  auto client = Open(std::move(*options));
  base::Status ok = client->Ping();
  if (!ok) return std::unexpected(ok.error());
  return client;
}

// The lock is held for the whole exchange, so calls from several threads take turns and cannot
// receive each other's replies. The views in commands must stay valid until it returns.
base::Result<std::vector<Reply>> Client::Run(
    const std::vector<std::vector<std::string_view>>& commands, Deadline deadline) {
  std::lock_guard lock(mu_);
  // Tested under the lock. Close sets the flag before it takes the lock, so no call can dial again
  // once Close has dropped the connection.
  if (closed_.load()) return base::Fail(ErrRedisClosed);
  if (conn_ != nullptr && conn_->broken()) conn_.reset();
  if (conn_ == nullptr) {
    Deadline connect_by = Deadline::Earlier(Deadline(options_.connect_timeout), deadline);
    auto conn = RedisConn::Dial(options_, connect_by, waker_->fd());
    if (!conn) return std::unexpected(conn.error());
    conn_ = std::move(*conn);
  }
  // Started after the dial, so connecting does not use up the command's own limit. The earlier of
  // the two wins: a 2s command limit with 500ms left for the caller gives 500ms.
  Deadline by = Deadline::Earlier(Deadline(options_.command_timeout), deadline);
  auto replies = conn_->RoundTrip(commands, by, waker_->fd());
  // Nothing is sent again after a failure, because the server may already have run the commands.
  // The error goes to the caller, and the next call dials anew.
  if (!replies || conn_->broken()) conn_.reset();
  // A failure that coincides with Close is reported as closed, whatever its direct cause was.
  if (!replies && closed_.load()) return base::Fail(ErrRedisClosed);
  return replies;
}

base::Result<Reply> Client::Command(std::span<const std::string_view> args, Deadline deadline) {
  if (args.empty()) return base::Fail("redis: empty command");
  std::vector<std::vector<std::string_view>> commands{{args.begin(), args.end()}};
  auto replies = Run(commands, deadline);
  if (!replies) return std::unexpected(replies.error());
  // A successful Run returns exactly one reply for each command, so front() exists.
  Reply& reply = replies->front();
  if (reply.type == Reply::Type::kError) return base::Fail(ReplyError(reply.str));
  return std::move(reply);
}

namespace {

// Passes an earlier error through untouched, so callers can wrap a Command call directly.
base::Result<std::int64_t> IntegerOf(base::Result<Reply> reply, std::string_view cmd) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != Reply::Type::kInteger) {
    return base::Fail(fmt::format("redis: {}: unexpected reply type", cmd));
  }
  return reply->integer;
}

}  // namespace

base::Status Client::Ping(Deadline deadline) {
  auto reply = Command({"PING"}, deadline);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The argument list views the caller's strings without copying them. The result counts fields that
// were new, so 0 after overwriting existing fields is a success.
base::Result<std::int64_t> Client::HSet(std::string_view key,
                                        std::span<const std::pair<std::string, std::string>> fields,
                                        Deadline deadline) {
  std::vector<std::string_view> args{"HSET", key};
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  return IntegerOf(Command(args, deadline), "HSET");
}

base::Result<std::map<std::string, std::string>> Client::HGetAll(std::string_view key,
                                                                 Deadline deadline) {
  auto reply = Command({"HGETALL", key}, deadline);
  if (!reply) return std::unexpected(reply.error());
  // The reply is a flat list of field, value, field, value, so an odd count cannot be paired up. A
  // missing key gives an empty array and thus an empty map.
  if (reply->type != Reply::Type::kArray || reply->elements.size() % 2 != 0) {
    return base::Fail("redis: HGETALL: unexpected reply type");
  }
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < reply->elements.size(); i += 2) {
    out[std::move(reply->elements[i].str)] = std::move(reply->elements[i + 1].str);
  }
  return out;
}

base::Result<bool> Client::Expire(std::string_view key, std::chrono::seconds ttl,
                                  Deadline deadline) {
  // Kept in a local variable because the command holds only a view of the text.
  std::string secs = std::to_string(ttl.count());
  auto n = IntegerOf(Command({"EXPIRE", key, secs}, deadline), "EXPIRE");
  if (!n) return std::unexpected(n.error());
  // Redis answers 1 when the time-out was set, so false means it was not, as for a key that does
  // not exist.
  return *n == 1;
}

base::Result<bool> Client::PExpire(std::string_view key, std::chrono::milliseconds ttl,
                                   Deadline deadline) {
  std::string ms = std::to_string(ttl.count());
  auto n = IntegerOf(Command({"PEXPIRE", key, ms}, deadline), "PEXPIRE");
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

// Returns how many of the keys existed and were removed, which may be fewer than were given.
base::Result<std::int64_t> Client::Del(std::span<const std::string> keys, Deadline deadline) {
  std::vector<std::string_view> args{"DEL"};
  for (const auto& k : keys) args.push_back(k);
  return IntegerOf(Command(args, deadline), "DEL");
}

base::Result<std::int64_t> Client::Del(std::string_view key, Deadline deadline) {
  return IntegerOf(Command({"DEL", key}, deadline), "DEL");
}

base::Result<std::int64_t> Client::Publish(std::string_view channel, std::string_view payload,
                                           Deadline deadline) {
  return IntegerOf(Command({"PUBLISH", channel, payload}, deadline), "PUBLISH");
}

base::Result<ScanPage> Client::Scan(std::string_view cursor, std::string_view match, int count,
                                    Deadline deadline) {
  std::vector<std::string_view> args{"SCAN", cursor};
  if (!match.empty()) {
    args.push_back("MATCH");
    args.push_back(match);
  }
  // Declared outside the if, because args keeps a view of it until the command is sent. A count of
  // 0 or less leaves the page size to the server.
  std::string count_text = std::to_string(count);
  if (count > 0) {
    args.push_back("COUNT");
    args.push_back(count_text);
  }
  auto reply = Command(args, deadline);
  if (!reply) return std::unexpected(reply.error());
  // A SCAN reply has exactly two parts, the next cursor as a string and the page's keys as an
  // array.
  if (reply->type != Reply::Type::kArray || reply->elements.size() != 2 ||
      reply->elements[0].type != Reply::Type::kString ||
      reply->elements[1].type != Reply::Type::kArray) {
    return base::Fail("redis: SCAN: unexpected reply type");
  }
  ScanPage page;
  page.cursor = std::move(reply->elements[0].str);
  for (Reply& k : reply->elements[1].elements) page.keys.push_back(std::move(k.str));
  return page;
}

// "0" both starts the scan and marks its end, hence the test after the first page. A page may be
// empty while the scan goes on, and SCAN may report a key more than once. Between pages no lock is
// held, so on_key may call this client; its view is valid only during that call.
base::Status Client::ScanAll(std::string_view match, int count,
                             const std::function<void(std::string_view key)>& on_key,
                             Deadline deadline) {
  std::string cursor = "0";
  do {
    if (deadline.Expired()) return base::Fail(ErrDeadlineExceeded);
    auto page = Scan(cursor, match, count, deadline);
    if (!page) return std::unexpected(page.error());
    for (const std::string& key : page->keys) on_key(key);
    cursor = std::move(page->cursor);
  } while (cursor != "0");
  return {};
}

// The block goes out in a single Run, so no other call on this client can slip in between MULTI
// and EXEC.
base::Result<std::vector<Reply>> Client::Exec(const Transaction& tx, Deadline deadline) {
  std::vector<std::vector<std::string_view>> commands;
  commands.reserve(tx.commands().size() + 2);
  commands.push_back({"MULTI"});
  for (const auto& cmd : tx.commands()) {
    // Refused before anything is sent, so the server is never left inside an open MULTI.
    if (cmd.empty()) return base::Fail("redis: empty command in transaction");
    commands.emplace_back(cmd.begin(), cmd.end());
  }
  commands.push_back({"EXEC"});
  auto replies = Run(commands, deadline);
  if (!replies) return std::unexpected(replies.error());
  if (replies->front().type == Reply::Type::kError) {
    return base::Fail(ReplyError(replies->front().str));
  }
  // A command refused while queueing makes Redis discard the whole block; its error is the
  // useful one.
  for (std::size_t i = 1; i + 1 < replies->size(); ++i) {
    if ((*replies)[i].type == Reply::Type::kError) {
      return base::Fail(base::WrapWithMessage((*replies)[i].str, ErrRedisTxAborted));
    }
  }
  Reply& exec = replies->back();
  if (exec.type == Reply::Type::kError) {
    return base::Fail(base::WrapWithMessage(exec.str, ErrRedisTxAborted));
  }
  // Without an array, for instance with nil, the block did not run.
  if (exec.type != Reply::Type::kArray) return base::Fail(ErrRedisTxAborted);
  // Commands that failed while the block ran appear here as kError elements and do not fail the
  // call, so the caller has to look at each one. Redis does not undo the others.
  return std::move(exec.elements);
}

// The order matters. closed_ is set first so that a woken call sees it, and the signal comes
// before the lock because a call in flight holds mu_ while it waits. Locking first would wait that
// call out. Only the first caller gets past the exchange.
base::Status Client::Close() {
  if (closed_.exchange(true)) return {};
  waker_->Signal();
  std::lock_guard lock(mu_);
  conn_.reset();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Subscriber

Subscriber::Subscriber(RedisOptions options)
    : options_(std::move(options)), waker_(std::make_unique<RedisWaker>()) {}

Subscriber::~Subscriber() { Close(); }

// The caller must hold mu_. The new connection is stored only after every channel is confirmed, so
// any failure leaves conn_ null and Receive reports a lost subscription. Unread messages of the
// old connection are discarded.
base::Status Subscriber::ConnectAndSubscribeLocked() {
  conn_.reset();
  pending_.clear();
  if (closed_.load()) return base::Fail(ErrRedisClosed);
  if (channels_.empty()) return base::Fail("redis: subscribe: no channels");
  // One limit covers the dial, the request and all confirmations together.
  Deadline deadline(options_.connect_timeout);
  auto conn = RedisConn::Dial(options_, deadline, waker_->fd());
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::string_view> args{"SUBSCRIBE"};
  for (const auto& ch : channels_) args.push_back(ch);
  base::Status ok = (*conn)->Append(args);
  if (ok) ok = (*conn)->Flush(deadline, waker_->fd());
  if (!ok) return ok;
  std::size_t confirmed = 0;
  // Redis confirms each channel with a reply of its own, so one SUBSCRIBE for three channels is
  // complete after three confirmations.
  while (confirmed < channels_.size()) {
    auto reply = (*conn)->Read(deadline, waker_->fd());
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return base::Fail(ErrDeadlineExceeded);
    const Reply& r = **reply;
    if (r.type == Reply::Type::kError) return base::Fail(ReplyError(r.str));
    if (r.type != Reply::Type::kArray || r.elements.empty()) continue;
    const std::string& kind = r.elements[0].str;
    if (kind == "subscribe") {
      ++confirmed;
    } else if (kind == "message" && r.elements.size() == 3) {
      // With channels a and b, a message on a can arrive before b is confirmed. It is kept so that
      // Receive can deliver it.
      pending_.push_back(Message{r.elements[1].str, r.elements[2].str});
    }
  }
  conn_ = std::move(*conn);
  return {};
}

base::Status Subscriber::Subscribe(std::vector<std::string> channels) {
  std::lock_guard lock(mu_);
  // Stored before connecting, so after a failed attempt Resubscribe can try the same channels
  // again.
  channels_ = std::move(channels);
  return ConnectAndSubscribeLocked();
}

base::Status Subscriber::Resubscribe() {
  std::lock_guard lock(mu_);
  return ConnectAndSubscribeLocked();
}

// An empty result means that the time passed without a message and the subscription still stands.
// An error means the connection is gone and Resubscribe is needed. The lock is held during the
// wait, so a Subscribe from another thread waits for it too.
base::Result<std::optional<Message>> Subscriber::Receive(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return base::Fail(ErrRedisClosed);
  // These came in while subscribing, before anything still unread on the socket, so they go first
  // to keep the order.
  if (!pending_.empty()) {
    Message m = std::move(pending_.front());
    pending_.pop_front();
    return m;
  }
  if (conn_ == nullptr) return base::Fail("redis: subscription lost");
  // Fixed before the loop, so replies that are skipped do not extend the wait.
  Deadline deadline(timeout);
  for (;;) {
    auto reply = conn_->Read(deadline, waker_->fd());
    if (!reply) {
      conn_.reset();
      if (closed_.load()) return base::Fail(ErrRedisClosed);
      return std::unexpected(reply.error());
    }
    if (!*reply) return std::optional<Message>();
    Reply& r = **reply;
    if (r.type != Reply::Type::kArray || r.elements.empty()) continue;
    const std::string& kind = r.elements[0].str;
    if (kind == "message" && r.elements.size() == 3) {
      return Message{std::move(r.elements[1].str), std::move(r.elements[2].str)};
    }
    // A pattern message carries the pattern at index 1, so channel and payload sit one place
    // further on than in a plain message. The pattern is dropped.
    if (kind == "pmessage" && r.elements.size() == 4) {
      return Message{std::move(r.elements[2].str), std::move(r.elements[3].str)};
    }
    // Confirmations and pongs carry no message.
  }
}

// Follows the same order as Client::Close, so a Receive that is waiting returns ErrRedisClosed.
// Messages not yet fetched are dropped.
void Subscriber::Close() {
  if (closed_.exchange(true)) return;
  waker_->Signal();
  std::lock_guard lock(mu_);
  conn_.reset();
  pending_.clear();
}

}  // namespace korvane::db
