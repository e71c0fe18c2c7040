// Printing of numbers and times, and printf over Values.
#include "tmpl/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/quote.h"
#include "base/unicode.h"

namespace tw::tmpl {

void appendInt(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

namespace {

// Shortest round-trip digits of |d| and the decimal exponent of the first
// digit: 1234.5 gives "12345" and 3.
void shortestDigits(double d, std::string& digits, int& exp) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
}

void appendExp(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  appendInt(out, a);
}

bool appendSpecial(std::string& out, double d, bool plus) {
  if (std::isnan(d)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return true;
  }
  (void)plus;
  return false;
}

// %g with the shortest digits; `e` is 'e' or 'E'.
void appendShortestG(std::string& out, double d, char e) {
  if (appendSpecial(out, d, false)) return;
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += '0';
    return;
  }
  std::string digits;
  int exp;
  shortestDigits(d, digits, exp);
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    appendExp(out, exp, e);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

}  // namespace

void appendFloatG(std::string& out, double d) { appendShortestG(out, d, 'e'); }

// ---- time ---------------------------------------------------------------------

namespace {

const char* const kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

enum Std {
  stdNone, stdLongMonth, stdMonth, stdNumMonth, stdZeroMonth, stdLongWeekDay, stdWeekDay, stdDay, stdUnderDay,
  stdZeroDay, stdUnderYearDay, stdZeroYearDay, stdHour, stdHour12, stdZeroHour12, stdMinute, stdZeroMinute,
  stdSecond, stdZeroSecond, stdLongYear, stdYear, stdPM, stdpm, stdTZ, stdISO8601TZ, stdISO8601SecondsTZ,
  stdISO8601ShortTZ, stdISO8601ColonTZ, stdISO8601ColonSecondsTZ, stdNumTZ, stdNumSecondsTz, stdNumShortTZ,
  stdNumColonTZ, stdNumColonSecondsTZ, stdFracSecond0, stdFracSecond9,
};

bool startsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool hasPrefix(std::string_view s, size_t i, std::string_view p) {
  return i <= s.size() && s.size() - i >= p.size() && std::memcmp(s.data() + i, p.data(), p.size()) == 0;
}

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
          static const Std std0x[] = {stdZeroMonth, stdZeroDay, stdZeroHour12, stdZeroMinute, stdZeroSecond, stdYear};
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
  return {l.size(), stdNone, 0};
}

void pad(std::string& out, int64_t v, int width, char fill = '0') {
  if (v >= 0 && v < 100 && width <= 2) {
    // Months, days, hours, minutes and seconds: the common case of dates.
    char two[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    if (v >= 10) out.append(two, 2);
    else if (width == 2) out += fill, out += two[1];
    else out += two[1];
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

}  // namespace

void appendTime(std::string& out, const tw::Time& t, std::string_view layout) {
  Civil c = t.civil();
  int offset = t.offset;
  while (!layout.empty()) {
    Chunk k = nextChunk(layout);
    out.append(layout.substr(0, k.prefixLen));
    if (k.std == stdNone) break;
    layout.remove_prefix(k.prefixLen + k.stdLen);
    switch (k.std) {
      case stdNone: break;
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
      case stdISO8601TZ: case stdISO8601SecondsTZ: case stdISO8601ShortTZ: case stdISO8601ColonTZ:
      case stdISO8601ColonSecondsTZ: case stdNumTZ: case stdNumSecondsTz: case stdNumShortTZ:
      case stdNumColonTZ: case stdNumColonSecondsTZ: {
        bool iso = k.std == stdISO8601TZ || k.std == stdISO8601SecondsTZ || k.std == stdISO8601ShortTZ ||
                   k.std == stdISO8601ColonTZ || k.std == stdISO8601ColonSecondsTZ;
        if (iso && offset == 0) {
          out += 'Z';
          break;
        }
        int zone = offset / 60, abs = offset;
        if (zone < 0) {
          out += '-';
          zone = -zone;
          abs = -abs;
        } else {
          out += '+';
        }
        pad(out, zone / 60, 2);
        bool colon = k.std == stdISO8601ColonTZ || k.std == stdNumColonTZ || k.std == stdISO8601ColonSecondsTZ ||
                     k.std == stdNumColonSecondsTZ;
        if (colon) out += ':';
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
        std::snprintf(buf, sizeof buf, "%09d", t.nsec);
        int n = k.fracDigits > 9 ? 9 : k.fracDigits;
        if (k.std == stdFracSecond9) {
          while (n > 0 && buf[n - 1] == '0') n--;
          if (n == 0) break;
        }
        out += k.fracSep;
        out.append(buf, static_cast<size_t>(n));
        break;
      }
    }
  }
}

std::string formatTime(const tw::Time& t, std::string_view layout) {
  std::string s;
  appendTime(s, t, layout);
  return s;
}

// ---- printf -------------------------------------------------------------------

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plusV = false;  // %+v: field names in records, no forced signs
  int width = -1, prec = -1;
  char verb = 'v';
};

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// Pads `body` to the width; zero padding goes after a sign or 0x prefix.
void padded(std::string& out, const Spec& sp, std::string_view body, bool numeric) {
  size_t n = runeCount(body);
  size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (n >= w) {
    out += body;
    return;
  }
  size_t fill = w - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    size_t signLen = 0;
    if (numeric) {
      if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) signLen = 1;
      if (body.substr(signLen, 2) == "0x" || body.substr(signLen, 2) == "0X") signLen += 2;
    }
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void badVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.isNil()) {
    out += "<nil>";
  } else {
    out += kindName(v.kind());
    out += '=';
    appendText(out, v);
  }
  out += ')';
}

