/*
 * Walks the text once, copying runs of plain ASCII whole and deciding character by character on
 * the rest. validRuneAt separates broken bytes from real characters, and isPrint decides which of
 * those need an escape.
 */
#include "base/quote.h"

#include "base/unicode.h"

namespace tw {

namespace {
const char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first: 0x1b with 2 digits gives 1, then b.
void hexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}
}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII other than the quote and the backslash stands for
    // itself: a run of it goes in at once.
    size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    size_t width = 0;
    // Tested before decoding, because decodeRune would turn a bad byte into the replacement
    // character and lose its value. One byte is escaped, and reading resumes at the next.
    if (!validRuneAt(s, i, &width)) {
      hexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = decodeRune(s, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      out.append(s.substr(start, width));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            hexEscape(out, 'x', c, 2);
          else if (c < 0x10000)
            hexEscape(out, 'u', c, 4);
          else
            hexEscape(out, 'U', c, 8);
      }
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace tw
