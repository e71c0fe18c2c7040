// Printing of times by layout: a layout is a sample rendering of the
// reference time (Mon Jan 2 15:04:05 MST 2006), and each recognised token in
// it stands for that part of the time being printed.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "tmpl/time_fields.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

namespace {

// Two routes turn a layout into text, and both split it with nextChunk into pieces of literal text
// followed by one token. appendTime splits and prints in a single pass, while the TimeLayout
// constructor keeps the pieces so that its append methods only have to print. Both routes print a
// token through putChunk, which writes through a raw pointer without checking room, so its callers
// supply a buffer sized from kMaxToken. Calendar fields are worked out once per printed time and
// handed down, so no token derives them again.
const char* const kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The tokens a layout can hold; stdNone means that only literal text is left. TimeLayout stores
// these values as plain ints in its pieces and casts them back when printing.
enum Std {
  stdNone,
  stdLongMonth,
  stdMonth,
  stdNumMonth,
  stdZeroMonth,
  stdLongWeekDay,
  stdWeekDay,
  stdDay,
  stdUnderDay,
  stdZeroDay,
  stdUnderYearDay,
  stdZeroYearDay,
  stdHour,
  stdHour12,
  stdZeroHour12,
  stdMinute,
  stdZeroMinute,
  stdSecond,
  stdZeroSecond,
  stdLongYear,
  stdYear,
  stdPM,
  stdpm,
  stdTZ,
  stdISO8601TZ,
  stdISO8601SecondsTZ,
  stdISO8601ShortTZ,
  stdISO8601ColonTZ,
  stdISO8601ColonSecondsTZ,
  stdNumTZ,
  stdNumSecondsTz,
  stdNumShortTZ,
  stdNumColonTZ,
  stdNumColonSecondsTZ,
  stdFracSecond0,
  stdFracSecond9,
};

bool startsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// The test of i against the size comes first, because the unsigned subtraction after it would wrap
// if i were past the end.
bool hasPrefix(std::string_view s, size_t i, std::string_view p) {
  return i <= s.size() && s.size() - i >= p.size() && std::memcmp(s.data() + i, p.data(), p.size()) == 0;
}

// What nextChunk found: prefixLen bytes of literal text, then a token of stdLen bytes. The two
// fraction fields matter only to the fractional-second tokens.
struct Chunk {
  size_t prefixLen;
  Std std;
  size_t stdLen;  // bytes the token takes (after the prefix)
  int fracDigits = 0;
  char fracSep = '.';
};

// Finds the first layout token in `l`, the way the reference-time layouts are
// read: the longest known token at the earliest position.
Chunk nextChunk(std::string_view l) {
  // A byte that starts no token is passed over and so becomes part of the literal prefix. In
  // "-01-02" the '-' is not the start of "-07", so the result is a prefix of 1 and stdZeroMonth of
  // length 2.
  for (size_t i = 0; i < l.size(); i++) {
    char c = l[i];
    switch (c) {
      case 'J':
        if (hasPrefix(l, i, "Jan")) {
          if (hasPrefix(l, i, "January")) return {i, stdLongMonth, 7};
          // A lower-case letter after the short name means an ordinary word: "Janet" stays
          // literal, while "Jan 2" or "Jan" at the very end is the month.
          if (!startsLower(l.substr(i + 3))) return {i, stdMonth, 3};
        }
        break;
      case 'M':
        if (hasPrefix(l, i, "Mon")) {
          if (hasPrefix(l, i, "Monday")) return {i, stdLongWeekDay, 6};
          if (!startsLower(l.substr(i + 3))) return {i, stdWeekDay, 3};
        }
        if (hasPrefix(l, i, "MST")) return {i, stdTZ, 3};
        break;
      case '0':
        // The digit after the zero picks the table entry: "01" gives index 0, the month, and "06"
        // gives index 5, the two-digit year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static const Std std0x[] = {stdZeroMonth,  stdZeroDay,    stdZeroHour12,
                                      stdZeroMinute, stdZeroSecond, stdYear};
          return {i, std0x[l[i + 1] - '1'], 2};
        }
        if (hasPrefix(l, i, "002")) return {i, stdZeroYearDay, 3};
        break;
      case '1':
        // "15" has to be tried before the bare "1", or the hour would be read as a month followed
        // by a literal 5.
        if (hasPrefix(l, i, "15")) return {i, stdHour, 2};
        return {i, stdNumMonth, 1};
      case '2':
        if (hasPrefix(l, i, "2006")) return {i, stdLongYear, 4};
        return {i, stdDay, 1};
      case '_':
        if (hasPrefix(l, i, "_2")) {
          // "_2006" is a literal underscore and the long year.
          if (hasPrefix(l, i + 1, "2006")) return {i + 1, stdLongYear, 4};
          return {i, stdUnderDay, 2};
        }
        if (hasPrefix(l, i, "__2")) return {i, stdUnderYearDay, 3};
        break;
      case '3': return {i, stdHour12, 1};
      case '4': return {i, stdMinute, 1};
      case '5': return {i, stdSecond, 1};
      case 'P':
        if (hasPrefix(l, i, "PM")) return {i, stdPM, 2};
        break;
      case 'p':
        if (hasPrefix(l, i, "pm")) return {i, stdpm, 2};
        break;
      case '-':
        // Every zone token starts "-07"; date separators stop here.
        if (!hasPrefix(l, i, "-07")) break;
        // Longer forms are tried before their own prefixes. If "-0700" came first, "-070000" would
        // lose its seconds and leave "00" behind as literal text.
        if (hasPrefix(l, i, "-070000")) return {i, stdNumSecondsTz, 7};
        if (hasPrefix(l, i, "-07:00:00")) return {i, stdNumColonSecondsTZ, 9};
        if (hasPrefix(l, i, "-0700")) return {i, stdNumTZ, 5};
        if (hasPrefix(l, i, "-07:00")) return {i, stdNumColonTZ, 6};
        if (hasPrefix(l, i, "-07")) return {i, stdNumShortTZ, 3};
        break;
      case 'Z':
        if (!hasPrefix(l, i, "Z07")) break;
        if (hasPrefix(l, i, "Z070000")) return {i, stdISO8601SecondsTZ, 7};
        if (hasPrefix(l, i, "Z07:00:00")) return {i, stdISO8601ColonSecondsTZ, 9};
        if (hasPrefix(l, i, "Z0700")) return {i, stdISO8601TZ, 5};
        if (hasPrefix(l, i, "Z07:00")) return {i, stdISO8601ColonTZ, 6};
        if (hasPrefix(l, i, "Z07")) return {i, stdISO8601ShortTZ, 3};
        break;
      case '.':
      case ',':
        // A run of zeros prints a fixed number of digits, a run of nines drops trailing zeros.
        // ".000" gives 3 digits and a token length of 4. In ".002" the run is followed by another
        // digit, so the dot stays literal and "002" is then found as the day of the year.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) j++;
          // Only a run that is not followed by more digits is a fraction.
          if (!(j < l.size() && l[j] >= '0' && l[j] <= '9')) {
            Chunk k{i, ch == '0' ? stdFracSecond0 : stdFracSecond9, j - i};
            k.fracDigits = static_cast<int>(j - i - 1);
            k.fracSep = c;
            return k;
          }
        }
        break;
      default: break;
    }
  }
  // No token is left: the whole rest is prefix, and callers stop on stdNone.
  return {l.size(), stdNone, 0};
}

