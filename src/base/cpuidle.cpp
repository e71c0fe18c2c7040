#include "base/cpuidle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace tw {

std::optional<CpuTicks> parseCpuTicks(const char* text, size_t len) {
  const char* p = text;
  const char* end = text + len;
  if (len < 4 || std::string_view(p, 4) != "cpu ") return std::nullopt;
  p += 4;
  uint64_t v[8] = {};
  int n = 0;
  while (n < 8) {
    while (p < end && *p == ' ') p++;
    if (p == end || *p < '0' || *p > '9') break;
    auto r = std::from_chars(p, end, v[n]);
    if (r.ec != std::errc()) return std::nullopt;
    p = r.ptr;
    n++;
  }
  // user nice system idle, at the least; iowait and the rest where given.
  if (n < 4) return std::nullopt;
  CpuTicks t{v[3] + v[4], 0};
  for (int i = 0; i < n; i++) t.total += v[i];
  return t;
}

// The processor count is read once: the C library reads it from a file at
// every call, and the watcher asks a hundred times a second.
SpareCpu::SpareCpu() : cpus_(std::max(1u, std::thread::hardware_concurrency())) { open(); }

void SpareCpu::open() {
  fd_.reset(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
  // A process that had run out of descriptors may well open the file at
  // the next look; only a file that is not there, or may not be read, is
  // given up on.
  opened_ = fd_ || !outOfResources(errno);
}

std::optional<bool> SpareCpu::since() {
  if (!opened_) open();
  if (!fd_) return std::nullopt;
  char buf[256];
  ssize_t got = ::pread(fd_.get(), buf, sizeof buf, 0);
  if (got <= 0) return std::nullopt;
  auto ticks = parseCpuTicks(buf, static_cast<size_t>(got));
  if (!ticks) return std::nullopt;
  if (!sampled_ || ticks->total < total_ || ticks->idle < idle_) {
    sampled_ = true;
    idle_ = ticks->idle;
    total_ = ticks->total;
    return last_;
  }
  const uint64_t total = ticks->total - total_, idle = ticks->idle - idle_;
  if (total == 0) return last_;
  idle_ = ticks->idle;
  total_ = ticks->total;
  // The ticks of all processors together: one processor's share of them
  // idle means one processor to spare, on average.
  last_ = idle * cpus_ >= total;
  return last_;
}

}  // namespace tw
