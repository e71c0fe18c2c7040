#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/fdio.h"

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
  (void)writeAll(2, line);
}

void fatal(std::string_view msg) {
  logLine(msg);
  std::_Exit(1);
}

}  // namespace tw
