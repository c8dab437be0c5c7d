/*
 * Runs a throwaway redis-server process for a test and ties its life to the RedisServer object.
 * Start creates the object first and fills it in step by step, so an early return leaves cleanup
 * to the destructor, which stops the child and deletes its directory. Choosing a port, spawning
 * and pinging make up one attempt; when the child exits early, the next attempt picks a new port,
 * up to five in all.
 */
#include "db/testing/redis_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/ids.h"

extern char** environ;

namespace korvane::db::testing {
namespace {

using namespace std::chrono_literals;

// FreePort asks the kernel for a free loopback port. Another process may take it before the
// server binds it; Start then tries again.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Port 0 in addr lets the kernel choose, and getsockname then reads the choice back; if either
  // call fails, the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

base::Result<std::unique_ptr<RedisServer>> RedisServer::Start(std::string password) {
  std::unique_ptr<RedisServer> server(new RedisServer());
  server->password_ = std::move(password);
  server->dir_ = (std::filesystem::temp_directory_path() / ("korvane_redis_" + base::NewID())).string();
  std::error_code ec;
  std::filesystem::create_directories(server->dir_, ec);
  if (ec) return base::Fail("redis test server: " + ec.message());

  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = FreePort();
    if (server->port_ == 0) continue;
    std::vector<std::string> args = {"redis-server", "--bind",       "127.0.0.1",
                                     "--port",       std::to_string(server->port_),
                                     "--save",       "",             "--appendonly",
                                     "no",           "--dir",        server->dir_,
                                     "--logfile",    server->dir_ + "/redis.log"};
    if (!server->password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(server->password_);
    }
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      return base::Fail("redis test server: cannot run redis-server");
    }
    server->pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {  // exited: most likely the port was taken
        // waitpid has reaped the child, so its pid may be reused: -1 keeps the destructor from
        // signalling it and lets the outer loop go on to the next attempt.
        server->pid_ = -1;
        break;
      }
      RedisOptions o = server->options();
      o.connect_timeout = 500ms;
      auto client = Client::Open(o);
      if (client->Ping()) return server;
      std::this_thread::sleep_for(20ms);
    }
    // A pid still set means the child is running but answered no ping in time; returning destroys
    // server, which terminates it.
    if (server->pid_ > 0) return base::Fail("redis test server: no answer within 10 s");
  }
  return base::Fail("redis test server: could not start");
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  // By now the child has been waited for, so it no longer writes here.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

RedisOptions RedisServer::options() const {
  RedisOptions o;
  o.host = "127.0.0.1";
  o.port = port_;
  o.password = password_;
  return o;
}

}  // namespace korvane::db::testing
