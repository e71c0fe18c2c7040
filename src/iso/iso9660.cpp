#include "iso/iso9660.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "base/quote.h"

namespace tw::iso {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const unsigned char* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t be16(const unsigned char* p) { return uint16_t(p[1] | p[0] << 8); }

Error mismatch(int64_t le, int64_t be) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "little-endian and big-endian value mismatch: %lld != %lld",
                static_cast<long long>(le), static_cast<long long>(be));
  return Error(buf);
}

// Descriptor fields are mostly padding: the blanks go eight at a time.
std::string trimBlanks(std::string_view s) {
  constexpr uint64_t kBlanks = 0x2020202020202020;
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + n - 8, 8);
    if (w != kBlanks) break;
    n -= 8;
  }
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

const Error kUnexpectedEOF("unexpected EOF");

// The name an ISO 9660 identifier stands for: a directory keeps it as it is;
// a file loses its ";version", and a bare trailing "." (README.) goes.
std::string_view identifierName(std::string_view id, bool isDir) {
  if (isDir) return id;
  size_t semi = id.find(';');
  if (semi != std::string_view::npos) id = id.substr(0, semi);
  size_t dot1 = id.find('.');
  if (dot1 == std::string_view::npos) return id;
  std::string_view rest = id.substr(dot1 + 1);
  size_t dot2 = rest.find('.');
  std::string_view ext = dot2 == std::string_view::npos ? rest : rest.substr(0, dot2);
  if (ext.empty()) return id.substr(0, dot1);
  return id;
}

// A record's fields as parseDirRecord checks them, with the identifier and
// the system use area pointing into the record's bytes.
struct RecordView {
  uint8_t flags = 0;
  std::string_view identifier;
  std::string_view systemUse;
};

// Whether b holds a record that viewDirRecord accepts, without the cost of
// a Result: most records of a walk are only checked, never looked into.
[[gnu::always_inline]] inline bool recordSound(std::string_view b) {
  if (b.size() < 33) return false;
  const unsigned char* p = u8(b);
  const size_t length = p[0];
  const size_t idLen = p[32];
  return length >= 33 + idLen && length <= b.size() && le32(p + 2) == be32(p + 6) &&
         le32(p + 10) == be32(p + 14) && le16(p + 28) == be16(p + 30);
}

// The view of a record that recordSound accepts.
[[gnu::always_inline]] inline RecordView soundRecordView(std::string_view b) {
  const unsigned char* p = u8(b);
  const size_t length = p[0];
  const size_t idLen = p[32];
  RecordView v;
  v.flags = p[25];
  // In reach by recordSound: no bounds to check again.
  v.identifier = std::string_view(b.data() + 33, idLen);
  size_t su = 33 + idLen + (idLen % 2 == 0 ? 1 : 0);
  if (su < length) v.systemUse = std::string_view(b.data() + su, length - su);
  return v;
}

RecordingTime recordedAt(const unsigned char* record) {
  const unsigned char* p = record + 18;
  return RecordingTime{p[0], p[1], p[2], p[3], p[4], p[5], static_cast<int8_t>(p[6])};
}

// Writes into r the fixed fields of a record that viewDirRecord accepted
// as v: all but its identifier and its system use bytes.
void soundDirRecordInto(std::string_view b, const RecordView& v, DirRecord& r) {
  const unsigned char* p = u8(b);
  r.length = p[0];
  r.extAttrLength = p[1];
  r.extent = le32(p + 2);  // both halves agree: checked by viewDirRecord
  r.dataLength = le32(p + 10);
  r.recorded = recordedAt(p);
  r.flags = v.flags;
  r.unitSize = p[26];
  r.interleaveGap = p[27];
  r.volumeSequence = le16(p + 28);
}

