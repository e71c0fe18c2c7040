// The web handlers: one Handler shared by every route, built once by New.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "http/request.h"
#include "http/response.h"
#include "iso/reader.h"
#include "tmpl/tmpl.h"

namespace tw::handlers {

struct Handler {
  std::string dir;                  // library root, the -dir value unchanged
  std::unique_ptr<tmpl::Set> tmpl;  // every page template, parsed at start-up
  std::string staticFS;             // the static asset directory ("static")

  void ListISOs(http::ResponseWriter& w, const http::Request& r) const;
  void BrowseISO(http::ResponseWriter& w, const http::Request& r) const;
  void DownloadFile(http::ResponseWriter& w, const http::Request& r) const;
  void RawFile(http::ResponseWriter& w, const http::Request& r) const;
  void ServeStatic(http::ResponseWriter& w, const http::Request& r) const;

  // Opens the library image at isoPath (relative to dir).
  Result<iso::Reader> openISO(std::string_view isoPath) const;

  // Renders page `name` into w; errors are dropped by the callers.
  void render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) const;
};

// Builds the Handler; on a template-set failure writes "panic: <error>" and a
// stack trace to standard error and ends the process with status 2.
std::unique_ptr<Handler> New(std::string dir);

// The template functions, also usable from code.
std::string humanSize(int64_t n);
std::string fileIcon(std::string_view name);
std::string urlenc(std::string_view s);
std::string base(std::string_view p);
int64_t add1(int64_t i);
std::string trimExt(std::string_view s);
tmpl::FuncMap templateFuncs();

struct breadcrumb {
  std::string Name;
  std::string URL;
};
TW_TMPL_RECORD(breadcrumb, Name, URL)
std::vector<breadcrumb> buildLibraryBreadcrumbs(std::string_view folderPath);
// The image page's trail as page data: a list of records {Name, URL}.
tmpl::Value buildISOBreadcrumbs(std::string_view isoPath, std::string_view internalPath);
// A trail as page data: a list of records {Name, URL}.
tmpl::Value crumbsValue(const std::vector<breadcrumb>& trail);

struct ParsedPath {
  std::string isoPath;
  std::string internalPath;
  bool ok = false;
};
ParsedPath parsePath(std::string_view requestPath, std::string_view prefix);

// The Content-Disposition value for a file delivered out of an image:
// "inline; filename=<quoted>" for the kinds a browser shows itself,
// "attachment; filename=<quoted>" otherwise.
std::string contentDisposition(std::string_view fileName);

// The listing order of both pages: folders first, then names lower-cased
// (Unicode simple mapping) and compared byte by byte. Each name is lowered
// once rather than at every comparison, since folders may hold thousands of
// entries. T has the fields IsDir and Name.
template <class V>
auto inListingOrder(V& items) {
  using P = decltype(&*items.begin());
  struct Keyed {
    bool dir;
    std::string key;
    P item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (auto& it : items) keyed.push_back(Keyed{it.IsDir, toLower(it.Name), &it});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  std::vector<P> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.item);
  return out;
}

// The rows of a page as its list of records, in listing order. The rows'
// members are moved into the records and the emptied vector is released, so
// the page data is the only copy while the page renders.
template <class T>
tmpl::Value listingRows(std::vector<T>&& rows) {
  tmpl::Value::List list;
  list.reserve(rows.size());
  for (T* row : inListingOrder(rows)) list.push_back(toValue(std::move(*row)));
  std::vector<T>().swap(rows);
  return tmpl::Value::list(std::move(list));
}

}  // namespace tw::handlers
