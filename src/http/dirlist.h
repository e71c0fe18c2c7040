// The plain HTML listing of a folder that the file serving sends when the
// folder has no index page.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tw::http {

struct DirListItem {
  std::string name;
  bool isDir = false;  // as the folder reports the item: a link to a folder is not one
};

// The items of the open folder `dirFd` (not "." and ".."), in no set order.
// The descriptor itself is left open and its position untouched.
Result<std::vector<DirListItem>> readDirListItems(int dirFd);

// The listing page for `items`, sorted here by name in byte order.
std::string formatListing(std::vector<DirListItem> items);

// One item's href: the name (and "/" for a folder) percent-encoded as a URL
// path, with "./" in front when a ":" comes before the first "/" (so the
// name cannot be read as a URL scheme).
std::string listingHref(const DirListItem& item);

}  // namespace tw::http
