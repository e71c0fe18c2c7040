// The HTTP/1.1 server: listener, connections, request parsing, replies.
//
// Connections are spread over a few epoll sets; on each set a small group
// of threads takes turns waiting. The thread that gets a connection's event
// reads and parses the head itself, then runs the request in a request
// context of its own. A reply the client does not read, or a request body
// that has not come, suspends the context and parks the connection in its
// set until the socket is ready, so a stalled client holds no thread.
// Threads stay near the number of cores; a handler held up by the disk gets
// more, up to a fixed bound. Idle connections cost a small record and no
// thread, context or buffer. There are no time-outs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/response.h"

namespace tw::http {

class Server {
 public:
  explicit Server(HandlerFunc h);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket for addr ("host:port"; an empty host means
  // every local address, IPv4 and IPv6; an empty addr means ":http").
  Result<void> listen(const std::string& addr);
  // The port actually bound (useful after listening on port 0).
  int port() const;
  // Serves until the listener fails, and returns that failure; after
  // stop() it returns the error "http: Server closed".
  Error serve();
  // The memory that all unfinished request heads may hold together; a head
  // that would pass it is refused as too large. Set before serve(); the
  // default is 256 MiB or a quarter of the machine's memory if that is less.
  void setHeadBudget(size_t bytes);
  // Ends serve() from any thread and closes every connection, cutting
  // short the replies still under way.
  void stop();
  // Starts winding down, from any thread: the listener closes, idle
  // connections close, and each connection with a request under way closes
  // once its reply has gone. serve() goes on until stop().
  void beginShutdown();
  // What winding down waits for: connections with a reply still under way
  // or with no request yet (their first is still to come).
  size_t inFlight() const;
  // Of those, the ones with a reply under way.
  size_t repliesUnderWay() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::http
