// Byte ranges of a Range field and the multipart/byteranges framing.
//
// Nothing here keeps the list of ranges: a field is checked once by
// resolveRanges() and walked again by forEachRange() while the reply goes
// out, so a reply's memory does not grow with the number of ranges.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  // "bytes first-last/size"
  std::string contentRange(uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

struct RangePlan {
  enum Kind {
    kWhole,      // no (usable) Range: 200 with the whole file
    kPartial,    // 206 with `count` ranges; `first` is the first of them
    kInvalid,    // 416 "invalid range"
    kNoOverlap,  // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
  };
  Kind kind = kWhole;
  uint64_t count = 0;
  ByteRange first;
};

// Judges a Range field value ("" when the request has none) for a file of
// `size` bytes.
RangePlan resolveRanges(std::string_view field, uint64_t size);

// Calls f with each range that resolveRanges() counted, in request order.
// Only for a field that resolveRanges() found kPartial.
void forEachRange(std::string_view field, uint64_t size, const std::function<bool(const ByteRange&)>& f);

// 60 lower-case hex digits from 30 bytes of the kernel's random source.
Result<std::string> newBoundary();

// The text before a part's bytes: the boundary line (after a CRLF from the
// second part on), Content-Range and Content-Type, and the empty line.
std::string partHeader(std::string_view boundary, bool firstPart, const ByteRange& r,
                       std::string_view contentType, uint64_t size);
// The text after the last part.
std::string multipartTrailer(std::string_view boundary);
// The exact length of the whole multipart body for the ranges of `field`.
uint64_t multipartLength(std::string_view field, uint64_t size, std::string_view boundary,
                         std::string_view contentType);

}  // namespace tw::http
