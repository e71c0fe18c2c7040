// The web handlers: one Handler shared by every route, built once by New.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/batchread.h"
#include "base/unicode.h"
#include "http/request.h"
#include "http/response.h"
#include "iso/reader.h"
#include "tmpl/tmpl.h"

namespace tw::handlers {

// One Handler serves every request on every worker thread at once, shared
// read-only: its methods are const, and what it holds that changes (the
// template set's prepared pages, the read rings) guards itself.
struct Handler {
  std::string dir;                  // library root, the -dir value unchanged
  std::unique_ptr<tmpl::Set> tmpl;  // every page template, parsed at start-up
  std::string staticFS;             // the static asset directory ("static")
  // Rings for the library page's description reads, kept between requests.
  std::unique_ptr<BatchReader> reads = std::make_unique<BatchReader>();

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

// The reply when openISO failed: 404 with the error's text, or 503 when the
// open ran out of resources (the image may well be there).
void replyNotOpened(http::ResponseWriter& w, const Error& err);

// Builds the Handler; on a template-set failure writes "panic: <error>" and a
// stack trace to standard error and ends the process with status 2.
std::unique_ptr<Handler> New(std::string dir);

// The template functions, also usable from code.
std::string humanSize(int64_t n);
void appendHumanSize(std::string& out, int64_t n);
std::string fileIcon(std::string_view name);
std::string urlenc(std::string_view s);
int64_t add1(int64_t i);
std::string trimExt(std::string_view s);
tmpl::FuncMap templateFuncs();
// The text forms of those functions that give text, which prepared pages
// call to print a result without making a Value of it.
tmpl::TextFuncMap templateTextForms();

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

// Whether the library page lists a file of this name as an image: its
// extension is ".iso" under simple case folding. Asked of every name of a
// folder, so it is told here, mostly from the last bytes alone.
inline bool isImageName(std::string_view name) {
  // Most images end in the four ASCII bytes, in some case.
  const size_t n = name.size();
  if (n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'i' && (name[n - 2] | 0x20) == 's' &&
      (name[n - 1] | 0x20) == 'o')
    return true;
  // Any other ASCII extension is not ".iso" in any case; only one with bytes
  // outside ASCII (a letter that folds to an ASCII one) needs folding.
  bool ascii = true;
  for (size_t i = n; i-- > 0;) {
    const char c = name[i];
    if (c == '.') {
      if (ascii) return false;
      return equalFold(name.substr(i), ".iso");
    }
    if (c == '/') return false;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  return false;
}

// The listing order of both pages: folders first, then names lower-cased
// (Unicode simple mapping) and compared byte by byte. Names with bytes
// outside ASCII are lowered once, up front, rather than at every comparison;
// ASCII names, whose lowering maps byte to byte, are compared through
// asciiLower as they are, so a directory of a million names needs no second
// copy of them. T has the fields IsDir and Name.
// x before y when compared byte by byte with ASCII capitals lowered. Lowered
// names hold no ASCII capitals, so asciiLower leaves them as they are. Names
// of one folder often share long beginnings, and bytes that are equal are
// equal lowered too, so those are passed over eight at a time.
inline bool lessFoldingASCII(std::string_view x, std::string_view y) {
  const size_t n = std::min(x.size(), y.size());
  size_t i = 0;
  for (;;) {
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, x.data() + i, 8);
      std::memcpy(&b, y.data() + i, 8);
      if (a == b) continue;
      uint64_t d = a ^ b;
      i += static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(d)
                                                                          : std::countl_zero(d)) /
           8;
      break;
    }
    while (i < n && x[i] == y[i]) i++;
    if (i == n) return x.size() < y.size();
    const auto cx = static_cast<unsigned char>(asciiLower(x[i])),
               cy = static_cast<unsigned char>(asciiLower(y[i]));
    if (cx != cy) return cx < cy;
    i++;
  }
}

// Sorts v by less. An image's records mostly come in their names' order
// already, so v is first split into its ascending runs: none to join means
// nothing to do, and a few are merged in turn, for some n comparisons
// instead of n log n. Many runs, or a list so long that merging would need
// a large buffer, take the general sort.
template <class T, class Less>
void sortMostlySorted(std::vector<T>& v, Less less) {
  constexpr size_t kMaxRuns = 8, kMaxMerged = size_t{1} << 16;
  size_t starts[kMaxRuns];
  size_t runs = 0;
  bool few = v.size() <= kMaxMerged;
  for (size_t i = 1; few && i < v.size(); i++) {
    if (!less(v[i], v[i - 1])) continue;
    if (runs == kMaxRuns)
      few = false;
    else
      starts[runs++] = i;
  }
  if (!few) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  // Each run in turn joins the sorted part before it.
  for (size_t r = 0; r < runs; r++) {
    auto end = r + 1 < runs ? v.begin() + static_cast<ptrdiff_t>(starts[r + 1]) : v.end();
    std::inplace_merge(v.begin(), v.begin() + static_cast<ptrdiff_t>(starts[r]), end, less);
  }
}

