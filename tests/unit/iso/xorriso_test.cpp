// Images made by xorriso from small trees, read back through the Reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "iso/iso9660.h"
#include "iso/reader.h"
#include "unit/iso/testutil.h"

namespace tw::iso {
namespace {

using namespace test;

// A directory record states its length in one byte, so it holds at most 255 bytes, 33 of them
// fixed fields. These names take 234 and 250 bytes, and 33 + 234 = 267 already overflows, so
// neither can sit whole in its record. Both still fit the 255 bytes that common file systems allow
// for a name.
const std::string kLong1 = std::string(230, 'n') + ".txt";
const std::string kLong2 = "Mixed" + std::string(245, 'm');
constexpr int kBigCount = 400;

// The number must stay three digits wide and start at byte 6, right after "Entry_":
// DirectorySpanningManySectors cuts it out of the name to learn the file's expected size.
std::string bigName(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Entry_%03d_with_a_longer_name.dat", i);
  return buf;
}

// Name -> (size, is directory), from the lines under "Directory listing of
// <dir>" in isoinfo -R -l.
std::map<std::string, std::pair<int64_t, bool>> isoinfoListing(const std::string& img,
                                                               const std::string& dir) {
  // dir must be spelled just as isoinfo prints it, with a slash at both ends ("/big/", or "/" for
  // the root). A dir that matches no heading gives an empty map, not an error.
  std::istringstream in(tw::test::shOutput("isoinfo -R -l -i '" + img + "'"));
  std::map<std::string, std::pair<int64_t, bool>> out;
  std::string line;
  bool inDir = false;
  while (std::getline(in, line)) {
    // Headings switch collecting on and off, so lines count only between the wanted heading and
    // the next one. The prefix is 21 characters long, hence the substr(21).
    if (line.rfind("Directory listing of ", 0) == 0) {
      inDir = line.substr(21) == dir;
      continue;
    }
    // The name is all that follows the bracketed column, taken by position and not by splitting at
    // blanks, so a name with spaces inside stays whole.
    size_t br = line.find("]  ");
    if (!inDir || br == std::string::npos) continue;
    std::string name = line.substr(br + 3);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // The Reader's listings leave out the self and parent records, so they must go here too or the
    // maps could never be equal.
    if (name == "." || name == "..") continue;
    std::istringstream f(line);
    std::string mode, links, uid, gid;
    int64_t size = 0;
    f >> mode >> links >> uid >> gid >> size;
    out[name] = {size, mode[0] == 'd'};
  }
  return out;
}

// Gives a listing the shape of isoinfoListing's result, so that the two compare with ==. A
// repeated name keeps only its last entry here; sortedNames keeps repeats.
std::map<std::string, std::pair<int64_t, bool>> asMap(const Listing& es) {
  std::map<std::string, std::pair<int64_t, bool>> m;
  for (const Entry& e : es) m[std::string(e.Name)] = {e.Size, e.IsDir};
  return m;
}

// Sorts by byte value, so capitals come before small letters: kLong2 ("Mixed...") precedes kLong1
// ("nnn..."). Expected lists must be written in that order.
std::vector<std::string> sortedNames(const Listing& es) {
  std::vector<std::string> v;
  for (const Entry& e : es) v.emplace_back(e.Name);
  std::sort(v.begin(), v.end());
  return v;
}

// The trees and images are made once for the whole suite and shared through dir_. Tests open their
// own Reader on them and must leave the files alone, or the outcome would depend on test order.
class Images : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const TempDir& t = *dir_;
    writeFile(t / "rr/README", "readme\n");
    // The time has to be set after the write, which would change it again, and before makeIso,
    // which copies it into the image. FilesAndTheirStreams expects this very second.
    tw::test::shOutput("touch -d '2021-03-04 05:06:07 UTC' '" + t / "rr/README" + "'");
    writeFile(t / "rr/Docs/ReadMe.txt", "hello docs\n");
    writeFile(t / "rr/Docs/MixedCase.Txt", "");
    writeFile(t / "rr/long/" + kLong1, "one");
    writeFile(t / "rr/long/" + kLong2, "two");
    // File i holds i bytes, so each size can be checked against the number in the name: Entry_000
    // is empty, Entry_399 has 399 bytes.
    for (int i = 0; i < kBigCount; ++i) writeFile(t / "rr/big/" + bigName(i), std::string(i, 'x'));
    writeFile(t / "rr/a/b/c/d/e/f/g/h/leaf.txt", "deep leaf\n");
    makeIso(t / "rr", t / "rr.iso", "-R");
    makeIso(t / "rr", t / "rrj.iso", "-R -J");

