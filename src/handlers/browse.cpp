// The image browsing page: one directory inside one library image.
#include <memory>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/unicode.h"
#include "handlers/handlers.h"
#include "http/response.h"

namespace tw::handlers {

namespace {

constexpr std::string_view kBrowse = "/browse/";

// The fields of one row of the page's "Entries".
const tmpl::FieldTable kEntryRow{"Name", "Path", "IsDir", "Size", "ModTime"};

// The page's rows, in listing order, made from the listing as the template
// reaches them: the page data is the listing itself and one pointer per
// entry, and a row lives only while the template works on it, so a
// directory of a million records costs about what its listing does.
class EntryRows final : public tmpl::ItemSource {
 public:
  explicit EntryRows(iso::Listing l) : listing_(std::make_shared<iso::Listing>(std::move(l))) {
    sortInListingOrder(listing_->entries());
  }
  size_t size() const override { return listing_->size(); }
  tmpl::Value at(size_t i) const override {
    const iso::Entry& e = (*listing_)[i];
    // A page reads each row more than once (its counts, then its rows), so
    // a row's name is a view into the listing, which the row keeps alive;
    // at the root the path is the name.
    tmpl::Value name = tmpl::Value::ownedText(listing_, e.Name);
    tmpl::Value path = listing_->dir().empty() ? name : tmpl::Value(listing_->path(e));
    return tmpl::Value::recordOf(kEntryRow, std::move(name), std::move(path), tmpl::Value(e.IsDir),
                                 tmpl::Value(int64_t{e.Size}), tmpl::Value(e.ModTime()));
  }

 private:
  std::shared_ptr<iso::Listing> listing_;  // in listing order
};

}  // namespace

Result<iso::Reader> Handler::openISO(std::string_view isoPath) const {
  return iso::Reader::Open(joinPath({dir, isoPath}));
}

void replyNotOpened(http::ResponseWriter& w, const Error& err) {
  if (outOfResources(err.code)) return http::replyUnavailable(w);
  http::replyError(w, err.text(), 404);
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

  std::optional<iso::Listing> listing;
  {
    auto img = openISO(p.isoPath);
    if (!img) return replyNotOpened(w, img.error());
    auto entries = img->ListDir(p.internalPath);
    if (!entries && outOfResources(entries.error().code)) return http::replyUnavailable(w);
    // The reader's own wording would show the image's inner layout; the
    // page only says that there is nothing to list.
    if (!entries) return http::replyError(w, "cannot list directory", 404);
    listing.emplace(std::move(*entries));
  }
  // The listing owns its names: the image is closed before the page goes
  // out, so a client that reads it slowly holds no image file and no
  // read-ahead window meanwhile, and no descriptor need be kept for it.
  w.holdsNoFile();
  tmpl::Value rows = tmpl::Value::generated(std::make_shared<const EntryRows>(std::move(*listing)));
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
