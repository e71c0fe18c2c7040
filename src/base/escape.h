// Percent-encoding and HTML text escaping shared by routing, listings and pages.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Percent-encodes every byte not in `keep` and not an ASCII letter or digit,
// as "%" and two upper-case hex digits.
std::string percentEncode(std::string_view s, std::string_view keep);
// Bytes allowed unescaped in a URL path: "-._~$&+,/:;=@".
inline constexpr std::string_view kPathKeep = "-._~$&+,/:;=@";
// One path segment (the urlenc rule): "-._~$&+:=@".
inline constexpr std::string_view kSegmentKeep = "-._~$&+:=@";

// Decodes %XX escapes (either case); "+" stays. Fails (returns false) on a
// "%" not followed by two hex digits.
bool percentDecode(std::string_view s, std::string& out);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;
std::string htmlEscape(std::string_view s);

}  // namespace tw
