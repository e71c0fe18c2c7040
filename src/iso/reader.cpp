#include "iso/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace tw::iso {

namespace {

// First child, in record order, whose name matches under simple case folding.
Node* findChild(std::vector<Node>& kids, std::string_view name) {
  for (Node& n : kids)
    if (equalFold(n.name(), name)) return &n;
  return nullptr;
}

// From the root to the directory at a cleaned path. The nodes stay owned by
// the tree under root, so the pointer lives as long as root.
Result<Node*> navigate(Node& root, std::string_view cleaned, const Source& src,
                       ContinuationBudget& budget) {
  Node* cur = &root;
  for (std::string_view part : pathElements(cleaned)) {
    auto kids = cur->children(src, &budget);
    if (!kids) return kids.error().wrap("listing dir");
    Node* next = findChild(**kids, part);
    if (!next) return Error("directory not found: " + quote(part));
    if (!next->isDir()) return Error(quote(part) + " is not a directory");
    cur = next;
  }
  return cur;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  std::string s = "/";
  s += p;
  s = cleanSlashPath(s);
  return s.substr(1);
}

Result<size_t> FileStream::read(char* buf, size_t n) {
  if (pos_ >= length_ || n == 0) return size_t(0);
  n = std::min<uint64_t>(n, length_ - pos_);
  auto r = FdSource(fd_).readAt(buf, n, offset_ + pos_);
  if (!r) return r.error();
  pos_ += *r;
  return *r;
}

Reader::Reader(std::string path, Image image, Fd file)
    : path_(std::move(path)), image_(std::move(image)), file_(std::move(file)) {}

Result<Reader> Reader::Open(const std::string& isoPath) {
  // O_NONBLOCK keeps a FIFO named like an image from stalling the request at
  // open(); reads of regular files are unaffected.
  Fd fd(::open(isoPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sysError("open", isoPath, errno).wrap("opening iso");
  auto img = Image::open(std::make_unique<FdSource>(fd.get(), isoPath));
  if (!img) return img.error().wrap("parsing iso");  // fd closes on the way out
  return Reader(isoPath, std::move(*img), std::move(fd));
}

Result<void> Reader::Close() {
  if (!file_) return Error("invalid argument", EINVAL);
  if (int err = file_.close()) return sysError("close", path_, err);
  return {};
}

Result<std::vector<Entry>> Reader::ListDir(std::string_view dirPath) {
  std::string cleaned = cleanPath(dirPath);
  auto root = image_.root();
  if (!root) return root.error().wrap("reading root");
  ContinuationBudget budget;
  auto dir = navigate(*root, cleaned, image_.source(), budget);
  if (!dir) return dir.error();
  auto kids = (*dir)->children(image_.source(), &budget);
  if (!kids) return kids.error().wrap("listing directory");
  std::vector<Entry> out;
  out.reserve((*kids)->size());
  // The nodes go when this call returns, so their names can move out.
  for (Node& n : **kids) {
    std::string name = n.takeName();
    if (name.empty() || name == "." || name == "..") continue;
    Entry e;
    e.Path = cleaned.empty() ? name : cleaned + "/" + name;
    e.Name = std::move(name);
    e.IsDir = n.isDir();
    e.Size = n.dataLength();
    e.ModTime = n.recordingTime();
    out.push_back(std::move(e));
  }
  return out;
}

Result<OpenedFile> Reader::FileReader(std::string_view filePath) {
  std::string cleaned = cleanPath(filePath);
  if (cleaned.empty()) return Error("no file path specified");
  auto root = image_.root();
  if (!root) return root.error().wrap("reading root");
  size_t slash = cleaned.rfind('/');
  std::string dirPart = slash == std::string::npos ? "." : cleaned.substr(0, slash);
  std::string_view last = std::string_view(cleaned).substr(slash == std::string::npos ? 0 : slash + 1);
  Node* parent = &*root;
  ContinuationBudget budget;
  if (dirPart != "." && dirPart != "/") {
    auto dir = navigate(*root, cleanPath(dirPart), image_.source(), budget);
    if (!dir) return dir.error();
    parent = *dir;
  }
  auto kids = parent->children(image_.source(), &budget);
  if (!kids) return kids.error().wrap("listing parent dir");
  Node* f = findChild(**kids, last);
  if (!f) return Error("file not found: " + quote(cleaned));
  if (f->isDir()) return Error(quote(cleaned) + " is a directory");
  auto ext = f->content();
  if (!ext) return Error("could not open reader for " + quote(cleaned));
  return OpenedFile{FileStream(file_.get(), ext->offset, ext->length), int64_t(f->dataLength())};
}

}  // namespace tw::iso
