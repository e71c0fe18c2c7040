#include "iso/susp.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "iso/iso9660.h"

namespace tw::iso {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

const Error kUnexpectedEOF("unexpected EOF");

// Splitting state for one record: its continuation areas share one bound,
// and one unusable area ends the whole splitting.
struct Splitter {
  Splitter(const Source& s, ContinuationBudget& b, SystemUseEntries& out) : src(s), budget(b), res(out) {}

  const Source& src;
  ContinuationBudget& budget;
  SystemUseEntries& res;
  // Where each area followed so far starts: never more than the areas a
  // record may follow, so the list lives here, in place.
  std::array<uint64_t, kMaxContinuationsPerRecord> followed;
  int areas = 0;
  uint64_t bytes = 0;
  bool stopped = false;

  // False when the area yields no entries at all.
  bool split(std::string_view a) {
    const FramedEntries framed(a);
    if (framed.overrun()) return false;
    for (std::string_view e : framed) {
      if (!isContinuation(e)) {
        res.entries.emplace_back(e);
        continue;
      }
      if (!follow(e)) stopped = true;
      if (stopped) return true;
    }
    // Nothing after a too-short entry can be trusted, here or in the areas
    // that led here.
    if (framed.cutShort()) stopped = true;
    return true;
  }

  bool follow(std::string_view e) {
    if (e.size() != 28) return false;
    auto block = bothEndian32(u8(e) + 4);
    auto off = bothEndian32(u8(e) + 12);
    auto len = bothEndian32(u8(e) + 20);
    if (!block || !off || !len) return false;
    if (++areas > kMaxContinuationsPerRecord) return false;
    // Real chains never come back to an area; one that does would only
    // repeat what was split already.
    const uint64_t at = uint64_t(*block) * kSectorSize + *off;
    const auto past = followed.begin() + (areas - 1);
    if (std::find(followed.begin(), past, at) != past) return false;
    *past = at;
    if (*len > kMaxContinuationBytesPerRecord - bytes) return false;
    uint64_t charge = uint64_t(*len) + kContinuationReadCost;
    if (charge > budget.bytes) return false;
    budget.bytes -= charge;
    bytes += *len;
    auto area = std::make_unique_for_overwrite<char[]>(*len);
    if (auto r = readFull(src, area.get(), *len, at); !r) {
      if (outOfResources(r.error().code)) budget.shortage = r.error().code;
      return false;
    }
    const std::string_view view(area.get(), *len);
    res.continuations.push_back(std::move(area));
    return split(view);
  }
};

}  // namespace

void splitSystemUseInto(std::string_view area, const Source& src, ContinuationBudget& budget,
                        SystemUseEntries& out) {
  out.entries.clear();
  out.continuations.clear();
  Splitter sp{src, budget, out};
  if (!sp.split(area)) {
    out.entries.clear();
    out.continuations.clear();
  }
}

SystemUseEntries splitSystemUse(std::string_view area, const Source& src, ContinuationBudget& budget) {
  SystemUseEntries out;
  // Room for the few entries of a usual area at once.
  out.entries.reserve(8);
  splitSystemUseInto(area, src, budget, out);
  return out;
}

Result<SuspContext> examineRootSelf(std::string_view systemUse, const Source& src, ContinuationBudget& budget,
                                    SystemUseEntries& scratch) {
  SuspContext ctx;
  splitSystemUseInto(systemUse, src, budget, scratch);
  const std::vector<std::string_view>& entries = scratch.entries;
  if (entries.empty() || entries[0].substr(0, 2) != "SP") return ctx;
  std::string_view sp = entries[0];
  if (sp.size() < 7) return kUnexpectedEOF.wrap("invalid SP record");
  for (auto [at, want] : {std::pair{4, 0xBE}, std::pair{5, 0xEF}}) {
    unsigned got = u8(sp)[at];
    if (got != unsigned(want)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "invalid control byte, %x != 0x%X", got, want);
      return Error(buf).wrap("invalid SP record");
    }
  }
  ctx.susp = true;
  ctx.skip = u8(sp)[6];
  for (std::string_view e : entries) {
    if (e.substr(0, 2) != "ER") continue;
    if (e.size() < 8) return kUnexpectedEOF.wrap("failed to check for Rock Ridge extension");
    size_t idLen = u8(e)[4], descLen = u8(e)[5], srcLen = u8(e)[6];
    if (8 + idLen + descLen + srcLen > e.size())
      return kUnexpectedEOF.wrap("failed to check for Rock Ridge extension");
    if (e.substr(8, idLen) == "RRIP_1991A" && u8(e)[7] == 1) {
      ctx.rockRidge = true;
      break;
    }
  }
  return ctx;
}

}  // namespace tw::iso
