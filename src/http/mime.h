// The table from file-name extension (dot included) to media type.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tw::http {

// Where the system's media-type files are looked for; tests inject their own.
struct MimeSources {
  std::vector<std::string> globs2;     // the first that opens is read, alone
  std::vector<std::string> mimeTypes;  // read in order only when no globs2 opens
  static MimeSources system();
};

class MimeTable {
 public:
  // The built-in rows extended by the files of `src`.
  static MimeTable load(const MimeSources& src);
  // Exact key first, then the lower-cased key; "" when neither is there.
  std::string lookup(std::string_view ext) const;

 private:
  void enter(std::string_view ext, std::string type);
  std::unordered_map<std::string, std::string> exact_, lower_;
  friend struct MimeTableLoader;
};

// The process table, filled from MimeSources::system() at the first call
// (run-once), then read without locks.
std::string typeByExtension(std::string_view ext);

}  // namespace tw::http
