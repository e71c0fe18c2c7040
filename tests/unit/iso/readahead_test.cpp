// The read-ahead window must give exactly what the source behind it gives,
// while answering neighbouring reads from one fill.
#include "iso/readahead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iso/iso9660.h"

namespace tw::iso {
namespace {

// Counts what reaches the source behind the window; reads that touch
// [failFrom, ...) fail as a broken disc would.
class CountingSource final : public Source {
 public:
  CountingSource(std::string_view data, int* calls, uint64_t* bytes, uint64_t failFrom = UINT64_MAX)
      : mem_(data), calls_(calls), bytes_(bytes), failFrom_(failFrom) {}
  Result<size_t> readAt(void* buf, size_t n, uint64_t off) const override {
    ++*calls_;
    *bytes_ += n;
    if (off + n > failFrom_) return Error("read t.iso: input/output error", 5);
    return mem_.readAt(buf, n, off);
  }

 private:
  MemorySource mem_;
  int* calls_;
  uint64_t* bytes_;
  uint64_t failFrom_;
};

std::string imageOf(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 2048) % 26);
  return s;
}

constexpr size_t kWindow = 4 * kSectorSize;

struct Read {
  size_t n;
  uint64_t off;
};

// What a read gives, as text: the bytes, or the failure.
std::string outcome(const Source& src, Read r) {
  std::string buf(r.n, '\0');
  auto got = src.readAt(buf.data(), r.n, r.off);
  if (!got) return "error: " + got.error().text();
  buf.resize(*got);
  return buf;
}

std::string fullOutcome(const Source& src, Read r) {
  std::string buf(r.n, '\0');
  auto got = readFull(src, buf.data(), r.n, r.off);
  if (!got) return "error: " + got.error().text();
  return buf;
}

TEST(ReadAhead, GivesWhatTheSourceGivesWithFewerReads) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<Read> reads;
    int innerCalls;
    uint64_t failFrom = UINT64_MAX;
  };
  const uint64_t s = kSectorSize;
  std::vector<Case> cases = {
      {"reads inside one window come from one fill", 10 * s, {{s, 0}, {s, s}, {100, 5000}, {s, 3 * s}}, 1},
      {"a read across the window end fills again from its own sector",
       10 * s,
       {{s, 0}, {2 * s, 3 * s + 1024}},
       2},
      {"the refilled window answers what follows", 10 * s, {{s, 0}, {2 * s, 3 * s + 1024}, {s, 6 * s}}, 2},
      {"a read bigger than the window goes straight through", 10 * s, {{kWindow + 1, 0}, {s, 0}, {s, s}}, 2},
      {"a read that cannot fit from its sector on goes straight through", 10 * s, {{kWindow - 999, 1000}}, 1},
      {"a read before the window fills it again", 10 * s, {{s, 8 * s}, {s, 0}, {s, 8 * s}}, 3},
      {"reads nothing for nothing", 10 * s, {{0, 0}, {0, 100 * s}}, 0},
      {"an image shorter than the window ends where it ends",
       3 * s + 5,
       {{s, 0}, {s, 3 * s}, {10, 3 * s + 5}, {10, 3 * s + 4}, {s, 1000 * s}},
       1},
      {"reads past the end after a full window",
       5 * s,
       {{s, 0}, {s, 5 * s}, {s, 4 * s + 100}, {s, 6 * s}},
       3},
      {"an image cut inside its first sector", 100, {{s, 0}, {50, 50}, {51, 50}, {1, 99}, {1, 100}}, 1},
      {"an empty image", 0, {{s, 0}, {s, 16 * s}}, 1},
      {"a fill that fails leaves the read to the source", 10 * s, {{s, 0}, {s, s}}, 4, 2 * s},
      {"a failing read fails as the source's own", 10 * s, {{s, 2 * s}, {s, 0}}, 4, 2 * s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = imageOf(c.size);
    int calls = 0;
    uint64_t bytes = 0;
    ReadAheadSource ra(std::make_unique<CountingSource>(data, &calls, &bytes, c.failFrom), kWindow);
    int refCalls = 0;
    uint64_t refBytes = 0;
    CountingSource ref(data, &refCalls, &refBytes, c.failFrom);
    for (Read r : c.reads) EXPECT_EQ(outcome(ra, r), outcome(ref, r)) << r.n << " at " << r.off;
    EXPECT_EQ(calls, c.innerCalls);
  }
}

