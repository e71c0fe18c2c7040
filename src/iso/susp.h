// System Use Sharing Protocol entries: how a record's system use area is
// framed into entries, how CE entries lead on into continuation areas, and
// the Rock Ridge context an image's root declares (its SP and ER entries).
// What NM and PX entries mean for a record is the record reader's business
// (iso9660.cpp); this unit only hands entries out.
//
//   FramedEntries framed(area);               // one pass over the headers
//   if (!framed.hasContinuation())
//     for (std::string_view e : framed) use(e);
//   else
//     for (std::string_view e : splitSystemUse(area, src, budget).entries) use(e);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::iso {

class Source;

// Continuation areas are bounded so that an image whose CE entries nest
// without end or claim huge areas cannot stall the process or make it
// allocate without bound; a CE entry that leads back to an area already
// followed for the same record ends the splitting at once. Past a bound the
// splitting ends quietly, as for any other unusable continuation area.
inline constexpr int kMaxContinuationsPerRecord = 64;
inline constexpr uint64_t kMaxContinuationBytesPerRecord = uint64_t{64} * 1024;
// Per lookup (all the listings of one walk share it). This bounds the name
// bytes a lookup can gather from continuation areas. Every area is also charged a
// fixed cost, so many tiny areas are bounded as well as a few big ones. Real
// images spend a few hundred bytes per long name.
inline constexpr uint64_t kMaxContinuationBytesPerLookup = uint64_t{64} * 1024 * 1024;
inline constexpr uint64_t kContinuationReadCost = 64;

// Whether Rock Ridge is in force and how many bytes start every system use
// area before its entries. Found on the root's self record, inherited below.
struct SuspContext {
  bool rockRidge = false;
  bool susp = false;  // an SP entry was found: system use areas are examined
  uint8_t skip = 0;
};

// What a lookup spends on continuation areas, shared by the records of all
// the listings it makes.
struct ContinuationBudget {
  uint64_t bytes = kMaxContinuationBytesPerLookup;
  // The errno of a continuation area that could not be read because the
  // process or the system ran out of resources (0: none). The names that
  // area held are unknown, not absent, so the lookup fails once it is set.
  int shortage = 0;
};

// Whether a framed entry (4 bytes at least) is a CE entry; its signature
// is read as one 16-bit word.
inline bool isContinuation(std::string_view entry) {
  const auto* p = reinterpret_cast<const unsigned char*>(entry.data());
  return entry.size() >= 2 && (p[0] | p[1] << 8) == ('C' | 'E' << 8);
}

// How one pass over an area's entries ended: at the area's end (fewer
// than 4 bytes left), at an entry too short for its own 4-byte header (a
// zero length would never advance), at an entry that claims more bytes
// than remain, or because the visitor stopped it.
enum class Framing : uint8_t { kEnd, kCutShort, kOverrun, kStopped };

// The only place that decides where an entry ends. Entries follow each
// other from the area's start, each as long as its byte 2 says, while at
// least 4 bytes remain; each comes whole to take, which answers false to
// stop. An overrun voids the whole area: whoever frames must drop what it
// took from it.
template <class Take>
Framing frameEntries(std::string_view area, Take&& take) {
  const auto* p = reinterpret_cast<const unsigned char*>(area.data());
  const size_t size = area.size();
  size_t i = 0;
  while (size - i >= 4) {
    const size_t len = p[i + 2];
    // One test for both ways an entry can be wrong (the subtraction wraps
    // for a length under 4); an entry short of its header cannot overrun,
    // as 4 bytes remain.
    if (len - 4 > size - i - 4) [[unlikely]]
      return len < 4 ? Framing::kCutShort : Framing::kOverrun;
    if (!take(std::string_view(area.data() + i, len))) return Framing::kStopped;
    i += len;
  }
  return Framing::kEnd;
}

// The entries of one area, framed but not followed. An entry that claims
// more bytes than remain makes the whole area yield nothing; one shorter
// than its header ends the framing there, keeping the entries before it.
class FramedEntries {
 public:
  static constexpr size_t kHeader = 4;

  explicit FramedEntries(std::string_view area) : data_(area.data()) {
    size_t end = 0;
    bool continuation = false;
    const Framing f = frameEntries(area, [&](std::string_view e) {
      continuation |= isContinuation(e);
      end += e.size();
      return true;
    });
    if (f == Framing::kOverrun) {
      overrun_ = true;
      return;  // end_ stays 0
    }
    cutShort_ = f == Framing::kCutShort;
    continuation_ = continuation;
    end_ = end;
  }

  // An entry ran past the area's end: nothing is handed out.
  bool overrun() const { return overrun_; }
  // The framing ended at an entry too short for its header.
  bool cutShort() const { return cutShort_; }
  // Some entry handed out is a CE entry.
  bool hasContinuation() const { return continuation_; }

  class Iterator {
   public:
    explicit Iterator(const char* p) : p_(p) {}
    std::string_view operator*() const { return {p_, len()}; }
    Iterator& operator++() {
      p_ += len();
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    // Framed already: every length here is at least the header and in reach.
    size_t len() const { return static_cast<unsigned char>(p_[2]); }
    const char* p_;
  };
  Iterator begin() const { return Iterator(data_); }
  Iterator end() const { return Iterator(data_ + end_); }

 private:
  const char* data_;
  size_t end_ = 0;
  bool overrun_ = false;
  bool cutShort_ = false;
  bool continuation_ = false;
};

// The entries of one record's system use area, continuation areas followed.
// Each entry comes whole, header included; entries of the record's own area
// point into that area, the others into the continuation areas kept here.
struct SystemUseEntries {
  std::vector<std::string_view> entries;
  std::vector<std::unique_ptr<char[]>> continuations;
};

// Splits a system use area into entries, following CE entries into their
// continuation areas (read from src), whose entries take the CE entry's
// place. Never fails: an area framed as yielding nothing yields nothing; a
// CE entry that is malformed, or whose area cannot be read or framed, or
// that comes back to one of the chain's own areas, ends the splitting with
// the entries before it kept; an area whose read ran out of resources ends
// it too and is noted in budget.shortage. area must outlive the result.
SystemUseEntries splitSystemUse(std::string_view area, const Source& src, ContinuationBudget& budget);
// The same into a caller's entries, whose room is used again.
void splitSystemUseInto(std::string_view area, const Source& src, ContinuationBudget& budget,
                        SystemUseEntries& out);

// The Rock Ridge context declared by the system use area of the root's
// self record: none without an SP entry first. Fails with "invalid SP
// record: ..." or "failed to check for Rock Ridge extension: ...". The
// entries are split into scratch, whose room is used again.
tw::Result<SuspContext> examineRootSelf(std::string_view systemUse, const Source& src,
                                        ContinuationBudget& budget, SystemUseEntries& scratch);

}  // namespace tw::iso
