// Whole reads of many small files of one folder, through the kernel's
// submission rings. Threads of one process share its descriptor table, and
// every open and close takes that table's lock: a page that opens hundreds
// of files on every core at once spends more time waiting for that lock
// than reading (perf: the lock's slow path under alloc_fd and file_close_fd
// took half the time of 15 threads doing a library page's calls). Files
// opened into a ring's own table of descriptors never enter the shared one,
// and a batch of up to 64 costs three calls (its opens, its reads, its
// closes) instead of three per file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tw {

// One file to read: its name in the folder (a C string) and the size last
// seen of it.
struct WholeRead {
  const char* name = nullptr;
  size_t sizeHint = 0;
  bool done = false;
  size_t at = 0;  // when done: where its content begins in the text
};

// Rings kept for reuse (making one costs more than a page's reads), shared
// by the threads that read through them, one at a time each.
class BatchReader {
 public:
  BatchReader();
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // Appends each file's content to `text`, in the order of files, and sets
  // done and at, where a single read of sizeHint + 1 bytes ends exactly at
  // sizeHint bytes: the file is as long as last seen and its whole content
  // is in. Files opened with O_RDONLY | O_NONBLOCK relative to dirFd. Every
  // other outcome (the file cannot be opened, a read fails or gives another
  // length, the kernel offers no ring) leaves the file undone and adds
  // nothing for it, for the caller's own reads, which then meet whatever
  // the ring met.
  void read(int dirFd, std::span<WholeRead> files, std::string& text);

 private:
  struct Ring;
  std::unique_ptr<Ring> take();
  void give(std::unique_ptr<Ring> r);

  std::mutex mu_;
  std::vector<std::unique_ptr<Ring>> free_;
  bool unavailable_ = false;  // the kernel refused a ring: none is asked for again
};

}  // namespace tw
