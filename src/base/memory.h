// Giving memory back to the system once a burst of requests is over.
#pragma once

namespace tw {

// Returns the free memory the allocator still holds, in every arena, to the
// system: malloc_trim(0) for the C library's allocator, a purge of all arenas
// (and of the calling thread's cache) under jemalloc. Meant for a quiet
// moment after a burst: it walks all arenas under their locks, so it is not
// for the hot path.
void releaseFreeMemory();

}  // namespace tw
