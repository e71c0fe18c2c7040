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

// Indexed by month minus one; the short names are the first three bytes of these.
const char* const kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The ISO8601 zone kinds print Z at offset zero, where the Num kinds print a plus sign and zeros.
// TimeLayout stores these values as plain ints, since the enum is local to this file.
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
bool hasPrefix(std::string_view s, size_t i, std::string_view p) {
  // The test of i comes first because the unsigned subtraction would wrap round if i lay past the
  // end.
  return i <= s.size() && s.size() - i >= p.size() && std::memcmp(s.data() + i, p.data(), p.size()) == 0;
}

// One step of reading a layout: prefixLen bytes to copy as they are, then stdLen bytes of token.
// The caller drops both before looking for the next one.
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
  for (size_t i = 0; i < l.size(); i++) {
    char c = l[i];
    switch (c) {
      case 'J':
        if (hasPrefix(l, i, "Jan")) {
          // The full name goes first, since the short form turns down a lower-case letter after
          // it: "January" is taken whole, while "Janet" stays literal text.
          if (hasPrefix(l, i, "January")) return {i, stdLongMonth, 7};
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
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static const Std std0x[] = {stdZeroMonth,  stdZeroDay,    stdZeroHour12,
                                      stdZeroMinute, stdZeroSecond, stdYear};
          return {i, std0x[l[i + 1] - '1'], 2};
        }
        if (hasPrefix(l, i, "002")) return {i, stdZeroYearDay, 3};
        break;
      case '1':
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
        // Longer forms are tested before the shorter ones they begin with; with "-0700" first,
        // "-070000" would leave a literal "00" behind.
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
        // In "02.01.2006" the run of zeros after the first dot meets a 1, so the dot stays literal
        // and "01" is read as the month.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) j++;
          // Only a run that is not followed by more digits is a fraction.
          if (!(j < l.size() && l[j] >= '0' && l[j] <= '9')) {
            // The token length counts the separator but fracDigits does not: ".000" gives 4 and 3.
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
  // No token left: the whole rest is literal, and stdNone tells the callers to stop.
  return {l.size(), stdNone, 0};
}

// width is a minimum count of digits, not counting a minus sign, and longer numbers are never cut:
// 7 gives "07" at width 2 and "7" at width 0, and -5 gives "-0005" at width 4.
void pad(std::string& out, int64_t v, int width, char fill = '0') {
  if (v >= 0 && v < 100 && width <= 2) {
    // Months, days, hours, minutes and seconds: the common case of dates.
    char two[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    if (v >= 10)
      out.append(two, 2);
    else if (width == 2)
      out += fill, out += two[1];
    else
      out += two[1];
    return;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int n = static_cast<int>(r.ptr - buf);
  for (int k = n; k < width; k++) out += fill;
  out.append(buf, r.ptr);
}

// Appends the part of the time that token k stands for.
void appendChunk(std::string& out, const Chunk& k, const tw::Time& t, const Civil& c) {
  int offset = t.offset;
  switch (k.std) {
    case stdNone: break;
    // The remainder takes the sign of the year, so it is turned positive: 2006 gives "06" and -44
    // gives "44".
    case stdYear: pad(out, c.year % 100 < 0 ? -(c.year % 100) : c.year % 100, 2); break;
    case stdLongYear: pad(out, c.year, 4); break;
    case stdMonth: out.append(kLongMonth[c.month - 1], 3); break;
    case stdLongMonth: out += kLongMonth[c.month - 1]; break;
    case stdNumMonth: pad(out, c.month, 0); break;
    case stdZeroMonth: pad(out, c.month, 2); break;
    case stdWeekDay: out.append(kLongDay[c.weekday], 3); break;
    case stdLongWeekDay: out += kLongDay[c.weekday]; break;
    case stdDay: pad(out, c.day, 0); break;
    case stdUnderDay: pad(out, c.day, 2, ' '); break;
    case stdZeroDay: pad(out, c.day, 2); break;
    case stdUnderYearDay: pad(out, c.yday, 3, ' '); break;
    case stdZeroYearDay: pad(out, c.yday, 3); break;
    case stdHour: pad(out, c.hour, 2); break;
    case stdHour12: pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0); break;
    case stdZeroHour12: pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
    case stdMinute: pad(out, c.minute, 0); break;
    case stdZeroMinute: pad(out, c.minute, 2); break;
    case stdSecond: pad(out, c.second, 0); break;
    case stdZeroSecond: pad(out, c.second, 2); break;
    case stdPM: out += c.hour >= 12 ? "PM" : "AM"; break;
    case stdpm: out += c.hour >= 12 ? "pm" : "am"; break;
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
      if (iso && offset == 0) {
        out += 'Z';
        break;
      }
      // offset is in seconds and zone in minutes; abs keeps the seconds for the forms that print
      // them. An offset of -18000 gives zone -300, then a minus sign, 300 / 60 = 05 and 300 % 60 =
      // 00: "-0500".
      int zone = offset / 60, abs = offset;
      if (zone < 0) {
        out += '-';
        zone = -zone;
        abs = -abs;
      } else {
        out += '+';
      }
      pad(out, zone / 60, 2);
      bool colon = k.std == stdISO8601ColonTZ || k.std == stdNumColonTZ ||
                   k.std == stdISO8601ColonSecondsTZ || k.std == stdNumColonSecondsTZ;
      if (colon) out += ':';
      // The short forms drop the minutes: 19800 seconds prints as "+05" by "-07" but as "+0530" by
      // "-0700".
      if (k.std != stdNumShortTZ && k.std != stdISO8601ShortTZ) pad(out, zone % 60, 2);
      if (k.std == stdISO8601SecondsTZ || k.std == stdNumSecondsTz || k.std == stdNumColonSecondsTZ ||
          k.std == stdISO8601ColonSecondsTZ) {
        if (colon) out += ':';
        pad(out, abs % 60, 2);
      }
      break;
    }
    case stdTZ: {
      // Times carry an offset but no zone name: print the offset instead.
      int zone = offset / 60;
      if (zone < 0) {
        out += '-';
        zone = -zone;
      } else {
        out += '+';
      }
      pad(out, zone / 60, 2);
      pad(out, zone % 60, 2);
      break;
    }
    case stdFracSecond0:
    case stdFracSecond9: {
      char buf[10];
      // Nine digits and the terminating zero fill buf exactly, given nsec from 0 to 999999999.
      std::snprintf(buf, sizeof buf, "%09d", t.nsec);
      // Longer runs in the layout print nine digits, which also keeps the append inside buf.
      // Digits beyond n are cut, not rounded: 129000000 by ".00" prints ".12".
      int n = k.fracDigits > 9 ? 9 : k.fracDigits;
      if (k.std == stdFracSecond9) {
        while (n > 0 && buf[n - 1] == '0') n--;
        // With no digits left the separator goes too: 120000000 by ".999" prints ".12", and zero
        // prints nothing.
        if (n == 0) break;
      }
      out += k.fracSep;
      out.append(buf, static_cast<size_t>(n));
      break;
    }
  }
}

}  // namespace

// Adds to what out already holds. Each round copies the text before a token, prints the token and
// drops both; a token is at least one byte long, so the loop ends.
void appendTime(std::string& out, const tw::Time& t, std::string_view layout) {
  Civil c = t.civil();
  while (!layout.empty()) {
    Chunk k = nextChunk(layout);
    out.append(layout.substr(0, k.prefixLen));
    if (k.std == stdNone) break;
    layout.remove_prefix(k.prefixLen + k.stdLen);
    appendChunk(out, k, t, c);
  }
}

// Splits the layout by the same steps as appendTime, keeping the pieces rather than printing them.
// "15:04 h" becomes an hour with no prefix, a minute after ":", and a last piece holding " h" with
// no token; a layout ending in a token has no such last piece.
TimeLayout::TimeLayout(std::string layout) : text_(std::move(layout)) {
  // Views text_, not the parameter, which has been moved from. The prefixes point into text_, so
  // it must stay unchanged as long as the object lives.
  std::string_view l = text_;
  while (!l.empty()) {
    Chunk k = nextChunk(l);
    pieces_.push_back(Piece{l.substr(0, k.prefixLen), static_cast<int>(k.std), k.fracDigits, k.fracSep});
    if (k.std == stdNone) break;
    l.remove_prefix(k.prefixLen + k.stdLen);
  }
}

TimeLayout::~TimeLayout() = default;

void TimeLayout::append(std::string& out, const tw::Time& t) const {
  Civil c = t.civil();
  for (const Piece& p : pieces_) {
    out.append(p.prefix);
    if (p.token == stdNone) continue;
    // appendChunk reads neither length, so both are left zero.
    Chunk k{0, static_cast<Std>(p.token), 0, p.fracDigits, p.fracSep};
    appendChunk(out, k, t, c);
  }
}

std::string formatTime(const tw::Time& t, std::string_view layout) {
  std::string s;
  appendTime(s, t, layout);
  return s;
}

}  // namespace tw::tmpl
