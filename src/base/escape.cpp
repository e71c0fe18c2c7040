#include "base/escape.h"

#include "base/hex.h"

namespace tw {

std::string percentEncode(std::string_view s, const KeptBytes& keep) {
  std::string out;
  appendPercentEncoded(out, s, keep);
  return out;
}

void appendPercentEncoded(std::string& out, std::string_view s, const KeptBytes& keep) {
  // Written through a pointer into room for the worst case (every byte
  // escaped), then cut to what was written: pages call this on every row.
  const size_t at = out.size();
  out.resize(at + 3 * s.size());
  char* w = out.data() + at;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep.has(c)) {
      *w++ = ch;
    } else {
      w[0] = '%';
      w[1] = kHexUpper[c >> 4];
      w[2] = kHexUpper[c & 15];
      w += 3;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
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
