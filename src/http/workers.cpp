#include "http/workers.h"

#include <errno.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/memory.h"

namespace tw::http {

namespace {

// Idle threads of a set linger this long before they end, as long as
// another thread of the set is still waiting.
constexpr int kWorkerIdleMs = 30 * 1000;
// A thread added while its set was held up ends at its next event once the
// set has not been held up for this long. Extra threads cost every request
// of the set more sleeping and waking (events go round them all), so after
// a burst of slow pages they must not linger into the small requests that
// follow.
constexpr int64_t kSurplusLingerNs = int64_t{2} * 1000 * 1000 * 1000;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// How often the watcher looks for a set whose threads are all held up.
constexpr auto kWatchPeriod = std::chrono::milliseconds(10);
// When no processor is to spare, a set held up this long gets a second
// thread all the same. Slow pages that keep every processor busy take a
// few tens of milliseconds each and never reach it; a request waiting on a
// cold disk or a lock does, and its set's other connections are served.
constexpr int64_t kStarvedNs = int64_t{200} * 1000 * 1000;
// The owner hears of a quiet spell at most this often.
constexpr auto kQuietPeriod = std::chrono::seconds(2);

// Events one wait takes at most, while a set has one thread.
constexpr int kBatch = 32;

// The processors this process may run on: fewer than the machine has when
// it is pinned to some, and then threads for the others would only take
// turns.
size_t cores() {
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) == 0)
    return static_cast<size_t>(std::max(1, CPU_COUNT(&mine)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many epoll sets share the connections. Under load each set's thread
// serves its own connections without waking others. One set for every two
// cores did best with a load generator on the same machine: with more, each
// thread has too few connections and sleeps and wakes far more often per
// request; with fewer, cores go unused. On two processors one set would
// leave one of them to the watcher's extra threads, which come only when a
// request is held up: there each gets its own.
size_t setCount() {
  const size_t n = cores();
  return std::clamp<size_t>(std::max(std::min<size_t>(n, 2), (n + 1) / 2), 1, 16);
}

}  // namespace

size_t Workers::maxThreads() { return 2 * cores() + 16; }

Workers::Workers() : cores_(cores()) {}

Workers::~Workers() {
  stop();
  joinAll();
}

Result<void> Workers::open() {
  if (sets_.empty()) {
    for (size_t i = setCount(); i > 0; i--) {
      auto set = std::make_unique<Set>();
      set->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
      set->tidy.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.ptr = set.get();
      if (!set->epoll || !set->tidy ||
          ::epoll_ctl(set->epoll.get(), EPOLL_CTL_ADD, set->tidy.get(), &ev) != 0) {
        sets_.clear();
        return Error("epoll: " + errnoText(errno), errno);
      }
      sets_.push_back(std::move(set));
    }
  }
  if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Error("epoll: " + errnoText(errno), errno);
  return {};
}

int Workers::nextEpoll() {
  return sets_[next_.fetch_add(1, std::memory_order_relaxed) % sets_.size()]->epoll.get();
}

void Workers::stop() {
  stopping_ = true;
  uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  { std::lock_guard<std::mutex> g(watchMu_); }
  watchCv_.notify_all();
}

void Workers::tidy() {
  uint64_t one = 1;
  for (auto& set : sets_) (void)!::write(set->tidy.get(), &one, sizeof one);
}

std::optional<Error> Workers::run(Dispatch d, Quiet q, void* owner) {
  dispatch_ = d;
  quiet_ = q;
  owner_ = owner;
  for (auto& set : sets_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeTag_;
    ::epoll_ctl(set->epoll.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  }
  if (!stopping_) {
    watcher_ = std::thread([this] { watch(); });
    for (size_t i = 1; i < sets_.size(); i++) spawn(*sets_[i]);
    sets_[0]->threads++;
    sets_[0]->waiting++;
    running_++;
    loop(*sets_[0], true);
    running_--;
  }
  stop();
  joinAll();
  for (auto& set : sets_) ::epoll_ctl(set->epoll.get(), EPOLL_CTL_DEL, wake_.get(), nullptr);
  std::lock_guard<std::mutex> g(failMu_);
  return failure_;
}

void Workers::spawn(Set& set) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(poolMu_);
    done.swap(finished_);
    // The watcher is one of the threads.
    if (!stopping_ && running_.load() + 1 < maxThreads()) {
      // Counted before it runs, so that the watcher does not start another
      // one meanwhile.
      set.threads++;
      set.waiting++;
      running_++;
      try {
        workers_.emplace_back([this, &set] {
          loop(set, false);
          running_--;
        });
      } catch (const std::exception&) {
        // No thread to be had: this set's events wait for a busy thread.
        set.waiting--;
        set.threads--;
        running_--;
      }
    }
  }
  for (auto& t : done) t.join();
}

// Leaves this thread's object for someone else to join.
void Workers::retire() {
  std::lock_guard<std::mutex> g(poolMu_);
  auto self = std::this_thread::get_id();
  for (auto it = workers_.begin(); it != workers_.end(); ++it) {
    if (it->get_id() == self) {
      finished_.push_back(std::move(*it));
      workers_.erase(it);
      break;
    }
  }
}

void Workers::Set::hold(const epoll_event* ev, size_t n) {
  std::lock_guard<std::mutex> g(heldMu);
  held.insert(held.end(), ev, ev + n);
  heldCount.store(held.size() - heldNext);
}

bool Workers::Set::takeHeld(epoll_event& ev) {
  if (heldCount.load() == 0) return false;
  std::lock_guard<std::mutex> g(heldMu);
  if (heldNext == held.size()) return false;
  ev = held[heldNext++];
  if (heldNext == held.size()) {
    held.clear();
    heldNext = 0;
  }
  heldCount.store(held.size() - heldNext);
  return true;
}

// The life of a thread: wait on the set, handle what comes, wait again. The
// caller has already counted this thread as waiting. `permanent` threads
// never end on their own.
void Workers::loop(Set& set, bool permanent) {
  epoll_event evs[kBatch];
  for (;;) {
    if (stopping_) break;
    epoll_event ev;
    if (set.takeHeld(ev)) {
      if (stopping_) break;
      if (serveOne(set, ev, permanent)) return;
      if (retireSurplus(set, permanent)) return;
      set.waiting++;
      continue;
    }
    // A set with other threads shares its events out one at a time: each
    // goes to a thread that is free for it.
    const int most = set.threads.load() > 1 ? 1 : kBatch;
    int n = ::epoll_wait(set.epoll.get(), evs, most, permanent ? -1 : kWorkerIdleMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      {
        std::lock_guard<std::mutex> g(failMu_);
        if (!failure_) failure_ = Error("epoll_wait: " + errnoText(errno), errno);
      }
      stop();
      break;
    }
    if (n == 0) {
      // Idle for a while: end, unless this is the set's last waiter.
      if (set.waiting.fetch_sub(1) > 1) {
        set.threads--;
        retire();
        return;
      }
      set.waiting++;
      continue;
    }
    // Once stopping, nothing new is started: the owner closes what is left.
    if (stopping_) break;
    if (n > 1) set.hold(evs + 1, static_cast<size_t>(n - 1));
    if (serveOne(set, evs[0], permanent)) return;
    if (retireSurplus(set, permanent)) return;
    set.waiting++;
  }
  set.waiting--;
  set.threads--;
}

// After a burst the threads' allocator caches still hold what its requests
// freed. A set's tidy event reaches one of its threads, which empties its
// cache and, while other threads of the set wait, passes the event on (the
// writer is not waiting, so the event goes to another thread). A thread
// added for a burst then ends, which empties its cache for good; the set's
// own thread stays. Each pass ends an added thread or comes from the set's
// own, so the round ends when only the set's own thread waits. Returns
// whether the calling thread is to end.
bool Workers::tidyThread(Set& set, bool permanent) {
  uint64_t n;
  (void)!::read(set.tidy.get(), &n, sizeof n);
  releaseThreadCache();
  if (set.waiting.load() == 0) return false;
  uint64_t one = 1;
  (void)!::write(set.tidy.get(), &one, sizeof one);
  // Events taken and not handled yet are for a thread that stays.
  return !permanent && set.heldCount.load() == 0;
}

// Handles one event; the thread no longer counts as waiting. True when the
// thread has ended (a tidy round ends an added thread).
bool Workers::serveOne(Set& set, const epoll_event& ev, bool permanent) {
  set.taken.fetch_add(1, std::memory_order_relaxed);
  set.waiting--;
  // Both sides use sequentially consistent operations: either the
  // watcher's last look sees this thread busy, or this thread sees the
  // watcher asleep and wakes it.
  if (watcherAsleep_.load()) wakeWatcher();
  if (ev.data.ptr == &set) {
    if (!tidyThread(set, permanent)) return false;
    set.threads--;
    retire();
    return true;
  }
  if (ev.data.ptr != &wakeTag_) dispatch_(owner_, ev.data.ptr, ev.events);
  return false;
}

// Events reach the waiting threads of a set in turn, so a thread added for
// a burst keeps getting some even when it is not needed: it ends once its
// set has not been held up for a while. True when this thread has ended.
bool Workers::retireSurplus(Set& set, bool permanent) {
  if (!permanent && set.waiting.load() > 0 && set.heldCount.load() == 0 &&
      steadyNanos() - set.lastStuck.load(std::memory_order_relaxed) > kSurplusLingerNs) {
    set.threads--;
    retire();
    return true;
  }
  return false;
}

void Workers::wakeWatcher() {
  if (!watcherAsleep_.exchange(false)) return;
  { std::lock_guard<std::mutex> g(watchMu_); }
  watchCv_.notify_one();
}

size_t Workers::busyThreads() const {
  size_t busy = 0;
  for (const auto& set : sets_) {
    int t = set->threads.load(), w = set->waiting.load();
    if (t > w) busy += static_cast<size_t>(t - w);
  }
  return busy;
}

bool Workers::anyBusy() const {
  for (const auto& set : sets_) {
    if (set->threads.load() > set->waiting.load()) return true;
  }
  return false;
}

// Looks at every set now and then while something is being handled. A set
// whose threads are all busy (or that has taken events no thread has
// handled) and that has handled no event since the last look is held up: it gets one more thread, so its
// other connections go on being served. When no processor is to spare (slow pages keep every one busy), a
// thread more would only take turns with the busy ones, and every thread of a set costs its requests more
// waking: a set then gets a second thread only once it has been held up for kStarvedNs, and no third.
void Workers::watch() {
  std::unique_lock<std::mutex> lk(watchMu_);
  auto lastQuiet = std::chrono::steady_clock::now();
  bool activeSinceQuiet = false;
  while (!stopping_) {
    watchCv_.wait_for(lk, kWatchPeriod, [this] { return stopping_.load(); });
    if (stopping_) break;
    // Sampled at every look, so that the answer covers the last one only.
    // Where the machine's idle time cannot be read, the busy threads tell.
    std::optional<bool> spare = spareCpu_.since();
    const int64_t now = steadyNanos();
    for (auto& set : sets_) {
      uint64_t taken = set->taken.load(std::memory_order_relaxed);
      // Events taken and left waiting count too: the set's other threads
      // may all be asleep in epoll_wait, where they do not see them.
      if ((set->waiting.load() == 0 || set->heldCount.load() > 0) && taken == set->seenTaken) {
        if (set->stuckSince == 0) set->stuckSince = now;
        bool room = spare ? *spare : busyThreads() < cores_;
        if (room || (set->threads.load() < 2 && now - set->stuckSince >= kStarvedNs)) {
          set->lastStuck.store(now, std::memory_order_relaxed);
          lk.unlock();
          spawn(*set);
          lk.lock();
        }
      } else {
        set->stuckSince = 0;
      }
      set->seenTaken = taken;
    }
    if (anyBusy()) {
      activeSinceQuiet = true;
      continue;
    }
    if (quiet_ && activeSinceQuiet) {
      // Keep looking until the owner may hear of the quiet.
      if (std::chrono::steady_clock::now() - lastQuiet < kQuietPeriod) continue;
      lk.unlock();
      quiet_(owner_);
      lk.lock();
      lastQuiet = std::chrono::steady_clock::now();
      activeSinceQuiet = false;
    }
    watcherAsleep_ = true;
    if (anyBusy()) {
      watcherAsleep_ = false;
      continue;
    }
    watchCv_.wait(lk, [this] { return !watcherAsleep_.load() || stopping_.load(); });
  }
}

void Workers::joinAll() {
  if (watcher_.joinable()) watcher_.join();
  for (;;) {
    std::vector<std::thread> join;
    {
      std::lock_guard<std::mutex> g(poolMu_);
      join.swap(finished_);
      for (auto& t : workers_) join.push_back(std::move(t));
      workers_.clear();
    }
    if (join.empty()) break;
    for (auto& t : join) t.join();
  }
}

}  // namespace tw::http
