// Images written byte by byte, for what image-making tools never produce.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "iso/iso9660.h"
#include "iso/readahead.h"
#include "iso/reader.h"
#include "unit/iso/testutil.h"

namespace tw::iso {
namespace {

using namespace test;

// Writes the image to a temporary directory of its own and opens that copy, so a test may go on
// changing its Img afterwards without touching a Reader it already has.
// LookupsInAHugeDirectoryReadItAll relies on this when it damages the bytes and opens a second
// time.
Result<Reader> openImage(const Img& img) {
  TempDir t;  // the open descriptor keeps the file readable once it is gone
  return Reader::Open(img.save(t));
}

// The standard frame with a root directory at sector 20 holding "." (with
// the given system use), ".." and kids.
Img withRoot(const std::vector<std::string>& kids, std::string selfSu = "", uint32_t rootSize = 2048) {
  // The same size goes to the frame and to the directory itself, so the root's claimed length
  // agrees in both places. A test that wants a claimed but absent sector passes 4096 while
  // supplying kids for one.
  Img img = standardImage(rootSize);
  img.directory(20, kids, rootSize, std::move(selfSu));
  return img;
}

// A plain file record: flags 0, three bytes long, extent at sector 30 unless told otherwise. Tests
// that only list names can leave sector 30 unwritten, because a listing succeeds without the file
// data being there.
std::string file(std::string id, std::string su = "", uint32_t size = 3, uint32_t extent = 30) {
  return record({std::move(id), extent, size, 0, std::move(su)});
}

// Copies the names out in listing order, so that one comparison with a literal vector checks their
// count, order and spelling together.
std::vector<std::string> names(const Listing& es) {
  std::vector<std::string> v;
  for (const Entry& e : es) v.emplace_back(e.Name);
  return v;
}

// Each image breaks one thing in the volume descriptors or the root record, and Open must refuse
// it with the exact text. The texts separate data that stops at a sector boundary ("EOF") from
// data that stops inside a sector ("unexpected EOF").
TEST(CraftedOpen, FailuresCarryTheFormatReason) {
  struct Case {
    const char* what;
    Img img;
    const char* want;
  };
  Img truncated = standardImage();
  // 16 * 2048 + 100 = 32868 bytes, so the first descriptor sector begins but only 100 of its 2048
  // bytes exist.
  truncated.bytes().resize(16 * 2048 + 100);
  Img noTerminator;
  // A good primary descriptor with nothing after it: the scan goes on to sector 17 looking for a
  // terminator and meets the end of the file there.
  noTerminator.put(16, descriptor(1, "CD001", record({kSelf, 20, 2048, 2})));
  Img zeroRoot;
  // The descriptor is well formed apart from its 34-byte root record, which is all zero. The
  // record's first byte is its length, so the parser sees a record of length 0.
  zeroRoot.put(16, descriptor(1, "CD001", std::string(34, '\0'))).put(17, descriptor(255));
  // Puts the sector under test where the descriptor scan begins and a terminator right behind it,
  // so that a missing terminator cannot be the cause of the failure.
  auto withSector16 = [](std::string sector) {
    Img i;
    i.put(16, sector).put(17, descriptor(255));
    return i;
  };
  std::string spaceMismatch = descriptor(1, "CD001", record({kSelf, 20, 2048, 2}));
  // ISO 9660 stores such numbers twice, first little-endian and then big-endian. Byte 80 starts
  // the volume space size: the little-endian half becomes 64 and the other 65, and the message
  // names them in that order.
  spaceMismatch.replace(80, 8, both32(64, 65));
  std::string negMismatch = spaceMismatch;
  // The little-endian half 0xFFFFFFFF has to appear as -1 in the message, which pins the signed
  // formatting of mismatched values.
  negMismatch.replace(80, 8, both32(0xFFFFFFFF, 1));
  std::string blockMismatch = descriptor(2, "CD001", record({kSelf, 20, 2048, 2}));
  // The logical block size at byte 128 is a pair of 16-bit halves. Bytes 00 08 read little-endian
  // give 0x0800 = 2048, bytes 00 04 read big-endian give 4. The explicit length is needed because
  // the literal contains zero bytes.
  blockMismatch.replace(128, 4, std::string("\x00\x08\x00\x04", 4));  // 2048 vs 4
  std::string rootSizeMismatch = descriptor(1, "CD001", record({kSelf, 20, 2048, 2}));
  // The root directory record starts at byte 156 of the descriptor and its data length at byte 10
  // of the record, so this spoils only the length of the root.
  rootSizeMismatch.replace(156 + 10, 8, both32(2048, 4096));

  std::vector<Case> cases = {
      {"empty file", Img(), "parsing iso: EOF"},
      {"sector 16 cut short", truncated, "parsing iso: unexpected EOF"},
      {"no terminator before the end", noTerminator, "parsing iso: EOF"},
      {"UDF", withSector16(descriptor(0, "BEA01")), "parsing iso: UDF volumes are not supported"},
      {"foreign identifier", withSector16(descriptor(1, "CDX\n1")),
       "parsing iso: volume descriptor \"CDX\\n1\" != \"CD001\""},
      {"partition", withSector16(descriptor(3)), "parsing iso: partition volumes are not yet supported"},
      {"unknown type", withSector16(descriptor(0x7F)), "parsing iso: unknown volume type 0x7F"},
      {"unknown type 4", withSector16(descriptor(4)), "parsing iso: unknown volume type 0x4"},
      {"space size halves differ", withSector16(spaceMismatch),
       "parsing iso: little-endian and big-endian value mismatch: 64 != 65"},
      {"halves printed signed", withSector16(negMismatch),
       "parsing iso: little-endian and big-endian value mismatch: -1 != 1"},
      {"16-bit halves in a supplementary descriptor", withSector16(blockMismatch),
       "parsing iso: little-endian and big-endian value mismatch: 2048 != 4"},
      {"root record halves differ", withSector16(rootSizeMismatch),
       "parsing iso: little-endian and big-endian value mismatch: 2048 != 4096"},
      {"root record of length 0", zeroRoot, "parsing iso: EOF"},
  };
  for (auto& c : cases) {
    auto r = openImage(c.img);
    // Must be an ASSERT, not an EXPECT: the next line asks for the error, which exists only when
    // opening failed.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
  }
}

TEST(CraftedOpen, MissingFileAndClose) {
  // The prefix tells which step failed. A missing path fails in the open itself ("opening iso"),
  // while a directory can be opened and fails only at the first read ("parsing iso").
  auto r = Reader::Open("/nonexistent-dir/a.iso");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "opening iso: open /nonexistent-dir/a.iso: no such file or directory");
  TempDir t;
  auto dir = Reader::Open(t.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "parsing iso: read " + t.path() + ": is a directory");

