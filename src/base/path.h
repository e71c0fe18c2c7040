// Lexical path handling with "/" separators; nothing here touches the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Lexical cleaning: runs of "/" become one, "." elements go, each ".." removes
// the element before it (".." at the root is dropped, leading ".." of a
// relative path is kept), a trailing "/" goes; "" gives ".".
std::string cleanSlashPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elems);

// Last element: "" gives "."; trailing "/" removed; only slashes gives "/".
std::string pathBase(std::string_view p);
// All but the last element, cleaned ("." when there is no "/").
std::string pathDir(std::string_view p);

// Extension: from the last "." after the last "/" (dot included), or "".
std::string_view pathExt(std::string_view p);

// Whether p holds two dots in a row anywhere: a plain substring test, true
// also inside a name (a..b) and for dots that arrived percent-encoded. The
// rule of the library listing's folder path and of an image path, which
// are refused with it before anything is opened; the raw and static routes
// test elements instead (fileserve.cpp).
bool containsDotDot(std::string_view p);

// The non-empty elements of p split at "/" (views into p), in order.
std::vector<std::string_view> pathElements(std::string_view p);

}  // namespace tw
