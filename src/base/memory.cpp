#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <new>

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

void releaseThreadCache() {
  if (mallctl) mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

void* takeBlock(size_t n) {
  if (n < kOwnPagesFrom) return ::operator new(n);
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void giveBlock(void* p, size_t n) noexcept {
  if (!p) return;
  if (n < kOwnPagesFrom) return ::operator delete(p);
  ::munmap(p, n);
}

}  // namespace tw
