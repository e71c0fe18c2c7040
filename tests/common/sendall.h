// Whole sends from a test's client socket, which blocks on each send: the
// server's own sends go through http's waiting sendAll instead.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace tw::test {

// Sends every byte of s, retrying short sends; false when a send fails (a
// peer that has gone fails it instead of raising SIGPIPE).
inline bool sendAll(int sock, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(sock, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tw::test
