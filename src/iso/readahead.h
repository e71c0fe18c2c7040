// A read-ahead window in front of a byte source, for the many small reads
// one request makes while it parses an image and walks its tree: the
// descriptors, the directory sectors and the continuation areas of one walk
// usually lie close together, so one bigger read of the image file answers
// what would be a dozen small ones.
//
//   ReadAheadSource src(std::make_unique<FdSource>(fd, path));
//   readFull(src, buf, 2048, 16 * 2048);  // fills the window from sector 16 on
//   readFull(src, buf, 2048, 17 * 2048);  // answered from memory
//
// Every read gives exactly what the source behind it would give: the same
// bytes, the same short counts at the end of the data, the same failures. The
// window has a fixed size, whatever the image, and lives as long as its
// owner (one Reader, within one request); nothing is kept beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "iso/iso9660.h"

namespace tw::iso {

class ReadAheadSource final : public Source {
 public:
  // Big enough for the descriptors and the first directories of a usual
  // image in one read; small enough to stay a cheap copy when little of it
  // is used.
  static constexpr size_t kDefaultWindow = size_t{32} * 1024;

  // window: bytes per fill, a multiple of kSectorSize (at least one sector).
  explicit ReadAheadSource(std::unique_ptr<Source> inner, size_t window = kDefaultWindow);

  // Not safe for concurrent use (the window changes under a read): one
  // request's reader reads from one thread at a time.
  tw::Result<size_t> readAt(void* buf, size_t n, uint64_t off) const override;
  // Into the window, when it holds all n bytes. While pinned, reads the
  // window cannot answer go to the source behind it and leave the window be.
  const unsigned char* view(size_t n, uint64_t off) const override;
  void pin() const override { pins_++; }
  void unpin() const override { pins_--; }

 private:
  // Whether [off, off + n) can be answered from the window as it is.
  bool answers(size_t n, uint64_t off) const;
  // Reads the window from off's sector on; false (and no window) when the
  // source fails there.
  bool fill(uint64_t off) const;

  std::unique_ptr<Source> inner_;
  size_t size_;
  // What the window holds: have_ bytes from start_. Fewer than size_ means
  // that the data ends at start_ + have_. Changed by reads, which are const
  // for the callers: the bytes a read gives never depend on it.
  mutable std::unique_ptr<char[]> window_;
  mutable bool filled_ = false;
  mutable uint64_t start_ = 0;
  mutable size_t have_ = 0;
  // Bytes asked for and bytes filled so far: reads scattered all over an
  // image would refill the window for a few bytes each, so a fill is made
  // only while the fills stay within a few times what was asked.
  mutable uint64_t asked_ = 0;
  mutable uint64_t filledBytes_ = 0;
  mutable int pins_ = 0;
};

}  // namespace tw::iso
