// The listening socket: taking over the one a service manager passed on or
// opening one on an address as the command line gives it, and taking
// connections off it with a back-off while accepting fails for a moment
// (out of descriptors).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "http/fdbudget.h"

namespace tw::http {

struct Listener {
  Fd fd;             // non-blocking
  std::string text;  // the bound address as errors and logs name it
  int port = 0;
  bool inherited = false;  // handed over by the service manager
};

// The listener to serve: the socket a service manager passed on, if it
// passed one (inheritedSocket in http/activation.h), or else one opened on
// addr by bindListener.
Result<Listener> openListener(const std::string& addr);

// Opens a listener on addr ("host:port"; an empty host means every local
// address, IPv4 and IPv6; an empty addr means ":http").
Result<Listener> bindListener(const std::string& addr);

// The address of a connected socket's peer, as log lines name it.
std::string peerText(int fd);

// Takes connections off a listener from whichever thread its event wakes.
class Acceptor {
 public:
  using Take = void (*)(void* owner, int fd);
  // stopFd becomes readable when serving ends; it cuts a back-off short.
  // No connection is taken while fds has no room for one; the budget wakes
  // the acceptor again (through acceptAll) once there is.
  Acceptor(const Listener& l, int stopFd, const std::atomic<bool>& stopping, FdBudget& fds);

  // Takes every pending connection (the listener reports only new
  // arrivals) and hands each descriptor to take. Accepting is done by one
  // thread at a time, which keeps the back-off in one place; a thread that
  // finds another one accepting leaves word and returns. After a temporary
  // failure it logs "http: Accept error: ..." and waits 5ms, doubling up to
  // 1s. Any other failure is returned: it ends serving.
  std::optional<Error> acceptAll(Take take, void* owner);
  // Stops listening at once, from any thread: new connections are refused
  // and the ones not yet taken are reset (a socket handed over by the
  // service manager is only no longer accepted from). The descriptor stays
  // open (a thread may be accepting on it) until the Listener goes.
  void close();

 private:
  std::optional<Error> acceptPending(Take take, void* owner);
  // False when the budget has no room: accepting stops until it has.
  bool roomForOne();

  const Listener& l_;
  int stopFd_;
  const std::atomic<bool>& stopping_;
  FdBudget& fds_;
  bool paused_ = false;  // as the log last said; guarded by mu_
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::atomic<bool> wanted_{false};
  std::chrono::milliseconds delay_{0};  // guarded by mu_
};

}  // namespace tw::http
