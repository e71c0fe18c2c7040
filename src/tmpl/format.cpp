// Printing of numbers, shared by value printing and printf.
#include "tmpl/format.h"

#include <charconv>
#include <cmath>
#include <string_view>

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
  // The sign is dropped here, so the caller has to print it. With no precision given, to_chars
  // writes the fewest digits that read back as the same double, such as 1.2345e+03.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp = 0;
  // from_chars rejects a leading plus but reads a minus, so only the plus is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
}

void appendExp(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  // Pads the exponent to two digits: 6 gives e+06, while 100 stays e+100.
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

}  // namespace

// %g with the shortest digits; `e` is 'e' or 'E'.
void appendShortestG(std::string& out, double d, char e) {
  if (appendSpecial(out, d, false)) return;
  // signbit rather than d < 0, so that negative zero prints as -0.
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += '0';
    return;
  }
  std::string digits;
  int exp;
  shortestDigits(d, digits, exp);
  // 1000000 has exponent 6 and prints as 1e+06; 123456 has exponent 5 and stays plain.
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
    // 0.0012 has digits "12" and exponent -3, so two zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  // 1200 has digits "12" and exponent 3, so two zeros fill up its four integer digits; 1234.5 is
  // split after the fourth digit instead.
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

void appendFloatG(std::string& out, double d) { appendShortestG(out, d, 'e'); }

}  // namespace tw::tmpl
