// Letters, digits, case and blanks in protocol text, where only ASCII letters have a case and
// a byte above 127 is never a blank.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// For bytes as either type: a byte above 127 is neither.
constexpr bool asciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool asciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool asciiAlnum(unsigned char c) { return asciiAlpha(c) || asciiDigit(c); }
constexpr bool asciiAlpha(char c) { return asciiAlpha(static_cast<unsigned char>(c)); }
constexpr bool asciiDigit(char c) { return asciiDigit(static_cast<unsigned char>(c)); }
constexpr bool asciiAlnum(char c) { return asciiAlnum(static_cast<unsigned char>(c)); }

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Equal once the ASCII capitals of both are lowered.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// s begins with prefix, ASCII case aside.
constexpr bool asciiStartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiEqualFold(s.substr(0, prefix.size()), prefix);
}

// The blanks each grammar allows around its values.
inline constexpr std::string_view kTabSpace = " \t";        // optional whitespace in a header
inline constexpr std::string_view kHttpSpace = " \t\r\n";   // around list items and header values
inline constexpr std::string_view kCSpace = " \t\n\r\f\v";  // every blank of the C locale

// s without the leading bytes that are in `blanks`.
constexpr std::string_view trimLeft(std::string_view s, std::string_view blanks) {
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

// s without the leading and trailing bytes that are in `blanks`.
constexpr std::string_view trim(std::string_view s, std::string_view blanks) {
  s = trimLeft(s, blanks);
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace tw