  // A FIFO fails to parse instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((t / "pipe.iso").c_str(), 0644), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
  // show up as a hanging test. The expected text is the error for positioned reads, which a pipe
  // does not support.
  auto pipe = Reader::Open(t / "pipe.iso");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().text(), "parsing iso: read " + (t / "pipe.iso") + ": illegal seek");

  auto ok = openImage(withRoot({}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(ok->Close().ok());
  // Closing is not idempotent: the first call succeeds and the second reports an invalid argument
  // instead of quietly succeeding.
  auto again = ok->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "invalid argument");
}

TEST(CraftedOpen, BootRecordsAreKeptAndNoPrimaryFailsEveryLookup) {
  Img img;
  std::string boot = descriptor(0);
  // The boot system identifier is a 32-byte field at byte 7. The literal is padded to exactly 32
  // characters so that the replacement keeps the sector size, and the parsed value must come back
  // without its 7 trailing spaces.
  boot.replace(7, 32, "TARNWELL TEST BOOT SYSTEM       ");
  img.put(16, boot).put(17, descriptor(2, "CD001", record({kSelf, 20, 2048, 2}))).put(18, descriptor(255));
  // The directory at sector 20 is valid and does hold A. The lookups below therefore fail for lack
  // of a primary descriptor and not because the tree is damaged.
  img.dir(20, {record({kSelf, 20, 2048, 2}), record({kParent, 20, 2048, 2}), file("A;1")});
  auto r = openImage(img);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Boot record, supplementary descriptor and terminator are all kept. Opening succeeds without a
  // primary descriptor; its absence is reported only by the lookups.
  ASSERT_EQ(r->image().descriptors().size(), 3u);
  EXPECT_EQ(r->image().descriptors()[0].bootSystemId, "TARNWELL TEST BOOT SYSTEM");

  // The supplementary descriptor's tree is never used.
  auto l = r->ListDir("");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(), "reading root: file does not exist");
  auto f = r->FileReader("A");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "reading root: file does not exist");
}

// Listings that must fail rather than give a partial or empty result.
TEST(CraftedListing, BrokenDirectoriesFail) {
  struct Case {
    const char* what;
    Img img;
    const char* dir;
    const char* want;
  };
  // Records of 200 bytes from byte 0: the eleventh would end at 2200.
  Img crossing = standardImage();
  {
    // Starts with the usual two records for the directory and its parent, so that the fault lies
    // in the children and not in the head of the directory.
    std::string sector = record({kSelf, 20, 2048, 2}) + record({kParent, 20, 2048, 2});
    while (sector.size() < 2048) sector += record({"F;1", 30, 1, 0, std::string(164, 'x')});
    // The loop runs past 2048 bytes and the cut leaves only the front part of the last record. Its
    // length byte still claims 200 bytes, which would reach into the next sector; a directory
    // record has to end in the sector it starts in.
    crossing.put(20, sector.substr(0, 2048));
  }
  // Sector 5000 lies far beyond the end of this small image. The record itself is well formed, so
  // the root can be searched and the failure comes only when SUB's own extent is read.
  Img pastEnd = withRoot({record({"SUB", 5000, 2048, 2})});
  Img rootTail = withRoot({file("A;1")}, "", 4096);  // second sector missing
  // 0xFFFFF800 is the largest multiple of 2048 that fits in 32 bits, close to 4 GiB. The listing
  // must fail with EOF when the data runs out, however large the claimed length is.
  Img huge = withRoot({record({"BIG", 21, 0xFFFFF800u, 2})});
  Img shortRec = standardImage();
  // The length byte 0x14 says 20, and 20 bytes are there, but the fixed fields of a directory
  // record already take 33.
  shortRec.dir(20, {record({kSelf, 20, 2048, 2}), record({kParent, 20, 2048, 2}),
                    std::string("\x14", 1) + std::string(19, 'z')});
  Img idPastRecord = standardImage();
  {
    std::string bad = file("ABCDEFGH;1");
    // Byte 32 of a record holds the identifier length. The real identifier has 10 characters, so a
    // claim of 100 runs past the end of the record.
    bad[32] = char(100);  // identifier longer than the record
    idPastRecord.dir(20, {record({kSelf, 20, 2048, 2}), record({kParent, 20, 2048, 2}), bad});
  }
  Img childMismatch = standardImage();
  {
    std::string bad = file("A;1");
    // Byte 10 starts the data length pair; 3 against 4 makes the two halves disagree in a child,
    // where the earlier test did so in the descriptor's root record.
    bad.replace(10, 8, both32(3, 4));
    childMismatch.dir(20, {record({kSelf, 20, 2048, 2}), record({kParent, 20, 2048, 2}), bad});
  }

  std::vector<Case> cases = {
      {.what = "record crossing its sector",
       .img = crossing,
       .dir = "",
       .want = "listing directory: reading directory entries: DE outside of sector boundries"},
      {.what = "extent past the end", .img = pastEnd, .dir = "SUB", .want = "listing directory: EOF"},
      {.what = "walk through an extent past the end",
       .img = pastEnd,
       .dir = "SUB/X",
       .want = "listing dir: EOF"},
      {.what = "root whose later sector is missing",
       .img = rootTail,
       .dir = "",
       .want = "listing directory: EOF"},
      {.what = "huge claimed length", .img = huge, .dir = "BIG", .want = "listing directory: EOF"},
      {.what = "record shorter than its fixed fields",
       .img = shortRec,
       .dir = "",
       .want = "listing directory: unexpected EOF"},
      {.what = "identifier past the record",
       .img = idPastRecord,
       .dir = "",
       .want = "listing directory: unexpected EOF"},
      {.what = "child record halves differ",
       .img = childMismatch,
       .dir = "",
       .want = "listing directory: little-endian and big-endian value mismatch: 3 != 4"},
  };
  for (auto& c : cases) {
    auto r = openImage(c.img);
    // Opening has to succeed for each of these images: directory contents are checked when a
    // directory is read, not when the image is opened.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    auto l = r->ListDir(c.dir);
    ASSERT_FALSE(l.ok()) << c.what;
    EXPECT_EQ(l.error().text(), c.want) << c.what;
  }
}

