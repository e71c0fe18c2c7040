// Literals of the template language (internal): quoted strings and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::tmpl {

// The text of a quoted literal ("..." with escapes, or `...` raw); false when
// it is malformed.
bool unquoteString(std::string_view q, std::string& out);
// Whether the underscores of a number literal stand only between digits or
// right after a base prefix.
bool underscoreOK(std::string_view text);
// An integer literal with an optional sign, base prefix (0x 0o 0b; a leading
// 0 is octal) and underscores between digits; false when it is not one or
// does not fit.
bool parseIntLit(std::string_view text, int64_t& out);
// A character constant ('a', '\n', '\x41', '\u00e9'): false unless it
// stands for exactly one character.
bool parseCharLit(std::string_view quoted, char32_t& out);
// A floating-point literal; false when it is not one or is out of range.
bool parseFloatLit(std::string_view text, double& out);

}  // namespace tw::tmpl
