// The threads that serve events: a few epoll sets, and on each a group of
// threads taking turns waiting. Whoever gets an event handles it on the
// spot. Requests suspend instead of blocking on a slow client, so one
// thread per set is usually enough; a watcher adds one to a set whose
// threads are all held up (a handler waiting on a cold disk), up to a fixed
// bound, and threads that stay idle end again.
//
// A set's only thread takes several events per wait. Those it has not
// handled yet wait in the set's list of taken events, where a thread the
// watcher adds finds them: an event taken is never held back behind a
// handler that blocks.
//
// Between threads: the sets and the callbacks are fixed before the first
// worker starts and only read afterwards (epoll_ctl and epoll_wait on a set
// are safe from any thread). A set's counters are atomics that its workers
// change and the watcher reads; the rest is the watcher's own or behind the
// mutex named next to it.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/cpuidle.h"
#include "base/fd.h"
#include "base/result.h"

namespace tw::http {

class Workers {
 public:
  // Called on a worker thread for each event of a source added with `tag`,
  // with what epoll reported (EPOLLIN, EPOLLOUT, ...).
  using Dispatch = void (*)(void* owner, void* tag, uint32_t events);
  // Called by the watcher (not a worker) when the load has gone, at most
  // once every few seconds: a chance to give memory back.
  using Quiet = void (*)(void* owner);

  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Makes the epoll sets and the stop signal (once).
  Result<void> open();
  size_t sets() const { return sets_.size(); }
  int epollOf(size_t i) const { return sets_[i]->epoll.get(); }
  // The set for a new connection, in turn.
  int nextEpoll();

  // Serves events until stop() or a failure of epoll itself: set 0 on the
  // calling thread, the others on threads of their own. Returns once every
  // worker has ended, with the failure if there was one.
  std::optional<Error> run(Dispatch d, Quiet q, void* owner);
  // From any thread: workers end after the event at hand.
  void stop();
  // From any thread, for a quiet moment: a waiting thread of each set hands
  // what its allocator cache holds back to the shared heap, where it can be
  // returned to the system. Threads that end do so anyway; this reaches the
  // ones that stay.
  void tidy();
  bool stopping() const { return stopping_.load(); }
  // Readable once stopping: lets a wait that stop() must cut short poll it.
  int stopFd() const { return wake_.get(); }

  // Upper bound on threads, the watcher included.
  static size_t maxThreads();

 private:
  struct Set {
    Fd epoll;
    std::atomic<int> threads{0};     // running on this set, or about to
    std::atomic<int> waiting{0};     // of those, the ones in (or on their way to) epoll_wait
    std::atomic<uint64_t> taken{0};  // events taken so far: stands still while the set is stuck
    uint64_t seenTaken = 0;          // the watcher's last look at `taken` (the watcher's only)
    // When the watcher last found all of the set's threads held up
    // (steady-clock nanoseconds): extra threads end a while after that.
    std::atomic<int64_t> lastStuck{0};
    Fd tidy;  // an eventfd, edge-triggered in this set: readable once per tidy()
    // Since when the watcher has found the set held up without a break
    // (steady-clock nanoseconds, 0 while it is not; the watcher's only).
    int64_t stuckSince = 0;
    // Events taken from the set and not handled yet, oldest first from
    // `heldNext`; under heldMu. `heldCount` lets a thread pass by an empty
    // list without the lock.
    std::mutex heldMu;
    std::vector<epoll_event> held;
    size_t heldNext = 0;
    std::atomic<size_t> heldCount{0};

    void hold(const epoll_event* ev, size_t n);
    bool takeHeld(epoll_event& ev);
  };

  void loop(Set& set, bool permanent);
  bool tidyThread(Set& set, bool permanent);
  bool serveOne(Set& set, const epoll_event& ev, bool permanent);
  bool retireSurplus(Set& set, bool permanent);
  void spawn(Set& set);
  void retire();
  void watch();
  void wakeWatcher();
  bool anyBusy() const;
  size_t busyThreads() const;
  void joinAll();

  std::vector<std::unique_ptr<Set>> sets_;
  std::atomic<size_t> next_{0};
  Fd wake_;
  char wakeTag_ = 0;
  std::atomic<bool> stopping_{false};
  Dispatch dispatch_ = nullptr;
  Quiet quiet_ = nullptr;
  void* owner_ = nullptr;

  std::mutex failMu_;
  std::optional<Error> failure_;  // under failMu_

  // Threads other than the one in run(); both lists under poolMu_.
  std::mutex poolMu_;
  std::list<std::thread> workers_;
  std::vector<std::thread> finished_;  // ended, waiting to be joined
  std::atomic<size_t> running_{0};     // all workers, run()'s thread included

  // The watcher sleeps while no thread is busy, so an idle server does not
  // wake up at all.
  std::thread watcher_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::atomic<bool> watcherAsleep_{false};
  SpareCpu spareCpu_;  // the watcher's only
  // Read once: the C library reads the count from a file at every call.
  const size_t cores_;
};

}  // namespace tw::http
