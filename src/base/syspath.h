// File-system calls on paths held as std::string. The kernel reads a path
// up to its first NUL byte, so a path from a request that holds one would
// silently name a shorter one ("readme.txt\0junk" opening readme.txt);
// these calls refuse such a path instead, failing with EINVAL as the
// platform does for a name it cannot take. Results and errno as the calls
// they wrap.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tw::sys {

// The path for a system call, or nullptr with errno set to EINVAL when it
// holds a NUL byte.
const char* cPath(const std::string& path);

int open(const std::string& path, int flags);
int openat(int dirFd, const std::string& path, int flags);
int stat(const std::string& path, struct stat* st);
int lstat(const std::string& path, struct stat* st);

}  // namespace tw::sys