void fmtInteger(std::string& out, const Spec& sp, int64_t i) {
  std::string body;
  bool neg = i < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  int base = 10;
  const char* digitsSet = "0123456789abcdefghijklmnopqrstuvwxyz";
  switch (sp.verb) {
    case 'b': base = 2; break;
    case 'o': case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; digitsSet = "0123456789ABCDEF"; break;
    default: break;
  }
  char buf[70];
  int n = 0;
  do {
    buf[n++] = digitsSet[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u);
  std::string digits;
  for (int k = n - 1; k >= 0; k--) digits += buf[k];
  // An explicit precision is a minimum digit count; precision 0 prints 0 as nothing.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && i == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  if (neg) body += '-';
  else if (sp.plus) body += '+';
  else if (sp.space) body += ' ';
  if (sp.verb == 'O') body += "0o";
  if (sp.sharp) {
    if (sp.verb == 'x') body += "0x";
    if (sp.verb == 'X') body += "0X";
    if (sp.verb == 'b') body += "0b";
    if (sp.verb == 'o' && (digits.empty() || digits[0] != '0')) body += '0';
  }
  body += digits;
  Spec s2 = sp;
  if (sp.prec >= 0) s2.zero = false;
  padded(out, s2, body, true);
}

void fmtFloat(std::string& out, const Spec& sp, double d) {
  std::string body;
  if (std::isnan(d) || std::isinf(d)) {
    if (std::isnan(d)) body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    else if (d > 0) body = sp.plus ? "+Inf" : sp.space ? " Inf" : "+Inf";
    else body = "-Inf";
    // Infinities and NaN are never zero padded.
    Spec s2 = sp;
    s2.zero = false;
    padded(out, s2, body, false);
    return;
  }
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    appendShortestG(body, d, verb == 'G' ? 'E' : 'e');
  } else {
    char fmt[16];
    char v = verb == 'F' ? 'f' : verb;
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.sharp ? "#" : "", sp.prec < 0 ? 6 : sp.prec, v);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, d);
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof buf)) {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), fmt, d);
      body.assign(big.data(), static_cast<size_t>(n));
    } else {
      body.assign(buf, static_cast<size_t>(n));
    }
  }
  if (body[0] != '-') {
    if (sp.plus) body.insert(body.begin(), '+');
    else if (sp.space) body.insert(body.begin(), ' ');
  }
  padded(out, sp, body, true);
}

void quoteRune(std::string& out, int64_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  std::string ch;
  appendRune(ch, static_cast<char32_t>(r));
  std::string q = quote(ch);
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  out += '\'';
  out += inner;
  out += '\'';
}

void fmtValue(std::string& out, const Spec& sp, const Value& v);

void fmtString(std::string& out, const Spec& sp, std::string_view s) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.prec >= 0) {
        // Precision cuts the text to that many characters.
        size_t i = 0, n = 0;
        while (i < s.size() && n < static_cast<size_t>(sp.prec)) {
          decodeRune(s, i);
          n++;
        }
        s = s.substr(0, i);
      }
      padded(out, sp, s, false);
      return;
    }
    case 'q': padded(out, sp, quote(s), false); return;
    case 'x':
    case 'X': {
      const char* hex = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      size_t n = s.size();
      if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
      std::string body;
      for (size_t i = 0; i < n; i++) {
        if (sp.space && i) body += ' ';
        if (sp.sharp && (i == 0 || sp.space)) body += sp.verb == 'x' ? "0x" : "0X";
        unsigned char c = static_cast<unsigned char>(s[i]);
        body += hex[c >> 4];
        body += hex[c & 15];
      }
      padded(out, sp, body, false);
      return;
    }
    default: badVerb(out, sp.verb, Value(s)); return;
  }
}