Result<RecordView> viewDirRecord(std::string_view b) {
  if (recordSound(b)) return soundRecordView(b);
  if (b.size() < 33) return kUnexpectedEOF;
  const unsigned char* p = u8(b);
  const size_t length = p[0];
  const size_t idLen = p[32];
  if (length < 33 + idLen || length > b.size()) return kUnexpectedEOF;
  // The first field whose halves differ names the mismatch.
  for (int at : {2, 10}) {
    if (auto r = bothEndian32(p + at); !r) return r.error();
  }
  return bothEndian16(p + 28).error();
}

// What a record after a lookup's match asks for, in one pass over its
// bytes: nothing, a failure (viewDirRecord refuses it), or a splitting of
// its entries (they reach a CE entry, and a listing would follow it). Self
// and parent records are never split.
enum class Past : uint8_t { kClean, kBroken, kSplits };

[[gnu::always_inline]] inline Past pastMatch(std::string_view b, const SuspContext& ctx) {
  if (!recordSound(b)) return Past::kBroken;
  const unsigned char* p = u8(b);
  const size_t length = p[0];
  const size_t idLen = p[32];
  if (!ctx.rockRidge || (idLen == 1 && p[33] <= 1)) return Past::kClean;
  // Where the entries start: past the identifier, its pad byte and the
  // skipped bytes; nothing to split when that is at or past the end.
  size_t at = 33 + idLen + (idLen % 2 == 0 ? 1 : 0) + ctx.skip;
  if (at >= length) return Past::kClean;
  return FramedEntries(std::string_view(b.data() + at, length - at)).hasContinuation() ? Past::kSplits
                                                                                       : Past::kClean;
}

// Where a record's system use entries start.
std::string_view entryArea(const RecordView& rec, const SuspContext& ctx) {
  const std::string_view su = rec.systemUse;
  return ctx.skip < su.size() ? std::string_view(su.data() + ctx.skip, su.size() - ctx.skip)
                              : std::string_view();
}

// What decodeName keeps between records so that names cost no allocation.
struct NameScratch {
  SystemUseEntries entries;
  std::string joined;
};

// The name a listing shows for a record, and whether it is a directory.
// The name points into the record, into scratch or into its continuation
// areas, so it lasts until scratch is used again.
struct RecordName {
  std::string_view name;
  bool isDir;
};

RecordName decodeName(const RecordView& rec, const SuspContext& ctx, const Source* src,
                      ContinuationBudget* budget, NameScratch& scratch) {
  const bool flaggedDir = (rec.flags & DirRecord::kFlagDirectory) != 0;
  RecordName out{{}, flaggedDir};
  if (ctx.rockRidge && src && budget) {
    std::string_view su = entryArea(rec, ctx);
    bool sawPX = false;
    int pieces = 0;
    auto take = [&](std::string_view e) {
      const char* sig = e.data();
      if (sig[0] == 'N' && sig[1] == 'M') {
        if (e.size() <= 5) return;
        // One NM entry (the usual case) is the name as it stands; more are
        // joined in the scratch string.
        if (++pieces == 1) {
          out.name = e.substr(5);
        } else {
          if (pieces == 2) scratch.joined.assign(out.name);
          scratch.joined.append(e.substr(5));
          out.name = scratch.joined;
        }
      } else if (sig[0] == 'P' && sig[1] == 'X' && !sawPX) {
        sawPX = true;
        if (e.size() >= 12) {
          // A mode whose halves differ is ignored: no Result is needed to tell.
          const unsigned char* m = u8(e) + 4;
          if (le32(m) == be32(m + 4)) out.isDir = (le32(m) & 0xF000) == 0x4000;
        }
      }
    };
    // Framed and taken in one pass: an entry that overruns the area voids
    // what was taken, and a CE entry hands the whole area to the splitting,
    // which follows it.
    bool continued = false;
    const Framing f = frameEntries(su, [&](std::string_view e) {
      if (isContinuation(e)) {
        continued = true;
        return false;
      }
      take(e);
      return true;
    });
    if (f == Framing::kOverrun) out = RecordName{{}, flaggedDir};
    if (continued) {
      out = RecordName{{}, flaggedDir};
      sawPX = false;
      pieces = 0;
      splitSystemUseInto(su, *src, *budget, scratch.entries);
      for (std::string_view e : scratch.entries.entries) take(e);
    }
  }
  if (out.name.empty()) out.name = identifierName(rec.identifier, out.isDir);
  return out;
}

}  // namespace

