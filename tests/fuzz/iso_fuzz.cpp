// Opens an in-memory image and walks every directory it can reach, reading
// every file's stream, within fixed bounds: a tree whose directories point
// back at each other must not make the walk itself endless.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "iso/iso9660.h"

namespace {

constexpr int kMaxDepth = 12;
constexpr int kMaxNodes = 4000;
constexpr size_t kMaxStreamBytes = 1 << 20;

struct Walk {
  const tw::iso::Source& src;
  tw::iso::ContinuationBudget budget;
  int nodes = 0;

  void dir(tw::iso::Node& n, int depth) {
    if (depth > kMaxDepth) return;
    auto kids = n.children(src, &budget);
    if (!kids) return;
    // A second listing must give the very same list.
    auto again = n.children(src, &budget);
    if (!again || *again != *kids) __builtin_trap();
    for (tw::iso::Node& k : **kids) {
      if (++nodes > kMaxNodes) return;
      (void)tw::equalFold(k.name(), "readme");
      (void)k.recordingTime().civil();
      if (k.isDir()) {
        if (k.content()) __builtin_trap();
        dir(k, depth + 1);
      } else {
        auto ext = k.content();
        if (!ext) __builtin_trap();
        tw::iso::ExtentStream s(src, *ext);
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
  auto img = tw::iso::Image::open(std::make_unique<tw::iso::MemorySource>(bytes));
  if (!img) return 0;
  auto root = img->root();
  if (!root) return 0;
  Walk w{img->source(), {}};
  w.dir(*root, 0);
  return 0;
}
