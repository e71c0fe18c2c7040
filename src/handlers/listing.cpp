// The library listing: one folder of the library with its subfolders and
// images, each image with the description and cover found beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

struct DirItem {
  std::string name;
  unsigned char type;
};

// Reads every entry of a folder; any failure (also part-way) fails the read.
bool readFolder(const std::string& path, std::vector<DirItem>& out) {
  DIR* d = sys::opendir(path);
  if (!d) return false;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(DirItem{std::string(n), e->d_type});
  }
  ::closedir(d);
  return ok;
}

// The whole file, or nothing when it cannot be read as a file. Only regular
// files count: a FIFO would block the request forever, and a link to a
// device such as /dev/zero would never end.
bool readWhole(const std::string& path, std::string& out) {
  Fd fd(sys::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string s;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  out = std::move(s);
  return true;
}

void findSidecars(const std::string& dir, const std::string& folderPath, libraryEntry& e) {
  std::string_view stem = e.Name;
  if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".iso") stem.remove_suffix(4);
  std::string sidecar = joinPath({dir, folderPath, stem});
  readWhole(sidecar + ".txt", e.Description);
  for (const char* ext : {".png", ".jpg", ".jpeg"}) {
    struct stat st;
    if (sys::stat(sidecar + ext, &st) == 0) {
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

  std::vector<DirItem> items;
  if (!readFolder(joinPath({dir, folderPath}), items)) return http::replyError(w, "Directory not found", 404);

  std::vector<libraryEntry> kept;
  for (auto& it : items) {
    libraryEntry e;
    e.Name = it.name;
    e.RelativePath = joinPath({folderPath, it.name});
    struct stat st;
    // An entry that vanished since the folder was read has nothing to show.
    if (sys::lstat(joinPath({dir, e.RelativePath}), &st) != 0) continue;
    e.IsDir = it.type == DT_DIR || (it.type == DT_UNKNOWN && S_ISDIR(st.st_mode));
    e.IsISO = !e.IsDir && equalFold(pathExt(e.Name), ".iso");
    if (!e.IsDir && !e.IsISO) continue;
    e.Size = st.st_size;
    e.ModTime = Time::local(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    if (e.IsISO) findSidecars(dir, folderPath, e);
    kept.push_back(std::move(e));
  }

  std::vector<tmpl::Value> list;
  list.reserve(kept.size());
  for (const libraryEntry* e : inListingOrder(kept)) list.push_back(toValue(*e));

  render(w, "index.html",
         tmpl::Value::record({
             {"Title", "ISO Library"},
             {"Items", tmpl::Value::list(std::move(list))},
             {"CurrentPath", folderPath},
             {"Breadcrumbs", crumbsValue(buildLibraryBreadcrumbs(folderPath))},
         }));
}

}  // namespace tw::handlers