Result<size_t> FdSource::readAt(void* buf, size_t n, uint64_t off) const {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    uint64_t at = off + done;
    if (at > uint64_t(std::numeric_limits<off_t>::max())) break;
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (name_.empty()) return Error("read: " + errnoText(err), err);
      return sysError("read", name_, err);
    }
    if (r == 0) break;
    done += size_t(r);
  }
  return done;
}

Result<size_t> MemorySource::readAt(void* buf, size_t n, uint64_t off) const {
  if (off >= data_.size()) return size_t(0);
  size_t k = std::min<uint64_t>(n, data_.size() - off);
  std::memcpy(buf, data_.data() + off, k);
  return k;
}

Result<void> readFull(const Source& src, void* buf, size_t n, uint64_t off) {
  if (n == 0) return {};
  auto r = src.readAt(buf, n, off);
  if (!r) return r.error();
  if (*r == 0) return Error("EOF");
  if (*r < n) return kUnexpectedEOF;
  return {};
}

Time RecordingTime::time() const {
  return Time::fromCivil(1900 + int64_t(year), month, day, hour, minute, second, 0, int32_t(offset) * 900);
}

Result<uint32_t> bothEndian32(const unsigned char* p) {
  uint32_t l = le32(p), b = be32(p + 4);
  if (l != b) return mismatch(int32_t(l), int32_t(b));
  return l;
}

Result<uint16_t> bothEndian16(const unsigned char* p) {
  uint16_t l = le16(p), b = be16(p + 2);
  if (l != b) return mismatch(int16_t(l), int16_t(b));
  return l;
}

Result<DirRecord> parseDirRecord(std::string_view b) {
  auto v = viewDirRecord(b);
  if (!v) return v.error();
  DirRecord r;
  soundDirRecordInto(b, *v, r);
  r.identifier.assign(v->identifier);
  r.systemUse.assign(v->systemUse);
  return r;
}

namespace {

// parseVolumeDescriptor into d, which is left half filled on a failure:
// the descriptors of an image are parsed where they are kept.
Result<void> parseVolumeDescriptorInto(std::string_view s, VolumeDescriptor& d) {
  if (s.size() < kSectorSize) return kUnexpectedEOF;
  const unsigned char* p = u8(s);
  d.type = p[0];
  d.identifier.assign(s.substr(1, 5));
  d.version = p[6];
  if (d.identifier == "BEA01") return Error("UDF volumes are not supported");
  if (d.identifier != "CD001")
    return Error("volume descriptor " + quote(d.identifier) + " != " + quote("CD001"));
  switch (d.type) {
    case VolumeDescriptor::kBoot:
      d.bootSystemId = trimBlanks(s.substr(7, 32));
      d.bootId = trimBlanks(s.substr(39, 32));
      return {};
    case VolumeDescriptor::kPrimary:
    case VolumeDescriptor::kSupplementary: break;
    case VolumeDescriptor::kPartition: return Error("partition volumes are not yet supported");
    case VolumeDescriptor::kTerminator: return {};
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "unknown volume type 0x%X", unsigned(d.type));
      return Error(buf);
    }
  }
  PrimaryVolume& v = d.primary.emplace();
  v.systemId = trimBlanks(s.substr(8, 32));
  v.volumeId = trimBlanks(s.substr(40, 32));
  auto space = bothEndian32(p + 80);
  if (!space) return space.error();
  v.volumeSpaceSize = *space;
  for (auto [at, field] : {std::pair{120, &v.volumeSetSize}, std::pair{124, &v.volumeSequence},
                           std::pair{128, &v.logicalBlockSize}}) {
    auto x = bothEndian16(p + at);
    if (!x) return x.error();
    *field = *x;
  }
  auto ptSize = bothEndian32(p + 132);
  if (!ptSize) return ptSize.error();
  v.pathTableSize = *ptSize;
  v.pathTableL = le32(p + 140);
  v.pathTableLOpt = le32(p + 144);
  v.pathTableM = be32(p + 148);
  v.pathTableMOpt = be32(p + 152);
  if (p[156] == 0) return Error("EOF");
  auto root = parseDirRecord(s.substr(156));
  if (!root) return root.error();
  v.root = std::move(*root);
  return {};
}

}  // namespace

