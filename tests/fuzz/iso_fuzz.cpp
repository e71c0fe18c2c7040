// Opens an in-memory image and walks every directory it can reach, reading
// every file's stream, within fixed bounds; a directory that comes back on
// its own path is not entered, as lookups do not enter it. Directories are
// listed and their children looked up by name, as the pages do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "iso/iso9660.h"
#include "iso/readahead.h"

namespace {

constexpr int kMaxDepth = 12;
constexpr int kMaxNodes = 4000;
// Each lookup walks the whole directory again: past this many children of
// one directory the rest are listed but not entered.
constexpr size_t kMaxLookups = 64;
constexpr size_t kMaxStreamBytes = 1 << 20;

// A file's bytes read in order, as delivery reads them: never past the
// extent, and fewer at the end of the source.
class ExtentStream {
 public:
  ExtentStream(const tw::iso::Source& src, tw::iso::Node::Extent e) : src_(&src), ext_(e) {}
  tw::Result<size_t> read(char* buf, size_t n) {
    if (pos_ >= ext_.length) return size_t(0);
    n = std::min<uint64_t>(n, ext_.length - pos_);
    auto r = src_->readAt(buf, n, ext_.offset + pos_);
    if (!r) return r.error();
    pos_ += *r;
    return *r;
  }

 private:
  const tw::iso::Source* src_;
  tw::iso::Node::Extent ext_;
  uint64_t pos_ = 0;
};

struct Walk {
  const tw::iso::Source& src;
  tw::iso::ContinuationBudget budget;
  int nodes = 0;

  // Each path down carries its own guard, as a lookup's walk does.
  void dir(const tw::iso::Node& n, int depth, tw::iso::PathGuard path) {
    if (depth > kMaxDepth || !path.enter(n)) return;
    auto count = n.recordCount(src);
    std::vector<std::string> names;
    auto listed = n.forEachListed(src, budget, [&](const tw::iso::Node::Child& c) {
      names.emplace_back(c.name);
      (void)c.recorded.time().civil();
    });
    if (!listed) return;
    if (!count || *count < names.size()) __builtin_trap();
    if (names.size() > kMaxLookups) names.resize(kMaxLookups);
    for (const std::string& name : names) {
      if (++nodes > kMaxNodes) return;
      tw::iso::Node k;
      auto found = n.findChild(
          src, budget, [&](std::string_view c) { return tw::equalFold(c, name); }, k);
      if (!found || !*found) continue;
      (void)k.recordingTime().civil();
      if (k.isDir()) {
        if (k.content()) __builtin_trap();
        dir(k, depth + 1, path);
      } else {
        auto ext = k.content();
        if (!ext) __builtin_trap();
        ExtentStream s(src, *ext);
        char buf[4096];
        size_t total = 0;
        while (total < kMaxStreamBytes) {
          auto r = s.read(buf, sizeof buf);
          if (!r || *r == 0) break;
          total += *r;
        }
        if (total > ext->length) __builtin_trap();
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Through the read-ahead window, as the server reads its images.
  auto img = tw::iso::Image::open(
      std::make_unique<tw::iso::ReadAheadSource>(std::make_unique<tw::iso::MemorySource>(bytes)));
  if (!img) return 0;
  auto root = img->root();
  if (!root) return 0;
  Walk w{img->source(), {}};
  w.dir(*root, 0, {});
  return 0;
}
