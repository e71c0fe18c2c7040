// The server runs on jemalloc. A burst of page requests leaves freed memory
// in the allocator; glibc's per-thread arenas keep it until each is trimmed
// by hand, while jemalloc's background thread hands back pages that stayed
// unused for a second, whatever the threads do. Eight arenas rather than
// four per core let a later request reuse what an earlier one freed on
// another thread, which keeps the peak down when many pages render at once.
// Read by jemalloc at start-up; the environment (MALLOC_CONF) can still
// override it.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:8";
}