Result<VolumeDescriptor> parseVolumeDescriptor(std::string_view s) {
  VolumeDescriptor d;
  if (auto r = parseVolumeDescriptorInto(s, d); !r) return r.error();
  return d;
}

Node::Node(DirRecord rec, bool isRoot, SuspContext ctx, const Source* src, ContinuationBudget* budget)
    : rec_(std::move(rec)), isRoot_(isRoot), ctx_(ctx) {
  NameScratch scratch;
  RecordName n =
      decodeName(RecordView{rec_.flags, rec_.identifier, rec_.systemUse}, ctx_, src, budget, scratch);
  name_.assign(n.name);
  isDir_ = n.isDir;
}

std::optional<Node::Extent> Node::content() const {
  if (isDir_) return std::nullopt;
  return Extent{uint64_t(rec_.extent) * kSectorSize, rec_.dataLength};
}

namespace {

const Error kOutsideSector("reading directory entries: DE outside of sector boundries");

// The failure of a walk once a continuation area could not be read for
// lack of resources: the names of the records after it are not to be trusted.
Error shortfall(const ContinuationBudget& b) {
  return Error("reading continuation area: " + errnoText(b.shortage), b.shortage);
}

// The records of an extent, sector by sector through one buffer: each
// record's bytes are valid only during its call of fn, which answers false
// to end the walk with the failure it wrote into its second argument. Most
// records pass, so a record costs no Result of its own.
template <class Fn>
Result<void> forEachRecord(const Source& src, uint32_t extent, uint32_t length, Fn&& fn) {
  unsigned char sector[kSectorSize];
  const uint64_t base = uint64_t(extent) * kSectorSize;
  // A sector the source holds in memory already is walked where it lies,
  // the source pinned meanwhile (continuation areas are read on the way).
  struct Pin {
    const Source* src = nullptr;
    ~Pin() {
      if (src) src->unpin();
    }
  };
  Error failure;
  for (uint64_t off = 0; off < length; off += kSectorSize) {
    Pin pin;
    const unsigned char* p = src.view(kSectorSize, base + off);
    if (p) {
      src.pin();
      pin.src = &src;
    } else {
      if (auto r = readFull(src, sector, kSectorSize, base + off); !r) return r.error();
      p = sector;
    }
    const char* sv = reinterpret_cast<const char*>(p);
    size_t i = 0;
    while (i < kSectorSize) {
      size_t len = p[i];
      if (len == 0) break;
      if (i + len > kSectorSize) return kOutsideSector;
      if (!fn(std::string_view(sv + i, len), failure)) return failure;
      i += len;
    }
  }
  return {};
}

bool isSelfOrParent(std::string_view identifier) {
  return identifier.size() == 1 && (identifier[0] == '\0' || identifier[0] == '\1');
}

// What a walk's visitor wants after a child: the next one, or only the
// records that follow checked (a lookup past its match).
enum class Next : uint8_t { kChild, kCheckRest };

// The one walk over a directory's records behind every listing and lookup.
// Each record is checked, the root's first record declares the Rock Ridge
// context, "." and ".." are left out, and every other record comes to
// child(bytes, view, name, ctx, inFirstRecord) with its name decoded (the
// name lasts until the next call). A directory of fewer than two records
// has no children, so a child from the first record is the visitor's to
// hold back until confirmFirst() says a second record showed up. Once child
// answers kCheckRest, the records after it are only checked, and those
// whose entries reach a CE entry still spend the budget as a listing's
// would.
template <class OnChild, class ConfirmFirst>
Result<void> walkChildren(const Node& dir, const Source& src, ContinuationBudget& budget, OnChild&& child,
                          ConfirmFirst&& confirmFirst) {
  if (!dir.isDir()) return Error(dir.name() + " is not a directory");
  SuspContext ctx = dir.context();
  size_t records = 0;
  bool checkOnly = false;
  NameScratch scratch;
  auto r =
      forEachRecord(src, dir.record().extent, dir.dataLength(), [&](std::string_view bytes, Error& failure) {
        if (budget.shortage != 0) {
          failure = shortfall(budget);
          return false;
        }
        if (checkOnly) {
          const Past past = pastMatch(bytes, ctx);
          if (past == Past::kBroken) {
            failure = viewDirRecord(bytes).error();
            return false;
          }
          if (++records == 2) confirmFirst();
          if (past == Past::kSplits) (void)decodeName(soundRecordView(bytes), ctx, &src, &budget, scratch);
          return true;
        }
        if (!recordSound(bytes)) {
          failure = viewDirRecord(bytes).error();
          return false;
        }
        const RecordView rec = soundRecordView(bytes);
        ++records;
        if (records == 1 && dir.isRoot()) {
          auto found = examineRootSelf(rec.systemUse, src, budget, scratch.entries);
          if (!found) {
            failure = found.error();
            return false;
          }
          ctx = *found;
        }
        if (records == 2) confirmFirst();
        if (isSelfOrParent(rec.identifier)) return true;
        const RecordName n = decodeName(rec, ctx, &src, &budget, scratch);
        if (child(bytes, rec, n, ctx, records == 1) == Next::kCheckRest) checkOnly = true;
        return true;
      });
  if (!r) return r.error();
  if (budget.shortage != 0) return shortfall(budget);
  return {};
}

}  // namespace

