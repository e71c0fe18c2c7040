#include "http/urlpath.h"

#include "base/escape.h"

namespace tw::http {

namespace {

// Bytes a client may leave unescaped in a path without changing its meaning:
// the unreserved set, the sub-delimiters, ":" "@" "[" "]", and "/" and "%"
// themselves. Anything else (a quote, "<", a space, a byte above 127) means
// the sent form cannot be reused as it is.
bool allowedRaw(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '@': case '[': case ']':
    case '/': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapedPath(std::string_view rawPath, std::string_view path) {
  bool valid = true;
  for (unsigned char c : rawPath) {
    if (!allowedRaw(c)) {
      valid = false;
      break;
    }
  }
  if (valid) {
    std::string decoded;
    if (percentDecode(rawPath, decoded) && decoded == path) return std::string(rawPath);
  }
  return percentEncode(path, kPathKeep);
}

}  // namespace tw::http