    writeFile(t / "plain/README", "a");
    writeFile(t / "plain/LONG.NAME.TXT", "bb");
    writeFile(t / "plain/SubDir/ReadMe.txt", "ccc");
    // The relaxed options let LONG.NAME.TXT keep both dots and its full length. joliet.iso is made
    // without them, and there the same file becomes LONG_NAM.TXT.
    makeIso(t / "plain", t / "plain.iso", "--norock -iso-level 3 -relaxed-filenames -allow-multidot");
    makeIso(t / "plain", t / "joliet.iso", "--norock -J");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // ASSERT macros need a function that returns void, so a failed open is recorded by hand. There
  // is then no Reader to return, hence the abort, which ends the whole test program and not just
  // this test.
  static Reader open(std::string_view name) {
    auto r = Reader::Open(*dir_ / name);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      std::abort();
    }
    return std::move(*r);
  }

  // Set only between SetUpTestSuite and TearDownTestSuite; open() dereferences it unchecked.
  static TempDir* dir_;
};
TempDir* Images::dir_ = nullptr;

TEST_F(Images, ListingsAgreeWithIsoinfo) {
  Reader r = open("rr.iso");
  for (std::string d : {"", "big", "long", "Docs"}) {
    auto l = r.ListDir(d);
    ASSERT_TRUE(l.ok()) << l.error().text();
    // Builds isoinfo's spelling: "" becomes "/", "big" becomes "/big/". Sizes of directories are
    // compared as well as those of files.
    EXPECT_EQ(asMap(*l), isoinfoListing(*dir_ / "rr.iso", "/" + d + (d.empty() ? "" : "/"))) << d;
  }
  EXPECT_TRUE(r.Close().ok());
}

// Paths come back in the caller's spelling once cleaned, while entry names keep the image's:
// asking for "/DOCS//" gives "DOCS/MixedCase.Txt".
TEST_F(Images, PathFormsAndCase) {
  Reader r = open("rr.iso");
  struct Case {
    const char* in;
    const char* wantPrefix;  // of every entry's Path; "" for the root
    const char* oneName;     // a name the listing holds
  } cases[] = {
      {"", "", "README"},
      {"/", "", "Docs"},
      {".", "", "big"},
      {"/..", "", "a"},
      {"docs", "docs/", "ReadMe.txt"},
      {"/DOCS//", "DOCS/", "MixedCase.Txt"},
      {"../../Docs/.", "Docs/", "ReadMe.txt"},
      {"a/../docs", "docs/", "ReadMe.txt"},
      {"A/b/C/d/E/f/G/h", "A/b/C/d/E/f/G/h/", "leaf.txt"},
  };
  for (const Case& c : cases) {
    auto l = r.ListDir(c.in);
    ASSERT_TRUE(l.ok()) << c.in << ": " << l.error().text();
    // The loop passes on an empty listing, so one known name must also turn up.
    bool found = false;
    for (const Entry& e : *l) {
      EXPECT_EQ(l->path(e), c.wantPrefix + std::string(e.Name)) << c.in;
      found |= e.Name == c.oneName;
    }
    EXPECT_TRUE(found) << c.in << " lacks " << c.oneName;
  }
}

