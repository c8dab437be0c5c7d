#pragma once

#include <mutex>
#include <thread>
#include <vector>

namespace korvane::db::testing {

// SilentListener accepts connections on a loopback port and never says a word: a server that
// hangs, for deadline tests.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // port is 0 when the listener could not be set up.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

}  // namespace korvane::db::testing
