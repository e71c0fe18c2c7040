// Broken images in the library, browsed and downloaded through the server:
// a real image cut short at every sector boundary that matters, directory
// loops, sizes that claim far more than the file holds, records that run
// past their sector, continuation areas that point back at themselves. The
// reply must follow from what is actually on disk, and nothing may stall,
// crash or keep growing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "stress/stress.h"
#include "unit/iso/testutil.h"

namespace {

namespace it = tw::iso::test;
using it::Img;
using it::Rec;
using it::record;

constexpr uint32_t kSector = 2048;

// ---- reading the layout of the real image ---------------------------------

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct Found {
  std::string id;  // as recorded, version included
  uint32_t extent = 0, size = 0;
  std::string su;
};

std::vector<Found> records(const std::string& img, uint32_t extent, uint32_t size) {
  std::vector<Found> out;
  for (uint32_t off = 0; off < size; off += kSector) {
    size_t p = size_t(extent) * kSector + off, end = p + kSector;
    while (p < end && img[p] != 0) {
      size_t len = static_cast<unsigned char>(img[p]);
      size_t idLen = static_cast<unsigned char>(img[p + 32]);
      size_t suAt = 33 + idLen + (idLen % 2 == 0 ? 1 : 0);
      out.push_back(
          {img.substr(p + 33, idLen), le32(img, p + 2), le32(img, p + 10), img.substr(p + suAt, len - suAt)});
      p += len;
    }
  }
  return out;
}

Found child(const std::string& img, const Found& dir, const std::string& id) {
  for (const Found& f : records(img, dir.extent, dir.size)) {
    if (f.id == id) return f;
  }
  ADD_FAILURE() << "no record " << id;
  return {};
}

// The block of the first continuation area named in a system use area.
uint32_t continuationBlock(const std::string& su) {
  for (size_t p = 0; p + 4 <= su.size() && su[p + 2] != 0; p += static_cast<unsigned char>(su[p + 2])) {
    if (su.compare(p, 2, "CE") == 0) return le32(su, p + 4);
  }
  return 0;
}

uint32_t sectors(uint32_t bytes) { return (bytes + kSector - 1) / kSector; }

// ---- replies --------------------------------------------------------------

struct Got {
  int status = 0;
  std::string body, contentLength;
  bool closed = false;
};

Got fetch(int port, const std::string& target) {
  e2e::Conn c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  e2e::Reply r = c.read(false, std::chrono::seconds(60));
  return {r.status, r.body, r.get("Content-Length"), r.closed};
}

class Images : public stress::SharedServer {
 protected:
  static void put(const std::string& name, const std::string& bytes) {
    e2e::writeFile(lib_->lib + "/" + name, bytes);
  }
  static int port() { return srv_->port(); }
};

const char kCannotList[] = "cannot list directory\n";
const char kFileNotFound[] = "file not found\n";

TEST_F(Images, RealImageCutAtEverySectorBoundaryOfInterest) {
  e2e::TempDir t;
  std::string src = t / "src";
  const std::string data = stress::pattern(5000, 7);
  e2e::writeFile(src + "/README.TXT", "hello\n");
  e2e::writeFile(src + "/DATA.BIN", data);
  e2e::writeFile(src + "/DIR/INNER.TXT", "inner\n");
  e2e::writeFile(src + "/DIR/SUB/DEEP.TXT", "deep\n");
  e2e::makeIso(src, t / "whole.iso");
  const std::string whole = e2e::readFile(t / "whole.iso");
  ASSERT_GT(whole.size(), 40u * kSector);

  // The layout: descriptors from 16 to the terminator, the root and its
  // continuation area, the directories on the way, the files' data.
  uint32_t terminator = 16;
  while (static_cast<unsigned char>(whole[size_t(terminator) * kSector]) != 255) ++terminator;
  const std::string pvd = whole.substr(16 * kSector, kSector);
  Found root{"", le32(pvd, 158), le32(pvd, 166), ""};
  Found self = records(whole, root.extent, root.size).at(0);
  uint32_t ce = continuationBlock(self.su.substr(7));  // past the SP entry
  Found dir = child(whole, root, "DIR");
  Found sub = child(whole, dir, "SUB");
  Found deep = child(whole, sub, "DEEP.TXT;1");
  Found bin = child(whole, root, "DATA.BIN;1");
  ASSERT_EQ(bin.size, data.size());

  std::set<size_t> cuts;
  auto around = [&](uint32_t first, uint32_t count) {
    for (uint32_t s : {first, first + count - 1}) {
      for (size_t at : {size_t(s) * kSector, size_t(s) * kSector + 1, size_t(s + 1) * kSector - 1})
        cuts.insert(at);
    }
  };
  for (uint32_t s = 16; s <= terminator; ++s) around(s, 1);
  around(root.extent, sectors(root.size));
  if (ce) around(ce, 1);
  around(dir.extent, sectors(dir.size));
  around(sub.extent, sectors(sub.size));
  around(bin.extent, sectors(bin.size));
  around(deep.extent, 1);
  cuts.insert(size_t(bin.extent) * kSector + bin.size - 1);
  cuts.insert(0);

  auto has = [](size_t len, const Found& f) { return len >= (size_t(f.extent) + sectors(f.size)) * kSector; };
  auto avail = [](size_t len, const Found& f) {
    size_t at = size_t(f.extent) * kSector;
    return len <= at ? 0 : std::min<size_t>(len - at, f.size);
  };
  for (size_t len : cuts) {
    ASSERT_LT(len, whole.size());
    SCOPED_TRACE("image cut to " + std::to_string(len) + " bytes");
    const std::string name = "cut-" + std::to_string(len) + ".iso";
    put(name, whole.substr(0, len));
    const bool opens = len >= (size_t(terminator) + 1) * kSector;
    const bool rootOk = opens && has(len, root);
    const bool subOk = rootOk && has(len, dir) && has(len, sub);

    Got top = fetch(port(), "/browse/" + name + "/");
    Got inner = fetch(port(), "/browse/" + name + "/DIR/SUB");
    Got deepFile = fetch(port(), "/file/" + name + "/dir/sub/deep.txt");
    Got binFile = fetch(port(), "/file/" + name + "/DATA.BIN");
    if (!opens) {
      // A descriptor cut inside its sector is a short read; one that is
      // missing whole is the end of the file.
      const std::string why = len % kSector ? "unexpected EOF" : "EOF";
      for (const Got* g : {&top, &inner, &deepFile, &binFile}) {
        EXPECT_EQ(g->status, 404);
        EXPECT_EQ(g->body, "parsing iso: " + why + "\n");
      }
      continue;
    }
    EXPECT_EQ(top.status, rootOk ? 200 : 404);
    if (rootOk) {
      EXPECT_NE(top.body.find("README.TXT"), std::string::npos);
      EXPECT_NE(top.body.find("DATA.BIN"), std::string::npos);
    } else {
      EXPECT_EQ(top.body, kCannotList);
    }
    EXPECT_EQ(inner.status, subOk ? 200 : 404);
    if (subOk) {
      EXPECT_NE(inner.body.find("DEEP.TXT"), std::string::npos);
    } else {
      EXPECT_EQ(inner.body, kCannotList);
    }

    // A file is delivered as far as the image holds it; a short body ends
    // the connection, since its announced length can no longer be kept.
    struct {
      const Got& got;
      const Found& file;
      bool reachable;
      std::string content;
    } files[] = {{deepFile, deep, subOk, "deep\n"}, {binFile, bin, rootOk, data}};
    for (const auto& f : files) {
      if (!f.reachable) {
        EXPECT_EQ(f.got.status, 404);
        EXPECT_EQ(f.got.body, kFileNotFound);
        continue;
      }
      size_t n = avail(len, f.file);
      EXPECT_EQ(f.got.status, 200);
      EXPECT_EQ(f.got.contentLength, std::to_string(f.file.size));
      EXPECT_TRUE(f.got.body == f.content.substr(0, n)) << f.got.body.size() << " bytes, want " << n;
      EXPECT_EQ(f.got.closed, n < f.file.size);
    }
  }
  srv_->expectServing();
  srv_->expectBackToIdle();
}

// ---- crafted images --------------------------------------------------------

using it::kParent;
using it::kSelf;
std::string subdir(const std::string& id, uint32_t extent, uint32_t size = kSector) {
  return record({id, extent, size, 2});
}
std::string file(const std::string& id, uint32_t extent, uint32_t size, std::string su = "") {
  return record({id, extent, size, 0, std::move(su)});
}

// Root at 20 with F.TXT ("file\n" at sector 40) and the given kids.
Img rootWith(const std::vector<std::string>& kids, uint32_t rootSize = kSector, std::string selfSu = "") {
  Img img = it::standardImage(rootSize);
  std::vector<std::string> all{file("F.TXT;1", 40, 5)};
  all.insert(all.end(), kids.begin(), kids.end());
  img.directory(20, all, rootSize, std::move(selfSu));
  img.put(40, "file\n");
  img.bytes().resize(std::max<size_t>(img.bytes().size(), 41 * kSector));
  return img;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// A directory met a second time on the way down cannot be listed: the walk
// would otherwise go round for as long as the URL is, and the page with it.
TEST_F(Images, DirectoryLoopsCannotBeListed) {
  put("loop-root.iso", rootWith({subdir("SUB", 20)}).bytes());  // SUB is the root again
  Img self = rootWith({subdir("A", 21)});
  self.directory(21, {subdir("A", 21), file("G.TXT;1", 40, 5)});  // A holds itself
  put("loop-self.iso", self.bytes());
  Img pair = rootWith({subdir("A", 21)});
  pair.directory(21, {subdir("B", 22)});
  pair.directory(22, {subdir("A", 21), file("G.TXT;1", 40, 5)});  // A/B/A is A again
  put("loop-pair.iso", pair.bytes());

  struct Case {
    std::string target;
    int status;
    std::string body;  // "" for a page: then only the status is compared
  } cases[] = {
      {"/browse/loop-root.iso/", 200, ""},
      {"/file/loop-root.iso/F.TXT", 200, "file\n"},
      {"/browse/loop-root.iso/SUB", 404, kCannotList},
      {"/browse/loop-root.iso/" + repeat("SUB/", 2000), 404, kCannotList},
      {"/file/loop-root.iso/SUB/F.TXT", 404, kFileNotFound},
      {"/file/loop-root.iso/" + repeat("SUB/", 2000) + "F.TXT", 404, kFileNotFound},
      {"/browse/loop-self.iso/A", 200, ""},
      {"/file/loop-self.iso/A/G.TXT", 200, "file\n"},
      {"/browse/loop-self.iso/A/A", 404, kCannotList},
      {"/file/loop-self.iso/A/A/G.TXT", 404, kFileNotFound},
      {"/browse/loop-pair.iso/A/B", 200, ""},
      {"/file/loop-pair.iso/A/B/G.TXT", 200, "file\n"},
      {"/browse/loop-pair.iso/A/B/A", 404, kCannotList},
      {"/browse/loop-pair.iso/A/B/A/B", 404, kCannotList},
      {"/file/loop-pair.iso/A/B/A/B/G.TXT", 404, kFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    Got g = fetch(port(), c.target);
    EXPECT_EQ(g.status, c.status) << g.body.size() << " bytes of body";
    if (!c.body.empty() && g.status == c.status) {
      EXPECT_EQ(g.body, c.body);
    }
  }
  srv_->expectServing();
  srv_->expectBackToIdle();
}

TEST_F(Images, SizesAndRecordsBeyondWhatTheFileHolds) {
  // The root claims 4 GiB of records in an image of some 80 KiB.
  put("huge-root.iso", rootWith({}, 0xFFFFF800).bytes());
  // A directory two sectors long whose second sector is missing.
  Img shortDir = rootWith({subdir("D", 30, 2 * kSector)});
  shortDir.directory(30, {file("X.TXT;1", 40, 5)}, 2 * kSector);
  shortDir.bytes().resize(31 * kSector);  // the image ends after the first
  put("short-dir.iso", shortDir.bytes());
  // A directory far past the end, and a file of 4 GiB in an 80 KiB image.
  put("far-dir.iso", rootWith({subdir("FAR", 1u << 30)}).bytes());
  put("huge-file.iso", rootWith({file("BIG.TXT;1", 40, 0xFFFFFFFF)}).bytes());
  // A record whose length runs past the end of its sector.
  Img past = rootWith({});
  {
    std::string sector(kSector, '\0');
    size_t off = 0;
    for (const std::string& r : {record({kSelf, 20, kSector, 2}), record({kParent, 20, kSector, 2})}) {
      sector.replace(off, r.size(), r);
      off += r.size();
    }
    int i = 0;
    for (std::string r; off + (r = file("P" + std::to_string(i) + ".TXT;1", 40, 5)).size() <= kSector - 20;
         ++i) {
      sector.replace(off, r.size(), r);
      off += r.size();
    }
    std::string over = file("OVER.TXT;1", 40, 5, std::string(200, 'u'));
    sector.replace(off, kSector - off, over.substr(0, kSector - off));
    past.put(20, sector);
  }
  put("record-past-sector.iso", past.bytes());
  // A record whose length byte is shorter than its own fixed part.
  Img tiny = rootWith({file("G.TXT;1", 40, 5)});
  tiny.put(20, std::string(1, char(20)), 34 + 34 + 40);  // G.TXT's length byte, after ".", ".." and F.TXT
  put("tiny-record.iso", tiny.bytes());
  // A directory that claims some 15,000 records, all of them there.
  {
    std::vector<std::string> recs;
    for (int i = 0; recs.size() < 15000; ++i) recs.push_back(file("N" + std::to_string(i) + ";1", 40, 5));
    uint32_t size = 0;
    Img many = it::standardImage();
    std::vector<std::string> all{record({kSelf, 20, 0, 2}), record({kParent, 20, 0, 2})};
    all.insert(all.end(), recs.begin(), recs.end());
    many.dir(20, all);
    size = static_cast<uint32_t>(many.bytes().size() - 20 * kSector);
    // Now that the size is known, write it into the descriptor and ".".
    many.put(16, it::descriptor(1, "CD001", record({kSelf, 20, size, 2})));
    many.put(20, record({kSelf, 20, size, 2}));
    many.put(20, record({kParent, 20, size, 2}), 34);
    put("many-records.iso", many.bytes());
  }

  struct Case {
    std::string target;
    int status;
    std::string body;  // "" for a page
    std::string length = "";
  } cases[] = {
      {"/browse/huge-root.iso/", 404, kCannotList},
      {"/file/huge-root.iso/F.TXT", 404, kFileNotFound},
      {"/browse/short-dir.iso/", 200, ""},
      {"/browse/short-dir.iso/D", 404, kCannotList},
      {"/file/short-dir.iso/D/X.TXT", 404, kFileNotFound},
      {"/browse/far-dir.iso/FAR", 404, kCannotList},
      {"/file/far-dir.iso/FAR/X.TXT", 404, kFileNotFound},
      {"/browse/huge-file.iso/", 200, ""},
      {"/browse/record-past-sector.iso/", 404, kCannotList},
      {"/file/record-past-sector.iso/F.TXT", 404, kFileNotFound},
      {"/browse/many-records.iso/", 200, ""},
      {"/file/many-records.iso/NOT-THERE.TXT", 404, kFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Got g = fetch(port(), c.target);
    EXPECT_EQ(g.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(g.body, c.body);
    }
  }
  {
    // The file is announced at its recorded size and cut where the image ends.
    Got g = fetch(port(), "/file/huge-file.iso/BIG.TXT");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.contentLength, "4294967295");
    EXPECT_EQ(g.body.substr(0, 5), "file\n");
    EXPECT_EQ(g.body.size(), kSector);
    EXPECT_TRUE(g.closed);
  }
  {
    // Too short to be a record: the listing fails or leaves it out, but
    // the server stays as it was.
    Got g = fetch(port(), "/browse/tiny-record.iso/");
    EXPECT_TRUE(g.status == 200 || (g.status == 404 && g.body == kCannotList)) << g.status << " " << g.body;
  }
  {
    Got page = fetch(port(), "/browse/many-records.iso/");
    EXPECT_NE(page.body.find("N14999"), std::string::npos);
  }
  srv_->expectServing();
  srv_->expectBackToIdle();
}

TEST_F(Images, ContinuationAreasThatLoop) {
  // The root's continuation area names itself again; so does every file's.
  std::string rootArea = it::er() + it::ce(24, 0, 0);
  rootArea.replace(rootArea.size() - 8, 8, it::both32(uint32_t(rootArea.size())));
  std::string fileArea = it::nm("ab") + it::ce(25, 0, 0);
  fileArea.replace(fileArea.size() - 8, 8, it::both32(uint32_t(fileArea.size())));
  // Two areas that name each other.
  std::string pingArea = it::nm("pi") + it::ce(27, 0, 0);
  std::string pongArea = it::nm("po") + it::ce(26, 0, uint32_t(pingArea.size()));
  pingArea.replace(pingArea.size() - 8, 8, it::both32(uint32_t(pongArea.size())));

  std::vector<std::string> kids;
  for (int i = 0; i < 40; ++i)
    kids.push_back(file("L" + std::to_string(i) + ";1", 40, 5, it::ce(25, 0, uint32_t(fileArea.size()))));
  kids.push_back(file("PING.TXT;1", 40, 5, it::ce(26, 0, uint32_t(pingArea.size()))));
  Img img = rootWith(kids, 2 * kSector, it::sp() + it::ce(24, 0, uint32_t(rootArea.size())));
  img.put(24, rootArea).put(25, fileArea).put(26, pingArea).put(27, pongArea);
  put("ce-loop.iso", img.bytes());

  Got page = fetch(port(), "/browse/ce-loop.iso/");
  EXPECT_EQ(page.status, 200);
  // Rock Ridge names from the areas, however often a loop is followed.
  EXPECT_NE(page.body.find(">ab<"), std::string::npos);
  EXPECT_NE(page.body.find(">pipo<"), std::string::npos);
  Got f = fetch(port(), "/file/ce-loop.iso/F.TXT");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "file\n");
  srv_->expectServing();
  srv_->expectBackToIdle();
}

TEST_F(Images, DescriptorsThatDoNotParse) {
  Img noTerminator;
  noTerminator.put(16, it::descriptor(1, "CD001", record({kSelf, 20, kSector, 2})));
  noTerminator.bytes().resize(40 * kSector);
  noTerminator.put(17, std::string(kSector, '\0'));
  Img udf;
  udf.put(16, it::descriptor(0, "BEA01")).put(17, it::descriptor(255));
  Img noPrimary;
  noPrimary.put(16, it::descriptor(255));
  struct Case {
    std::string name, bytes, browse, file;
  } cases[] = {
      {"empty.iso", "", "parsing iso: EOF\n", "parsing iso: EOF\n"},
      {"udf.iso", udf.bytes(), "parsing iso: UDF volumes are not supported\n",
       "parsing iso: UDF volumes are not supported\n"},
      {"no-primary.iso", noPrimary.bytes(), kCannotList, kFileNotFound},
      {"zeros-after-primary.iso", noTerminator.bytes(),
       "parsing iso: volume descriptor \"\\x00\\x00\\x00\\x00\\x00\" != \"CD001\"\n",
       "parsing iso: volume descriptor \"\\x00\\x00\\x00\\x00\\x00\" != \"CD001\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.bytes);
    Got b = fetch(port(), "/browse/" + c.name + "/");
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(b.body, c.browse);
    Got f = fetch(port(), "/file/" + c.name + "/F.TXT");
    EXPECT_EQ(f.status, 404);
    EXPECT_EQ(f.body, c.file);
  }
  srv_->expectServing();
  srv_->expectBackToIdle();
}

}  // namespace
