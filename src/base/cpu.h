// Package base: small helpers every package of the node uses.
//
// cpu.h: which instruction sets the processor running the node has, for code with a faster form.
#ifndef KORVANE_BASE_CPU_H_
#define KORVANE_BASE_CPU_H_

#include <atomic>

namespace korvane::base {

// Avx2Switch tells whether a scan's AVX2 form runs: from the start where that form is built in
// and the processor has AVX2, until a test turns it off to hold both forms to the same answers.
// A scan keeps one in a function's static, so it is ready even for a scan made while another
// file's variables are initialised, before the program's constructors have run.
class Avx2Switch {
 public:
  explicit Avx2Switch(bool built);
  bool On() const { return on_.load(std::memory_order_relaxed); }
  // Set turns the AVX2 form on (where it is built and the processor has it) or off; returns On().
  bool Set(bool on);

 private:
  const bool available_;
  std::atomic<bool> on_;
};

}  // namespace korvane::base

#endif  // KORVANE_BASE_CPU_H_
