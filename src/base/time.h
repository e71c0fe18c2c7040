// A point in time with a fixed offset from UTC and no zone name: what image
// recording times and file modification times are, and what pages format.
#pragma once

#include <cstdint>

namespace tw {

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int weekday;  // 0 = Sunday
  int yday;     // 1..366
};

struct Time {
  int64_t unix = kZeroUnix;  // seconds since 1970-01-01 00:00:00 UTC
  int32_t nsec = 0;          // 0..999999999
  int32_t offset = 0;        // seconds east of UTC

  // The zero time is January 1, year 1, 00:00:00 UTC.
  static constexpr int64_t kZeroUnix = -62135596800;
  bool isZero() const { return unix == kZeroUnix && nsec == 0; }

  // Builds a time from calendar fields in the given offset. Fields out of
  // range are carried like a calendar date: month 0 is December of the year
  // before, day 0 the last day of the month before, second 60 the next minute.
  static Time fromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec,
                        int32_t offset);
  // From a Unix time in the local zone of the process (offset from localtime_r).
  static Time local(int64_t unix, int32_t nsec);
  static Time utc(int64_t unix, int32_t nsec) { return Time{unix, nsec, 0}; }

  // Calendar fields as seen in this time's own offset.
  Civil civil() const;
  Time inUTC() const { return Time{unix, nsec, 0}; }
};

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace tw
