/*
 * Paths are handled as plain text split at "/". cleanSlashPath does the normalising with a stack
 * of elements, and joinPath and pathDir hand it their results. alreadyClean is a shortcut that may
 * say no to a clean path such as "../a", which costs time but gives the same text.
 */
#include "base/path.h"

#include <vector>

namespace tw {

namespace {

// Whether cleaning would give p back unchanged: no empty, "." or ".."
// element and no trailing slash. Most request paths are like that.
bool alreadyClean(std::string_view p) {
  if (p == "/") return true;
  // Skips the root slash, which would otherwise show up as an empty first element.
  size_t i = !p.empty() && p[0] == '/' ? 1 : 0;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view e = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (e.empty() || e == "." || e == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  if (alreadyClean(p)) return std::string(p);
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Entries beyond the first dotdots are real names and can be removed. "../a/../.." keeps
      // "..", adds and removes "a", then keeps a second "..", giving "../..".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path can cancel out entirely, as "a/.." does; a rooted one still has its "/".
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string s;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    // An element "/" followed by "a" makes "//a" here, which the cleaning below turns into "/a".
    if (any) s += '/';
    s += e;
    any = true;
  }
  if (!any) return "";
  // Usually the joined path is clean as it stands: no second copy then.
  if (alreadyClean(s)) return s;
  return cleanSlashPath(s);
}

std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p.remove_prefix(k + 1);
  return std::string(p);
}

std::string pathDir(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/"; without it the empty text would clean to
  // ".".
  return cleanSlashPath(p.substr(0, k + 1));
}

std::string_view pathExt(std::string_view p) {
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == '/') break;
    // The last dot wins, so "a.tar.gz" gives ".gz", and ".profile" is all extension. The result
    // points into p.
    if (p[i] == '.') return p.substr(i);
  }
  return {};
}

bool containsDotDot(std::string_view p) { return p.find("..") != std::string_view::npos; }

std::vector<std::string_view> pathElements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    // Empty elements go, but "." and ".." are kept for the caller to judge.
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace tw
