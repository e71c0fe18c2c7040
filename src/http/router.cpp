#include "http/router.h"

#include <string_view>
#include <utility>

#include "base/escape.h"
#include "base/path.h"
#include "http/urlpath.h"

namespace tw::http {

namespace {

// Lexical cleaning of an escaped path. Escapes are left alone, so "%2e%2e"
// is an ordinary segment here; a trailing "/" survives because "/browse/x/"
// and "/browse/x" are different resources to the handlers.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted.reserve(p.size() + 1);
    rooted += '/';
    rooted += p;
    p = rooted;
  }
  std::string np = cleanSlashPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

// The first segment of an escaped path, decoded on its own so that an
// escaped letter still names a route while an escaped "/" does not end the
// segment. `more` tells whether a "/" follows the segment.
struct FirstSegment {
  bool ok = false;  // the path starts with "/" and the segment decodes
  std::string name;
  bool more = false;
};

FirstSegment firstSegment(std::string_view p) {
  FirstSegment s;
  if (p.empty() || p[0] != '/') return s;
  size_t end = p.find('/', 1);
  s.more = end != std::string_view::npos;
  std::string_view raw = p.substr(1, s.more ? end - 1 : std::string_view::npos);
  s.ok = percentDecode(raw, s.name);
  return s;
}

bool isPrefixPattern(std::string_view pattern, std::string_view name) {
  return !name.empty() && pattern.size() == name.size() + 2 && pattern.front() == '/' &&
         pattern.back() == '/' && pattern.substr(1, name.size()) == name;
}

}  // namespace

void Router::handle(std::string pattern, HandlerFunc h) {
  for (Route& r : routes_) {
    if (r.pattern == pattern) {
      r.handler = std::move(h);
      return;
    }
  }
  routes_.push_back(Route{std::move(pattern), std::move(h)});
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  const bool connect = r.method == "CONNECT";

  // A CONNECT target that names only a host has no path to route.
  if (connect && r.rawPath.empty()) {
    replyRedirect(w, r, "/", Redirect::Temporary);
    return;
  }

  std::string room;
  const std::string_view escaped = escapedPath(r.rawPath, r.path, room);
  // CONNECT is routed as sent: its target is not a resource path that a
  // browser would follow a cleaning redirect for.
  const std::string path = connect ? std::string(escaped) : cleanPath(escaped);
  const FirstSegment seg = firstSegment(path);

  const Route* prefix = nullptr;
  const Route* root = nullptr;
  for (const Route& rt : routes_) {
    if (rt.pattern == "/") {
      root = &rt;
    } else if (seg.ok && isPrefixPattern(rt.pattern, seg.name)) {
      prefix = &rt;
    }
  }

  // "/browse" names the route's own directory: send the client there rather
  // than to the listing at "/".
  if (prefix && !seg.more) {
    replyRedirect(w, r, prefix->pattern, Redirect::Temporary);
    return;
  }
  if (!connect && path != escaped) {
    replyRedirect(w, r, path, Redirect::Temporary);
    return;
  }

  const Route* chosen = prefix ? prefix : root;
  if (!chosen || !chosen->handler) {
    replyError(w, "404 page not found", 404);
    return;
  }
  chosen->handler(w, r);
}

}  // namespace tw::http
