#include "base/escape.h"

#include "base/hex.h"

namespace tw {

std::string percentEncode(std::string_view s, std::string_view keep) {
  // Pages call this for every row, so the kept set becomes a table once per
  // call and runs of kept bytes are copied whole.
  bool kept[128] = {};
  for (int c = 'a'; c <= 'z'; c++) kept[c] = kept[c - 32] = true;
  for (int c = '0'; c <= '9'; c++) kept[c] = true;
  for (char c : keep)
    if (static_cast<unsigned char>(c) < 0x80 && c != 0) kept[static_cast<unsigned char>(c)] = true;
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 &&
           kept[static_cast<unsigned char>(s[run])])
      run++;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[run]);
    char hex[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(hex, 3);
    i = run + 1;
  }
  return out;
}

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // What lies before the next escape goes in as one piece.
    size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) pct = s.size();
    out.append(s.data() + i, pct - i);
    if (pct == s.size()) break;
    if (pct + 2 >= s.size()) return false;
    int h = hexValue(s[pct + 1]), l = hexValue(s[pct + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i = pct + 3;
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
