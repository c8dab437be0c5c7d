#include "base/ids.h"

#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/encoding.h"

namespace korvane::base {

namespace {
std::atomic<RandomSource> source{nullptr};

// Forks seen so far: a child never hands out the bytes its parent's stores still held.
std::atomic<unsigned> forks{0};
std::once_flag watch_forks;

// IdBytes is a thread's store of random bytes for ids: one getrandom call serves 32 ids, where
// each id would otherwise cost a system call of its own (two per request on the data plane).
struct IdBytes {
  unsigned char bytes[512];
  std::size_t used = sizeof bytes;
  unsigned generation = 0;
};
thread_local IdBytes id_bytes;

bool NextIdBytes(unsigned char* out, std::size_t n) {
  std::call_once(watch_forks, [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
  });
  IdBytes& store = id_bytes;
  const unsigned generation = forks.load(std::memory_order_relaxed);
  if (store.used + n > sizeof store.bytes || store.generation != generation) {
    if (!SystemRandom(store.bytes, sizeof store.bytes)) return false;
    store.used = 0;
    store.generation = generation;
  }
  memcpy(out, store.bytes + store.used, n);
  explicit_bzero(store.bytes + store.used, n);  // bytes handed out are not kept
  store.used += n;
  return true;
}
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
  if (!(s ? s(bytes, sizeof(bytes)) : NextIdBytes(bytes, sizeof(bytes)))) return "id-error";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

}  // namespace korvane::base