// Every read of a grid, in an order that moves the window back and forth,
// against the plain source: the same bytes and the same "EOF" / "unexpected
// EOF" through readFull.
TEST(ReadAhead, ReadFullAgreesAcrossTheGrid) {
  const uint64_t s = kSectorSize;
  for (size_t size : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{3 * s + 17}, size_t{4 * s},
                      size_t{9 * s + 1}}) {
    std::string data = imageOf(size);
    MemorySource plain(data);
    int calls = 0;
    uint64_t bytes = 0;
    ReadAheadSource ra(std::make_unique<CountingSource>(data, &calls, &bytes), kWindow);
    std::vector<uint64_t> offs;
    for (uint64_t o :
         {uint64_t{0}, uint64_t{1}, s - 1, s, s + 1, 3 * s, 4 * s - 1, 4 * s, 5 * s, 9 * s, 10 * s})
      offs.push_back(o);
    offs.push_back(size > 0 ? size - 1 : 0);
    offs.push_back(size);
    offs.push_back(size + 1);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < offs.size(); ++k) {
        uint64_t off = offs[pass == 0 ? k : offs.size() - 1 - k];
        for (size_t n : {size_t{1}, size_t{237}, size_t{s}, kWindow - s, kWindow, kWindow + 1}) {
          EXPECT_EQ(fullOutcome(ra, {n, off}), fullOutcome(plain, {n, off}))
              << "size " << size << ", " << n << " at " << off;
        }
      }
    }
  }
}

// Reads that jump all over an image would refill the window for a few bytes
// each: what the fills copy stays a bounded multiple of what is asked for,
// and no read costs more than one read of the source.
TEST(ReadAhead, ScatteredReadsDoNotCostAWindowEach) {
  const uint64_t s = kSectorSize;
  std::string data = imageOf(4096 * s);
  int calls = 0;
  uint64_t bytes = 0;
  ReadAheadSource ra(std::make_unique<CountingSource>(data, &calls, &bytes), kWindow);
  uint64_t asked = 0;
  int reads = 0;
  for (uint64_t sector = 0; sector < 4096; sector += 5) {
    ASSERT_EQ(outcome(ra, {1, sector * s + 3}), std::string(1, data[sector * s + 3]));
    ++asked;
    ++reads;
  }
  EXPECT_LE(calls, reads);
  EXPECT_LE(bytes, 8 * asked + 8 * kWindow);
}

// A view shows the window's bytes where it holds all of them, and while the
// window is pinned a read it cannot answer goes to the source and leaves
// the view as it was.
TEST(ReadAhead, ViewsLastWhilePinned) {
  const std::string img = imageOf(10 * kSectorSize + 100);
  int calls = 0;
  uint64_t bytes = 0;
  ReadAheadSource src(std::make_unique<CountingSource>(img, &calls, &bytes), kWindow);
  EXPECT_EQ(src.view(kSectorSize, 0), nullptr);  // nothing read yet
  EXPECT_EQ(outcome(src, {10, 0}), img.substr(0, 10));
  ASSERT_EQ(calls, 1);
  const unsigned char* v = src.view(kSectorSize, kSectorSize);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), kSectorSize), img.substr(kSectorSize, kSectorSize));
  // Past what the window holds, or straddling its end: no view.
  EXPECT_EQ(src.view(kSectorSize, kWindow), nullptr);
  EXPECT_EQ(src.view(kSectorSize, kWindow - 10), nullptr);

  src.pin();
  EXPECT_EQ(outcome(src, {20, 8 * kSectorSize}), img.substr(8 * kSectorSize, 20));
  EXPECT_EQ(calls, 2);  // straight to the source
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), kSectorSize), img.substr(kSectorSize, kSectorSize));
  EXPECT_NE(src.view(kSectorSize, kSectorSize), nullptr);
  src.unpin();

  // Unpinned, the same read fills the window there.
  EXPECT_EQ(outcome(src, {20, 8 * kSectorSize}), img.substr(8 * kSectorSize, 20));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(src.view(kSectorSize, kSectorSize), nullptr);
  // A short window holds the image's end: a view asks for bytes it has.
  EXPECT_NE(src.view(100, 10 * kSectorSize), nullptr);
  EXPECT_EQ(src.view(101, 10 * kSectorSize), nullptr);
}

}  // namespace
}  // namespace tw::iso
