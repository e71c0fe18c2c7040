// Giving memory back to the system once a burst of requests is over.
#pragma once

namespace tw {

// Returns the free memory the allocator still holds, in every thread's
// arena, to the system. Meant for a thread that has just gone idle: it
// walks all arenas under their locks, so it is not for the hot path.
void releaseFreeMemory();

}  // namespace tw
