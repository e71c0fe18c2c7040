// Reading a folder with the names left where the kernel wrote them: every
// entry once, over as many blocks as the folder takes, and the same entries
// as the reader that copies them.
#include "base/dirread.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "common/tempdir.h"

namespace tw {
namespace {

using Listed = std::vector<std::pair<std::string, unsigned char>>;

Listed sorted(Listed v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DirNames, SameEntriesAsTheCopyingReader) {
  struct {
    const char* what;
    int count;
    size_t length;  // of each name, at least
  } cases[] = {
      {"empty", 0, 0},
      {"a few", 5, 1},
      // Far more than one block holds, of the longest names a folder takes:
      // blocks end with room too small for the next record.
      {"long names over several blocks", 700, 255},
      {"many short names", 4000, 3},
  };
  for (const auto& c : cases) {
    test::TempDir t;
    for (int i = 0; i < c.count; i++) {
      std::string n = std::to_string(i);
      // Names of every length near the block's end, and odd bytes.
      n += std::string(c.length > n.size() ? c.length - n.size() : 0, i % 2 ? 'x' : '\xff');
      n.resize(std::min<size_t>(n.size(), 255 - static_cast<size_t>(i % 9)));
      if (i % 7 == 0) {
        ASSERT_EQ(::mkdir((t / n).c_str(), 0755), 0) << c.what;
      } else if (i % 11 == 0) {
        ASSERT_EQ(::symlink("nowhere", (t / n).c_str()), 0) << c.what;
      } else {
        t.write(n, "");
      }
    }
    Fd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    auto want = readDirEntries(dir.get());
    ASSERT_TRUE(want) << c.what;
    auto got = readDirNames(dir.get());
    ASSERT_TRUE(got) << c.what;
    Listed a, b;
    for (const DirEntry& e : *want) a.emplace_back(e.name, e.type);
    for (const DirName& e : got->entries()) {
      b.emplace_back(std::string(e.name), e.type);
      // Each name serves as a C string where it lies.
      EXPECT_EQ(e.name.data()[e.name.size()], '\0') << c.what;
    }
    EXPECT_EQ(b.size(), static_cast<size_t>(c.count)) << c.what;
    EXPECT_EQ(sorted(b), sorted(a)) << c.what;

    // The descriptor is left at the folder's end.
    auto again = readDirNames(dir.get());
    ASSERT_TRUE(again) << c.what;
    EXPECT_TRUE(again->entries().empty()) << c.what;
  }
}

TEST(DirNames, NoFolderIsAnError) {
  test::TempDir t;
  t.write("file", "text");
  Fd file(::open((t / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  auto got = readDirNames(file.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ENOTDIR);
  auto closed = readDirNames(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, EBADF);
}

}  // namespace
}  // namespace tw
