// The ISO 9660 format reader behind image access: volume descriptors,
// directory records, the walk over a directory's records and the Rock Ridge
// names and modes, read through positional reads on a byte source. The
// system use entries those names come from are framed and followed in
// susp.h.
//
//   auto img = Image::open(std::make_unique<FdSource>(fd));
//   auto root = img->root();                  // first primary descriptor
//   ContinuationBudget budget;
//   root->forEachListed(img->source(), budget, [](const Node::Child& c) {
//     use(c.name, c.isDir, c.dataLength);  // record order, no "." / ".."
//   });
//
// Positions are always block number * 2048 in 64 bits; the logical block
// size recorded in the descriptor is read but never used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "iso/susp.h"

namespace tw::iso {

inline constexpr uint64_t kSectorSize = 2048;
inline constexpr uint64_t kFirstDescriptorSector = 16;
// Descriptors kept in full per image; real discs have a handful.
inline constexpr size_t kKeptDescriptors = 256;

// Random-access bytes. readAt gives fewer than n bytes only at the end of the
// data and 0 at or past it.
class Source {
 public:
  virtual ~Source() = default;
  virtual tw::Result<size_t> readAt(void* buf, size_t n, uint64_t off) const = 0;
  // The n bytes at off, where the source already holds all of them in
  // memory; nullptr otherwise (then readAt tells). A view lasts while the
  // source is pinned: reads meanwhile never change what it shows.
  virtual const unsigned char* view(size_t /*n*/, uint64_t /*off*/) const { return nullptr; }
  // Pins may nest; every pin is matched by an unpin.
  virtual void pin() const {}
  virtual void unpin() const {}
};

// pread on a descriptor it does not own. Read failures name the file as
// "read <name>: <reason>".
class FdSource final : public Source {
 public:
  explicit FdSource(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  tw::Result<size_t> readAt(void* buf, size_t n, uint64_t off) const override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Bytes in memory that outlive the source (tests, fuzzing).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  tw::Result<size_t> readAt(void* buf, size_t n, uint64_t off) const override;

 private:
  std::string_view data_;
};

// Reads exactly n bytes: "EOF" when none are there, "unexpected EOF" when
// only some are.
tw::Result<void> readFull(const Source& src, void* buf, size_t n, uint64_t off);

// Recording date and time as stored (7 bytes).
struct RecordingTime {
  uint8_t year = 0;  // since 1900
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int8_t offset = 0;  // 15-minute intervals east of GMT

  // Carried like a calendar date, in a fixed zone of offset * 900 seconds.
  tw::Time time() const;
};

struct DirRecord {
  uint8_t length = 0;
  uint8_t extAttrLength = 0;
  uint32_t extent = 0;
  uint32_t dataLength = 0;
  RecordingTime recorded;
  uint8_t flags = 0;
  uint8_t unitSize = 0;
  uint8_t interleaveGap = 0;
  uint16_t volumeSequence = 0;
  std::string identifier;  // raw bytes
  std::string systemUse;   // from after the identifier (and pad) to the record's end

  static constexpr uint8_t kFlagDirectory = 0x02;
};

// Parses one record from b (b.size() bounds it; the record's own length
// byte must fit within b). Fails with "unexpected EOF" when the record is
// shorter than its fixed fields plus identifier, or with a byte-order
// mismatch.
tw::Result<DirRecord> parseDirRecord(std::string_view b);

// Both-byte-order fields: little-endian half then big-endian half. Fails with
// "little-endian and big-endian value mismatch: %d != %d".
tw::Result<uint32_t> bothEndian32(const unsigned char* p);
tw::Result<uint16_t> bothEndian16(const unsigned char* p);

struct PrimaryVolume {
  std::string systemId;
  std::string volumeId;
  uint32_t volumeSpaceSize = 0;
  uint16_t volumeSetSize = 0;
  uint16_t volumeSequence = 0;
  uint16_t logicalBlockSize = 0;
  uint32_t pathTableSize = 0;
  uint32_t pathTableL = 0, pathTableLOpt = 0, pathTableM = 0, pathTableMOpt = 0;
  DirRecord root;
};

struct VolumeDescriptor {
  uint8_t type = 0;
  std::string identifier;  // 5 bytes
  uint8_t version = 0;
  // Type 0 (boot record).
  std::string bootSystemId, bootId;
  // Types 1 and 2.
  std::optional<PrimaryVolume> primary;

  static constexpr uint8_t kBoot = 0, kPrimary = 1, kSupplementary = 2, kPartition = 3, kTerminator = 255;
};

// Parses one 2048-byte descriptor sector.
tw::Result<VolumeDescriptor> parseVolumeDescriptor(std::string_view sector);

// The handle on one directory record.
class Node {
 public:
  Node() = default;
  // Decodes what the listing needs from the record now, so that the record's
  // bytes need not be looked at again.
  Node(DirRecord rec, bool isRoot, SuspContext ctx, const Source* src, ContinuationBudget* budget);

