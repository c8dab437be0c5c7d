// ids.h: random identifiers: 32 lower-case hexadecimal digits from 16 bytes of the kernel's
// random source (getrandom(2), read for several ids at a time into a store of each thread's own;
// a forked child reads afresh).
#ifndef KORVANE_BASE_IDS_H_
#define KORVANE_BASE_IDS_H_

#include <cstddef>
#include <string>

namespace korvane::base {

// NewID returns a fresh 32-digit lower-case hex id, or "id-error" when the random source fails.
std::string NewID();

// Fills `buf` with `n` random bytes; returns false when it cannot.
using RandomSource = bool (*)(void* buf, std::size_t n);

// SystemRandom reads getrandom(2), retrying on EINTR and short reads.
bool SystemRandom(void* buf, std::size_t n);

// SetRandomSourceForTesting makes NewID read from `source` (nullptr restores SystemRandom) and
// returns the previous source.
RandomSource SetRandomSourceForTesting(RandomSource source);

}  // namespace korvane::base

#endif  // KORVANE_BASE_IDS_H_
