// The sidecar lookups of the library page: the listing's index of names,
// the sidecars found through it in a real folder, and reading a description
// whose size changed since the listing saw it.
#include "handlers/sidecars.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/dirread.h"
#include "base/fd.h"
#include "common/fdbudget.h"
#include "common/tempdir.h"
#include "handlers/listing_index.h"

namespace tw::handlers {
namespace {

using Kind = ListingIndex::Kind;

struct stat statOf(mode_t mode, off_t size) {
  struct stat st {};
  st.st_mode = mode;
  st.st_size = size;
  return st;
}

TEST(ListingIndex, FindsWhatTheQueriesSaid) {
  std::vector<DirName> entries = {
      {"a.txt", DT_REG},  {"a.png", DT_LNK},      {"a.jpg", DT_DIR},   {"A.png", DT_REG},
      {"b.jpeg", DT_REG}, {"c.iso", DT_REG},      {"big.txt", DT_REG}, {"fifo.png", DT_FIFO},
      {".txt", DT_REG},   {"d.jpeg", DT_UNKNOWN},
  };
  ListingIndex index(entries);
  index.record(0, statOf(S_IFREG | 0644, 12));
  index.record(1, statOf(S_IFLNK | 0777, 5));
  index.record(2, statOf(S_IFDIR | 0755, 4096));
  index.record(3, statOf(S_IFREG | 0644, 3));
  // b.jpeg is never recorded: its query failed.
  index.record(5, statOf(S_IFREG | 0644, 7));
  index.record(6, statOf(S_IFREG | 0644, off_t{5} << 30));
  index.record(7, statOf(S_IFIFO | 0644, 0));
  index.record(8, statOf(S_IFREG | 0644, 1));
  index.record(9, statOf(S_IFCHR | 0644, 0));

  struct {
    std::string_view name;
    Kind kind;
    size_t sizeHint;
  } cases[] = {
      {"a.txt", Kind::File, 12},
      {"a.png", Kind::Link, 5},
      {"a.jpg", Kind::Other, 4096},
      {"A.png", Kind::File, 3},
      {"b.jpeg", Kind::Absent, 0},
      {"c.iso", Kind::Absent, 0},  // no sidecar name, so not held
      {"big.txt", Kind::File, (size_t{1} << 30) - 1},
      {"fifo.png", Kind::Other, 0},
      {".txt", Kind::File, 1},
      {"d.jpeg", Kind::Other, 0},
      {"A.PNG", Kind::Absent, 0},  // names compare as bytes
      {"a.tx", Kind::Absent, 0},
      {"a.txt.", Kind::Absent, 0},
      {"", Kind::Absent, 0},
  };
  for (auto& c : cases) {
    ListingIndex::Status s = index.find(c.name);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.sizeHint, c.sizeHint) << c.name;
  }
}

TEST(ListingIndex, ManyNamesAndNone) {
  std::vector<DirName> none;
  EXPECT_EQ(ListingIndex(none).find("a.txt").kind, Kind::Absent);

  // Enough names that many share a first slot.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) names.push_back("n" + std::to_string(i) + (i % 2 ? ".png" : ".txt"));
  std::vector<DirName> entries;
  for (const std::string& n : names) entries.push_back({n, 0});
  ListingIndex index(entries);
  for (size_t i = 0; i < entries.size(); i++) {
    if (i % 3 != 0) index.record(i, statOf(S_IFREG | 0644, static_cast<off_t>(i)));
  }
  for (size_t i = 0; i < entries.size(); i++) {
    ListingIndex::Status s = index.find(entries[i].name);
    EXPECT_EQ(s.kind, i % 3 ? Kind::File : Kind::Absent) << entries[i].name;
    EXPECT_EQ(s.sizeHint, i % 3 ? i : 0) << entries[i].name;
  }
  EXPECT_EQ(index.find("n3000.png").kind, Kind::Absent);
  EXPECT_EQ(index.find("n1.txt").kind, Kind::Absent);
}

void writeFile(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
}

// A folder as the library page reads it: the listing with every entry's
// status, then changes made after that, then the lookups.
class SidecarFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = t_ / "lib";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    writeFile(dir_ + "/plain.txt", "Plain text.\n");
    writeFile(dir_ + "/plain.png", "png");
    writeFile(dir_ + "/plain.jpg", "jpg");
    ASSERT_EQ(::symlink("plain.txt", (dir_ + "/linked.txt").c_str()), 0);
    ASSERT_EQ(::symlink("plain.png", (dir_ + "/linked.jpg").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling.txt").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling.png").c_str()), 0);
    writeFile(dir_ + "/dangling.jpeg", "jpeg");
    ASSERT_EQ(::mkdir((dir_ + "/dirs.txt").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/dirs.png").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.jpg").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/zero.txt").c_str()), 0);
    ASSERT_EQ(::symlink("dirs.txt", (dir_ + "/linkdir.txt").c_str()), 0);
    ASSERT_EQ(::symlink("dirs.png", (dir_ + "/linkdir.png").c_str()), 0);
    writeFile(dir_ + "/Case.TXT", "not mine");
    writeFile(dir_ + "/Case.PNG", "not mine");
    writeFile(dir_ + "/case.jpg", "not mine");
    writeFile(dir_ + "/empty.txt", "");
    writeFile(dir_ + "/grows.txt", "short");
    writeFile(dir_ + "/shrinks.txt", std::string(40000, 's'));
    writeFile(dir_ + "/swapped.txt", "a file");
    writeFile(dir_ + "/gone.txt", "gone");
    writeFile(dir_ + "/gone.png", "gone");
    writeFile(dir_ + "/big.txt", big_);

    folder_ = Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
    auto read = readDirNames(folder_.get());
    ASSERT_TRUE(read);
    listing_ = std::move(*read);
    std::span<const DirName> entries = listing_.entries();
    index_.emplace(entries);
    for (size_t i = 0; i < entries.size(); i++) {
      struct stat st;
      ASSERT_EQ(::fstatat(folder_.get(), entries[i].name.data(), &st, AT_SYMLINK_NOFOLLOW), 0);
      index_->record(i, st);
    }

    // After the listing: files that change, vanish, appear or are replaced.
    writeFile(dir_ + "/grows.txt", "short" + std::string(50000, 'g'));
    writeFile(dir_ + "/shrinks.txt", "less");
    ASSERT_EQ(::unlink((dir_ + "/swapped.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/swapped.txt").c_str(), 0644), 0);
    ASSERT_EQ(::unlink((dir_ + "/gone.txt").c_str()), 0);
    ASSERT_EQ(::unlink((dir_ + "/gone.png").c_str()), 0);
    writeFile(dir_ + "/late.txt", "late");
    writeFile(dir_ + "/late.png", "late");
  }

  test::TempDir t_;
  std::string dir_;
  Fd folder_;
  DirNames listing_;
  std::optional<ListingIndex> index_;
  const std::string big_ = std::string(100000, 'b') + "end";
};

