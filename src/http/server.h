// The HTTP/1.1 server: listener, connections, request parsing, replies.
//
// Connections are spread over a few epoll sets; on each set a group of
// threads takes turns waiting. The thread that gets a connection's event
// reads and parses the head itself and runs the handler inline with
// blocking writes, then hands the connection back to the set. Before it
// runs a handler it makes sure another thread of the set is waiting
// (starting one if need be; threads that stay idle end), so a slow or
// blocked reply never holds up other connections. Idle connections cost a
// small record and no thread. There are no time-outs.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "http/response.h"

namespace tw::http {

class Server {
 public:
  explicit Server(Handler h);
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
  // Ends serve() from any thread and closes every connection. For tests:
  // the program itself never stops serving.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on addr and serves each request with h until the listener fails;
// returns only with that failure, e.g.
// "listen tcp 127.0.0.1:80: bind: permission denied".
Error listenAndServe(const std::string& addr, const Handler& h);

}  // namespace tw::http