// The "." record of the root announces how system use areas are to be read. If that announcement
// is malformed, the whole listing fails instead of falling back to plain identifiers; an
// announcement that is merely absent or names another extension does fall back, as
// RockRidgeEntries shows.
TEST(CraftedListing, SuspSetupFailuresFailTheRootListing) {
  // An SP entry of 6 bytes ends after the two check bytes 0xBE 0xEF, so the skip count that should
  // follow them is missing.
  std::string shortSp("SP\x06\x01\xBE\xEF", 6);
  std::string shortEr = er();
  // Byte 4 of an ER entry is the length of the extension identifier. The entry's own length stays
  // as it was, so the claimed text cannot fit inside it.
  shortEr[4] = char(40);  // claims a 40-byte identifier in a 22-byte entry
  struct Case {
    std::string selfSu;
    const char* want;
  } cases[] = {
      {sp(0, 0x12, 0xEF), "listing directory: invalid SP record: invalid control byte, 12 != 0xBE"},
      {sp(0, 0xBE, 0x00), "listing directory: invalid SP record: invalid control byte, 0 != 0xEF"},
      {shortSp, "listing directory: invalid SP record: unexpected EOF"},
      {sp() + shortEr, "listing directory: failed to check for Rock Ridge extension: unexpected EOF"},
  };
  for (auto& c : cases) {
    auto r = openImage(withRoot({file("A;1")}, c.selfSu));
    ASSERT_TRUE(r.ok());
    auto l = r->ListDir("/");
    ASSERT_FALSE(l.ok()) << c.want;
    EXPECT_EQ(l.error().text(), c.want);
    // The walk reports the same failure under its own prefix.
    auto f = r->ListDir("A/B");
    ASSERT_FALSE(f.ok());
    // Skips the listing prefix by pointer arithmetic and compares the remainder. This requires
    // each want string above to start with exactly "listing directory: ".
    EXPECT_EQ(f.error().text(), std::string("listing dir: ") + (c.want + strlen("listing directory: ")));
  }
}

std::string repeat(std::string_view part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

// Checks that a directory whose sectors overlap those of a directory above it is refused, with the
// prefix showing where: "listing directory" for the target of ListDir, "listing parent dir" for
// the directory holding the file asked for, and "listing dir" for a directory passed through on
// the way.
TEST(CraftedLoops, ADirectoryMetAgainOnItsPathCannotBeListed) {
  const std::string kLoop = "SUB loops back into a directory above it";
  // Root -> A -> B -> A again; root -> P, whose two sectors hold Q's first.
  Img ancestors =
      withRoot({record({"A", 21, 2048, 2}), record({"P", 23, 4096, 2}), record({"X", 21, 2048, 2})});
  ancestors.directory(21, {record({"B", 22, 2048, 2})});
  // The last argument is the sector of the parent, so that ".." in B points at A. The child named
  // A is the step back up, to sector 21.
  ancestors.directory(22, {record({"A", 21, 2048, 2})}, 2048, "", 21);
  // P starts at sector 23 and is 4096 bytes long, so it covers sectors 23 and 24. Q starts at 24:
  // the two extents begin at different sectors and still overlap, which comparing start sectors
  // alone would miss.
  ancestors.directory(23, {record({"Q", 24, 2048, 2})}, 4096);
  ancestors.directory(24, {file("F;1")}, 2048, "", 23);
  struct Case {
    const char* what;
    Img img;
    std::string path;
    std::string wantList;  // "" when the listing must succeed
    std::string wantFile;  // FileReader(path + "/F")
  };
  // Root -> D -> D -> ... 40 levels (sectors 30 to 69), the last one's D
  // back at level backTo: a path deep enough that some of its directories
  // are kept past the first few.
  auto chain = [](uint32_t backTo) {
    const uint32_t levels = 40;
    Img img = withRoot({record({"D", 30, 2048, 2})});
    for (uint32_t i = 0; i < levels; ++i) {
      // Level i lives at sector 30 + i. Levels 0 to 38 point to the next one; level 39, at sector
      // 69, points back. With backTo = 2 its child is sector 32, the third level.
      uint32_t next = i + 1 < levels ? 30 + i + 1 : 30 + backTo;
      img.directory(30 + i, {record({"D", next, 2048, 2})});
    }
    return img;
  };
  // 41 names: the first D is sector 30, the fortieth is sector 69, and the forty-first takes the
  // step back. The case that stops one name earlier ends at sector 69 and must list normally.
  const std::string chainPath = repeat("D/", 40) + "D";
  // A path of 400,000 characters. The loop is met at the first SUB, so the lookup is expected to
  // give the same answer as for two levels.
  const std::string deep = repeat("SUB/", 100000);
  std::vector<Case> cases = {
      {.what = "the root as its own child",
       .img = loopImage(),
       .path = "SUB",
       .wantList = "listing directory: " + kLoop,
       .wantFile = "listing parent dir: " + kLoop},
      {.what = "two levels down",
       .img = loopImage(),
       .path = "SUB/SUB",
       .wantList = "listing dir: " + kLoop,
       .wantFile = "listing dir: " + kLoop},
      {.what = "100,000 levels down",
       .img = loopImage(),
       .path = deep,
       .wantList = "listing dir: " + kLoop,
       .wantFile = "listing dir: " + kLoop},
      {.what = "case and dots do not hide it",
       .img = loopImage(),
       .path = "sub/./Sub/../SUB/sUb",
       .wantList = "listing dir: " + kLoop,
       .wantFile = "listing dir: " + kLoop},
      {.what = "back to an ancestor",
       .img = ancestors,
       .path = "A/B/A",
       .wantList = "listing directory: A loops back into a directory above it",
       .wantFile = "listing parent dir: A loops back into a directory above it"},
      {.what = "the ancestor's own listing",
       .img = ancestors,
       .path = "A/B",
       .wantList = "",
       .wantFile = "file not found: \"A/B/F\""},
      {.what = "sectors shared with the parent",
       .img = ancestors,
       .path = "P/Q",
       .wantList = "listing directory: Q loops back into a directory above it",
       .wantFile = "listing parent dir: Q loops back into a directory above it"},
      {.what = "forty levels down, back to the third",
       .img = chain(2),
       .path = chainPath,
       .wantList = "listing directory: D loops back into a directory above it",
       .wantFile = "listing parent dir: D loops back into a directory above it"},
      {.what = "forty levels down, back to the thirtieth",
       .img = chain(29),
       .path = chainPath,
       .wantList = "listing directory: D loops back into a directory above it",
       .wantFile = "listing parent dir: D loops back into a directory above it"},
      {.what = "forty levels down, back to the last",
       .img = chain(39),
       .path = chainPath,
       .wantList = "listing directory: D loops back into a directory above it",
       .wantFile = "listing parent dir: D loops back into a directory above it"},
      {.what = "forty levels down without the last step",
       .img = chain(2),
       .path = repeat("D/", 39) + "D",
       .wantList = "",
       .wantFile = "file not found: \"" + repeat("D/", 39) + "D/F\""},
      // The same extent under two names is no loop: neither is above the other.
      {.what = "a sibling at the same extent",
       .img = ancestors,
       .path = "X/B",
       .wantList = "",
       .wantFile = "file not found: \"X/B/F\""},
  };
  for (auto& c : cases) {
    auto r = openImage(c.img);
    ASSERT_TRUE(r.ok()) << c.what;
    auto l = r->ListDir(c.path);
    // An empty want marks success. Listing a directory that merely contains a looping child is
    // fine; only entering that child is an error.
    if (c.wantList.empty()) {
      EXPECT_TRUE(l.ok()) << c.what << ": " << l.error().text();
    } else {
      ASSERT_FALSE(l.ok()) << c.what;
      EXPECT_EQ(l.error().text(), c.wantList) << c.what;
    }
    auto f = r->FileReader(c.path + "/F");
    // The file lookup fails in each case, also where the listing succeeds: there the directory is
    // readable but holds no F, and the error must then say "file not found" and not mention a
    // loop.
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error().text(), c.wantFile) << c.what;
  }
}

