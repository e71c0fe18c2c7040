// What the status queries of one folder's listing found for the entries
// whose names a sidecar file can have, looked up by name, so that the
// library page takes a sidecar's presence and kind from the listing instead
// of asking the file system again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/dirread.h"

namespace tw::handlers {

// The extensions of the sidecar files, with their dot: the description, and
// the covers in the order they are looked for.
inline constexpr std::string_view kDescriptionExt = ".txt";
inline constexpr std::string_view kCoverExts[] = {".png", ".jpg", ".jpeg"};

class ListingIndex {
 public:
  enum class Kind : uint8_t {
    Absent,  // not in the listing, or its status query failed
    File,    // a regular file
    Link,    // a symbolic link, its target unknown
    Other,   // a folder, FIFO, device or socket
  };
  struct Status {
    Kind kind = Kind::Absent;
    // The size the query gave, capped near 1 GiB: enough to size a buffer.
    size_t sizeHint = 0;
  };

  // Indexes the names of `entries` that end in a sidecar extension. The
  // entries must stay in place, names unchanged, while the index is used.
  explicit ListingIndex(std::span<const DirName> entries);

  // What the status query (not following links) of entries[i] found. An
  // entry never recorded counts as absent.
  void record(size_t i, const struct stat& st);

  // What the listing holds under exactly this name (bytes compared as they
  // are, letter case included). A name without a sidecar extension reads as
  // absent whether or not the folder holds it.
  Status find(std::string_view name) const;

 private:
  // The first slot to look at for a name.
  size_t slotOf(std::string_view name) const;

  std::span<const DirName> entries_;
  // Per entry: its kind in the top two bits, its capped size below.
  std::vector<uint32_t> status_;
  // Open addressing over the indexed entries: index + 1, 0 for a free slot;
  // a power of two in size, at most half full.
  std::vector<uint32_t> slots_;
  unsigned shift_ = 64;  // 64 less the bits of a slot's place
};

}  // namespace tw::handlers
