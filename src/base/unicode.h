// UTF-8 decoding and the Unicode simple case mappings (from ICU). A byte that
// is not valid UTF-8 counts as U+FFFD everywhere here.
#pragma once

#include <string>
#include <string_view>

namespace tw {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at s[i] and advances i past it; an invalid sequence
// gives U+FFFD and advances by one byte.
char32_t decodeRune(std::string_view s, size_t& i);
// Whether the code point at s[i] is a valid sequence (width in *width).
bool validRuneAt(std::string_view s, size_t i, size_t* width);
void appendRune(std::string& out, char32_t c);

// Equal under simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b);
// Simple lower-case mapping per code point; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
// Printable: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrint(char32_t c);

}  // namespace tw