// A lookup reads the whole directory even after it has found its match, so a directory with damage
// near its end gives the same verdict to lookups and listings. 50,000 records make it span many
// sectors.
TEST(CraftedLoops, LookupsInAHugeDirectoryReadItAll) {
  const uint32_t files = 50000;
  Img img = wideImage(files);
  auto r = openImage(img);
  ASSERT_TRUE(r.ok());
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->size(), files);
  EXPECT_EQ((*l)[files - 1].Name, "Z");
  EXPECT_EQ((*l)[26].Name, "B");
  EXPECT_TRUE(r->FileReader("z").ok());
  auto missing = r->FileReader("NONE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "file not found: \"NONE\"");

  // The match comes early, but a broken record in the last sector still
  // fails the lookup, as it fails the listing.
  std::string& bytes = img.bytes();
  // Relies on the image ending with the last sector of the root directory, so that the final 2048
  // bytes are directory records.
  size_t last = bytes.size() - 2048;
  // Byte 10 is the lowest byte of the little-endian data length. Flipping its lowest bit turns 0
  // into 1 while the big-endian half stays 0, hence "1 != 0" in the error below.
  bytes[last + 10] ^= 1;  // the halves of the first record's data length differ
  auto broken = openImage(img);
  ASSERT_TRUE(broken.ok());
  auto f = broken->FileReader("A");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "listing parent dir: little-endian and big-endian value mismatch: 1 != 0");
  EXPECT_FALSE(broken->ListDir("").ok());
}

// Without Rock Ridge the names come from the identifiers. Files lose their version and a trailing
// dot, "A..B;1" comes out as just "A", and a directory keeps its identifier untouched, version
// included.
TEST(CraftedNames, IdentifiersWithoutRockRidge) {
  auto r = openImage(withRoot({
      file("README.;1"),
      file("LONG.NAME.TXT;1"),
      file("A..B;1"),
      file(".HIDDEN;1"),
      file("NOVERSION"),
      file("FILE.TXT;1", nm("ignored")),  // no SP on the root: system use is never examined
      record({"DIR.X;1", 40, 2048, 2}),
      file(""),
  }));
  ASSERT_TRUE(r.ok());
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  // Eight records give seven names: the one with an empty identifier is left out of the listing
  // without failing it.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"README", "LONG.NAME.TXT", "A", ".HIDDEN", "NOVERSION",
                                                 "FILE.TXT", "DIR.X;1"}));
  EXPECT_TRUE(l->entries().back().IsDir);
}

