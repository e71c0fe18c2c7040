// Memory that goes back to the system when a burst of requests is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tw {

// Returns the free memory the allocator still holds, in every arena, to the
// system: malloc_trim(0) for the C library's allocator, a purge of all arenas
// (and of the calling thread's cache) under jemalloc. Meant for a quiet
// moment after a burst: it walks all arenas under their locks, so it is not
// for the hot path.
void releaseFreeMemory();
// Hands what the calling thread's allocator cache holds back to the shared
// heap (jemalloc's thread cache; nothing to do on the C library's
// allocator). Cheap; for a thread with nothing else to do.
void releaseThreadCache();

// Blocks of at least this size come straight from the system.
inline constexpr size_t kOwnPagesFrom = size_t{64} * 1024;

// Bytes from their own anonymous mapping (for n >= kOwnPagesFrom) or from the
// allocator. A request that holds a big listing while its client reads
// slowly would otherwise leave its mark on the allocator: when thousands do
// at once, the allocator's bookkeeping for their blocks grows by tens of
// megabytes and keeps that size for good, while a mapping of one's own is
// gone, bookkeeping and all, when it is unmapped. Throws std::bad_alloc.
void* takeBlock(size_t n);
// n must be the size the block was taken with.
void giveBlock(void* p, size_t n) noexcept;

// An allocator for containers that may grow big (the entries of a listing):
// small ones stay on the allocator, big ones get mappings of their own.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(takeBlock(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { giveBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A block from takeBlock, given back when it ends.
struct BlockDeleter {
  size_t size = 0;
  void operator()(char* p) const noexcept { giveBlock(p, size); }
};
using Block = std::unique_ptr<char[], BlockDeleter>;
inline Block makeBlock(size_t n) { return Block(static_cast<char*>(takeBlock(n)), BlockDeleter{n}); }

}  // namespace tw