TEST_F(Images, LongNamesComeThroughContinuationAreas) {
  Reader r = open("rr.iso");
  auto l = r.ListDir("LONG");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(sortedNames(*l), (std::vector<std::string>{kLong2, kLong1}));

  // Make sure the image really moved those names out of the records.
  auto root = r.image().root();
  ASSERT_TRUE(root.ok());
  ContinuationBudget budget;
  Node longDir;
  // Takes the directory's node from the image layer, because the Reader's listing shows finished
  // names and not the raw records searched below.
  auto found = root->findChild(
      r.image().source(), budget, [](std::string_view n) { return n == "long"; }, longDir);
  ASSERT_TRUE(found.ok() && *found);
  std::string records(longDir.dataLength(), '\0');
  auto got = r.image().source().readAt(records.data(), records.size(), longDir.record().extent * kSectorSize);
  ASSERT_TRUE(got.ok() && *got == records.size());
  EXPECT_EQ(records.find(kLong1), std::string::npos);
  EXPECT_EQ(records.find(kLong2), std::string::npos);
  // Both records go on in a continuation area.
  size_t ces = 0;
  // One "CE" entry is needed for each of the two long names. The bound is a minimum because the
  // search matches those two letters anywhere in the raw bytes.
  for (size_t at = records.find("CE"); at != std::string::npos; at = records.find("CE", at + 1)) ++ces;
  EXPECT_GE(ces, 2u);

  auto f = r.FileReader("long/" + kLong1);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(readExtent(f->stream), "one");
}

TEST_F(Images, DirectorySpanningManySectors) {
  Reader r = open("rr.iso");
  auto root = r.ListDir("");
  ASSERT_TRUE(root.ok());
  auto big = std::find_if(root->begin(), root->end(), [](const Entry& e) { return e.Name == "big"; });
  ASSERT_NE(big, root->end());
  // Guards the test's premise: if the directory fitted in a few sectors, the checks below would
  // say little about crossing sector ends.
  EXPECT_GT(big->Size, 4 * 2048);

  auto l = r.ListDir("big");
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->size(), size_t(kBigCount));
  std::set<std::string> want;
  for (int i = 0; i < kBigCount; ++i) want.insert(bigName(i));
  for (const Entry& e : *l) {
    // erase gives 0 for a name that is unknown or already taken out. Together with the count of
    // 400 above, this proves that every name appears exactly once.
    EXPECT_TRUE(want.erase(std::string(e.Name))) << e.Name;
    EXPECT_FALSE(e.IsDir);
    // "Entry_037_..." yields "037", which stoi reads in base ten as 37, the bytes written to that
    // file.
    EXPECT_EQ(e.Size, std::stoi(std::string(e.Name.substr(6, 3)))) << e.Name;
  }
  auto f = r.FileReader("BIG/entry_399_WITH_a_longer_name.DAT");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->size, 399);
  EXPECT_EQ(readExtent(f->stream), std::string(399, 'x'));
}

TEST_F(Images, FilesAndTheirStreams) {
  Reader r = open("rr.iso");
  auto f = r.FileReader("a/b/c/d/e/f/g/h/LEAF.txt");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->size, 10);
  EXPECT_EQ(f->stream.length(), 10u);
  char buf[10];
  // The stream is a descriptor plus a position and length within the image file, so the content
  // can be read without going through the Reader. pread leaves the descriptor's own file position
  // unmoved.
  ASSERT_EQ(pread(f->stream.fd(), buf, 10, off_t(f->stream.offset())), 10);
  EXPECT_EQ(std::string(buf, 10), "deep leaf\n");
  EXPECT_EQ(readExtent(f->stream), "deep leaf\n");

  auto empty = r.FileReader("/docs/mixedcase.txt");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(readExtent(empty->stream), "");

  auto l = r.ListDir("");
  ASSERT_TRUE(l.ok());
  auto readme = std::find_if(l->begin(), l->end(), [](const Entry& e) { return e.Name == "README"; });
  ASSERT_NE(readme, l->end());
  EXPECT_EQ(readme->ModTime().unix, 1614834367);  // 2021-03-04 05:06:07 UTC
}

