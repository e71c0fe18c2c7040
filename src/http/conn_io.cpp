/*
 * Moves reply bytes and file contents out through a socket, and request bytes in, retrying
 * interrupted calls and turning failures into Error values that carry the errno. Memory parts are
 * gathered into one iovec list whose progress is kept in place, so a send can stop at a full
 * buffer and go on from the same byte. The waiting senders loop over such attempts and call IoWait
 * between them; the others return to the caller with what has gone so far. File sends count from
 * an explicit offset and leave the descriptor's own position alone.
 */
#include "http/conn_io.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

namespace tw::http {

namespace {

// The code travels beside the text because callers branch on it: BodySettler::readMore waits on
// EAGAIN and gives up on other codes.
Error ioError(const char* op, int err) { return Error(std::string(op) + ": " + errnoText(err), err); }

// The system calls give -errno on failure. A waiting request may resume on
// another thread, and errno lives per thread: its address must not be kept
// across a wait, so it is read here, in calls the compiler cannot merge.
// (Clang has no noipa; for it, not inlining is what keeps them apart.)
#if defined(__clang__)
#define TW_OWN_ERRNO [[gnu::noinline]]
#else
#define TW_OWN_ERRNO [[gnu::noipa]]
#endif
TW_OWN_ERRNO ssize_t sysSendmsg(int sock, const msghdr* m, int flags) {
  ssize_t n = ::sendmsg(sock, m, flags);
  return n < 0 ? -errno : n;
}

TW_OWN_ERRNO ssize_t sysSendfile(int sock, int file, off_t* off, size_t n) {
  ssize_t r = ::sendfile(sock, file, off, n);
  return r < 0 ? -errno : r;
}

TW_OWN_ERRNO ssize_t sysPread(int file, char* buf, size_t n, off_t off) {
  ssize_t r = ::pread(file, buf, n, off);
  return r < 0 ? -errno : r;
}

TW_OWN_ERRNO ssize_t sysRecv(int sock, char* buf, size_t n) {
  ssize_t r = ::recv(sock, buf, n, 0);
  return r < 0 ? -errno : r;
}

}  // namespace

namespace {

// Holds pointers into the caller's parts, not copies, so those bytes must stay valid until the
// last push, across waits too.
struct Gathered {
  iovec iov[8];
  size_t cnt = 0;
  size_t first = 0;  // the first part not yet sent whole
  bool done() const { return first == cnt; }
};

Result<Gathered> gather(std::initializer_list<std::string_view> parts) {
  Gathered g;
  for (std::string_view p : parts) {
    // An empty part takes no slot; if all are empty, the list is done at once and no system call
    // is made.
    if (p.empty()) continue;
    if (g.cnt == std::size(g.iov)) return Error("sendAll: too many parts");
    g.iov[g.cnt].iov_base = const_cast<char*>(p.data());
    g.iov[g.cnt].iov_len = p.size();
    g.cnt++;
  }
  return g;
}

// Sends until everything has gone or the socket takes no more; the bytes
// sent.
Result<size_t> push(int sock, Gathered& g, int flags) {
  size_t total = 0;
  while (!g.done()) {
    msghdr m{};
    m.msg_iov = g.iov + g.first;
    m.msg_iovlen = g.cnt - g.first;
    // MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a SIGPIPE that could end the
    // process.
    ssize_t n = sysSendmsg(sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n < 0) {
      if (n == -EINTR) continue;
      if (n == -EAGAIN || n == -EWOULDBLOCK) break;
      return ioError("write", static_cast<int>(-n));
    }
    total += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    // With parts of 100, 50 and 30 bytes and n = 120, the first is passed over, left becomes 20,
    // and the second is trimmed to its last 30 bytes.
    while (!g.done() && left >= g.iov[g.first].iov_len) {
      left -= g.iov[g.first].iov_len;
      g.first++;
    }
    // Once all parts are sent, first equals cnt, which may lie one past the array.
    if (!g.done()) {
      g.iov[g.first].iov_base = static_cast<char*>(g.iov[g.first].iov_base) + left;
      g.iov[g.first].iov_len -= left;
    }
  }
  return total;
}

}  // namespace

Result<void> sendAll(int sock, IoWait& w, std::initializer_list<std::string_view> parts, int flags) {
  auto g = gather(parts);
  if (!g) return g.error();
  for (;;) {
    auto r = push(sock, *g, flags);
    if (!r) return r.error();
    if (g->done()) return {};
    w.wait(sock, EPOLLOUT);
  }
}

Result<size_t> sendNow(int sock, std::initializer_list<std::string_view> parts, int flags) {
  auto g = gather(parts);
  if (!g) return g.error();
  return push(sock, *g, flags);
}

Result<FilePush> sendFileNow(int sock, int file, uint64_t off, uint64_t n) {
  FilePush p;
  while (p.sent < n) {
    uint64_t want = n - p.sent;
    off_t o = static_cast<off_t>(off + p.sent);
    // From offset 0 with 1 MiB to go, this asks for 260096 bytes, ending 2 KiB into a page; the
    // next call asks for the full 262144 and ends there too.
    ssize_t r = sysSendfile(sock, file, &o, fileCallBytes(off + p.sent, want));
    if (r > 0) {
      p.sent += static_cast<uint64_t>(r);
      continue;
    }
    // The request is never for zero bytes here, so 0 can only mean the end of the file.
    if (r == 0) {
      p.stop = FilePush::Stop::FileEnded;
      return p;
    }
    const int e = static_cast<int>(-r);
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      p.stop = FilePush::Stop::Full;
      return p;
    }
    // Only a refusal before the first byte is reported as NoZeroCopy; the same code later is a
    // plain error.
    if ((e == EINVAL || e == ENOSYS) && p.sent == 0) {
      p.stop = FilePush::Stop::NoZeroCopy;
      return p;
    }
    return ioError(e == EPIPE || e == ECONNRESET ? "write" : "sendfile", e);
  }
  return p;
}

