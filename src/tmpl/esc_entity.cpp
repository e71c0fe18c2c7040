/*
 * Turns character references in a string into UTF-8 text in one left-to-right pass. The public
 * function copies ordinary bytes and hands each "&" to a helper, which either appends one
 * character and reports how many input bytes it used, or reports 0 and leaves the output
 * untouched. Names are looked up in a constant table, so no state is kept between calls.
 */
#include "tmpl/esc_entity.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/unicode.h"

namespace tw::tmpl::esc {

namespace {

struct Named {
  std::string_view name;
  char32_t cp;
  bool legacy;  // also recognised without the closing ";"
};

// Punctuation and the few references browsers accept
// without ";" are enough: the rules that read decoded values only react to
// ASCII punctuation and line breaks.
constexpr std::array<Named, 51> kNamed = {{
    {"AMP", '&', true},
    {"DiacriticalGrave", '`', false},
    {"GT", '>', true},
    {"Hat", '^', false},
    {"LT", '<', true},
    {"NewLine", '\n', false},
    {"QUOT", '"', true},
    {"Tab", '\t', false},
    {"VerticalLine", '|', false},
    {"amp", '&', true},
    {"apos", '\'', false},
    {"ast", '*', false},
    {"bsol", '\\', false},
    {"colon", ':', false},
    {"comma", ',', false},
    {"commat", '@', false},
    {"dollar", '$', false},
    {"equals", '=', false},
    {"excl", '!', false},
    {"grave", '`', false},
    {"gt", '>', true},
    {"lbrace", '{', false},
    {"lbrack", '[', false},
    {"lcub", '{', false},
    {"lowbar", '_', false},
    {"lpar", '(', false},
    {"lsqb", '[', false},
    {"lt", '<', true},
    {"midast", '*', false},
    {"nbsp", 0xA0, true},
    {"num", '#', false},
    {"percnt", '%', false},
    {"period", '.', false},
    {"plus", '+', false},
    {"quest", '?', false},
    {"quot", '"', true},
    {"rbrace", '}', false},
    {"rbrack", ']', false},
    {"rcub", '}', false},
    {"rpar", ')', false},
    {"rsqb", ']', false},
    {"semi", ';', false},
    {"sol", '/', false},
    {"verbar", '|', false},
    {"vert", '|', false},
    {"copy", 0xA9, true},
    {"reg", 0xAE, true},
    {"shy", 0xAD, true},
    {"hyphen", 0x2010, false},
    {"dash", 0x2010, false},
    {"minus", 0x2212, false},
}};

// Matches the whole name and its case: "AMP" and "amp" are separate entries, "Amp" finds nothing.
// The scan goes through the table in turn, so entries need no order.
const Named* findNamed(std::string_view name) {
  for (const Named& n : kNamed)
    if (n.name == name) return &n;
  return nullptr;
}

// Decodes the reference at s[i] == '&'; returns the bytes consumed (0 when
// it is not a reference) and appends its character.
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    uint32_t v = 0;
    while (j < s.size()) {
      int d = hex ? hexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      // Clamping at 0x110000, one past the last code point, keeps long digit runs from wrapping
      // round to a valid character: the largest next step, 0x110000 * 16 + 15, still fits in 32
      // bits.
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
      ++j;
    }
    // No digits, as in "&#;" or "&#x": not a reference.
    if (j == start) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = kReplacementChar;
    appendRune(out, v);
    return j - i;
  }
  size_t start = j;
  while (j < s.size() && asciiAlnum(s[j]) && j - start < 32) ++j;
  if (j == start) return 0;
  std::string_view name = s.substr(start, j - start);
  bool semi = j < s.size() && s[j] == ';';
  // The name is the full alphanumeric run, so "&amp" decodes without ";" but "&ampx" looks up
  // "ampx" and stays. "&colon" stays too, as it needs its ";".
  if (const Named* n = findNamed(name); n && (semi || n->legacy)) {
    appendRune(out, n->cp);
    return j - i + (semi ? 1 : 0);
  }
  return 0;
}

}  // namespace

std::string decodeEntities(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  for (size_t i = amp; i < s.size();) {
    if (s[i] == '&') {
      if (size_t n = decodeOne(s, i, out)) {
        i += n;
        continue;
      }
    }
    // Also reached for an "&" that starts no reference. Decoded characters are not read again:
    // "&amp;lt;" becomes "&lt;", not "<".
    out += s[i++];
  }
  return out;
}

}  // namespace tw::tmpl::esc
