#include "http/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/escape.h"
#include "base/fd.h"

namespace tw::http {

namespace {
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
}  // namespace

Result<std::vector<DirItem>> readDirItems(int dirFd) {
  // fdopendir takes the descriptor over, so it gets its own copy; opening
  // "." relative to dirFd also gives it a fresh read position.
  Fd own(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return Error("open directory: " + errnoText(errno), errno);
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(own.get()));
  if (!dir) return Error("fdopendir: " + errnoText(errno), errno);
  own.release();

  std::vector<DirItem> items;
  while (true) {
    errno = 0;
    struct dirent* e = readdir(dir.get());
    if (!e) {
      if (errno != 0) return Error("readdirent: " + errnoText(errno), errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirItem item{e->d_name, e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we read
        return Error("lstat " + item.name + ": " + errnoText(errno), errno);
      }
      item.isDir = S_ISDIR(st.st_mode);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string listingHref(const DirItem& item) {
  std::string name = item.name;
  if (item.isDir) name += '/';
  std::string enc = percentEncode(name, kPathKeep);
  size_t slash = enc.find('/');
  if (enc.substr(0, slash).find(':') != std::string::npos) enc.insert(0, "./");
  return enc;
}

std::string formatListing(std::vector<DirItem> items) {
  std::sort(items.begin(), items.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const DirItem& it : items) {
    out += "<a href=\"";
    out += listingHref(it);
    out += "\">";
    out += htmlEscape(it.isDir ? it.name + "/" : it.name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

}  // namespace tw::http