  const DirRecord& record() const { return rec_; }
  bool isRoot() const { return isRoot_; }
  const SuspContext& context() const { return ctx_; }

  const std::string& name() const { return name_; }
  bool isDir() const { return isDir_; }
  uint32_t dataLength() const { return rec_.dataLength; }
  tw::Time recordingTime() const { return rec_.recorded.time(); }

  struct Extent {
    uint64_t offset;  // absolute byte offset in the image
    uint64_t length;
  };
  // Where a file's bytes are; nothing for a directory.
  std::optional<Extent> content() const;

  // What a listing shows of one child. The name is valid only during the
  // call that hands it out.
  struct Child {
    std::string_view name;
    uint32_t dataLength;
    bool isDir;
    RecordingTime recorded;
  };
  // Hands what a listing shows of each child, in record order and without
  // "." and "..", to visit; no node is built and nothing else is kept, so a
  // directory of any size costs one sector buffer here. The whole extent is
  // read sector by sector, and a failure anywhere in it fails the listing
  // even after some children were handed out. Fails with "<name> is not a
  // directory", a read failure ("EOF" for sectors past the end), "reading
  // directory entries: DE outside of sector boundries", a record's own
  // failure, and for the root "invalid SP record: ..." or "failed to check
  // for Rock Ridge extension: ...". Continuation areas are paid from budget;
  // one that could not be read for lack of resources (budget.shortage,
  // also from an earlier listing of the same lookup) fails the listing with
  // "reading continuation area: ..." and that errno.
  tw::Result<void> forEachListed(const Source& src, ContinuationBudget& budget,
                                 const std::function<void(const Child&)>& visit) const;
  // The first child, in record order, whose name matches accepts, written
  // into `into` (a node other than this one, whose room is used again);
  // false when none matches, and then, as after a failure, `into` holds
  // nothing to use. Reads, checks and fails exactly as forEachListed (a
  // broken record anywhere, also after the match, fails the lookup) and
  // spends the budget as it does, but decodes the match alone; its
  // record() comes without the identifier and the system use bytes, whose
  // name and kind the node holds already.
  tw::Result<bool> findChild(const Source& src, ContinuationBudget& budget,
                             const std::function<bool(std::string_view)>& matches, Node& into) const;
  // At least as many as forEachListed hands out (every record of the extent
  // counts), for sizing what a caller gathers; reads no system use data.
  // Nothing when the extent cannot be read through.
  std::optional<size_t> recordCount(const Source& src) const;

 private:
  void setDecoded(const SuspContext& ctx, std::string_view name, bool isDir);

  DirRecord rec_;
  bool isRoot_ = false;
  SuspContext ctx_;
  std::string name_;
  bool isDir_ = false;
};

// The directories one walk has listed on its way down from the root, by the
// sectors their extents cover. In a real tree no directory comes back on
// its own path, and none shares sectors with one above it; an image in
// which one does would let a path go on for ever or read the same sectors
// again at every level, so such a directory cannot be listed.
class PathGuard {
 public:
  // Records dir's sectors; fails with "<name> loops back into a directory
  // above it" when they meet those of a directory already entered.
  tw::Result<void> enter(const Node& dir);

 private:
  struct Span {
    uint64_t first, end;  // sectors: [first, end)
  };
  // Usual paths are a few levels deep: their spans fit in place, looked
  // through one by one; deeper ones go on in a map, which a path of any
  // depth keeps cheap.
  static constexpr size_t kNearSpans = 16;
  std::array<Span, kNearSpans> near_{};
  size_t nearCount_ = 0;
  std::map<uint64_t, uint64_t> far_;  // first sector -> one past the last
};

// A parsed image: the descriptors from sector 16 to the terminator, and the
// source every later read goes through.
class Image {
 public:
  Image() = default;
  // Failures: the read failure ("EOF" when the data ends before the
  // terminator), "UDF volumes are not supported", "volume descriptor %q !=
  // %q", "partition volumes are not yet supported", "unknown volume type
  // 0x%X", byte-order mismatches, "EOF" for a root record of length 0.
  static tw::Result<Image> open(std::unique_ptr<Source> src);

  const std::vector<VolumeDescriptor>& descriptors() const { return descriptors_; }
  const Source& source() const { return *src_; }
  // The root of the first primary descriptor; "file does not exist" without
  // one. Its record() comes without the system use bytes: those that count
  // are its self record's, read when it is listed.
  tw::Result<Node> root() const;

 private:
  std::unique_ptr<Source> src_;
  std::vector<VolumeDescriptor> descriptors_;
};

}  // namespace tw::iso
