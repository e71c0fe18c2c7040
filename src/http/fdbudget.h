// The descriptors the server may have open, and the share of them kept for
// the requests being served. Open connections and the files their replies
// send from are counted; while they would leave less than the reserve, the
// listener takes no new connection, so a request on a connection already
// open still finds a descriptor for the file it asks for.
#pragma once

#include <atomic>
#include <cstddef>

namespace tw::http {

class FdBudget {
 public:
  // limit: the soft RLIMIT_NOFILE; reserve: kept for running requests.
  FdBudget(size_t limit, size_t reserve) : limit_(limit), reserve_(reserve) {}
  // The budget of this process: its descriptor limit, and a reserve for
  // the most requests that can run at once (`requests`), each opening a
  // few files, plus the server's own. Never more than half the limit.
  static FdBudget forProcess(size_t requests);

  size_t limit() const { return limit_; }
  size_t reserve() const { return reserve_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Called when a descriptor given back lets the paused listener go on.
  // Set before serving starts.
  using Wake = void (*)(void* owner);
  void onRoom(Wake w, void* owner) {
    wake_ = w;
    wakeOwner_ = owner;
  }

  void take() { used_.fetch_add(1, std::memory_order_relaxed); }
  void give() {
    used_.fetch_sub(1, std::memory_order_seq_cst);
    if (!paused_.load(std::memory_order_seq_cst) || !room()) return;
    bool was = true;
    if (paused_.compare_exchange_strong(was, false) && wake_) wake_(wakeOwner_);
  }
  bool room() const { return used_.load(std::memory_order_seq_cst) + reserve_ < limit_; }

  // The listener stops taking connections. False when there is room again
  // already (a connection closed meanwhile): it goes on at once.
  bool pause() {
    paused_.store(true, std::memory_order_seq_cst);
    if (!room()) return true;
    bool was = true;
    // Whoever clears the flag goes on accepting.
    return !paused_.compare_exchange_strong(was, false);
  }

 private:
  size_t limit_;
  size_t reserve_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> paused_{false};
  Wake wake_ = nullptr;
  void* wakeOwner_ = nullptr;
};

}  // namespace tw::http
