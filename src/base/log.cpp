#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tw {

void logLine(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so lines from different threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void fatal(std::string_view msg) {
  logLine(msg);
  std::_Exit(1);
}

}  // namespace tw
