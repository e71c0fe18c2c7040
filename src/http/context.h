// The request context: one request's own stack and thread of control, so a
// reply that cannot go on (the client does not read) or a request body that
// has not come yet suspends the request instead of holding a thread. The
// connection resumes it on whichever worker gets the connection's event.
//
// Stacks come from a pool of mmap'd regions, each with a guard page below
// it; only the pages a request touches count in memory. The pool keeps a
// few free stacks for reuse and unmaps the rest, so memory comes back after
// a crowd of stalled clients has left. Each stack is two mappings (guard and
// stack), which counts against vm.max_map_count: with the usual 65530 about
// 30,000 requests can be suspended at once; past that a new request gets no
// context, and the connection answers it 503 by itself. Downloads hand the
// rest of their reply to the connection and give their stack back, so only
// pages still being rendered count here.
//
// Invariant: a context suspends only inside the connection's own I/O (reply
// writes and reading the request body, through IoWait), and that I/O is
// never called while the request holds a lock. These are all the locks
// request code takes, each around work that does no reply I/O:
//   - the template set's preparation lock (tmpl::Set), while a page is
//     prepared at its first use;
//   - the media-type table's fill lock (MimeCache), and the guard of the
//     function-local static that holds the process table, at the table's
//     first use (the server fills it before it serves, so a request takes
//     them only when that fill ran out of resources);
//   - the file shelf's lock (FileShelf), while the descriptor an outbox
//     sends a file from is looked up or let go;
//   - the ring pool's lock of the library page's batch reads (BatchReader);
// beyond these only the locks inside the C++ runtime, the allocator and
// ICU, none held when their call returns. So no suspended context can hold
// one, and a lock is always released on the thread that took it. A lock
// added to request code belongs on this list.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tw::http {

class StackPool;

class RequestContext {
 public:
  using Body = void (*)(void* arg);
  // A context that will run body(arg) on a stack of its own, or null when
  // no stack can be had.
  // lane: see StackPool::take.
  static std::unique_ptr<RequestContext> make(StackPool& pool, Body body, void* arg, size_t lane = 0);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Runs the context on the calling thread until it suspends or its body
  // returns; true once it has returned (its stack is then back in the pool).
  bool run();
  // Called from inside the context: gives the thread back to run()'s caller
  // until run() is called again (possibly on another thread).
  void suspend();

 private:
  struct Impl;
  explicit RequestContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The stacks of the request contexts.
class StackPool {
 public:
  // keepFree: how many free stacks stay mapped for reuse.
  explicit StackPool(size_t keepFree);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Usable bytes of each stack (the guard page comes on top).
  static size_t stackSize();

  struct Stack {
    char* low = nullptr;  // lowest usable byte, just above the guard page
    size_t size = 0;
    size_t lane = 0;  // where it goes back to
  };
  // A stack, or {} when no memory can be mapped. Each lane (the requests
  // of one epoll set, say) keeps the last stack it gave back for its next
  // request: the same stack is then still in the cache of the processor
  // that serves the lane, and the lane takes no lock. Lanes beyond
  // kLanes share one. The lanes' stacks count among the keepFree kept
  // when another is given back to the shared list; a lane takes its own
  // back without counting, so for a while the pool may keep up to one per
  // lane more.
  Stack take(size_t lane = 0);
  void give(Stack s);
  // Hands the pages of the free stacks back to the system; they stay mapped
  // and come back zeroed on first touch. For a quiet moment after a burst.
  void releaseFree();
  // Stacks in use plus free ones kept, for tests.
  size_t mapped() const;

  static constexpr size_t kLanes = 16;

 private:
  // The stack a lane keeps, null for none; on a cache line of its own, as
  // each is touched by one lane's threads.
  struct alignas(64) Lane {
    std::atomic<char*> spare{nullptr};
  };
  // Gives back to the shared list (or unmaps) a stack no lane keeps.
  void giveShared(Stack s);
  Lane lanes_[kLanes];
  mutable std::mutex mu_;
  std::vector<Stack> free_;
  size_t keepFree_;
  size_t mapped_ = 0;
};

}  // namespace tw::http
