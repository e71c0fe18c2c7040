#include "base/dirread.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/fd.h"

namespace tw {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<DirEntry>> readDirEntries(int dirFd) {
  // fdopendir takes the descriptor over, so it gets its own copy; opening
  // "." relative to dirFd also gives it a fresh read position.
  // Each failure keeps its errno, taken before anything else can change it:
  // callers tell a folder that cannot be read from a process that ran out.
  auto failed = [](std::string_view op) {
    const int err = errno;
    return Error(std::string(op) + ": " + errnoText(err), err);
  };
  Fd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return failed("open directory");
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own.get()));
  if (!dir) return failed("fdopendir");
  own.release();

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    // One thread reads this stream, which is all readdir asks.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return failed("readdirent");
      return entries;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back(DirEntry{std::string(n), e->d_type});
  }
}

}  // namespace tw
