/*
 * Each wrapper passes its path through cPath first; on nullptr it returns -1 without a system
 * call, leaving the errno that cPath set.
 */
#include "base/syspath.h"

#include <fcntl.h>

#include <cerrno>

namespace tw::sys {

const char* cPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  // Points into path, so it is valid only while that string lives unchanged.
  return path.c_str();
}

int open(const std::string& path, int flags) {
  const char* p = cPath(path);
  return p ? ::open(p, flags) : -1;
}

int openat(int dirFd, const std::string& path, int flags) {
  const char* p = cPath(path);
  return p ? ::openat(dirFd, p, flags) : -1;
}

int stat(const std::string& path, struct stat* st) {
  const char* p = cPath(path);
  return p ? ::stat(p, st) : -1;
}

int lstat(const std::string& path, struct stat* st) {
  const char* p = cPath(path);
  return p ? ::lstat(p, st) : -1;
}

}  // namespace tw::sys
