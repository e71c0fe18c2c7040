#include "http/fdbudget.h"

#include <sys/resource.h>

#include <algorithm>

namespace tw::http {

namespace {

// What one request may hold open at once (a folder, a file, the folder's
// index page, a description), and the server's own descriptors (standard
// streams, listener, epoll sets, their wake-ups, the allocator's).
constexpr size_t kPerRequest = 4;
constexpr size_t kOwn = 64;

}  // namespace

FdBudget FdBudget::forProcess(size_t requests) {
  rlimit r{};
  size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    // Every descriptor the system grants is one more client served; the
    // soft limit is only a default for programs that never asked.
    if (r.rlim_cur < r.rlim_max) {
      rlimit raised = r;
      raised.rlim_cur = r.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    limit = r.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(r.rlim_cur);
  }
  return FdBudget(limit, std::min(requests * kPerRequest + kOwn, limit / 2));
}

}  // namespace tw::http
