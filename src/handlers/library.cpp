// The library page: one folder of the library with its subfolders and
// images, each image with the description and cover found beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <span>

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

// What the listing found for one folder or image. Its texts lie in the
// listing's one text (LibraryListing), which the page's values share: a
// page of many rows holds one block of text instead of a few per row, and
// the template's copies of a row's texts copy no bytes.
struct libraryEntry {
  std::string_view Name;
  std::string_view RelativePath;
  bool IsDir = false;
  bool IsISO = false;
  int64_t Size = 0;
  Time ModTime;
  std::string_view Description;
  bool HasImage = false;
  std::string_view ImageExt;  // one of the cover extensions, or empty
};

struct LibraryListing {
  std::vector<libraryEntry> entries;
  std::shared_ptr<const std::string> text;
};

// The row a page gets for an entry: a record with a field for each member,
// in the order they are declared.
tmpl::Value rowValue(const libraryEntry& e, const std::shared_ptr<const std::string>& text) {
  static const tmpl::FieldTable fields{"Name",    "RelativePath", "IsDir",    "IsISO",   "Size",
                                       "ModTime", "Description",  "HasImage", "ImageExt"};
  return tmpl::Value::recordOf(fields, tmpl::Value::ownedText(text, e.Name),
                               tmpl::Value::ownedText(text, e.RelativePath), tmpl::Value(e.IsDir),
                               tmpl::Value(e.IsISO), tmpl::Value(e.Size), tmpl::Value(e.ModTime),
                               tmpl::Value::ownedText(text, e.Description), tmpl::Value(e.HasImage),
                               tmpl::Value(std::string(e.ImageExt)));
}

// Appends to out the join of the folder path, already cleaned, and a name
// the folder holds: a name is one plain element (never "", "." or "..", no
// "/"), so the join needs no cleaning again.
void appendRelativePath(std::string& out, std::string_view cleanFolder, std::string_view name) {
  if (!cleanFolder.empty() && cleanFolder != ".") {
    out += cleanFolder;
    if (cleanFolder.back() != '/') out += '/';
  }
  out += name;
}

// The length appendRelativePath adds.
size_t relativePathSize(std::string_view cleanFolder, std::string_view name) {
  if (cleanFolder.empty() || cleanFolder == ".") return name.size();
  return cleanFolder.size() + (cleanFolder.back() != '/' ? 1 : 0) + name.size();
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
// the folder open at dirFd, in the listing's order. Fails only when a query
// or a sidecar lookup ran out of resources, since the page would then lack
// what it should show.
Result<LibraryListing> listEntries(int dirFd, std::span<const DirName> items, const std::string& dir,
                                   const std::string& folderPath, BatchReader& batch) {
  // First every entry's status, which the sidecar lookups then draw on.
  ListingIndex index(items);
  std::string cleanFolder = joinPath({folderPath});
  std::vector<libraryEntry> kept;
  std::vector<uint32_t> keptFrom;  // each kept entry's place in the listing
  // Room for every entry that may be kept, told without its status: a
  // folder, one of unknown type, or a name that can end in "o" folded.
  size_t mayKeep = 0;
  for (const DirName& it : items) {
    const auto last = it.name.empty() ? 0 : static_cast<unsigned char>(it.name.back());
    mayKeep += it.type == DT_DIR || it.type == DT_UNKNOWN || (last | 0x20) == 'o' || last >= 0x80 ? 1 : 0;
  }
  kept.reserve(mayKeep);
  keptFrom.reserve(mayKeep);
  LocalTimes times;
  for (size_t i = 0; i < items.size(); i++) {
    const DirName& it = items[i];
    struct stat st;
    if (::fstatat(dirFd, it.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    e.Name = it.name;  // for now in the listing; moved into the text below
    e.IsDir = isDir;
    e.IsISO = isISO;
    e.Size = st.st_size;
    e.ModTime = times.at(st.st_mtim);
    kept.push_back(e);
    keptFrom.push_back(static_cast<uint32_t>(i));
  }

  auto stemOf = [&](size_t k) {
    std::string_view stem = kept[k].Name;
    if (stem.ends_with(".iso")) stem.remove_suffix(4);
    return stem;
  };
  // Every text of the page in one: the names and paths, then the
  // descriptions as they are read. Views into it are taken once it is
  // whole, since it moves while it grows.
  struct Spans {
    size_t path = 0, name = 0, description = 0, descriptionSize = 0;
  };
  std::vector<Spans> spans(kept.size());
  auto text = std::make_shared<std::string>();
  size_t size = 0;
  for (const libraryEntry& e : kept) size += e.Name.size() + relativePathSize(cleanFolder, e.Name);
  text->reserve(size);
  for (size_t k = 0; k < kept.size(); k++) {
    spans[k].path = text->size();
    appendRelativePath(*text, cleanFolder, kept[k].Name);
    spans[k].name = text->size();
    *text += kept[k].Name;
  }

  SidecarFinder finder(dirFd, index);
  std::vector<std::string_view> stems;
  for (size_t k = 0; k < kept.size(); k++) {
    if (kept[k].IsISO && !stemOf(k).empty()) stems.push_back(stemOf(k));
  }
  finder.readAhead(stems, batch, *text);
  for (size_t k = 0; k < kept.size(); k++) {
    libraryEntry& e = kept[k];
    if (!e.IsISO) continue;
    std::string_view stem = stemOf(k);
    // An image named exactly ".iso" has an empty stem: its sidecars lie
    // beside the folder itself.
    auto found = stem.empty() ? sidecarsAt(joinPath({dir, folderPath}), *text) : finder.find(stem, *text);
    if (!found) return found.error();
    spans[k].description = found->descriptionAt;
    spans[k].descriptionSize = found->descriptionSize;
    e.HasImage = !found->coverExt.empty();
    e.ImageExt = found->coverExt;
  }
  const std::string_view whole = *text;
  for (size_t k = 0; k < kept.size(); k++) {
    libraryEntry& e = kept[k];
    const Spans& sp = spans[k];
    e.RelativePath = whole.substr(sp.path, sp.name - sp.path);
    e.Name = whole.substr(sp.name, e.Name.size());
    e.Description = whole.substr(sp.description, sp.descriptionSize);
  }
  return LibraryListing{std::move(kept), std::move(text)};
}

// The reply when the folder cannot be read: a missing, unreadable or
// wrong folder is not found, but running out of resources says nothing
// about the folder.
void notListed(http::ResponseWriter& w, int err) {
  if (outOfResources(err)) return http::replyUnavailable(w);
  http::replyError(w, "Directory not found", 404);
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
  if (!folder) return notListed(w, errno);
  auto items = readDirNames(folder.get());
  if (!items) return notListed(w, items.error().code);

  auto listing = listEntries(folder.get(), items->entries(), dir, folderPath, *reads);
  if (!listing) return http::replyUnavailable(w);
  *items = DirNames();
  folder.reset();

  const std::shared_ptr<const std::string>& text = listing->text;
  tmpl::Value rows =
      listingRows(std::move(listing->entries), [&](const libraryEntry& e) { return rowValue(e, text); });
  render(w, "index.html",
         tmpl::Value::record({
             {"Title", "ISO Library"},
             {"Items", std::move(rows)},
             {"CurrentPath", folderPath},
             {"Breadcrumbs", crumbsValue(buildLibraryBreadcrumbs(folderPath))},
         }));
}

}  // namespace tw::handlers
