#include "base/dirread.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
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

namespace tw {

namespace {

// The kernel fills a block with as many entries as fit; a folder of a few
// thousand names takes a block or two and the call that finds the end.
constexpr size_t kBlockSize = size_t{64} << 10;
// Room left in a block below which the next read takes a new one: enough
// for the longest entry (a 255-byte name and the record's fields).
constexpr size_t kMinRoom = 512;

}  // namespace

Result<DirNames> readDirNames(int dirFd) {
  DirNames out;
  char* block = nullptr;
  size_t used = kBlockSize;
  for (;;) {
    if (kBlockSize - used < kMinRoom) {
      out.blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
      block = out.blocks_.back().get();
      used = 0;
    }
    ssize_t got = ::getdents64(dirFd, block + used, kBlockSize - used);
    if (got < 0) {
      const int err = errno;
      return Error("getdents64: " + errnoText(err), err);
    }
    if (got == 0) return out;
    const auto end = used + static_cast<size_t>(got);
    // Names of a few dozen bytes take about this much each.
    out.entries_.reserve(out.entries_.size() + static_cast<size_t>(got) / 32);
    while (used < end) {
      dirent64 e;
      // The fixed fields, copied out: the records are packed at eight-byte
      // steps that need not suit the type's alignment.
      std::memcpy(&e, block + used, offsetof(dirent64, d_name));
      constexpr size_t kName = offsetof(dirent64, d_name);
      if (e.d_reclen <= kName || e.d_reclen > end - used)
        return Error("getdents64: a record past the data", EIO);
      // A record is padded to eight bytes after the name's NUL, so that NUL
      // is among its last eight bytes: the first NUL there ends the name.
      const char* rec = block + used;
      size_t stop = std::max<size_t>(kName, e.d_reclen - 8);
      while (stop < e.d_reclen && rec[stop] != '\0') stop++;
      if (stop == e.d_reclen) return Error("getdents64: a name without its end", EIO);
      used += e.d_reclen;
      std::string_view n(rec + kName, stop - kName);
      if (n == "." || n == "..") continue;
      out.entries_.push_back(DirName{n, e.d_type});
    }
  }
}

}  // namespace tw
