// quellor: the Korvane node and its operator command-line tool.
#include "cmd/quellor/dispatch.h"

// The allocator's settings, read by jemalloc when it starts (MALLOC_CONF in the environment still
// adds to them).
// - tcache_max: the larger blocks of a request (a 64 KiB body, its scan text, the buffers of a
//   large answer) are freed on the I/O thread that allocated them, which wants the same sizes
//   again for its next request: kept in the thread's cache up to 256 KiB rather than 32 KiB, they
//   come back without a trip through the arena, and mostly still in the processor's cache.
// - thp, metadata_thp: the heap and the allocator's own tables on transparent huge pages. A
//   request touches blocks of many size classes, each class in pages of its own: on 4 KiB pages
//   each needs a TLB entry of its own, on 2 MiB pages a handful of entries serve them all. The
//   cost is resident memory: each arena holds whole huge pages (about 20 MB more with 2 I/O
//   threads, 60 MB with 15). A system whose THP setting is "never" ignores the request.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "tcache_max:262144,thp:always,metadata_thp:always";
}

int main(int argc, char** argv) { return korvane::cmd::dispatch(argc, argv); }
