/*
 * Converts between calendar fields and a count of days or seconds from 1970, in integer
 * arithmetic. fromCivil subtracts the offset to store UTC seconds, and civil adds it back before
 * splitting them.
 */
#include "base/time.h"

#include <ctime>

namespace tw {

// Howard Hinnant's days-from-civil for the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day falls at the very end of one.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The last term keeps the final day of an era in year 399: 145999 / 365, where 146000 would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down, where plain division rounds towards zero: -1 by 86400 gives -1, the day before
// 1970.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Time Time::fromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec,
                     int32_t offset) {
  // Normalise the month first (it changes the year), then let the day count
  // and the clock fields carry through plain arithmetic.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 0 makes m0 -1, which takes one year off and leaves 11, December.
  year += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t secs =
      days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  return Time{secs - offset, nsec, offset};
}

Time Time::local(int64_t unix, int32_t nsec) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm;
  localtime_r(&t, &tm);
  return Time{unix, nsec, static_cast<int32_t>(tm.tm_gmtoff)};
}

Civil Time::civil() const {
  int64_t s = unix + offset;
  int64_t days = floorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  Civil c{};
  unsigned m, d;
  civilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  // Adding 11 keeps the sum positive for days before 1970: day 0 gives 4, day -1 gives 3.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

}  // namespace tw