void fmtValue(std::string& out, const Spec& sp, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      if (sp.verb == 'v') padded(out, sp, "<nil>", false);
      else badVerb(out, sp.verb, v);
      return;
    case Kind::Bool:
      if (sp.verb == 'v' || sp.verb == 't') padded(out, sp, v.asBool() ? "true" : "false", false);
      else badVerb(out, sp.verb, v);
      return;
    case Kind::Int:
      switch (sp.verb) {
        case 'v': case 'd': case 'b': case 'o': case 'O': case 'x': case 'X':
          fmtInteger(out, sp, v.asInt());
          return;
        case 'c': {
          std::string ch;
          int64_t r = v.asInt();
          appendRune(ch, r < 0 || r > 0x10FFFF ? kReplacementChar : static_cast<char32_t>(r));
          padded(out, sp, ch, false);
          return;
        }
        case 'q': {
          std::string q;
          quoteRune(q, v.asInt());
          padded(out, sp, q, false);
          return;
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(v.asInt()));
          padded(out, sp, buf, false);
          return;
        }
        default: badVerb(out, sp.verb, v); return;
      }
    case Kind::Double:
      switch (sp.verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          fmtFloat(out, sp, v.asDouble());
          return;
        default: badVerb(out, sp.verb, v); return;
      }
    case Kind::String: fmtString(out, sp, v.asString()); return;
    case Kind::Time:
      // Times print through their text form, like any value with a String method.
      if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
        Spec s2 = sp;
        if (s2.verb == 'v') s2.verb = 's';
        fmtString(out, s2, toText(v));
      } else {
        badVerb(out, sp.verb, v);
      }
      return;
    case Kind::List:
    case Kind::Map:
    case Kind::Record: {
      // Containers apply the verb to each element; the width applies per element too.
      if (v.kind() == Kind::List) {
        out += '[';
        bool first = true;
        v.forEachItem([&](const Value& e) {
          if (!first) out += ' ';
          first = false;
          fmtValue(out, sp, e);
        });
        out += ']';
      } else if (v.kind() == Kind::Map) {
        out += "map[";
        bool first = true;
        for (const auto& e : v.entries()) {
          if (!first) out += ' ';
          first = false;
          fmtString(out, sp, e.first);
          out += ':';
          fmtValue(out, sp, e.second);
        }
        out += ']';
      } else {
        out += '{';
        bool first = true;
        for (const auto& e : v.fields()) {
          if (!first) out += ' ';
          first = false;
          if (sp.plusV) {
            out += e.first;
            out += ':';
          }
          fmtValue(out, sp, e.second);
        }
        out += '}';
      }
      return;
    }
  }
}

}  // namespace

std::string sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == Kind::Int) {
          int64_t n = args[argi++].asInt();
          if (n > 1000000 || n < -1000000) {
            out += "%!(BADWIDTH)";
            return;
          }
          dst = static_cast<int>(n);
          if (dst < 0 && &dst == &sp.width) {
            sp.minus = true;
            sp.zero = false;
            dst = -dst;
          } else if (dst < 0) {
            dst = -1;
          }
        } else {
          if (argi < args.size()) argi++;
          out += &dst == &sp.width ? "%!(BADWIDTH)" : "%!(BADPREC)";
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        int64_t n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          if (n <= 1000000) n = n * 10 + (f[i] - '0');
          i++;
        }
        // A width beyond any sensible page would only exhaust memory.
        if (n > 1000000) out += &dst == &sp.width ? "%!(BADWIDTH)" : "%!(BADPREC)";
        else dst = static_cast<int>(n);
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vi = i;
    char32_t verb = decodeRune(f, i);
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb >= 0x80) {
      out += "%!";
      out.append(f.substr(vi, i - vi));
      out += "(BADVERB)";
      continue;
    }
    sp.verb = static_cast<char>(verb);
    if (sp.verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plusV = true;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    fmtValue(out, sp, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      if (args[k].isNil()) {
        out += "<nil>";
        continue;
      }
      out += kindName(args[k].kind());
      out += '=';
      appendText(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace tw::tmpl
