/*
 * Opens a loopback socket on a kernel-chosen port and has a thread accept connections and hold
 * them open, unread and unanswered, until the destructor closes them.
 */
#include "db/testing/silent_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::db::testing {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // port_ stays 0 and no thread starts; the destructor still closes fd_.
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      accepted_.push_back(c);
    }
  });
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  if (thread_.joinable()) thread_.join();
  // With the thread joined, nothing appends to accepted_ any more, so no lock is taken.
  for (int c : accepted_) ::close(c);
}

}  // namespace korvane::db::testing
