// The template language's own escaping built-ins js and urlquery, on plain
// text (internal); html is base/escape.h's with NUL replaced.
#pragma once

#include <string>
#include <string_view>

namespace tw::tmpl {

// Quotes, backslash, < > & = and controls as script escapes; characters that
// are not printable as \uXXXX; bytes that are not UTF-8 pass as they are.
void appendJSEscaped(std::string& out, std::string_view s);
// Query-component encoding: letters, digits and "-_.~" stay, space is "+",
// every other byte %XX.
void appendQueryEscaped(std::string& out, std::string_view s);

}  // namespace tw::tmpl
