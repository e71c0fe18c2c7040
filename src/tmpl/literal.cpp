/*
 * Turns the source text of quoted, numeric and character literals into values, and reports
 * malformed input by returning false. Quoted strings and character constants share one escape
 * decoder, which gets the text between the quotes and the quote character in force. The number
 * parsers drop underscores before reading digits, so a caller that cares where they stand must run
 * underscoreOK on the original text first. An out parameter may hold a partial result after a
 * failure and is to be read only on success.
 */
#include "tmpl/literal.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"
#include "base/unicode.h"

namespace tw::tmpl {

namespace {

// Escapes in quoted literals: \a \b \f \n \r \t \v \\ \' or \" (by quote), \x, octal, \u, \U.
bool unquoteBody(std::string_view s, char quoteCh, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == quoteCh) return false;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    // A backslash at the very end has nothing to escape and fails. From here on i stands past the
    // escape letter, where the digits of a numeric escape begin.
    if (++i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        if (e != quoteCh) return false;
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // The full count of digits is required: \x4 at the end of a literal fails.
        if (i + static_cast<size_t>(n) > s.size()) return false;
        uint32_t v = 0;
        for (int k = 0; k < n; k++) {
          int h = hexValue(s[i + static_cast<size_t>(k)]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += static_cast<size_t>(n);
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          // Values above 0x10FFFF and the surrogate range are not characters.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
          appendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (i + 2 > s.size()) return false;
        // e is the first digit and exactly two more follow: \101 gives 1, then 8, then 65. \400
        // gives 256, too big for a byte.
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2; k++) {
          char d = s[i++];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return false;
        out += static_cast<char>(v);
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

// prev is '0' after a digit, else the last character itself. 1_000 and 0x_1F pass; 1__0 fails at
// the second underscore, 1_.5 at the point, and 1_ at the final test.
bool underscoreOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  char prev = ' ';
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && std::strchr("xXbBoO", s[1])) {
    hex = s[1] == 'x' || s[1] == 'X';
    prev = '0';  // the prefix counts as a digit
    i = 2;
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && hexValue(c) >= 0);
    if (digit) {
      prev = '0';
      continue;
    }
    if (c == '_') {
      if (prev != '0') return false;
    } else if (prev == '_') {
      return false;
    }
    prev = c;
  }
  return prev != '_';
}

// Cuts off the first and last character, so q must still carry both quotes.
bool unquoteString(std::string_view q, std::string& out) {
  if (q.size() < 2) return false;
  if (q[0] == '`') {
    for (char c : q.substr(1, q.size() - 2))
      if (c != '\r') out += c;  // raw strings drop carriage returns
    return true;
  }
  return unquoteBody(q.substr(1, q.size() - 2), '"', out);
}

// Integer literal with base prefix (0x 0o 0b, leading 0 = octal) and sign.
bool parseIntLit(std::string_view text, int64_t& out) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
    base = 16, i += 2;
  else if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O'))
    base = 8, i += 2;
  else if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B'))
    base = 2, i += 2;
  else if (s.size() - i >= 2 && s[i] == '0')
    base = 8, i += 1;
  // A bare prefix such as 0x has no digits; a lone 0 took no prefix and is read as decimal.
  if (i >= s.size()) return false;
  unsigned __int128 v = 0;
  for (; i < s.size(); i++) {
    int d = hexValue(s[i]);
    if (d < 0 || d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The limit is 2^63, one above INT64_MAX, so that INT64_MIN can be read. Testing after each
    // digit also keeps v from overflowing, however long the literal.
    if (v > (static_cast<unsigned __int128>(1) << 63)) return false;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
  // Negating as unsigned keeps a magnitude of 2^63 defined; it becomes INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
  return true;
}

bool parseCharLit(std::string_view quoted, char32_t& out) {
  if (quoted.size() < 3) return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string s;
  if (!unquoteBody(body, '\'', s) || s.empty()) return false;
  // \x and octal escapes stand for one byte, not for a UTF-8 sequence.
  if (body[0] == '\\' && (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7'))) {
    out = static_cast<unsigned char>(s[0]);
    return s.size() == 1;
  }
  size_t k = 0;
  out = decodeRune(s, k);
  // Bytes left over mean more than one character, as in 'ab'.
  return k == s.size();
}

bool parseFloatLit(std::string_view text, double& out) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  if (s.empty()) return false;
  // Octal-looking and binary forms are not floats; strtod would read them loosely.
  const char* p = s.c_str();
  char* end = nullptr;
  errno = 0;
  out = std::strtod(p, &end);
  if (end != p + s.size()) return false;
  // ERANGE can also report a value too small to represent; only overflow to infinity is refused.
  if (errno == ERANGE && std::isinf(out)) return false;
  return true;
}

}  // namespace tw::tmpl