// The most bytes one token prints: a long year of an int64 with its sign,
// or a month's or day's name, or a zone with seconds.
constexpr size_t kMaxToken = 24;

// The general case behind pad. The sign is written first and does not count towards the width, so
// -5 at width 4 becomes "-0005".
char* padLong(char* w, int64_t v, int width, char fill) {
  if (v < 0) {
    *w++ = '-';
    v = -v;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int n = static_cast<int>(r.ptr - buf);
  for (int k = n; k < width; k++) *w++ = fill;
  std::memcpy(w, buf, static_cast<size_t>(n));
  return w + n;
}

// Writes v with at least `width` characters and returns the new end; width 0 means no padding. The
// two fast branches must give the same text as padLong: 7 at width 2 is "07", at width 0 it is
// "7".
[[gnu::always_inline]] inline char* pad(char* w, int64_t v, int width, char fill = '0') {
  if (v >= 0 && v < 100 && width <= 2) {
    // Months, days, hours, minutes and seconds: the common case of dates.
    if (v >= 10) {
      w[0] = static_cast<char>('0' + v / 10);
      w[1] = static_cast<char>('0' + v % 10);
      return w + 2;
    }
    if (width == 2) *w++ = fill;
    *w++ = static_cast<char>('0' + v);
    return w;
  }
  // Exactly four digits, so a width of up to 4 needs no fill. A year such as 987 goes on to
  // padLong and becomes "0987".
  if (v >= 1000 && v < 10000 && width <= 4) {
    // The years of dates.
    for (int k = 3; k >= 0; k--, v /= 10) w[k] = static_cast<char>('0' + v % 10);
    return w + 4;
  }
  return padLong(w, v, width, fill);
}

char* put(char* w, std::string_view s) {
  // Most are a separator or two: not worth a call.
  if (s.size() <= 2) {
    for (char c : s) *w++ = c;
    return w;
  }
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

// Writes at w the part of the time that token k stands for (at most
// kMaxToken bytes) and returns where it ends.
[[gnu::always_inline]] inline char* putChunk(char* w, const Chunk& k, const tw::Time& t, const Civil& c) {
  int offset = t.offset;
  switch (k.std) {
    case stdNone: break;
    // The remainder keeps the sign of the year in C++, so a negative one is turned positive: 2006
    // gives "06" and -5 gives "05".
    case stdYear: return pad(w, c.year % 100 < 0 ? -(c.year % 100) : c.year % 100, 2);
    case stdLongYear: return pad(w, c.year, 4);
    // Months count from 1 and weekdays from 0 (Sunday), hence the -1 here but not for the day
    // names. The short form is the first three letters of the long one.
    case stdMonth: return put(w, std::string_view(kLongMonth[c.month - 1], 3));
    case stdLongMonth: return put(w, kLongMonth[c.month - 1]);
    case stdNumMonth: return pad(w, c.month, 0);
    case stdZeroMonth: return pad(w, c.month, 2);
    case stdWeekDay: return put(w, std::string_view(kLongDay[c.weekday], 3));
    case stdLongWeekDay: return put(w, kLongDay[c.weekday]);
    case stdDay: return pad(w, c.day, 0);
    case stdUnderDay: return pad(w, c.day, 2, ' ');
    case stdZeroDay: return pad(w, c.day, 2);
    case stdUnderYearDay: return pad(w, c.yday, 3, ' ');
    case stdZeroYearDay: return pad(w, c.yday, 3);
    case stdHour: return pad(w, c.hour, 2);
    // The 12-hour clock has no zero: hours 0 and 12 both print 12, and 15 prints 3.
    case stdHour12: return pad(w, c.hour % 12 == 0 ? 12 : c.hour % 12, 0);
    case stdZeroHour12: return pad(w, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
    case stdMinute: return pad(w, c.minute, 0);
    case stdZeroMinute: return pad(w, c.minute, 2);
    case stdSecond: return pad(w, c.second, 0);
    case stdZeroSecond: return pad(w, c.second, 2);
    case stdPM: return put(w, c.hour >= 12 ? "PM" : "AM");
    case stdpm: return put(w, c.hour >= 12 ? "pm" : "am");
    case stdISO8601TZ:
    case stdISO8601SecondsTZ:
    case stdISO8601ShortTZ:
    case stdISO8601ColonTZ:
    case stdISO8601ColonSecondsTZ:
    case stdNumTZ:
    case stdNumSecondsTz:
    case stdNumShortTZ:
    case stdNumColonTZ:
    case stdNumColonSecondsTZ: {
      bool iso = k.std == stdISO8601TZ || k.std == stdISO8601SecondsTZ || k.std == stdISO8601ShortTZ ||
                 k.std == stdISO8601ColonTZ || k.std == stdISO8601ColonSecondsTZ;
      // Only the tokens that begin with Z shorten a zero offset to "Z"; the "-07" family prints
      // "+00" and its longer forms.
      if (iso && offset == 0) {
        *w++ = 'Z';
        break;
      }
      // The offset is in seconds and zone in minutes. For -18000, zone is -300: the sign is
      // written, then 300 / 60 gives "05" and 300 % 60 gives "00", so "-0700" prints "-0500".
      int zone = offset / 60, abs = offset;
      if (zone < 0) {
        *w++ = '-';
        zone = -zone;
        abs = -abs;
      } else {
        *w++ = '+';
      }
      w = pad(w, zone / 60, 2);
      bool colon = k.std == stdISO8601ColonTZ || k.std == stdNumColonTZ ||
                   k.std == stdISO8601ColonSecondsTZ || k.std == stdNumColonSecondsTZ;
      if (colon) *w++ = ':';
      if (k.std != stdNumShortTZ && k.std != stdISO8601ShortTZ) w = pad(w, zone % 60, 2);
      if (k.std == stdISO8601SecondsTZ || k.std == stdNumSecondsTz || k.std == stdNumColonSecondsTZ ||
          k.std == stdISO8601ColonSecondsTZ) {
        if (colon) *w++ = ':';
        w = pad(w, abs % 60, 2);
      }
      break;
    }
    case stdTZ: {
      // Times carry an offset but no zone name: print the offset instead.
      int zone = offset / 60;
      if (zone < 0) {
        *w++ = '-';
        zone = -zone;
      } else {
        *w++ = '+';
      }
      w = pad(w, zone / 60, 2);
      return pad(w, zone % 60, 2);
    }
    case stdFracSecond0:
    case stdFracSecond9: {
      char buf[12];
      // Padding to nine digits puts the tenths first, so the first n characters are the fraction
      // cut, not rounded, to n digits.
      std::snprintf(buf, sizeof buf, "%09d", t.nsec);
      // Nanoseconds offer no more than nine digits, so a longer run in the layout still prints
      // nine.
      int n = k.fracDigits > 9 ? 9 : k.fracDigits;
      // With 120000000 ns, ".999" prints ".12" where ".000" prints ".120". If every kept digit is
      // zero, the separator is left out too.
      if (k.std == stdFracSecond9) {
        while (n > 0 && buf[n - 1] == '0') n--;
        if (n == 0) break;
      }
      *w++ = k.fracSep;
      std::memcpy(w, buf, static_cast<size_t>(n));
      return w + n;
    }
  }
  return w;
}

void appendChunk(std::string& out, const Chunk& k, const tw::Time& t, const Civil& c) {
  char buf[kMaxToken];
  out.append(buf, putChunk(buf, k, t, c));
}

}  // namespace

void appendTime(std::string& out, const tw::Time& t, std::string_view layout) {
  Civil c = t.civil();
  // Ends for every layout, since a found token takes at least one byte and stdNone breaks out.
  while (!layout.empty()) {
    Chunk k = nextChunk(layout);
    out.append(layout.substr(0, k.prefixLen));
    if (k.std == stdNone) break;
    layout.remove_prefix(k.prefixLen + k.stdLen);
    appendChunk(out, k, t, c);
  }
}

// The pieces hold views into text_, not into the parameter, which has been moved from. They stay
// valid because text_ is never changed afterwards and the class cannot be copied.
TimeLayout::TimeLayout(std::string layout) : text_(std::move(layout)) {
  std::string_view l = text_;
  while (!l.empty()) {
    Chunk k = nextChunk(l);
    pieces_.push_back(Piece{l.substr(0, k.prefixLen), static_cast<int>(k.std), k.fracDigits, k.fracSep});
    if (k.std == stdNone) break;
    l.remove_prefix(k.prefixLen + k.stdLen);
  }
  // An upper bound, as all prefixes together fit in the layout's own length. "2006-01-02" has
  // three pieces, giving 10 + 3 * 24 = 82.
  maxSize_ = text_.size() + pieces_.size() * kMaxToken;
}

TimeLayout::~TimeLayout() = default;

void TimeLayout::append(std::string& out, const tw::Time& t) const { append(out, t, t.civil()); }

void TimeLayout::append(std::string& out, const tw::Time& t, const Civil& c) const {
  // A layout of the usual length is written on the stack and appended in
  // one piece.
  char buf[512];
  // putChunk and put do not check for space, so a layout that might overrun the stack buffer is
  // appended piece by piece instead, with the same text as result.
  if (maxSize_ > sizeof buf) {
    for (const Piece& p : pieces_) {
      out.append(p.prefix);
      if (p.token != stdNone)
        appendChunk(out, Chunk{0, static_cast<Std>(p.token), 0, p.fracDigits, p.fracSep}, t, c);
    }
    return;
  }
  char* w = buf;
  for (const Piece& p : pieces_) {
    w = put(w, p.prefix);
    if (p.token != stdNone)
      w = putChunk(w, Chunk{0, static_cast<Std>(p.token), 0, p.fracDigits, p.fracSep}, t, c);
  }
  out.append(buf, w);
}

std::string formatTime(const tw::Time& t, std::string_view layout) {
  std::string s;
  appendTime(s, t, layout);
  return s;
}

}  // namespace tw::tmpl
