// The image browsing page: one directory inside one library image.
#include "base/path.h"
#include "base/scope.h"
#include "base/unicode.h"
#include "handlers/handlers.h"
#include "http/response.h"

namespace tw::handlers {

namespace {

constexpr std::string_view kBrowse = "/browse/";

tmpl::Value entryValue(const iso::Listing& l, const iso::Entry& e) {
  return tmpl::Value::record({{"Name", e.Name},
                              {"Path", l.path(e)},
                              {"IsDir", e.IsDir},
                              {"Size", e.Size},
                              {"ModTime", e.ModTime()}});
}

}  // namespace

Result<iso::Reader> Handler::openISO(std::string_view isoPath) const {
  return iso::Reader::Open(joinPath({dir, isoPath}));
}

std::vector<breadcrumb> buildISOBreadcrumbs(std::string_view isoPath, std::string_view internalPath) {
  std::string folder = pathDir(isoPath);
  std::vector<breadcrumb> trail =
      folder == "." ? std::vector<breadcrumb>{{"Library", "/"}} : buildLibraryBreadcrumbs(folder);

  // The whole image path is one segment, so "/" inside it cannot be taken
  // for the start of the in-image path.
  std::string imageURL = std::string(kBrowse) + urlenc(isoPath);
  trail.push_back({pathBase(isoPath), imageURL});

  std::string running;
  for (std::string_view part : pathElements(internalPath)) {
    if (!running.empty()) running += '/';
    running += part;
    trail.push_back({std::string(part), imageURL + "/" + running});
  }
  return trail;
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

  std::vector<tmpl::Value> list;
  list.reserve(entries->size());
  for (const iso::Entry* e : inListingOrder(entries->entries())) list.push_back(entryValue(*entries, *e));
  render(w, "browse.html",
         tmpl::Value::record({
             {"Title", pathBase(p.isoPath)},
             {"ISOName", p.isoPath},
             {"InternalPath", p.internalPath},
             {"Entries", tmpl::Value::list(std::move(list))},
             {"Breadcrumbs", crumbsValue(buildISOBreadcrumbs(p.isoPath, p.internalPath))},
         }));
}

}  // namespace tw::handlers
