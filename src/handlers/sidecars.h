// The description and cover picture that lie beside an image of the library
// page, found with what the folder's listing already knows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/batchread.h"
#include "base/result.h"
#include "handlers/listing_index.h"

namespace tw::handlers {

// The sidecars of one image. Its description lies in the text the lookup
// was given, where many images' descriptions share one buffer.
struct Sidecars {
  size_t descriptionAt = 0;    // where the description's whole content begins in the text
  size_t descriptionSize = 0;  // its size: 0 when it is missing or cannot be read
  std::string_view coverExt;   // the extension of the cover found, or empty

  std::string_view description(std::string_view text) const {
    return text.substr(descriptionAt, descriptionSize);
  }
};

// Looks the sidecars of a folder's images up in the listing `index` of that
// folder, open at dirFd: a sidecar that the listing saw as anything but a
// symbolic link needs no further status query, and one that it did not see
// none at all. Links are followed by real queries, and so are names the
// listing lacks in a folder whose names may match under other spellings.
class SidecarFinder {
 public:
  // exactNames: whether the folder matches names byte for byte; unset, it is
  // asked of the file system at the first name the listing lacks.
  SidecarFinder(int dirFd, const ListingIndex& index, std::optional<bool> exactNames = std::nullopt);

  // The sidecars of the image with this stem, which is not empty, its
  // description read into `text` (appended) unless read ahead there
  // already. A sidecar that is missing or cannot be read is left out; the
  // lookup fails only when one of its opens, reads or queries ran out of
  // resources (outOfResources), as the sidecars are then unknown rather
  // than absent.
  Result<Sidecars> find(std::string_view stem, std::string& text);

  // Reads the descriptions of the images with these stems (not empty) into
  // `text` (appended), in the order find() will then be asked for them with
  // that same text, all at once through `batch` where the listing saw them
  // as plain files; find() takes each from there, and reads as before
  // whatever the batch left undone.
  void readAhead(std::span<const std::string_view> stems, BatchReader& batch, std::string& text);

 private:
  struct Ahead {
    size_t nameAt;  // in aheadNames_
    size_t nameSize;
    bool done = false;
    size_t at = 0;  // where the content is in the text, when done
    size_t size = 0;
  };
  bool absentMeansMissing();
  Result<void> description(const std::string& name, ListingIndex::Status s, std::string& out);

  int dirFd_;
  const ListingIndex& index_;
  std::optional<bool> exactNames_;
  std::string name_;        // the sidecar name at hand, its buffer reused
  std::string aheadNames_;  // the names of ahead_, each followed by a NUL
  std::vector<Ahead> ahead_;
  size_t aheadAt_ = 0;  // the next of ahead_ that find() may meet
};

// The sidecars of an image whose stem is empty: they lie beside its folder,
// at `base` (the folder's whole path) followed by each extension, and are
// looked up there by real queries, the description read into `text`
// (appended). Fails as SidecarFinder::find does.
Result<Sidecars> sidecarsAt(std::string base, std::string& text);

// Reads the file open at fd to its end into out; fails, leaving out alone,
// when a read or query fails (the error keeps its errno) or it is not a
// regular file. sizeHint, the size last
// seen, sizes the buffer so that an unchanged file takes a single read; a
// file that grew or shrank since is still read to its end. Unless `regular`
// says that fstat already found a regular file, a file that turns out
// longer than the hint is checked before reading on, so that a FIFO or a
// device that took the file's place since is never read without end.
Result<void> readToEnd(int fd, size_t sizeHint, bool regular, std::string& out);

}  // namespace tw::handlers
