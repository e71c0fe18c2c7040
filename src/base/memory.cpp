#include "base/memory.h"

#include <malloc.h>

#include <cstddef>

// Present when the process runs on jemalloc (the server links it); absent in
// programs on the C library's allocator, such as the tests.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace tw {

void releaseFreeMemory() {
  if (mallctl) {
    // jemalloc's background thread purges the arenas by itself within about
    // a second; this does it now, after flushing this thread's own cache,
    // which no other thread can reach. 4096 stands for all arenas.
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace tw
