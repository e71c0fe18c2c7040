/*
 * Loops over write(2), since one call may take only part of the bytes.
 */
#include "base/fdio.h"

#include <unistd.h>

namespace tw {

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tw
