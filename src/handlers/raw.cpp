// Library files as they lie on disk, and the pages' static assets.
#include "base/escape.h"
#include "base/path.h"
#include "handlers/handlers.h"
#include "http/fileserve.h"
#include "http/urlpath.h"

namespace tw::handlers {

namespace {
constexpr std::string_view kRaw = "/raw/";
constexpr std::string_view kStatic = "/static/";
}  // namespace

void Handler::RawFile(http::ResponseWriter& w, const http::Request& r) const {
  std::string_view rel = r.path;
  if (rel.substr(0, kRaw.size()) == kRaw) rel.remove_prefix(kRaw.size());
  http::serveFile(w, r, joinPath({dir, rel}));
}

void Handler::ServeStatic(http::ResponseWriter& w, const http::Request& r) const {
  std::string_view rest = r.path;
  if (rest.substr(0, kStatic.size()) != kStatic) return http::replyError(w, "404 page not found", 404);
  rest.remove_prefix(kStatic.size());
  // When the path was sent in a spelling of its own (not the plain encoding
  // of the decoded path), the prefix must come off that spelling too, so
  // /st%61tic/x does not reach the assets.
  // The path as routed is the sent form when that is a valid encoding, and
  // the plain encoding otherwise; only a sent form can differ from that
  // encoding, and a sent form that begins with the prefix is fine as it is.
  const std::string_view raw = r.rawPath;
  if (raw.substr(0, kStatic.size()) != kStatic && http::sentFormIsEscaped(raw, r.path) &&
      raw != percentEncode(r.path, kPathBytes))
    return http::replyError(w, "404 page not found", 404);
  std::string urlPath = "/";
  urlPath += rest;
  http::serveFromRoot(w, r, staticFS, urlPath);
}

}  // namespace tw::handlers