TEST(CraftedNames, RockRidgeEntries) {
  // The usual announcement on the root's "." record: SP switches on the reading of system use
  // areas and ER names the Rock Ridge extension. Cases that need a faulty or different
  // announcement build their own.
  const std::string rr = sp() + er();
  struct Case {
    const char* what;
    std::string selfSu;
    std::string childSu;
    uint8_t flags;
    std::string wantName;
    bool wantDir;
  };
  // Damage in a child's system use area does not fail the listing; what can still be used decides
  // the name. An entry longer than the record's own area discards all entries, so "F.TXT" comes
  // back even after a good "ab". A zero-length entry or an unusable CE only stops the splitting,
  // so "ab" stays and "cd" is lost. The short PX carries 0x41ED, which is octal 040755, a
  // directory mode, and must still be ignored.
  std::vector<Case> cases = {
      {.what = "NM pieces joined",
       .selfSu = rr,
       .childSu = nm("long") + nm("Name.txt"),
       .flags = 0,
       .wantName = "longName.txt",
       .wantDir = false},
      {.what = "other extension id: no Rock Ridge",
       .selfSu = sp() + er("IEEE_P1282"),
       .childSu = nm("x"),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "wrong extension version",
       .selfSu = sp() + er("RRIP_1991A", 2),
       .childSu = nm("x"),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "SP skip count",
       .selfSu = sp(3) + er(),
       .childSu = "abc" + nm("skipped"),
       .flags = 0,
       .wantName = "skipped",
       .wantDir = false},
      {.what = "skip count past the area",
       .selfSu = sp(200) + er(),
       .childSu = nm("x"),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "PX directory mode beats flags",
       .selfSu = rr,
       .childSu = nm("d") + px(040755),
       .flags = 0,
       .wantName = "d",
       .wantDir = true},
      {.what = "PX file mode beats flags",
       .selfSu = rr,
       .childSu = nm("f") + px(0100644),
       .flags = 2,
       .wantName = "f",
       .wantDir = false},
      {.what = "first PX decides",
       .selfSu = rr,
       .childSu = px(0100644) + px(040755),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "PX halves differ: flags decide",
       .selfSu = rr,
       .childSu = std::string("PX\x24\x01", 4) + both32(040755, 0100644) + std::string(24, '\0'),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "PX too short: flags decide",
       .selfSu = rr,
       .childSu = std::string("PX\x08\x01\xED\x41\x00\x00", 8),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "NM too short: ignored",
       .selfSu = rr,
       .childSu = std::string("NM\x04\x01", 4) + nm("ok"),
       .flags = 0,
       .wantName = "ok",
       .wantDir = false},
      {.what = "zero-length entry ends the area",
       .selfSu = rr,
       .childSu = nm("ab") + std::string("NM\x00\x01", 4) + nm("cd"),
       .flags = 0,
       .wantName = "ab",
       .wantDir = false},
      {.what = "entry longer than the area empties it",
       .selfSu = rr,
       .childSu = nm("ab") + std::string("NM\x40\x01zz", 6),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "entry longer than the area empties it, also one after a CE",
       .selfSu = rr,
       .childSu = nm("ab") + ce(21, 0, uint32_t(nm("Z").size())) + std::string("NM\x40\x01zz", 6),
       .flags = 0,
       .wantName = "F.TXT",
       .wantDir = false},
      {.what = "entry longer than a continuation area ends the splitting",
       .selfSu = rr,
       .childSu = nm("ab") + ce(21, 0, 4) + nm("cd"),
       .flags = 0,
       .wantName = "ab",
       .wantDir = false},
      {.what = "malformed CE ends the splitting",
       .selfSu = rr,
       .childSu = nm("ab") + std::string("CE\x08\x01\0\0\0\0", 8) + nm("cd"),
       .flags = 0,
       .wantName = "ab",
       .wantDir = false},
      {.what = "CE past the end ends the splitting",
       .selfSu = rr,
       .childSu = nm("ab") + ce(9000, 0, 10) + nm("cd"),
       .flags = 0,
       .wantName = "ab",
       .wantDir = false},
      {.what = "CE halves differ",
       .selfSu = rr,
       .childSu = nm("ab") + std::string("CE\x1c\x01", 4) + both32(21, 22) + both32(0) + both32(4) + nm("cd"),
       .flags = 0,
       .wantName = "ab",
       .wantDir = false},
  };
  for (auto& c : cases) {
    // Sector 21 holds a 6-byte name entry "Z" in each case. A CE that should have been rejected
    // but is followed anyway can thus show up as "abZ". The case with ce(21, 0, 4) exposes only 4
    // of these 6 bytes, which makes the entry longer than its area.
    auto r = openImage(withRoot({file("F.TXT;1", c.childSu, 3)}, c.selfSu).put(21, nm("Z")));
    ASSERT_TRUE(r.ok());
    auto l = r->ListDir("");
    ASSERT_TRUE(l.ok()) << c.what << ": " << l.error().text();
    ASSERT_EQ(l->size(), 1u) << c.what;
    EXPECT_EQ((*l)[0].Name, c.wantName) << c.what;
    EXPECT_EQ((*l)[0].IsDir, c.wantDir) << c.what;
  }
}

// A continuation area is spliced in at the place of its CE entry. "four" stands after the CE in
// the record, yet belongs behind everything the chain delivers.
TEST(CraftedNames, ContinuationAreas) {
  // The root's ER lives in a continuation area, as image tools write it; the
  // child's name goes on through two chained areas.
  Img img = withRoot({file("F.TXT;1", nm("one") + ce(22, 100, 36) + nm("four"))}, sp() + ce(21, 0, 64));
  // The area is declared as 64 bytes but the ER entry is shorter. The zero padding reads as a
  // zero-length entry, which ends the splitting there.
  img.put(21, er() + std::string(64 - er().size(), '\0'));
  // This area starts at byte 100 of sector 22 to match the offset in the child's CE. Its 36 bytes
  // are an 8-byte name entry plus a 28-byte CE, which leads on to the 6-byte entry in sector 23.
  img.put(22, nm("two") + ce(23, 0, 6), 100);
  img.put(23, nm("3"));
  auto r = openImage(img);
  ASSERT_TRUE(r.ok());
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(names(*l), (std::vector<std::string>{"onetwo3four"}));
}

// Bytes in memory whose reads fail, with errno `err`, wherever they touch
// the sector `bad`.
class FailingSource final : public Source {
 public:
  FailingSource(std::string data, uint64_t bad, int err) : data_(std::move(data)), bad_(bad), err_(err) {}
  Result<size_t> readAt(void* buf, size_t n, uint64_t off) const override {
    // True when the half-open range [off, off + n) overlaps the bad sector. For sector 22, bytes
    // 45056 to 47103, a read of 56 bytes at 45000 passes and one of 57 bytes fails.
    if (off < (bad_ + 1) * kSectorSize && off + n > bad_ * kSectorSize)
      return Error("read: " + errnoText(err_), err_);
    return MemorySource(data_).readAt(buf, n, off);
  }

 private:
  std::string data_;
  uint64_t bad_;
  int err_;
};

TEST(CraftedNames, AContinuationAreaUnreadForLackOfResources) {
  // F's name goes on in a continuation area at sector 22. When that area
  // cannot be read because memory or buffers ran out, the name is unknown,
  // not "one": listings and lookups fail with the errno, also a lookup of
  // G, which comes after it. Any other read failure there ends the
  // splitting quietly, as for a broken area.
  Img img =
      withRoot({file("F.TXT;1", nm("one") + ce(22, 0, uint32_t(nm("two").size()))), file("G;1", nm("g"))},
               sp() + er());
  img.put(22, nm("two"));
  // Running out of memory or buffers says nothing about the image, so it must surface. An I/O
  // error is treated like a damaged area, which leaves F with the shortened name "one".
  struct {
    int err;
    bool fails;
  } cases[] = {{ENOMEM, true}, {ENOBUFS, true}, {EIO, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(errnoText(c.err));
    // The failing source sits beneath the read-ahead layer, so the errno also has to come up
    // through that layer with its code intact.
    auto im = Image::open(
        std::make_unique<ReadAheadSource>(std::make_unique<FailingSource>(img.bytes(), 22, c.err)));
    ASSERT_TRUE(im.ok()) << im.error().text();
    auto root = im->root();
    ASSERT_TRUE(root.ok());
    std::vector<std::string> listed;
    // Listing and lookup get a budget each. With a shared one, the bytes spent by the first could
    // change what the second is still willing to read.
    ContinuationBudget b1;
    auto l =
        root->forEachListed(im->source(), b1, [&](const Node::Child& ch) { listed.emplace_back(ch.name); });
    ContinuationBudget b2;
    // G's own record needs no continuation area. The lookup still has to fail when F's name is
    // unknown, because F might have been the first match.
    Node found;
    auto g = root->findChild(
        im->source(), b2, [](std::string_view n) { return n == "g"; }, found);
    if (c.fails) {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().code, c.err) << l.error().text();
      ASSERT_FALSE(g.ok());
      EXPECT_EQ(g.error().code, c.err);
    } else {
      ASSERT_TRUE(l.ok()) << l.error().text();
      EXPECT_EQ(listed, (std::vector<std::string>{"one", "g"}));
      // The result has two levels: ok() says the directory could be read, and the value says
      // whether a match was found.
      ASSERT_TRUE(g.ok() && *g);
    }
  }
}

