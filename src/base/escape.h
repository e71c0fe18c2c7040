// Percent-encoding and HTML text escaping shared by routing, listings and pages.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The bytes percent-encoding leaves as they are: ASCII letters and digits,
// and the ASCII bytes of `keep`.
class KeptBytes {
 public:
  constexpr explicit KeptBytes(std::string_view keep) {
    for (int c = 'a'; c <= 'z'; c++) kept_[c] = kept_[c - 32] = true;
    for (int c = '0'; c <= '9'; c++) kept_[c] = true;
    for (char c : keep)
      if (static_cast<unsigned char>(c) < 0x80 && c != 0) kept_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool has(unsigned char c) const { return kept_[c]; }

 private:
  bool kept_[256] = {};  // bytes from 0x80 up stay false
};

// Percent-encodes every byte not in `keep` and not an ASCII letter or digit,
// as "%" and two upper-case hex digits.
std::string percentEncode(std::string_view s, const KeptBytes& keep);
void appendPercentEncoded(std::string& out, std::string_view s, const KeptBytes& keep);
// Bytes allowed unescaped in a URL path: "-._~$&+,/:;=@".
inline constexpr std::string_view kPathKeep = "-._~$&+,/:;=@";
inline constexpr KeptBytes kPathBytes{kPathKeep};
// One path segment (the urlenc rule): "-._~$&+:=@".
inline constexpr std::string_view kSegmentKeep = "-._~$&+:=@";
inline constexpr KeptBytes kSegmentBytes{kSegmentKeep};

// Decodes %XX escapes (either case); "+" stays. Fails (returns false) on a
// "%" not followed by two hex digits.
bool percentDecode(std::string_view s, std::string& out);

// HTML text escaping. Every form writes the five bytes of markup & < > " '
// as &amp; &lt; &gt; &#34; &#39;; the template language asks for two more.
struct HtmlEscaping {
  bool nul = false;   // NUL as U+FFFD (the template language's html function and its escaper)
  bool plus = false;  // + as &#43; (the escaper, for element text and attribute values)
};
// What a byte is written as when a form replaces it; the byte itself
// otherwise.
constexpr std::string_view htmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '+': return "&#43;";
    case '\0': return "\xEF\xBF\xBD";
    default: return {};
  }
}
// Where the first byte that `how` replaces is in s; s.size() when there is none.
size_t htmlSpecialAt(std::string_view s, HtmlEscaping how = {});
void appendHtmlEscaped(std::string& out, std::string_view s, HtmlEscaping how = {});
// s in the plain form: the five bytes of markup replaced.
std::string htmlEscape(std::string_view s);

}  // namespace tw
