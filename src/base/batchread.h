// Whole reads of many small files of one folder, through the kernel's
// submission rings. Threads of one process share its descriptor table, and
// every open and close takes that table's lock: a page that opens hundreds
// of files on every core at once spends more time waiting for that lock
// than reading (perf: the lock's slow path under alloc_fd and file_close_fd
// took half the time of 15 threads doing a library page's calls). Files
// opened into a ring's own table of descriptors never enter the shared one,
// and a batch of them costs one call instead of three per file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tw {

// One file to read: its name in the folder and the size last seen of it.
struct WholeRead {
  const std::string* name = nullptr;
  size_t sizeHint = 0;
  std::string* out = nullptr;  // the content, when done
  bool done = false;
};

// Rings kept for reuse (making one costs more than a page's reads), shared
// by the threads that read through them, one at a time each.
class BatchReader {
 public:
  BatchReader();
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // Reads each file into *out and sets done, where a single read of
  // sizeHint + 1 bytes ends exactly at sizeHint bytes: the file is as long as
  // last seen and its whole content is in. Files opened with O_RDONLY |
  // O_NONBLOCK relative to dirFd. Every other outcome (the file cannot be
  // opened, a read fails or gives another length, the kernel offers no
  // ring) leaves the file undone and *out as it was, for the caller's own
  // reads, which then meet whatever the ring met.
  void read(int dirFd, std::span<WholeRead> files);

 private:
  struct Ring;
  std::unique_ptr<Ring> take();
  void give(std::unique_ptr<Ring> r);

  std::mutex mu_;
  std::vector<std::unique_ptr<Ring>> free_;
  bool unavailable_ = false;  // the kernel refused a ring: none is asked for again
};

}  // namespace tw
