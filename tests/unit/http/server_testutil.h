// In-process server and raw-socket client for the server tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/fd.h"
#include "common/sendall.h"
#include "http/header.h"
#include "http/server.h"

namespace tw::http::testing {

// A Server on a free loopback port, serving on its own thread.
class TestServer {
 public:
  // headBudget: the memory all unfinished heads may hold (0: the default).
  explicit TestServer(HandlerFunc h, size_t headBudget = 0) : server_(std::move(h)) {
    auto r = server_.listen("127.0.0.1:0");
    if (!r) throw std::runtime_error(r.error().text());
    if (headBudget) server_.setHeadBudget(headBudget);
    thread_ = std::thread([this] { err_ = server_.serve(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  Server server_;
  Error err_;
  std::thread thread_;
};

struct Reply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool complete = false;

  const std::string* get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (asciiEqualFold(k, name)) return &v;
    return nullptr;
  }
  std::string value(std::string_view name) const {
    const std::string* v = get(name);
    return v ? *v : "<none>";
  }
};

class Client {
 public:
  // receiveBuffer: a small SO_RCVBUF set before connecting makes a client
  // that does not read stall the server after a few KiB (set later, it
  // confuses the window the connection agreed on).
  explicit Client(int port, int receiveBuffer = 0) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (receiveBuffer > 0)
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
    // The test side may time out; the server never does.
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd() const { return fd_.get(); }

  bool send(std::string_view s) { return tw::test::sendAll(fd_.get(), s); }

  // Reads until the peer closes (or the test-side time-out); true on EOF.
  bool readToEnd() {
    for (;;) {
      char b[65536];
      ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // True when the server closed the connection and nothing more came.
  bool closedNoMore() {
    bool eof = readToEnd();
    return eof && buf_.empty();
  }
  // True when nothing arrives within `wait` and the connection is open.
  bool quietFor(std::chrono::milliseconds wait) {
    if (!buf_.empty()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  std::string& buffered() { return buf_; }

  Reply read(bool head = false) {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    std::string h = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t eol = h.find("\r\n");
    r.statusLine = h.substr(0, eol);
    for (size_t pos = eol + 2; pos < h.size();) {
      size_t e = h.find("\r\n", pos);
      std::string line = h.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    int status = std::stoi(r.statusLine.substr(9, 3));
    if (head || status == 204 || status == 304 || status / 100 == 1) {
      r.complete = true;
      return r;
    }
    if (const std::string* te = r.get("Transfer-Encoding"); te && *te == "chunked") {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return r;
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2)
          if (!fill()) return r;
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
      r.complete = true;
    } else if (const std::string* cl = r.get("Content-Length")) {
      size_t n = std::stoul(*cl);
      while (buf_.size() < n)
        if (!fill()) {
          r.body = buf_;
          buf_.clear();
          return r;
        }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      r.complete = true;
    } else {
      r.complete = readToEnd();
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

 private:
  bool fill() {
    char b[65536];
    ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  Fd fd_;
  std::string buf_;
};

}  // namespace tw::http::testing
