#include "handlers/sidecars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/exactnames.h"
#include "base/fd.h"
#include "base/syspath.h"

namespace tw::handlers {

namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// A sidecar that cannot be opened, queried or read is one the page shows
// without: nothing to report, unless the failure came from running out of
// resources, which says nothing about the sidecar.
Result<void> unlessShort(std::string_view op, const std::string& name, int err) {
  if (outOfResources(err)) return sysError(op, name, err);
  return {};
}

// The description read from fd into out, which stays empty when the file
// cannot be read or is no regular file.
Result<void> readDescription(int fd, size_t sizeHint, bool regular, const std::string& name,
                             std::string& out) {
  auto r = readToEnd(fd, sizeHint, regular, out);
  if (!r && outOfResources(r.error().code)) return r.error().wrap(name);
  return {};
}

// The whole file, when it is a regular one. A FIFO would block the request
// forever, and a link to a device such as /dev/zero would never end.
Result<void> readFile(int at, const std::string& name, std::string& out) {
  Fd fd(sys::openat(at, name, kOpenFlags));
  if (!fd) return unlessShort("open", name, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unlessShort("fstat", name, errno);
  if (!S_ISREG(st.st_mode)) return {};
  return readDescription(fd.get(), static_cast<size_t>(st.st_size), true, name, out);
}

// Whether a status query that follows links finds path; fails when the
// query ran out of resources.
Result<bool> existsFollowing(int at, const char* path) {
  struct stat st;
  if (::fstatat(at, path, &st, 0) == 0) return true;
  const int err = errno;
  if (outOfResources(err)) return sysError("stat", path, err);
  return false;
}

}  // namespace

Result<void> readToEnd(int fd, size_t sizeHint, bool regular, std::string& out) {
  std::string s;
  size_t size = sizeHint;
  size_t got = 0;
  for (;;) {
    // Up to one byte past the expected end, to see the end; past it, in steps.
    size_t want = got <= size ? size - got + 1 : 16384;
    s.resize(got + want);
    ssize_t n = ::read(fd, s.data() + got, want);
    if (n < 0) {
      const int err = errno;
      return Error("read: " + errnoText(err), err);
    }
    got += static_cast<size_t>(n);
    // Short of what was asked for, at or past the expected end: that is the end.
    if (n == 0 || (static_cast<size_t>(n) < want && got >= size)) break;
    if (!regular && got > size) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return Error("fstat: " + errnoText(err), err);
      }
      if (!S_ISREG(st.st_mode)) return Error("not a regular file");
      regular = true;
      size = static_cast<size_t>(st.st_size);
    }
  }
  s.resize(got);
  out = std::move(s);
  return {};
}

SidecarFinder::SidecarFinder(int dirFd, const ListingIndex& index, std::optional<bool> exactNames)
    : dirFd_(dirFd), index_(index), exactNames_(exactNames) {}

bool SidecarFinder::absentMeansMissing() {
  if (!exactNames_) exactNames_ = namesMatchExactly(dirFd_);
  return *exactNames_;
}

Result<void> SidecarFinder::description(const std::string& name, ListingIndex::Status s, std::string& out) {
  switch (s.kind) {
    case ListingIndex::Kind::File: {
      Fd fd(::openat(dirFd_, name.c_str(), kOpenFlags));
      if (!fd) return unlessShort("open", name, errno);
      return readDescription(fd.get(), s.sizeHint, false, name, out);
    }
    // A link may lead to a FIFO or a device, which the open file shows.
    case ListingIndex::Kind::Link: return readFile(dirFd_, name, out);
    case ListingIndex::Kind::Other: return {};
    case ListingIndex::Kind::Absent:
      if (!absentMeansMissing()) return readFile(dirFd_, name, out);
      return {};
  }
  return {};
}

void SidecarFinder::readAhead(std::span<const std::string_view> stems, BatchReader& batch,
                              std::string& text) {
  std::vector<size_t> hints;
  for (std::string_view stem : stems) {
    name_.assign(stem);
    name_ += kDescriptionExt;
    ListingIndex::Status s = index_.find(name_);
    if (s.kind != ListingIndex::Kind::File) continue;
    ahead_.push_back(Ahead{aheadNames_.size(), name_.size()});
    aheadNames_ += name_;
    aheadNames_ += '\0';
    hints.push_back(s.sizeHint);
  }
  // The names stay where they are from here on, and the text has room for
  // every description as long as the listing saw it.
  std::vector<WholeRead> reads(ahead_.size());
  size_t room = 0;
  for (size_t hint : hints) room += hint;
  text.reserve(text.size() + room);
  for (size_t i = 0; i < reads.size(); i++) {
    reads[i].name = aheadNames_.data() + ahead_[i].nameAt;
    reads[i].sizeHint = hints[i];
  }
  batch.read(dirFd_, reads, text);
  for (size_t i = 0; i < reads.size(); i++) {
    ahead_[i].done = reads[i].done;
    ahead_[i].at = reads[i].at;
    ahead_[i].size = hints[i];
  }
}

Result<Sidecars> SidecarFinder::find(std::string_view stem, std::string& text) {
  Sidecars found;
  name_.assign(stem);
  name_ += kDescriptionExt;
  bool next =
      aheadAt_ < ahead_.size() &&
      std::string_view(aheadNames_).substr(ahead_[aheadAt_].nameAt, ahead_[aheadAt_].nameSize) == name_;
  if (next && ahead_[aheadAt_].done) {
    found.descriptionAt = ahead_[aheadAt_].at;
    found.descriptionSize = ahead_[aheadAt_].size;
    aheadAt_++;
  } else {
    if (next) aheadAt_++;
    std::string content;
    if (auto r = description(name_, index_.find(name_), content); !r) return r.error();
    found.descriptionAt = text.size();
    found.descriptionSize = content.size();
    text += content;
  }
  for (std::string_view ext : kCoverExts) {
    name_.resize(stem.size());
    name_ += ext;
    ListingIndex::Status s = index_.find(name_);
    bool exists = s.kind == ListingIndex::Kind::File || s.kind == ListingIndex::Kind::Other;
    // Where the listing cannot tell, a status query that follows links does.
    if (s.kind == ListingIndex::Kind::Link ||
        (s.kind == ListingIndex::Kind::Absent && !absentMeansMissing())) {
      auto e = existsFollowing(dirFd_, name_.c_str());
      if (!e) return e.error();
      exists = *e;
    }
    if (exists) {
      found.coverExt = ext;
      break;
    }
  }
  return found;
}

Result<Sidecars> sidecarsAt(std::string base, std::string& text) {
  Sidecars found;
  size_t baseSize = base.size();
  base += kDescriptionExt;
  std::string content;
  if (auto r = readFile(AT_FDCWD, base, content); !r) return r.error();
  found.descriptionAt = text.size();
  found.descriptionSize = content.size();
  text += content;
  for (std::string_view ext : kCoverExts) {
    base.resize(baseSize);
    base += ext;
    // The whole path carries the request's folder path, which may hold a NUL.
    const char* path = sys::cPath(base);
    if (!path) continue;
    auto e = existsFollowing(AT_FDCWD, path);
    if (!e) return e.error();
    if (*e) {
      found.coverExt = ext;
      break;
    }
  }
  return found;
}

}  // namespace tw::handlers