void Node::setDecoded(const SuspContext& ctx, std::string_view name, bool isDir) {
  ctx_ = ctx;
  name_.assign(name);
  isDir_ = isDir;
}

Result<void> Node::forEachListed(const Source& src, ContinuationBudget& budget,
                                 const std::function<void(const Child&)>& visit) const {
  // A first child's name is copied, as its sector may be read over by the
  // time a second record shows up.
  std::optional<std::string> firstName;
  Child first{};
  return walkChildren(
      *this, src, budget,
      [&](std::string_view bytes, const RecordView&, const RecordName& n, const SuspContext&, bool inFirst) {
        const unsigned char* p = u8(bytes);
        const Child c{n.name, le32(p + 10), n.isDir, recordedAt(p)};
        if (inFirst) {
          firstName.emplace(n.name);
          first = c;
        } else {
          visit(c);
        }
        return Next::kChild;
      },
      [&] {
        if (!firstName) return;
        first.name = *firstName;
        visit(first);
        firstName.reset();
      });
}

Result<bool> Node::findChild(const Source& src, ContinuationBudget& budget,
                             const std::function<bool(std::string_view)>& matches, Node& into) const {
  // Only the match goes into a node. A match in the first record counts
  // only once a second record shows up: till then it is pending.
  bool found = false;
  bool pending = false;
  auto r = walkChildren(
      *this, src, budget,
      [&](std::string_view bytes, const RecordView& rec, const RecordName& n, const SuspContext& ctx,
          bool inFirst) {
        if (!matches(n.name)) return Next::kChild;
        // Name and kind are decoded: the identifier and the system use
        // bytes are not kept. Written over what the node held, whose room
        // is used again.
        soundDirRecordInto(bytes, rec, into.rec_);
        into.rec_.identifier.clear();
        into.rec_.systemUse.clear();
        into.isRoot_ = false;
        into.setDecoded(ctx, n.name, n.isDir);
        found = true;
        pending = inFirst;
        return Next::kCheckRest;
      },
      [&] { pending = false; });
  if (!r) return r.error();
  return found && !pending;
}

