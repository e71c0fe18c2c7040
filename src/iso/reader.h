// Image access: open one ISO 9660 image of the library, list a directory
// inside it by case-insensitive path, open a stream over one file in it.
//
//   auto r = iso::Reader::Open("/srv/library/disc1.iso");
//   if (!r) return r.error();                   // "opening iso: ..." / "parsing iso: ..."
//   auto l = r->ListDir("docs");                // l->path(e) begins with "docs/"
//   for (const iso::Entry& e : *l) use(e.Name, e.IsDir, e.Size);
//   auto f = r->FileReader("docs/README");      // stream + size
//   ... sendfile(f->stream.fd(), offset, length) ...
//
// The stream and the reader close with the Reader's end; Close() is there
// for a caller that wants to hear of a failing close.
//
// Every ListDir / FileReader call walks afresh from the root and makes its
// nodes anew; the only thing a Reader keeps between its calls is the image
// file's read-ahead window (a fixed few sectors), and a Reader lives for one
// request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/time.h"
#include "iso/iso9660.h"

namespace tw::iso {

// One item of a directory inside an image, as a Listing holds it: 32 bytes
// of its own, the name in its listing's name blocks (so an Entry is valid
// only while that Listing lives), the path and the time made on demand.
struct Entry {
  std::string_view Name;  // as recorded (Rock Ridge name, else the ISO identifier)
  uint32_t Size = 0;      // the record's data length
  bool IsDir = false;
  RecordingTime Recorded;

  // The recording time, in the record's own fixed offset.
  tw::Time ModTime() const { return Recorded.time(); }
};
static_assert(sizeof(Entry) <= 32, "a million entries must stay near 32 MB");

// The items of one directory in record order, with the names they point
// into. Movable, not copyable; the entries may be reordered in place.
class Listing {
 public:
  using Entries = std::vector<Entry, BlockAllocator<Entry>>;

  // The cleaned directory path, in the caller's letter case ("" at the root).
  const std::string& dir() const { return dir_; }
  // dir() + "/" + e.Name, or the name alone at the root.
  std::string path(const Entry& e) const;

  Entries& entries() { return entries_; }
  const Entries& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

 private:
  friend class Reader;
  // A copy of name that lives as long as the listing.
  std::string_view keep(std::string_view name);

  std::string dir_;
  Entries entries_;
  // Names are packed into blocks that never move, so entries can point
  // into them while more are added.
  std::vector<Block> blocks_;
  size_t room_ = 0;  // free bytes at the end of the last block
};

// "/" in front, lexical clean, leading "/" removed: "" for the root, never a
// leading or trailing "/" and never a "." or ".." element.
std::string cleanPath(std::string_view p);

// Where one file's extent lies in the image file, for zero-copy delivery:
// sendfile(fd(), offset(), length()). It does not own the image file: it is
// usable until its Reader is closed. The image file may be shorter than
// offset() + length(), in which case sendfile reaches the end of file early
// (returns 0) and only what is there can be sent.
class FileStream {
 public:
  FileStream() = default;
  FileStream(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}

  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

struct OpenedFile {
  FileStream stream;
  int64_t size = 0;  // the record's data length
};

// One open image. Movable, not copyable; owns the image file.
class Reader {
 public:
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Failures: "opening iso: <open failure>", "parsing iso: <format failure>".
  static tw::Result<Reader> Open(const std::string& isoPath);
  // Releases the image file; "invalid argument" when it holds none.
  tw::Result<void> Close();

  // Failures: "reading root: ...", "listing dir: ...", "%q is not a
  // directory", "directory not found: %q", "listing directory: ...".
  // A directory met a second time on the way down (a loop in the image)
  // cannot be listed: "listing dir: ..." or "listing directory: ..." around
  // "<name> loops back into a directory above it".
  tw::Result<Listing> ListDir(std::string_view dirPath);
  // Failures: "no file path specified", "reading root: ...", the walk's
  // failures, "listing parent dir: ...", "file not found: %q", "%q is a
  // directory", "could not open reader for %q". The directories on the way
  // are read in full, but no more than two nodes are kept at a time.
  tw::Result<OpenedFile> FileReader(std::string_view filePath);

  const Image& image() const { return image_; }

 private:
  Reader(std::string path, Image image, tw::Fd file);

  std::string path_;
  Image image_;
  tw::Fd file_;
};

}  // namespace tw::iso
