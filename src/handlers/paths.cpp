// Splitting a "/browse/" or "/file/" request path into the image's library
// path and the path inside the image.
#include "base/ascii.h"
#include "base/escape.h"
#include "base/path.h"
#include "handlers/handlers.h"

namespace tw::handlers {

namespace {

// First ".iso" in any ASCII letter case. Bytes are compared one by one, so
// the position is one in `s` itself: no case mapping that could change the
// length of what comes before it.
size_t findISOSuffix(std::string_view s) {
  static constexpr std::string_view kISO = ".iso";
  if (s.size() < kISO.size()) return std::string_view::npos;
  for (size_t i = 0; i + kISO.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < kISO.size() && asciiLower(s[i + k]) == kISO[k]) ++k;
    if (k == kISO.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

ParsedPath parsePath(std::string_view requestPath, std::string_view prefix) {
  std::string_view rest = requestPath;
  if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());

  // Pages link with names encoded twice, so that a "%" or "/" inside a name
  // survives the server's own decoding. A broken escape yields nothing at
  // all rather than a guess at what was meant.
  std::string decoded;
  if (!percentDecode(rest, decoded)) decoded.clear();

  ParsedPath p;
  size_t at = findISOSuffix(decoded);
  if (at == std::string::npos) {
    p.isoPath = std::move(decoded);
  } else {
    size_t end = at + 4;
    p.isoPath = decoded.substr(0, end);
    // The in-image path is what is left of the decoded one, without a copy.
    if (end < decoded.size() && decoded[end] == '/') ++end;
    decoded.erase(0, end);
    p.internalPath = std::move(decoded);
  }
  // The image path becomes a file-system path; the in-image path cannot
  // climb out of the image, so only the former is guarded.
  p.ok = !containsDotDot(p.isoPath);
  return p;
}

}  // namespace tw::handlers
