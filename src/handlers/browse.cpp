// The image browsing page: one directory inside one library image.
#include "base/path.h"
#include "base/scope.h"
#include "base/unicode.h"
#include "handlers/handlers.h"
#include "http/response.h"

namespace tw::handlers {

namespace {

constexpr std::string_view kBrowse = "/browse/";

// One row of the page's "Entries".
struct entryRow {
  tmpl::Value Name;
  tmpl::Value Path;
  bool IsDir;
  int64_t Size;
  Time ModTime;
};
TW_TMPL_RECORD(entryRow, Name, Path, IsDir, Size, ModTime)

// The listing as the page's rows, in listing order. A row's Path is the
// directory, "/" and its Name (the Name alone at the root), so all the paths
// go into one shared text, one after the other, and each row's Name and Path
// are slices of it: a row allocates its record and nothing else.
tmpl::Value entryRows(iso::Listing& l) {
  std::vector<iso::Entry*> order = inListingOrder(l.entries());
  const std::string& dir = l.dir();
  size_t prefix = dir.empty() ? 0 : dir.size() + 1;
  size_t total = 0;
  for (const iso::Entry* e : order) total += prefix + e->Name.size();
  auto paths = std::make_shared<std::string>();
  paths->reserve(total);
  for (const iso::Entry* e : order) {
    if (prefix) {
      *paths += dir;
      *paths += '/';
    }
    *paths += e->Name;
  }
  std::shared_ptr<const std::string> text = std::move(paths);
  tmpl::Value::List rows;
  rows.reserve(order.size());
  size_t at = 0;
  for (const iso::Entry* e : order) {
    size_t len = prefix + e->Name.size();
    rows.push_back(toValue(entryRow{tmpl::Value::sharedText(text, at + prefix, e->Name.size()),
                                    tmpl::Value::sharedText(text, at, len), e->IsDir, e->Size, e->ModTime()}));
    at += len;
  }
  return tmpl::Value::list(std::move(rows));
}

}  // namespace

Result<iso::Reader> Handler::openISO(std::string_view isoPath) const {
  return iso::Reader::Open(joinPath({dir, isoPath}));
}

tmpl::Value buildISOBreadcrumbs(std::string_view isoPath, std::string_view internalPath) {
  std::string folder = pathDir(isoPath);
  std::vector<breadcrumb> library =
      folder == "." ? std::vector<breadcrumb>{{"Library", "/"}} : buildLibraryBreadcrumbs(folder);
  std::vector<std::string_view> parts = pathElements(internalPath);
  tmpl::Value::List trail;
  trail.reserve(library.size() + 1 + parts.size());
  for (const breadcrumb& b : library) trail.push_back(toValue(b));

  // The image's link and every link below it are prefixes of the deepest
  // one, so they all share its text: a trail as deep as the path costs the
  // path's length, where one text per link would cost its square. The
  // whole image path is one segment, so "/" inside it cannot be taken for
  // the start of the in-image path.
  auto deepest = std::make_shared<std::string>(std::string(kBrowse) + urlenc(isoPath));
  const size_t imageLen = deepest->size();
  std::vector<size_t> ends;
  ends.reserve(parts.size());
  for (std::string_view part : parts) {
    *deepest += '/';
    *deepest += part;
    ends.push_back(deepest->size());
  }
  std::shared_ptr<const std::string> text = std::move(deepest);
  auto crumb = [&text](std::string_view name, size_t urlLen) {
    return tmpl::Value::record({{"Name", name}, {"URL", tmpl::Value::sharedText(text, 0, urlLen)}});
  };
  trail.push_back(crumb(pathBase(isoPath), imageLen));
  for (size_t i = 0; i < parts.size(); ++i) trail.push_back(crumb(parts[i], ends[i]));
  return tmpl::Value::list(std::move(trail));
}

void Handler::BrowseISO(http::ResponseWriter& w, const http::Request& r) const {
  ParsedPath p = parsePath(r.path, kBrowse);
  if (!p.ok) return http::replyError(w, "bad request", 400);

  auto img = openISO(p.isoPath);
  if (!img) return http::replyError(w, img.error().text(), 404);
  auto closeImage = onScopeExit([&img] { (void)img->Close(); });

  auto entries = img->ListDir(p.internalPath);
  // The reader's own wording would show the image's inner layout; the page
  // only says that there is nothing to list.
  if (!entries) return http::replyError(w, "cannot list directory", 404);

  tmpl::Value rows = entryRows(*entries);
  // The rows hold what the page needs; the listing can go before rendering.
  *entries = iso::Listing();
  render(w, "browse.html",
         tmpl::Value::record({
             {"Title", pathBase(p.isoPath)},
             {"ISOName", p.isoPath},
             {"InternalPath", p.internalPath},
             {"Entries", std::move(rows)},
             {"Breadcrumbs", buildISOBreadcrumbs(p.isoPath, p.internalPath)},
         }));
}

}  // namespace tw::handlers
