// A process that has run out of descriptors, for as long as a test needs
// it: the soft RLIMIT_NOFILE is lowered so that only a given number of
// descriptors can still be opened, then put back.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <stdexcept>

namespace tw::test {

class DescriptorBudget {
 public:
  // spare: how many more descriptors may be opened meanwhile. Open ones
  // stay usable; the lowest free slots are the ones an open takes, so the
  // limit goes just below the free slot after the last spare one.
  explicit DescriptorBudget(int spare = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) throw std::runtime_error("getrlimit");
    rlim_t limit = 0;
    for (int fd = 0, free = 0;; ++fd) {
      if (static_cast<rlim_t>(fd) >= old_.rlim_cur) throw std::runtime_error("no room to spare");
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      if (free++ == spare) {
        limit = static_cast<rlim_t>(fd);
        break;
      }
    }
    rlimit low = old_;
    low.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit");
  }
  ~DescriptorBudget() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

 private:
  rlimit old_{};
};

}  // namespace tw::test
