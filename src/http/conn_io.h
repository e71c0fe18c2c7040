// Transfers on the server's non-blocking sockets. A send that finds the
// kernel buffer full waits through an IoWait: the request context parks the
// connection in the event loop and suspends, so a slow peer holds up only
// its own request and no thread. Reads never wait; their callers wait
// through the same IoWait, holding no buffer meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/result.h"

namespace tw::http {

// What one read asks of a socket, for request heads and bodies alike.
inline constexpr size_t kReadChunk = size_t{16} * 1024;

class IoWait {
 public:
  // Returns once sock may be ready for `events` (EPOLLIN or EPOLLOUT), or
  // the peer has gone (the next call then fails). Never called under a
  // lock: it may suspend the request.
  virtual void wait(int sock, uint32_t events) = 0;
  // The request has closed every file it opened and opens no more.
  virtual void holdsNoFile() {}

 protected:
  ~IoWait() = default;
};

// Sends every byte of every part, in order. Fails when the peer has gone.
// `flags` are added to the sendmsg(2) flags (MSG_MORE when more follows).
Result<void> sendAll(int sock, IoWait& w, std::initializer_list<std::string_view> parts, int flags = 0);
// How much of a file the next sendfile(2) call is asked to move, from file
// offset `at` with `left` bytes to go: at most kFileBytesPerCall, and when
// more calls follow, cut so that the call ends 2 KiB into a page. Both were
// measured on loopback with a client that keeps up (1 GiB, two processors):
// - one call for the whole file kept the sender in the kernel with the
//   receiving side's work piling onto it; calls of 128-512 KiB cost less;
// - calls that start on a page boundary cost twice those that start inside
//   a page, in the server's CPU (about 400 against 190 ms per GiB), in the
//   client's, and in wall time: most of the difference was the time spent
//   handing segments on with interrupts held off.
// The cap also lets a set's other connections take their turn during a fast
// client's huge file.
inline constexpr uint64_t kFileBytesPerCall = uint64_t{256} * 1024;
inline constexpr uint64_t fileCallBytes(uint64_t at, uint64_t left) {
  if (left <= kFileBytesPerCall) return left;
  const uint64_t end = at + kFileBytesPerCall;
  return kFileBytesPerCall - ((end - 2048) & 4095);
}
// Sends n bytes of file from off, zero-copy. Gives the bytes sent: fewer than
// n when the file ends early. Fails when the peer has gone (or the file
// cannot be read).
Result<uint64_t> sendFileAll(int sock, IoWait& w, int file, uint64_t off, uint64_t n);
// Sends what the socket takes now, without waiting: the bytes sent, fewer
// than all when its buffer is full. Fails when the peer has gone.
Result<size_t> sendNow(int sock, std::initializer_list<std::string_view> parts, int flags = 0);
// The same for n bytes of file from off, zero-copy; says why it stopped
// short.
struct FilePush {
  enum class Stop : uint8_t { None, Full, FileEnded, NoZeroCopy };
  uint64_t sent = 0;
  Stop stop = Stop::None;
};
Result<FilePush> sendFileNow(int sock, int file, uint64_t off, uint64_t n);
// Reads what is there without waiting; 0 at end of stream, the error code
// EAGAIN when nothing has come yet.
Result<size_t> recvNow(int sock, char* buf, size_t n);

}  // namespace tw::http
