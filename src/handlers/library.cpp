// The library page: one folder of the library with its subfolders and
// images, each image with the description and cover found beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/dirread.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/syspath.h"
#include "base/unicode.h"
#include "handlers/handlers.h"
#include "http/response.h"

namespace tw::handlers {

namespace {

struct libraryEntry {
  std::string Name;
  std::string RelativePath;
  bool IsDir = false;
  bool IsISO = false;
  int64_t Size = 0;
  Time ModTime;
  std::string Description;
  bool HasImage = false;
  std::string ImageExt;
};
TW_TMPL_RECORD(libraryEntry, Name, RelativePath, IsDir, IsISO, Size, ModTime, Description, HasImage, ImageExt)

// The whole file, or nothing when it cannot be read as a file. Only regular
// files count: a FIFO would block the request forever, and a link to a
// device such as /dev/zero would never end. The size from fstat sizes the
// buffer, so a file that does not change meanwhile takes a single read; one
// that grows or shrinks is still read to its end.
bool readWhole(int at, const std::string& name, std::string& out) {
  Fd fd(sys::openat(at, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string s;
  size_t got = 0;
  size_t want = static_cast<size_t>(st.st_size) + 1;  // one more, to see the end
  for (;;) {
    s.resize(got + want);
    ssize_t n = ::read(fd.get(), s.data() + got, want);
    if (n < 0) return false;
    got += static_cast<size_t>(n);
    // Short of what was asked for, past the size fstat gave: that is the end.
    if (n == 0 || (static_cast<size_t>(n) < want && got >= static_cast<size_t>(st.st_size))) break;
    want = static_cast<size_t>(n) < want ? want - static_cast<size_t>(n) : 16384;
  }
  s.resize(got);
  out = std::move(s);
  return true;
}

// Sidecar files are looked up relative to the open folder. An image named
// exactly ".iso" has an empty stem, and its sidecars then lie beside the
// folder itself, so those are looked up by their whole path.
void findSidecars(int dirFd, const std::string& dir, const std::string& folderPath, libraryEntry& e,
                  std::string& name) {
  std::string_view stem = e.Name;
  if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".iso") stem.remove_suffix(4);
  int at = dirFd;
  if (stem.empty()) {
    at = AT_FDCWD;
    name = joinPath({dir, folderPath, stem});
  } else {
    name.assign(stem);
  }
  size_t base = name.size();
  name += ".txt";
  readWhole(at, name, e.Description);
  for (const char* ext : {".png", ".jpg", ".jpeg"}) {
    name.resize(base);
    name += ext;
    struct stat st;
    // The whole-path form carries the request's folder path, which may hold a NUL.
    const char* path = sys::cPath(name);
    if (path && ::fstatat(at, path, &st, 0) == 0) {
      e.HasImage = true;
      e.ImageExt = ext;
      break;
    }
  }
}

}  // namespace

tmpl::Value crumbsValue(const std::vector<breadcrumb>& trail) { return tmpl::toValue(trail); }

std::vector<breadcrumb> buildLibraryBreadcrumbs(std::string_view folderPath) {
  std::vector<breadcrumb> trail{{"Library", "/"}};
  std::string running;
  for (std::string_view part : pathElements(folderPath)) {
    running = running.empty() ? std::string(part) : joinPath({running, part});
    trail.push_back({std::string(part), "/" + running});
  }
  return trail;
}

void Handler::ListISOs(http::ResponseWriter& w, const http::Request& r) const {
  std::string_view fp = r.path;
  if (!fp.empty() && fp[0] == '/') fp.remove_prefix(1);
  std::string folderPath(fp);
  if (containsDotDot(folderPath)) return http::replyError(w, "Invalid path", 400);

  // One open folder serves every status query and sidecar lookup below, so
  // none of them walks the whole path again.
  Fd folder(sys::open(joinPath({dir, folderPath}), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!folder) return http::replyError(w, "Directory not found", 404);
  auto items = readDirEntries(folder.get());
  if (!items) return http::replyError(w, "Directory not found", 404);
  int dirFd = folder.get();

  std::vector<libraryEntry> kept;
  std::string sidecar;
  for (DirEntry& it : *items) {
    struct stat st;
    // An entry that vanished since the folder was read has nothing to show.
    if (::fstatat(dirFd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isDir = it.type == DT_DIR || (it.type == DT_UNKNOWN && S_ISDIR(st.st_mode));
    bool isISO = !isDir && equalFold(pathExt(it.name), ".iso");
    if (!isDir && !isISO) continue;
    libraryEntry e;
    e.RelativePath = joinPath({folderPath, it.name});
    e.Name = std::move(it.name);
    e.IsDir = isDir;
    e.IsISO = isISO;
    e.Size = st.st_size;
    e.ModTime = Time::local(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    if (e.IsISO) findSidecars(dirFd, dir, folderPath, e, sidecar);
    kept.push_back(std::move(e));
  }
  std::vector<DirEntry>().swap(*items);
  folder.reset();

  tmpl::Value rows = listingRows(std::move(kept));
  render(w, "index.html",
         tmpl::Value::record({
             {"Title", "ISO Library"},
             {"Items", std::move(rows)},
             {"CurrentPath", folderPath},
             {"Breadcrumbs", crumbsValue(buildLibraryBreadcrumbs(folderPath))},
         }));
}

}  // namespace tw::handlers