TEST(CraftedNames, ContinuationChainsThatComeBackEnd) {
  // The root's CE points back at its own area, so does the first child's;
  // the second child's chain goes round two areas; the third's is a long
  // chain of distinct areas, cut by the bound on areas per record.
  auto looping = [](std::string body, uint32_t block, uint32_t off) {
    body += ce(block, off, 0);
    body.replace(body.size() - 8, 8, both32(uint32_t(body.size())));
    return body;
  };
  std::string selfLoop = looping(er(), 24, 0);
  std::string childLoop = looping(nm("ab"), 25, 0);
  // Ping at byte 0 of sector 26 leads to pong at byte 100, and pong leads back to byte 0. Pong's
  // CE states pong's own size as the length of ping; this fits because both are a 7-byte name
  // entry plus a 28-byte CE, 35 bytes. Names of different lengths would break the cycle.
  std::string ping = nm("pi") + ce(26, 100, 0), pong = looping(nm("po"), 26, 0);
  ping.replace(ping.size() - 8, 8, both32(uint32_t(pong.size())));
  Img img = withRoot(
      {file("A;1", ce(25, 0, uint32_t(childLoop.size()))), file("B;1", ce(26, 0, uint32_t(ping.size()))),
       file("C;1", ce(40, 0, uint32_t(nm("c").size() + ce(0, 0, 0).size())))},
      sp() + ce(24, 0, uint32_t(selfLoop.size())));
  img.put(24, selfLoop).put(25, childLoop).put(26, ping).put(26, pong, 100);
  // Sectors 40 to 139 each add one "c" and point to the next. The name therefore counts the areas
  // that were followed, and the chain has to stay at least as long as kMaxContinuationsPerRecord
  // for the bound to be what ends it.
  for (uint32_t i = 0; i < 100; ++i) img.put(40 + i, nm("c") + ce(41 + i, 0, uint32_t(nm("c").size() + 28)));
  auto r = openImage(img);
  ASSERT_TRUE(r.ok());
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  // Each area of a cycle contributes once: "ab" is not repeated, and "pi" and "po" appear one time
  // each. The root's own looping area must still deliver its ER, or these names would be plain
  // identifiers.
  EXPECT_EQ(names(*l),
            (std::vector<std::string>{"ab", "pipo", std::string(kMaxContinuationsPerRecord, 'c')}));
}

TEST(CraftedNames, ContinuationBytesAreBounded) {
  // One area of about 60 KB of name pieces, and one too big for any record;
  // every record points at the big-but-allowed one, so without a bound per
  // listing the names would add up to far more than the image holds.
  std::string piece = nm(std::string(250, 'n'));
  // 235 whole pieces fit, 59925 bytes, and they spell a name of 235 * 250 = 58750 characters.
  // Unbounded, 1500 such names would come to about 88 MB.
  std::string area;
  while (area.size() + piece.size() <= 60000) area += piece;
  std::string tooBig;
  while (tooBig.size() <= kMaxContinuationBytesPerRecord) tooBig += piece;
  const int kids = 1500;
  // HUGE points at an area just over the limit for one record. That area is skipped as a whole, so
  // the name is only the "ab" from the record itself.
  std::vector<std::string> recs{file("HUGE;1", nm("ab") + ce(200, 0, uint32_t(tooBig.size())))};
  for (int i = 0; i < kids; ++i)
    recs.push_back(file("F" + std::to_string(i) + ";1", ce(300, 0, uint32_t(area.size()))));
  // The root gets 80 sectors, 20 to 99, which leaves room for the 1501 records and ends well below
  // the continuation areas at sectors 200 and 300.
  Img img = withRoot(recs, sp() + er(), 2048 * 80);
  img.put(200, tooBig).put(300, area);
  auto r = openImage(img);
  ASSERT_TRUE(r.ok());
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->size(), size_t(kids + 1));
  EXPECT_EQ((*l)[0].Name, "ab");
  // The first of the F records is still within the budget and gets its full name, which shows that
  // the area is acceptable by itself and that only the sum is limited.
  EXPECT_EQ((*l)[1].Name.size(), area.size() / piece.size() * 250);
  uint64_t total = 0;
  for (const Entry& e : *l) total += e.Name.size();
  EXPECT_LE(total, kMaxContinuationBytesPerLookup);
  // HUGE takes index 0, so F0 is at 1 and F1499 at index 1500, which is kids.
  EXPECT_EQ((*l)[kids].Name, "F1499");  // past the bound, names fall back to identifiers
}

TEST(CraftedNames, LookupsSpendOnTheRecordsAfterTheirMatch) {
  // D comes first in the root; the records after it point at a 60 KB
  // continuation area each. A lookup through the root pays for them as the
  // listing of the root would, so with enough of them too little is left
  // for the name of D's file, which lies in that area too.
  std::string piece = nm(std::string(250, 'n'));
  std::string area;
  while (area.size() + piece.size() <= 60000) area += piece;
  const std::string longName(area.size() / piece.size() * 250, 'n');
  struct Case {
    int spenders;
    std::string listed;  // the name ListDir("D") shows
  };
  // With no spenders the budget covers the long name. With 1500 of them the root uses up so much
  // that D's file falls back to its identifier. The listed name and the name that opens the file
  // must agree in both situations.
  for (const Case& c : std::vector<Case>{{0, longName}, {1500, "LONG"}}) {
    SCOPED_TRACE(c.spenders);
    std::vector<std::string> recs{record({"D", 400, 2048, 2})};
    for (int i = 0; i < c.spenders; ++i)
      recs.push_back(file("F" + std::to_string(i) + ";1", ce(300, 0, uint32_t(area.size()))));
    Img img = withRoot(recs, sp() + er(), 2048 * 80);
    img.put(300, area);
    // D lies at sector 400, clear of the area at 300, which takes up 30 sectors. The parent record
    // repeats the root's real length of 80 sectors.
    img.dir(400, {record({kSelf, 400, 2048, 2}), record({kParent, 20, 2048 * 80, 2}),
                  file("LONG;1", ce(300, 0, uint32_t(area.size())))});
    auto r = openImage(img);
    ASSERT_TRUE(r.ok());
    auto l = r->ListDir("D");
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ(names(*l), std::vector<std::string>{c.listed});
    EXPECT_TRUE(r->FileReader("D/" + c.listed).ok());
    // Asks for the name that the file does not have in this situation. A lookup that spent
    // differently from the listing would find it here.
    auto other = r->FileReader(c.spenders == 0 ? "D/LONG" : "D/" + longName);
    ASSERT_FALSE(other.ok());
    // Compares only the first 16 characters, the length of the prefix, because the rest of the
    // message quotes a name that may be 58750 characters long.
    EXPECT_EQ(other.error().text().substr(0, 16), "file not found: ");
  }
}

