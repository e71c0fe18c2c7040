/*
 * Both functions append to the caller's string in one pass over the input and keep no state
 * between calls, so empty input adds nothing.
 */
#include "tmpl/esc_text.h"

#include <cctype>
#include <cstdio>

#include "base/hex.h"
#include "base/unicode.h"

namespace tw::tmpl {

void appendJSEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // decodeRune moves i past the character; the saved start lets its original bytes be copied
    // without re-encoding r.
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // Like the language's own js function, bytes that are not UTF-8 pass as they are.
    if (isPrint(r)) {
      out.append(s.substr(start, i - start));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
  }
}

void appendQueryEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    // isalnum is undefined for negative char values other than EOF, and the shift below needs 0 to
    // 255.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A literal "+" also lands here and becomes %2B, which keeps it distinct from an encoded
      // space.
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
}

}  // namespace tw::tmpl
