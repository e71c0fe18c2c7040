/*
 * Checks the conversion between seconds since the Unix epoch and HTTP date text, in both
 * directions. Formatting writes one fixed form, while parsing takes three and turns anything else
 * into an empty optional. The last test joins the two, so a shift made in only one direction shows
 * up there.
 */
#include "http/httpdate.h"

#include <gtest/gtest.h>

namespace tw::http {
namespace {

constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, Formats) {
  struct Case {
    // Signed 64-bit, because the rows go below zero (-1 is the second before the epoch) and up to
    // 253402300799, far past 32 bits.
    int64_t t;
    const char* want;
  } cases[] = {
      {k1994, "Sun, 06 Nov 1994 08:49:37 GMT"},        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatHttpDate(c.t), c.want) << c.t;
}

TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* in;
    // The epoch itself parses to 0, so failure needs nullopt and cannot share a number with a
    // valid date.
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 16 08:49:37 1994", k1994 + 10 * 86400},
      {"sun, 06 nov 1994 08:49:37 GMT", k1994},  // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},  // weekday not cross-checked
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // 00 is 2000
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      // not dates
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850 needs the long day
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"784111777", std::nullopt},
  };
  // The input is printed in quotes so that a leading or trailing space, which makes a date invalid
  // here, can be seen.
  for (const Case& c : cases) EXPECT_EQ(parseHttpDate(c.in), c.want) << '"' << c.in << '"';
}

TEST(HttpDate, RoundTrips) {
  // 4102444799 is 31 Dec 2099 23:59:59, the last second of a year.
  for (int64_t t : {int64_t{0}, k1994, int64_t{1700000000}, int64_t{4102444799}})
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
}

}  // namespace
}  // namespace tw::http
