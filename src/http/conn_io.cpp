#include "http/conn_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

namespace tw::http {

namespace {

Error ioError(const char* op, int err) { return Error(std::string(op) + ": " + errnoText(err), err); }

// Waits without limit: the server has no time-outs, and a peer that went away
// shows up as POLLERR/POLLHUP, which makes the next call fail.
void waitFor(int sock, short events) {
  pollfd p{sock, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<void> sendAll(int sock, std::initializer_list<std::string_view> parts, int flags) {
  iovec iov[8];
  size_t cnt = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (cnt == std::size(iov)) return Error("sendAll: too many parts");
    iov[cnt].iov_base = const_cast<char*>(p.data());
    iov[cnt].iov_len = p.size();
    cnt++;
  }
  size_t first = 0;
  while (first < cnt) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = cnt - first;
    ssize_t n = ::sendmsg(sock, &m, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(sock, POLLOUT);
        continue;
      }
      return ioError("write", errno);
    }
    size_t left = static_cast<size_t>(n);
    while (first < cnt && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      first++;
    }
    if (first < cnt) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Result<uint64_t> sendFileAll(int sock, int file, uint64_t off, uint64_t n) {
  uint64_t sent = 0;
  bool copy = false;  // sendfile(2) refused this file: fall back to read + send
  std::vector<char> buf;
  while (sent < n) {
    uint64_t want = n - sent;
    if (!copy) {
      off_t o = static_cast<off_t>(off + sent);
      ssize_t r = ::sendfile(sock, file, &o, want > (1u << 30) ? (1u << 30) : want);
      if (r > 0) {
        sent += static_cast<uint64_t>(r);
        continue;
      }
      if (r == 0) break;  // the file is shorter than announced
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(sock, POLLOUT);
        continue;
      }
      if ((errno == EINVAL || errno == ENOSYS) && sent == 0) {
        copy = true;
        continue;
      }
      return ioError(errno == EPIPE || errno == ECONNRESET ? "write" : "sendfile", errno);
    }
    if (buf.empty()) buf.resize(64 * 1024);
    ssize_t r = ::pread(file, buf.data(), want < buf.size() ? want : buf.size(), static_cast<off_t>(off + sent));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ioError("read", errno);
    }
    if (r == 0) break;
    auto s = sendAll(sock, {std::string_view(buf.data(), static_cast<size_t>(r))});
    if (!s) return s.error();
    sent += static_cast<uint64_t>(r);
  }
  return sent;
}

Result<size_t> recvSome(int sock, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(sock, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(sock, POLLIN);
      continue;
    }
    return ioError("read", errno);
  }
}

}  // namespace tw::http
