// The library page: one folder of the library with its subfolders and
// images, each image with the description and cover found beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/dirread.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/syspath.h"
#include "base/unicode.h"
#include "handlers/handlers.h"
#include "handlers/listing_index.h"
#include "handlers/sidecars.h"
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

// The join of the folder path, already cleaned, and a name the folder
// holds: a name is one plain element (never "", "." or "..", no "/"), so
// the join needs no cleaning again.
std::string relativePath(std::string_view cleanFolder, std::string_view name) {
  if (cleanFolder.empty() || cleanFolder == ".") return std::string(name);
  std::string p;
  p.reserve(cleanFolder.size() + 1 + name.size());
  p += cleanFolder;
  if (p.back() != '/') p += '/';
  p += name;
  return p;
}

// Modification times in the local zone. The zone's offset depends on the
// second alone, and the entries of a folder written or copied at once share
// their seconds, so an entry in the same second as the one before takes
// its offset without asking the C library again.
class LocalTimes {
 public:
  Time at(const struct timespec& t) {
    if (!known_ || t.tv_sec != second_) {
      Time first = Time::local(t.tv_sec, static_cast<int32_t>(t.tv_nsec));
      second_ = t.tv_sec;
      offset_ = first.offset;
      known_ = true;
      return first;
    }
    return Time{t.tv_sec, static_cast<int32_t>(t.tv_nsec), offset_};
  }

 private:
  bool known_ = false;
  int64_t second_ = 0;
  int32_t offset_ = 0;
};

// One libraryEntry per folder or image of the listing `items`, read from
// the folder open at dirFd, in the listing's order. The names are moved out
// of the listing into the entries. Fails only when a query or a sidecar
// lookup ran out of resources, since the page would then lack what it
// should show.
Result<std::vector<libraryEntry>> listEntries(int dirFd, std::vector<DirEntry>& items, const std::string& dir,
                                              const std::string& folderPath, BatchReader& batch) {
  // First every entry's status, which the sidecar lookups then draw on, so
  // the names stay in the listing until those are done.
  ListingIndex index(items);
  std::string cleanFolder = joinPath({folderPath});
  std::vector<libraryEntry> kept;
  std::vector<uint32_t> keptFrom;  // each kept entry's place in the listing
  LocalTimes times;
  for (size_t i = 0; i < items.size(); i++) {
    const DirEntry& it = items[i];
    struct stat st;
    if (::fstatat(dirFd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (outOfResources(err)) return sysError("lstat", it.name, err);
      // An entry that vanished since the folder was read has nothing to show.
      continue;
    }
    index.record(i, st);
    bool isDir = it.type == DT_DIR || (it.type == DT_UNKNOWN && S_ISDIR(st.st_mode));
    bool isISO = !isDir && isImageName(it.name);
    if (!isDir && !isISO) continue;
    libraryEntry e;
    e.RelativePath = relativePath(cleanFolder, it.name);
    e.IsDir = isDir;
    e.IsISO = isISO;
    e.Size = st.st_size;
    e.ModTime = times.at(st.st_mtim);
    kept.push_back(std::move(e));
    keptFrom.push_back(static_cast<uint32_t>(i));
  }

  auto stemOf = [&](size_t k) {
    std::string_view stem = items[keptFrom[k]].name;
    if (stem.ends_with(".iso")) stem.remove_suffix(4);
    return stem;
  };
  SidecarFinder finder(dirFd, index);
  std::vector<std::string_view> stems;
  for (size_t k = 0; k < kept.size(); k++) {
    if (kept[k].IsISO && !stemOf(k).empty()) stems.push_back(stemOf(k));
  }
  finder.readAhead(stems, batch);
  for (size_t k = 0; k < kept.size(); k++) {
    libraryEntry& e = kept[k];
    if (!e.IsISO) continue;
    std::string_view stem = stemOf(k);
    // An image named exactly ".iso" has an empty stem: its sidecars lie
    // beside the folder itself.
    auto found = stem.empty() ? sidecarsAt(joinPath({dir, folderPath})) : finder.find(stem);
    if (!found) return found.error();
    e.Description = std::move(found->description);
    e.HasImage = !found->coverExt.empty();
    e.ImageExt = found->coverExt;
  }
  for (size_t k = 0; k < kept.size(); k++) kept[k].Name = std::move(items[keptFrom[k]].name);
  return kept;
}

// The reply when the folder cannot be read: a missing, unreadable or
// wrong folder is not found, but running out of resources says nothing
// about the folder.
void notListed(http::ResponseWriter& w, int err) {
  if (outOfResources(err)) return http::replyUnavailable(w);
  http::replyError(w, "Directory not found", 404);
}

}  // namespace

bool isImageName(std::string_view name) {
  // Most images end in the four ASCII bytes, in some case.
  const size_t n = name.size();
  if (n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'i' && (name[n - 2] | 0x20) == 's' &&
      (name[n - 1] | 0x20) == 'o')
    return true;
  // Any other ASCII extension is not ".iso" in any case; only one with bytes
  // outside ASCII (a letter that folds to an ASCII one) needs folding.
  std::string_view ext = pathExt(name);
  if (std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return false;
  return equalFold(ext, ".iso");
}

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
  if (!folder) return notListed(w, errno);
  auto items = readDirEntries(folder.get());
  if (!items) return notListed(w, items.error().code);

  auto kept = listEntries(folder.get(), *items, dir, folderPath, *reads);
  if (!kept) return http::replyUnavailable(w);
  std::vector<DirEntry>().swap(*items);
  folder.reset();

  tmpl::Value rows = listingRows(std::move(*kept));
  render(w, "index.html",
         tmpl::Value::record({
             {"Title", "ISO Library"},
             {"Items", std::move(rows)},
             {"CurrentPath", folderPath},
             {"Breadcrumbs", crumbsValue(buildLibraryBreadcrumbs(folderPath))},
         }));
}

}  // namespace tw::handlers