TEST(CraftedNames, RecordsAfterAMatchAreFramedAsAListingFramesThem) {
  // B follows A, the match; a lookup for A still pays for B's CE entry
  // exactly when a listing would follow it, which depends on where the
  // framing of B's entries ends.
  const std::string z = nm("Z");
  const std::string toZ = ce(21, 0, uint32_t(z.size()));
  // The expected charge for following one CE: the 6 bytes of the area plus a fixed cost per
  // continuation read.
  const uint64_t followed = z.size() + kContinuationReadCost;
  struct Case {
    const char* what;
    std::string su;
    bool follows;
  };
  // The entries are framed up to the end of the area before a CE counts. An entry running past the
  // end therefore cancels even a CE that stands before it, while up to 3 stray bytes at the end
  // are harmless. A length below 4 stops the framing, so a CE behind it is not reached.
  const Case cases[] = {
      {"CE closing the area", nm("b") + toZ, true},
      {"an entry closing the area after the CE", toZ + nm("b"), true},
      {"fewer than 4 bytes after the CE", toZ + "xyz", true},
      {"a bare 4-byte header before the CE", std::string("NM\x04\x01", 4) + toZ, true},
      {"an entry of 3 bytes before the CE", std::string("NM\x03\x01", 4) + toZ, false},
      {"an entry of 0 bytes before the CE", std::string("NM\x00\x01", 4) + toZ, false},
      {"an entry one byte past the end after the CE", toZ + std::string("NM\x05\x01", 4), false},
      {"an entry past the end before the CE", std::string("NM\x40\x01", 4) + toZ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Img img = withRoot({file("A;1", nm("a")), file("B;1", c.su)}, sp() + er()).put(21, z);
    auto image = Image::open(std::make_unique<MemorySource>(img.bytes()));
    ASSERT_TRUE(image.ok()) << image.error().text();
    auto root = image->root();
    ASSERT_TRUE(root.ok());
    ContinuationBudget listing;
    ASSERT_TRUE(root->forEachListed(image->source(), listing, [](const Node::Child&) {}).ok());
    // The budget counts down from the per-lookup maximum, so the difference is what was spent. It
    // must be the full charge or nothing at all.
    EXPECT_EQ(kMaxContinuationBytesPerLookup - listing.bytes, c.follows ? followed : 0);
    ContinuationBudget lookup;
    Node a;
    auto found = root->findChild(
        image->source(), lookup, [](std::string_view n) { return n == "a"; }, a);
    ASSERT_TRUE(found.ok() && *found);
    // A matches first, so anything charged here comes from B. Equal remainders mean that the
    // lookup framed B's entries just as the listing did.
    EXPECT_EQ(lookup.bytes, listing.bytes);
  }
}

TEST(CraftedEntries, TimesSizesAndCase) {
  const std::string rr = sp() + er();
  // The last byte is the zone in signed quarter hours: 0xEC is -20, which makes -5 hours. The
  // first byte counts years from 1900, so 99 is 1999.
  Stamp est = {99, 12, 31, 23, 59, 58, static_cast<uint8_t>(0xEC)};
  // Month 0 of 2000 is December 1999, and day 0 of that month is the day before December 1st:
  // 1999-11-30. The zone byte 4 is one hour.
  Stamp carried = {100, 0, 0, 0, 0, 0, 4};  // month 0 and day 0 carry backwards
  Img img = withRoot(
      {
          record({"A;1", 30, 5, 0, nm("abc"), est}),
          record({"B;1", 31, 7, 0, nm("ABC"), carried}),
          record({"C;1", 32, 0xFFFFFFFFu, 0, nm("big")}),
          record({"D;1", 33, 2, 0, nm("part")}),
          record({"E;1", 34, 3, 0, nm("part")}),
          record({"S", 40, 2048, 2, nm("Sub")}),
      },
      rr);
  img.put(30, "hello").put(31, "goodbye").put(33, "p1").put(34, "p2x");
  img.dir(40,
          {record({kSelf, 40, 2048, 2}), record({kParent, 20, 2048, 2}), record({"Q;1", 35, 0, 0, nm("q")})});
  auto r = openImage(img);
  ASSERT_TRUE(r.ok());
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(names(*l), (std::vector<std::string>{"abc", "ABC", "big", "part", "part", "Sub"}));

  const Entry& a = (*l)[0];
  EXPECT_EQ(a.ModTime().offset, -5 * 3600);
  Civil c = a.ModTime().civil();
  EXPECT_EQ(std::tuple(c.year, c.month, c.day, c.hour, c.minute, c.second),
            std::tuple(int64_t(1999), 12, 31, 23, 59, 58));
  // The local time 23:59:58 at -5 hours is 04:59:58 UTC on the next day, which crosses a year
  // boundary as well.
  EXPECT_EQ(a.ModTime().unix, 946702798);  // 2000-01-01 04:59:58 UTC

  Civil b = (*l)[1].ModTime().civil();
  EXPECT_EQ((*l)[1].ModTime().offset, 3600);
  EXPECT_EQ(std::tuple(b.year, b.month, b.day), std::tuple(int64_t(1999), 11, 30));

  // The full unsigned 32-bit range must survive; a signed 32-bit size would turn this into -1.
  EXPECT_EQ((*l)[2].Size, 4294967295LL);
  EXPECT_TRUE((*l)[5].IsDir);

  // The first of two names equal but for case wins, in any letter case.
  for (const char* p : {"abc", "ABC", "aBc"}) {
    auto f = r->FileReader(p);
    ASSERT_TRUE(f.ok()) << f.error().text();
    // Size 5 belongs to "abc" and size 7 to "ABC". Even asking for "ABC" in its exact case gives
    // the earlier record.
    EXPECT_EQ(f->size, 5) << p;
  }
  // So does the first of several extents of one name.
  auto part = r->FileReader("PART");
  ASSERT_TRUE(part.ok());
  // Size 2 is the first "part" alone. The two records are not joined, which would give 5, and the
  // later one with 3 bytes does not replace it.
  EXPECT_EQ(part->size, 2);

  // Paths keep the caller's case for the directory part.
  auto sub = r->ListDir("/SUB/");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  ASSERT_EQ(sub->size(), 1u);
  // The directory part is "SUB" as the caller wrote it, with the outer slashes removed, although
  // the image calls it "Sub". The file part is the name from the image.
  EXPECT_EQ(sub->path((*sub)[0]), "SUB/q");
}

// Two files share the extent at sector 30, one claiming 4 GiB less a byte and one claiming 4
// bytes, so that reading is cut by the image's end in one case and by the record's length in the
// other.
TEST(CraftedEntries, StreamsEndAtTheEndOfTheImage) {
  const std::string rr = sp() + er();
  Img img =
      withRoot({record({"A;1", 30, 0xFFFFFFFFu, 0, nm("big")}), record({"B;1", 30, 4, 0, nm("small")})}, rr);
  img.put(30, "0123456789");
  const uint64_t imageSize = img.bytes().size();
  auto r = openImage(img);
  ASSERT_TRUE(r.ok());

  auto big = r->FileReader("big");
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->size, 4294967295LL);
  EXPECT_EQ(big->stream.offset(), 30u * 2048);
  // The stream keeps the claimed length unclipped. Only reading it shows the shorter truth: what
  // lies between byte 61440 and the end of the image.
  EXPECT_EQ(big->stream.length(), 4294967295u);
  std::string got = readExtent(big->stream);
  EXPECT_EQ(got.size(), imageSize - 30 * 2048);
  EXPECT_EQ(got.substr(0, 10), "0123456789");

  auto small = r->FileReader("SMALL");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(readExtent(small->stream), "0123");
}

