#include "base/cpu.h"

namespace korvane::base {

namespace {
bool ProcessorHasAvx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // may run before the constructor that would otherwise have made this call
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}
}  // namespace

Avx2Switch::Avx2Switch(bool built) : available_(built && ProcessorHasAvx2()), on_(available_) {}

bool Avx2Switch::Set(bool on) {
  on_.store(on && available_, std::memory_order_relaxed);
  return On();
}

}  // namespace korvane::base
