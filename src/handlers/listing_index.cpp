#include "handlers/listing_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace tw::handlers {

namespace {

constexpr unsigned kKindShift = 30;
constexpr uint32_t kSizeMask = (uint32_t{1} << kKindShift) - 1;

// The last letter of the sidecar extensions: most names of a folder end in
// neither, which one look tells.
constexpr char kDescriptionLast = kDescriptionExt.back();
constexpr char kCoverLast = kCoverExts[0].back();
static_assert(std::all_of(std::begin(kCoverExts), std::end(kCoverExts),
                          [](std::string_view e) { return e.back() == kCoverLast; }));

char lastOf(std::string_view name) { return name.empty() ? '\0' : name.back(); }

bool hasSidecarExt(std::string_view name) {
  char last = lastOf(name);
  if (last == kDescriptionLast) return name.ends_with(kDescriptionExt);
  if (last != kCoverLast) return false;
  for (std::string_view ext : kCoverExts) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// Sidecar names of one folder mostly differ in a few bytes of a long common
// form ("Disc 012 collection.txt"), so every byte must reach the slot: words
// are mixed in by multiplication and the slot taken from the top bits, which
// depend on all of them. The last word of a long name overlaps the one
// before rather than being read byte by byte.
constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;

uint64_t hashName(std::string_view name) {
  const size_t n = name.size();
  uint64_t h = (n + 1) * kMix;
  auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, name.data() + at, 8);
    return w;
  };
  if (n < 8) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; i++) w = w << 8 | static_cast<unsigned char>(name[i]);
    h = (h ^ w) * kMix;
  } else {
    for (size_t at = 0; at + 8 < n; at += 8) h = (h ^ word(at)) * kMix;
    h = (h ^ word(n - 8)) * kMix;
  }
  return h ^ (h >> 29);
}

}  // namespace

ListingIndex::ListingIndex(std::span<const DirName> entries) : entries_(entries), status_(entries.size(), 0) {
  // Sized for the names that end in a sidecar extension's last letter, at
  // least as many as those indexed, so the table's size takes one look at
  // each name.
  size_t maybe = 0;
  for (const DirName& e : entries) {
    char last = lastOf(e.name);
    maybe += last == kDescriptionLast || last == kCoverLast ? 1 : 0;
  }
  if (maybe == 0) return;
  size_t size = 8;
  while (size < 2 * maybe) size *= 2;
  slots_.assign(size, 0);
  shift_ = static_cast<unsigned>(std::countl_zero(size - 1));
  size_t mask = size - 1;
  for (size_t i = 0; i < entries.size(); i++) {
    if (!hasSidecarExt(entries[i].name)) continue;
    // A folder holds each name once, so no probe meets the same name again.
    size_t at = slotOf(entries[i].name);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

size_t ListingIndex::slotOf(std::string_view name) const {
  return static_cast<size_t>((hashName(name) * kMix) >> shift_);
}

void ListingIndex::record(size_t i, const struct stat& st) {
  Kind kind = S_ISREG(st.st_mode) ? Kind::File : S_ISLNK(st.st_mode) ? Kind::Link : Kind::Other;
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  status_[i] =
      static_cast<uint32_t>(kind) << kKindShift | static_cast<uint32_t>(std::min<uint64_t>(size, kSizeMask));
}

ListingIndex::Status ListingIndex::find(std::string_view name) const {
  if (slots_.empty()) return {};
  size_t mask = slots_.size() - 1;
  for (size_t at = slotOf(name); slots_[at] != 0; at = (at + 1) & mask) {
    size_t i = slots_[at] - 1;
    if (entries_[i].name != name) continue;
    uint32_t s = status_[i];
    return Status{static_cast<Kind>(s >> kKindShift), s & kSizeMask};
  }
  return {};
}

}  // namespace tw::handlers
