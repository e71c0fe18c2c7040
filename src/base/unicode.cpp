/*
 * Reads, writes and compares UTF-8 text, with ICU supplying case and character categories.
 * validRuneAt holds the rules for well-formed sequences, and decodeRune relies on it, so the
 * functions built on decodeRune treat malformed bytes alike: one replacement character per byte.
 * equalFold and toLower handle ASCII without calling ICU.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>

#include "base/ascii.h"

namespace tw {

// Needs i < s.size(). *width is set only on success.
bool validRuneAt(std::string_view s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) {
    *width = 1;
    return true;
  }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0x80 to 0xC1 match no branch and are refused at the end: they are continuation
  // bytes, or would start an overlong form.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && cont(i + 1)) {
      *width = 2;
      return true;
    }
    return false;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return false;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
    if (c == 0xED && c1 > 0x9F) return false;  // surrogates
    *width = 3;
    return true;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
    unsigned char c1 = b(i + 1);
    // Below 0x90 the value would fit in three bytes; after 0xF4, above 0x8F it would pass
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return false;
    if (c == 0xF4 && c1 > 0x8F) return false;
    *width = 4;
    return true;
  }
  return false;
}

char32_t decodeRune(std::string_view s, size_t& i) {
  size_t w = 0;
  if (!validRuneAt(s, i, &w)) {
    // Moving one byte keeps callers' loops advancing and lets a good character right after the bad
    // byte be read.
    ++i;
    return kReplacementChar;
  }
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t c;
  switch (w) {
    case 1: c = b(i); break;
    case 2: c = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F); break;
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    case 3: c = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); break;
    default:
      c = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  i += w;
  return c;
}

void appendRune(std::string& out, char32_t c) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so they are replaced
  // and the output stays decodable.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {  // ASCII fast path
      if (ca != cb && (ca | 0x20) != (cb | 0x20)) return false;
      // Setting bit 0x20 also makes '[' equal to '{', so differing bytes count as equal only when
      // they are letters.
      if (ca != cb && !((ca | 0x20) >= 'a' && (ca | 0x20) <= 'z')) return false;
      ++i, ++j;
      continue;
    }
    // Also reached when one side is ASCII: the Kelvin sign U+212A folds to 'k'. Folding is one
    // character to one, so "ß" does not equal "ss".
    char32_t ra = decodeRune(a, i), rb = decodeRune(b, j);
    if (ra == rb) continue;
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Equal texts may differ in byte length, so the test is that both ran out together, not that
  // their sizes agree.
  return i == a.size() && j == b.size();
}

std::string toLower(std::string_view s) {
  // Most names are ASCII: those are lowered in place in one pass.
  std::string out(s);
  size_t i = 0;
  for (; i < out.size(); i++) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) break;
    out[i] = asciiLower(out[i]);
  }
  if (i == out.size()) return out;
  // Drops the tail not yet lowered; i is the same position in s, where the loop below carries on.
  out.resize(i);
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += asciiLower(s[i]);
      ++i;
      continue;
    }
    char32_t r = decodeRune(s, i);
    // Appended rather than written in place, since the lower-case form may take a different number
    // of bytes. A malformed byte becomes the three bytes of U+FFFD.
    appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

bool isPrint(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    // Controls, format characters, unassigned code points and separators end here, so a no-break
    // space is not printable although ' ' is.
    default: return false;
  }
}

}  // namespace tw
