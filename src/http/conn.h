// The life of client connections: reading request heads in the event loop,
// running each request in a request context, carrying on with the next
// (pipelined) request, and the end of a conversation (drain, then close).
// What one request and its reply decide, the connection's keep-alive
// among it, is the exchange's (exchange.h); conn.cpp opens with the states
// of a connection.
//
// An idle connection, or one whose head is still coming, is a small record
// (plus the bytes of an unfinished head) and holds no thread and no
// context. A request gets a context when its head is complete; when its
// page cannot go on or its body is late, the context suspends until the
// connection's next event. Each connection is in its epoll set once, for
// input and output alike and edge-triggered, from its start to its end: no
// system call per request goes into keeping it there.
// What a download (or the end of any reply) leaves unsent goes into the
// connection's outbox instead: the context ends, and the event loop sends
// the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http/fdbudget.h"
#include "http/outbox.h"
#include "http/response.h"

namespace tw::http {

class StackPool;
struct Conn;

// The memory all unfinished request heads may hold together; a head that
// would pass it is refused as too large.
class HeadBudget {
 public:
  explicit HeadBudget(size_t total) : left_(static_cast<int64_t>(total)) {}
  // min(256 MiB, a quarter of the machine's memory).
  static size_t standard();
  // Before any head is counted.
  void reset(size_t total) { left_ = static_cast<int64_t>(total); }
  bool take(size_t n) {
    if (left_.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed) >= static_cast<int64_t>(n))
      return true;
    give(n);
    return false;
  }
  void give(size_t n) { left_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> left_;
};

class Connections {
 public:
  // Every open connection, and every request context, counts against fds.
  Connections(const HandlerFunc& h, StackPool& stacks, HeadBudget& heads, FdBudget& fds,
              const std::atomic<bool>& stopping);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A connection just accepted, to be watched by the given epoll set. It may
  // be served on the spot, on the calling thread.
  void open(int fd, int epoll);
  // A worker got the event of the connection whose tag is `tag`, with what
  // epoll reported.
  void onEvent(void* tag, uint32_t events);

  // When serving ends: wakes every transfer that waits (its socket is shut
  // down, so it fails), then, once no worker runs any more, lets each
  // suspended request run to its end and closes every connection.
  void shutdownAll();
  void closeAll();
  // Serving winds down: every idle connection that has had a request is
  // ended, and each other one closes once its reply has gone (a connection
  // that has had none yet gets its first). From any thread.
  void beginDrain();
  bool draining() const { return draining_.load(); }
  // Connections with a request under way (its reply not all sent).
  size_t busy() const;
  // Connections that have had no request yet.
  size_t fresh() const { return fresh_.load(); }
  // Connections closed since the last call.
  size_t takeClosed() { return closed_.exchange(0, std::memory_order_relaxed); }

 private:
  friend struct Conn;
  struct Slot;
  struct SlotPool;
  void add(Conn* c);
  void close(Conn* c);
  void freeSlot(Slot* s);
  bool release(Slot* s, uint64_t& n, uint32_t& events);
  void serveEvents(Slot* s, uint64_t n, uint32_t events);
  void handle(Conn* c);
  void awaitInput(Conn* c);
  void awaitOutput(Conn* c);
  void recheck(Conn* c);
  void startRequest(Conn* c);
  void unavailable(Conn* c);
  void resume(Conn* c);
  void endContext(Conn* c);
  void leaveBusy(Conn* c);
  void proceed(Conn* c);
  void sendRest(Conn* c);
  void nextHead(Conn* c);
  void closeGracefully(Conn* c);
  void readHead(Conn* c);
  void drain(Conn* c);
  void reject(Conn* c);

  const HandlerFunc& handler_;
  StackPool& stacks_;
  HeadBudget& heads_;
  FdBudget& fds_;
  FileShelf shelf_;
  const std::atomic<bool>& stopping_;

  // Every open connection, so the end of serving can reach them all. mu_
  // guards the list links (all_, each Conn's prev and next) and nothing
  // else: add() and close() change them on a worker, shutdownAll() walks
  // them from the stopping thread. A record leaves the list before it is
  // deleted, so a walk under mu_ never meets a closed descriptor.
  // closeAll() runs once no worker does and takes no lock for the walk.
  mutable std::mutex mu_;
  Conn* all_ = nullptr;
  // The slots events find connections through, one pool per epoll set so
  // that neighbouring slots are touched by the same threads; under mu_.
  std::vector<std::unique_ptr<SlotPool>> pools_;
  std::atomic<size_t> closed_{0};  // counted by the workers, taken by the watcher
  std::atomic<bool> draining_{false};
  std::atomic<size_t> fresh_{0};  // open, and no request has come yet
  // Requests refused for want of a stack since the last log line, and when
  // that line was written (steady-clock milliseconds).
  std::atomic<size_t> noStack_{0};
  std::atomic<int64_t> noStackLogged_{0};
};

}  // namespace tw::http