TEST_F(SidecarFolder, FindsDescriptionsAndCovers) {
  struct {
    std::optional<bool> exactNames;
    std::string_view stem;
    std::string description;
    std::string_view coverExt;
  } cases[] = {
      {std::nullopt, "plain", "Plain text.\n", ".png"},
      {std::nullopt, "linked", "Plain text.\n", ".jpg"},
      {std::nullopt, "dangling", "", ".jpeg"},
      // A folder is no description but counts as a cover; so does a FIFO.
      {std::nullopt, "dirs", "", ".png"},
      {std::nullopt, "fifo", "", ".jpg"},
      {std::nullopt, "zero", "", ""},
      {std::nullopt, "linkdir", "", ".png"},
      {std::nullopt, "Case", "", ""},
      {std::nullopt, "none", "", ""},
      {std::nullopt, "empty", "", ""},
      {std::nullopt, "big", big_, ""},
      // Read to the end whatever the size the listing saw.
      {std::nullopt, "grows", "short" + std::string(50000, 'g'), ""},
      {std::nullopt, "shrinks", "less", ""},
      // A FIFO that took a file's place does not hold the request up.
      {std::nullopt, "swapped", "", ""},
      // What the listing saw is what counts for a cover; a description
      // that vanished cannot be read.
      {std::nullopt, "gone", "", ".png"},
      // A name the listing lacks is missing where names match exactly, and
      // asked of the file system where they may not.
      {true, "late", "", ""},
      {false, "late", "late", ".png"},
      {false, "plain", "Plain text.\n", ".png"},
      {false, "dangling", "", ".jpeg"},
  };
  BatchReader batch;
  std::vector<std::string_view> all;
  for (auto& c : cases) {
    if (!c.exactNames) all.push_back(c.stem);
    // As asked one by one, and with the description read ahead in a batch.
    for (bool ahead : {false, true}) {
      SidecarFinder finder(folder_.get(), *index_, c.exactNames);
      // The text holds something already: a description's place in it is
      // where it was put, not its start.
      std::string text = "before";
      if (ahead) finder.readAhead(std::span<const std::string_view>(&c.stem, 1), batch, text);
      auto found = finder.find(c.stem, text);
      ASSERT_TRUE(found) << c.stem;
      EXPECT_EQ(found->description(text), c.description) << c.stem << (ahead ? " (read ahead)" : "");
      EXPECT_EQ(text.substr(0, 6), "before") << c.stem;
      EXPECT_EQ(found->coverExt, c.coverExt) << c.stem << (ahead ? " (read ahead)" : "");
    }
  }
  // All read ahead at once, then asked for in that order.
  SidecarFinder finder(folder_.get(), *index_);
  std::string text;
  finder.readAhead(all, batch, text);
  std::vector<Sidecars> found;
  for (auto& c : cases) {
    if (c.exactNames) continue;
    auto f = finder.find(c.stem, text);
    ASSERT_TRUE(f) << c.stem;
    found.push_back(*f);
  }
  // Each description read where the text had grown to by then, all still
  // in place once the text is whole.
  size_t k = 0;
  for (auto& c : cases) {
    if (c.exactNames) continue;
    EXPECT_EQ(found[k++].description(text), c.description) << c.stem << " (read ahead together)";
  }
}

