// check.h: the failure check of the fuzz targets. A failed check prints its line and text and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#ifndef KORVANE_FUZZ_CHECK_H_
#define KORVANE_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

#endif  // KORVANE_FUZZ_CHECK_H_