Result<uint64_t> sendFileAll(int sock, IoWait& w, int file, uint64_t off, uint64_t n) {
  uint64_t sent = 0;
  bool copy = false;  // sendfile(2) refused this file: fall back to read + send
  std::vector<char> buf;
  while (sent < n) {
    uint64_t want = n - sent;
    if (!copy) {
      off_t o = static_cast<off_t>(off + sent);
      ssize_t r = sysSendfile(sock, file, &o, fileCallBytes(off + sent, want));
      if (r > 0) {
        sent += static_cast<uint64_t>(r);
        continue;
      }
      if (r == 0) break;  // the file is shorter than announced
      const int e = static_cast<int>(-r);
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        w.wait(sock, EPOLLOUT);
        continue;
      }
      if ((e == EINVAL || e == ENOSYS) && sent == 0) {
        copy = true;
        continue;
      }
      return ioError(e == EPIPE || e == ECONNRESET ? "write" : "sendfile", e);
    }
    // Allocated on the first copying pass only, so the sendfile path costs no buffer.
    if (buf.empty()) buf.resize(size_t{64} * 1024);
    ssize_t r =
        sysPread(file, buf.data(), want < buf.size() ? want : buf.size(), static_cast<off_t>(off + sent));
    if (r < 0) {
      if (r == -EINTR) continue;
      return ioError("read", static_cast<int>(-r));
    }
    if (r == 0) break;
    auto s = sendAll(sock, w, {std::string_view(buf.data(), static_cast<size_t>(r))});
    if (!s) return s.error();
    // sendAll has either sent the whole block or failed, so the count can grow by all of r.
    sent += static_cast<uint64_t>(r);
  }
  return sent;
}

Result<size_t> recvNow(int sock, char* buf, size_t n) {
  for (;;) {
    ssize_t r = sysRecv(sock, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (r == -EINTR) continue;
    // Both names for "nothing yet" become EAGAIN, the one code the caller has to test.
    if (r == -EAGAIN || r == -EWOULDBLOCK) return ioError("read", EAGAIN);
    return ioError("read", static_cast<int>(-r));
  }
}

}  // namespace tw::http
