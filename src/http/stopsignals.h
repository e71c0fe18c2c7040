// Stopping on SIGTERM and SIGINT. The first of them winds serving down: the
// listener and the idle connections close at once, replies under way get a
// grace period to finish, then serving ends. A second one ends the process
// at once, by the signal's own default action.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "http/server.h"

namespace tw::http {

class StopSignals {
 public:
  // Blocks both signals in the calling thread, and so in every thread it
  // starts afterwards, so that only the watcher takes them. Call it before
  // any thread is started.
  static void block();

  // Watches for the signals on a thread of its own while s serves.
  StopSignals(Server& s, std::chrono::milliseconds grace);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // After serve() has returned: the signal that ended it (0 if none), and
  // how many replies were still under way when the grace period ran out.
  int signal() const { return signal_.load(); }
  size_t cutShort() const { return cut_.load(); }
  // Once a signal has ended serving: returns when the watcher is done with
  // the server, so that it may go.
  void waitStopped() const { stopped_.wait(false); }

 private:
  void watch();

  Server& server_;
  std::chrono::milliseconds grace_;
  std::atomic<int> signal_{0};
  std::atomic<size_t> cut_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace tw::http