TEST_F(SidecarFolder, BesideTheFolderByWholePath) {
  struct {
    std::string base;
    std::string description;
    std::string_view coverExt;
  } cases[] = {
      {dir_ + "/plain", "Plain text.\n", ".png"},
      {dir_ + "/linked", "Plain text.\n", ".jpg"},
      {dir_ + "/zero", "", ""},
      {dir_ + "/fifo", "", ".jpg"},
      {dir_ + "/late", "late", ".png"},
      {dir_ + "/nothing", "", ""},
      // A path from the request may hold a NUL; it names nothing.
      {dir_ + std::string("/plain\0x", 8), "", ""},
  };
  for (auto& c : cases) {
    std::string text = "before";
    auto found = sidecarsAt(c.base, text);
    ASSERT_TRUE(found) << c.base;
    const Sidecars& s = *found;
    EXPECT_EQ(s.description(text), c.description) << c.base;
    EXPECT_EQ(s.coverExt, c.coverExt) << c.base;
  }
}

// Out of descriptors, a description that is there cannot be read: the
// lookup fails with the errno instead of giving the image no description.
// A lookup that needs no open is still answered.
TEST_F(SidecarFolder, RunningOutIsNoMissingDescription) {
  struct {
    std::optional<bool> exactNames;
    std::string_view stem;
    bool fails;
  } cases[] = {
      {std::nullopt, "plain", true},   // a file
      {std::nullopt, "linked", true},  // a link to one
      {false, "late", true},           // a name the listing lacks, asked of the folder
      {true, "late", false},           // ... or known missing, where names match exactly
      {std::nullopt, "dirs", false},   // a folder is no description; its cover needs no query
  };
  test::DescriptorBudget none;
  for (auto& c : cases) {
    SidecarFinder finder(folder_.get(), *index_, c.exactNames);
    std::string text;
    auto found = finder.find(c.stem, text);
    EXPECT_EQ(!found, c.fails) << c.stem;
    if (!found) {
      EXPECT_EQ(found.error().code, EMFILE) << c.stem << ": " << found.error().text();
    }
  }
  std::string text;
  auto beside = sidecarsAt(dir_ + "/plain", text);
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().code, EMFILE);
}

TEST(ReadToEnd, WhateverTheHint) {
  test::TempDir t;
  const std::string content = std::string(40000, 'x') + "tail";
  writeFile(t / "f", content);
  for (size_t hint : {size_t{0}, size_t{1}, size_t{4}, size_t{16384}, content.size() - 1, content.size(),
                      content.size() + 1, size_t{100000}}) {
    for (bool regular : {false, true}) {
      Fd fd(::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      std::string out;
      EXPECT_TRUE(readToEnd(fd.get(), hint, regular, out)) << hint;
      EXPECT_EQ(out, content) << hint << " " << regular;
    }
  }
}

TEST(ReadToEnd, NoFileNoEnd) {
  // More than the hint, from something that is no regular file: a device
  // that took the file's place would never end, so it is not read on. A
  // pipe shows it, and ends.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd in(ends[0]), out(ends[1]);
  const std::string data(100, 'p');
  ASSERT_EQ(::write(out.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  out.reset();
  std::string got = "kept";
  EXPECT_FALSE(readToEnd(in.get(), 10, false, got));
  EXPECT_EQ(got, "kept");

  // A descriptor that cannot be read fails the read.
  test::TempDir t;
  Fd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_FALSE(readToEnd(dir.get(), 0, true, got));
  EXPECT_EQ(got, "kept");
}

}  // namespace
}  // namespace tw::handlers
