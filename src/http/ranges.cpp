/*
 * Turns a Range field value into a verdict and a run of ranges, and builds the text that frames
 * them in a multipart reply. Both resolveRanges() and forEachRange() go through walk(), which cuts
 * the field at commas and has parseMember() judge each piece against the file size, so the two see
 * the same ranges in the same order. multipartLength() repeats that walk with partHeader() and
 * multipartTrailer(), so its sum fits the body only if the sender uses the same field, size,
 * boundary and content type.
 */
#include "http/ranges.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>

#include "base/ascii.h"
#include "base/hex.h"

namespace tw::http {

namespace {

constexpr std::string_view kPrefix = "bytes=";

std::string_view trim(std::string_view s) { return tw::trim(s, kHttpSpace); }

// Plain decimal digits that fit a signed 64-bit value.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap: with v at 922337203685477580 a 7 still fits and
    // gives INT64_MAX, while an 8 is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

enum class Member { kRange, kNoOverlap, kMalformed };

// out is written only for kRange, and its length is then at least 1. With size 1000, "-200" gives
// start 800 and length 200, and "900-1200" is clipped to start 900 and length 100.
Member parseMember(std::string_view m, uint64_t size, ByteRange& out) {
  size_t dash = m.find('-');
  if (dash == std::string_view::npos) return Member::kMalformed;
  std::string_view a = trim(m.substr(0, dash));
  std::string_view b = trim(m.substr(dash + 1));
  if (a.empty()) {
    // A suffix: the last N bytes.
    auto n = number(b);
    if (!n) return Member::kMalformed;
    uint64_t len = *n > size ? size : *n;
    // Reached by "-0", and by a well-formed suffix when the file is empty.
    if (len == 0) return Member::kNoOverlap;
    out = ByteRange{size - len, len};
    return Member::kRange;
  }
  auto start = number(a);
  if (!start) return Member::kMalformed;
  uint64_t last = 0;
  if (!b.empty()) {
    auto end = number(b);
    // The order of the two numbers is judged before the size, so "9-5" is malformed even for a
    // file of 3 bytes.
    if (!end || *end < *start) return Member::kMalformed;
    last = *end;
  }
  if (*start >= size) return Member::kNoOverlap;
  if (b.empty() || last >= size) last = size - 1;
  out = ByteRange{*start, last - *start + 1};
  return Member::kRange;
}

// Walks the members after "bytes="; f gets each overlapping range and may
// stop the walk. Gives kMalformed at the first bad member.
template <class F>
std::optional<Member> walk(std::string_view spec, uint64_t size, bool* sawNoOverlap, F&& f) {
  while (true) {
    size_t comma = spec.find(',');
    std::string_view m = trim(spec.substr(0, comma));
    // Empty members are skipped, so "0-1,,4-5" holds two ranges and a bare "bytes=" holds none.
    if (!m.empty()) {
      ByteRange r;
      switch (parseMember(m, size, r)) {
        case Member::kMalformed: return Member::kMalformed;
        case Member::kNoOverlap: *sawNoOverlap = true; break;
        case Member::kRange:
          // A stop asked for by f looks the same to the caller as reaching the end.
          if (!f(r)) return std::nullopt;
          break;
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    spec.remove_prefix(comma + 1);
  }
}

}  // namespace

// Needs a length of at least 1: start 0 and length 500 of size 1000 give "bytes 0-499/1000".
std::string ByteRange::contentRange(uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

RangePlan resolveRanges(std::string_view field, uint64_t size) {
  RangePlan plan;
  if (field.empty()) return plan;
  if (!field.starts_with(kPrefix)) {
    plan.kind = RangePlan::kInvalid;
    return plan;
  }
  bool noOverlap = false;
  uint64_t total = 0;
  bool tooLong = false;
  auto bad = walk(field.substr(kPrefix.size()), size, &noOverlap, [&](const ByteRange& r) {
    if (plan.count == 0) plan.first = r;
    ++plan.count;
    // Lengths never exceed size, so this cannot wrap before it trips.
    total += r.length;
    if (total > size) tooLong = true;
    return true;
  });
  if (bad) {
    // The bad member may follow good ones already counted, so the whole plan is replaced.
    plan = RangePlan{RangePlan::kInvalid, 0, {}};
  } else if (plan.count == 0) {
    // An empty file has nothing to overlap; clients that always send a
    // Range get the (empty) file rather than an error.
    plan.kind = noOverlap && size > 0 ? RangePlan::kNoOverlap : RangePlan::kWhole;
  } else if (tooLong) {
    // More bytes asked for than the file holds: overlapping or repeated
    // ranges, which we refuse to amplify.
    plan = RangePlan{};
  } else {
    plan.kind = RangePlan::kPartial;
  }
  return plan;
}

void forEachRange(std::string_view field, uint64_t size, const std::function<bool(const ByteRange&)>& f) {
  if (!field.starts_with(kPrefix)) return;
  bool noOverlap = false;
  (void)walk(field.substr(kPrefix.size()), size, &noOverlap, f);
}

Result<std::string> newBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  // getrandom may give fewer bytes than asked for or be interrupted by a signal, so this goes on
  // until raw is full.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Building the message could change errno, so it is saved first.
      const int err = errno;
      return Error("getrandom: " + errnoText(err), err);
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(60);
  for (unsigned char c : raw) {
    out += kHexLower[c >> 4];
    out += kHexLower[c & 15];
  }
  return out;
}

std::string partHeader(std::string_view boundary, bool firstPart, const ByteRange& r,
                       std::string_view contentType, uint64_t size) {
  std::string s;
  // This line break belongs to the boundary, not to the bytes of the part before it.
  if (!firstPart) s += "\r\n";
  s += "--";
  s += boundary;
  s += "\r\nContent-Range: ";
  s += r.contentRange(size);
  s += "\r\nContent-Type: ";
  s += contentType;
  s += "\r\n\r\n";
  return s;
}

std::string multipartTrailer(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

uint64_t multipartLength(std::string_view field, uint64_t size, std::string_view boundary,
                         std::string_view contentType) {
  uint64_t total = 0;
  bool first = true;
  forEachRange(field, size, [&](const ByteRange& r) {
    total += partHeader(boundary, first, r, contentType, size).size() + r.length;
    first = false;
    return true;
  });
  return total + multipartTrailer(boundary).size();
}

}  // namespace tw::http
