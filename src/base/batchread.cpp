#include "base/batchread.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

namespace tw {

namespace {

// Files in flight at once: the ring's own descriptor table has this many
// places, and a round of opens, reads or closes takes one entry per file.
constexpr size_t kSlots = 64;
// Bigger files are left to the caller, whose reads take any size.
constexpr size_t kMaxHint = size_t{64} << 20;
// A ring keeps its read buffers from batch to batch, up to this size each:
// enough for most descriptions, little for a ring to hold while idle.
constexpr size_t kKeptBuffer = size_t{4} << 10;

}  // namespace

struct BatchReader::Ring {
  io_uring ring{};
  bool live = false;
  std::string bufs[kSlots];

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (live) io_uring_queue_exit(&ring);
  }

  bool open() {
    if (io_uring_queue_init(kSlots, &ring, 0) != 0) return false;
    live = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    bool ok = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
              io_uring_opcode_supported(probe, IORING_OP_READ) &&
              io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe) io_uring_free_probe(probe);
    return ok && io_uring_register_files_sparse(&ring, kSlots) == 0;
  }

  // Submits what was queued and waits for all of it; each completion's
  // result goes to result[tag] when result is given. False when the ring
  // failed or took less than was queued.
  bool run(unsigned queued, ssize_t* result, size_t n) {
    if (queued == 0) return true;
    int submitted = io_uring_submit(&ring);
    if (submitted < 0) return false;
    for (int seen = 0; seen < submitted;) {
      io_uring_cqe* cqe = nullptr;
      int w = io_uring_wait_cqe(&ring, &cqe);
      if (w == -EINTR) continue;
      if (w < 0) return false;
      uint64_t tag = io_uring_cqe_get_data64(cqe);
      if (result && tag < n) result[tag] = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
      seen++;
    }
    return static_cast<unsigned>(submitted) == queued;
  }

  // One round: an operation made by prep(sqe, i) for each file i of n that
  // take(i) wants, all submitted in one call. Each operation runs inline
  // there; chained ones would each wait for a pass of the ring's deferred
  // work instead.
  template <class Take, class Prep>
  bool round(size_t n, Take&& take, Prep&& prep, ssize_t* result) {
    unsigned queued = 0;
    for (size_t i = 0; i < n; i++) {
      if (!take(i)) continue;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (!sqe) return false;  // never: the ring has room for a whole round
      prep(sqe, static_cast<unsigned>(i));
      io_uring_sqe_set_data64(sqe, i);
      queued++;
    }
    return run(queued, result, n);
  }

  // One batch of at most kSlots files, in three rounds: every open, then
  // every read, then every close. False when the ring can no longer be
  // trusted (what it had taken is then drained or cancelled with it).
  bool batch(int dirFd, std::span<WholeRead> files, std::string& text) {
    const size_t n = files.size();
    ssize_t opened[kSlots], got[kSlots];
    std::fill_n(opened, n, -1);
    std::fill_n(got, n, -1);
    auto wanted = [&](size_t i) {
      const WholeRead& f = files[i];
      return !f.done && f.name && f.sizeHint <= kMaxHint;
    };
    auto isOpen = [&](size_t i) { return opened[i] >= 0; };
    auto openIt = [&](io_uring_sqe* sqe, unsigned i) {
      io_uring_prep_openat_direct(sqe, dirFd, files[i].name, O_RDONLY | O_NONBLOCK, 0, i);
    };
    auto readIt = [&](io_uring_sqe* sqe, unsigned i) {
      const size_t len = files[i].sizeHint + 1;
      if (bufs[i].size() < len) bufs[i].resize(len);
      io_uring_prep_read(sqe, static_cast<int>(i), bufs[i].data(), static_cast<unsigned>(len), 0);
      sqe->flags |= IOSQE_FIXED_FILE;
    };
    auto closeIt = [](io_uring_sqe* sqe, unsigned i) { io_uring_prep_close_direct(sqe, i); };
    if (!round(n, wanted, openIt, opened) || !round(n, isOpen, readIt, got)) return false;
    // Every file opened is closed, whatever became of its read.
    if (!round(n, isOpen, closeIt, nullptr)) return false;
    for (size_t i = 0; i < files.size(); i++) {
      WholeRead& f = files[i];
      if (got[i] < 0 || static_cast<size_t>(got[i]) != f.sizeHint) continue;
      f.at = text.size();
      text.append(bufs[i].data(), f.sizeHint);
      f.done = true;
    }
    for (std::string& b : bufs) {
      if (b.size() > kKeptBuffer) std::string().swap(b);
    }
    return true;
  }
};

BatchReader::BatchReader() = default;
BatchReader::~BatchReader() = default;

std::unique_ptr<BatchReader::Ring> BatchReader::take() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (unavailable_) return nullptr;
    if (!free_.empty()) {
      std::unique_ptr<Ring> r = std::move(free_.back());
      free_.pop_back();
      return r;
    }
  }
  auto r = std::make_unique<Ring>();
  if (r->open()) return r;
  std::lock_guard<std::mutex> g(mu_);
  unavailable_ = true;
  return nullptr;
}

void BatchReader::give(std::unique_ptr<Ring> r) {
  std::lock_guard<std::mutex> g(mu_);
  free_.push_back(std::move(r));
}

void BatchReader::read(int dirFd, std::span<WholeRead> files, std::string& text) {
  if (files.empty()) return;
  std::unique_ptr<Ring> ring = take();
  if (!ring) return;
  for (size_t at = 0; at < files.size(); at += kSlots) {
    if (!ring->batch(dirFd, files.subspan(at, std::min(kSlots, files.size() - at)), text)) return;  // dropped
  }
  give(std::move(ring));
}

}  // namespace tw
