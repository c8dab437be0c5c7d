// quellor: the Korvane node and its operator command-line tool.
#include "cmd/quellor/dispatch.h"

// The allocator's settings, read by jemalloc when it starts (MALLOC_CONF in the environment still
// adds to them). The larger blocks of a request (a 64 KiB body, its scan text, the buffers of a
// large answer) are freed on the I/O thread that allocated them, which wants the same sizes again
// for its next request: kept in the thread's cache up to 256 KiB rather than 32 KiB, they come
// back without a trip through the arena, and mostly still in the processor's cache.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "tcache_max:262144";
}

int main(int argc, char** argv) { return korvane::cmd::dispatch(argc, argv); }
