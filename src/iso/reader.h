// Image access: open one ISO 9660 image of the library, list a directory
// inside it by case-insensitive path, open a stream over one file in it.
//
//   auto r = iso::Reader::Open("/srv/library/disc1.iso");
//   if (!r) return r.error();                   // "opening iso: ..." / "parsing iso: ..."
//   auto entries = r->ListDir("docs");          // entries' Path begin with "docs/"
//   auto f = r->FileReader("docs/README");      // stream + size
//   ... f->stream.read(buf, n) or sendfile(f->stream.fd(), offset, length) ...
//   f->stream.close();
//   r->Close();
//
// Every ListDir / FileReader call walks afresh from the root; nothing is
// cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "base/time.h"
#include "iso/iso9660.h"

namespace tw::iso {

// One item of a directory inside an image.
struct Entry {
  std::string Name;   // as recorded (Rock Ridge name, else the ISO identifier)
  std::string Path;   // cleaned directory path (caller's case) + "/" + Name; Name at the root
  bool IsDir = false;
  int64_t Size = 0;   // the record's data length, 0 .. 4294967295
  tw::Time ModTime;   // recording time in the record's own fixed offset
};

// "/" in front, lexical clean, leading "/" removed: "" for the root, never a
// leading or trailing "/" and never a "." or ".." element.
std::string cleanPath(std::string_view p);

// Sequential stream over one file's extent. It does not own the image file:
// it is usable until its Reader is closed. For zero-copy delivery the caller
// may instead sendfile(fd(), offset(), length()); the image file may be
// shorter than offset() + length(), in which case sendfile reaches the end of
// file early (returns 0) and only what is there can be sent.
class FileStream {
 public:
  FileStream() = default;
  FileStream(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}

  // Up to n bytes; 0 at the end of the extent or at the end of the image file.
  tw::Result<size_t> read(char* buf, size_t n);
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  uint64_t position() const { return pos_; }  // bytes delivered by read() so far
  // Does nothing and always succeeds: the Reader owns the file.
  tw::Result<void> close() { return {}; }

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  uint64_t pos_ = 0;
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
  tw::Result<std::vector<Entry>> ListDir(std::string_view dirPath);
  // Failures: "no file path specified", "reading root: ...", the walk's
  // failures, "listing parent dir: ...", "file not found: %q", "%q is a
  // directory", "could not open reader for %q".
  tw::Result<OpenedFile> FileReader(std::string_view filePath);

  const std::string& path() const { return path_; }
  const Image& image() const { return image_; }

 private:
  Reader(std::string path, Image image, tw::Fd file);

  std::string path_;
  Image image_;
  tw::Fd file_;
};

}  // namespace tw::iso
