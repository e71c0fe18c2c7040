// Reading the entries of a folder through a descriptor open on it.
#pragma once

#include <string>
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

}  // namespace tw
