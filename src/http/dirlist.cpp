/*
 * Turns an open folder into an HTML page of links. Entries are read into items holding a name and
 * a folder flag, then sorted by name and written one per line, folders with a trailing slash in
 * both link and text. Reading and formatting share no state.
 */
#include "http/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/dirread.h"
#include "base/escape.h"

namespace tw::http {

Result<std::vector<DirListItem>> readDirListItems(int dirFd) {
  auto entries = readDirEntries(dirFd);
  if (!entries) return entries.error();
  std::vector<DirListItem> items;
  items.reserve(entries->size());
  for (DirEntry& e : *entries) {
    DirListItem item{std::move(e.name), e.type == DT_DIR};
    // Some file systems give no type with the entry. Links are not followed here, so a link to a
    // folder stays a plain item, just as when the type is known.
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirFd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;  // removed while we read
        return sysError("lstat", item.name, err);
      }
      item.isDir = S_ISDIR(st.st_mode);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string listingHref(const DirListItem& item) {
  std::string name = item.name;
  if (item.isDir) name += '/';
  std::string enc = percentEncode(name, kPathBytes);
  // A file has no slash, so its whole name is checked for a colon.
  size_t slash = enc.find('/');
  if (enc.substr(0, slash).find(':') != std::string::npos) enc.insert(0, "./");
  return enc;
}

std::string formatListing(std::vector<DirListItem> items) {
  std::sort(items.begin(), items.end(),
            [](const DirListItem& a, const DirListItem& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const DirListItem& it : items) {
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