// One item's place while sorting, eight bytes: its index (a directory's
// records number far below 2^32) and where its lowered name is, if it needs
// one.
struct ListingKey {
  uint32_t index;
  uint32_t lowered;
};

// The first eight bytes of a name as lessFoldingASCII orders them, ASCII
// capitals lowered, in one number: names whose heads differ are ordered by
// their heads alone. A name shorter than eight bytes is padded with zero
// bytes, which order like its end: a padded head ties only with a name that
// holds zero bytes there, and ties are settled by comparing the names.
inline uint64_t foldedHead(std::string_view n) {
  if (n.size() < 8) {
    uint64_t h = 0;
    for (size_t i = 0; i < 8; i++) {
      h = h << 8 | (i < n.size() ? static_cast<unsigned char>(asciiLower(n[i])) : 0U);
    }
    return h;
  }
  // Eight bytes at once: a byte gains 0x20 where it is an ASCII capital,
  // told by adding to its low seven bits what carries into the eighth from
  // 'A' on and again from past 'Z' on.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, n.data(), 8);
  const uint64_t low = w & ~kHigh;
  const uint64_t fromA = low + (0x80 - 'A') * kOnes, pastZ = low + (0x80 - 'Z' - 1) * kOnes;
  w |= ((fromA ^ pastZ) & ~w & kHigh) >> 2;
  return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
}

// Whether every byte of n is ASCII, looked at eight bytes at a time: asked
// of every name a listing sorts.
inline bool allASCII(std::string_view n) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 8 <= n.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, n.data() + i, 8);
    any |= w;
  }
  for (; i < n.size(); i++) any |= static_cast<unsigned char>(n[i]);
  return (any & kHigh) == 0;
}

// The items' keys in listing order: element j has the index of the item
// that comes j-th.
template <class V>
std::vector<ListingKey> listingOrder(const V& items) {
  constexpr uint32_t kAsIs = UINT32_MAX;
  // What the comparisons read, side by side, so that most of them look at
  // neither the item nor its name: folders first, then the heads.
  struct Keyed {
    uint64_t head;
    ListingKey key;
    bool dir;
  };
  std::vector<std::string> lowered;
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    std::string_view n = items[i].Name;
    uint32_t at = kAsIs;
    if (!allASCII(n)) {
      at = static_cast<uint32_t>(lowered.size());
      lowered.push_back(toLower(n));
      n = lowered.back();
    }
    keyed.push_back(Keyed{foldedHead(n), ListingKey{static_cast<uint32_t>(i), at}, bool(items[i].IsDir)});
  }
  auto name = [&](const ListingKey& k) -> std::string_view {
    return k.lowered == kAsIs ? std::string_view(items[k.index].Name) : std::string_view(lowered[k.lowered]);
  };
  sortMostlySorted(keyed, [&](const Keyed& a, const Keyed& b) {
    if (a.dir != b.dir) return a.dir;
    if (a.head != b.head) return a.head < b.head;
    return lessFoldingASCII(name(a.key), name(b.key));
  });
  std::vector<ListingKey> order;
  order.reserve(keyed.size());
  for (const Keyed& k : keyed) order.push_back(k.key);
  return order;
}

// Pointers to the items in listing order.
template <class V>
auto inListingOrder(V& items) {
  using P = decltype(&*items.begin());
  std::vector<P> out;
  out.reserve(items.size());
  for (const ListingKey& k : listingOrder(items)) out.push_back(&items[k.index]);
  return out;
}

// Puts the items themselves in listing order, moving each once, with no
// second list beside them.
template <class V>
void sortInListingOrder(V& items) {
  using T = typename V::value_type;
  std::vector<ListingKey> from = listingOrder(items);
  // Follow each cycle of the order; a placed slot marks itself done.
  for (size_t i = 0; i < from.size(); i++) {
    if (from[i].index == i) continue;
    T held = std::move(items[i]);
    size_t j = i;
    while (from[j].index != i) {
      size_t k = from[j].index;
      items[j] = std::move(items[k]);
      from[j].index = static_cast<uint32_t>(j);
      j = k;
    }
    items[j] = std::move(held);
    from[j].index = static_cast<uint32_t>(j);
  }
}

// The rows of a page as its list of records, in listing order, each made by
// toRow. The emptied vector is released, so the page data is the only copy
// while the page renders.
template <class T, class ToRow>
tmpl::Value listingRows(std::vector<T>&& rows, ToRow toRow) {
  tmpl::Value::List list;
  list.reserve(rows.size());
  for (T* row : inListingOrder(rows)) list.push_back(toRow(std::move(*row)));
  std::vector<T>().swap(rows);
  return tmpl::Value::list(std::move(list));
}

// The same with each row's own record, its members moved into it.
template <class T>
tmpl::Value listingRows(std::vector<T>&& rows) {
  return listingRows(std::move(rows), [](T&& row) { return toValue(std::move(row)); });
}

}  // namespace tw::handlers
