#include "iso/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/path.h"
#include "base/quote.h"
#include "base/syspath.h"
#include "base/unicode.h"
#include "iso/readahead.h"

namespace tw::iso {

namespace {

constexpr size_t kNameBlock = size_t{64} * 1024;
// Directories up to this size (a few hundred entries) just grow their list.
constexpr uint32_t kCountFirstFrom = 16 * kSectorSize;

// What one lookup carries down its path: the continuation-area budget, the
// directories listed so far and the node of the one reached. A walk down
// makes no node per level: each level is written over the one two above.
struct Walk {
  const Source& src;
  ContinuationBudget budget;
  PathGuard path;
  Node nodes[2];
  int at = 0;

  Node& here() { return nodes[at]; }
  Node& next() { return nodes[at ^ 1]; }
  void descend() { at ^= 1; }
};

// The first child of dir, in record order, whose name matches under simple
// case folding, into `into`; false when none does. The rest of the
// directory is still read, so that a broken record anywhere fails the
// lookup as it fails a listing, but only the match is kept.
Result<bool> findChild(const Node& dir, std::string_view name, Walk& w, Node& into) {
  if (auto r = w.path.enter(dir); !r) return r.error();
  return dir.findChild(
      w.src, w.budget, [name](std::string_view n) { return equalFold(n, name); }, into);
}

// From the walk's node down to the directory at a cleaned path, which the
// walk's node then is. The parts are taken one at a time: a walk that fails
// early costs nothing for the rest of a long path.
Result<void> navigate(std::string_view cleaned, Walk& w) {
  while (!cleaned.empty()) {
    size_t slash = cleaned.find('/');
    std::string_view part = cleaned.substr(0, slash);
    cleaned.remove_prefix(slash == std::string_view::npos ? cleaned.size() : slash + 1);
    if (part.empty()) continue;
    auto found = findChild(w.here(), part, w, w.next());
    if (!found) return found.error().wrap("listing dir");
    if (!*found) return Error("directory not found: " + quote(part));
    if (!w.next().isDir()) return Error(quote(part) + " is not a directory");
    w.descend();
  }
  return {};
}

}  // namespace

std::string Listing::path(const Entry& e) const {
  if (dir_.empty()) return std::string(e.Name);
  std::string p;
  p.reserve(dir_.size() + 1 + e.Name.size());
  p += dir_;
  p += '/';
  p += e.Name;
  return p;
}

std::string_view Listing::keep(std::string_view name) {
  if (name.empty()) return {};
  char* at;
  if (name.size() > kNameBlock) {
    // A name bigger than a block gets one of its own, put before the block
    // being filled so that the room left there is not lost.
    Block block = makeBlock(name.size());
    at = block.get();
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(block));
  } else {
    if (name.size() > room_) {
      blocks_.push_back(makeBlock(kNameBlock));
      room_ = kNameBlock;
    }
    at = blocks_.back().get() + (kNameBlock - room_);
    room_ -= name.size();
  }
  std::memcpy(at, name.data(), name.size());
  return std::string_view(at, name.size());
}

std::string cleanPath(std::string_view p) {
  std::string s;
  s.reserve(p.size() + 1);
  s += '/';
  s += p;
  s = cleanSlashPath(s);
  s.erase(0, 1);
  return s;
}

Reader::Reader(std::string path, Image image, Fd file)
    : path_(std::move(path)), image_(std::move(image)), file_(std::move(file)) {}

Result<Reader> Reader::Open(const std::string& isoPath) {
  // O_NONBLOCK keeps a FIFO named like an image from stalling the request at
  // open(); reads of regular files are unaffected.
  Fd fd(sys::open(isoPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sysError("open", isoPath, errno).wrap("opening iso");
  // Every small read of the parse and the walk goes through one window, so
  // neighbouring sectors come in one read of the file.
  auto img = Image::open(std::make_unique<ReadAheadSource>(std::make_unique<FdSource>(fd.get(), isoPath)));
  if (!img) return img.error().wrap("parsing iso");  // fd closes on the way out
  return Reader(isoPath, std::move(*img), std::move(fd));
}

Result<void> Reader::Close() {
  if (!file_) return Error("invalid argument", EINVAL);
  if (int err = file_.close()) return sysError("close", path_, err);
  return {};
}

Result<Listing> Reader::ListDir(std::string_view dirPath) {
  std::string cleaned = cleanPath(dirPath);
  auto root = image_.root();
  if (!root) return root.error().wrap("reading root");
  Walk w{image_.source(), {}, {}, {std::move(*root), Node()}};
  if (auto r = navigate(cleaned, w); !r) return r.error();
  const Node* dir = &w.here();
  if (auto r = w.path.enter(*dir); !r) return r.error().wrap("listing directory");
  Listing out;
  out.dir_ = std::move(cleaned);
  // A big directory is sized once from a first pass over its records, so it
  // never holds a grown vector and its old copy at the same time.
  if (dir->dataLength() > kCountFirstFrom) {
    if (auto n = dir->recordCount(image_.source())) out.entries_.reserve(*n);
  }
  auto r = dir->forEachListed(image_.source(), w.budget, [&out](const Node::Child& c) {
    if (c.name.empty() || c.name == "." || c.name == "..") return;
    out.entries_.push_back(Entry{out.keep(c.name), c.dataLength, c.isDir, c.recorded});
  });
  if (!r) return r.error().wrap("listing directory");
  return out;
}

Result<OpenedFile> Reader::FileReader(std::string_view filePath) {
  std::string cleaned = cleanPath(filePath);
  if (cleaned.empty()) return Error("no file path specified");
  auto root = image_.root();
  if (!root) return root.error().wrap("reading root");
  size_t slash = cleaned.rfind('/');
  std::string_view last = std::string_view(cleaned).substr(slash == std::string::npos ? 0 : slash + 1);
  Walk w{image_.source(), {}, {}, {std::move(*root), Node()}};
  if (slash != std::string::npos) {
    // The directory part of a cleaned path is clean already.
    if (auto r = navigate(std::string_view(cleaned).substr(0, slash), w); !r) return r.error();
  }
  auto found = findChild(w.here(), last, w, w.next());
  if (!found) return found.error().wrap("listing parent dir");
  if (!*found) return Error("file not found: " + quote(cleaned));
  const Node& f = w.next();
  if (f.isDir()) return Error(quote(cleaned) + " is a directory");
  auto ext = f.content();
  if (!ext) return Error("could not open reader for " + quote(cleaned));
  return OpenedFile{FileStream(file_.get(), ext->offset, ext->length), int64_t(f.dataLength())};
}

}  // namespace tw::iso
