#include "base/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "base/encoding.h"

namespace korvane::base {

namespace {
std::atomic<RandomSource> source{nullptr};
}  // namespace

bool SystemRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

RandomSource SetRandomSourceForTesting(RandomSource s) { return source.exchange(s); }

std::string NewID() {
  unsigned char bytes[16];
  RandomSource s = source.load();
  if (!(s ? s : SystemRandom)(bytes, sizeof(bytes))) return "id-error";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

}  // namespace korvane::base
