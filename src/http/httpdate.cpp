/*
 * Converts Unix seconds to the GMT date text of HTTP headers and back. Parsing tries three layouts
 * in turn, each on its own copy of the cursor, so a layout that fails halfway has consumed nothing
 * the next one needs. The layout that matches to the last byte passes its numbers to one shared
 * range check and conversion. Formatting goes through a one-entry cache where callers use it.
 */
#include "http/httpdate.h"

#include <cstdio>

#include "base/ascii.h"
#include "base/time.h"

namespace tw::http {

namespace {

// Indexed by Civil's weekday when formatting, so the order matters. Parsing only checks that some
// name matches, not that it fits the date.
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step either consumes or fails.
struct Scanner {
  // The unread rest of the caller's text, which must outlive the scanner.
  std::string_view s;

  bool literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Names compare without ASCII case, as clients are not all careful.
  bool name(std::string_view n) {
    if (!asciiStartsWithFold(s, n)) return false;
    s.remove_prefix(n.size());
    return true;
  }
  // Index of the name found at the cursor, or -1 with nothing consumed.
  template <size_t N>
  int oneOf(const char* const (&names)[N]) {
    for (size_t i = 0; i < N; ++i)
      if (name(names[i])) return static_cast<int>(i);
    return -1;
  }
  // Takes exactly n ASCII digits, no sign or padding; on failure both the cursor and out stay as
  // they were.
  bool digits(size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
  }
  // hh:mm:ss
  bool clock(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month0 counts from 0 and must be 0 to 11, as it indexes kDays unchecked. 29 February passes for
// 2000 but not for 1900, which has 28 days here. A leap second (60) is refused.
std::optional<int64_t> assemble(int year, int month0, int day, int h, int m, int s) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[month0] + (month0 == 1 && leap(year) ? 1 : 0);
  if (day < 1 || day > dim || h > 23 || m > 59 || s > 59) return std::nullopt;
  return Time::fromCivil(year, month0 + 1, day, h, m, s, 0, 0).unix;
}

std::optional<int64_t> parseFixdate(Scanner sc) {
  int day, year, h, m, s;
  if (sc.oneOf(kShortDays) < 0 || !sc.literal(", ") || !sc.digits(2, day) || !sc.literal(" "))
    return std::nullopt;
  int mon = sc.oneOf(kMonths);
  if (mon < 0 || !sc.literal(" ") || !sc.digits(4, year) || !sc.literal(" ") || !sc.clock(h, m, s) ||
      !sc.literal(" GMT") || !sc.s.empty())
    return std::nullopt;
  return assemble(year, mon, day, h, m, s);
}

std::optional<int64_t> parseRfc850(Scanner sc) {
  int day, yy, h, m, s;
  if (sc.oneOf(kLongDays) < 0 || !sc.literal(", ") || !sc.digits(2, day) || !sc.literal("-"))
    return std::nullopt;
  int mon = sc.oneOf(kMonths);
  if (mon < 0 || !sc.literal("-") || !sc.digits(2, yy) || !sc.literal(" ") || !sc.clock(h, m, s) ||
      !sc.literal(" GMT") || !sc.s.empty())
    return std::nullopt;
  // Two-digit years: 69..99 are taken as 19xx, the rest as 20xx.
  return assemble(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, h, m, s);
}

std::optional<int64_t> parseAsctime(Scanner sc) {
  int day, year, h, m, s;
  if (sc.oneOf(kShortDays) < 0 || !sc.literal(" ")) return std::nullopt;
  int mon = sc.oneOf(kMonths);
  if (mon < 0 || !sc.literal(" ")) return std::nullopt;
  // A day below 10 is padded with a second space: "Nov  6" takes one digit here, "Nov 16" takes
  // two below.
  if (sc.literal(" ")) {
    if (!sc.digits(1, day)) return std::nullopt;
  } else if (!sc.digits(2, day)) {
    return std::nullopt;
  }
  if (!sc.literal(" ") || !sc.clock(h, m, s) || !sc.literal(" ") || !sc.digits(4, year) || !sc.s.empty())
    return std::nullopt;
  return assemble(year, mon, day, h, m, s);
}

}  // namespace

std::string formatHttpDate(int64_t unixSeconds) {
  Civil c = Time::utc(unixSeconds, 0).civil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kShortDays[c.weekday], c.day,
                kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

const std::string& HttpDateText::of(int64_t unixSeconds) {
  // Second 0 is a valid time and also the initial second_, so formatted_ is what keeps a first
  // of(0) from returning empty text. A later call with another second overwrites the string
  // returned.
  if (!formatted_ || second_ != unixSeconds) {
    text_ = formatHttpDate(unixSeconds);
    second_ = unixSeconds;
    formatted_ = true;
  }
  return text_;
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
  if (auto t = parseFixdate(Scanner{s})) return t;
  if (auto t = parseRfc850(Scanner{s})) return t;
  return parseAsctime(Scanner{s});
}

}  // namespace tw::http
