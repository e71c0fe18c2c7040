#include "handlers/sidecars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/exactnames.h"
#include "base/fd.h"
#include "base/syspath.h"

namespace tw::handlers {

namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// The whole file, when it is a regular one. A FIFO would block the request
// forever, and a link to a device such as /dev/zero would never end.
bool readFile(int at, const std::string& name, std::string& out) {
  Fd fd(sys::openat(at, name, kOpenFlags));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return readToEnd(fd.get(), static_cast<size_t>(st.st_size), true, out);
}

}  // namespace

bool readToEnd(int fd, size_t sizeHint, bool regular, std::string& out) {
  std::string s;
  size_t size = sizeHint;
  size_t got = 0;
  for (;;) {
    // Up to one byte past the expected end, to see the end; past it, in steps.
    size_t want = got <= size ? size - got + 1 : 16384;
    s.resize(got + want);
    ssize_t n = ::read(fd, s.data() + got, want);
    if (n < 0) return false;
    got += static_cast<size_t>(n);
    // Short of what was asked for, at or past the expected end: that is the end.
    if (n == 0 || (static_cast<size_t>(n) < want && got >= size)) break;
    if (!regular && got > size) {
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
      regular = true;
      size = static_cast<size_t>(st.st_size);
    }
  }
  s.resize(got);
  out = std::move(s);
  return true;
}

SidecarFinder::SidecarFinder(int dirFd, const ListingIndex& index, std::optional<bool> exactNames)
    : dirFd_(dirFd), index_(index), exactNames_(exactNames) {}

bool SidecarFinder::absentMeansMissing() {
  if (!exactNames_) exactNames_ = namesMatchExactly(dirFd_);
  return *exactNames_;
}

std::string SidecarFinder::description(const std::string& name, ListingIndex::Status s) {
  std::string out;
  switch (s.kind) {
    case ListingIndex::Kind::File: {
      Fd fd(::openat(dirFd_, name.c_str(), kOpenFlags));
      if (fd) readToEnd(fd.get(), s.sizeHint, false, out);
      break;
    }
    // A link may lead to a FIFO or a device, which the open file shows.
    case ListingIndex::Kind::Link: readFile(dirFd_, name, out); break;
    case ListingIndex::Kind::Other: break;
    case ListingIndex::Kind::Absent:
      if (!absentMeansMissing()) readFile(dirFd_, name, out);
      break;
  }
  return out;
}

void SidecarFinder::readAhead(std::span<const std::string_view> stems, BatchReader& batch) {
  std::vector<WholeRead> reads;
  for (std::string_view stem : stems) {
    std::string name(stem);
    name += kDescriptionExt;
    ListingIndex::Status s = index_.find(name);
    if (s.kind != ListingIndex::Kind::File) continue;
    ahead_.push_back(Ahead{std::move(name), {}, false});
    reads.push_back(WholeRead{nullptr, s.sizeHint, nullptr, false});
  }
  // The names and contents stay where they are from here on.
  for (size_t i = 0; i < reads.size(); i++) {
    reads[i].name = &ahead_[i].name;
    reads[i].out = &ahead_[i].content;
  }
  batch.read(dirFd_, reads);
  for (size_t i = 0; i < reads.size(); i++) ahead_[i].done = reads[i].done;
}

Sidecars SidecarFinder::find(std::string_view stem) {
  Sidecars found;
  name_.assign(stem);
  name_ += kDescriptionExt;
  if (aheadAt_ < ahead_.size() && ahead_[aheadAt_].name == name_) {
    Ahead& a = ahead_[aheadAt_++];
    found.description = a.done ? std::move(a.content) : description(name_, index_.find(name_));
  } else {
    found.description = description(name_, index_.find(name_));
  }
  for (std::string_view ext : kCoverExts) {
    name_.resize(stem.size());
    name_ += ext;
    ListingIndex::Status s = index_.find(name_);
    bool exists = s.kind == ListingIndex::Kind::File || s.kind == ListingIndex::Kind::Other;
    // Where the listing cannot tell, a status query that follows links does.
    if (s.kind == ListingIndex::Kind::Link ||
        (s.kind == ListingIndex::Kind::Absent && !absentMeansMissing())) {
      struct stat st;
      exists = ::fstatat(dirFd_, name_.c_str(), &st, 0) == 0;
    }
    if (exists) {
      found.coverExt = ext;
      break;
    }
  }
  return found;
}

Sidecars sidecarsAt(std::string base) {
  Sidecars found;
  size_t baseSize = base.size();
  base += kDescriptionExt;
  readFile(AT_FDCWD, base, found.description);
  for (std::string_view ext : kCoverExts) {
    base.resize(baseSize);
    base += ext;
    struct stat st;
    // The whole path carries the request's folder path, which may hold a NUL.
    const char* path = sys::cPath(base);
    if (path && ::fstatat(AT_FDCWD, path, &st, 0) == 0) {
      found.coverExt = ext;
      break;
    }
  }
  return found;
}

}  // namespace tw::handlers
