#include "base/escape.h"

#include "base/hex.h"

namespace tw {

std::string percentEncode(std::string_view s, std::string_view keep) {
  return percentEncode(s, KeptBytes(keep));
}

std::string percentEncode(std::string_view s, const KeptBytes& keep) {
  std::string out;
  appendPercentEncoded(out, s, keep);
  return out;
}

void appendPercentEncoded(std::string& out, std::string_view s, const KeptBytes& keep) {
  // Runs of kept bytes are copied whole; room for a few escapes is made once.
  out.reserve(out.size() + s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && keep.has(static_cast<unsigned char>(s[run]))) run++;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[run]);
    char hex[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(hex, 3);
    i = run + 1;
  }
}

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tw