TEST(CraftedEntries, FewerThanTwoRecordsMeansNoChildren) {
  Img img = standardImage();
  img.dir(20, {record({kSelf, 20, 2048, 2})});
  auto r = openImage(img);
  ASSERT_TRUE(r.ok());
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_TRUE(l->empty());

  // A first record that is a child counts once a second record shows up,
  // also when that one comes in the next sector and the first's is gone.
  struct Case {
    const char* what;
    Img img;
    std::vector<std::string> names;
    bool found;  // FileReader("first.txt")
  };
  Img alone = standardImage();
  // The sector holds a single child and lacks the records for the directory and its parent. With
  // fewer than two records in total it counts as empty, and a lookup of that child must fail too.
  alone.dir(20, {file("FIRST.TXT;1")});
  Img twoSectors = standardImage(4096);
  // Each of the two sectors holds one record. The count has to run over the whole directory, since
  // either sector taken alone would look empty.
  twoSectors.dir(20, {file("FIRST.TXT;1")}).dir(21, {file("SECOND.TXT;1")});
  Img oneSector = standardImage();
  oneSector.dir(20, {file("FIRST.TXT;1"), file("SECOND.TXT;1")});
  std::vector<Case> cases = {
      {"a child alone", alone, {}, false},
      {"a child, then one in the next sector", twoSectors, {"FIRST.TXT", "SECOND.TXT"}, true},
      {"a child, then one in the same sector", oneSector, {"FIRST.TXT", "SECOND.TXT"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img2 = openImage(c.img);
    ASSERT_TRUE(img2.ok());
    auto listed = img2->ListDir("");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_EQ(names(*listed), c.names);
    auto f = img2->FileReader("first.txt");
    EXPECT_EQ(f.ok(), c.found);
    // The extra check of f.ok() keeps the error from being asked for when a lookup succeeds
    // unexpectedly; the mismatch itself was already recorded above.
    if (!c.found && !f.ok()) {
      EXPECT_EQ(f.error().text(), "file not found: \"first.txt\"");
    }
  }
}

TEST(CraftedEntries, NodesOnAMemorySource) {
  // D names sector 20, the root's own extent. That is fine here, since D is only looked up and not
  // listed.
  Img img = withRoot({file("A;1"), record({"D", 20, 2048, 2})});
  auto image = Image::open(std::make_unique<MemorySource>(img.bytes()));
  ASSERT_TRUE(image.ok());
  auto root = image->root();
  ASSERT_TRUE(root.ok());
  ContinuationBudget budget;
  std::vector<std::string> names;
  auto listed =
      root->forEachListed(image->source(), budget, [&](const Node::Child& c) { names.emplace_back(c.name); });
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(names.size(), 2u);
  // The count covers the records for the directory and its parent as well, so it is 4 where the
  // listing gave 2 names.
  EXPECT_EQ(root->recordCount(image->source()), 4u);
  // On a failed lookup this records the failure and returns an empty Node, so the test carries on
  // without reading a node that was not filled in.
  auto child = [&](const std::string& name) {
    Node found;
    auto n = root->findChild(
        image->source(), budget, [&](std::string_view got) { return got == name; }, found);
    EXPECT_TRUE(n.ok() && *n) << name;
    return n.ok() && *n ? found : Node();
  };
  // A node that is not a directory has no children and no name problems.
  auto notDir = child(names[0]).forEachListed(image->source(), budget, [](const Node::Child&) {});
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().text(), "A is not a directory");
  // The second name is D, a directory, and a directory offers no file content.
  EXPECT_FALSE(child(names[1]).content().has_value());
}

TEST(CraftedOpen, ManyDescriptorsCostBoundedMemoryAndKeepTheTree) {
  // Thousands of boot records before the primary descriptor: all are read,
  // few are kept, and the tree is still found.
  const uint32_t boots = 3000, rootSector = 16 + boots + 2;
  Img img;
  for (uint32_t i = 0; i < boots; ++i) img.put(16 + i, descriptor(0));
  img.put(16 + boots, descriptor(1, "CD001", record({kSelf, rootSector, 2048, 2})));
  img.put(17 + boots, descriptor(255));
  img.dir(rootSector,
          {record({kSelf, rootSector, 2048, 2}), record({kParent, rootSector, 2048, 2}), file("A;1")});
  auto r = openImage(img);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The allowance of 2 on top of the kept number leaves room for the primary descriptor and the
  // terminator, which must survive however many boot records come before them.
  EXPECT_LE(r->image().descriptors().size(), kKeptDescriptors + 2);
  EXPECT_EQ(r->image().descriptors().back().type, VolumeDescriptor::kTerminator);
  auto l = r->ListDir("");
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Name, "A");
}

}  // namespace
}  // namespace tw::iso
