// Reading the entries of a folder through a descriptor open on it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw {

struct DirEntry {
  std::string name;
  unsigned char type;  // as the folder reports it (DT_DIR, DT_LNK, ... or DT_UNKNOWN)
};

// The entries of the folder `dirFd` is open on (not "." and ".."), in no set
// order. The descriptor is left open and its position untouched. Any
// failure, also part-way, fails the whole read.
Result<std::vector<DirEntry>> readDirEntries(int dirFd);

// An entry of DirNames: its name lies in the listing's own buffers, and a
// NUL follows it there, so it serves as a C string as it is.
struct DirName {
  std::string_view name;
  unsigned char type;  // as with DirEntry
};

// A folder's entries with their names where the kernel wrote them: a
// listing that only looks names up and queries them copies none.
class DirNames {
 public:
  std::span<const DirName> entries() const { return entries_; }

 private:
  friend Result<DirNames> readDirNames(int dirFd);
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<DirName> entries_;
};

// The entries of the folder `dirFd` is open on (not "." and ".."), in no set
// order, read through dirFd itself from its read position on: for a
// descriptor opened for this listing, which is left at the folder's end
// (names relative to it still resolve as before). Any failure, also
// part-way, fails the whole read.
Result<DirNames> readDirNames(int dirFd);

}  // namespace tw
