// The table from file-name extension (dot included) to media type.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::http {

// Where the system's media-type files are looked for; tests inject their own.
struct MimeSources {
  std::vector<std::string> globs2;     // the first that opens is read, alone
  std::vector<std::string> mimeTypes;  // read in order only when no globs2 opens
  static MimeSources system();
};

class MimeTable {
 public:
  // The built-in rows extended by the files of `src`. Fails when opening or
  // reading one of them ran out of resources (outOfResources), since the
  // table would then lack the rows of a file that is there.
  static Result<MimeTable> load(const MimeSources& src);
  // Exact key first, then the lower-cased key; "" when neither is there.
  std::string lookup(std::string_view ext) const;

 private:
  void enter(std::string_view ext, std::string type);
  std::unordered_map<std::string, std::string> exact_, lower_;
  friend struct MimeTableLoader;
};

// A table filled at the first call of table() that succeeds: callers that
// come while it is being filled wait for that fill, and once it is done
// table() only reads it, without a lock. A fill that runs out of resources
// is not kept: that call fails, and the next one fills afresh.
class MimeCache {
 public:
  explicit MimeCache(MimeSources src) : src_(std::move(src)) {}
  Result<const MimeTable*> table();

 private:
  MimeSources src_;
  std::atomic<const MimeTable*> ready_{nullptr};
  std::mutex fill_;
  std::optional<MimeTable> table_;
};

// The process table, a MimeCache over MimeSources::system(). The server
// fills it before it serves, while descriptors are plenty.
Result<const MimeTable*> processMediaTypes();

// A lookup in the process table; fails only when the table cannot be filled.
Result<std::string> typeByExtension(std::string_view ext);

}  // namespace tw::http
