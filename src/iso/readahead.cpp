#include "iso/readahead.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tw::iso {

namespace {

// Fills may copy at most this many times the bytes asked for (after the
// first, which is always made): walks that jump about the image then cost
// a bounded multiple of what they read, never a window per byte.
constexpr uint64_t kFillRatio = 4;

}  // namespace

ReadAheadSource::ReadAheadSource(std::unique_ptr<Source> inner, size_t window)
    : inner_(std::move(inner)), size_(std::max<size_t>(window - window % kSectorSize, kSectorSize)) {}

bool ReadAheadSource::answers(size_t n, uint64_t off) const {
  if (!filled_ || off < start_) return false;
  // A window that came back short ends where the data ends: everything
  // from its start on is known, also what lies past the end.
  if (have_ < size_) return true;
  const uint64_t rel = off - start_;
  return rel <= have_ && n <= have_ - rel;
}

bool ReadAheadSource::fill(uint64_t off) const {
  const uint64_t start = off - off % kSectorSize;
  if (!window_) window_ = std::make_unique_for_overwrite<char[]>(size_);
  filled_ = false;
  auto r = inner_->readAt(window_.get(), size_, start);
  if (!r) return false;
  filled_ = true;
  start_ = start;
  have_ = *r;
  filledBytes_ += *r;
  return true;
}

const unsigned char* ReadAheadSource::view(size_t n, uint64_t off) const {
  if (n == 0 || !filled_ || off < start_) return nullptr;
  const uint64_t rel = off - start_;
  if (rel > have_ || n > have_ - rel) return nullptr;
  asked_ += n;
  return reinterpret_cast<const unsigned char*>(window_.get()) + rel;
}

Result<size_t> ReadAheadSource::readAt(void* buf, size_t n, uint64_t off) const {
  if (n == 0) return size_t(0);
  asked_ += n;
  if (!answers(n, off)) {
    // A read the window cannot hold even from its own sector on, a fill
    // past the copying bound and a fill that fails all leave the read to
    // the source itself, so that it gives what it would have given.
    const bool fits = n <= size_ - off % kSectorSize;
    if (pins_ > 0 || !fits || filledBytes_ > kFillRatio * asked_ || !fill(off))
      return inner_->readAt(buf, n, off);
  }
  const uint64_t rel = off - start_;
  if (rel >= have_) return size_t(0);
  const size_t k = std::min<uint64_t>(n, have_ - rel);
  std::memcpy(buf, window_.get() + rel, k);
  return k;
}

}  // namespace tw::iso
