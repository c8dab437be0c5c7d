#pragma once

// A private redis-server for tests that act on the whole server (killing every subscriber,
// pausing writes, setting a password): run against the shared test server, they would break
// tests running beside them.

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "db/redis.h"

namespace korvane::db::testing {

class RedisServer {
 public:
  // Start runs redis-server (found on PATH) on a free loopback port with nothing saved to disk,
  // requiring `password` when it is not empty, and waits until it answers.
  static base::Result<std::unique_ptr<RedisServer>> Start(std::string password = "");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // options connects as the default user with the server's password.
  RedisOptions options() const;

 private:
  RedisServer() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string password_;
  std::string dir_;
};

}  // namespace korvane::db::testing