// Messages repeat the path as asked, not as stored ("docs" for Docs), and escape control
// characters, so a tab shows as \t. When a parent is at fault, it is named instead of the whole
// path: "README/x" blames "README".
TEST_F(Images, LookupFailures) {
  Reader r = open("rr.iso");
  struct Case {
    bool file;
    const char* path;
    const char* want;
  } cases[] = {
      {.file = true, .path = "", .want = "no file path specified"},
      {.file = true, .path = "/", .want = "no file path specified"},
      {.file = true, .path = "/..", .want = "no file path specified"},
      {.file = true, .path = "docs", .want = "\"docs\" is a directory"},
      {.file = true, .path = "Docs/nope.txt", .want = "file not found: \"Docs/nope.txt\""},
      {.file = true, .path = "README/x", .want = "\"README\" is not a directory"},
      {.file = true, .path = "nodir/x", .want = "directory not found: \"nodir\""},
      {.file = false, .path = "README", .want = "\"README\" is not a directory"},
      {.file = false, .path = "docs/readme.txt/", .want = "\"readme.txt\" is not a directory"},
      {.file = false, .path = "missing\t", .want = "directory not found: \"missing\\t\""},
  };
  for (const Case& c : cases) {
    std::string got;
    if (c.file) {
      auto f = r.FileReader(c.path);
      // "ok" equals none of the wanted texts, so a lookup that wrongly succeeds shows up as a
      // plain mismatch.
      got = f.ok() ? "ok" : f.error().text();
    } else {
      auto l = r.ListDir(c.path);
      got = l.ok() ? "ok" : l.error().text();
    }
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST_F(Images, RockRidgeNamesWinOverJoliet) {
  Reader r = open("rrj.iso");
  auto l = r.ListDir("docs");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(sortedNames(*l), (std::vector<std::string>{"MixedCase.Txt", "ReadMe.txt"}));
}

// Without Rock Ridge the names are the stored capitals, ReadMe.txt being README.TXT, yet lookups
// still ignore case: "SubDir" finds SUBDIR.
TEST_F(Images, PlainIdentifiersWithoutRockRidge) {
  struct Case {
    const char* image;
    const char* dir;
    std::vector<std::string> want;
  } cases[] = {
      {"plain.iso", "", {"LONG.NAME.TXT", "README", "SUBDIR"}},
      {"plain.iso", "subdir", {"README.TXT"}},
      // Joliet's "ReadMe.txt" is never used.
      {"joliet.iso", "", {"LONG_NAM.TXT", "README", "SUBDIR"}},
      {"joliet.iso", "SubDir", {"README.TXT"}},
  };
  for (const Case& c : cases) {
    Reader r = open(c.image);
    auto l = r.ListDir(c.dir);
    ASSERT_TRUE(l.ok()) << c.image << " " << c.dir << ": " << l.error().text();
    EXPECT_EQ(sortedNames(*l), c.want) << c.image << " " << c.dir;
  }
  Reader r = open("plain.iso");
  auto f = r.FileReader("long.name.txt");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(readExtent(f->stream), "bb");
  auto sub = r.ListDir("SubDir");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(std::all_of(sub->begin(), sub->end(), [](const Entry& e) { return !e.IsDir; }));
}

// Cleaning works on the text alone. In "//x//..//y" the empty parts drop out, ".." cancels x, and
// y is left. A ".." with nothing before it vanishes, so no path climbs above the root, while "..a"
// and "b.." are ordinary names.
TEST(CleanPath, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"/..", ""},
      {"a/../b", "b"},
      {"../../x", "x"},
      {"/DOCS//README/", "DOCS/README"},
      {"a/./b/.", "a/b"},
      {"..a/b..", "..a/b.."},
      {"//x//..//y", "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tw::iso
