#include "base/fdio.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tw {

namespace {

template <class Put>
bool putAll(std::string_view s, Put put) {
  while (!s.empty()) {
    ssize_t n = put(s);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool writeAll(int fd, std::string_view s) {
  return putAll(s, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool sendAll(int sock, std::string_view s) {
  return putAll(
      s, [sock](std::string_view rest) { return ::send(sock, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

}  // namespace tw