std::optional<size_t> Node::recordCount(const Source& src) const {
  size_t n = 0;
  auto r = forEachRecord(src, rec_.extent, rec_.dataLength, [&n](std::string_view, Error&) {
    ++n;
    return true;
  });
  if (!r) return std::nullopt;
  return n;
}

Result<void> PathGuard::enter(const Node& dir) {
  const uint64_t first = dir.record().extent;
  const uint64_t end = first + (uint64_t(dir.dataLength()) + kSectorSize - 1) / kSectorSize;
  if (first == end) return {};  // nothing is read for it
  for (size_t i = 0; i < nearCount_; ++i) {
    if (near_[i].first < end && first < near_[i].end)
      return Error(dir.name() + " loops back into a directory above it");
  }
  // Spans never overlap, so only the last one starting before end can
  // reach into [first, end).
  auto it = far_.lower_bound(end);
  if (it != far_.begin() && std::prev(it)->second > first)
    return Error(dir.name() + " loops back into a directory above it");
  if (nearCount_ < kNearSpans)
    near_[nearCount_++] = Span{first, end};
  else
    far_.emplace(first, end);
  return {};
}

Result<Image> Image::open(std::unique_ptr<Source> src) {
  Image img;
  bool havePrimary = false;
  // Real discs have a handful of descriptors: room for them from the start.
  img.descriptors_.reserve(4);
  char sector[kSectorSize];
  VolumeDescriptor spare;  // one past the kept count, parsed to be checked
  for (uint64_t n = kFirstDescriptorSector;; ++n) {
    // A sector the source holds already is parsed where it lies (parsing
    // reads nothing, so the view lasts); the others are read here.
    const char* at = reinterpret_cast<const char*>(src->view(kSectorSize, n * kSectorSize));
    if (!at) {
      if (auto r = readFull(*src, sector, kSectorSize, n * kSectorSize); !r) return r.error();
      at = sector;
    }
    // Every descriptor up to the terminator is read and checked, but an image
    // made of millions of them must not cost memory in proportion: past a
    // generous count only the first primary one (the tree) and the terminator
    // are kept. The kept ones are parsed in place.
    const bool room = img.descriptors_.size() < kKeptDescriptors;
    if (!room) spare = VolumeDescriptor();
    VolumeDescriptor& d = room ? img.descriptors_.emplace_back() : spare;
    if (auto r = parseVolumeDescriptorInto(std::string_view(at, kSectorSize), d); !r) return r.error();
    const uint8_t type = d.type;
    const bool last = type == VolumeDescriptor::kTerminator;
    const bool keep = room || last || (type == VolumeDescriptor::kPrimary && !havePrimary);
    havePrimary = havePrimary || (keep && type == VolumeDescriptor::kPrimary);
    if (keep && !room) img.descriptors_.push_back(std::exchange(spare, VolumeDescriptor()));
    if (last) break;
  }
  img.src_ = std::move(src);
  return img;
}

Result<Node> Image::root() const {
  for (const VolumeDescriptor& d : descriptors_) {
    if (d.type == VolumeDescriptor::kPrimary && d.primary) {
      // Without Rock Ridge context (the root's self record declares it) the
      // system use bytes go unread: they are not copied.
      const DirRecord& r = d.primary->root;
      DirRecord rec;
      rec.length = r.length;
      rec.extAttrLength = r.extAttrLength;
      rec.extent = r.extent;
      rec.dataLength = r.dataLength;
      rec.recorded = r.recorded;
      rec.flags = r.flags;
      rec.unitSize = r.unitSize;
      rec.interleaveGap = r.interleaveGap;
      rec.volumeSequence = r.volumeSequence;
      rec.identifier = r.identifier;
      return Node(std::move(rec), true, SuspContext{}, nullptr, nullptr);
    }
  }
  return Error("file does not exist", ENOENT);
}

}  // namespace tw::iso
